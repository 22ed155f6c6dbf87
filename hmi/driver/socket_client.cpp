#include "driver/socket_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

// Asio's inlined scheduler code trips GCC's null-dereference analysis.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#pragma GCC diagnostic pop

#include "driver/socket_client_text.h"
#include "foundation/logger_selection.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr int kTcpPollMs = 10;
constexpr int kUdpPollMs = 10;
constexpr auto kErrorPause = std::chrono::milliseconds(100);
constexpr int kUdpBufferSize = 65536;
// Receive buffer asked for each UDP socket: the status sweep's burst of about
// a thousand read requests comes back as a burst of small answers, and the
// system accounts about a kilobyte per small datagram.
constexpr int kUdpReceiveBuffer = 4 * 1024 * 1024;

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string errno_text(int err) { return std::system_category().message(err); }

// Poll one descriptor for input; true when readable (or in error, so the
// following read reports it).
bool wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    return r > 0;
}

// Up to 64 datagrams read from a socket in one call, handed out one at a
// time, each cut to the receive size as a single read would cut it.
class Datagram_Batch {
public:
    static constexpr std::size_t kDatagrams = 64;

    bool empty() const { return next_ >= count_; }

    // The next datagram: its length, its bytes in `data` and its sender; when
    // the batch is empty, reads the datagrams waiting now first (without
    // blocking). -1 with errno set (EAGAIN when none waits) on a failed read.
    ssize_t next(int fd, const std::uint8_t*& data, sockaddr_in& from) {
        if (empty() && !refill(fd)) return -1;
        const std::size_t i = next_++;
        data = buffers_[i].data();
        from = senders_[i];
        return static_cast<ssize_t>(messages_[i].msg_len);
    }

private:
    bool refill(int fd) {
        next_ = count_ = 0;
        for (std::size_t i = 0; i < kDatagrams; ++i) {
            parts_[i] = iovec{buffers_[i].data(), buffers_[i].size()};
            messages_[i] = mmsghdr{};
            messages_[i].msg_hdr.msg_name = &senders_[i];
            messages_[i].msg_hdr.msg_namelen = sizeof senders_[i];
            messages_[i].msg_hdr.msg_iov = &parts_[i];
            messages_[i].msg_hdr.msg_iovlen = 1;
        }
        const int got = ::recvmmsg(fd, messages_.data(), kDatagrams, MSG_DONTWAIT, nullptr);
        if (got <= 0) {
            if (got == 0) errno = EAGAIN;
            return false;
        }
        count_ = static_cast<std::size_t>(got);
        return true;
    }

    std::array<std::array<std::uint8_t, SocketClient::kReceiveSize>, kDatagrams> buffers_{};
    std::array<sockaddr_in, kDatagrams> senders_{};
    std::array<iovec, kDatagrams> parts_{};
    std::array<mmsghdr, kDatagrams> messages_{};
    std::size_t next_ = 0, count_ = 0;
};

std::optional<asio::ip::address_v4> parse_ipv4(const std::string& text) {
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address_v4(text, ec);
    if (ec) return std::nullopt;
    return addr;
}

// Gives the socket the large receive buffer: forced past the system's cap
// where the process may (CAP_NET_ADMIN), else as much as the cap allows.
// Returns the size the system reports (Linux reports twice what it grants
// for data), or 0 when it does not tell.
int request_receive_buffer(udp::socket& sock) {
    boost::system::error_code ec;
#if defined(__linux__)
    const int fd = sock.native_handle();
    const int wanted = kUdpReceiveBuffer;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
#else
    sock.set_option(asio::socket_base::receive_buffer_size(kUdpReceiveBuffer), ec);
#endif
    asio::socket_base::receive_buffer_size granted;
    sock.get_option(granted, ec);
    return ec ? 0 : granted.value();
}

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

}  // namespace

struct SocketClient::ControlLink {
    asio::io_context io;
    tcp::socket sock{io};
    std::atomic<bool> running{false};
    std::atomic<bool> finished{false};  // the receive thread has left its loop
    std::thread thread;
};

struct SocketClient::UdpLink {
    explicit UdpLink(const char* n) : name(n) {}
    const char* name;  // "sdo" or "pdo"
    asio::io_context io;
    udp::socket sock{io};
    std::atomic<bool> running{false};
    std::atomic<bool> finished{false};
    std::thread thread;
};

