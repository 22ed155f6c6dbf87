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
// The reader tells the deadline from the arrival of the frame's latest byte.
// The timer is armed for it when a frame starts and moved only to an earlier
// one; at its expiry a later deadline (more bytes came) arms it again, which
// keeps a timer update off every read.
void Serial_Port::watch_frame() {
    const Stream_Reader::Time deadline = reader_.deadline();
    if (deadline == Stream_Reader::Time::max()) {
        if (frame_watched_) {
            frame_watched_ = false;
            frame_timer_.cancel();
        }
        return;
    }
    if (frame_watched_ && watched_deadline_ <= deadline) return;
    frame_watched_ = true;
    watched_deadline_ = deadline;
    frame_timer_.expires_at(deadline);  // cancels a pending wait
    std::weak_ptr<int> alive = alive_;
    frame_timer_.async_wait([this, alive](const boost::system::error_code& ec) {
        if (alive.expired() || aborted(ec) || !frame_watched_) return;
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
    frame_watched_ = false;
    if (!give_up_expired()) {
        watch_frame();
        return;
    }
    if (rx_busy()) {
        pump(rx_job_);
        return;
    }
    watch_frame();  // a frame that began inside the one given up
}

bool Serial_Port::give_up_expired() {
    const Stream_Reader::Time deadline = reader_.deadline();
    if (deadline == Stream_Reader::Time::max()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now < deadline) return false;
    // Bytes waiting in the driver for this thread (kept from running on a
    // busy machine) keep the frame alive like bytes that came.
    if (bytes_waiting() != 0) {
        reader_.touch(now);
        return false;
    }
    KELO_LOG(Log_Level::DEBUG, "Frame given up on port [", port_name_, "]: ", reader_.held(),
             " bytes came of its length ", reader_.length(), " (0: header unfinished)");
    reader_.give_up();
    count_lost();
    return true;
}

void Serial_Port::count_lost() {
    const std::uint64_t lost = reader_.lost();
    if (lost == lost_counted_) return;
    diag_.rx_errors.fetch_add(lost - lost_counted_);
    lost_counted_ = lost;
}

bool Serial_Port::test_candidate(void* port, const std::uint8_t* bytes, std::uint64_t held, std::uint64_t length) {
    auto* self = static_cast<Serial_Port*>(port);
    return self->candidate_cb_ == nullptr || self->candidate_cb_(self, bytes, held, length, self->candidate_arg_);
}

}  // namespace Kelohub_Core::RT_Serial::Driver
