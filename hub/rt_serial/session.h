// The link scheduler of one bound hand.
//
// A Session owns the hand's serial port, an I/O context of its own and the
// thread that runs it. On that thread it runs the cyclic PDO exchange (an
// RPDO frame and a TPDO request per period), fits NRT frames carrying SDO
// messages into the gaps before the next PDO event, checks and sorts every
// received frame and turns its counters into one-second statistics.
//
// Threads: start, stop, enable_pdo, disable_pdo, set_pdo_config and the TPDO
// reader's setting/resetting may be called from any command thread; they are
// serialised among themselves and hand their work to the session thread.
// Everything else that touches timers, the port or the frame areas runs on
// the session thread only. The staged RPDO data (tx_pdo) may be written from
// any thread; the statistics may be read from any thread.
//
// Reception: while the session runs, the port always reads the line, and
// every frame the hand sends is checked and sorted by its kind, whichever
// exchange it answers. A PDO step that cuts a write in progress leaves the
// reading alone, and a new exchange never drops what is waiting on the line:
// an answer that comes late, or after the next request has gone out, is
// still delivered. A frame that fails its checks, or whose bytes stop coming
// (line noise, a false sync), is searched again from the byte after its first
// sync byte, so the answers it swallowed are found in it.
//
// Waits: each request written that expects an answer is awaited until its
// time-out; the line counts as free for the next NRT exchange once neither
// an NRT nor a TPDO answer is awaited. Only the answer to the awaited
// request ends its wait (a late answer of an earlier exchange ends no newer
// one's), only bytes that can be the awaited frame win it one more span at
// its deadline, a write that a PDO step cuts is not awaited, and a TPDO
// answer still awaited, none of it under way, holds the line no longer once
// the next cycle begins. A wait only holds the line: an answer that comes
// after its wait has ended is still delivered, and a request counts as
// timed out (rx_timeouts) only once its answer will not come (the answers
// owed, session_owed.h).
//
// One file per concern: session.cpp (the lifecycle), session_timing.cpp (the
// link timing and the scheduler's arithmetic), session_pdo.cpp (the PDO
// cycle), session_nrt.cpp (the NRT scheduling), session_receive.cpp with
// session_rx.h (the reception), session_waits.cpp (the waits) and
// session_statistics.cpp (the statistics); session_tx.h packs a frame and
// session_timers.h holds what the timers share.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "datalink.h"
#include "nrt_sdo.h"
#include "payload.h"
#include "pdo.h"
#include "serial_port.h"
#include "session_owed.h"

namespace Kelohub_Core::RT_Serial {

namespace Protocol::SDO {
class Queue;
}

namespace Control {

// The link's timing as the scheduler assumes it.
struct Link_Timing {
    std::uint64_t link_bitrate = 0;  // bits per second
    float block_us = 0;              // one 16-byte block of 10-bit characters
    float nrt_min_us = 0;            // below this no NRT exchange starts before a PDO event
    float nrt_max_us = 0;            // from this on the NRT budget is capped
    float bytes_per_us = 0;
    float us_per_byte = 0;  // receive time-outs
    // The longest pause the link may make inside a frame: a frame none of
    // whose bytes has come for its length at us_per_byte plus this is given
    // up (and searched again).
    std::uint64_t frame_pause_us = 0;

    // The timing for a USB device (480 Mbit/s whatever the port reports) or
    // for a port that reports `reported_baud`. Throws std::invalid_argument
    // when the reported line speed is too low to derive a timing (0 baud: the
    // query failed).
    static Link_Timing compute(bool usb_device, unsigned reported_baud);
};

class Session {
public:
    static constexpr std::size_t FRAME_AREA = 2048;
    static constexpr unsigned USB_BAUD = 4'000'000;

