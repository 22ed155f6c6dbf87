// The checks and the sorting of one received frame (session_rx.h).
#include "session_rx.h"

#include "nrt_sdo.h"
#include "payload.h"

namespace Kelohub_Core::RT_Serial::Control {

bool check_frame(const std::uint8_t* buf, std::uint64_t len, bool check_crc, const Datalink::ID_Filter& source_filter,
                 const Datalink::ID_Filter& destination_filter, Session::Diagnostic_Raw& counters) {
    Datalink::Raw_Frame frame;
    switch (frame.unpack(buf, static_cast<std::size_t>(len), check_crc, source_filter, destination_filter)) {
        case Datalink::Unpack_Result::OK: bump(counters.ok_frames); return true;
        case Datalink::Unpack_Result::LENGTH_ERROR: bump(counters.length_errors); return false;
        case Datalink::Unpack_Result::HEADER_ERROR: bump(counters.header_errors); return false;
        case Datalink::Unpack_Result::SOURCE_ID_ERROR: bump(counters.source_id_errors); return false;
        case Datalink::Unpack_Result::DESTINATION_ID_ERROR: bump(counters.destination_id_errors); return false;
        case Datalink::Unpack_Result::CRC_ERROR: bump(counters.crc_errors); return false;
    }
    return false;
}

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
