// Asynchronous serial port: at most one transmit and one receive job at a
// time, frames found by sync bytes, a fixed header and a size parser (the
// stream reader), a receive time-out on the steady clock, a bound on a frame
// whose bytes stop coming, and traffic counters.
//
// Threading: every completion and callback runs on the thread that runs the
// I/O context given at construction. start_transfer, stop_transfer and close
// are to be called on that thread, or while that I/O context is not running
// (the owner hands calls from other threads to it, for instance with
// boost::asio::post). No callback ever runs inside start_transfer.
//
// One file per concern: serial_port.cpp (opening, the line's settings, the
// jobs' start and end, closing), serial_port_tx.cpp (the transmit),
// serial_port_rx.cpp (the receive) and serial_port_timeouts.cpp (the receive
// time-out and the bound of a frame under way).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#if !defined(_WIN32)
#include <termios.h>
#endif

// Boost.Asio's scheduler trips GCC's -Wnull-dereference once inlined at -O2.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#endif
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "stream_reader.h"

namespace Kelohub_Core::RT_Serial::Driver {

// Status bits of start_transfer.
inline constexpr std::uint8_t TRANSFER_OK = 0;
inline constexpr std::uint8_t TRANSFER_NOT_OPEN = 1;
inline constexpr std::uint8_t TRANSFER_TX_BUSY = 4;
inline constexpr std::uint8_t TRANSFER_RX_FAILED = 8;  // receive busy, or invalid receive record
inline constexpr std::uint8_t TRANSFER_ERROR_STATE = 16;

// Thrown by the constructor when the open check refuses the port: nothing
// of the port was configured, and it is closed again.
class Port_Refused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How a port is opened, beside its name and speed.
struct Open_Options {
    using Native_Handle = boost::asio::serial_port::native_handle_type;
    // Called with the descriptor of what the name opened (on Linux a path
    // descriptor first, before the device itself is opened, then the
    // device's own descriptor), before anything is configured: an empty
    // text accepts the port, any other refuses it with that text.
    std::function<std::string(Native_Handle)> check;
    // Hold the terminal for this port alone while it is claimed (further
    // opens of it fail).
    bool exclusive = false;
    // A seam for tests, as a line whose output stalls: called on the I/O
    // context's thread before each piece of a write with the write's bytes,
    // how many of them are written so far and its size, it returns how many
    // more may go now. A write it holds (0) stays in progress until
    // stop_write or stop_transfer ends it. None: every byte goes.
    std::function<std::size_t(const std::uint8_t* data, std::size_t written, std::size_t size)> write_gate;
};

class Serial_Port {
public:
    using Open_Options = Driver::Open_Options;

    struct TX_Config {
        const std::uint8_t* data = nullptr;
        std::uint16_t size = 0;
        void (*cplt_cb)(Serial_Port* port, void* arg) = nullptr;
        // A write that stop_write ended: called once it is known how many of
        // its bytes went out (`written`; all `size` of them when the write
        // had in fact ended and only its completion had not run yet, which
        // then counts in tx_frames). Never inside stop_write.
        void (*cut_cb)(Serial_Port* port, std::size_t written, void* arg) = nullptr;
        void* arg = nullptr;
    };