    // Receiver of every TPDO answer's data, called on the session thread. It
    // must not take a lock that a caller of reset_tpdo_sync_read_handler may
    // hold while resetting.
    class Base_TPDO_Sync_Read {
    public:
        virtual void operator()(const std::uint8_t* data, std::size_t length) = 0;
        virtual ~Base_TPDO_Sync_Read() = default;
    };

    // One block of communication buffers per direction.
    struct Commu_Entities {
        alignas(64) std::array<std::uint8_t, FRAME_AREA> pdo_frame;  // RPDO/TPDO out (transmit block)
        // NRT frames: in the transmit block one area is in flight while the next
        // frame is packed into the other; the receive block reads every frame
        // from the hand into area 0.
        alignas(64) std::array<std::array<std::uint8_t, FRAME_AREA>, 2> nrt_frame;
        Protocol::PDO pdo;                      // staged RPDO data (transmit block)
        Protocol::SDO::Queue* queue = nullptr;  // not owned
    };

    // Frame-check and traffic counters. Written on the session thread; they
    // are atomics so that tests and diagnostics may read them at any time.
    struct Diagnostic_Raw {
        struct Copy {
            std::uint32_t ok_frames, header_errors, source_id_errors, destination_id_errors, length_errors, crc_errors,
                payload_errors, rpdo_sent, tpdo_started, rx_pdo, nrt_started, rx_nrt;
        };
        std::atomic<std::uint32_t> ok_frames{0}, header_errors{0}, source_id_errors{0}, destination_id_errors{0},
            length_errors{0}, crc_errors{0}, payload_errors{0}, rpdo_sent{0}, tpdo_started{0}, rx_pdo{0},
            nrt_started{0}, rx_nrt{0};
        void clear();
        Copy get_copy() const;
    };

    // The 22 one-second rates and ratios, each published atomically.
    struct Statistics {
        struct Copy {
            float tx_frame_rate, rx_frame_rate, rx_ok_ratio, rx_error_rate, rx_error_ratio, rx_timeout_rate,
                rx_timeout_ratio, tx_bit_rate, rx_bit_rate, unpack_ok_ratio, ok_frame_rate, header_error_rate,
                source_id_error_rate, destination_id_error_rate, length_error_rate, crc_error_rate, payload_error_rate,
                rpdo_rate, tpdo_rate, tpdo_ok_ratio, nrt_rate, nrt_ok_ratio;
        };
        std::atomic<float> tx_frame_rate{0}, rx_frame_rate{0}, rx_ok_ratio{0}, rx_error_rate{0}, rx_error_ratio{0},
            rx_timeout_rate{0}, rx_timeout_ratio{0}, tx_bit_rate{0}, rx_bit_rate{0}, unpack_ok_ratio{0},
            ok_frame_rate{0}, header_error_rate{0}, source_id_error_rate{0}, destination_id_error_rate{0},
            length_error_rate{0}, crc_error_rate{0}, payload_error_rate{0}, rpdo_rate{0}, tpdo_rate{0},
            tpdo_ok_ratio{0}, nrt_rate{0}, nrt_ok_ratio{0};
        void clear();
        Copy get_copy() const;
    };

