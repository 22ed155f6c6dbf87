// SDO messages inside NRT frames: first-fit packing from the transmit queue
// and splitting of the hand's NRT answers by their command byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kelohub_Core::RT_Serial::Protocol::SDO {

class Queue;

// Fills `destination` with whole messages taken from `queue`, each the first
// (oldest first) that fits into the space still free, until nothing fits or
// `space` bytes are used. Returns the bytes used.
std::size_t pack(std::uint8_t* destination, Queue& queue, std::size_t space);

// Length of the answer message that begins at data[0], judged by its command
// byte, when `remaining` bytes are left in the frame; 0 when the split stops
// here (a request or padding byte, an unknown command, a truncated message).
// Never reads beyond data[remaining - 1].
std::size_t answer_length(const std::uint8_t* data, std::size_t remaining);

// Splits the data of an NRT answer into single messages and enqueues each on
// `queue`. Stops at the first byte that does not begin a whole answer; the
// messages before it are kept. Returns the number of messages handed to the
// queue.
std::size_t unpack(Queue& queue, const std::uint8_t* data, std::size_t length);

}  // namespace Kelohub_Core::RT_Serial::Protocol::SDO