    struct RX_Config {
        using Frame_Cb = void (*)(Serial_Port* port, const std::uint8_t* buf, std::uint64_t length, void* arg);
        std::uint8_t* buf = nullptr;
        std::uint64_t capacity = 0;
        Frame_Cb cplt_cb = nullptr;   // a frame of the parsed length has arrived
        Frame_Cb error_cb = nullptr;  // the parsed length cannot be received (length = missing bytes)
        void (*timeout_cb)(Serial_Port* port, void* arg) = nullptr;  // null: no time-out at all
        // Called with every frame of its parsed length before cplt_cb; false
        // refuses it: it is not delivered and its bytes are searched again
        // from the byte after its first sync byte, the job going on. Null:
        // every frame is delivered.
        bool (*check_cb)(Serial_Port* port, const std::uint8_t* buf, std::uint64_t length, void* arg) = nullptr;
        std::array<std::uint8_t, 255> sync{};
        std::uint8_t sync_len = 0;
        std::uint16_t header_len = 0;  // bytes up to the last one the size parser needs, sync included
        std::uint64_t (*size_parser)(Serial_Port* port, const std::uint8_t* buf) = nullptr;
        // Counted from start_transfer. A time-out that finds bytes of the
        // answer already received (read, or waiting in the driver) gives the
        // job one more span of it before it counts as unanswered.
        std::uint64_t timeout_us = 0;
        // The bound of a started frame (its sync bytes matched): when none of
        // its bytes has come for as long as the line needs for the whole
        // frame (its length, or the header's until that is in, times
        // frame_us_per_byte) plus frame_pause_us, counted from the arrival of
        // its latest byte, it is given up and searched again from the byte
        // after its first sync byte; should it never come whole, it counts in
        // rx_errors. Bytes waiting in the driver count as come. 0: no bound.
        float frame_us_per_byte = 0;
        std::uint64_t frame_pause_us = 0;
        // Whether `held` bytes at `bytes`, the start of a frame of `length`
        // bytes (0: not yet known), can still make a frame that check_cb
        // accepts, and with all of them whether it does; no side effects.
        // A frame given up and whole at last is delivered at once when the
        // frame under way inside it cannot pass (none: any can).
        bool (*candidate_cb)(Serial_Port* port, const std::uint8_t* bytes, std::uint64_t held, std::uint64_t length,
                             void* arg) = nullptr;
        // The frames carry no check of their own (no CRC), and candidate_cb
        // is set: a frame is not delivered while a frame that begins inside
        // it (before its last trailer_len bytes) can still complete, and it
        // is dropped (rx_errors) once such a frame has come whole and passes.
        bool unchecked = false;
        std::uint16_t trailer_len = 0;
        void* arg = nullptr;
    };

    struct Transfer_Diagnostic_Raw {
        struct Copy {
            std::uint64_t tx_frames = 0;
            std::uint64_t rx_frames = 0;
            std::uint64_t rx_errors = 0;
            std::uint64_t rx_timeouts = 0;
            std::uint64_t tx_bytes = 0;
            std::uint64_t rx_bytes = 0;
        };
        std::atomic<std::uint64_t> tx_frames{0};
        std::atomic<std::uint64_t> rx_frames{0};
        std::atomic<std::uint64_t> rx_errors{0};
        std::atomic<std::uint64_t> rx_timeouts{0};
        std::atomic<std::uint64_t> tx_bytes{0};
        std::atomic<std::uint64_t> rx_bytes{0};

        void clear();
        Copy get_copy() const;
    };

    // Opens and configures the port (raw, baud rate, 8N1, no flow control) and
    // drops the input already waiting on it; throws std::runtime_error when it
    // cannot, Port_Refused when the check refuses it. The terminal settings the
    // port had are kept and put back when it is released or closed.
    Serial_Port(boost::asio::io_context& io_context, const std::string& port_name, unsigned baud_rate,
                Open_Options options = {});
    ~Serial_Port();
    Serial_Port(const Serial_Port&) = delete;
    Serial_Port& operator=(const Serial_Port&) = delete;

