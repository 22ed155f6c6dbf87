// The checks and the sorting of one received frame (session_rx.h).
#include "session_rx.h"

#include <algorithm>

#include "nrt_sdo.h"
#include "payload.h"

namespace Kelohub_Core::RT_Serial::Control {

namespace {

// Whether the first `held` of `total` bytes of NRT data at `data` can be
// (all held: are) whole answer messages followed by zero padding only.
bool nrt_data_fit(const std::uint8_t* data, std::uint64_t held, std::uint64_t total) {
    // The most bytes of a message that its length is read from.
    constexpr std::uint64_t LENGTH_BYTES = 7;
    std::uint64_t k = 0;
    while (k < held) {
        if (data[k] == 0) break;  // the padding
        if (held < total && held - k < LENGTH_BYTES) return true;
        const std::uint64_t n = Protocol::SDO::answer_length(data + k, static_cast<std::size_t>(total - k));
        if (n == 0) return false;
        k += n;
    }
    for (; k < held; ++k)
        if (data[k] != 0) return false;
    return true;
}

// Whether the first `held` of the `length` bytes of a frame (length word
// checked) can still hold, and with all of them do hold, a payload the
// session uses as the format lays it out: PDO or NRT, flags bits 4-0 clear,
// a header that fits into the payload area, and NRT data that are whole
// answer messages followed by nothing but zero padding and that can answer
// `exchange`. PDO data are the hand's own: any bytes, padding included.
bool payload_fits(const std::uint8_t* bytes, std::uint64_t held, std::uint64_t length,
                  const Exchange_Check& exchange = {}) {
    if (held <= Datalink::HEADER_SIZE) return true;
    const std::uint8_t protocol = bytes[Datalink::HEADER_SIZE];
    if (protocol != Payload::PROTOCOL_PDO && protocol != Payload::PROTOCOL_NRT) return false;
    if (held <= Datalink::HEADER_SIZE + 1) return true;
    const std::uint8_t flags = bytes[Datalink::HEADER_SIZE + 1];
    if ((flags & Payload::FLAGS_ZERO) != 0) return false;
    const std::uint64_t header = Payload::header_size(flags);
    const std::uint64_t area = length - Datalink::OVERHEAD;
    if (header > area) return false;
    if (protocol != Payload::PROTOCOL_NRT) return true;
    const std::uint64_t data_from = Datalink::HEADER_SIZE + header;
    const std::uint64_t data_end = length - Datalink::CRC_SIZE;
    if (held <= data_from) return true;
    const std::uint64_t data_held = std::min(held, data_end) - data_from;
    if (!nrt_data_fit(bytes + data_from, data_held, data_end - data_from)) return false;
    return exchange.answers == nullptr ||
           exchange.answers(exchange.arg, bytes + data_from, data_held, data_end - data_from);
}

// The same for the trailer: 00 00, or the CRC-16 of the bytes before it.
bool trailer_fits(const std::uint8_t* bytes, std::uint64_t held, std::uint64_t length) {
    const std::uint64_t at = length - Datalink::CRC_SIZE;
    if (held <= at) return true;
    const bool whole = held >= length;
    if (bytes[at] == 0 && (!whole || bytes[at + 1] == 0)) return true;
    // Only a frame whose trailer is not the hub's zeros costs a CRC here.
    const std::uint16_t sum = Datalink::crc16(bytes, static_cast<std::size_t>(at));
    return bytes[at] == (sum >> 8) && (!whole || bytes[at + 1] == (sum & 0xFF));
}

}  // namespace

bool check_frame(const std::uint8_t* buf, std::uint64_t len, bool check_crc, const Datalink::ID_Filter& source_filter,
                 const Datalink::ID_Filter& destination_filter, Session::Diagnostic_Raw& counters,
                 const Exchange_Check& exchange) {
    Datalink::Raw_Frame frame;
    switch (frame.unpack(buf, static_cast<std::size_t>(len), check_crc, source_filter, destination_filter)) {
        case Datalink::Unpack_Result::OK:
            if (!check_crc) {
                // No CRC checked: the bytes that the format fixes, and what
                // an NRT answer's messages answer, are all that tell a frame
                // cut short or shifted by noise.
                if (!trailer_accounted(buf, len)) {
                    bump(counters.crc_errors);
                    return false;
                }
                if (!payload_fits(buf, len, len, exchange)) {
                    bump(counters.payload_errors);
                    return false;
                }
            }
            bump(counters.ok_frames);
            return true;
        case Datalink::Unpack_Result::LENGTH_ERROR: bump(counters.length_errors); return false;
        case Datalink::Unpack_Result::HEADER_ERROR: bump(counters.header_errors); return false;
        case Datalink::Unpack_Result::SOURCE_ID_ERROR: bump(counters.source_id_errors); return false;
        case Datalink::Unpack_Result::DESTINATION_ID_ERROR: bump(counters.destination_id_errors); return false;
        case Datalink::Unpack_Result::CRC_ERROR: bump(counters.crc_errors); return false;
    }
    return false;
}

bool can_pass(const std::uint8_t* bytes, std::uint64_t held, std::uint64_t length,
              const Datalink::ID_Filter& source_filter, const Datalink::ID_Filter& destination_filter,
              const Exchange_Check& exchange) {
    if (held > 2 && !source_filter.is_available(bytes[2])) return false;
    if (held > 3 && !destination_filter.is_available(bytes[3])) return false;
    if (length < Datalink::MIN_FRAME) return true;
    return payload_fits(bytes, held, length, exchange) && trailer_fits(bytes, held, length);
}

bool payload_accounted(const std::uint8_t* buf, std::uint64_t len) { return payload_fits(buf, len, len); }

bool trailer_accounted(const std::uint8_t* buf, std::uint64_t len) { return trailer_fits(buf, len, len); }

Frame_Kind sort_frame(const std::uint8_t* buf, std::uint64_t len, Session::Diagnostic_Raw& counters,
                      Protocol::SDO::Queue& rx_queue, Tpdo_Sink tpdo, void* tpdo_arg) {
    const std::uint8_t* payload_area = buf + Datalink::HEADER_SIZE;
    const std::size_t area = len >= Datalink::OVERHEAD ? static_cast<std::size_t>(len) - Datalink::OVERHEAD : 0;
    Payload::Payload_Descriptor payload;
    switch (payload.unpack(payload_area, area)) {
        case Payload::Unpack_Result::OK:
            if (payload.protocol == Payload::PROTOCOL_PDO) {
                bump(counters.rx_pdo);
                if (tpdo != nullptr) tpdo(tpdo_arg, payload.data, static_cast<std::size_t>(payload.data_len));
                return Frame_Kind::PDO;
            }
            if (payload.protocol == Payload::PROTOCOL_NRT) {
                bump(counters.rx_nrt);
                if (payload.data_len >= 4)
                    Protocol::SDO::unpack(rx_queue, payload.data, static_cast<std::size_t>(payload.data_len));
                return Frame_Kind::NRT;
            }
            return Frame_Kind::OTHER;
        case Payload::Unpack_Result::TOO_SHORT:
            // The flags announce a header longer than the frame holds.
            bump(counters.payload_errors);
            return Frame_Kind::OTHER;
        case Payload::Unpack_Result::UNKNOWN_PROTOCOL: return Frame_Kind::OTHER;
    }
    return Frame_Kind::OTHER;
}

bool can_be_answer(Frame_Kind kind, std::uint64_t from_position, std::uint64_t position, const std::uint8_t* bytes,
                   std::uint64_t held, const Datalink::ID_Filter& source_filter,
                   const Datalink::ID_Filter& destination_filter) {
    if (kind == Frame_Kind::OTHER || position < from_position) return false;
    if (held > 2 && !source_filter.is_available(bytes[2])) return false;
    if (held > 3 && !destination_filter.is_available(bytes[3])) return false;
    if (held <= Datalink::HEADER_SIZE) return true;  // its protocol byte is still to come
    return bytes[Datalink::HEADER_SIZE] == (kind == Frame_Kind::PDO ? Payload::PROTOCOL_PDO : Payload::PROTOCOL_NRT);
}

Frame_Kind check_and_sort_frame(const std::uint8_t* buf, std::uint64_t len, bool check_crc,
                                const Datalink::ID_Filter& source_filter, const Datalink::ID_Filter& destination_filter,
                                Session::Diagnostic_Raw& counters, Protocol::SDO::Queue& rx_queue, Tpdo_Sink tpdo,
                                void* tpdo_arg) {
    if (!check_frame(buf, len, check_crc, source_filter, destination_filter, counters)) return Frame_Kind::OTHER;
    return sort_frame(buf, len, counters, rx_queue, tpdo, tpdo_arg);
}

}  // namespace Kelohub_Core::RT_Serial::Control
