// Packing and checking of serial link frames (datalink.h), and the size
// parser that the port's stream reader uses to find their length.
#include "datalink.h"

#include <cstring>

namespace Kelohub_Core::RT_Serial {

namespace Datalink {

// Both directions of the link use these parameters: pack and unpack reset the engine kept in the
// frame and crc16 builds a fresh one, so a change here alters what is sent and what is accepted
// together.
Crc_Engine make_crc_engine() { return Crc_Engine(0x8005, 0xFFFF, 0x0000, true, true); }

std::uint16_t crc16(const std::uint8_t* data, std::size_t size) {
    Crc_Engine engine = make_crc_engine();
    engine.process_bytes(data, size);
    return static_cast<std::uint16_t>(engine.checksum());
}

// With accept true an empty list refuses every id; with accept false it lets every id through.
ID_Filter::ID_Filter(std::initializer_list<std::uint8_t> ids, bool accept) : accept_(accept) {
    for (std::uint8_t id : ids) ids_.set(id);
}

std::uint8_t Raw_Frame::pack(std::uint8_t* out, bool crc_on) {
    if (payload == nullptr) return PACK_NO_PAYLOAD;
    // One unsigned comparison refuses both ends of the range: length 0 wraps to 65520, above the
    // limit of 1008, while 1024 gives exactly 1008 and passes.
    if (static_cast<std::uint16_t>(length - MIN_FRAME) > MAX_FRAME - MIN_FRAME || length % 16 != 0)
        return PACK_BAD_LENGTH;
    out[0] = SYNC_1;
    out[1] = SYNC_2;
    out[2] = source_id;
    out[3] = destination_id;
    // Length 64 with quota 5 gives 3 << 10 | 5 = 0x0C05, sent as 0C 05. The mask keeps a large
    // quota out of the length bits.
    const std::uint16_t word = static_cast<std::uint16_t>(((length / 16 - 1) << 10) | (reply_quota & REPLY_QUOTA_MASK));
    out[4] = static_cast<std::uint8_t>(word >> 8);
    out[5] = static_cast<std::uint8_t>(word & 0xFF);
    if (payload != out + HEADER_SIZE) std::memmove(out + HEADER_SIZE, payload, length - OVERHEAD);
    if (crc_on) {
        crc.reset();
        // Runs after the payload is in place, since the sum covers everything from the sync bytes
        // up to the CRC itself.
        crc.process_bytes(out, length - CRC_SIZE);
        const auto sum = static_cast<std::uint16_t>(crc.checksum());
        out[length - 2] = static_cast<std::uint8_t>(sum >> 8);
        out[length - 1] = static_cast<std::uint8_t>(sum & 0xFF);
    } else {
        out[length - 2] = 0x00;
        out[length - 1] = 0x00;
    }
    return PACK_OK;
}

Unpack_Result Raw_Frame::unpack(const std::uint8_t* buf, std::size_t len, bool check_crc,
                                const ID_Filter& source_filter, const ID_Filter& destination_filter) {
    // Must come first: the fixed offsets read below, and len - 2, rely on at least 16 bytes.
    if (buf == nullptr || len < MIN_FRAME || len > MAX_FRAME || len % 16 != 0) return Unpack_Result::LENGTH_ERROR;
    if (buf[0] != SYNC_1 || buf[1] != SYNC_2) return Unpack_Result::HEADER_ERROR;
    if (!source_filter.is_available(buf[2])) return Unpack_Result::SOURCE_ID_ERROR;
    if (!destination_filter.is_available(buf[3])) return Unpack_Result::DESTINATION_ID_ERROR;
    const std::uint16_t word = static_cast<std::uint16_t>((buf[4] << 8) | buf[5]);
    if ((static_cast<std::size_t>(word >> 10) + 1) * 16 != len) return Unpack_Result::LENGTH_ERROR;
    if (check_crc) {
        crc.reset();
        crc.process_bytes(buf, len - CRC_SIZE);
        const auto sum = static_cast<std::uint16_t>(crc.checksum());
        if (buf[len - 2] != (sum >> 8) || buf[len - 1] != (sum & 0xFF)) return Unpack_Result::CRC_ERROR;
    }
    // Fields change only once every check has passed, so a refused frame leaves the previous
    // values. The payload is not copied, so buf must outlive its use.
    payload = buf + HEADER_SIZE;
    source_id = buf[2];
    destination_id = buf[3];
    length = static_cast<std::uint16_t>(len);
    reply_quota = static_cast<std::uint16_t>(word & REPLY_QUOTA_MASK);
    return Unpack_Result::OK;
}

}  // namespace Datalink

namespace Control {
std::uint64_t rx_size_parser(Driver::Serial_Port* /*port*/, const std::uint8_t* buf) {
    // These are the same six bits unpack takes from the length word: 0x0C >> 2 is 3, giving 64.
    return (static_cast<std::uint64_t>(buf[4] >> 2) + 1) * 16;
}
}  // namespace Control

}  // namespace Kelohub_Core::RT_Serial