namespace {
enum class Ended { Joined, Caller, LetGo };

// Waits up to 1 s for a receive thread to leave its loop and joins it. The
// caller's own thread is not waited for; a thread that does not finish in
// time (a callback blocked on the caller) is let go and ends on its own,
// holding its link (and so its socket) until then.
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
}  // namespace

// ---------------------------------------------------------------------------
// Construction and settings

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

void SocketClient::_config_update(std::shared_ptr<UserConfig> config) {
    if (!config) throw std::invalid_argument("settings refresh needs a settings object");
    try {
        config->save_to_file();
    } catch (const std::exception& e) {
        if (logger_) logger_->error(std::string("failed saving config file: ") + e.what());
    }
    // Read everything first so a missing key changes nothing.
    const std::string local = config->get_text("comm", "local_host");
    const std::string remote = config->get_text("comm", "remote_host");
    const auto ctrl = config->get_int("comm", "ctrl_port");
    const auto sdo_remote = config->get_int("comm", "sdo_remote_port", true);
    const auto pdo_remote = config->get_int("comm", "pdo_remote_port");
    const auto sdo_local = config->get_int("comm", "sdo_local_port");
    const auto pdo_local = config->get_int("comm", "pdo_local_port");
    const std::string name = config->get_text("user", "device_name");
    const bool tcp_echo = config->get_bool("user", "tcp_echo");
    const bool sdo_echo = config->get_bool("user", "sdo_echo");
    const bool pdo_echo = config->get_bool("user", "pdo_echo");
    const bool udp_echo = config->get_bool("user", "udp_echo");
    {
        std::lock_guard lock(state_mutex_);
        config_ = config;
        local_host_ = local;
        remote_host_ = remote;
        device_name_ = name;
    }
    const auto remote_address = parse_ipv4(remote);
    remote_address_ = remote_address ? kAddressKnown | remote_address->to_uint() : 0;
    ctrl_port_ = static_cast<int>(ctrl);
    sdo_remote_port_ = static_cast<int>(sdo_remote);
    pdo_remote_port_ = static_cast<int>(pdo_remote);
    sdo_local_port_ = static_cast<int>(sdo_local);
    pdo_local_port_ = static_cast<int>(pdo_local);
    tcp_echo_ = tcp_echo;
    sdo_echo_ = sdo_echo;
    pdo_echo_ = pdo_echo;
    udp_echo_ = udp_echo;
    config->load_from_file();
}

void SocketClient::set_od(std::shared_ptr<ObjectDictionary> od) {
    std::lock_guard lock(state_mutex_);
    od_ = std::move(od);
}

std::shared_ptr<ObjectDictionary> SocketClient::od() const {
    std::lock_guard lock(state_mutex_);
    return od_;
}

std::shared_ptr<UserConfig> SocketClient::config() const {
    std::lock_guard lock(state_mutex_);
    return config_;
}

std::string SocketClient::local_host() const {
    std::lock_guard lock(state_mutex_);
    return local_host_;
}

std::string SocketClient::remote_host() const {
    std::lock_guard lock(state_mutex_);
    return remote_host_;
}

std::string SocketClient::device_name() const {
    std::lock_guard lock(state_mutex_);
    return device_name_;
}

void SocketClient::set_device_name(const std::string& name) {
    std::lock_guard lock(state_mutex_);
    device_name_ = name;
}

std::optional<std::vector<std::string>> SocketClient::ports() const {
    std::lock_guard lock(state_mutex_);
    return ports_;
}

void SocketClient::set_ports(std::optional<std::vector<std::string>> ports) {
    std::lock_guard lock(state_mutex_);
    ports_ = std::move(ports);
}

std::optional<std::string> SocketClient::device_port() const {
    std::lock_guard lock(state_mutex_);
    return device_port_;
}

void SocketClient::set_device_port(std::optional<std::string> port) {
    std::lock_guard lock(state_mutex_);
    device_port_ = std::move(port);
}

std::map<std::string, std::string> SocketClient::binds() const {
    std::lock_guard lock(state_mutex_);
    return binds_;
}

void SocketClient::set_binds(std::map<std::string, std::string> binds) {
    std::lock_guard lock(state_mutex_);
    binds_ = std::move(binds);
}

