// The arithmetic of the session's one-second statistics, kept apart from the
// session so that it can be checked on its own. No state: any thread.
#pragma once

#include <array>
#include <cstdint>

#include "session.h"

namespace Kelohub_Core::RT_Serial::Control {

// Differences over one interval of the port's six transfer counters, in the
// order tx_frames, rx_frames, rx_errors, rx_timeouts, tx_bytes, rx_bytes,
// each taken on the low 32 bits.
using Port_Delta = std::array<std::uint32_t, 6>;

// Interval difference of one 64-bit counter, on its low 32 bits (correct
// across a wrap as long as fewer than 2^32 pass in one interval).
constexpr std::uint32_t counter_delta(std::uint64_t now, std::uint64_t before) {
    return static_cast<std::uint32_t>(now) - static_cast<std::uint32_t>(before);
}

// The 22 rates and ratios of one interval. Every ratio is capped at 1 and is
// 0 when its divisor is 0; each divides a count by the count it is a share
// of, so only answers that come late from the previous interval reach the cap.
Session::Statistics::Copy compute_statistics(const Port_Delta& port, const Session::Diagnostic_Raw::Copy& raw);

}  // namespace Kelohub_Core::RT_Serial::Control
