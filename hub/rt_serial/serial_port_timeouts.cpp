// The port's time-outs: the receive job's own time-out, and the bound of a
// frame whose bytes stop coming.
#include "serial_port.h"

#include <chrono>

#include "logger.h"

namespace Kelohub_Core::RT_Serial::Driver {

using Utility::Log_Level;

void Serial_Port::set_timeout(std::uint64_t timeout_us, std::uint64_t job) {
    rx_timer_.expires_after(std::chrono::microseconds(timeout_us));  // cancels a pending wait
    std::weak_ptr<int> alive = alive_;
    rx_timer_.async_wait([this, alive, job](const boost::system::error_code& ec) {
        if (alive.expired() || aborted(ec) || job != rx_job_) return;
        if (ec) {
            KELO_LOG_ERROR("Timeout timer Error on serial port[", port_name_, "]: ", ec.message());
            stop_transfer();
            error_state_.store(1, std::memory_order_release);
            return;
        }
        on_timeout(job);
    });
}

void Serial_Port::on_timeout(std::uint64_t job) {
    // The deadline is only looked at when this thread runs again. Kept from
    // running (a busy machine), it may find the answer already there: bytes of
    // it read, or waiting in the driver, with the completions that read them
    // queued behind this one. Such an answer is still taken: the job gets one
    // more span of its time-out before it counts as unanswered.
    if (!rx_grace_used_ && (reader_.held() != 0 || bytes_waiting() != 0)) {
        rx_grace_used_ = true;
        set_timeout(rx_config_->timeout_us, job);
        return;
    }
    // Every pending operation of the port ends, a write still in progress too;
    // both directions are free again when the callback runs. What the job had
    // read of a frame goes with it.
    boost::system::error_code ec;
    serial_.cancel(ec);
    ++rx_job_;
    ++tx_job_;
    drop_held_input();
    diag_.rx_timeouts.fetch_add(1);
    rx_busy_.store(0, std::memory_order_release);
    tx_busy_.store(0, std::memory_order_release);
    const RX_Config* rx = rx_config_;
    if (rx->timeout_cb != nullptr) rx->timeout_cb(this, rx->arg);
}

// A frame under way is given up when none of its bytes has come for as long
// as the line needs for the whole frame, plus the link's own pauses: a false
// sync (line noise) holds the frames that follow it for no longer than that,
// and they are found again inside it. A live frame that the system held back
// for longer is still delivered once its bytes have come (the reader keeps
// it in view), so no frame is lost to the bound.
// The bound is armed once per frame and moved on at its expiry to the
// bound's time after the last byte that came, which keeps a timer update off
// every read.
void Serial_Port::watch_frame() {
    if (!(bound_us_per_byte_ > 0.0f) || !reader_.started()) {
        if (frame_watched_) {
            frame_watched_ = false;
            frame_timer_.cancel();
        }
        return;
    }
    if (frame_watched_ && watched_position_ == reader_.position()) return;
    frame_watched_ = true;
    watched_position_ = reader_.position();
    arm_frame_bound(std::chrono::steady_clock::now());
}

std::chrono::microseconds Serial_Port::frame_bound() const {
    const std::uint64_t length = reader_.length() != 0 ? reader_.length() : bound_header_len_;
    return std::chrono::microseconds(static_cast<std::uint64_t>(static_cast<float>(length) * bound_us_per_byte_) +
                                     bound_pause_us_);
}

void Serial_Port::arm_frame_bound(std::chrono::steady_clock::time_point from) {
    watched_seen_ = reader_.held();
    frame_timer_.expires_at(from + frame_bound());  // cancels a pending wait
    std::weak_ptr<int> alive = alive_;
    const std::uint64_t position = watched_position_;
    frame_timer_.async_wait([this, alive, position](const boost::system::error_code& ec) {
        if (alive.expired() || aborted(ec) || !frame_watched_ || position != watched_position_) return;
        if (ec) {
            KELO_LOG_ERROR("Timeout timer Error on serial port[", port_name_, "]: ", ec.message());
            stop_transfer();
            error_state_.store(1, std::memory_order_release);
            return;
        }
        on_frame_bound();
    });
}

void Serial_Port::on_frame_bound() {
    // Bytes waiting in the driver for this thread (kept from running on a
    // busy machine) keep the frame alive like bytes that came.
    const auto now = std::chrono::steady_clock::now();
    if (bytes_waiting() != 0) return arm_frame_bound(now);
    if (reader_.held() != watched_seen_ && now < last_arrival_ + frame_bound()) return arm_frame_bound(last_arrival_);
    const std::uint64_t seen = reader_.held();
    frame_watched_ = false;
    diag_.rx_errors.fetch_add(1);
    KELO_LOG(Log_Level::DEBUG, "Frame given up on port [", port_name_, "]: ", seen, " of ",
             reader_.length() != 0 ? reader_.length() : bound_header_len_, " bytes came");
    reader_.give_up();
    if (rx_busy()) pump(rx_job_);
}

}  // namespace Kelohub_Core::RT_Serial::Driver