void SocketClient::set_hub_listed_address(const std::string& which, const std::string& address) {
    HubSource& source = which == "sdo" ? sdo_source_ : pdo_source_;
    const auto parsed = parse_ipv4(address);
    // The wildcard, or an address this side cannot take (IPv6), names no
    // address: the first answer does.
    const std::uint64_t listed = parsed && parsed->to_uint() != 0 ? kAddressKnown | parsed->to_uint() : 0;
    if (source.listed.exchange(listed) != listed) source.learned = 0;
}

double SocketClient::steady_seconds() { return static_cast<double>(steady_ns()) / 1e9; }

double SocketClient::heart_beat_timestamp() const { return static_cast<double>(heart_beat_ns_.load()) / 1e9; }

double SocketClient::last_heart_beat_timestamp() const { return static_cast<double>(last_heart_beat_ns_.load()) / 1e9; }

double SocketClient::seconds_since_heart_beat() const {
    return static_cast<double>(steady_ns() - heart_beat_ns_.load()) / 1e9;
}

bool SocketClient::echo(const char* key) const {
    const std::string k = key;
    if (k == "tcp_echo") return tcp_echo_;
    if (k == "sdo_echo") return sdo_echo_;
    if (k == "pdo_echo") return pdo_echo_;
    return udp_echo_;
}

// ---------------------------------------------------------------------------
// Callbacks and parsing

void SocketClient::on(const std::string& event, ReplyCallback callback) {
    std::lock_guard lock(callbacks_mutex_);
    reply_callbacks_[event] = std::move(callback);
}

void SocketClient::on_datagram(const std::string& event, DatagramCallback callback) {
    std::lock_guard lock(callbacks_mutex_);
    datagram_callbacks_[event] = std::move(callback);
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

void SocketClient::dispatch_replies(const nlohmann::json& message, const char*) {
    if (!message.is_object()) return;
    for (const char* key : kReplyKeys) {
        const auto it = message.find(key);
        if (it == message.end()) continue;
        ReplyCallback cb;
        {
            std::lock_guard lock(callbacks_mutex_);
            const auto c = reply_callbacks_.find(key);
            if (c != reply_callbacks_.end()) cb = c->second;
        }
        if (cb) cb(*this, *it);
    }
}

// ---------------------------------------------------------------------------
// Control connection

bool SocketClient::start_tcp() {
    std::lock_guard lock(ctrl_mutex_);
    stopped_ = false;
    return start_tcp_locked();
}

bool SocketClient::tcp_connected() const {
    std::lock_guard lock(ctrl_mutex_);
    return ctrl_ && ctrl_->running;
}

bool SocketClient::start_tcp_locked() {
    // A reconnect ends the old connection and its receive thread first, so
    // only one thread ever reads the control connection.
    if (ctrl_) stop_tcp_locked();
    const std::string host = remote_host();
    const int port = ctrl_port();
    try {
        const auto addr = parse_ipv4(host);
        if (!addr) {
            if (logger_) logger_->error("Invalid remote host address: " + host);
            throw std::invalid_argument("illegal IP address string passed to inet_pton: " + host);
        }
        auto link = std::make_shared<ControlLink>();
        const tcp::endpoint endpoint(*addr, static_cast<unsigned short>(port));
        boost::system::error_code result = asio::error::would_block;
        link->sock.async_connect(endpoint, [&result](const boost::system::error_code& ec) { result = ec; });
        link->io.run_for(kConnectTimeout);
        if (result == asio::error::would_block) {
            boost::system::error_code ignored;
            link->sock.close(ignored);
            link->io.run();
            if (logger_) logger_->error("Connection timeout to " + host + ":" + std::to_string(port));
            throw std::runtime_error("timed out");
        }
        if (result) {
            if (result == asio::error::connection_refused && logger_) {
                logger_->error("Connection refused to " + host + ":" + std::to_string(port));
            }
            throw boost::system::system_error(result);
        }
        // Plain blocking descriptor from here on: reads are polled, writes
        // go out whole.
        const int fd = link->sock.native_handle();
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        if (logger_) logger_->info("TCP client connected to " + host + ":" + std::to_string(port));
        link->running = true;
        ctrl_ = link;
        link->thread = std::thread([this, link] {
            raise_receive_thread(logger_, "control");
            tcp_receive_loop(link);
        });
        return true;
    } catch (const std::exception& e) {
        if (logger_) logger_->error(std::string("Failed to start TCP client: ") + e.what());
        stop_tcp_locked();
        return false;
    }
}

void SocketClient::stop_tcp() {
    std::lock_guard lock(ctrl_mutex_);
    stop_tcp_locked();
}

void SocketClient::stop_tcp_locked() {
    auto link = std::move(ctrl_);
    ctrl_.reset();
    if (!link) return;
    link->running = false;
    const Ended ended = end_thread(link->thread, link->finished);
    const bool joined = ended == Ended::Joined;
    try {
        boost::system::error_code ec;
        const auto local = link->sock.local_endpoint(ec);
        // A thread that was let go still holds the link; its socket then
        // closes when that thread has ended.
        if (ended != Ended::LetGo) link->sock.close(ec);
        if (ec) throw boost::system::system_error(ec);
        if (logger_) logger_->info("Released control port: " + std::to_string(local.port()));
    } catch (const std::exception& e) {
        if (logger_) logger_->error(std::string("Error closing control socket: ") + e.what());
    }
    if (joined && logger_) logger_->info("Stopped control receive thread");
}

void SocketClient::tcp_receive_loop(std::shared_ptr<ControlLink> link) {
    struct Finish {
        std::atomic<bool>& f;
        ~Finish() { f = true; }
    } finish{link->finished};
    char buf[kReceiveSize];
    // The part of a reply that a read cut off, kept for the next read.
    std::string pending;
    const int fd = link->sock.native_handle();
    while (link->running) {
        try {
            if (!wait_readable(fd, kTcpPollMs)) continue;
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) {
                const int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
                if (logger_) logger_->error("Control connection lost: " + errno_text(err));
                link->running = false;  // the next send reconnects
                break;
            }
            if (n == 0) {
                if (logger_) logger_->warning("Control connection closed by the hub");
                link->running = false;  // the next send reconnects
                break;
            }
            const std::string data(buf, static_cast<std::size_t>(n));
            if (tcp_echo_ && logger_) {
                logger_->info("Received message: " +
                              (client_text::is_valid_utf8(data) ? data : client_text::to_hex_text(data)));
            }
            // A read may hold more than one reply: each is handled, also
            // when a callback of an earlier one failed.
            for (const std::string& reply : client_text::take_replies(pending, data)) {
                try {
                    dispatch_replies(_parse_message(reply), "tcp");
                } catch (const std::exception& e) {
                    if (logger_) logger_->error(std::string("Error in TCP receive loop: ") + e.what());
                    std::this_thread::sleep_for(kErrorPause);
                }
            }
        } catch (const std::exception& e) {
            if (logger_) logger_->error(std::string("Error in TCP receive loop: ") + e.what());
            std::this_thread::sleep_for(kErrorPause);
        }
    }
}

