// Test support for the HMI's hub client: a small in-process fake hub (a TCP
// control port on loopback that records every line with its arrival time and
// answers through a responder), a UDP peer standing in for a mailbox or a
// channel and a recording logger; with them, through hmi_hub_setup.h, a real
// hub process and the HMI's settings files.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logger.h"
#include "hmi_hub_setup.h"

namespace hmi_test {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// A logger that keeps every record.
class RecordingLogger : public Logger {
public:
    struct Record {
        LogLevel level;
        std::string message;
    };
    void write_record(LogLevel level, std::string_view message, const LogOptions&, const Where&,
                      std::string_view) override;
    std::vector<Record> records() const;
    std::vector<std::string> messages(std::optional<LogLevel> level = std::nullopt) const;
    bool contains(const std::string& text, std::optional<LogLevel> level = std::nullopt) const;
    std::size_t count(const std::string& text) const;
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout) const;
    void clear();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<Record> records_;
};

// The control side of a hub on 127.0.0.1 (port chosen at run time).
class FakeHub {
public:
    struct Line {
        std::string text;  // without the "\n"
        Clock::time_point at;
    };
    // Returns the reply to send for one line, or none.
    using Responder = std::function<std::optional<std::string>(const std::string& line)>;

    FakeHub();
    ~FakeHub();
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    int port() const { return port_; }
    void set_responder(Responder responder);
    std::vector<Line> lines() const;
    std::vector<std::string> texts() const;
    std::size_t count(const std::string& text) const;
    bool wait_for_lines(std::size_t n, std::chrono::milliseconds timeout) const;
    bool wait_for_connections(int n, std::chrono::milliseconds timeout) const;
    // Writes a chunk to the current connection as it is.
    void send_raw(const std::string& chunk);
    // Closes the current connection (the listener stays).
    void drop_connection();
    // Aborts the current connection: the client's side gets a reset, not an
    // orderly end. Returns once the reset has gone out.
    void reset_connection();
    // Closes the listener and every connection: the hub is gone.
    void shut_down();
    int connections_accepted() const { return accepted_.load(); }
    // Replies the responder gave and that were written to a connection.
    int replies_sent() const { return replies_.load(); }
    void clear();

private:
    void run();

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> running_{true};
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    int conn_fd_ = -1;
    // Sockets shut down by the test's thread; closed by the hub's thread
    // when it is not waiting on them, so no descriptor it polls is closed
    // (and maybe reused) under it.
    std::vector<int> retired_;
    int retired_closed_ = 0;  // rounds of retired sockets closed
    std::string pending_;
    std::vector<Line> lines_;
    Responder responder_;
    std::atomic<int> accepted_{0};
    std::atomic<int> replies_{0};
};

// A UDP socket on a loopback address (port chosen at run time).
class UdpPeer {
public:
    // Bound to address:port (without address reuse), or to a port the
    // kernel picks; any 127.x.y.z address is this machine's loopback.
    explicit UdpPeer(int port = 0, const std::string& address = "127.0.0.1");
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    int port() const { return port_; }
    int fd() const { return fd_; }  // for sends the helpers here do not make
    void send_to(int port, const Bytes& data) const;
    // One datagram, or none after the time-out; `from_port` gets the sender's port.
    std::optional<Bytes> receive(std::chrono::milliseconds timeout, int* from_port = nullptr) const;

private:
    int fd_ = -1;
    int port_ = 0;
};

// Bytes from "70 20 01 03 00 00".
Bytes hex(const std::string& text);

// Polls `done` every millisecond until it holds or the time-out passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace hmi_test
