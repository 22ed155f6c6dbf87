// The serial port itself: opening it (checked) and configuring its line,
// starting and ending its transfer jobs, giving the line back and closing it,
// the counters, and what the system reports of the line.
#include "serial_port.h"

#include <stdexcept>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "logger.h"

namespace Kelohub_Core::RT_Serial::Driver {

using boost::asio::serial_port_base;
using Utility::Log_Level;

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
      write_gate_(options.write_gate),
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
            count_lost();
            candidate_cb_ = rx->candidate_cb;
            candidate_arg_ = rx->arg;
            Stream_Reader::Format format{rx->sync.data(), rx->sync_len, rx->header_len, rx->size_parser, this};
            format.bound_us_per_byte = rx->frame_us_per_byte;
            format.bound_pause_us = rx->frame_pause_us;
            if (rx->candidate_cb != nullptr) {
                format.frame_test = test_candidate;
                format.test_arg = this;
                format.unchecked = rx->unchecked;
                format.trailer_len = rx->trailer_len;
            }
            reader_.set_format(format);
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

}  // namespace Kelohub_Core::RT_Serial::Driver
