// The packing of the frames that the session sends (session_tx.h).
#include "session_tx.h"

#include <chrono>

#include "datalink.h"

namespace Kelohub_Core::RT_Serial::Control {

namespace {

// The system clock follows settings of the machine's time, so two successive values can go
// backwards; deadlines use the steady clock instead.
std::uint64_t system_time_us() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

// Bits above the low two are ignored: mode 5 gives 5 & 3 = 1, so milliseconds.
std::uint64_t timestamp_for(std::uint8_t mode) {
    switch (mode & 3) {
        case 1: return system_time_us() / 1000;
        case 2:
        case 3: return system_time_us();
        default: return 0;
    }
}

// The payload pointer leads into the same buffer that pack writes, so nothing may move the payload
// beforehand. The length is cut to 16 bits before pack sees it, so payload_len plus OVERHEAD must
// stay below 65536.
std::size_t pack_frame(std::uint8_t* frame, std::size_t payload_len, std::uint16_t reply_quota, bool crc) {
    Datalink::Raw_Frame raw;
    raw.payload = frame + Datalink::HEADER_SIZE;
    raw.source_id = Datalink::HUB_ID;
    raw.destination_id = Datalink::HAND_ID;
    raw.length = static_cast<std::uint16_t>(payload_len + Datalink::OVERHEAD);
    raw.reply_quota = reply_quota;
    if (raw.pack(frame, crc) != Datalink::PACK_OK) return 0;
    return raw.length;
}

}  // namespace Kelohub_Core::RT_Serial::Control
