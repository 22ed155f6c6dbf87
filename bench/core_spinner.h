// A real-time spinner on one core, as a benchmark uses it to make a thread
// on that core run late: a thread at SCHED_FIFO 30 (above the session's and
// the simulated hand's real-time threads) pinned to the core, busy for
// `duty` of every `period` and asleep for the rest, so that a thread of
// lower priority there runs only in the gaps. Started by the constructor,
// stopped and joined by the destructor.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace bench {

// The calling thread's allowed cores, and the last of them.
inline cpu_set_t allowed_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    ::sched_getaffinity(0, sizeof set, &set);
    return set;
}
inline int last_core(const cpu_set_t& set) {
    for (int c = CPU_SETSIZE - 1; c >= 0; --c)
        if (CPU_ISSET(c, &set)) return c;
    return 0;
}
inline bool pin_to(int core) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    return ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) == 0;
}

class Core_Spinner {
public:
    Core_Spinner(int core, double duty, std::chrono::microseconds period) {
        thread_ = std::thread([this, core, duty, period] {
            pin_to(core);
            sched_param p{};
            p.sched_priority = 30;
            granted_ = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &p) == 0;
            started_ = true;
            const auto busy = std::chrono::duration_cast<std::chrono::nanoseconds>(period * duty);
            auto next = std::chrono::steady_clock::now();
            while (!stop_.load(std::memory_order_relaxed)) {
                const auto until = next + busy;
                while (std::chrono::steady_clock::now() < until) {
                }
                next += period;
                std::this_thread::sleep_until(next);
            }
        });
        while (!started_.load()) std::this_thread::yield();
    }
    ~Core_Spinner() {
        stop_ = true;
        thread_.join();
    }
    Core_Spinner(const Core_Spinner&) = delete;
    Core_Spinner& operator=(const Core_Spinner&) = delete;
    // Whether the system granted the real-time priority.
    bool granted() const { return granted_.load(); }

private:
    std::atomic<bool> stop_{false}, started_{false}, granted_{false};
    std::thread thread_;
};

}  // namespace bench
