// Clients of a kelohub process's services, shared by the hub's service tests
// and the benchmarks: UDP peers that take datagrams only from this process's
// hubs, a control connection, the shared kelohub process with its control
// connection, SDO message builders.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hub_process.h"

namespace svc_test {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using hub_test::free_port_range;
using hub_test::port_free;
using hub_test::port_of_this_process;

// A UDP socket on 127.0.0.1 at a port chosen by the system.
class Udp_Peer {
public:
    Udp_Peer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = hub_test::loopback(0);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("udp peer");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Udp_Peer() { ::close(fd_); }
    Udp_Peer(const Udp_Peer&) = delete;
    Udp_Peer& operator=(const Udp_Peer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }
    int fd() const { return fd_; }  // for a poll over several peers

    void send(std::uint16_t to, const Bytes& data) const {
        const sockaddr_in a = hub_test::loopback(to);
        ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }

    // One datagram from a hub of this test process, or nothing within the
    // time-out. Datagrams from elsewhere are dropped: test processes run in
    // parallel, and a late answer of another process's hub may reach a port
    // the system has since handed to this peer.
    std::optional<Bytes> receive(std::chrono::milliseconds timeout, std::uint16_t* from = nullptr) const {
        const auto until = Clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count()))) <= 0) return std::nullopt;
            Bytes buf(2048);
            sockaddr_in a{};
            socklen_t len = sizeof a;
            const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
            if (n < 0) return std::nullopt;
            const std::uint16_t source = ntohs(a.sin_port);
            if (!port_of_this_process(source)) continue;
            buf.resize(static_cast<std::size_t>(n));
            if (from) *from = source;
            return buf;
        }
    }

    // Drops whatever is waiting.
    void drain() const {
        while (receive(0ms)) {
        }
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A TCP control connection. Each command is followed by "help x", whose
// known answer marks the end of the command's reply.
class Ctrl_Client {
public:
    static constexpr const char* SENTINEL = "USAGE: help\r\n>-WRONG FORMAT\r\n";

    explicit Ctrl_Client(std::uint16_t port, std::chrono::milliseconds wait = 5000ms) {
        const auto until = Clock::now() + wait;
        for (;;) {
            fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
            const sockaddr_in a = hub_test::loopback(port);
            if (::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return;
            ::close(fd_);
            fd_ = -1;
            if (Clock::now() > until) throw std::runtime_error("control port not reachable");
            std::this_thread::sleep_for(50ms);
        }
    }
    ~Ctrl_Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Ctrl_Client(const Ctrl_Client&) = delete;
    Ctrl_Client& operator=(const Ctrl_Client&) = delete;

    std::string command(const std::string& line, std::chrono::milliseconds timeout = 5000ms) {
        const std::string out = line + "\nhelp x\n";
        if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
            throw std::runtime_error("control send");
        const auto until = Clock::now() + timeout;
        const std::string sentinel = SENTINEL;
        while (!(buffer_.size() >= sentinel.size() &&
                 buffer_.compare(buffer_.size() - sentinel.size(), sentinel.size(), sentinel) == 0)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) throw std::runtime_error("no reply to: " + line + " (got: " + buffer_ + ")");
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) throw std::runtime_error("control connection closed");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        std::string reply = buffer_.substr(0, buffer_.size() - sentinel.size());
        buffer_.clear();
        return reply;
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

// The shared kelohub process (tests/support) with a control connection.
class Hub_Process {
public:
    using Ports = hub_test::Hub_Process::Ports;

    // `baud`: the line speed the hub assumes; its answer time-outs follow from
    // it. The pseudo-terminal is not paced, so a lower speed only gives slow
    // (sanitizer) builds more time for each answer.
    explicit Hub_Process(unsigned baud = 4000000, const std::string& program = std::string(KELO_HUB_DIR) + "/kelohub")
        : hub_(program, options(baud)), ctrl_(std::make_unique<Ctrl_Client>(hub_.ports().ctrl)) {}
    ~Hub_Process() {
        ctrl_.reset();
        hub_.stop();
    }

    // Ends the console's input and waits for the hub; the exit status, or -1
    // when it had to be killed.
    int stop(std::chrono::milliseconds wait = 20000ms) {
        ctrl_.reset();
        return hub_.stop(wait);
    }
    std::string command(const std::string& line) { return ctrl_->command(line); }
    const Ports& ports() const { return hub_.ports(); }
    pid_t pid() const { return hub_.pid(); }
    std::string log() const { return hub_.log(); }

private:
    static hub_test::Hub_Options options(unsigned baud) {
        hub_test::Hub_Options o;
        o.baudrate = baud;
        return o;
    }
    hub_test::Hub_Process hub_;
    std::unique_ptr<Ctrl_Client> ctrl_;
};

// SDO requests of the two-extension form.
inline Bytes sdo_read(std::uint16_t index, std::uint8_t sub, std::uint8_t link = 0) {
    return {0x70, static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index), sub, link, 0};
}
inline Bytes sdo_write32(std::uint16_t index, std::uint8_t sub, std::uint32_t v) {
    return {0x64,
            static_cast<std::uint8_t>(index >> 8),
            static_cast<std::uint8_t>(index),
            sub,
            0,
            0,
            static_cast<std::uint8_t>(v),
            static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}
inline std::uint32_t le32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Polls `done` until it holds or the time-out passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 3000ms) {
    const auto until = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

}  // namespace svc_test
