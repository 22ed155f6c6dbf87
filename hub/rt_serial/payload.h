// The payload inside a frame's payload area:
//   protocol | flags | [ext0 ext1] | [time stamp, 4 or 8 bytes LE] | data | zero padding
// flags bit 7: two extension bytes follow; bits 6-5: time-stamp size index.
// No state but a constant table of the known protocols: any thread.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>

#include "datalink.h"

namespace Kelohub_Core::RT_Serial::Payload {

inline constexpr std::uint8_t PROTOCOL_PDO = 0x11;
inline constexpr std::uint8_t PROTOCOL_NRT = 0x21;
inline constexpr std::uint8_t PROTOCOL_0x53 = 0x53;  // accepted, no handler
inline constexpr std::uint8_t PROTOCOL_0xA1 = 0xA1;  // accepted, no handler

inline constexpr std::uint8_t FLAG_EXTENSION = 0x80;
inline constexpr std::uint8_t FLAGS_ZERO = 0x1F;  // bits 4-0: always 0
inline constexpr std::uint8_t TIMESTAMP_SHIFT = 5;
inline constexpr std::uint8_t TIMESTAMP_MASK = 0x03;

// Most unpadded payload bytes (header, extension, time stamp, data) that a
// frame carries: the largest frame less its header and CRC, 1016.
inline constexpr std::size_t MAX_PAYLOAD = Datalink::MAX_FRAME - Datalink::OVERHEAD;

// Time-stamp size in bytes by the index in flags bits 6-5.
inline constexpr std::array<std::uint8_t, 4> Timestamp_Size_Table{0, 4, 4, 8};

// Payload header size for a flags byte: 2, plus 2 with extension bytes, plus
// the time stamp.
constexpr std::size_t header_size(std::uint8_t flags) {
    return 2 + ((flags & FLAG_EXTENSION) ? 2 : 0) + Timestamp_Size_Table[(flags >> TIMESTAMP_SHIFT) & TIMESTAMP_MASK];
}

// Padded payload length P for an unpadded length T: P + 8 is T + 8 rounded up
// to a multiple of 16 (and at least 16).
constexpr std::size_t padded_length(std::size_t unpadded) { return ((unpadded + 23) / 16) * 16 - 8; }

// The set of protocol codes the receiver accepts.
class Protocol_Bitmap {
public:
    Protocol_Bitmap();
    bool contains(std::uint8_t protocol) const { return bits_.test(protocol); }

private:
    std::bitset<256> bits_;
};
extern const Protocol_Bitmap protocol_bitmap;

// Results of Payload_Descriptor::pack.
inline constexpr std::uint8_t PACK_OK = 0;
inline constexpr std::uint8_t PACK_TOO_LONG = 2;

// Results of Payload_Descriptor::unpack.
enum class Unpack_Result : std::uint8_t {
    OK = 0,
    TOO_SHORT,         // the area cannot hold the payload header its flags announce
    UNKNOWN_PROTOCOL,  // protocol not in protocol_bitmap (protocol and flags are filled in)
};

struct Payload_Descriptor {
    std::uint64_t timestamp = 0;         // with a 4-byte size only the low 32 bits count
    const std::uint8_t* data = nullptr;  // may point at its final place in the output
    std::uint64_t data_len = 0;
    std::uint8_t protocol = 0;
    std::uint8_t flags = 0;
    std::array<std::uint8_t, 2> ext{0, 0};  // written only with FLAG_EXTENSION

    // Writes the payload to `out` and stores the padded length through
    // `length`. Results: PACK_OK; PACK_TOO_LONG when header and data exceed
    // 1016 bytes (`length` then holds the header bytes written, no data copied).
    std::uint8_t pack(std::uint8_t* out, std::size_t* length) const;

    // Reads a received payload area of `length` bytes. On OK: protocol, flags,
    // ext, timestamp are filled in; `data` points behind the header into
    // `payload` and `data_len` is the rest of the area (trailing padding
    // included). Every length is checked against `length`.
    Unpack_Result unpack(const std::uint8_t* payload, std::size_t length);
};

}  // namespace Kelohub_Core::RT_Serial::Payload
