// The session's lifecycle: opening the port and deriving its timing, the
// session thread's start and end, and the hand-back of the terminal at a stop.
#include "session.h"

#include <cerrno>
#include <ctime>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "logger.h"
#include "spb_queue.h"

namespace Kelohub_Core::RT_Serial::Control {

using Utility::Log_Level;
namespace asio = boost::asio;

namespace {

constexpr std::uint64_t RX_CAPACITY = 2048;
constexpr std::uint16_t RX_HEADER_LEN = 5;

void sleep_10ms() {
    timespec left{0, 10'000'000};
    while (::nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

void setup_rx(Driver::Serial_Port::RX_Config& rx, std::uint8_t* buf, const Link_Timing& timing, bool usb_device,
              void* session) {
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
    rx.candidate_cb = rx_candidate_cb;
    // The hand's USB links carry no CRC: only the bytes tell a frame cut
    // short and completed by the next one.
    rx.unchecked = usb_device;
    rx.trailer_len = usb_device ? static_cast<std::uint16_t>(Datalink::CRC_SIZE) : 0;
    rx.arg = session;
}

}  // namespace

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

    owed_.count_in(port_->diagnostic().rx_timeouts);  // the port runs no time-out of its own for the session
    tx_entities_->queue = &tx_queue;
    rx_entities_->queue = &rx_queue;

    rpdo_tx_.data = tx_entities_->pdo_frame.data();
    rpdo_tx_.cplt_cb = rpdo_tx_cplt_cb;
    rpdo_tx_.arg = this;
    tpdo_tx_.data = tx_entities_->pdo_frame.data();
    tpdo_tx_.cut_cb = tpdo_tx_cut_cb;
    tpdo_tx_.arg = this;
    nrt_tx_.data = tx_entities_->nrt_frame[0].data();
    nrt_tx_.cut_cb = nrt_tx_cut_cb;
    nrt_tx_.arg = this;
    setup_rx(rx_, rx_entities_->nrt_frame[0].data(), timing_, usb_device_, this);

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
    // A cut told after the stop finds no exchange of its own any more.
    nrt_cut_pending_ = false;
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
        // Counted as never answered: those whose wait has ended; the answers
        // still awaited are not owed any longer.
        owed_.commit(now_ns(), true);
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

std::uint64_t Session::now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

}  // namespace Kelohub_Core::RT_Serial::Control
