// Frames packed with the hub's own writers, the way its senders pack them:
// the payload written at byte 6, then the frame's header and check around it.
// One builder for the frame, serial port and session tests.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "rt_serial/datalink.h"
#include "rt_serial/payload.h"

namespace rt_serial_test {

struct Frame_Fields {
    std::uint8_t source = 0;
    std::uint8_t destination = 0;
    std::uint8_t protocol = 0;
    std::uint16_t quota = 0;
    bool crc = true;
    std::uint8_t flags = 0;
    std::uint64_t timestamp = 0;
    std::array<std::uint8_t, 2> ext = {0, 0};
};

// The whole frame; throws when either writer refuses (data too long).
inline std::vector<std::uint8_t> pack_frame(const Frame_Fields& fields, const std::vector<std::uint8_t>& data) {
    namespace rt = Kelohub_Core::RT_Serial;
    // 0xEE where nothing was written, so a byte the writers leave out shows.
    std::vector<std::uint8_t> out(rt::Datalink::MAX_FRAME + 16, 0xEE);
    rt::Payload::Payload_Descriptor p;
    p.protocol = fields.protocol;
    p.flags = fields.flags;
    p.data = data.data();
    p.data_len = data.size();
    p.timestamp = fields.timestamp;
    p.ext = fields.ext;
    std::size_t len = 0;
    if (p.pack(out.data() + 6, &len) != rt::Payload::PACK_OK) throw std::runtime_error("payload too long");
    rt::Datalink::Raw_Frame f;
    f.payload = out.data() + 6;
    f.source_id = fields.source;
    f.destination_id = fields.destination;
    f.length = static_cast<std::uint16_t>(len + 8);
    f.reply_quota = fields.quota;
    if (f.pack(out.data(), fields.crc) != rt::Datalink::PACK_OK) throw std::runtime_error("frame pack failed");
    out.resize(f.length);
    return out;
}

}  // namespace rt_serial_test