    // Starts a write of `tx` and, when `rx` is given, a receive job. Returns a
    // mask of the TRANSFER_* bits; the caller keeps both records alive and
    // unchanged until their job has ended, and a framed record's buffer for as
    // long as it receives on this port (the reader keeps its bytes there
    // across jobs, until stop_transfer). A call that starts both a write of at
    // least one byte and a new receive job (none running) first drops the
    // input waiting on the line and held by the reader: to such a caller, one
    // answer per request, that input answers an earlier request. A caller
    // that keeps its receive running and writes without a receive record (the
    // session) loses nothing this way.
    std::uint8_t start_transfer(const TX_Config* tx, const RX_Config* rx);
    // Cancels the time-out, every pending read and write, clears both busy
    // flags and drops what the reader holds; no callback runs for the
    // cancelled jobs. error_state stays.
    void stop_transfer();
    // Ends a write in progress (what is not yet written is not sent) and
    // keeps the receive job: it goes on where it was, with what it has read
    // of a frame and with its time-out. The write's cut_cb tells later how
    // much of it went out; no other callback runs for it. A write cut here
    // is told before the next write can be cut (its report is queued first).
    void stop_write();
    // A request has just been started (start_transfer) whose answer can only
    // begin at stream position `answer_from`: the bytes read and those
    // waiting in the driver before the write. A frame still under way once
    // every byte before that position has been searched is late (a hand that
    // stopped mid-frame): it is given up there (rx_errors), before any byte
    // of the answer can be taken for its rest, and stays in view as a frame
    // that the bound gives up. Call on the I/O context's thread, before it
    // runs anything else.
    void request_written(std::uint64_t answer_from);
    // Whether bytes of a frame have arrived that no callback has delivered
    // yet: read by the receive job, or waiting in the driver.
    bool input_pending();
    // Bytes received by the system and not yet read (0 when it cannot tell).
    std::size_t bytes_waiting();
    // Stream positions (Stream_Reader): bytes read from the line so far, and
    // while check_cb or cplt_cb runs, the position of the frame handed to it.
    std::uint64_t received_position() const { return reader_.received(); }
    std::uint64_t frame_position() const { return frame_position_; }
    // A frame under way (its sync bytes matched, not yet whole): its
    // position, its bytes so far and their number; false when none is.
    bool frame_under_way(std::uint64_t& position, const std::uint8_t*& bytes, std::uint64_t& held) const;
    // stop_transfer, release_line and close the handle; nothing on a port
    // that is not open.
    void close();
    // Gives the terminal back while the port stays open: the settings it had
    // before it was opened, and no exclusive hold. Call with no transfer
    // running (stop_transfer first).
    void release_line();
    // Configures the released terminal again as at construction and holds it
    // again; throws std::runtime_error when it cannot be configured.
    void claim_line();
    bool line_claimed() const { return line_claimed_; }
    // Line speed the operating system reports now; 0 (with an ERROR line) when
    // the query fails.
    unsigned get_baudrate() const;

    const std::string& port_name() const { return port_name_; }
    bool is_open() const { return serial_.is_open(); }
    bool tx_busy() const { return tx_busy_.load(std::memory_order_acquire) != 0; }
    bool rx_busy() const { return rx_busy_.load(std::memory_order_acquire) != 0; }
    // Whether a receive job of `rx` is running.
    bool rx_job_is(const RX_Config* rx) const { return rx_busy() && rx_config_ == rx; }
    bool error_state() const { return error_state_.load(std::memory_order_acquire) != 0; }
    Transfer_Diagnostic_Raw& diagnostic() { return diag_; }
    const Transfer_Diagnostic_Raw& diagnostic() const { return diag_; }

private:
    // Whether `ec` tells of a wait or transfer that a cancel ended.
    static bool aborted(const boost::system::error_code& ec) { return ec == boost::asio::error::operation_aborted; }
    void transmit(std::uint64_t job);
    void write_some(std::uint64_t job, std::size_t done);
    // The bytes of a cut write are known: `written` of `tx`.
    void note_cut(std::uint64_t job);
    bool take_cut(std::uint64_t job);
    void report_cut(const TX_Config* tx, std::size_t written);
    void set_timeout(std::uint64_t timeout_us, std::uint64_t job);
    // Framed receive: hands what the reader holds to the job until it needs
    // more bytes, then reads them.
    void pump(std::uint64_t job);
    // Starts a read of what the reader wants, unless one is on its way.
    void read_stream();
    void on_stream_read(const boost::system::error_code& ec, std::size_t n, const std::uint8_t* at,
                        std::uint64_t generation);
    // Arms, moves or stops the bound of the frame under way.
    void watch_frame();
    void on_frame_bound();
    // Gives up the frame under way when its bound has passed (and no bytes
    // wait in the driver, which keep it alive); whether it did.
    bool give_up_expired();
    // Counts in rx_errors the frame starts the reader has dropped for good.
    void count_lost();
    // The reader's test of a frame's start, handed to the candidate callback.
    static bool test_candidate(void* port, const std::uint8_t* bytes, std::uint64_t held, std::uint64_t length);
    // Fixed-size receive: reads rx_request_ bytes to the buffer's start.
    void read_fixed(std::uint64_t job, std::size_t done);
    void on_timeout(std::uint64_t job);
    void on_read_failure(const boost::system::error_code& ec, std::size_t bytes);
    void on_write_failure(const boost::system::error_code& ec, std::size_t bytes);
    void end_rx_job();
    // Drops what the reader holds; a read already done but not yet handed
    // on drops its bytes too.
    void drop_held_input();
    // Drops the bytes received by the system and not yet read.
    void discard_pending_input();
    // Opens the name into serial_, checked; throws as the constructor.
    void open_checked(const Open_Options& options);
    // Raw mode, then the line options; throws std::runtime_error.
    void configure_line();

