/*
 * Gives the tests a logger that records, a scripted TCP hub on the loopback address and a UDP
 * endpoint, so that client code can run without a real hub. The hub's own thread accepts a client,
 * cuts its bytes into lines, asks the responder for a reply, sends it and then records the line.
 * Test threads read those records or wait on a condition variable for them. Descriptors, buffers
 * and records are shared under one mutex. While the thread runs, test calls do not close sockets
 * themselves: they put them on a retired list, which the thread empties between polls.
 */
#include "fake_hub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "foundation/global_config.h"

namespace hmi_test {

namespace {

// The tests run in English (their log files go apart: test_logs.cpp).
struct ClientTestEnvironment : ::testing::Environment {
    // GoogleTest runs this once before the first test, so texts that depend on the locale do not
    // vary with the machine.
    void SetUp() override {
        set_locale_reader([] { return SystemLocale{std::string("en_US.UTF-8"), std::nullopt}; });
    }
};
// Registered during static initialisation, before the tests start. GoogleTest takes ownership of
// the object, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ClientTestEnvironment);

sockaddr_in loopback(int port) { return hub_test::loopback(static_cast<std::uint16_t>(port)); }

// Needed after binding to port 0, where the kernel picks the number. The port is stored in network
// byte order, hence ntohs.
int bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) throw std::runtime_error("getsockname");
    return ntohs(a.sin_port);
}

}  // namespace

// ---------------------------------------------------------------------------

void RecordingLogger::write_record(LogLevel level, std::string_view message, const LogOptions&, const Where&,
                                   std::string_view) {
    {
        std::lock_guard lock(mutex_);
        records_.push_back({level, std::string(message)});
    }
    // Notified once the lock is released, so a woken waiter can take the mutex at once.
    cv_.notify_all();
}

// Hands out a copy made under the lock; the caller can walk through it while other threads go on
// logging.
std::vector<RecordingLogger::Record> RecordingLogger::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> RecordingLogger::messages(std::optional<LogLevel> level) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
        if (!level || r.level == *level) out.push_back(r.message);
    }
    return out;
}

// The whole message has to be equal, not just contain the text. Without a level, records of every
// level are considered.
bool RecordingLogger::contains(const std::string& text, std::optional<LogLevel> level) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : records_) {
        if ((!level || r.level == *level) && r.message == text) return true;
    }
    return false;
}

std::size_t RecordingLogger::count(const std::string& text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : records_) n += r.message == text ? 1 : 0;
    return n;
}

// A message recorded before the call counts too, unless clear() has removed it. The result is
// false if the time runs out first.
bool RecordingLogger::wait_for(const std::string& text, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
        for (const auto& r : records_) {
            if (r.message == text) return true;
        }
        return false;
    });
}

void RecordingLogger::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

// ---------------------------------------------------------------------------

FakeHub::FakeHub() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Port 0 lets the kernel choose a free port, so hubs running side by side do not collide.
    const sockaddr_in a = loopback(0);
    if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 8) != 0) {
        throw std::runtime_error(std::string("fake hub cannot listen: ") + std::strerror(errno));
    }
    port_ = bound_port(listen_fd_);
    // Started last, because run() uses the listening socket at once.
    thread_ = std::thread([this] { run(); });
}

FakeHub::~FakeHub() {
    // The loop sees the flag after its current round, and the descriptors are closed only after
    // the join, when the thread can no longer be using them.
    running_ = false;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    if (conn_fd_ >= 0) ::close(conn_fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    for (int fd : retired_) ::close(fd);
}

void FakeHub::run() {
    while (running_) {
        int conn = -1;
        int listener = -1;
        {
            std::lock_guard lock(mutex_);
            // Closing happens here, between polls, so a descriptor number cannot be closed and
            // given out again while this thread is polling or reading it. The counter tells
            // reset_connection() that the close has happened.
            if (!retired_.empty()) {
                for (int fd : retired_) ::close(fd);
                retired_.clear();
                ++retired_closed_;
                cv_.notify_all();
            }
            // Copies are taken so that poll runs without the mutex and test calls need not wait
            // for it.
            conn = conn_fd_;
            listener = listen_fd_;
        }
        // poll ignores negative descriptors, so a missing client or listener needs no case of its
        // own.
        pollfd fds[2] = {{listener, POLLIN, 0}, {conn, POLLIN, 0}};
        // The 5 ms limit bounds how long a stop request or a retired socket goes unnoticed while
        // the sockets are quiet.
        const int r = ::poll(fds, 2, 5);
        if (r <= 0) continue;
        if (listener >= 0 && (fds[0].revents & POLLIN)) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard lock(mutex_);
                // One client at a time: a new connection replaces the old.
                if (conn_fd_ >= 0) ::close(conn_fd_);
                conn_fd_ = fd;
                // Half a line from the old client must not be joined to the first bytes of the new
                // one.
                pending_.clear();
                ++accepted_;
                cv_.notify_all();
                // The local conn may now name the socket just closed, so the round starts again
                // with fresh copies.
                continue;
            }
        }
        // Hang-ups and errors go through recv as well, where a result of 0 or less ends the
        // connection.
        if (conn >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[4096];
            const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
            std::vector<std::string> complete;
            Responder responder;
            {
                std::lock_guard lock(mutex_);
                // A test may have dropped the connection since the copy was taken. These bytes are
                // then discarded, and the retired list takes care of the socket.
                if (conn != conn_fd_) continue;
                if (n <= 0) {
                    ::close(conn_fd_);
                    conn_fd_ = -1;
                    continue;
                }
                pending_.append(buf, static_cast<std::size_t>(n));
                std::size_t nl;
                // TCP keeps no line borders: "ab\ncd" yields the line "ab" and leaves "cd" pending
                // until its newline arrives.
                while ((nl = pending_.find('\n')) != std::string::npos) {
                    complete.push_back(pending_.substr(0, nl));
                    pending_.erase(0, nl + 1);
                }
                // Copied so that it is called without the mutex; a responder may therefore call
                // the hub's own methods, such as drop_connection().
                responder = responder_;
            }
            // A line is shown to the test only with its reply already sent,
            // so a test that sees the line and counts the replies never
            // misses one still on its way.
            for (const auto& line : complete) {
                // Taken before the responder runs, so a slow reply does not shift the time
                // recorded for the line.
                const auto received = Clock::now();
                const auto reply = responder ? responder(line) : std::nullopt;
                {
                    std::lock_guard lock(mutex_);
                    // The connection can disappear while the responder works. The line is still
                    // recorded, but no reply is sent or counted.
                    if (reply && conn_fd_ >= 0) {
                        hub_test::send_all(conn_fd_, *reply);
                        ++replies_;
                    }
                    lines_.push_back({line, received});
                }
                cv_.notify_all();
            }
        }
    }
}

