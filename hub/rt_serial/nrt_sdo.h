// SDO messages inside NRT frames: first-fit packing from the transmit queue
// and splitting of the hand's NRT answers by their command byte.
// No state of its own: the session thread calls them, and the queues take
// their own locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Kelohub_Core::RT_Serial::Protocol::SDO {

class Queue;

// Fills `destination` with whole messages taken from `queue`, each the first
// (oldest first) that fits into the space still free, until nothing fits or
// `space` bytes are used. Returns the bytes used.
std::size_t pack(std::uint8_t* destination, Queue& queue, std::size_t space);

// The longest answer the hand can give to the request at request[0..length):
// a write's answer is its acknowledgement or an error (8 + e bytes with e
// extension bytes), any other request of the three known forms may get a
// value of up to 8 bytes (12 + e); a request of another form (0xF0) may be
// answered with anything, so it is given `unknown`. A counted value (0x7B
// form) is as long as the hand makes it and is not covered.
std::size_t largest_answer(const std::uint8_t* request, std::size_t length, std::size_t unknown);

// Where the messages of a packed frame lie: their lengths, in the order in
// which they lie back to back in the frame (at most one per 4 bytes of a
// frame's 1014 bytes of messages).
struct Packed_Messages {
    std::array<std::uint16_t, 256> lengths{};
    std::size_t count = 0;
};

// As pack, and each message taken also reserves its largest answer out of
// `answer_room` data bytes of the hand's reply: a message whose answer no
// longer fits stays queued for a later frame (first fit on both). The bytes
// reserved are added to `reserved`; the messages taken are noted in `packed`.
std::size_t pack(std::uint8_t* destination, Queue& queue, std::size_t space, std::size_t answer_room,
                 std::size_t& reserved, Packed_Messages& packed);

// Puts the messages of a packed frame that is not to be sent (at `data`, as
// `packed` notes them) back before everything in `queue`, in their order.
// Returns how many the queue took back (the others count as its drops).
std::size_t put_back(Queue& queue, const std::uint8_t* data, const Packed_Messages& packed);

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