namespace {
// Sends every byte; returns an empty text or the error.
std::string send_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_text(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}
}  // namespace

void SocketClient::send(const std::string& line) {
    std::unique_lock lock(ctrl_mutex_);
    // After stop() the process is ending on purpose: a command sent then (a
    // panel timer firing in the last pass of the event loop) must neither
    // reconnect nor take the lost-connection exit.
    if (stopped_) throw ConnectionError("client stopped, command not sent: " + line);
    if (lost_) throw ConnectionError("connection to the hub lost, command not sent: " + line);
    if (!ctrl_ || !ctrl_->running) start_tcp_locked();
    if (!ctrl_) {
        if (logger_) logger_->error("disconnected from server");
        lost_ = true;
        const std::string reason = fmt::format(
            "the control connection to the hub at {}:{} is lost and cannot be made again", remote_host(), ctrl_port());
        lock.unlock();
        exit_lost_connection(reason);
    }
    if (tcp_echo_ && logger_) logger_->info("Sending message: " + line);
    std::string err = send_all(ctrl_->sock.native_handle(), line);
    if (err.empty()) return;
    if (logger_) logger_->error("send failed: " + err);
    start_tcp_locked();
    if (!ctrl_) return;  // dropped; the next send finds no connection
    err = send_all(ctrl_->sock.native_handle(), line);
    if (!err.empty()) throw ConnectionError("send failed: " + err);
}

namespace {
std::mutex notice_mutex;
SocketClient::LostConnectionNotice& lost_connection_notice() {
    static auto* notice = new SocketClient::LostConnectionNotice();
    return *notice;
}
}  // namespace

void SocketClient::set_lost_connection_notice(LostConnectionNotice notice) {
    std::lock_guard lock(notice_mutex);
    lost_connection_notice() = std::move(notice);
}

