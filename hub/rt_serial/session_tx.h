// The packing of one frame that the session sends: the frame around a
// payload already in place, and the timestamp the payload carries (kept free
// of the session's port and timers, as the receive side in session_rx.h).
// Any thread; the session calls them on its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "datalink.h"

namespace Kelohub_Core::RT_Serial::Control {

// The largest allowance of the hand's answer to one exchange, in bytes: the
// answer is one frame.
inline constexpr std::uint64_t MAX_REPLY_ALLOWANCE = Datalink::MAX_FRAME;

// NRT budgets, in bytes on the line. The largest exchange is the largest
// frame out and the largest answer back (2048): a gap before the next PDO
// event is never granted more.
inline constexpr std::uint64_t NRT_BUDGET_MAX = Datalink::MAX_FRAME + MAX_REPLY_ALLOWANCE;
// With the PDO cycle off no deadline limits an exchange: twice the largest
// (4096), so that a new frame, which takes half the budget, still reaches
// the largest frame and its answer the largest allowance.
inline constexpr std::uint64_t NRT_BUDGET_PDO_OFF = 2 * NRT_BUDGET_MAX;

// The timestamp of a payload in timestamp mode `mode` (its low two bits):
// 0 for none, milliseconds (1) or microseconds (2, 3) of the system clock.
std::uint64_t timestamp_for(std::uint8_t mode);

// Packs a frame hub → hand around a payload already written at frame + 6,
// asking for an answer of up to `reply_quota` words of four bytes. Returns
// the frame's length, 0 when it cannot be packed.
std::size_t pack_frame(std::uint8_t* frame, std::size_t payload_len, std::uint16_t reply_quota, bool crc);

}  // namespace Kelohub_Core::RT_Serial::Control
