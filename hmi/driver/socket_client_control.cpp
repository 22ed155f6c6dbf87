// SocketClient's control link: the TCP connection to the hub's control
// port, its receive thread and the dispatch of the list replies, the
// commands sent and the exit when the connection is lost for good.
#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "driver/socket_client.h"
#include "driver/socket_client_links.h"
#include "driver/socket_client_text.h"
#include "foundation/logger_selection.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace socket_client_detail;

namespace {
constexpr auto kConnectTimeout = std::chrono::seconds(5);
}  // namespace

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
