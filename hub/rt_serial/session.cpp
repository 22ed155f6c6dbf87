#include "session.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "logger.h"
#include "nrt_sdo.h"
#include "session_rx.h"
#include "spb_queue.h"
#include "statistics.h"

namespace Kelohub_Core::RT_Serial::Control {

using Utility::Log_Level;
namespace asio = boost::asio;

namespace {

constexpr std::uint64_t NRT_RETRY_US = 1000;
constexpr std::uint64_t NRT_BUDGET_PDO_OFF = 4096;
constexpr std::uint64_t NRT_BUDGET_MAX = 2048;
constexpr std::uint64_t MAX_REPLY_ALLOWANCE = 1024;
constexpr std::uint16_t TPDO_REPLY_QUOTA = 0x100;  // 1024 bytes
constexpr std::uint64_t RX_CAPACITY = 2048;
constexpr std::uint16_t RX_HEADER_LEN = 5;
// A deadline that finds bytes unread in the driver looks again this much
// later, once the port has read them.
constexpr std::uint64_t LOOK_AGAIN_NS = 200'000;
// The longest pause inside a frame that the link is granted: a few of the
// USB link's 1 ms frames, or of the system's hand-on of a serial line's bytes.
// At 100 Hz a false frame start then holds at most the one answer that
// follows it (4 Mbaud: 1024 bytes take 3.1 ms, plus this).
constexpr std::uint64_t FRAME_PAUSE_US = 5000;

Session::Diagnostic_Raw::Copy copy_of(const Session::Diagnostic_Raw& d) {
    return {d.ok_frames.load(),     d.header_errors.load(), d.source_id_errors.load(), d.destination_id_errors.load(),
            d.length_errors.load(), d.crc_errors.load(),    d.payload_errors.load(),   d.rpdo_sent.load(),
            d.tpdo_started.load(),  d.rx_pdo.load(),        d.nrt_started.load(),      d.rx_nrt.load()};
}

std::uint64_t system_time_us() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

void sleep_10ms() {
    timespec left{0, 10'000'000};
    while (::nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

void setup_rx(Driver::Serial_Port::RX_Config& rx, std::uint8_t* buf, const Link_Timing& timing, void* session) {
    rx.buf = buf;
    rx.capacity = RX_CAPACITY;
    rx.cplt_cb = rx_cplt_cb;
    rx.error_cb = rx_error_cb;
    rx.timeout_cb = nullptr;  // the session keeps the deadlines of the answers it awaits
    rx.check_cb = rx_check_cb;
    rx.sync[0] = Datalink::SYNC_1;
    rx.sync[1] = Datalink::SYNC_2;
    rx.sync_len = 2;
    rx.header_len = RX_HEADER_LEN;
    rx.size_parser = rx_size_parser;
    rx.timeout_us = 0;
    rx.frame_us_per_byte = timing.us_per_byte;
    rx.frame_pause_us = timing.frame_pause_us;
    rx.arg = session;
}

}  // namespace

// ---------------------------------------------------------------------------
// Link timing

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

// ---------------------------------------------------------------------------
// Counters

void Session::Diagnostic_Raw::clear() {
    for (auto* c : {&ok_frames, &header_errors, &source_id_errors, &destination_id_errors, &length_errors, &crc_errors,
                    &payload_errors, &rpdo_sent, &tpdo_started, &rx_pdo, &nrt_started, &rx_nrt})
        c->store(0);
}

Session::Diagnostic_Raw::Copy Session::Diagnostic_Raw::get_copy() const { return copy_of(*this); }

void Session::Statistics::clear() {
    for (auto* s : {&tx_frame_rate,
                    &rx_frame_rate,
                    &rx_ok_ratio,
                    &rx_error_rate,
                    &rx_error_ratio,
                    &rx_timeout_rate,
                    &rx_timeout_ratio,
                    &tx_bit_rate,
                    &rx_bit_rate,
                    &unpack_ok_ratio,
                    &ok_frame_rate,
                    &header_error_rate,
                    &source_id_error_rate,
                    &destination_id_error_rate,
                    &length_error_rate,
                    &crc_error_rate,
                    &payload_error_rate,
                    &rpdo_rate,
                    &tpdo_rate,
                    &tpdo_ok_ratio,
                    &nrt_rate,
                    &nrt_ok_ratio})
        s->store(0.0f);
}

Session::Statistics::Copy Session::Statistics::get_copy() const {
    return {tx_frame_rate.load(),
            rx_frame_rate.load(),
            rx_ok_ratio.load(),
            rx_error_rate.load(),
            rx_error_ratio.load(),
            rx_timeout_rate.load(),
            rx_timeout_ratio.load(),
            tx_bit_rate.load(),
            rx_bit_rate.load(),
            unpack_ok_ratio.load(),
            ok_frame_rate.load(),
            header_error_rate.load(),
            source_id_error_rate.load(),
            destination_id_error_rate.load(),
            length_error_rate.load(),
            crc_error_rate.load(),
            payload_error_rate.load(),
            rpdo_rate.load(),
            tpdo_rate.load(),
            tpdo_ok_ratio.load(),
            nrt_rate.load(),
            nrt_ok_ratio.load()};
}

// ---------------------------------------------------------------------------
// Construction, start, stop

Session::Session(const std::string& port_name, unsigned baud_rate, bool usb_device, Protocol::SDO::Queue& tx_queue,
                 Protocol::SDO::Queue& rx_queue, const Driver::Serial_Port::Open_Options& open)
    : work_guard_(asio::make_work_guard(io_context_)),
      port_name_(port_name),
      usb_device_(usb_device),
      tx_entities_(std::make_unique<Commu_Entities>()),
      rx_entities_(std::make_unique<Commu_Entities>()),
      diag_timer_(io_context_),
      pdo_timer_(io_context_),
      nrt_timer_(io_context_),
      answer_timer_(io_context_) {
    try {
        port_ = std::make_unique<Driver::Serial_Port>(io_context_, port_name, usb_device ? USB_BAUD : baud_rate, open);
    } catch (const Driver::Port_Refused&) {
        throw;  // not a port that failed: one that was not to be used
    } catch (const std::exception& e) {
        Utility::Logger::instance().log(Log_Level::FATAL, __FILE__, __LINE__,
                                        "Failed to create Serial_Port for Session on [", port_name, "]:", e.what());
        throw std::runtime_error(e.what());
    }

    try {
        timing_ = Link_Timing::compute(usb_device, usb_device ? USB_BAUD : port_->get_baudrate());
    } catch (const std::invalid_argument& e) {
        const std::string text =
            std::string("Serial port [") + port_name + "]: " + e.what() + ", cannot derive the link timing";
        Utility::Logger::instance().log(Log_Level::FATAL, __FILE__, __LINE__, "Failed to create Session on [",
                                        port_name, "]:", text);
        throw std::runtime_error(text);
    }

    tx_entities_->queue = &tx_queue;
    rx_entities_->queue = &rx_queue;

    rpdo_tx_.data = tx_entities_->pdo_frame.data();
    rpdo_tx_.cplt_cb = rpdo_tx_cplt_cb;
    rpdo_tx_.arg = this;
    tpdo_tx_.data = tx_entities_->pdo_frame.data();
    tpdo_tx_.arg = this;
    nrt_tx_.data = tx_entities_->nrt_frame[0].data();
    nrt_tx_.arg = this;
    setup_rx(rx_, rx_entities_->nrt_frame[0].data(), timing_, this);

    clear_diagnostic();
    set_pdo_config(100.0f, 0, 0);
}

Session::~Session() {
    try {
        stop();
    } catch (...) {
        // stop has written its FATAL line; the port is closed below all the same.
    }
    try {
        if (port_) port_->close();
    } catch (...) {
    }
    port_.reset();
}

bool Session::start() {
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (thread_.joinable()) {
        if (loop_alive_.load()) {
            KELO_LOG(Log_Level::WARN, "Session already started on [", port_name_, "]!");
            return false;
        }
        thread_.join();  // a loop that ended by an exception
    }
    port_->claim_line();  // after a stop: the terminal is ours again
    KELO_LOG(Log_Level::INFO, "Session starting on [", port_name_, "]...");
    io_context_.restart();
    // The first statistics update and NRT run belong to the session thread
    // like every later one.
    asio::post(io_context_, [this] {
        update_diagnostic();
        listen();
        nrt_start_transfer(0);
    });
    // From now on a message queued towards the hand runs the scheduler.
    tx_entities_->queue->set_consumer_wake([this] { nrt_wake(); });
    loop_alive_.store(true);
    try {
        thread_ = std::thread([this, setup = thread_setup_] {
            if (setup) setup();
            thread_body();
        });
    } catch (...) {
        tx_entities_->queue->set_consumer_wake({});
        loop_alive_.store(false);
        io_context_.stop();
        throw;
    }
    return true;
}

void Session::set_thread_setup(std::function<void()> setup) {
    std::lock_guard<std::mutex> lock(control_mutex_);
    thread_setup_ = std::move(setup);
}

void Session::thread_body() {
    thread_id_.store(std::this_thread::get_id());
    try {
        KELO_LOG(Log_Level::INFO, "Session started on [", port_name_, "]!");
        io_context_.run();
        KELO_LOG(Log_Level::INFO, "Session stopped on [", port_name_, "]!");
    } catch (const std::exception& e) {
        io_context_.stop();
        Utility::Logger::instance().log(Log_Level::FATAL, __FILE__, __LINE__, "Exception during session start on [",
                                        port_name_, "]:", e.what());
    }
    thread_id_.store(std::thread::id{});
    loop_alive_.store(false);
}

void Session::stop() {
    if (on_session_thread()) throw std::logic_error("Session::stop called on the session thread");
    std::lock_guard<std::mutex> lock(control_mutex_);
    pdo_running_.exchange(false);
    // No producer reaches this session any more once this returns.
    tx_entities_->queue->set_consumer_wake({});
    try {
        // End the loop first: from then on no handler runs, and the timers and
        // the port may be touched from this thread.
        io_context_.stop();
        if (thread_.joinable()) thread_.join();
        ++pdo_epoch_;
        pdo_timer_.cancel();
        nrt_timer_.cancel();
        diag_timer_.cancel();
        answer_timer_.cancel();
        nrt_answer_.awaited = false;
        tpdo_answer_.awaited = false;
        writing_ = nullptr;
        note_awaited();
        port_->stop_transfer();
        port_->release_line();
        sleep_10ms();
    } catch (const std::exception& e) {
        Utility::Logger::instance().log(Log_Level::FATAL, __FILE__, __LINE__,
                                        "Exception during session stop:", e.what());
        throw std::runtime_error(e.what());
    }
}

void Session::clear_diagnostic() {
    port_->diagnostic().clear();
    statistics_.clear();
    for (auto& s : raw_snapshot_) s.store(0);
    diag_raw_.clear();
}

std::uint64_t Session::now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

namespace {
std::chrono::steady_clock::time_point to_time_point(std::uint64_t ns) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}
}  // namespace

// ---------------------------------------------------------------------------
// PDO cycle

void Session::enable_pdo() {
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (!pdo_running_.exchange(true)) asio::post(io_context_, [this] { pdo_start_first(); });
}

void Session::disable_pdo() {
    std::lock_guard<std::mutex> lock(control_mutex_);
    pdo_running_.store(false);
    asio::post(io_context_, [this] {
        ++pdo_epoch_;
        pdo_timer_.cancel();
    });
}

bool Session::set_pdo_config(float frequency_hz, std::uint64_t /*rpdo_offset_ns*/, std::uint64_t /*tpdo_offset_ns*/) {
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (pdo_running_.load()) return false;
    const float f = std::clamp(frequency_hz, 1.0f, 500.0f);  // a NaN stays NaN: refuse it
    if (!(f >= 1.0f && f <= 500.0f)) return false;
    const auto period = static_cast<std::uint64_t>(1'000'000'000.0f / f);
    pdo_period_ns_.store(period);
    rpdo_offset_ns_.store(0);
    tpdo_offset_ns_.store(period >> 1);
    return true;
}

void Session::pdo_start_first() {
    if (!pdo_running_.load()) return;  // switched off again before this ran
    ++pdo_epoch_;
    pdo_deadline_ = now_ns() + rpdo_offset_ns_.load();
    arm_pdo(true);
}

void Session::arm_pdo(bool rpdo_next) {
    pdo_timer_.expires_at(to_time_point(pdo_deadline_));
    const std::uint64_t epoch = pdo_epoch_;
    pdo_timer_.async_wait([this, epoch, rpdo_next](const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted || epoch != pdo_epoch_) return;
        if (ec) return on_pdo_timer_error(ec);
        if (!pdo_running_.load()) return;
        if (rpdo_next)
            rpdo_sync_handler();
        else
            tpdo_sync_handler();
    });
}

void Session::on_pdo_timer_error(const boost::system::error_code& ec) {
    KELO_LOG_ERROR("PDO sync timer error on [", port_name_, "]:", ec.message());
    pdo_running_.store(false);  // nothing drives the cycle any more
    ++pdo_epoch_;
}

void Session::pdo_stop_on_failure() {
    pdo_running_.exchange(false);
    ++pdo_epoch_;
    pdo_timer_.cancel();
}

namespace {

std::uint64_t timestamp_for(std::uint8_t mode) {
    switch (mode & 3) {
        case 1: return system_time_us() / 1000;
        case 2:
        case 3: return system_time_us();
        default: return 0;
    }
}

// Packs a frame hub → hand around a payload already written at frame + 6.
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

}  // namespace

std::size_t Session::pack_payload(std::uint8_t* frame, const std::uint8_t* data, std::size_t data_len,
                                  std::uint8_t protocol, std::uint16_t reply_quota) {
    Payload::Payload_Descriptor p;
    p.protocol = protocol;
    p.flags = static_cast<std::uint8_t>((timestamp_mode_ & 3) << Payload::TIMESTAMP_SHIFT);
    p.timestamp = timestamp_for(timestamp_mode_);
    p.data = data;
    p.data_len = data_len;
    std::size_t payload_len = 0;
    if (p.pack(frame + Datalink::HEADER_SIZE, &payload_len) != Payload::PACK_OK) return 0;
    return pack_frame(frame, payload_len, reply_quota, !usb_device_);
}

void Session::rpdo_sync_handler() {
    pdo_deadline_ += tpdo_offset_ns_.load() - rpdo_offset_ns_.load();
    arm_pdo(false);
    // An NRT frame still being written is cut; the line is read on.
    if (port_->tx_busy()) write_cut();

    std::uint8_t* frame = tx_entities_->pdo_frame.data();
    Payload::Payload_Descriptor p;
    p.protocol = Payload::PROTOCOL_PDO;
    p.flags = static_cast<std::uint8_t>((timestamp_mode_ & 3) << Payload::TIMESTAMP_SHIFT);
    p.timestamp = timestamp_for(timestamp_mode_);
    std::size_t payload_len = 0;
    std::uint8_t result;
    {
        Protocol::PDO& pdo = tx_entities_->pdo;
        std::lock_guard<Utility::Spin_Lock> guard(pdo.lock);
        p.data = pdo.data.data();
        p.data_len = pdo.length;
        result = p.pack(frame + Datalink::HEADER_SIZE, &payload_len);
    }
    if (result != Payload::PACK_OK) return;
    const std::size_t total = pack_frame(frame, payload_len, 0, !usb_device_);
    if (total == 0) return;

    rpdo_tx_.size = static_cast<std::uint16_t>(total);
    const std::uint8_t status = port_->start_transfer(&rpdo_tx_, nullptr);
    if (status != Driver::TRANSFER_OK) {
        pdo_stop_on_failure();
        KELO_LOG_ERROR("Failed to start RPDO sync on [", port_name_, "]! result = [", status, "]");
    } else {
        writing_ = nullptr;
    }
}

void Session::tpdo_sync_handler() {
    pdo_deadline_ += pdo_period_ns_.load() + rpdo_offset_ns_.load() - tpdo_offset_ns_.load();
    arm_pdo(true);
    // An NRT frame still being written is cut. An answer still awaited is
    // not: the hand sends it before the TPDO answer, and it is read and
    // delivered as it comes.
    if (port_->tx_busy()) write_cut();

    static constexpr std::uint8_t request[2] = {0x00, 0x01};
    const std::size_t total =
        pack_payload(tx_entities_->pdo_frame.data(), request, sizeof request, Payload::PROTOCOL_PDO, TPDO_REPLY_QUOTA);
    if (total == 0) return;

    tpdo_tx_.size = static_cast<std::uint16_t>(total);
    // Taken before the request goes out: its answer can only begin later.
    const std::uint64_t from = port_->received_position() + port_->bytes_waiting();
    const std::uint8_t status = port_->start_transfer(&tpdo_tx_, nullptr);
    if (status != Driver::TRANSFER_OK) {
        pdo_stop_on_failure();
        KELO_LOG_ERROR("Failed to start TPDO sync on [", port_name_, "], result = [", status, "]");
    } else {
        bump(diag_raw_.tpdo_started);
        // The previous request's answer has not come within the period.
        if (tpdo_answer_.awaited) end_wait(tpdo_answer_, true);
        writing_ = &tpdo_answer_;
        await_answer(tpdo_answer_, calc_comm_cycle_timeout_us(total + MAX_REPLY_ALLOWANCE));
        tpdo_answer_.from_position = from;
    }
}

void Session::set_tpdo_sync_read_handler(Base_TPDO_Sync_Read& reader) {
    if (on_session_thread()) {
        tpdo_reader_.store(&reader);
        return;
    }
    std::lock_guard<std::mutex> lock(tpdo_reader_mutex_);
    tpdo_reader_.store(&reader);
}

void Session::reset_tpdo_sync_read_handler() {
    if (on_session_thread()) {
        tpdo_reader_.exchange(nullptr);
        return;
    }
    // Taking the lock waits for a call in progress to return.
    std::lock_guard<std::mutex> lock(tpdo_reader_mutex_);
    tpdo_reader_.exchange(nullptr);
}

void Session::deliver_tpdo(const std::uint8_t* data, std::size_t length) {
    std::lock_guard<std::mutex> lock(tpdo_reader_mutex_);
    if (Base_TPDO_Sync_Read* reader = tpdo_reader_.load()) (*reader)(data, length);
}

void Session::rpdo_tx_cplt_handler() {
    bump(diag_raw_.rpdo_sent);
    nrt_start_transfer(0);
}

void rpdo_tx_cplt_cb(Driver::Serial_Port* /*port*/, void* arg) { static_cast<Session*>(arg)->rpdo_tx_cplt_handler(); }

// ---------------------------------------------------------------------------
// NRT scheduling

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

bool Session::rescue_pending_frame(std::uint64_t half) {
    const std::size_t s = Payload::Timestamp_Size_Table[timestamp_mode_ & 3];
    const std::uint64_t min_frame = ((s + 29) / 16) * 16;
    const std::uint64_t length = nrt_pending_length_;
    if (length + min_frame > half) return false;
    std::uint64_t allowance = half / 2 > length ? half / 2 - length : 0;
    allowance = std::max(std::min<std::uint64_t>(allowance, MAX_REPLY_ALLOWANCE), min_frame);
    allowance = std::max(allowance, nrt_pending_answer_need_);
    if (length + allowance > half || allowance >= nrt_pending_quota_) return false;
    std::uint8_t* frame = tx_entities_->nrt_frame[nrt_pending_area_].data();
    if (pack_frame(frame, length - Datalink::OVERHEAD, static_cast<std::uint16_t>(allowance / 4), !usb_device_) == 0)
        return false;
    nrt_pending_quota_ = allowance;
    return true;
}

std::uint64_t Session::half_period_budget() const {
    return std::max<std::uint64_t>(calc_comm_cycle_bytes(pdo_period_ns_.load() / 2000), 16);
}

template <typename F>
void Session::on_expiry(boost::asio::steady_timer& timer, const char* what, F then) {
    // A cancelled wait does nothing; a failed one ends the timer's chain.
    timer.async_wait([this, what, then](const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
            KELO_LOG_ERROR(what, " timer error on [", port_name_, "]:", ec.message());
            return;
        }
        then();
    });
}

void Session::nrt_wake() {
    // While an answer is awaited the line is not free, and the end of the
    // exchange runs the scheduler anyway: a message queued meanwhile waits for
    // that run instead of waking the session thread for nothing. The queue's
    // lock orders this look after the message's enqueue, and the session
    // thread clears the flag before that run looks at the queue.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (answer_awaited_.load()) return;
    // One run per burst of wake-ups: the flag is set until the run begins.
    if (nrt_wake_posted_.exchange(true)) return;
    asio::post(io_context_, [this] {
        nrt_wake_posted_.store(false);
        nrt_start_transfer(0);
    });
}

bool Session::nrt_has_work() const { return nrt_pending_ || tx_entities_->queue->count() != 0; }

void Session::nrt_retry() {
    // With work waiting the scheduler looks again 1 ms later (or earlier,
    // when an RPDO frame has been written). While the line is busy, the end
    // of what keeps it busy runs the scheduler (the awaited answer's arrival
    // or deadline, the RPDO write's completion): no timer. Idle, it arms
    // nothing: the next queued message wakes it.
    if (!line_free()) return;
    if (nrt_has_work()) nrt_start_transfer(NRT_RETRY_US);
}

void Session::nrt_start_transfer(std::uint64_t delay_us) {
    if (delay_us != 0) {
        nrt_wake_ = now_ns() + delay_us * 1000;
        nrt_timer_.expires_at(to_time_point(nrt_wake_));
        on_expiry(nrt_timer_, "NRT", [this] {
            nrt_timer_runs_.fetch_add(1, std::memory_order_relaxed);
            nrt_start_transfer(0);
        });
        return;
    }

    // Budget of this run.
    if (!pdo_running_.load()) {
        nrt_budget_ = NRT_BUDGET_PDO_OFF;
    } else {
        nrt_budget_ = calc_comm_cycle_bytes(get_next_sync_remaining_us());
        if (nrt_budget_ == 0) return nrt_retry();
    }

    // A waiting frame goes first.
    if (nrt_pending_) {
        if (!line_free()) return nrt_retry();
        const std::uint64_t need = nrt_pending_length_ + nrt_pending_quota_;
        if (nrt_budget_ >= need) {
            nrt_tx_.data = tx_entities_->nrt_frame[nrt_pending_area_].data();
            nrt_tx_.size = static_cast<std::uint16_t>(nrt_pending_length_);
            // The answer is awaited for as long as the allowance the frame could
            // have had: a hand that a busy machine delays is still waited for
            // before the line counts as free again. Its answer can only begin
            // after the bytes already there.
            const std::uint64_t from = port_->received_position() + port_->bytes_waiting();
            if (port_->start_transfer(&nrt_tx_, nullptr) != Driver::TRANSFER_OK) return nrt_retry();
            writing_ = &nrt_answer_;
            await_answer(nrt_answer_, calc_comm_cycle_timeout_us(std::max(need, nrt_pending_wait_bytes_)));
            nrt_answer_.from_position = from;
            nrt_budget_ -= need;
            bump(diag_raw_.nrt_started);
            nrt_pending_ = false;
            nrt_inflight_area_ = nrt_pending_area_;  // untouched until its write has ended
        } else {
            const std::uint64_t half = half_period_budget();
            if (half >= need) return nrt_retry();
            // It fits no gap of this cycle. A frame that is small itself but was
            // packed with a larger allowance than a gap holds is granted one
            // that fits the gap, never less than its requests' answers need.
            if (rescue_pending_frame(half)) return nrt_retry();
            nrt_pending_ = false;  // too large even for half a period: its messages are dropped
        }
    }

    // Pack a new frame into the area that is not in flight.
    const std::size_t s = Payload::Timestamp_Size_Table[timestamp_mode_ & 3];
    const std::uint64_t overhead = s + 10;
    const std::uint64_t min_frame = ((s + 29) / 16) * 16;
    const std::uint64_t f = std::max<std::uint64_t>(min_frame, nrt_budget_ / 2);
    const std::uint64_t frame_cap = std::min<std::uint64_t>(f, Datalink::MAX_FRAME);
    const std::uint64_t space = frame_cap - overhead;
    // The hand's answer must fit the allowance this frame can get: every
    // message reserves its largest answer out of the answer frame's data.
    const std::uint64_t allowance_cap =
        nrt_budget_ > frame_cap ? std::min<std::uint64_t>(nrt_budget_ - frame_cap, MAX_REPLY_ALLOWANCE) : 0;
    const std::uint64_t answer_room = allowance_cap >= 16 ? (allowance_cap / 16) * 16 - overhead : 0;

    const unsigned area = nrt_inflight_area_ ^ 1u;
    std::uint8_t* frame = tx_entities_->nrt_frame[area].data();
    std::uint8_t* data = frame + Datalink::HEADER_SIZE + 2 + s;
    std::size_t reserved = 0;
    const std::size_t used = Protocol::SDO::pack(data, *tx_entities_->queue, space, answer_room, reserved);
    if (used == 0) return nrt_retry();

    Payload::Payload_Descriptor p;
    p.protocol = Payload::PROTOCOL_NRT;
    p.flags = static_cast<std::uint8_t>((timestamp_mode_ & 3) << Payload::TIMESTAMP_SHIFT);
    p.timestamp = timestamp_for(timestamp_mode_);
    p.data = data;
    p.data_len = used;
    std::size_t payload_len = 0;
    if (p.pack(frame + Datalink::HEADER_SIZE, &payload_len) != Payload::PACK_OK) return nrt_retry();
    const std::uint64_t length = payload_len + Datalink::OVERHEAD;
    // The allowance is what the answers to these requests can take, in whole
    // 16-byte blocks, so that the exchange takes no more of the gap than it
    // can need.
    const std::uint64_t allowance = std::max<std::uint64_t>(((reserved + overhead + 15) / 16) * 16, min_frame);
    if (pack_frame(frame, payload_len, static_cast<std::uint16_t>(allowance / 4), !usb_device_) == 0)
        return nrt_retry();

    nrt_pending_ = true;
    nrt_pending_length_ = length;
    nrt_pending_quota_ = allowance;
    nrt_pending_answer_need_ = allowance;
    nrt_pending_wait_bytes_ =
        length +
        std::max(std::min<std::uint64_t>(nrt_budget_ - std::min(nrt_budget_, length), MAX_REPLY_ALLOWANCE), allowance);
    nrt_pending_area_ = area;
    // Sent at the next run, which may come at once when the line is free;
    // otherwise the end of the exchange on the line runs it.
    if (line_free())
        nrt_wake();
    else
        nrt_retry();
}

// ---------------------------------------------------------------------------
// Frame reception

bool Session::rx_check_handler(const std::uint8_t* buf, std::uint64_t len, std::uint64_t position) {
    if (check_frame(buf, len, !usb_device_, source_filter_, destination_filter_, diag_raw_)) return true;
    // The hand's answer, broken on the line, or noise: its bytes are searched
    // again, and it may stand for an answer awaited since before it began.
    answer_arrived(Frame_Kind::OTHER, position);
    return false;
}

void Session::rx_cplt_handler(const std::uint8_t* buf, std::uint64_t len, std::uint64_t position) {
    const Frame_Kind kind = sort_frame(
        buf, len, diag_raw_, *rx_entities_->queue,
        [](void* arg, const std::uint8_t* data, std::size_t length) {
            static_cast<Session*>(arg)->deliver_tpdo(data, length);
        },
        this);
    answer_arrived(kind, position);
    nrt_start_transfer(0);
}

void Session::listen() {
    if (!port_->rx_busy()) port_->start_transfer(nullptr, &rx_);
}

void Session::rx_error_handler() { nrt_start_transfer(0); }

bool rx_check_cb(Driver::Serial_Port* port, const std::uint8_t* buf, std::uint64_t len, void* arg) {
    return static_cast<Session*>(arg)->rx_check_handler(buf, len, port->frame_position());
}

// The receive goes on once the frame has been handled: the next read may
// write into the buffer at once.
void rx_cplt_cb(Driver::Serial_Port* port, const std::uint8_t* buf, std::uint64_t len, void* arg) {
    auto* session = static_cast<Session*>(arg);
    session->rx_cplt_handler(buf, len, port->frame_position());
    session->listen();
}

void rx_error_cb(Driver::Serial_Port* /*port*/, const std::uint8_t* /*buf*/, std::uint64_t /*len*/, void* arg) {
    auto* session = static_cast<Session*>(arg);
    session->rx_error_handler();
    session->listen();
}

void Session::await_answer(Awaited_Answer& answer, std::uint64_t timeout_us) {
    const std::uint64_t now = now_ns();
    answer.awaited = true;
    answer.grace_used = false;
    answer.since = now;
    answer.span_ns = timeout_us * 1000;
    answer.deadline = now + answer.span_ns;
    note_awaited();
    arm_answer_timer();
    listen();
}

void Session::answer_arrived(Frame_Kind kind, std::uint64_t position) {
    // Only a frame that began after a request was started can answer it; an
    // answer that comes later than its exchange's wait is delivered all the
    // same and changes nothing here.
    const auto can_answer = [position](const Awaited_Answer& a) { return a.awaited && a.from_position <= position; };
    Awaited_Answer* answer = nullptr;
    switch (kind) {
        case Frame_Kind::PDO: answer = &tpdo_answer_; break;
        case Frame_Kind::NRT: answer = &nrt_answer_; break;
        case Frame_Kind::OTHER:
            // A frame that cannot be told (it failed a check): the hand answers
            // in order, so it stands for the answer awaited longest.
            if (can_answer(nrt_answer_) && (!can_answer(tpdo_answer_) || nrt_answer_.since <= tpdo_answer_.since))
                answer = &nrt_answer_;
            else if (can_answer(tpdo_answer_))
                answer = &tpdo_answer_;
            break;
    }
    if (answer == nullptr || !can_answer(*answer)) return;
    end_wait(*answer, false);
    arm_answer_timer();
}

void Session::end_wait(Awaited_Answer& answer, bool timed_out) {
    answer.awaited = false;
    if (writing_ == &answer) writing_ = nullptr;
    // The port's time-out counter: the port runs no time-out of its own for
    // the session's receive.
    if (timed_out) port_->diagnostic().rx_timeouts.fetch_add(1);
    note_awaited();
}

void Session::write_cut() {
    port_->stop_write();
    // What the hand got of the frame is no request it answers.
    if (writing_ != nullptr) {
        end_wait(*writing_, false);
        arm_answer_timer();
    }
}

bool Session::answer_under_way(const Awaited_Answer& answer) const {
    std::uint64_t position = 0;
    std::uint64_t held = 0;
    const std::uint8_t* bytes = nullptr;
    return port_->frame_under_way(position, bytes, held) &&
           can_be_answer(answer.kind, answer.from_position, position, bytes, held, source_filter_, destination_filter_);
}

void Session::note_awaited() { answer_awaited_.store(nrt_answer_.awaited || tpdo_answer_.awaited); }

void Session::arm_answer_timer() {
    std::uint64_t next = 0;
    for (const Awaited_Answer* a : {&nrt_answer_, &tpdo_answer_})
        if (a->awaited && (next == 0 || a->deadline < next)) next = a->deadline;
    if (next == 0) {
        answer_timer_.cancel();
        return;
    }
    answer_timer_.expires_at(to_time_point(next));
    on_expiry(answer_timer_, "Answer", [this] { on_answer_deadline(); });
}

void Session::on_answer_deadline() {
    const std::uint64_t now = now_ns();
    bool ended = false;
    for (Awaited_Answer* a : {&nrt_answer_, &tpdo_answer_}) {
        if (!a->awaited || a->deadline > now) continue;
        // The deadline is only looked at when this thread runs again. Kept from
        // running (a busy machine), it may find the answer already there but
        // not yet read: the port reads it first, for up to one more span.
        if (now < a->since + 2 * a->span_ns && port_->bytes_waiting() != 0) {
            a->deadline = now + LOOK_AGAIN_NS;
            continue;
        }
        // Its frame arriving: one more span of its time-out.
        if (!a->grace_used && answer_under_way(*a)) {
            a->grace_used = true;
            a->deadline = now + a->span_ns;
            continue;
        }
        end_wait(*a, true);
        ended = true;
    }
    arm_answer_timer();
    if (ended) nrt_start_transfer(0);
}

bool Session::line_free() const { return !port_->tx_busy() && !nrt_answer_.awaited && !tpdo_answer_.awaited; }

// ---------------------------------------------------------------------------
// Statistics

void Session::update_diagnostic() {
    diag_timer_.expires_after(std::chrono::seconds(1));
    on_expiry(diag_timer_, "Diagnostic", [this] { update_diagnostic(); });

    const auto raw = port_->diagnostic().get_copy();
    const std::uint64_t now[6] = {raw.tx_frames,   raw.rx_frames, raw.rx_errors,
                                  raw.rx_timeouts, raw.tx_bytes,  raw.rx_bytes};
    Port_Delta delta{};
    for (std::size_t i = 0; i < 6; ++i) {
        delta[i] = counter_delta(now[i], raw_snapshot_[i].load());
        raw_snapshot_[i].store(now[i]);
    }

    // Take the interval's counts and start the next interval at zero.
    Diagnostic_Raw::Copy counts{};
    counts.ok_frames = diag_raw_.ok_frames.exchange(0);
    counts.header_errors = diag_raw_.header_errors.exchange(0);
    counts.source_id_errors = diag_raw_.source_id_errors.exchange(0);
    counts.destination_id_errors = diag_raw_.destination_id_errors.exchange(0);
    counts.length_errors = diag_raw_.length_errors.exchange(0);
    counts.crc_errors = diag_raw_.crc_errors.exchange(0);
    counts.payload_errors = diag_raw_.payload_errors.exchange(0);
    counts.rpdo_sent = diag_raw_.rpdo_sent.exchange(0);
    counts.tpdo_started = diag_raw_.tpdo_started.exchange(0);
    counts.rx_pdo = diag_raw_.rx_pdo.exchange(0);
    counts.nrt_started = diag_raw_.nrt_started.exchange(0);
    counts.rx_nrt = diag_raw_.rx_nrt.exchange(0);

    const Statistics::Copy s = compute_statistics(delta, counts);
    auto& o = statistics_;
    o.tx_frame_rate.exchange(s.tx_frame_rate);
    o.rx_frame_rate.exchange(s.rx_frame_rate);
    o.rx_error_rate.exchange(s.rx_error_rate);
    o.rx_timeout_rate.exchange(s.rx_timeout_rate);
    o.rx_ok_ratio.exchange(s.rx_ok_ratio);
    o.rx_error_ratio.exchange(s.rx_error_ratio);
    o.rx_timeout_ratio.exchange(s.rx_timeout_ratio);
    o.tx_bit_rate.exchange(s.tx_bit_rate);
    o.rx_bit_rate.exchange(s.rx_bit_rate);
    o.ok_frame_rate.exchange(s.ok_frame_rate);
    o.header_error_rate.exchange(s.header_error_rate);
    o.source_id_error_rate.exchange(s.source_id_error_rate);
    o.destination_id_error_rate.exchange(s.destination_id_error_rate);
    o.length_error_rate.exchange(s.length_error_rate);
    o.crc_error_rate.exchange(s.crc_error_rate);
    o.payload_error_rate.exchange(s.payload_error_rate);
    o.rpdo_rate.exchange(s.rpdo_rate);
    o.tpdo_rate.exchange(s.tpdo_rate);
    o.tpdo_ok_ratio.exchange(s.tpdo_ok_ratio);
    o.nrt_rate.exchange(s.nrt_rate);
    o.nrt_ok_ratio.exchange(s.nrt_ok_ratio);
    o.unpack_ok_ratio.exchange(s.unpack_ok_ratio);
}

}  // namespace Kelohub_Core::RT_Serial::Control
