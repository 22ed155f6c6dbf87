// The TCP control service: each connection reads command lines and writes
// their replies in turn; the service accepts new connections and closes them.
#include "ctrl_service.h"

#include <chrono>
#include <exception>
#include <future>
#include <shared_mutex>
#include <stdexcept>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "console.h"
#include "rt_serial/logger.h"
#include "server.h"

namespace Kelohub_Core {

using boost::asio::ip::tcp;
using Utility::Log_Level;

namespace {

std::string endpoint_text(const tcp::endpoint& ep) {
    return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

// ---- Connection ----------------------------------------------------------------

CTRL_Service::Connection::Connection(std::shared_ptr<tcp::socket> socket, Server& server, std::string local,
                                     std::string remote)
    : socket_(std::move(socket)), server_(server), local_(std::move(local)), remote_(std::move(remote)) {}

CTRL_Service::Connection::~Connection() { close(); }

void CTRL_Service::Connection::tcp_receive() {
    if (!socket_->is_open()) return;
    auto self = shared_from_this();
    boost::asio::async_read_until(
        *socket_, line_buffer_, '\n',
        [self](const boost::system::error_code& ec, std::size_t bytes) { self->on_receive(ec, bytes); });
}

void CTRL_Service::Connection::on_receive(const boost::system::error_code& ec, std::size_t bytes) {
    if (ec == boost::asio::error::not_found) {
        // The line buffer is full and still holds no "\n".
        closed_ = true;
        KELO_LOG_ERROR("Ctrl connection [" + remote_ + "] sent a line longer than " + std::to_string(MAX_LINE) +
                       " bytes, closing it");
        close();
        return;
    }
    if (ec) {
        closed_ = true;
        KELO_LOG_ERROR("Error recv ctrl-tcp data: " + ec.message() + "\nBytes recvd: " + std::to_string(bytes));
        return;
    }
    const auto data = line_buffer_.data();
    std::string line(boost::asio::buffers_begin(data), boost::asio::buffers_begin(data) + bytes);
    line_buffer_.consume(bytes);

    std::string reply;
    {
        std::shared_lock<std::shared_mutex> gate(server_.command_gate());
        if (server_.stopping()) {
            // The hub is shutting down: nothing more is run for this client.
            closed_ = true;
            return;
        }
        CMD_Line::Console::cmd_parser(line, reply, server_);
    }
    if (reply.size() > MAX_REPLY) reply.resize(MAX_REPLY);
    if (!reply.empty() && socket_->is_open()) tcp_transmit(std::move(reply));
    // A client that sends commands without reading the replies would make
    // them pile up here: the next line is read once the client has taken
    // enough of them (the write completion resumes reading).
    if (pending_bytes_ > MAX_PENDING_REPLIES) {
        receive_held_ = true;
        return;
    }
    tcp_receive();
}

void CTRL_Service::Connection::tcp_transmit(std::string reply) {
    pending_bytes_ += reply.size();
    tx_queue_.push_back(std::move(reply));
    if (!writing_) write_next();
}

void CTRL_Service::Connection::write_next() {
    if (tx_queue_.empty() || !socket_->is_open()) {
        writing_ = false;
        tx_queue_.clear();
        pending_bytes_ = 0;
        if (receive_held_ && !closed_) {
            receive_held_ = false;
            tcp_receive();
        }
        return;
    }
    writing_ = true;
    auto self = shared_from_this();
    boost::asio::async_write(
        *socket_, boost::asio::buffer(tx_queue_.front()),
        [self](const boost::system::error_code& ec, std::size_t bytes) {
            if (ec) {
                // A failed write ends the connection: its peer is gone, so no
                // more of its lines are run (they could not be answered) and
                // the next sweep drops it. Waiting for a failed receive to
                // mark it is not enough: lines already buffered keep the
                // reading busy, or reading is held back and never fails.
                // Marked before the error is logged.
                self->closed_ = true;
                KELO_LOG_ERROR("Error sent ctrl-tcp data: " + ec.message() + "\nBytes sent: " + std::to_string(bytes));
                self->tx_queue_.clear();
                self->pending_bytes_ = 0;
                self->writing_ = false;
                self->close();
                return;
            }
            self->pending_bytes_ -= self->tx_queue_.front().size();
            self->tx_queue_.pop_front();
            if (self->receive_held_ && !self->closed_ && self->pending_bytes_ <= MAX_PENDING_REPLIES / 2) {
                self->receive_held_ = false;
                self->tcp_receive();
            }
            self->write_next();
        });
}

void CTRL_Service::Connection::close() {
    if (!socket_ || !socket_->is_open()) return;
    boost::system::error_code ec;
    socket_->cancel(ec);
    socket_->shutdown(tcp::socket::shutdown_both, ec);
    if (ec && ec != boost::asio::error::not_connected) KELO_LOG_ERROR("Error during socket shutdown: " + ec.message());
    socket_->close(ec);
    if (ec) KELO_LOG_ERROR("Error during socket close: " + ec.message());
    KELO_LOG(Log_Level::INFO, std::string("A ctrl socket closed!"));
}

// ---- CTRL_Service -----------------------------------------------------------------

CTRL_Service::CTRL_Service(boost::asio::io_context& io_context, Server& server, const boost::asio::ip::address& host,
                           std::uint16_t port, std::uint8_t max_connections)
    : server_(server),
      acceptor_(io_context),
      max_connections_(max_connections),
      io_context_(io_context),
      retry_timer_(io_context) {
    const tcp::endpoint endpoint(host, port);
    const auto fail = [this](const std::string& what, const boost::system::error_code& ec) {
        if (acceptor_.is_open()) {
            boost::system::error_code close_ec;
            acceptor_.close(close_ec);
            if (close_ec) KELO_LOG_ERROR("Error closing acceptor during cleanup: " + close_ec.message());
        }
        throw std::runtime_error(what + ec.message());
    };
    boost::system::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) fail("Error opening acceptor: ", ec);
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) fail("Error setting reuse_address: ", ec);
    acceptor_.bind(endpoint, ec);
    if (ec) fail("Error binding acceptor: ", ec);
    acceptor_.listen(tcp::socket::max_listen_connections, ec);
    if (ec) fail("Error starting to listen: ", ec);
    local_port_ = acceptor_.local_endpoint(ec).port();
    start_tcp_accept();
    KELO_LOG(Log_Level::INFO, std::string("Starting TCP Control accept..."));
}

CTRL_Service::~CTRL_Service() {
    close_all_connections();
    boost::system::error_code ec;
    retry_timer_.cancel();
    acceptor_.close(ec);
}

void CTRL_Service::sweep_locked() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (!*it || (*it)->is_closed()) {
            it = connections_.erase(it);
            KELO_LOG(Log_Level::INFO, std::string("A ctrl connection removed!"));
        } else {
            ++it;
        }
    }
}

