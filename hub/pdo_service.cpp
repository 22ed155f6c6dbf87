// The PDO channels: each takes a client's RPDO datagrams into its device's
// staged data and sends the TPDO answers back; the service keeps the channels.
#include "pdo_service.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "device.h"
#include "endpoint.h"
#include "rt_serial/logger.h"

namespace Kelohub_Core {

namespace {

using Udp_Shell::endpoint_text;

bool same_endpoint(const boost::asio::ip::udp::endpoint& a, const boost::asio::ip::udp::endpoint& b) {
    return Endpoint_Allowed::Endpoint_Equal{}(a, b);
}

bool serves_or_has_port(const PDO_Service::Channel& ch, const Device* device, std::uint16_t port) {
    return ch.serves(device) || (port != 0 && ch.local_port() == port);
}

}  // namespace

// ---------------------------------------------------------------- counters

void PDO_Service::Channel::PDO_Diagnostics_::clear() {
    rpdo_total.store(0);
    tpdo_total.store(0);
    rpdo_synced.store(0);
    rpdo_bytes.store(0);
    tpdo_bytes.store(0);
    tpdo_dropped.store(0);
}

PDO_Service::Channel::PDO_Diagnostics_::Copy PDO_Service::Channel::PDO_Diagnostics_::get_copy() const {
    return Copy{rpdo_total.load(), tpdo_total.load(), rpdo_synced.load(),
                rpdo_bytes.load(), tpdo_bytes.load(), tpdo_dropped.load()};
}

// ---------------------------------------------------------------- channel

void PDO_Service::Channel::TPDO_Read_Handler::operator()(const std::uint8_t* data, std::size_t length) {
    channel->send_tpdo(data, length);
}

PDO_Service::Channel::Channel(boost::asio::io_context& io_context, const boost::asio::ip::address& host,
                              std::uint16_t port, const Endpoint& remote, const std::shared_ptr<Device>& device)
    : Service_Socket(io_context, host, port, Kind{"PDO channel", "udp-pdo", DRAIN_LIMIT}),
      device_(device),
      device_id_(device.get()),
      // A share of the session that keeps its device alive until destroy().
      session_(device ? std::shared_ptr<Session>(device, &device->session) : nullptr),
      remote_(remote) {
    diagnostics_.clear();
}

PDO_Service::Channel::~Channel() {
    try {
        destroy();
    } catch (const std::exception& e) {
        KELO_LOG_ERROR(std::string("Error closing pdo channel: ") + e.what());
    }
}

bool PDO_Service::Channel::serves(const Device* device) const {
    return device != nullptr && device == device_id_ && !device_.expired();
}

bool PDO_Service::Channel::occupied(const Endpoint& remote, const Device* device) const {
    return same_endpoint(remote_, remote) || serves(device);
}

void PDO_Service::Channel::open() {
    std::shared_ptr<Session> session;
    {
        std::lock_guard guard(mutex_);
        if (destroyed_) return;
        session = session_;
    }
    closing_.store(false);
    if (session) session->set_tpdo_sync_read_handler(tpdo_handler_);
    std::lock_guard guard(mutex_);
    udp_receive();
}

void PDO_Service::Channel::destroy() {
    std::shared_ptr<Session> session;
    {
        std::lock_guard guard(mutex_);
        if (destroyed_) return;
        closing_.store(true);
        session = session_;
    }
    // Not under mutex_: the session may be inside the reader, which takes it.
    // Once the reset returns the session never calls this channel again.
    if (session) session->reset_tpdo_sync_read_handler();
    std::lock_guard guard(mutex_);
    destroyed_ = true;
    waiting_count_ = 0;
    session_.reset();
    if (socket_.is_open()) {
        socket_.cancel();
        socket_.close();
    }
}

void PDO_Service::Channel::handle_datagram(const std::uint8_t* data, std::size_t n, const Endpoint& sender) {
    if (!same_endpoint(sender, remote_)) return;
    std::lock_guard guard(mutex_);
    if (closing_.load() || !session_) return;
    if (n >= 1 && n <= MAX_RPDO) {
        session_->stage_rpdo(data, n);
        diagnostics_.rpdo_synced.fetch_add(1);
    }
    diagnostics_.rpdo_total.fetch_add(1);
    diagnostics_.rpdo_bytes.fetch_add(n);
}

void PDO_Service::Channel::send_tpdo(const std::uint8_t* data, std::size_t length) {
    std::lock_guard guard(mutex_);
    if (closing_.load() || !socket_.is_open()) return;
    length = std::min(length, BUFFER_SIZE);
    if (send_pending_) {
        // The buffer of the pending send stays untouched; the answer waits
        // behind those already waiting. Only when as many wait as the queue
        // holds does the oldest go, counted.
        if (waiting_count_ == TPDO_WAITING) {
            waiting_first_ = (waiting_first_ + 1) % TPDO_WAITING;
            --waiting_count_;
            diagnostics_.tpdo_dropped.fetch_add(1);
        }
        Waiting& slot = waiting_[(waiting_first_ + waiting_count_) % TPDO_WAITING];
        std::memcpy(slot.bytes.data(), data, length);
        slot.length = length;
        ++waiting_count_;
        return;
    }
    std::memcpy(tx_buffer_.data(), data, length);
    udp_transmit(length);
}

// Called with mutex_ held.
void PDO_Service::Channel::udp_transmit(std::size_t n) {
    auto self = std::static_pointer_cast<Channel>(weak_from_this().lock());
    if (!self) return;  // the channel is being released
    send_pending_ = true;
    socket_.async_send_to(
        boost::asio::buffer(tx_buffer_.data(), n), remote_,
        [self = std::move(self)](const boost::system::error_code& ec, std::size_t sent) { self->on_sent(ec, sent); });
}

void PDO_Service::Channel::on_sent(const boost::system::error_code& ec, std::size_t n) {
    if (!ec) {
        diagnostics_.tpdo_total.fetch_add(1);
        diagnostics_.tpdo_bytes.fetch_add(n);
    } else {
        log_send_error(ec, n);
    }
    std::lock_guard guard(mutex_);
    send_pending_ = false;
    if (waiting_count_ == 0 || closing_.load() || !socket_.is_open()) return;
    const Waiting& next = waiting_[waiting_first_];
    waiting_first_ = (waiting_first_ + 1) % TPDO_WAITING;
    --waiting_count_;
    std::memcpy(tx_buffer_.data(), next.bytes.data(), next.length);
    udp_transmit(next.length);
}

// ---------------------------------------------------------------- service

PDO_Service::PDO_Service(boost::asio::io_context& io_context, const boost::asio::ip::address& host,
                         std::uint16_t port_start)
    : channels_(io_context, host, port_start) {}

PDO_Service::~PDO_Service() {
    try {
        remove_all_channels();
    } catch (const std::exception& e) {
        KELO_LOG_ERROR(std::string("Error closing pdo channels: ") + e.what());
    }
}

std::uint16_t PDO_Service::add_channel(const Endpoint& remote, const std::shared_ptr<Device>& device) {
    if (!device) return 0;
    // The channel's socket is of the host's family: a remote it cannot send
    // to would fail on every TPDO datagram, so it is refused here.
    if (remote.port() == 0 || remote.address().is_v4() != channels_.host().is_v4()) return 0;
    // Once open, the session delivers TPDO data to the channel.
    const auto channel = channels_.add(
        "pdo channel", [&](const Channel& ch) { return ch.occupied(remote, device.get()); }, remote, device);
    return channel ? channel->local_port() : 0;
}

std::shared_ptr<PDO_Service::Channel> PDO_Service::get_channel(const Device* device, std::uint16_t port) {
    return channels_.find([&](const Channel& ch) { return serves_or_has_port(ch, device, port); });
}

bool PDO_Service::remove_channel(const Device* device, std::uint16_t port) {
    return channels_.remove([&](const Channel& ch) { return serves_or_has_port(ch, device, port); });
}

void PDO_Service::remove_all_channels() { channels_.remove_all(); }

void PDO_Service::list_channels(std::vector<std::string>& out) {
    channels_.for_each([&](const Channel& ch) {
        out.push_back(endpoint_text(ch.local_endpoint()) + " " + endpoint_text(ch.remote_endpoint()));
    });
}

std::size_t PDO_Service::channel_count() { return channels_.size(); }

}  // namespace Kelohub_Core
