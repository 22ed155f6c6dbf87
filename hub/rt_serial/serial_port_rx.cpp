// The port's receive: the framed job, which hands each frame the stream
// reader finds to its callbacks, and the fixed-size job, which reads a given
// number of bytes; what the reader holds, and its drop.
#include "serial_port.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/buffer.hpp>

#include "logger.h"

namespace Kelohub_Core::RT_Serial::Driver {

using Utility::Log_Level;

void Serial_Port::end_rx_job() {
    rx_timer_.cancel();
    ++rx_job_;
    rx_busy_.store(0, std::memory_order_release);
}

void Serial_Port::on_read_failure(const boost::system::error_code& ec, std::size_t bytes) {
    KELO_LOG_ERROR("Error reading data on serial port [", port_name_, "]: [", ec.message(),
                   "] Bytes transferred:", bytes);
    stop_transfer();
    error_state_.store(1, std::memory_order_release);
}

// ---- framed receive ---------------------------------------------------------

void Serial_Port::pump(std::uint64_t job) {
    while (job == rx_job_ && rx_busy()) {
        const RX_Config* rx = rx_config_;
        const Stream_Reader::Found found = reader_.next();
        count_lost();
        switch (found) {
            case Stream_Reader::Found::NOTHING:
                if (give_up_expired()) continue;
                watch_frame();
                read_stream();
                return;
            case Stream_Reader::Found::FRAME: {
                diag_.rx_frames.fetch_add(1);
                frame_position_ = reader_.position();
                const std::uint8_t* frame = reader_.frame();
                const std::uint64_t length = reader_.length();
                if (rx->check_cb != nullptr && !rx->check_cb(this, frame, length, rx->arg)) {
                    reader_.reject();
                    continue;
                }
                // The frame's bytes stay in place while the callback reads
                // them: the reader moves nothing until the next read.
                reader_.take();
                count_lost();
                end_rx_job();
                if (rx->cplt_cb != nullptr) rx->cplt_cb(this, frame, length, rx->arg);
                return;
            }
            case Stream_Reader::Found::GIVEN_UP:
                // Counted once it is dropped for good (a live frame held
                // back may still come whole).
                KELO_LOG(Log_Level::DEBUG, "Frame given up on port [", port_name_,
                         "]: unfinished when a request went out");
                continue;
            case Stream_Reader::Found::TOO_SHORT:
            case Stream_Reader::Found::TOO_LONG: {
                const std::uint64_t length = reader_.length();
                const std::uint64_t header = rx->header_len;
                const std::uint8_t* frame = reader_.frame();
                std::uint64_t missing = header - rx->sync_len;  // the header read
                if (length > header) {
                    missing = length - header;
                    KELO_LOG(Log_Level::DEBUG, "Receive remaining aborted on port [", port_name_,
                             "]: Buffer size: ", rx->capacity, " Target size: ", length);
                } else {
                    KELO_LOG(Log_Level::DEBUG, "Receive to size parse aborted on port [", port_name_, "]: [",
                             boost::system::error_code().message(), "] Bytes transferred: ", missing);
                }
                // No frame of this length can be received: the bytes after its
                // first sync byte are searched again by the next job.
                reader_.reject();
                end_rx_job();
                diag_.rx_errors.fetch_add(1);
                if (rx->error_cb != nullptr) rx->error_cb(this, frame, missing, rx->arg);
                return;
            }
        }
    }
}

void Serial_Port::read_stream() {
    if (read_pending_) return;
    if (!serial_.is_open()) {
        ++rx_job_;
        rx_timer_.cancel();
        rx_busy_.store(0, std::memory_order_release);
        return;
    }
    const std::uint64_t room = reader_.room();
    const std::uint64_t n = std::min(reader_.wanted(), room);
    if (n == 0) return;  // cannot be: a frame that is not whole leaves room for its rest
    std::uint8_t* at = reader_.tail();
    read_pending_ = true;
    std::weak_ptr<int> alive = alive_;
    const std::uint64_t generation = read_generation_;
    serial_.async_read_some(boost::asio::buffer(at, n),
                            [this, alive, at, generation](const boost::system::error_code& ec, std::size_t got) {
                                if (alive.expired()) return;
                                on_stream_read(ec, got, at, generation);
                            });
}

void Serial_Port::on_stream_read(const boost::system::error_code& ec, std::size_t n, const std::uint8_t* at,
                                 std::uint64_t generation) {
    diag_.rx_bytes.fetch_add(n);
    read_pending_ = false;
    const bool current = generation == read_generation_;
    if (ec && !aborted(ec)) {
        if (current) on_read_failure(ec, n);
        return;
    }
    // Bytes read before the held input was dropped are dropped with it. A
    // read that stop_write cancelled is issued again.
    if (!ec && current && n != 0) reader_.append(at, n, std::chrono::steady_clock::now());
    if (rx_busy()) {
        pump(rx_job_);
        return;
    }
    // No job runs: the bytes wait for the next one, and so does the line.
    watch_frame();
}
// ---- fixed-size receive -----------------------------------------------------

void Serial_Port::read_fixed(std::uint64_t job, std::size_t done) {
    if (!serial_.is_open()) {
        ++rx_job_;
        rx_timer_.cancel();
        rx_busy_.store(0, std::memory_order_release);
        return;
    }
    std::weak_ptr<int> alive = alive_;
    serial_.async_read_some(boost::asio::buffer(rx_config_->buf + done, rx_request_ - done),
                            [this, alive, job, done](const boost::system::error_code& ec, std::size_t n) {
                                if (alive.expired()) return;
                                diag_.rx_bytes.fetch_add(n);
                                if (job != rx_job_) return;  // an earlier job's read
                                // Aborted while still the current job: stop_write cancelled the
                                // read with the write. It reads on from where it was.
                                const bool resumed = aborted(ec) && serial_.is_open();
                                if (ec && !resumed) {
                                    if (!aborted(ec)) on_read_failure(ec, done + n);
                                    return;
                                }
                                if (done + n < rx_request_) {
                                    read_fixed(job, done + n);
                                    return;
                                }
                                const RX_Config* rx = rx_config_;
                                end_rx_job();
                                diag_.rx_frames.fetch_add(1);
                                if (rx->cplt_cb != nullptr) rx->cplt_cb(this, rx->buf, rx_request_, rx->arg);
                            });
}

// ---- what the reader holds --------------------------------------------------

void Serial_Port::drop_held_input() {
    reader_.clear();
    ++read_generation_;
    frame_watched_ = false;
    frame_timer_.cancel();
}

void Serial_Port::request_written(std::uint64_t answer_from) {
    reader_.cut(answer_from);
    // With every byte before it read already, the frame under way is given
    // up now rather than when the next byte comes (the deadlines of the
    // session's waits look at what is under way). A read on its way stays:
    // the reader searches nothing past the cut before it has acted on it.
    if (!rx_busy() || reader_.received() < answer_from) return;
    std::weak_ptr<int> alive = alive_;
    boost::asio::post(io_context_, [this, alive] {
        if (!alive.expired() && rx_busy()) pump(rx_job_);
    });
}

bool Serial_Port::input_pending() { return (rx_busy() && reader_.held() != 0) || bytes_waiting() != 0; }

bool Serial_Port::frame_under_way(std::uint64_t& position, const std::uint8_t*& bytes, std::uint64_t& held) const {
    if (!reader_.started()) return false;
    position = reader_.position();
    bytes = reader_.frame();
    held = reader_.held();
    return true;
}

}  // namespace Kelohub_Core::RT_Serial::Driver
