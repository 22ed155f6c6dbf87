#include "serial_port.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "logger.h"

namespace Kelohub_Core::RT_Serial::Driver {

using boost::asio::serial_port_base;
using Utility::Log_Level;

namespace {
bool aborted(const boost::system::error_code& ec) { return ec == boost::asio::error::operation_aborted; }
}  // namespace

void Serial_Port::Transfer_Diagnostic_Raw::clear() {
    tx_frames.exchange(0);
    rx_frames.exchange(0);
    rx_errors.exchange(0);
    rx_timeouts.exchange(0);
    tx_bytes.exchange(0);
    rx_bytes.exchange(0);
}

Serial_Port::Transfer_Diagnostic_Raw::Copy Serial_Port::Transfer_Diagnostic_Raw::get_copy() const {
    Copy c;
    c.tx_frames = tx_frames.load();
    c.rx_frames = rx_frames.load();
    c.rx_errors = rx_errors.load();
    c.rx_timeouts = rx_timeouts.load();
    c.tx_bytes = tx_bytes.load();
    c.rx_bytes = rx_bytes.load();
    return c;
}

Serial_Port::Serial_Port(boost::asio::io_context& io_context, const std::string& port_name, unsigned baud_rate,
                         Open_Options options)
    : port_name_(port_name),
      baud_rate_(baud_rate),
      io_context_(io_context),
      serial_(io_context),
      rx_timer_(io_context),
      frame_timer_(io_context),
      exclusive_(options.exclusive) {
    open_checked(options);
    KELO_LOG(Log_Level::INFO, "Serial port [", port_name_, "] opened!");
    try {
        configure_line();
    } catch (const std::exception& e) {
        const std::string what = e.what();
        KELO_LOG(Log_Level::FATAL, "Error setting serial port options [", port_name_, "]: ", what);
        close();
        throw std::runtime_error(what);
    }
    // Whatever the line holds from before (an earlier user of the port) is not
    // ours to read.
    discard_pending_input();
    diag_.clear();
}

void Serial_Port::open_checked(const Open_Options& options) {
    const auto fail = [this](const boost::system::error_code& ec) {
        KELO_LOG(Log_Level::FATAL, "Error opening serial port [", port_name_, "]: ", ec.message());
        throw std::runtime_error(ec.message());
    };
#if defined(_WIN32)
    boost::system::error_code ec;
    serial_.open(port_name_, ec);
    if (ec) fail(ec);
    if (options.check) {
        const std::string why = options.check(serial_.native_handle());
        if (!why.empty()) {
            serial_.close(ec);
            throw Port_Refused(why);
        }
    }
    saved_valid_ = ::GetCommState(serial_.native_handle(), &saved_) != 0;
#else
    const auto errno_code = [](int err) { return boost::system::error_code(err, boost::system::system_category()); };
    const int flags = O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    int fd = -1;
    if (options.check) {
        // A path descriptor opens nothing of the device: the check sees what
        // the name leads to before any driver is involved.
        const int path_fd = ::open(port_name_.c_str(), O_PATH | O_CLOEXEC);
        if (path_fd < 0) fail(errno_code(errno));
        std::string why = options.check(path_fd);
        if (!why.empty()) {
            ::close(path_fd);
            throw Port_Refused(why);
        }
        // The device named by that descriptor, not by the name again: a link
        // switched meanwhile cannot change what is opened.
        const std::string self = "/proc/self/fd/" + std::to_string(path_fd);
        fd = ::open(self.c_str(), flags);
        if (fd < 0 && errno == ENOENT) fd = ::open(port_name_.c_str(), flags);  // no /proc: checked again below
        const int err = errno;
        ::close(path_fd);
        if (fd < 0) fail(errno_code(err));
        // The descriptor actually opened is the one that counts.
        why = options.check(fd);
        if (!why.empty()) {
            ::close(fd);
            throw Port_Refused(why);
        }
    } else {
        fd = ::open(port_name_.c_str(), flags);
        if (fd < 0) fail(errno_code(errno));
    }
    if (::tcgetattr(fd, &saved_) != 0) {
        const int err = errno;
        ::close(fd);
        fail(errno_code(err));
    }
    saved_valid_ = true;
    boost::system::error_code ec;
    serial_.assign(fd, ec);
    if (ec) {
        ::close(fd);
        fail(ec);
    }
#endif
}

void Serial_Port::configure_line() {
#if !defined(_WIN32)
    // Raw bytes: no line editing, echo, signals or character translation.
    termios t{};
    const int fd = serial_.native_handle();
    if (::tcgetattr(fd, &t) != 0)
        throw std::runtime_error(boost::system::error_code(errno, boost::system::system_category()).message());
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_iflag |= IGNPAR;
    if (::tcsetattr(fd, TCSANOW, &t) != 0)
        throw std::runtime_error(boost::system::error_code(errno, boost::system::system_category()).message());
#endif
    line_claimed_ = true;  // from here on the settings it had are put back on release
    serial_.set_option(serial_port_base::baud_rate(baud_rate_));
    serial_.set_option(serial_port_base::character_size(8));
    serial_.set_option(serial_port_base::parity(serial_port_base::parity::none));
    serial_.set_option(serial_port_base::stop_bits(serial_port_base::stop_bits::one));
    serial_.set_option(serial_port_base::flow_control(serial_port_base::flow_control::none));
#if !defined(_WIN32)
    if (exclusive_ && !exclusive_held_) {
        if (::ioctl(fd, TIOCEXCL) == 0)
            exclusive_held_ = true;
        else
            KELO_LOG(Log_Level::WARN, "Serial port [", port_name_, "] not locked for exclusive use: ",
                     boost::system::error_code(errno, boost::system::system_category()).message());
    }
#endif
}

void Serial_Port::release_line() {
    if (!serial_.is_open() || !line_claimed_) return;
#if defined(_WIN32)
    if (saved_valid_) ::SetCommState(serial_.native_handle(), &saved_);
#else
    const int fd = serial_.native_handle();
    if (exclusive_held_) ::ioctl(fd, TIOCNXCL);
    if (saved_valid_) ::tcsetattr(fd, TCSANOW, &saved_);
#endif
    exclusive_held_ = false;
    line_claimed_ = false;
}

void Serial_Port::claim_line() {
    if (!serial_.is_open()) throw std::runtime_error("Serial port [" + port_name_ + "] not opened!");
    if (line_claimed_) return;
    configure_line();
    discard_pending_input();
}

Serial_Port::~Serial_Port() {
    alive_.reset();
    close();
}

std::uint8_t Serial_Port::start_transfer(const TX_Config* tx, const RX_Config* rx) {
    if (!serial_.is_open()) {
        KELO_LOG(Log_Level::DEBUG, "Serial port [", port_name_, "] not opened!");
        return TRANSFER_NOT_OPEN;
    }
    if (error_state()) {
        KELO_LOG(Log_Level::DEBUG, "Serial port [", port_name_, "] in error state!");
        return TRANSFER_ERROR_STATE;
    }
    std::uint8_t status = TRANSFER_OK;

    const bool framed = rx != nullptr && rx->header_len != 0;
    const bool invalid =
        rx != nullptr &&
        (rx->buf == nullptr || rx->capacity == 0 || (rx->sync_len != 0 && !framed) ||
         (framed && (rx->header_len >= rx->capacity || rx->sync_len >= rx->header_len || rx->size_parser == nullptr)));

    if (tx != nullptr) {
        std::uint8_t expected = 0;
        if (!tx_busy_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
            KELO_LOG(Log_Level::DEBUG, "Serial port [", port_name_, "] TX transfer failed! [TX BUSY]");
            status |= TRANSFER_TX_BUSY;
        } else {
            // A new request that opens a new receive job starts a new exchange:
            // to this caller, one answer per request, anything already waiting
            // answers an earlier request (one whose receive job was stopped or
            // timed out) and would be read in place of this one's answer.
            // Dropped before the request goes out, so this answer cannot be among
            // it. A receive job still running keeps its input; a write of no bytes
            // is no request (a caller that only listens keeps what is there).
            if (rx != nullptr && !invalid && tx->size != 0 && tx->data != nullptr && !rx_busy()) {
                discard_pending_input();
                drop_held_input();
            }
            tx_config_ = tx;
            transmit(++tx_job_);
        }
    }

    if (rx != nullptr) {
        if (invalid) {
            KELO_LOG(Log_Level::WARN, "Invalid transfer RX config on serial port[", port_name_, "]");
            return status | TRANSFER_RX_FAILED;
        }
        std::uint8_t expected = 0;
        if (!rx_busy_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
            KELO_LOG(Log_Level::DEBUG, "Serial port [", port_name_, "] RX transfer failed! [RX BUSY]");
            return status | TRANSFER_RX_FAILED;
        }
        rx_grace_used_ = false;
        rx_config_ = rx;
        const std::uint64_t job = ++rx_job_;
        if (!framed) {
            drop_held_input();
            rx_request_ = rx->capacity;
            read_fixed(job, 0);
        } else {
            reader_.attach(rx->buf, rx->capacity);
            reader_.set_format({rx->sync.data(), rx->sync_len, rx->header_len, rx->size_parser, this});
            // The bound may act after the job has ended: kept apart from the record.
            bound_us_per_byte_ = rx->frame_us_per_byte;
            bound_pause_us_ = rx->frame_pause_us;
            bound_header_len_ = rx->header_len;
            // What the reader holds may already make a frame: searched on the
            // session's thread after this call, as no callback runs inside it.
            std::weak_ptr<int> alive = alive_;
            boost::asio::post(io_context_, [this, alive, job] {
                if (!alive.expired()) pump(job);
            });
        }
        if (rx->timeout_cb != nullptr && rx_job_ == job) set_timeout(rx->timeout_us, job);
    }
    return status;
}

void Serial_Port::stop_transfer() {
    rx_timer_.cancel();
    boost::system::error_code ec;
    serial_.cancel(ec);  // a closed port has nothing to cancel
    ++rx_job_;
    ++tx_job_;
    rx_busy_.store(0, std::memory_order_release);
    tx_busy_.store(0, std::memory_order_release);
    drop_held_input();
}

void Serial_Port::drop_held_input() {
    reader_.clear();
    ++read_generation_;
    frame_watched_ = false;
    frame_timer_.cancel();
}

void Serial_Port::stop_write() {
    if (!tx_busy()) return;
    // The system cancels every pending operation of the handle at once; a
    // read that this cancels is issued again by its completion.
    boost::system::error_code ec;
    serial_.cancel(ec);
    ++tx_job_;
    tx_busy_.store(0, std::memory_order_release);
}

bool Serial_Port::input_pending() { return (rx_busy() && reader_.held() != 0) || bytes_waiting() != 0; }

bool Serial_Port::frame_under_way(std::uint64_t& position, const std::uint8_t*& bytes, std::uint64_t& held) const {
    if (!reader_.started()) return false;
    position = reader_.position();
    bytes = reader_.frame();
    held = reader_.held();
    return true;
}

void Serial_Port::close() {
    if (!serial_.is_open()) return;
    stop_transfer();
    release_line();
    boost::system::error_code ec;
    serial_.close(ec);
    if (ec)
        KELO_LOG(Log_Level::ERROR, "Error closing serial port [", port_name_, "]: ", ec.message());
    else
        KELO_LOG(Log_Level::INFO, "Serial port [", port_name_, "] closed!");
}

unsigned Serial_Port::get_baudrate() const {
    try {
        serial_port_base::baud_rate rate;
        serial_.get_option(rate);
        return rate.value();
    } catch (const std::exception& e) {
        KELO_LOG(Log_Level::ERROR, "Error getting baudrate on serial port [", port_name_, "]: ", e.what());
        return 0;
    }
}

std::size_t Serial_Port::bytes_waiting() {
#if defined(_WIN32)
    DWORD errors = 0;
    COMSTAT status{};
    if (::ClearCommError(serial_.native_handle(), &errors, &status) == 0) return 0;
    return status.cbInQue;
#else
    int waiting = 0;
    if (::ioctl(serial_.native_handle(), FIONREAD, &waiting) != 0) return 0;
    return waiting > 0 ? static_cast<std::size_t>(waiting) : 0;
#endif
}

void Serial_Port::discard_pending_input() {
    // Best effort: a line that cannot be flushed keeps working as before.
#if defined(_WIN32)  // the Windows headers come with Asio's serial port
    ::PurgeComm(serial_.native_handle(), PURGE_RXCLEAR);
#else
    ::tcflush(serial_.native_handle(), TCIFLUSH);
#endif
}

// ---- transmit ---------------------------------------------------------------

void Serial_Port::transmit(std::uint64_t job) {
    tx_total_ = 0;
    write_some(job, 0);
}

void Serial_Port::write_some(std::uint64_t job, std::size_t done) {
    const TX_Config* tx = tx_config_;
    if (done >= tx->size || tx->data == nullptr) {
        // Everything written (a size of 0 completes at once, never inside start_transfer).
        std::weak_ptr<int> alive = alive_;
        boost::asio::post(io_context_, [this, alive, job] {
            if (alive.expired() || job != tx_job_) return;
            diag_.tx_frames.fetch_add(1);
            tx_busy_.store(0, std::memory_order_release);
            const TX_Config* done_tx = tx_config_;
            if (done_tx->cplt_cb != nullptr) done_tx->cplt_cb(this, done_tx->arg);
        });
        return;
    }
    std::weak_ptr<int> alive = alive_;
    serial_.async_write_some(boost::asio::buffer(tx->data + done, tx->size - done),
                             [this, alive, job, done](const boost::system::error_code& ec, std::size_t n) {
                                 if (alive.expired()) return;
                                 diag_.tx_bytes.fetch_add(n);
                                 if (job != tx_job_) return;  // an earlier job's write
                                 tx_total_ += n;
                                 if (ec) {
                                     if (!aborted(ec)) on_write_failure(ec, tx_total_);
                                     return;
                                 }
                                 const std::size_t now = done + n;
                                 if (now >= tx_config_->size) {
                                     diag_.tx_frames.fetch_add(1);
                                     tx_busy_.store(0, std::memory_order_release);
                                     const TX_Config* done_tx = tx_config_;
                                     if (done_tx->cplt_cb != nullptr) done_tx->cplt_cb(this, done_tx->arg);
                                     return;
                                 }
                                 if (!serial_.is_open()) {
                                     tx_busy_.store(0, std::memory_order_release);
                                     return;
                                 }
                                 write_some(job, now);
                             });
}

void Serial_Port::on_write_failure(const boost::system::error_code& ec, std::size_t bytes) {
    KELO_LOG_ERROR("Error writting data on serial port [", port_name_, "]: [", ec.message(),
                   "] Bytes transferred: ", bytes);
    stop_transfer();
    error_state_.store(1, std::memory_order_release);
}

// ---- receive ----------------------------------------------------------------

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
        switch (reader_.next()) {
            case Stream_Reader::Found::NOTHING:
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
                end_rx_job();
                if (rx->cplt_cb != nullptr) rx->cplt_cb(this, frame, length, rx->arg);
                return;
            }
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
    if (!ec && current && n != 0) {
        reader_.append(at, n);
        if (frame_watched_) last_arrival_ = std::chrono::steady_clock::now();
    }
    if (rx_busy()) {
        pump(rx_job_);
        return;
    }
    // No job runs: the bytes wait for the next one, and so does the line.
    watch_frame();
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

// ---- fixed-size receive ------------------------------------------------------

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

}  // namespace Kelohub_Core::RT_Serial::Driver
