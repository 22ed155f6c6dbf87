// What the SDO mailboxes and the PDO channels share: the port numbering of a
// service, the sockets with a receive buffer that holds a burst, a receive
// that takes every datagram waiting at a wake-up, and the rate-limited report
// of datagrams the system dropped before they were read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/udp.hpp>

namespace Kelohub_Core::Udp_Shell {

using Endpoint = boost::asio::ip::udp::endpoint;

// Bytes of receive buffer asked for each service socket: the HMI's status
// sweep sends about a thousand small datagrams at once, and the system
// accounts about a kilobyte per small datagram.
inline constexpr int RECEIVE_BUFFER = 4 * 1024 * 1024;

// "<address>:<port>"
std::string endpoint_text(const Endpoint& e);

// Port numbers handed out upward from the start port, one per mailbox or
// channel; the 16-bit counter wraps past 65535 to 0, which stands for the
// start port again. Not locked: its service's mutex guards it.
class Port_Counter {
public:
    explicit Port_Counter(std::uint16_t start) : start_(start), next_(start) {}
    std::uint16_t take() {
        const std::uint16_t port = peek();
        next_ = static_cast<std::uint16_t>(port + 1);
        return port;
    }
    std::uint16_t peek() const { return next_ != 0 ? next_ : start_; }

private:
    std::uint16_t start_;
    std::uint16_t next_;
};

// Opens `socket` for `local`'s family, binds it (no address reuse) and gives
// it the large receive buffer: forced past the system's cap where the process
// may (CAP_NET_ADMIN), else as much as the cap allows. Returns the buffer the
// system granted, in bytes as it reports them. Throws the I/O library's error
// when the socket cannot be opened or bound.
int open_service_socket(boost::asio::ip::udp::socket& socket, const Endpoint& local);

// Logs WARN once when the system granted `granted` bytes of receive buffer
// (as it reports them), less than RECEIVE_BUFFER: "<what> [<address>:<port>]:
// receive buffer <granted> bytes, less than the <wanted> asked for; a burst
// of requests may be dropped (raise net.core.rmem_max)". Nothing for 0 (the
// system did not tell). Returns whether it logged.
bool warn_if_small_buffer(const std::string& what, const Endpoint& local, int granted);

// One datagram that is waiting now, without blocking, into `buffer` (a longer
// datagram is cut to `capacity`): its length; empty when none waits. A receive
// error is set in `ec` (and empty returned).
std::optional<std::size_t> receive_waiting(boost::asio::ip::udp::socket& socket, std::uint8_t* buffer,
                                           std::size_t capacity, Endpoint& sender, boost::system::error_code& ec);

// The system's count of datagrams this socket has dropped so far (its
// receive buffer was full); 0 where the system does not tell.
std::uint32_t system_drop_count(boost::asio::ip::udp::socket& socket);

// Counts what the system reports as dropped and logs it at most once per
// second: "<what> [<address>:<port>]: <n> datagrams dropped by the system
// before they were read (receive buffer <b> bytes)".
class Drop_Report {
public:
    Drop_Report(std::string what, const Endpoint& local, int buffer_bytes);
    // The socket's cumulative drop count as last reported by the system;
    // returns the datagrams dropped since the previous call.
    std::uint32_t update(std::uint32_t cumulative, std::chrono::steady_clock::time_point now);

private:
    std::string what_;
    std::string local_;
    int buffer_bytes_;
    std::uint32_t last_ = 0;
    std::uint64_t unreported_ = 0;
    std::chrono::steady_clock::time_point last_log_{};
};

}  // namespace Kelohub_Core::Udp_Shell
