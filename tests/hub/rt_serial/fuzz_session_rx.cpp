// Arbitrary received frames through the session's frame checks, the NRT
// answer splitter and the TPDO hand-over. The first input byte picks the
// CRC switch (bit 0) and whether the frame's header and CRC are made valid
// first (bit 1), so that the payload paths are reached often; the rest is
// the frame, in a buffer of exactly its size so that any read beyond it is
// caught.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rt_serial/nrt_sdo.h"
#include "rt_serial/session_rx.h"
#include "rt_serial/spb_queue.h"

namespace rt = Kelohub_Core::RT_Serial;

namespace {

struct Tpdo_Copy {
    std::vector<std::uint8_t> data;
    const std::uint8_t* begin = nullptr;
    const std::uint8_t* end = nullptr;
};

void take_tpdo(void* arg, const std::uint8_t* data, std::size_t length) {
    auto* copy = static_cast<Tpdo_Copy*>(arg);
    if (data < copy->begin || data + length > copy->end) std::abort();  // outside the received frame
    copy->data.assign(data, data + length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    if (size < 1) return 0;
    const bool check_crc = (input[0] & 1) != 0;
    std::size_t len = size - 1;
    std::vector<std::uint8_t> frame(input + 1, input + size);
    if ((input[0] & 2) != 0 && len >= 16) {
        len = std::min<std::size_t>(len / 16 * 16, 1024);
        frame.resize(len);
        frame[0] = 0xAA;
        frame[1] = 0x55;
        frame[2] = rt::Datalink::HAND_ID;
        frame[3] = rt::Datalink::HUB_ID;
        frame[4] = static_cast<std::uint8_t>(((len / 16 - 1) << 2) | (frame[4] & 0x03));
        const std::uint16_t crc = rt::Datalink::crc16(frame.data(), len - 2);
        frame[len - 2] = static_cast<std::uint8_t>(crc >> 8);
        frame[len - 1] = static_cast<std::uint8_t>(crc & 0xFF);
        frame = std::vector<std::uint8_t>(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(len));
    }
    const std::uint8_t* buf = frame.empty() ? nullptr : frame.data();

    static const rt::Datalink::ID_Filter source{{rt::Datalink::HAND_ID}, true};
    static const rt::Datalink::ID_Filter destination{{rt::Datalink::HUB_ID}, true};
    rt::Control::Session::Diagnostic_Raw counters;
    SPB_Queue queue(64);
    Tpdo_Copy tpdo{{}, buf, buf + len};

    if (buf != nullptr)
        rt::Control::check_and_sort_frame(buf, len, check_crc, source, destination, counters, queue, take_tpdo, &tpdo);

    // Every frame counts exactly once: in a check counter or in ok_frames.
    // Without a CRC the payload is one of the checks, so a frame refused
    // for it counts there and not in ok_frames.
    const auto c = counters.get_copy();
    const std::uint32_t refused_payload = check_crc ? 0 : c.payload_errors;
    const std::uint32_t counted = c.ok_frames + c.header_errors + c.source_id_errors + c.destination_id_errors +
                                  c.length_errors + c.crc_errors + refused_payload;
    if (buf != nullptr && counted != 1) std::abort();
    if (c.rx_pdo + c.rx_nrt + (c.payload_errors - refused_payload) > c.ok_frames) std::abort();

    // The splitter on its own, over the raw bytes.
    if (buf != nullptr) rt::Protocol::SDO::unpack(queue, buf, len);

    std::uint8_t out[1024];
    while (std::size_t n = queue.dequeue(sizeof out, out)) {
        if (n < 4 || n > 1014) std::abort();
    }
    return 0;
}