    std::string port_name_;
    unsigned baud_rate_;
    boost::asio::io_context& io_context_;
    boost::asio::serial_port serial_;
    boost::asio::steady_timer rx_timer_;
    boost::asio::steady_timer frame_timer_;  // the bound of the frame under way
    std::atomic<std::uint8_t> rx_busy_{0};
    std::atomic<std::uint8_t> tx_busy_{0};
    std::atomic<std::uint8_t> error_state_{0};
    Transfer_Diagnostic_Raw diag_;
    // Framed receive. The reader keeps its bytes across jobs: what it holds
    // beyond a delivered frame is searched by the next job. One read at a
    // time is on its way, into the reader's buffer; a read that ends after
    // its job is handed to the job that runs then.
    Stream_Reader reader_;
    bool read_pending_ = false;
    std::uint64_t read_generation_ = 0;  // moved on when the held input is dropped
    std::uint64_t frame_position_ = 0;   // of the frame being handed to a callback
    // The bound of the frame under way: armed for a deadline no later than
    // the reader's (a later one is looked at when it expires).
    bool frame_watched_ = false;
    Stream_Reader::Time watched_deadline_{};
    std::uint64_t lost_counted_ = 0;  // of the reader's lost frame starts, those in rx_errors
    // The candidate test of the last framed receive record (it may act after
    // the job has ended: kept apart from the record).
    bool (*candidate_cb_)(Serial_Port*, const std::uint8_t*, std::uint64_t, std::uint64_t, void*) = nullptr;
    void* candidate_arg_ = nullptr;
    std::uint64_t rx_request_ = 0;  // fixed-size receive: bytes of the read
    bool rx_grace_used_ = false;    // the job's time-out has been extended once
    const TX_Config* tx_config_ = nullptr;
    const RX_Config* rx_config_ = nullptr;
    // Job numbers: a completion or time-out acts only while its job is current;
    // ending or cancelling a job moves the number on.
    std::uint64_t tx_job_ = 0;
    std::uint64_t rx_job_ = 0;
    std::uint64_t tx_total_ = 0;         // bytes of the current write so far
    std::uint64_t write_piece_job_ = 0;  // job of the piece on its way to the system (0: none)
    // The jobs stop_write ended whose report has not run yet: a later write
    // can be cut before an earlier cut's last piece has completed, and each
    // cut is told once (0: a free place).
    std::array<std::uint64_t, 8> cut_jobs_{};
    std::size_t next_cut_ = 0;
    std::function<std::size_t(const std::uint8_t*, std::size_t, std::size_t)> write_gate_;
    // Completions still queued after the port is gone do nothing.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    bool exclusive_ = false;  // hold the terminal exclusively while claimed
    bool exclusive_held_ = false;
    bool line_claimed_ = false;  // configured by us, settings to put back
    bool saved_valid_ = false;
#if defined(_WIN32)
    DCB saved_{};  // the port's settings before it was opened
#else
    termios saved_{};  // the terminal's settings before it was opened
#endif
};

}  // namespace Kelohub_Core::RT_Serial::Driver