    // Opens the port (at 4,000,000 baud on a USB device, else at `baud_rate`)
    // and derives the link timing. The queues are the device's and are not
    // owned: they must outlive the session. Throws std::runtime_error when the
    // port cannot be opened or reports an unusable line speed.
    // `open` is handed to the port (its open check and exclusive hold); a
    // refusal passes through as Driver::Port_Refused, without a FATAL line.
    Session(const std::string& port_name, unsigned baud_rate, bool usb_device, Protocol::SDO::Queue& tx_queue,
            Protocol::SDO::Queue& rx_queue, const Driver::Serial_Port::Open_Options& open = {});
    template <typename TxQ, typename RxQ>
    Session(const std::string& port_name, unsigned baud_rate, bool usb_device, const std::shared_ptr<TxQ>& tx_queue,
            const std::shared_ptr<RxQ>& rx_queue, const Driver::Serial_Port::Open_Options& open = {})
        : Session(port_name, baud_rate, usb_device, *tx_queue, *rx_queue, open) {}
    ~Session();

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Starts the session thread and the NRT scheduling and statistics, after
    // configuring the terminal again if a stop had given it back. False (with
    // a WARN line) when the session already runs; throws std::runtime_error
    // when the terminal cannot be configured.
    bool start();
    // Switches the PDO cycle off, cancels the timers and the port's transfers,
    // ends the thread and gives the terminal back its own settings (and
    // drops the exclusive hold) while the port stays open. The session may be
    // started again afterwards. Throws std::runtime_error when stopping fails.
    void stop();
    // True while the session thread runs.
    bool is_started() const { return loop_alive_.load(); }
    // Runs on the session thread each time it begins, before any of its work
    // (the hub gives the thread its priority there). Set while the session
    // is not started.
    void set_thread_setup(std::function<void()> setup);

    // Zeroes the port's counters, the statistics and the session's counters.
    void clear_diagnostic();

    // PDO cycle.
    void enable_pdo();
    void disable_pdo();
    // Sets the period from a frequency clamped to 1..500 Hz, with the RPDO
    // offset 0 and the TPDO offset half the period, only while the cycle is
    // off (the two offset arguments are not used). Returns whether the timing
    // was stored.
    bool set_pdo_config(float frequency_hz, std::uint64_t rpdo_offset_ns = 0, std::uint64_t tpdo_offset_ns = 0);
    bool is_pdo_running() const { return pdo_running_.load(); }
    std::uint64_t get_pdo_period_ns() const { return pdo_period_ns_.load(); }
    std::uint64_t get_rpdo_offset_ns() const { return rpdo_offset_ns_.load(); }
    std::uint64_t get_tpdo_offset_ns() const { return tpdo_offset_ns_.load(); }

    // TPDO reader slot. After reset_tpdo_sync_read_handler returns, the old
    // reader is no longer being called and will not be called again.
    void set_tpdo_sync_read_handler(Base_TPDO_Sync_Read& reader);
    void reset_tpdo_sync_read_handler();

    // Staged RPDO data: the PDO channel writes 1..1004 bytes with
    // tx_pdo().write(...); every RPDO frame carries the latest.
    Protocol::PDO& tx_pdo() { return tx_entities_->pdo; }
    bool stage_rpdo(const std::uint8_t* data, std::size_t length) { return tx_entities_->pdo.write(data, length); }

    // For the list and diagnostic commands.
    Driver::Serial_Port& get_port() { return *port_; }
    const Driver::Serial_Port& get_port() const { return *port_; }
    const std::string& get_port_name() const { return port_name_; }
    bool is_usb_device() const { return usb_device_; }
    const Link_Timing& get_link_timing() const { return timing_; }
    std::uint8_t get_timestamp_mode() const { return timestamp_mode_; }
    const Statistics& get_statistics() const { return statistics_; }
    Diagnostic_Raw::Copy get_diag_raw() const { return diag_raw_.get_copy(); }