void SocketClient::exit_lost_connection(const std::string& reason) {
    // The process ends without its exit handlers: hand the queued log
    // records to their files first (the notice may wait for the user), then
    // tell the user, then hand over what the notice logged.
    const auto flush_logs = [] {
        try {
            flush_default_logs();
            if (auto manager = global_logger_manager()) manager->flush();
        } catch (...) {
        }
        std::fflush(nullptr);
    };
    flush_logs();
    LostConnectionNotice notice;
    {
        std::lock_guard lock(notice_mutex);
        notice = lost_connection_notice();
    }
    try {
        if (notice) notice(reason);
    } catch (...) {
    }
    flush_logs();
    std::_Exit(1);
}

// ---------------------------------------------------------------------------
// UDP sockets

bool SocketClient::_is_port_available(int port) const {
    if (port < 0 || port > 65535) return false;
    const auto addr = parse_ipv4(local_host());
    if (!addr) return false;
    const udp::endpoint wanted(*addr, static_cast<unsigned short>(port));
    {
        std::lock_guard lock(_socket_lock);
        for (const auto* link : {&sdo_, &pdo_}) {
            if (!*link) continue;
            boost::system::error_code ec;
            if ((*link)->sock.local_endpoint(ec) == wanted && !ec) return true;
        }
    }
    asio::io_context io;
    udp::socket probe(io);
    boost::system::error_code ec;
    probe.open(udp::v4(), ec);
    if (ec) return false;
    probe.bind(wanted, ec);
    boost::system::error_code ignored;
    probe.close(ignored);
    return !ec;
}

int SocketClient::_find_available_port(int start_port) const {
    for (int port = std::max(start_port, 1); port < 65535; ++port) {
        if (_is_port_available(port)) return port;
    }
    throw std::runtime_error("No available ports found");
}

