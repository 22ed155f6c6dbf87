// What the files of SocketClient share, and only they: the Asio parts they
// use, the control link and the UDP links the client owns, the receive
// threads' pacing, and the helpers more than one link uses (defined in
// socket_client.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

// Asio's inlined scheduler code trips GCC's null-dereference analysis.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#pragma GCC diagnostic pop

#include "driver/socket_client.h"
#include "send_batch.h"

struct SocketClient::ControlLink {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket sock{io};
    std::atomic<bool> running{false};
    std::atomic<bool> finished{false};  // the receive thread has left its loop
    std::thread thread;
};

struct SocketClient::UdpLink {
    explicit UdpLink(const char* n) : name(n) {}
    const char* name;  // "sdo" or "pdo"
    boost::asio::io_context io;
    boost::asio::ip::udp::socket sock{io};
    // Sends the held SDO requests, a run of one size as one send that the
    // system splits; under the client's _socket_lock.
    Datagram_Batch::Send_Batch send_batch;
    // The system hands over runs of datagrams in pieces (set by the UDP start
    // before the receive thread begins).
    bool coalesced = false;
    std::atomic<bool> running{false};
    std::atomic<bool> finished{false};
    std::thread thread;
};

namespace socket_client_detail {

constexpr int kTcpPollMs = 10;
constexpr int kUdpPollMs = 10;
// Pause of a receive loop after an error, so a lasting fault does not spin.
constexpr auto kErrorPause = std::chrono::milliseconds(100);

// Steady-clock nanoseconds.
std::int64_t steady_ns();
// The system's text of an errno value.
std::string errno_text(int err);
// Poll one descriptor for input; true when readable (or in error, so the
// following read reports it).
bool wait_readable(int fd, int timeout_ms);
// A dotted IPv4 address, or none.
std::optional<boost::asio::ip::address_v4> parse_ipv4(const std::string& text);
// Asks for the calling receive thread's raised priority: a lower niceness
// and the lowest real-time priority, where the system allows them.
void raise_receive_thread(const LoggerPtr& logger, const char* name);

enum class Ended { Joined, Caller, LetGo };
// Waits up to 1 s for a receive thread to leave its loop and joins it. The
// caller's own thread is not waited for; a thread that does not finish in
// time (a callback blocked on the caller) is let go and ends on its own,
// holding its link (and so its socket) until then.
Ended end_thread(std::thread& thread, const std::atomic<bool>& finished);

}  // namespace socket_client_detail
