// What the SDO mailboxes and the PDO channels share: the port numbering of a
// service and its list of sockets, the sockets with a receive buffer that
// holds a burst, the receive chain that takes every datagram waiting at a
// wake-up, and the rate-limited report of datagrams the system dropped before
// they were read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "receive_batch.h"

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

// The shell of one mailbox or channel: its socket, bound on construction with
// the large receive buffer, the `closing` flag, and the receive chain, which
// waits until the socket is readable, then hands every datagram waiting there
// to `handle_datagram` and counts what the system dropped. Always held through
// shared ownership; each pending operation holds a share, so the object lives
// until its last pending operation has ended.
//
// Threads: the receive chain runs on the service thread (its first step on the
// command thread that opens the object); `mutex_` guards the socket against
// the command threads' close and the derived class's other users.
class Service_Socket : public std::enable_shared_from_this<Service_Socket> {
public:
    // Bytes of one datagram's buffer; a longer datagram is cut to it.
    static constexpr std::size_t BUFFER_SIZE = 1024;

    virtual ~Service_Socket() = default;
    Service_Socket(const Service_Socket&) = delete;
    Service_Socket& operator=(const Service_Socket&) = delete;

    std::uint16_t local_port() const { return local_.port(); }
    const Endpoint& local_endpoint() const { return local_; }
    bool is_closing() const { return closing_.load(); }
    // Datagrams the system dropped before they were read.
    std::uint64_t system_drops() const { return system_drops_.load(); }
    // Receive buffer the system granted the socket, in bytes.
    int receive_buffer() const { return receive_buffer_; }

    // The intake of one received datagram (service thread). Public for the
    // fuzzer and tests.
    virtual void handle_datagram(const std::uint8_t* data, std::size_t n, const Endpoint& sender) = 0;
    // The intake of the datagrams [0, n) of a batch just read, in order
    // (service thread): handle_datagram for each unless the kind takes a
    // batch at once. It may change the batch's bytes.
    virtual void handle_batch(Datagram_Batch::Receive_Batch& batch, std::size_t n);

protected:
    // What tells one kind of socket apart: `what` names it in the warnings
    // ("SDO mailbox"), `traffic` in the receive and send errors ("udp-sdo");
    // `drain_limit` datagrams at most are taken at one wake-up; `coalesce`:
    // bursts of datagrams from one sender (the status sweep's requests) are
    // taken from the system in pieces where it can.
    struct Kind {
        const char* what;
        const char* traffic;
        int drain_limit;
        bool coalesce = false;
    };

    // Opens the socket bound to host:port; throws the I/O library's error
    // when it cannot.
    Service_Socket(boost::asio::io_context& io_context, const boost::asio::ip::address& host, std::uint16_t port,
                   const Kind& kind);

    // A share of this object as the derived class.
    template <class Derived>
    std::shared_ptr<Derived> share() {
        return std::static_pointer_cast<Derived>(shared_from_this());
    }

    // Called with mutex_ held: starts the next wait of the receive chain,
    // unless the object is closing or its socket closed.
    void udp_receive();
    // Logs a failed send at ERROR, "Error sent <traffic> data: <text>\nBytes
    // sent: <n>"; nothing for an aborted one.
    void log_send_error(const boost::system::error_code& ec, std::size_t n) const;

    mutable std::mutex mutex_;
    boost::asio::ip::udp::socket socket_;
    std::atomic<bool> closing_{true};

private:
    void on_readable(const boost::system::error_code& ec);

    const Kind kind_;
    const int receive_buffer_;
    const Endpoint local_;
    // The receive chain's own (service thread).
    Datagram_Batch::Receive_Batch batch_;
    Drop_Report drops_;
    std::atomic<std::uint64_t> system_drops_{0};
};

// Logs at INFO "New <what> on local: <address>:<port>".
void log_new_socket(const char* what, const Endpoint& local);

// The mailboxes or channels of one service, in the order of creation, and the
// counter their ports are taken from. Every operation holds the list's mutex
// for its whole run; none is called from datagram handling. `Socket` is made
// from (io_context, host, port, args...) and has open() and destroy() (which
// throws when its close fails).
template <class Socket>
class Socket_List {
public:
    Socket_List(boost::asio::io_context& io_context, const boost::asio::ip::address& host, std::uint16_t port_start)
        : io_context_(io_context), host_(host), ports_(port_start) {}

    const boost::asio::ip::address& host() const { return host_; }

    // Empty, making nothing, when `taken` holds for a listed socket. Else
    // makes one on the next port, logs "New <what> on local: ...", lists it
    // and opens it. When the socket cannot be made the exception leaves with
    // nothing listed and the port number used up.
    template <class Taken, class... Args>
    std::shared_ptr<Socket> add(const char* what, Taken taken, const Args&... args) {
        std::lock_guard guard(mutex_);
        for (const auto& s : list_)
            if (taken(*s)) return {};
        const std::uint16_t port = ports_.take();
        auto socket = std::make_shared<Socket>(io_context_, host_, port, args...);
        log_new_socket(what, socket->local_endpoint());
        list_.push_back(socket);
        socket->open();
        return socket;
    }
    // The first socket `match` holds for, or empty.
    template <class Match>
    std::shared_ptr<Socket> find(Match match) {
        std::lock_guard guard(mutex_);
        for (const auto& s : list_)
            if (match(*s)) return s;
        return {};
    }
    // Destroys the first socket `match` holds for and takes it out of the
    // list; a failed close leaves it listed. False when none matches.
    template <class Match>
    bool remove(Match match) {
        std::lock_guard guard(mutex_);
        for (auto it = list_.begin(); it != list_.end(); ++it) {
            if (match(**it)) {
                (*it)->destroy();
                list_.erase(it);
                return true;
            }
        }
        return false;
    }
    // Destroys every socket in list order, then empties the list; a failed
    // close leaves with the list not yet emptied.
    void remove_all() {
        std::lock_guard guard(mutex_);
        for (const auto& s : list_) s->destroy();
        list_.clear();
    }
    // `each` for every socket in list order.
    template <class Each>
    void for_each(Each each) {
        std::lock_guard guard(mutex_);
        for (const auto& s : list_) each(*s);
    }
    std::size_t size() {
        std::lock_guard guard(mutex_);
        return list_.size();
    }
    // The port the next socket takes.
    std::uint16_t peek_port() {
        std::lock_guard guard(mutex_);
        return ports_.peek();
    }

private:
    std::vector<std::shared_ptr<Socket>> list_;
    boost::asio::io_context& io_context_;
    const boost::asio::ip::address host_;
    Port_Counter ports_;  // guarded by mutex_
    std::mutex mutex_;
};

}  // namespace Kelohub_Core::Udp_Shell
