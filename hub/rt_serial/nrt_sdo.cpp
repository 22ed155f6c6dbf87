// SDO messages into NRT frames (first fit, with room for their answers) and
// the hand's NRT answers split back into messages.
#include "nrt_sdo.h"

#include <array>
#include <span>

#include "spb_queue.h"

namespace Kelohub_Core::RT_Serial::Protocol::SDO {

// Both packs take, in one hold of the queue's lock, what repeated first-fit
// dequeues would take one by one.
std::size_t pack(std::uint8_t* destination, Queue& queue, std::size_t space) {
    return queue.dequeue_all_fitting(space, destination, nullptr, nullptr);
}

std::size_t largest_answer(const std::uint8_t* request, std::size_t length, std::size_t unknown) {
    if (length == 0) return unknown;
    const std::uint8_t c = request[0];
    std::size_t e = 0;
    switch (c >> 5) {
        case 0b001: e = 0; break;
        case 0b010: e = 1; break;
        case 0b011: e = 2; break;
        default: return unknown;
    }
    const std::uint8_t base = static_cast<std::uint8_t>(c - 0x20 * e);
    const bool write = base == 0x20 || base == 0x22 || base == 0x24;
    return write ? 8 + e : 12 + e;
}

namespace {

struct Reservation {
    std::size_t left;  // answer bytes still free
    std::size_t unknown;
    std::size_t reserved;
    Packed_Messages* packed;
};

// Accepts a message whose largest answer still has room, and reserves it:
// the room only shrinks, so a message refused once stays refused. A message
// accepted is taken, and lies after those taken before it.
bool reserve_answer(const std::uint8_t* message, std::size_t length, void* arg) {
    auto* r = static_cast<Reservation*>(arg);
    const std::size_t answer = largest_answer(message, length, r->unknown);
    if (answer > r->left || r->packed->count == r->packed->lengths.size()) return false;
    r->left -= answer;
    r->reserved += answer;
    r->packed->lengths[r->packed->count++] = static_cast<std::uint16_t>(length);
    return true;
}

}  // namespace

std::size_t pack(std::uint8_t* destination, Queue& queue, std::size_t space, std::size_t answer_room,
                 std::size_t& reserved, Packed_Messages& packed) {
    packed.count = 0;
    if (answer_room == 0) return 0;
    Reservation r{answer_room, answer_room, 0, &packed};
    const std::size_t used = queue.dequeue_all_fitting(space, destination, reserve_answer, &r);
    reserved += r.reserved;
    return used;
}

std::size_t put_back(Queue& queue, const std::uint8_t* data, const Packed_Messages& packed) {
    std::array<std::span<const std::uint8_t>, std::tuple_size_v<decltype(Packed_Messages::lengths)>> messages;
    std::size_t at = 0;
    for (std::size_t i = 0; i < packed.count; ++i) {
        messages[i] = std::span<const std::uint8_t>(data + at, packed.lengths[i]);
        at += packed.lengths[i];
    }
    return queue.requeue_front(std::span(messages.data(), packed.count));
}

std::size_t answer_length(const std::uint8_t* data, std::size_t remaining) {
    if (remaining == 0) return 0;
    const std::uint8_t c = data[0];
    if ((c & 0x01) == 0) return 0;  // a request code, or the zero padding

    std::size_t e = 0;
    std::uint8_t base = c;
    switch (c >> 5) {
        case 0b010:
            e = 1;
            base = static_cast<std::uint8_t>(c - 0x20);
            if (remaining < 5) return 0;
            break;
        case 0b011:
            e = 2;
            base = static_cast<std::uint8_t>(c - 0x40);
            if (remaining < 6) return 0;
            break;
        default: break;
    }

    std::size_t length = 0;
    switch (base) {
        case 0x21: length = 4 + e; break;
        case 0x23: length = 8 + e; break;
        case 0x33: length = 8 + e; break;
        case 0x35: length = 5 + e; break;
        case 0x37: length = 6 + e; break;
        case 0x39: length = 8 + e; break;
        case 0x3B: {
            // The value count sits at e + 4; it must lie inside the frame.
            if (e + 4 >= remaining) return 0;
            length = 5 + e + data[e + 4];
            break;
        }
        case 0x3D: length = 12 + e; break;
        default: return 0;
    }
    return length <= remaining ? length : 0;
}

std::size_t unpack(Queue& queue, const std::uint8_t* data, std::size_t length) {
    // The messages of a frame go into the queue together, up to a chunk at a
    // time: one hold of its lock and one wake-up of its consumer per chunk.
    constexpr std::size_t CHUNK = 64;
    std::array<std::span<const std::uint8_t>, CHUNK> chunk;
    std::size_t in_chunk = 0;
    std::size_t k = 0;
    std::size_t queued = 0;
    while (k < length) {
        const std::size_t n = answer_length(data + k, length - k);
        if (n == 0) break;
        chunk[in_chunk++] = std::span<const std::uint8_t>(data + k, n);
        if (in_chunk == CHUNK) {
            queue.enqueue_each(chunk);  // a full queue drops its oldest; a wrong size is refused
            in_chunk = 0;
        }
        ++queued;
        k += n;
    }
    if (in_chunk != 0) queue.enqueue_each(std::span(chunk.data(), in_chunk));
    return queued;
}

}  // namespace Kelohub_Core::RT_Serial::Protocol::SDO
