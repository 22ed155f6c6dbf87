// Staged process data: the bytes every RPDO frame carries, written by the PDO
// channel's receive and read by the session thread, each under the spin lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "payload.h"
#include "spin_lock.h"

namespace Kelohub_Core::RT_Serial::Protocol {

struct PDO {
    // 1004: what one frame's payload carries under the largest payload header
    // (extension bytes and an 8-byte time stamp, 12 bytes), so that the
    // staged bytes pack in every time-stamp mode.
    static constexpr std::size_t CAPACITY =
        Payload::MAX_PAYLOAD - Payload::header_size(Payload::FLAG_EXTENSION | (3u << Payload::TIMESTAMP_SHIFT));
    static_assert(CAPACITY == 1004);

    Utility::Spin_Lock lock;
    std::array<std::uint8_t, CAPACITY> data{};
    std::uint64_t length = 0;  // valid bytes in data, 0..CAPACITY

    // Replaces the staged bytes. Returns false (and keeps the old bytes) when
    // `length` is 0, above CAPACITY or `bytes` is null.
    bool write(const std::uint8_t* bytes, std::uint64_t n) {
        if (bytes == nullptr || n == 0 || n > CAPACITY) return false;
        std::lock_guard<Utility::Spin_Lock> guard(lock);
        std::memcpy(data.data(), bytes, n);
        length = n;
        return true;
    }

    // A copy of the staged bytes into `out` (at least CAPACITY bytes); returns the length.
    std::uint64_t read(std::uint8_t* out) {
        std::lock_guard<Utility::Spin_Lock> guard(lock);
        if (length) std::memcpy(out, data.data(), length);
        return length;
    }
};

}  // namespace Kelohub_Core::RT_Serial::Protocol
