// The arithmetic of the session's one-second statistics (statistics.h).
#include "statistics.h"

#include <algorithm>

namespace Kelohub_Core::RT_Serial::Control {

namespace {
float capped_ratio(float count, float divisor) { return divisor > 0.0f ? std::min(count / divisor, 1.0f) : 0.0f; }
}  // namespace

Session::Statistics::Copy compute_statistics(const Port_Delta& port, const Session::Diagnostic_Raw::Copy& raw) {
    Session::Statistics::Copy s{};
    const float tx_frames = static_cast<float>(port[0]);
    const float rx_frames = static_cast<float>(port[1]);
    const float rx_errors = static_cast<float>(port[2]);
    const float rx_timeouts = static_cast<float>(port[3]);

    s.tx_frame_rate = tx_frames;
    s.rx_frame_rate = rx_frames;
    s.rx_error_rate = rx_errors;
    s.rx_timeout_rate = rx_timeouts;
    // rx_frames counts every frame of its announced length that came (late
    // answers and frames that fail a check too), ok_frames those that passed.
    s.rx_ok_ratio = capped_ratio(static_cast<float>(raw.ok_frames), rx_frames);
    // rx_errors counts frame starts given up or longer than the buffer:
    // their share of all frame starts.
    s.rx_error_ratio = capped_ratio(rx_errors, rx_frames + rx_errors);
    // rx_timeouts counts awaited answers that did not come in time; the frames
    // awaiting an answer are the requests written whole: every frame written
    // whole but the RPDO frames (a write that a PDO step cuts is neither
    // written whole nor awaited).
    const auto answered = static_cast<std::int32_t>(port[0] - raw.rpdo_sent);
    s.rx_timeout_ratio = answered > 0 ? std::min(rx_timeouts / static_cast<float>(answered), 1.0f) : 0.0f;
    s.tx_bit_rate = static_cast<float>(static_cast<std::uint32_t>(port[4] * 8u));
    s.rx_bit_rate = static_cast<float>(static_cast<std::uint32_t>(port[5] * 8u));

    s.ok_frame_rate = static_cast<float>(raw.ok_frames);
    s.header_error_rate = static_cast<float>(raw.header_errors);
    s.source_id_error_rate = static_cast<float>(raw.source_id_errors);
    s.destination_id_error_rate = static_cast<float>(raw.destination_id_errors);
    s.length_error_rate = static_cast<float>(raw.length_errors);
    s.crc_error_rate = static_cast<float>(raw.crc_errors);
    s.payload_error_rate = static_cast<float>(raw.payload_errors);

    s.rpdo_rate = static_cast<float>(raw.rpdo_sent);
    s.tpdo_rate = static_cast<float>(raw.tpdo_started);
    s.tpdo_ok_ratio = capped_ratio(static_cast<float>(raw.rx_pdo), static_cast<float>(raw.tpdo_started));

    s.nrt_rate = static_cast<float>(raw.nrt_started);
    s.nrt_ok_ratio = capped_ratio(static_cast<float>(raw.rx_nrt), static_cast<float>(raw.nrt_started));

    s.unpack_ok_ratio = capped_ratio(static_cast<float>(raw.rx_nrt) + static_cast<float>(raw.rx_pdo),
                                     static_cast<float>(raw.ok_frames));
    return s;
}

}  // namespace Kelohub_Core::RT_Serial::Control