    // Session-thread work, public for the port's plain callbacks and for tests
    // that drive a session that is not started. Never call them from another
    // thread while the session runs.
    void rpdo_sync_handler();
    void tpdo_sync_handler();
    void rpdo_tx_cplt_handler();  // the RPDO frame has been written
    void nrt_start_transfer(std::uint64_t delay_us);
    // Runs the scheduler on the session thread as soon as it can, once per
    // burst of calls; any thread (a queued message, a packed frame).
    void nrt_wake();
    // A frame of its parsed length from the hand, at stream position
    // `position`: the frame checks. One that fails them is refused (the port
    // searches its bytes again) and stands for the answer awaited longest of
    // those whose request was started before it began.
    bool rx_check_handler(const std::uint8_t* buf, std::uint64_t len, std::uint64_t position);
    // Whether the start of a frame can still make a frame that passes the
    // checks (can_pass).
    bool rx_candidate_handler(const std::uint8_t* bytes, std::uint64_t held, std::uint64_t length) const;
    // A frame that has passed the checks: paired with the request it answers
    // and sorted (an answer that pairs with none is counted, not delivered),
    // the wait of the request it answers ends, and the scheduler runs.
    void rx_cplt_handler(const std::uint8_t* buf, std::uint64_t len, std::uint64_t position);
    // A frame announcing more than the receive buffer holds: the port
    // searches its bytes again; it ends no wait.
    void rx_error_handler();
    // Keeps the line read: starts the port's receive when none runs.
    void listen();
    // The deadline of an awaited answer has come. Bytes still waiting unread
    // in the driver are looked at first (for up to one more span); a frame
    // under way that can be the awaited answer (begun after its request was
    // started, of its kind as far as its header tells) gives it one more
    // span, once; any other answer is no longer awaited (it stays owed). The
    // answers owed past their limit count as never come.
    void on_answer_deadline();
    bool nrt_answer_awaited() const { return nrt_answer_.awaited; }
    bool tpdo_answer_awaited() const { return tpdo_answer_.awaited; }
    // Whether an answer is awaited; any thread.
    bool answer_awaited() const { return answer_awaited_.load(); }
    void update_diagnostic();
    // A failed wait of the PDO timer: ERROR line, and the cycle is switched
    // off, so it is never reported as running while nothing drives it.
    void on_pdo_timer_error(const boost::system::error_code& ec);

    // Scheduler arithmetic.
    std::uint64_t get_next_sync_remaining_us() const;
    std::uint64_t calc_comm_cycle_bytes(std::uint64_t us) const;
    std::uint64_t calc_comm_cycle_timeout_us(std::uint64_t bytes) const;
    // Bytes of an exchange in half a PDO period (at least 16).
    std::uint64_t half_period_budget() const;

    // Internal state, for tests.
    bool nrt_is_pending() const { return nrt_pending_; }
    std::uint64_t nrt_pending_length() const { return nrt_pending_length_; }
    std::uint64_t nrt_pending_quota() const { return nrt_pending_quota_; }
    std::uint64_t nrt_last_budget() const { return nrt_budget_; }
    unsigned nrt_inflight_area() const { return nrt_inflight_area_; }
    // Runs of the scheduler that the NRT timer started.
    std::uint64_t nrt_timer_runs() const { return nrt_timer_runs_.load(); }
    // Deadlines that found their answer's frame arriving and gave it one more
    // span; any thread.
    std::uint64_t answer_graces() const { return answer_graces_.load(); }
    unsigned nrt_pending_area() const { return nrt_pending_area_; }
    const std::uint8_t* nrt_tx_frame(unsigned area) const { return tx_entities_->nrt_frame.at(area).data(); }
    // The answers owed (session thread only).
    Owed_Answers& owed_answers() { return owed_; }

private:
    using Clock = std::chrono::steady_clock;
    static std::uint64_t now_ns();