void SocketClient::start_udp() {
    std::lock_guard lock(udp_mutex_);
    start_udp_locked();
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

int SocketClient::bind_udp(UdpLink& link, const std::string& host, const char* label, std::atomic<int>& port_field,
                           const char* comm_key) {
    const auto addr = parse_ipv4(host);
    int port = port_field;
    bool replaced = false;
    auto store_port = [&](int new_port) {
        port_field = new_port;
        if (auto cfg = config()) {
            cfg->update("comm", {{comm_key, ConfigValue(new_port)}});
            _config_update(cfg);
        }
    };
    if (!_is_port_available(port)) {
        const int free_port = _find_available_port(port);
        if (logger_) {
            logger_->warning(std::string(label) + " port " + std::to_string(port) + " is in use, using port " +
                             std::to_string(free_port) + " instead");
        }
        port = free_port;
        store_port(port);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        replaced = true;
    }
    boost::system::error_code ec;
    link.sock.bind(udp::endpoint(*addr, static_cast<unsigned short>(port)), ec);
    if (!ec) {
        if (logger_)
            logger_->info(std::string("Successfully bound ") + label + " socket to " + host + ":" +
                          std::to_string(port));
    } else if (ec == asio::error::access_denied) {
        const int alt = _find_available_port(port);
        link.sock.bind(udp::endpoint(*addr, static_cast<unsigned short>(alt)));
        if (logger_)
            logger_->info(std::string("Bound ") + label + " socket to alternative port " + host + ":" +
                          std::to_string(alt));
        port = alt;
        store_port(port);
        replaced = true;
    } else {
        if (logger_) logger_->error(std::string("Failed to bind ") + label + " socket: " + ec.message());
        throw boost::system::system_error(ec);
    }
    return replaced ? port : 0;
}

void SocketClient::start_udp_locked() {
    // A second start (a connect after a disconnect) closes the first
    // sockets and ends their threads before new ones are made.
    if (sdo_ || pdo_) stop_udp_locked();
    const std::string host = local_host();
    try {
        if (!parse_ipv4(host)) {
            if (logger_) logger_->error("Invalid local host address: " + host);
            throw std::invalid_argument("illegal IP address string passed to inet_pton: " + host);
        }
        auto sdo = std::make_shared<UdpLink>("sdo");
        auto pdo = std::make_shared<UdpLink>("pdo");
        // New sockets learn the address the hub answers from anew.
        sdo_source_.learned = 0;
        pdo_source_.learned = 0;
        for (auto* link : {sdo.get(), pdo.get()}) {
            link->sock.open(udp::v4());
            const int granted = request_receive_buffer(link->sock);
            if (granted > 0 && granted < kUdpReceiveBuffer && logger_) {
                logger_->warning(std::string(link->name) + " socket: receive buffer " + std::to_string(granted) +
                                 " bytes, less than the " + std::to_string(kUdpReceiveBuffer) +
                                 " asked for; a burst of answers may be dropped (raise net.core.rmem_max)");
            }
            link->sock.set_option(asio::socket_base::send_buffer_size(kUdpBufferSize));
            link->sock.set_option(asio::socket_base::reuse_address(true));
        }
        const int new_sdo_port = bind_udp(*sdo, host, "SDO", sdo_local_port_, "sdo_local_port");
        bind_udp(*pdo, host, "PDO", pdo_local_port_, "pdo_local_port");
        {
            std::lock_guard lock(_socket_lock);
            sdo_ = sdo;
            pdo_ = pdo;
        }
        udp_running_ = true;
        for (auto& link : {sdo, pdo}) {
            link->running = true;
            link->thread = std::thread([this, link] {
                raise_receive_thread(logger_, link->name);
                udp_receive_loop(link);
            });
        }
        // The hub routes mailbox replies to registered links only: register
        // the port actually bound when it differs from the configured one.
        if (new_sdo_port != 0 && tcp_connected()) {
            const std::string name = device_name();
            const bool name_ok =
                !name.empty() && name[0] != '-' && name.find_first_of(" \t\r\n\v\f") == std::string::npos;
            if (name_ok) {
                send("sdo " + name + " -o " + host + " " + std::to_string(new_sdo_port) + "\n");
            } else if (logger_) {
                logger_->error("Cannot register SDO port " + std::to_string(new_sdo_port) +
                               " with the hub: invalid device name '" + name + "'");
            }
        }
    } catch (const std::exception& e) {
        if (logger_) logger_->error(std::string("Failed to start UDP server: ") + e.what());
        stop_udp_locked();
        throw;
    }
}

void SocketClient::stop_udp() {
    std::lock_guard lock(udp_mutex_);
    stop_udp_locked();
}

void SocketClient::stop_udp_locked() {
    udp_running_ = false;
    std::shared_ptr<UdpLink> links[2];
    {
        std::lock_guard lock(_socket_lock);
        links[0] = sdo_;
        links[1] = pdo_;
    }
    // End the receive threads before their sockets close, so no thread ever
    // reads a socket that is being closed. A receive thread that stops the
    // UDP side itself is not waited for.
    Ended ended[2] = {Ended::Caller, Ended::Caller};
    for (auto& link : links) {
        if (link) link->running = false;
    }
    for (int i = 0; i < 2; ++i) {
        if (links[i]) ended[i] = end_thread(links[i]->thread, links[i]->finished);
    }
    {
        std::lock_guard lock(_socket_lock);
        for (int i = 0; i < 2; ++i) {
            if (!links[i]) continue;
            const std::string name = links[i]->name;
            try {
                boost::system::error_code ec;
                const auto local = links[i]->sock.local_endpoint(ec);
                // A receive thread that was let go closes its socket when it ends
                // (the caller's own thread returns to a loop that stops at once).
                if (ended[i] != Ended::LetGo) links[i]->sock.close(ec);
                if (ec) throw boost::system::system_error(ec);
                if (logger_) logger_->info("Released " + name + " port: " + std::to_string(local.port()));
            } catch (const std::exception& e) {
                if (logger_) logger_->error("Error closing " + name + " socket: " + e.what());
            }
        }
        sdo_.reset();
        pdo_.reset();
    }
    for (int i = 0; i < 2; ++i) {
        if (ended[i] == Ended::Joined && logger_) {
            logger_->info(std::string("Stopped ") + links[i]->name + " receive thread");
        }
    }
}

void SocketClient::udp_receive_loop(std::shared_ptr<UdpLink> link) {
    struct Finish {
        std::atomic<bool>& f;
        ~Finish() { f = true; }
    } finish{link->finished};
    const int fd = link->sock.native_handle();
    const bool is_sdo = std::string(link->name) == "sdo";
    // The datagrams waiting at a wake-up are read in one call and handled one
    // by one; the copy handed to the callbacks keeps its storage.
    Datagram_Batch batch;
    Bytes datagram;
    datagram.reserve(kReceiveSize);
    while (link->running) {
        if (batch.empty() && !wait_readable(fd, kUdpPollMs)) continue;
        sockaddr_in from{};
        const std::uint8_t* buf = nullptr;
        const ssize_t n = batch.next(fd, buf, from);
        if (n < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
            // A read error is reported and the loop goes on.
            UdpFailedCallback failed;
            {
                std::lock_guard lock(callbacks_mutex_);
                failed = udp_failed_callback_;
            }
            if (failed) {
                try {
                    failed(errno_text(err));
                } catch (...) {
                }
            }
            if (logger_) logger_->error("Error receiving UDP data: " + errno_text(err));
            std::this_thread::sleep_for(kErrorPause);
            continue;
        }
        // Only the hub's mailbox (SDO) or channel (PDO) is listened to.
        const int from_port = ntohs(from.sin_port);
        if (from.sin_family != AF_INET || !from_hub(is_sdo, ntohl(from.sin_addr.s_addr), from_port)) {
            if (logger_) {
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
                logger_->debug(std::string("Ignored ") + link->name + " datagram from " + text + ":" +
                               std::to_string(from_port));
            }
            continue;
        }
        try {
            const std::int64_t now = steady_ns();
            heart_beat_ns_ = now;
            const std::int64_t last = last_heart_beat_ns_.load();
            if (now - last > 1'000'000'000LL && logger_) {
                logger_->debug("heart beat timestamp delta: " + std::to_string(static_cast<double>(now - last) / 1e9));
            }
            last_heart_beat_ns_ = now;
            datagram.assign(buf, buf + n);
            if ((is_sdo ? sdo_echo_.load() : pdo_echo_.load()) && logger_) {
                logger_->info(client_text::to_hex_text(datagram));
            }
            DatagramCallback cb;
            {
                std::lock_guard lock(callbacks_mutex_);
                const auto c = datagram_callbacks_.find(is_sdo ? "sdo_decode" : "pdo_decode");
                if (c != datagram_callbacks_.end()) cb = c->second;
            }
            if (cb) cb(*this, datagram);
            // Stopped by the callback itself (or let go while it ran): this
            // thread is detached and the client may be gone already, so
            // nothing of it is touched again.
            if (!link->running) break;
            // Datagrams are never list replies; with udp_echo their keys are
            // still shown when they hold a JSON object.
            if (udp_echo_) (void)_parse_message(std::string(datagram.begin(), datagram.end()));
        } catch (const std::exception& e) {
            if (logger_) logger_->error(std::string("Error in ") + link->name + " receive loop: " + e.what());
            std::this_thread::sleep_for(kErrorPause);
        }
    }
}

bool SocketClient::from_hub(bool is_sdo, std::uint32_t address, int port) {
    if (port != (is_sdo ? sdo_remote_port_.load() : pdo_remote_port_.load())) return false;
    const std::uint64_t seen = kAddressKnown | address;
    const bool at_remote_host = seen == remote_address_.load();
    HubSource& source = is_sdo ? sdo_source_ : pdo_source_;
    if (const std::uint64_t listed = source.listed.load(); listed != 0) return at_remote_host || seen == listed;
    std::uint64_t learned = 0;
    if (source.learned.compare_exchange_strong(learned, seen)) {
        if (!at_remote_host && logger_) {
            char text[INET_ADDRSTRLEN] = {};
            const in_addr a{htonl(address)};
            ::inet_ntop(AF_INET, &a, text, sizeof text);
            logger_->info(std::string("Taking ") + (is_sdo ? "sdo" : "pdo") + " datagrams from the hub at " + text +
                          ":" + std::to_string(port));
        }
        return true;
    }
    return at_remote_host || seen == learned;
}

void SocketClient::send_datagram(const char* which, std::span<const std::uint8_t> bytes) {
    const bool is_sdo = std::string(which) == "sdo";
    const auto hub = parse_ipv4(remote_host());
    const int port = is_sdo ? sdo_remote_port_.load() : pdo_remote_port_.load();
    std::lock_guard lock(_socket_lock);
    const auto& link = is_sdo ? sdo_ : pdo_;
    if (!link) {
        throw ConnectionError(is_sdo ? "SDO socket closed during operation" : "PDO socket not initialized");
    }
    if (!hub) throw ConnectionError("Failed to send data: invalid remote host address " + remote_host());
    boost::system::error_code ec;
    link->sock.send_to(asio::buffer(bytes.data(), bytes.size()), udp::endpoint(*hub, static_cast<unsigned short>(port)),
                       0, ec);
    if (ec) throw ConnectionError("Failed to send data: " + ec.message());
}

void SocketClient::SDO_send(const std::string& hex_text) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = client_text::from_hex_text(hex_text);
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(std::string("Invalid hex string: ") + e.what());
    }
    SDO_send(std::span<const std::uint8_t>(bytes));
}