void CTRL_Service::start_tcp_accept() {
    std::lock_guard<std::mutex> lock(mutex_);
    sweep_locked();
    if (!acceptor_.is_open()) return;
    if (connections_.size() >= max_connections_) {
        retry_timer_.expires_after(std::chrono::milliseconds(100));
        retry_timer_.async_wait([this](const boost::system::error_code& ec) {
            if (!ec) start_tcp_accept();
        });
        return;
    }
    auto socket = std::make_shared<tcp::socket>(io_context_);
    acceptor_.async_accept(*socket, [this, socket](const boost::system::error_code& ec) { on_accept(ec, socket); });
}

void CTRL_Service::on_accept(const boost::system::error_code& ec, std::shared_ptr<tcp::socket> socket) {
    if (ec == boost::asio::error::operation_aborted) return;
    if (ec) {
        // Back off instead of spinning on a persistent error (no descriptors left).
        std::lock_guard<std::mutex> lock(mutex_);
        retry_timer_.expires_after(std::chrono::milliseconds(100));
        retry_timer_.async_wait([this](const boost::system::error_code& e) {
            if (!e) start_tcp_accept();
        });
        return;
    }
    boost::system::error_code local_ec;
    boost::system::error_code remote_ec;
    const auto local = socket->local_endpoint(local_ec);
    const auto remote = socket->remote_endpoint(remote_ec);
    if (local_ec || remote_ec) {
        // The peer is already gone: drop the socket and go on accepting.
        boost::system::error_code ignored;
        socket->close(ignored);
    } else {
        // Replies go out at once: a client that pipelines commands must not
        // wait for the delayed acknowledgement of the previous reply.
        boost::system::error_code nodelay_ec;
        socket->set_option(tcp::no_delay(true), nodelay_ec);
        std::lock_guard<std::mutex> lock(mutex_);
        auto connection = std::make_shared<Connection>(socket, server_, endpoint_text(local), endpoint_text(remote));
        connection->tcp_receive();
        connections_.push_back(connection);
        KELO_LOG(Log_Level::INFO, "New remote control connection: " + endpoint_text(remote));
    }
    start_tcp_accept();
}

void CTRL_Service::list_connections(std::vector<std::string>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    sweep_locked();
    for (const auto& c : connections_) out.push_back(c->describe());
}

void CTRL_Service::close_all_connections() {
    const auto work = [this] {
        std::vector<std::shared_ptr<Connection>> taken;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            taken.swap(connections_);
        }
        for (const auto& c : taken) c->close();
    };
    if (io_context_.get_executor().running_in_this_thread() || io_context_.stopped()) {
        work();
        return;
    }
    // The sockets belong to the control thread: close them there.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    boost::asio::post(io_context_, [work, done] {
        work();
        done->set_value();
    });
    if (finished.wait_for(std::chrono::seconds(2)) != std::future_status::ready) work();
}

}  // namespace Kelohub_Core
