// The link's timing and the scheduler's arithmetic on it: how many bytes an
// exchange may take before the next PDO event, and how long its answer is
// awaited.
#include "session.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "session_tx.h"

namespace Kelohub_Core::RT_Serial::Control {

namespace {

// The longest pause inside a frame that the link is granted: a few of the
// USB link's 1 ms frames, or of the system's hand-on of a serial line's bytes.
// At 100 Hz a false frame start then holds at most the one answer that
// follows it (4 Mbaud: 1024 bytes take 3.1 ms, plus this).
constexpr std::uint64_t FRAME_PAUSE_US = 5000;

}  // namespace

Link_Timing Link_Timing::compute(bool usb_device, unsigned reported_baud) {
    Link_Timing t;
    if (usb_device) {
        t.link_bitrate = 480'000'000;
        t.block_us = 0.33333334f;
        t.nrt_min_us = 104.666664f;
        t.nrt_max_us = 798.6666f;
        t.bytes_per_us = 6.857143f;
        t.us_per_byte = 0.14583333f;
        t.frame_pause_us = FRAME_PAUSE_US;
        return t;
    }
    const float r = static_cast<float>(reported_baud) * 0.85f;
    t.link_bitrate = static_cast<std::uint64_t>(r);
    if (t.link_bitrate == 0)
        throw std::invalid_argument("unusable line speed of " + std::to_string(reported_baud) + " baud reported");
    t.block_us = 160'000'000.0f / static_cast<float>(t.link_bitrate);
    const float x = t.block_us + 2.0f;
    t.nrt_min_us = 2.0f * x + 100.0f;
    t.nrt_max_us = 128.0f * x + 500.0f;
    t.bytes_per_us = 16.0f / x;
    t.us_per_byte = x * 0.0625f;
    t.frame_pause_us = FRAME_PAUSE_US;
    return t;
}

std::uint64_t Session::get_next_sync_remaining_us() const {
    const std::uint64_t now = now_ns();
    return pdo_deadline_ > now ? (pdo_deadline_ - now) / 1000 : 0;
}

std::uint64_t Session::calc_comm_cycle_bytes(std::uint64_t us) const {
    const float t = static_cast<float>(us);
    if (t < timing_.nrt_min_us) return 0;
    if (t >= timing_.nrt_max_us) return NRT_BUDGET_MAX;
    const float x = (t - 100.0f) * timing_.bytes_per_us;
    if (x > static_cast<float>(NRT_BUDGET_MAX)) return NRT_BUDGET_MAX;
    return static_cast<std::uint64_t>(x);
}

std::uint64_t Session::calc_comm_cycle_timeout_us(std::uint64_t bytes) const {
    return static_cast<std::uint64_t>(static_cast<float>(bytes) * timing_.us_per_byte + 500.0f);
}
std::uint64_t Session::half_period_budget() const {
    return std::max<std::uint64_t>(calc_comm_cycle_bytes(pdo_period_ns_.load() / 2000), 16);
}

}  // namespace Kelohub_Core::RT_Serial::Control