void SocketClient::SDO_send(std::span<const std::uint8_t> bytes) {
    bool have_socket = false;
    {
        std::lock_guard lock(_socket_lock);
        have_socket = sdo_ != nullptr;
    }
    if (!have_socket) {
        start_udp();
        std::lock_guard lock(_socket_lock);
        if (!sdo_) throw ConnectionError("Failed to initialize SDO socket");
    }
    if (sdo_hold_thread_.load() == std::this_thread::get_id()) {
        held_bytes_.insert(held_bytes_.end(), bytes.begin(), bytes.end());
        held_sizes_.push_back(static_cast<std::uint16_t>(bytes.size()));
        return;
    }
    send_datagram("sdo", bytes);
}

SocketClient::SdoSendHold::SdoSendHold(SocketClient& client) : client_(client) {
    // While another thread holds, this one's sends go out at once.
    std::thread::id none{};
    owner_ = client_.sdo_hold_thread_.compare_exchange_strong(none, std::this_thread::get_id());
}

SocketClient::SdoSendHold::~SdoSendHold() {
    if (!owner_) return;
    try {
        flush();
    } catch (const std::exception& e) {
        if (client_.logger_) client_.logger_->debug(std::string("Held SDO requests not sent: ") + e.what());
    }
    client_.sdo_hold_thread_.store(std::thread::id{});
}