    void thread_body();
    // Waits for `timer` to expire, then runs `then`; a failure is logged as
    // "<what> timer error on [<port>]:<message>" (session_timers.h).
    template <typename F>
    void on_expiry(boost::asio::steady_timer& timer, const char* what, F then);
    void arm_pdo(bool rpdo_next);
    void pdo_start_first();
    void pdo_stop_on_failure();
    void deliver_tpdo(const std::uint8_t* data, std::size_t length);
    bool rescue_pending_frame(std::uint64_t half_period_budget);
    bool nrt_has_work() const;
    // An answer the session waits for.
    struct Awaited_Answer {
        Frame_Kind kind;
        bool awaited = false;
        bool grace_used = false;          // its deadline has been moved once for a frame under way
        std::uint64_t since = 0;          // steady clock, ns: when its request went out
        std::uint64_t deadline = 0;       // steady clock, ns
        std::uint64_t span_ns = 0;        // its time-out
        std::uint64_t from_position = 0;  // stream position before which its answer cannot begin
        std::uint64_t owed_id = 0;        // its entry among the answers owed
    };
    // A request written: its answer is awaited for `timeout_us` and owed
    // until it comes. It can only begin at stream position `from`. An NRT
    // frame's requests lie at `requests`, as `packed` notes them.
    void await_answer(Awaited_Answer& answer, std::uint64_t timeout_us, std::uint64_t from,
                      const std::uint8_t* requests = nullptr, const Protocol::SDO::Packed_Messages* packed = nullptr);
    // A frame of `kind` that began at `position` has come, paired as
    // `pairing` (a PDO or an NRT answer): the wait it ends.
    void answer_arrived(Frame_Kind kind, std::uint64_t position, Owed_Answers::Pairing pairing = {});
    // Ends a wait (the line is no longer held for it); its answer stays owed.
    void end_wait(Awaited_Answer& answer);
    // A PDO step cut the write on the line: its answer is no longer awaited.
    // Whether the hand got the request the port tells later (write_cut_told);
    // until then no NRT frame goes out.
    void write_cut();

public:
    // The port's report of a write that write_cut ended, a TPDO request or an
    // NRT frame (`kind`): `written` of its bytes went out. A request cut before its end never reached the hand: it
    // is owed nothing, and an NRT frame's requests are put back at the head
    // of the transmit queue, in their order, as if it had never gone out (the
    // frame waiting behind it too, whose requests came later). One written
    // whole is owed its answer as any.
    void write_cut_told(Frame_Kind kind, std::size_t written);

private:
    // Whether the frame under way can be `answer`'s.
    bool answer_under_way(const Awaited_Answer& answer) const;
    // Publishes whether an answer is awaited (after every change of it).
    void note_awaited();
    void arm_answer_timer();
    // No write runs and no answer is awaited.
    bool line_free() const;
    void nrt_retry();
    std::size_t pack_payload(std::uint8_t* frame, const std::uint8_t* data, std::size_t data_len, std::uint8_t protocol,
                             std::uint16_t reply_quota);
    bool on_session_thread() const { return std::this_thread::get_id() == thread_id_.load(); }

    // The I/O context comes first so that it outlives every object built on it.
    boost::asio::io_context io_context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_guard_;

    std::string port_name_;
    std::unique_ptr<Driver::Serial_Port> port_;

    std::atomic<std::uint64_t> pdo_period_ns_{10'000'000};
    std::atomic<std::uint64_t> rpdo_offset_ns_{0};
    std::atomic<std::uint64_t> tpdo_offset_ns_{5'000'000};
    std::uint8_t timestamp_mode_ = 0;
    std::atomic<bool> pdo_running_{false};

    std::uint64_t nrt_budget_ = 0;
    std::uint64_t nrt_pending_length_ = 0;
    std::uint64_t nrt_pending_quota_ = 0;
    std::uint64_t nrt_pending_answer_need_ = 0;            // allowance the waiting frame's answers can need
    std::uint64_t nrt_pending_wait_bytes_ = 0;             // frame and the largest allowance it could have had
    std::size_t nrt_pending_data_at_ = 0;                  // offset of its first message in its area
    Protocol::SDO::Packed_Messages nrt_pending_messages_;  // its messages, for a put-back
    bool nrt_pending_ = false;
    std::atomic<bool> nrt_wake_posted_{false};
    // An answer is awaited: the end of its exchange (its arrival or its
    // deadline) runs the scheduler, so a queued message need not wake the
    // session thread meanwhile. Written on the session thread, read by the
    // producers of the transmit queue.
    std::atomic<bool> answer_awaited_{false};
    std::atomic<std::uint64_t> nrt_timer_runs_{0};
    std::atomic<std::uint64_t> answer_graces_{0};
    unsigned nrt_pending_area_ = 0;   // transmit NRT area holding the waiting frame
    unsigned nrt_inflight_area_ = 1;  // transmit NRT area last handed to the port
    // The requests of the frame last handed to the port, for a put-back.
    std::size_t nrt_inflight_data_at_ = 0;
    Protocol::SDO::Packed_Messages nrt_inflight_messages_;
    // A cut NRT write whose report has not come yet: no NRT frame goes out.
    bool nrt_cut_pending_ = false;
    std::uint64_t nrt_cut_id_ = 0;   // its entry among the answers owed
    std::uint64_t tpdo_cut_id_ = 0;  // of the TPDO request cut last