void FakeHub::set_responder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

std::vector<FakeHub::Line> FakeHub::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> FakeHub::texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.text);
    return out;
}

std::size_t FakeHub::count(const std::string& text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.text == text ? 1 : 0;
    return n;
}

// Counts the lines since the last clear(), those already there included.
bool FakeHub::wait_for_lines(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return lines_.size() >= n; });
}

// The count covers the hub's whole life and is not lowered by a disconnect, so a test for one
// reconnect waits for 2.
bool FakeHub::wait_for_connections(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return accepted_.load() >= n; });
}

// No newline is added, so a test can send part of a line or several lines in one chunk. Without a
// client nothing happens.
void FakeHub::send_raw(const std::string& chunk) {
    std::lock_guard lock(mutex_);
    if (conn_fd_ >= 0) hub_test::send_all(conn_fd_, chunk);
}

// The shutdown lets the client see the end of the stream at once; the descriptor itself is closed
// later by run().
void FakeHub::drop_connection() {
    std::lock_guard lock(mutex_);
    if (conn_fd_ >= 0) {
        ::shutdown(conn_fd_, SHUT_RDWR);
        retired_.push_back(conn_fd_);
        conn_fd_ = -1;
    }
}

// There is no shutdown here, since that would start an orderly end instead of a reset. The reset
// leaves when run() closes the socket, so the call waits for that, for at most 10 seconds.
void FakeHub::reset_connection() {
    std::unique_lock lock(mutex_);
    if (conn_fd_ < 0) return;
    // Closed with a zero linger time, the socket sends a reset.
    const linger abort{1, 0};
    ::setsockopt(conn_fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    retired_.push_back(conn_fd_);
    conn_fd_ = -1;
    // Read under the same lock that retired the socket, so the close cannot slip in between. With
    // round at 3, the wait ends when run() raises the counter to 4; waiting releases the mutex
    // that run() needs.
    const int round = retired_closed_;
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return retired_closed_ > round; });
}

// Final for this hub: the listener is not opened again, though the thread keeps running to close
// the retired sockets.
void FakeHub::shut_down() {
    std::lock_guard lock(mutex_);
    if (conn_fd_ >= 0) {
        ::shutdown(conn_fd_, SHUT_RDWR);
        retired_.push_back(conn_fd_);
        conn_fd_ = -1;
    }
    if (listen_fd_ >= 0) {
        // A listener that is shut down refuses new connections at once.
        ::shutdown(listen_fd_, SHUT_RDWR);
        retired_.push_back(listen_fd_);
        listen_fd_ = -1;
    }
}

// Drops the recorded lines alone; the connection, a pending partial line and the counters stay.
void FakeHub::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

// ---------------------------------------------------------------------------

UdpPeer::UdpPeer(int port, const std::string& address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    // inet_pton returns 1 only for a valid address, which then replaces the loopback address set
    // above.
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad address " + address);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        throw std::runtime_error(std::string("udp peer cannot bind: ") + std::strerror(errno));
    }
    port_ = bound_port(fd_);
}

UdpPeer::~UdpPeer() {
    if (fd_ >= 0) ::close(fd_);
}

// The target is on the loopback address, whatever address this peer is bound to.
void UdpPeer::send_to(int port, const Bytes& data) const {
    const sockaddr_in a = loopback(port);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

// Nothing is returned on a timeout or a failed read, while an empty datagram gives an empty Bytes,
// so the two can be told apart.
std::optional<Bytes> UdpPeer::receive(std::chrono::milliseconds timeout, int* from_port) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    // Larger than the biggest UDP payload, so no datagram is cut short.
    std::uint8_t buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    if (from_port) *from_port = ntohs(from.sin_port);
    return Bytes(buf, buf + n);
}

// Bytes are separated by white space: "0A ff 1" gives 10, 255 and 1. A word that does not start as
// a hex number makes stoul throw.
Bytes hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string pair;
    while (in >> pair) out.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
    return out;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last check after the deadline catches a condition that came true during the final sleep,
    // and makes a zero timeout still test once.
    return done();
}

}  // namespace hmi_test