void SocketClient::SdoSendHold::flush() {
    if (owner_) client_.send_held_sdo();
}

void SocketClient::send_held_sdo() {
    struct Clear {
        SocketClient& c;
        ~Clear() {
            c.held_bytes_.clear();
            c.held_sizes_.clear();
        }
    } clear{*this};
    if (held_sizes_.empty()) return;
    const auto hub = parse_ipv4(remote_host());
    const int port = sdo_remote_port_.load();
    std::lock_guard lock(_socket_lock);
    if (!sdo_) throw ConnectionError("SDO socket closed during operation");
    if (!hub) throw ConnectionError("Failed to send data: invalid remote host address " + remote_host());
#if defined(__linux__)
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(hub->to_uint());
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    constexpr std::size_t kPerCall = 64;
    std::array<mmsghdr, kPerCall> messages{};
    std::array<iovec, kPerCall> parts{};
    const int fd = sdo_->sock.native_handle();
    std::size_t at = 0;  // offset of the next datagram's bytes
    for (std::size_t next = 0; next < held_sizes_.size();) {
        const std::size_t count = std::min(kPerCall, held_sizes_.size() - next);
        std::size_t offset = at;
        for (std::size_t i = 0; i < count; ++i) {
            parts[i] = iovec{held_bytes_.data() + offset, held_sizes_[next + i]};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_name = &to;
            messages[i].msg_hdr.msg_namelen = sizeof to;
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            offset += held_sizes_[next + i];
        }
        const int sent = ::sendmmsg(fd, messages.data(), static_cast<unsigned>(count), 0);
        if (sent <= 0) {
            const int err = errno;
            if (sent < 0 && (err == EINTR || err == EAGAIN || err == EWOULDBLOCK)) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, kUdpPollMs);
                continue;
            }
            throw ConnectionError("Failed to send data: " + errno_text(sent < 0 ? err : EIO));
        }
        for (int i = 0; i < sent; ++i) at += held_sizes_[next + static_cast<std::size_t>(i)];
        next += static_cast<std::size_t>(sent);
    }
#else
    std::size_t at = 0;
    for (const std::uint16_t size : held_sizes_) {
        boost::system::error_code ec;
        sdo_->sock.send_to(asio::buffer(held_bytes_.data() + at, size),
                           udp::endpoint(*hub, static_cast<unsigned short>(port)), 0, ec);
        if (ec) throw ConnectionError("Failed to send data: " + ec.message());
        at += size;
    }
#endif
}

void SocketClient::PDO_send(std::span<const std::uint8_t> bytes) { send_datagram("pdo", bytes); }
