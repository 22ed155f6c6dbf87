// A one-byte spin lock for very short critical sections (one copy of a few
// hundred bytes) shared between an I/O thread and the session thread.
#pragma once

#include <atomic>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace Kelohub_Core::Utility {

class Spin_Lock {
public:
    Spin_Lock() = default;
    Spin_Lock(const Spin_Lock&) = delete;
    Spin_Lock& operator=(const Spin_Lock&) = delete;

    void lock() noexcept {
        while (flag_.exchange(1, std::memory_order_acquire) == 1) {
            while (flag_.load(std::memory_order_relaxed) == 1) pause();
        }
    }
    bool try_lock() noexcept { return flag_.exchange(1, std::memory_order_acquire) == 0; }
    void unlock() noexcept { flag_.store(0, std::memory_order_release); }

private:
    static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    std::atomic<std::uint8_t> flag_{0};
};

}  // namespace Kelohub_Core::Utility
