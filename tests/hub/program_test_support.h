// Helpers for the tests of the kelohub program: a kelohub process in a
// temporary working folder with its own kelohub_cfg.ini and free ports, and a
// small blocking TCP client for its control port (loopback only).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hub_process.h"

namespace kelo_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline std::string hub_path() { return std::string(KELO_HUB_DIR) + "/kelohub"; }

// A port free for TCP and UDP, reserved against the other test processes.
inline std::uint16_t free_port() { return hub_test::free_port_range(1); }

using hub_test::Temp_Dir;

// The output of one pipe, gathered by a thread.
class Pipe_Reader {
public:
    explicit Pipe_Reader(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~Pipe_Reader() {
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    std::string text() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    // Waits until the text holds `needle` (from `from` on); its position or npos.
    std::size_t wait_for(const std::string& needle, std::chrono::milliseconds timeout, std::size_t from = 0) const {
        std::unique_lock<std::mutex> lock(mutex_);
        std::size_t at = std::string::npos;
        changed_.wait_for(lock, timeout, [&] {
            at = text_.find(needle, from);
            return at != std::string::npos || ended_;
        });
        return text_.find(needle, from);
    }
    void wait_end(std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return ended_; });
    }

private:
    void run() {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            std::lock_guard<std::mutex> lock(mutex_);
            text_.append(buf, static_cast<std::size_t>(n));
            changed_.notify_all();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    int fd_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string text_;
    bool ended_ = false;
    std::thread thread_;
};

struct Hub_Ports {
    std::uint16_t ctrl = 0;
    std::uint16_t sdo = 0;
    std::uint16_t pdo = 0;
};

inline std::string config_text(const Hub_Ports& ports, const std::string& extra = {}) {
    return "[server]\nhost_ip = 127.0.0.1\n"
           "[control_service]\nport = " +
           std::to_string(ports.ctrl) +
           "\n"
           "[sdo_service]\nport_start = " +
           std::to_string(ports.sdo) +
           "\n"
           "[pdo_service]\nport_start = " +
           std::to_string(ports.pdo) + "\n" + extra;
}

// One kelohub process: standard input a pipe held open until close_stdin(),
// standard output and error gathered.
class Hub_Process {
public:
    // Starts kelohub in a fresh folder; `config` is written as its
    // kelohub_cfg.ini unless it is empty (then the folder has none).
    explicit Hub_Process(const std::vector<std::string>& args = {}, std::optional<std::string> config = {}) {
        if (!config) {
            ports_ = {free_port(), free_port(), free_port()};
            config = config_text(ports_);
        }
        if (!config->empty()) std::ofstream(dir_.path() / "kelohub_cfg.ini") << *config;
        start(args);
    }
    ~Hub_Process() {
        close_stdin();
        if (!exited_) {
            if (!wait_exit(5s)) {
                ::kill(pid_, SIGKILL);
                wait_exit(5s);
            }
        }
    }

    const Hub_Ports& ports() const { return ports_; }
    const fs::path& dir() const { return dir_.path(); }
    Pipe_Reader& out() { return *out_; }
    Pipe_Reader& err() { return *err_; }

    bool wait_ready(std::chrono::milliseconds timeout = 10s) {
        return out_->wait_for("Control Service started!", timeout) != std::string::npos;
    }
    void write_stdin(const std::string& text) {
        if (in_fd_ >= 0) (void)!::write(in_fd_, text.data(), text.size());
    }
    void close_stdin() {
        if (in_fd_ >= 0) {
            ::close(in_fd_);
            in_fd_ = -1;
        }
    }
    // The exit status, once the process has ended within the time.
    bool wait_exit(std::chrono::milliseconds timeout) {
        if (!exited_) {
            const auto status = hub_test::wait_exit(pid_, timeout);
            if (!status) return false;
            exited_ = true;
            status_ = *status;
        }
        out_->wait_end(10s);
        err_->wait_end(10s);
        return true;
    }
    int status() const { return status_; }
    pid_t pid() const { return pid_; }

private:
    void start(const std::vector<std::string>& args) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
            throw std::runtime_error("pipe failed");
        pid_ = hub_test::spawn(hub_path(), args, dir_.path(), in[0], out[1], err[1]);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        in_fd_ = in[1];
        out_ = std::make_unique<Pipe_Reader>(out[0]);
        err_ = std::make_unique<Pipe_Reader>(err[0]);
    }

    Temp_Dir dir_;
    Hub_Ports ports_;
    pid_t pid_ = -1;
    int in_fd_ = -1;
    std::unique_ptr<Pipe_Reader> out_;
    std::unique_ptr<Pipe_Reader> err_;
    bool exited_ = false;
    int status_ = -1;
};

// A blocking TCP client of the control port.
class Ctrl_Client {
public:
    explicit Ctrl_Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = hub_test::loopback(port);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Ctrl_Client() { close(); }
    Ctrl_Client(const Ctrl_Client&) = delete;
    Ctrl_Client& operator=(const Ctrl_Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    bool send(const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Everything that arrives until `quiet` passes without new bytes (or
    // `timeout` in all, or the peer closes).
    std::string read_all(std::chrono::milliseconds quiet = 300ms, std::chrono::milliseconds timeout = 5s) {
        std::string text;
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until && receive(text, quiet) > 0) {
        }
        return text;
    }
    // Reads until the text ends with `tail` (or the time runs out).
    std::string read_until_tail(const std::string& tail, std::chrono::milliseconds timeout = 5s) {
        std::string text;
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until && !ends_with(text, tail) && receive(text, 50ms) >= 0) {
        }
        return text;
    }
    // At least `n` bytes, then whatever follows within `settle`.
    std::string read_at_least(std::size_t n, std::chrono::milliseconds timeout = 5s,
                              std::chrono::milliseconds settle = 30ms) {
        std::string text;
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (text.size() < n && std::chrono::steady_clock::now() < until)
            if (receive(text, 50ms) < 0) return text;
        return text + read_all(settle, settle * 4);
    }
    // One command line and its whole reply: the line is followed by two
    // lines whose known answers, one after the other, mark the end of the
    // reply (no reply of a single line ends with both).
    std::string command(const std::string& line, std::chrono::milliseconds timeout = 10s) {
        static const std::string sentinel = "USAGE: help\r\n>-WRONG FORMAT\r\nUSAGE: lsdev\r\n>-WRONG FORMAT\r\n";
        send(line + "\nhelp x\nlsdev x\n");
        const std::string text = read_until_tail(sentinel, timeout);
        if (!ends_with(text, sentinel)) return text + " (no end of reply)";
        return text.substr(0, text.size() - sentinel.size());
    }
    // Everything until the peer closes the connection (or the time runs out).
    std::string read_until_closed(std::chrono::milliseconds timeout = 10s) {
        std::string text;
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!peer_closed_ && std::chrono::steady_clock::now() < until && receive(text, 50ms) >= 0) {
        }
        return text;
    }
    bool peer_closed() const { return peer_closed_; }

private:
    static bool ends_with(const std::string& text, const std::string& tail) {
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    }
    // Waits up to `wait` for bytes and appends what one receive gives: their
    // count, 0 when none came, -1 when the peer has closed.
    ssize_t receive(std::string& text, std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return 0;
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            peer_closed_ = true;
            return -1;
        }
        text.append(buf, static_cast<std::size_t>(n));
        return n;
    }

    int fd_ = -1;
    bool peer_closed_ = false;
};

}  // namespace kelo_test
