// The TCP control service: up to eight connections, each read line by line;
// every line goes to the command dispatcher and the reply goes back on the
// same connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>

namespace Kelohub_Core {

class Server;

class CTRL_Service {
public:
    static constexpr std::size_t MAX_REPLY = 8192;
    // A line that grows past this without "\n" closes its connection.
    static constexpr std::size_t MAX_LINE = 64 * 1024;
    // Reply bytes a connection may have waiting to be sent; above this the
    // connection reads no further command until its client has taken them.
    static constexpr std::size_t MAX_PENDING_REPLIES = 64 * 1024;

    class Connection : public std::enable_shared_from_this<Connection> {
    public:
        Connection(std::shared_ptr<boost::asio::ip::tcp::socket> socket, Server& server, std::string local,
                   std::string remote);
        ~Connection();

        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;

        // Starts reading the next line (control thread).
        void tcp_receive();
        // Cancels, shuts down and closes the socket (control thread).
        void close();

        bool is_closed() const { return closed_.load(); }
        // Reply bytes queued and not yet written (control thread).
        std::size_t pending_reply_bytes() const { return pending_bytes_; }
        // "<local address>:<port> <remote address>:<port>"
        std::string describe() const { return local_ + " " + remote_; }

    private:
        void on_receive(const boost::system::error_code& ec, std::size_t bytes);
        // Queues a reply; replies go out one after the other, whole.
        void tcp_transmit(std::string reply);
        void write_next();

        std::shared_ptr<boost::asio::ip::tcp::socket> socket_;
        Server& server_;
        std::string local_;
        std::string remote_;
        std::atomic<bool> closed_{false};
        boost::asio::streambuf line_buffer_{MAX_LINE};
        std::deque<std::string> tx_queue_;
        std::size_t pending_bytes_ = 0;
        bool writing_ = false;
        // Reading is held back while too many reply bytes wait.
        bool receive_held_ = false;
    };

    // Opens, binds and listens on host:port and starts accepting; throws
    // std::runtime_error when the acceptor cannot be set up.
    CTRL_Service(boost::asio::io_context& io_context, Server& server, const boost::asio::ip::address& host,
                 std::uint16_t port, std::uint8_t max_connections = 8);
    ~CTRL_Service();

    CTRL_Service(const CTRL_Service&) = delete;
    CTRL_Service& operator=(const CTRL_Service&) = delete;

    // One accept cycle: sweep closed connections, then accept or wait.
    void start_tcp_accept();
    // Drops the closed connections, then one entry per open connection.
    void list_connections(std::vector<std::string>& out);
    // Closes every connection (on the control thread) and forgets them.
    void close_all_connections();

    std::uint16_t local_port() const { return local_port_; }

private:
    void sweep_locked();
    void on_accept(const boost::system::error_code& ec, std::shared_ptr<boost::asio::ip::tcp::socket> socket);

    Server& server_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::uint8_t max_connections_;
    boost::asio::io_context& io_context_;
    std::mutex mutex_;
    // Paces accepting while the limit is reached or after an accept error.
    boost::asio::steady_timer retry_timer_;
    std::uint16_t local_port_ = 0;
};

}  // namespace Kelohub_Core