    Link_Timing timing_;
    bool usb_device_;

    std::unique_ptr<Commu_Entities> tx_entities_;
    std::unique_ptr<Commu_Entities> rx_entities_;

    Statistics statistics_;
    std::array<std::atomic<std::uint64_t>, 6> raw_snapshot_{};
    Diagnostic_Raw diag_raw_;

    boost::asio::steady_timer diag_timer_;
    boost::asio::steady_timer pdo_timer_;
    std::uint64_t pdo_deadline_ = 0;  // steady clock, ns
    std::uint64_t pdo_epoch_ = 0;     // bumped by every switch-on/off; stale completions ignore themselves
    boost::asio::steady_timer nrt_timer_;
    std::uint64_t nrt_wake_ = 0;  // steady clock, ns

    Driver::Serial_Port::TX_Config rpdo_tx_{};
    Driver::Serial_Port::TX_Config tpdo_tx_{};
    Driver::Serial_Port::TX_Config nrt_tx_{};
    Driver::Serial_Port::RX_Config rx_{};  // every frame from the hand; no time-out of its own

    Awaited_Answer nrt_answer_{Frame_Kind::NRT};
    Awaited_Answer tpdo_answer_{Frame_Kind::PDO};
    // The wait of the write on the line (null for an RPDO frame or none);
    // session thread only.
    Awaited_Answer* writing_ = nullptr;
    // The write last started (on the line while the port's write is busy).
    const Driver::Serial_Port::TX_Config* last_write_ = nullptr;
    Owed_Answers owed_;  // session thread only
    // The earliest deadline of an awaited answer, or the limit of the oldest
    // answer owed.
    boost::asio::steady_timer answer_timer_;

    std::atomic<Base_TPDO_Sync_Read*> tpdo_reader_{nullptr};
    std::mutex tpdo_reader_mutex_;  // held while the reader is called

    Datalink::ID_Filter source_filter_{{Datalink::HAND_ID}, true};
    Datalink::ID_Filter destination_filter_{{Datalink::HUB_ID}, true};

    std::thread thread_;
    std::function<void()> thread_setup_;  // under control_mutex_
    std::atomic<std::thread::id> thread_id_{};
    std::atomic<bool> loop_alive_{false};
    std::mutex control_mutex_;  // serialises start/stop/enable/disable/config
};

// Callbacks handed to the port; `arg` is the session.
void rpdo_tx_cplt_cb(Driver::Serial_Port* port, void* arg);
void tpdo_tx_cut_cb(Driver::Serial_Port* port, std::size_t written, void* arg);
void nrt_tx_cut_cb(Driver::Serial_Port* port, std::size_t written, void* arg);
bool rx_check_cb(Driver::Serial_Port* port, const std::uint8_t* buf, std::uint64_t len, void* arg);
bool rx_candidate_cb(Driver::Serial_Port* port, const std::uint8_t* bytes, std::uint64_t held, std::uint64_t length,
                     void* arg);
void rx_cplt_cb(Driver::Serial_Port* port, const std::uint8_t* buf, std::uint64_t len, void* arg);
void rx_error_cb(Driver::Serial_Port* port, const std::uint8_t* buf, std::uint64_t len, void* arg);

}  // namespace Control
}  // namespace Kelohub_Core::RT_Serial
