// Helpers of the service tests: free loopback ports, UDP peers, a control
// connection, a kelohub process in a temporary folder, SDO message builders.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace svc_test {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline bool port_free(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return false;
    const int one = 1;
    if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A block of 32 ports, free for UDP and TCP when it was taken, reserved
// against the other test processes of this machine by a lock file held for
// the block's life (tests run in parallel).
class Port_Block {
public:
    static constexpr int SIZE = 32;

    Port_Block() {
        static std::mt19937 rng(static_cast<unsigned>(::getpid()) * 7919u ^
                                static_cast<unsigned>(Clock::now().time_since_epoch().count()));
        for (int attempt = 0; attempt < 400; ++attempt) {
            const auto base = static_cast<std::uint16_t>(20000 + SIZE * (rng() % 900));
            const std::string path = "/tmp/kelo-services-ports-" + std::to_string(base) + ".lock";
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0) continue;
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                ::close(fd);
                continue;
            }
            bool ok = true;
            for (int i = 0; i < SIZE && ok; ++i)
                ok = port_free(SOCK_DGRAM, static_cast<std::uint16_t>(base + i)) &&
                     port_free(SOCK_STREAM, static_cast<std::uint16_t>(base + i));
            if (!ok) {
                ::close(fd);
                continue;
            }
            base_ = base;
            fd_ = fd;
            return;
        }
        throw std::runtime_error("no free port block");
    }
    ~Port_Block() {
        if (fd_ >= 0) ::close(fd_);
    }
    Port_Block(const Port_Block&) = delete;
    Port_Block& operator=(const Port_Block&) = delete;

    std::uint16_t base() const { return base_; }

private:
    std::uint16_t base_ = 0;
    int fd_ = -1;
};

// A base port from which `count` (at most 32) ports are free for UDP and TCP,
// reserved until the process ends.
inline std::vector<std::unique_ptr<Port_Block>>& held_port_blocks() {
    static std::vector<std::unique_ptr<Port_Block>> held;
    return held;
}

inline std::uint16_t free_port_range(int count) {
    if (count > Port_Block::SIZE) throw std::runtime_error("port range too large");
    auto& held = held_port_blocks();
    held.push_back(std::make_unique<Port_Block>());
    return held.back()->base();
}

// True when `port` lies in a block this process holds: the hubs of this
// process send from there and nothing else does.
inline bool port_of_this_process(std::uint16_t port) {
    for (const auto& b : held_port_blocks())
        if (port >= b->base() && port < b->base() + Port_Block::SIZE) return true;
    return false;
}

// A UDP socket on 127.0.0.1 at a port chosen by the system.
class Udp_Peer {
public:
    Udp_Peer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

    void send(std::uint16_t to, const Bytes& data) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(to);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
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
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return;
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

// A kelohub process in a temporary folder of its own, with its own
// kelohub_cfg.ini; its standard input is a pipe held open until the end,
// its output goes to hub.log in that folder.
class Hub_Process {
public:
    struct Ports {
        std::uint16_t ctrl, sdo_start, pdo_start;
    };

    // `baud`: the line speed the hub assumes; its answer time-outs follow from
    // it. The pseudo-terminal is not paced, so a lower speed only gives slow
    // (sanitizer) builds more time for each answer.
    explicit Hub_Process(unsigned baud = 4000000, const std::string& program = std::string(KELO_HUB_DIR) + "/kelohub") {
        const std::uint16_t base = free_port_range(24);
        ports_ = {base, static_cast<std::uint16_t>(base + 4), static_cast<std::uint16_t>(base + 14)};
        char tmpl[] = "/tmp/kelo-services-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        dir_ = tmpl;
        std::ofstream cfg(dir_ / "kelohub_cfg.ini");
        cfg << "[server]\nhost_ip = 127.0.0.1\n"
            << "[control_service]\nport = " << ports_.ctrl << "\n"
            << "[sdo_service]\nport_start = " << ports_.sdo_start << "\n"
            << "[pdo_service]\nport_start = " << ports_.pdo_start << "\n"
            << "[device]\nbaudrate = " << baud << "\n";
        cfg.close();
        int in[2];
        if (::pipe(in) != 0) throw std::runtime_error("pipe");
        const std::string log_path = (dir_ / "hub.log").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::close(in[1]);
            if (::chdir(dir_.c_str()) != 0) ::_exit(126);
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        stdin_ = in[1];
        try {
            ctrl_ = std::make_unique<Ctrl_Client>(ports_.ctrl);
        } catch (...) {
            stop(1000ms);
            throw std::runtime_error("kelohub did not start:\n" + log());
        }
    }

    ~Hub_Process() {
        ctrl_.reset();
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Ends the console's input and waits for the hub; the exit status, or -1
    // when it had to be killed.
    int stop(std::chrono::milliseconds wait = 10000ms) {
        if (pid_ <= 0) return status_;
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
        const auto until = Clock::now() + wait;
        int st = 0;
        for (;;) {
            const pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (Clock::now() > until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &st, 0);
                status_ = -1;
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        pid_ = -1;
        return status_;
    }

    std::string command(const std::string& line) { return ctrl_->command(line); }
    const Ports& ports() const { return ports_; }
    pid_t pid() const { return pid_; }
    std::string log() const {
        std::ifstream f(dir_ / "hub.log");
        std::ostringstream text;
        text << f.rdbuf();
        return text.str();
    }

private:
    std::filesystem::path dir_;
    Ports ports_{};
    pid_t pid_ = -1;
    int stdin_ = -1;
    int status_ = -1;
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
