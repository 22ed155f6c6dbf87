// Arbitrary bytes through the frame reader and the payload reader: every
// reported length must stay inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rt_serial/datalink.h"
#include "rt_serial/payload.h"

using namespace Kelohub_Core::RT_Serial;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // First byte: which checks run; the rest: one received frame.
    const bool check_crc = data[0] & 1;
    const bool accept_any = data[0] & 2;
    const std::uint8_t* frame = data + 1;
    const std::size_t len = size - 1;
    // A copy of exactly the input, so reading past it is caught.
    std::vector<std::uint8_t> buf(frame, frame + len);

    Datalink::ID_Filter src = accept_any ? Datalink::ID_Filter({}, false) : Datalink::ID_Filter{Datalink::HAND_ID};
    Datalink::ID_Filter dst = accept_any ? Datalink::ID_Filter({}, false) : Datalink::ID_Filter{Datalink::HUB_ID};

    if (len >= 5) {
        const std::uint64_t parsed = Control::rx_size_parser(nullptr, buf.data());
        if (parsed < 16 || parsed > 1024 || parsed % 16 != 0) std::abort();
    }

    Datalink::Raw_Frame f;
    if (f.unpack(buf.data(), buf.size(), check_crc, src, dst) == Datalink::Unpack_Result::OK) {
        if (f.length != len || f.payload != buf.data() + 6 || f.payload_size() + 8 != len) std::abort();
        Payload::Payload_Descriptor p;
        if (p.unpack(f.payload, f.payload_size()) == Payload::Unpack_Result::OK) {
            if (p.data < f.payload || p.data + p.data_len > buf.data() + len - 2) std::abort();
            volatile std::uint8_t sink = 0;
            for (std::uint64_t i = 0; i < p.data_len; ++i) sink = sink ^ p.data[i];
            (void)sink;
        }
    }

    // The payload reader alone, on the raw bytes.
    Payload::Payload_Descriptor p;
    if (p.unpack(buf.data(), buf.size()) == Payload::Unpack_Result::OK) {
        if (p.data < buf.data() || p.data + p.data_len != buf.data() + buf.size()) std::abort();
        volatile std::uint8_t sink = 0;
        for (std::uint64_t i = 0; i < p.data_len; ++i) sink = sink ^ p.data[i];
        (void)sink;
    }

    // Writing back what was read: pack must refuse or produce a frame that reads again.
    if (len >= 2 && len <= Payload::MAX_PAYLOAD + 8) {
        std::vector<std::uint8_t> out(Datalink::MAX_FRAME, 0);
        Payload::Payload_Descriptor w;
        w.protocol = Payload::PROTOCOL_NRT;
        w.flags = static_cast<std::uint8_t>(buf[0] & 0xE0);
        w.data = buf.data();
        w.data_len = len - 2;
        std::size_t plen = 0;
        if (w.pack(out.data() + 6, &plen) == Payload::PACK_OK) {
            Datalink::Raw_Frame g;
            g.payload = out.data() + 6;
            g.source_id = Datalink::HAND_ID;
            g.destination_id = Datalink::HUB_ID;
            g.length = static_cast<std::uint16_t>(plen + 8);
            g.reply_quota = static_cast<std::uint16_t>(buf[1]);
            if (g.pack(out.data(), true) != Datalink::PACK_OK) std::abort();
            Datalink::Raw_Frame r;
            if (r.unpack(out.data(), g.length, true, Datalink::ID_Filter{Datalink::HAND_ID},
                         Datalink::ID_Filter{Datalink::HUB_ID}) != Datalink::Unpack_Result::OK)
                std::abort();
            Payload::Payload_Descriptor q;
            if (q.unpack(r.payload, r.payload_size()) != Payload::Unpack_Result::OK || q.data_len < w.data_len)
                std::abort();
        }
    }
    return 0;
}
