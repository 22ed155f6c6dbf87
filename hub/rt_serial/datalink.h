// Serial link frames:
//   AA 55 | source id | destination id | length word (BE) | payload area | CRC-16 (BE)
// The length word holds (len / 16 - 1) in bits 15-10 and the reply quota
// (in units of 4 bytes) in bits 9-0; frames are 16..1024 bytes, multiples of 16.
// No state of its own: any thread.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include <boost/crc.hpp>

namespace Kelohub_Core::RT_Serial {

namespace Driver {
class Serial_Port;
}

namespace Datalink {

inline constexpr std::uint8_t SYNC_1 = 0xAA;
inline constexpr std::uint8_t SYNC_2 = 0x55;
inline constexpr std::uint8_t HUB_ID = 0x00;
inline constexpr std::uint8_t HAND_ID = 0xA0;
inline constexpr std::size_t HEADER_SIZE = 6;  // sync, ids, length word
inline constexpr std::size_t CRC_SIZE = 2;
inline constexpr std::size_t OVERHEAD = HEADER_SIZE + CRC_SIZE;
inline constexpr std::size_t MIN_FRAME = 16;
inline constexpr std::size_t MAX_FRAME = 1024;
inline constexpr std::uint16_t REPLY_QUOTA_MASK = 0x3FF;

// CRC-16/MODBUS parameters: polynomial 0x8005, initial 0xFFFF, reflected in
// and out, no final XOR.
using Crc_Engine = boost::crc_basic<16>;
Crc_Engine make_crc_engine();
// CRC-16 of `size` bytes (a fresh engine).
std::uint16_t crc16(const std::uint8_t* data, std::size_t size);

// A set of 256 ids that lists either the accepted ids (accept = true) or the
// refused ones (accept = false).
class ID_Filter {
public:
    ID_Filter() = default;
    ID_Filter(std::initializer_list<std::uint8_t> ids, bool accept = true);
    void add(std::uint8_t id) { ids_.set(id); }
    void remove(std::uint8_t id) { ids_.reset(id); }
    void set_accept(bool accept) { accept_ = accept; }
    bool is_available(std::uint8_t id) const { return ids_.test(id) == accept_; }

private:
    std::bitset<256> ids_;
    bool accept_ = true;
};

// Results of Raw_Frame::pack.
inline constexpr std::uint8_t PACK_OK = 0;
inline constexpr std::uint8_t PACK_BAD_LENGTH = 4;
inline constexpr std::uint8_t PACK_NO_PAYLOAD = 6;

// Results of Raw_Frame::unpack, one per check, in the order the checks run.
enum class Unpack_Result : std::uint8_t {
    OK = 0,
    LENGTH_ERROR,          // len outside 16..1024, not a multiple of 16, or not the length word's
    HEADER_ERROR,          // no AA 55 at the start
    SOURCE_ID_ERROR,       // source id refused by the source filter
    DESTINATION_ID_ERROR,  // destination id refused by the destination filter
    CRC_ERROR,             // CRC does not match (only when checked)
};

struct Raw_Frame {
    // Writing: the payload area's length - 8 bytes; may point at offset 6 of
    // the output buffer. Reading: points at offset 6 of the received frame.
    const std::uint8_t* payload = nullptr;
    std::uint8_t source_id = 0;
    std::uint8_t destination_id = 0;
    std::uint16_t length = 0;       // whole frame, bytes
    std::uint16_t reply_quota = 0;  // bits 9-0 of the length word
    Crc_Engine crc = make_crc_engine();

    // Writes one whole frame of `length` bytes to `out`. With `crc` false the
    // two CRC bytes are 00 00. Results: PACK_OK, PACK_NO_PAYLOAD (tested
    // first), PACK_BAD_LENGTH; nothing is written on failure.
    std::uint8_t pack(std::uint8_t* out, bool crc_on);

    // Checks a received frame of `len` bytes: length, sync bytes, source and
    // destination ids, length word, and (when `check_crc`) the CRC, in this
    // order; the first failed check is the result. On OK the fields describe
    // the frame (payload points into `buf`, payload_size() bytes).
    Unpack_Result unpack(const std::uint8_t* buf, std::size_t len, bool check_crc, const ID_Filter& source_filter,
                         const ID_Filter& destination_filter);

    // Bytes of the payload area: length - 8 (0 for a length below 8).
    std::size_t payload_size() const { return length >= OVERHEAD ? length - OVERHEAD : 0; }
};

}  // namespace Datalink

namespace Control {
// Size parser of the session's receive jobs: ((buf[4] >> 2) + 1) * 16, that
// is 16..1024, from the first 5 bytes of a frame. `port` is not used.
std::uint64_t rx_size_parser(Driver::Serial_Port* port, const std::uint8_t* buf);
}  // namespace Control

}  // namespace Kelohub_Core::RT_Serial
