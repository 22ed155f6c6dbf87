// SocketClient: construction, the start and stop of all its links, the
// callbacks' registration and the parsing of what arrives, and the helpers
// its links share. The control link is in socket_client_control.cpp, the UDP
// links in socket_client_udp.cpp, the datagrams sent in
// socket_client_datagrams.cpp and the settings mirror in
// socket_client_settings.cpp.
#include "driver/socket_client.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <cerrno>
#include <system_error>

#include "driver/socket_client_links.h"
#include "driver/socket_client_text.h"

namespace socket_client_detail {

namespace {

// Raises the calling thread's scheduling priority (its niceness lowered by
// 20) where the system allows it. On Linux the niceness belongs to the thread
// that asks (and the threads it starts afterwards), so each UDP receive
// thread asks for itself: were the connecting thread (the GUI thread) to ask,
// the status sweep it runs, up to a thousand requests every 20 ms, would take
// the processor from the hub and the hand on the same machine, and their
// requests and answers would be dropped.
void lower_niceness(const LoggerPtr& logger) {
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, 0);
    if (current == -1 && errno != 0) {
        if (logger) logger->debug("Failed to set process priority on Linux: " + errno_text(errno));
        return;
    }
    if (::setpriority(PRIO_PROCESS, 0, current - 20) != 0) {
        if (logger) logger->debug("Failed to set process priority on Linux: " + errno_text(errno));
    }
}

}  // namespace

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string errno_text(int err) { return std::system_category().message(err); }

bool wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    return r > 0;
}

std::optional<boost::asio::ip::address_v4> parse_ipv4(const std::string& text) {
    boost::system::error_code ec;
    const auto addr = boost::asio::ip::make_address_v4(text, ec);
    if (ec) return std::nullopt;
    return addr;
}

// A receive thread also asks for the lowest real-time priority (SCHED_RR 1),
// above every program of the normal class: on a busy computer what arrives
// is read as it comes, so the sockets' buffers do not overflow and the
// verifications see the answers in time. A refusal (an ordinary user without
// an rtprio limit) is logged at DEBUG and leaves the raised niceness, if any.
void raise_receive_thread(const LoggerPtr& logger, const char* name) {
    lower_niceness(logger);
    sched_param param{};
    param.sched_priority = 1;
    if (const int err = ::pthread_setschedparam(::pthread_self(), SCHED_RR, &param); err != 0 && logger)
        logger->debug(std::string("Real-time priority refused for the ") + name +
                      " receive thread: " + errno_text(err));
}

Ended end_thread(std::thread& thread, const std::atomic<bool>& finished) {
    if (!thread.joinable()) return Ended::Caller;
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
        return Ended::Caller;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!finished && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!finished) {
        thread.detach();
        return Ended::LetGo;
    }
    thread.join();
    return Ended::Joined;
}

}  // namespace socket_client_detail

using namespace socket_client_detail;

SocketClient::SocketClient(std::shared_ptr<UserConfig> config, LoggerPtr logger)
    : logger_(std::move(logger)), heart_beat_ns_(steady_ns()), last_heart_beat_ns_(heart_beat_ns_.load()) {
    _config_update(std::move(config));
    if (logger_) {
        logger_->info("Network Configuration:");
        logger_->info("  Local Host: " + local_host());
        logger_->info("  Remote Host: " + remote_host());
        logger_->info("  Control Port: " + std::to_string(ctrl_port()));
        logger_->info("  SDO Port: " + std::to_string(sdo_remote_port()));
        logger_->info("  PDO Port: " + std::to_string(pdo_remote_port()));
    }
}

SocketClient::~SocketClient() {
    try {
        stop_tcp();
        stop_udp();
    } catch (...) {
    }
}

void SocketClient::start() {
    start_udp();
    start_tcp();
}

void SocketClient::stop() {
    {
        std::lock_guard lock(ctrl_mutex_);
        stopped_ = true;
    }
    stop_tcp();
    stop_udp();
    if (logger_) logger_->info("All ports and threads released");
}

void SocketClient::on(const std::string& event, ReplyCallback callback) {
    std::lock_guard lock(callbacks_mutex_);
    reply_callbacks_[event] = std::move(callback);
}

void SocketClient::on_datagram(const std::string& event, DatagramCallback callback) {
    std::lock_guard lock(callbacks_mutex_);
    datagram_callbacks_[event] = std::move(callback);
    datagram_callbacks_version_.fetch_add(1, std::memory_order_release);
}

void SocketClient::set_udp_failed_callback(UdpFailedCallback callback) {
    std::lock_guard lock(callbacks_mutex_);
    udp_failed_callback_ = std::move(callback);
}

nlohmann::json SocketClient::_parse_message(const std::string& data) const {
    if (!client_text::is_valid_utf8(data)) return nlohmann::json(client_text::to_hex_text(data));
    nlohmann::json parsed = nlohmann::json::parse(data, nullptr, false);
    if (parsed.is_discarded()) return nlohmann::json(data);
    if (parsed.is_object() && udp_echo_ && logger_) {
        std::vector<std::string> keys;
        for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
        logger_->info("Dictionary keys: " + client_text::quoted_list(keys));
    }
    return parsed;
}
