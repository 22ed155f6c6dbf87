// The service sockets of the SDO and PDO services: opening with a large
// receive buffer, the receive chain, and the report of dropped datagrams.
#include "udp_shell.h"

#include <boost/asio/error.hpp>

#if defined(__linux__)
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/types.h>
#endif

#include "rt_serial/logger.h"

namespace Kelohub_Core::Udp_Shell {

using Utility::Log_Level;

std::string endpoint_text(const Endpoint& e) { return e.address().to_string() + ":" + std::to_string(e.port()); }

// Opens the socket for the address family of `local` and binds it. Either step throws on failure,
// which ends the construction of the Service_Socket that asked for it. The result is kept there as
// the receive buffer size.
int open_service_socket(boost::asio::ip::udp::socket& socket, const Endpoint& local) {
    socket.open(local.protocol());
    socket.bind(local);
    boost::system::error_code ec;
    // In this mode a synchronous read with nothing pending fails at once instead of blocking the
    // service thread.
    socket.non_blocking(true, ec);
    return Datagram_Batch::request_receive_buffer(socket, RECEIVE_BUFFER);
}

// Returns true only when it has warned. A size of 0 or less is not judged.
bool warn_if_small_buffer(const std::string& what, const Endpoint& local, int granted) {
    if (granted <= 0 || granted >= RECEIVE_BUFFER) return false;
    KELO_LOG(Log_Level::WARN, what, " [", endpoint_text(local), "]: receive buffer ", granted, " bytes, less than the ",
             RECEIVE_BUFFER, " asked for; a burst of requests may be dropped (raise net.core.rmem_max)");
    return true;
}

std::uint32_t system_drop_count(boost::asio::ip::udp::socket& socket) {
#if defined(__linux__)
    std::uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof info;
    // The kernel sets len to the bytes it filled in. The drop counter is the entry at index 8, so
    // at least 36 bytes are needed; a shorter answer does not contain it and counts as 0.
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_MEMINFO, info, &len) != 0 ||
        len < (SK_MEMINFO_DROPS + 1) * sizeof(std::uint32_t))
        return 0;
    return info[SK_MEMINFO_DROPS];
#else
    (void)socket;
    return 0;
#endif
}

Drop_Report::Drop_Report(std::string what, const Endpoint& local, int buffer_bytes)
    : what_(std::move(what)), local_(endpoint_text(local)), buffer_bytes_(buffer_bytes) {}

// Takes the running total and returns only what is new since the last call, while logging at most
// once a second. Unsigned subtraction survives the wrap: from 4294967290 to 4 gives 10.
std::uint32_t Drop_Report::update(std::uint32_t cumulative, std::chrono::steady_clock::time_point now) {
    const std::uint32_t delta = cumulative - last_;  // the system's counter wraps at 2^32
    last_ = cumulative;
    if (delta == 0 && unreported_ == 0) return 0;
    unreported_ += delta;
    // Drops found within a second of the last log line stay in unreported_ and are added to the
    // next one, which needs a later call to be written.
    if (now - last_log_ < std::chrono::seconds(1)) return delta;
    last_log_ = now;
    KELO_LOG(Log_Level::WARN, what_, " [", local_, "]: ", unreported_,
             " datagrams dropped by the system before they were read (receive buffer ", buffer_bytes_, " bytes)");
    unreported_ = 0;
    return delta;
}

// ---------------------------------------------------------------- service socket

Service_Socket::Service_Socket(boost::asio::io_context& io_context, const boost::asio::ip::address& host,
                               std::uint16_t port, const Kind& kind)
    : socket_(io_context),
      kind_(kind),
      receive_buffer_(open_service_socket(socket_, Endpoint(host, port))),
      local_(socket_.local_endpoint()),
      batch_(BUFFER_SIZE, kind.coalesce && Datagram_Batch::enable_receive_coalescing(socket_)),
      drops_(kind.what, local_, receive_buffer_) {
    // local_ was read back from the bound socket, so the warning names the actual port even if
    // port 0 was asked for.
    warn_if_small_buffer(kind_.what, local_, receive_buffer_);
}

void Service_Socket::log_send_error(const boost::system::error_code& ec, std::size_t n) const {
    // Operations cancelled by closing the socket end with this code, which is no failure to
    // report.
    if (ec == boost::asio::error::operation_aborted) return;
    KELO_LOG_ERROR(std::string("Error sent ") + kind_.traffic + " data: " + ec.message() +
                   "\nBytes sent: " + std::to_string(n));
}

// Called with mutex_ held.
void Service_Socket::udp_receive() {
    // Once closing, no new wait is started, so the chain ends and its reference to this object
    // goes with the last handler.
    if (closing_.load() || !socket_.is_open()) return;
    // Waits for readability only; on_readable does the reading. The captured shared_ptr keeps the
    // object alive until the handler has run, so the object must already be owned by a shared_ptr
    // here.
    socket_.async_wait(boost::asio::ip::udp::socket::wait_read,
                       [self = shared_from_this()](const boost::system::error_code& ec) { self->on_readable(ec); });
}

void Service_Socket::on_readable(const boost::system::error_code& ec) {
    const auto log_receive_error = [this](const boost::system::error_code& e) {
        KELO_LOG_ERROR(std::string("Error recv ") + kind_.traffic + " data: " + e.message() + "\nBytes recvd: 0");
    };
    if (ec) {
        if (ec != boost::asio::error::operation_aborted) log_receive_error(ec);
    } else {
        // Up to the drain limit, in batches read by one call each.
        for (int taken = 0; taken < kind_.drain_limit && !closing_.load();) {
            boost::system::error_code rec;
            std::size_t got = 0;
            {
                std::lock_guard guard(mutex_);  // destroy() closes the socket from a command thread
                // Tested again under the lock, because the socket may have been closed since the
                // loop condition was checked.
                if (closing_.load() || !socket_.is_open()) break;
                // Asks for no more than the rest of the limit: with a limit of 64 and 40 taken, at
                // most 24. The limit lets other work on the same loop have its turn.
                got = batch_.receive(socket_, static_cast<std::size_t>(kind_.drain_limit - taken), rec);
            }
            if (rec) {
                log_receive_error(rec);
                break;
            }
            if (got == 0) break;
            // Runs without mutex_, so handling does not hold up a thread that wants to close the
            // socket. The next receive reuses batch_.
            handle_batch(batch_, got);
            taken += static_cast<int>(got);
        }
        std::uint32_t count = 0;
        {
            std::lock_guard guard(mutex_);
            if (socket_.is_open()) count = system_drop_count(socket_);
        }
        // The total stays above zero after a first drop, so later wake-ups call update even
        // without new drops and a held-back count still gets logged.
        if (count != 0) system_drops_.fetch_add(drops_.update(count, std::chrono::steady_clock::now()));
    }
    // The wait is renewed after errors too, unless the socket is closing. Datagrams left by the
    // drain limit make it complete again at once.
    std::lock_guard guard(mutex_);
    udp_receive();
}

void Service_Socket::handle_batch(Datagram_Batch::Receive_Batch& batch, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) handle_datagram(batch.data(i), batch.size(i), batch.sender(i));
}

void log_new_socket(const char* what, const Endpoint& local) {
    KELO_LOG(Log_Level::INFO, std::string("New ") + what + " on local: " + endpoint_text(local));
}

}  // namespace Kelohub_Core::Udp_Shell
