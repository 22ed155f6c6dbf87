// Packing and reading of the payload inside a frame (payload.h).
#include "payload.h"

#include <cstring>

namespace Kelohub_Core::RT_Serial::Payload {

Protocol_Bitmap::Protocol_Bitmap() {
    bits_.set(PROTOCOL_PDO);
    bits_.set(PROTOCOL_NRT);
    bits_.set(PROTOCOL_0x53);
    bits_.set(PROTOCOL_0xA1);
}

// Only read after construction, so threads share it without a lock.
const Protocol_Bitmap protocol_bitmap;

std::uint8_t Payload_Descriptor::pack(std::uint8_t* out, std::size_t* length) const {
    std::size_t n = 0;
    out[n++] = protocol;
    out[n++] = flags;
    if (flags & FLAG_EXTENSION) {
        out[n++] = ext[0];
        out[n++] = ext[1];
    }
    const std::size_t ts = Timestamp_Size_Table[(flags >> TIMESTAMP_SHIFT) & TIMESTAMP_MASK];
    // Low byte first whatever the host's byte order; a 4-byte stamp drops the upper 32 bits.
    for (std::size_t i = 0; i < ts; ++i) out[n++] = static_cast<std::uint8_t>(timestamp >> (8 * i));
    // n is at most 12, so the subtraction cannot wrap, whereas adding a huge data_len to n could.
    if (data_len > MAX_PAYLOAD - n) {
        *length = n;
        return PACK_TOO_LONG;
    }
    if (data_len != 0 && data != out + n) std::memmove(out + n, data, data_len);
    const std::size_t unpadded = n + data_len;
    // An unpadded 20 becomes 24, so four zero bytes follow and the frame comes to 32. The output
    // needs room for the padded length.
    const std::size_t padded = padded_length(unpadded);
    std::memset(out + unpadded, 0, padded - unpadded);
    *length = padded;
    return PACK_OK;
}

Unpack_Result Payload_Descriptor::unpack(const std::uint8_t* payload, std::size_t length) {
    if (payload == nullptr || length < 2) return Unpack_Result::TOO_SHORT;
    protocol = payload[0];
    flags = payload[1];
    if (!protocol_bitmap.contains(protocol)) return Unpack_Result::UNKNOWN_PROTOCOL;
    const std::size_t header = header_size(flags);
    // Guards the extension and time-stamp reads below. By now protocol and flags are already
    // overwritten, even on failure.
    if (header > length) return Unpack_Result::TOO_SHORT;
    std::size_t n = 2;
    if (flags & FLAG_EXTENSION) {
        ext[0] = payload[2];
        ext[1] = payload[3];
        n = 4;
    } else {
        ext = {0, 0};
    }
    // Cleared first because the loop only ORs bytes in; without a stamp it stays 0.
    timestamp = 0;
    const std::size_t ts = header - n;
    for (std::size_t i = 0; i < ts; ++i) timestamp |= static_cast<std::uint64_t>(payload[n + i]) << (8 * i);
    data = payload + header;
    data_len = length - header;
    return Unpack_Result::OK;
}

}  // namespace Kelohub_Core::RT_Serial::Payload
