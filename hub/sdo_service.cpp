#include "sdo_service.h"

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "device.h"
#include "rt_serial/logger.h"
#include "rt_serial/spb_queue.h"

namespace Kelohub_Core {

namespace {

using Utility::Log_Level;

using Udp_Shell::endpoint_text;

bool request_command(std::uint8_t c) { return (c & 0xE0) == 0x60 || c == 0xF0; }
bool answer_command(std::uint8_t c) { return (c & 0xE0) == 0x60 || c == 0xF1; }

}  // namespace

// ---------------------------------------------------------------- counters

void SDO_Service::Mailbox::SDO_Diagnostics_::clear() {
    rx_sdo.store(0);
    tx_sdo.store(0);
    rx_sdo_bytes.store(0);
    tx_sdo_bytes.store(0);
}

SDO_Service::Mailbox::SDO_Diagnostics_::Copy SDO_Service::Mailbox::SDO_Diagnostics_::get_copy() const {
    return Copy{rx_sdo.load(), tx_sdo.load(), rx_sdo_bytes.load(), tx_sdo_bytes.load()};
}

// ---------------------------------------------------------------- mailbox

SDO_Service::Mailbox::Mailbox(boost::asio::io_context& io_context, const boost::asio::ip::address& host,
                              std::uint16_t port, const std::shared_ptr<Device>& device)
    : socket_(io_context),
      device_(device),
      device_id_(device.get()),
      tx_queue_(device ? device->tx_queue : nullptr),
      rx_queue_(device ? device->rx_queue : nullptr),
      destination_(boost::asio::ip::address_v4::any(), 0),
      sender_(boost::asio::ip::address_v4::any(), 0),
      drops_("SDO mailbox", Endpoint(host, port), 0) {
    const Endpoint local(host, port);
    receive_buffer_ = Udp_Shell::open_service_socket(socket_, local);
    local_ = socket_.local_endpoint();
    drops_ = Udp_Shell::Drop_Report("SDO mailbox", local_, receive_buffer_);
    Udp_Shell::warn_if_small_buffer("SDO mailbox", local_, receive_buffer_);
}

SDO_Service::Mailbox::~Mailbox() {
    closing_.store(true);
    boost::system::error_code ec;
    if (socket_.is_open()) socket_.close(ec);
}

bool SDO_Service::Mailbox::serves(const Device* device) const {
    return device != nullptr && device == device_id_ && !device_.expired();
}

void SDO_Service::Mailbox::open() {
    std::lock_guard guard(mutex_);
    closing_.store(false);
    // An answer queued from now on wakes the transmit chain.
    if (rx_queue_)
        rx_queue_->set_consumer_wake([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->wake_transmit();
        });
    udp_receive();
    udp_transmit();
}

void SDO_Service::Mailbox::wake_transmit() {
    if (wake_posted_.exchange(true)) return;  // one job per burst of answers
    boost::asio::post(socket_.get_executor(), [self = shared_from_this()] {
        self->wake_posted_.store(false);
        std::lock_guard guard(self->mutex_);
        if (self->transmit_idle_) self->udp_transmit();
    });
}

void SDO_Service::Mailbox::destroy() {
    std::lock_guard guard(mutex_);
    closing_.store(true);
    // From here on no completion reaches the device: the queues are let go
    // and every step checks `closing_` under this lock before it acts.
    if (rx_queue_) rx_queue_->set_consumer_wake({});
    tx_queue_.reset();
    rx_queue_.reset();
    if (socket_.is_open()) socket_.close();  // ends the receive and a send with operation_aborted
}

bool SDO_Service::Mailbox::add_link(const Endpoint& endpoint) {
    // The socket is of one family; a peer it cannot send to would fail on
    // every answer, so it is refused here.
    if (endpoint.port() == 0 || endpoint.address().is_v4() != local_.address().is_v4()) return false;
    if (!links_.add(endpoint)) return false;
    std::uint8_t epid = 0;
    if (!links_.to_epid(endpoint, epid)) return false;
    diagnostics_[epid].clear();
    return true;
}

bool SDO_Service::Mailbox::remove_link(const Endpoint& endpoint) { return links_.remove(endpoint); }

void SDO_Service::Mailbox::list_links(std::vector<std::string>& lines, bool append) {
    if (!append) lines.clear();
    lines.push_back(endpoint_text(local_));
    std::vector<std::pair<std::uint8_t, Endpoint>> all;
    links_.list_all(all);
    for (const auto& [epid, e] : all) lines.push_back("[" + std::to_string(epid) + "] " + endpoint_text(e));
}

SDO_Service::Mailbox::SDO_Diagnostics_::Copy SDO_Service::Mailbox::get_diagnostics(std::uint8_t epid) const {
    return diagnostics_[epid].get_copy();
}

void SDO_Service::Mailbox::handle_datagram(const std::uint8_t* data, std::size_t n, const Endpoint& sender) {
    if (n < MIN_MESSAGE || !request_command(data[0])) return;
    std::uint8_t epid = 0;
    if (!links_.to_epid(sender, epid)) return;
    std::lock_guard guard(mutex_);
    if (closing_.load() || !tx_queue_) return;
    const std::size_t len = n < BUFFER_SIZE ? n : BUFFER_SIZE;
    std::array<std::uint8_t, BUFFER_SIZE> message;
    std::copy(data, data + len, message.begin());
    message[4] = epid;
    tx_queue_->enqueue(message.data(), len);  // 4..1014 bytes; a full queue drops its oldest
    diagnostics_[epid].tx_sdo.fetch_add(1);
    diagnostics_[epid].tx_sdo_bytes.fetch_add(len);
}

// Called with mutex_ held. The chain waits until the socket is readable and
// then takes every datagram waiting there.
void SDO_Service::Mailbox::udp_receive() {
    if (closing_.load()) return;
    socket_.async_wait(boost::asio::ip::udp::socket::wait_read,
                       [self = shared_from_this()](const boost::system::error_code& ec) { self->on_readable(ec); });
}

void SDO_Service::Mailbox::on_readable(const boost::system::error_code& ec) {
    if (ec) {
        if (ec != boost::asio::error::operation_aborted)
            KELO_LOG_ERROR("Error recv udp-sdo data: " + ec.message() + "\nBytes recvd: 0");
    } else {
        // rx_buffer_ and sender_ belong to this chain (SDO thread).
        for (int i = 0; i < DRAIN_LIMIT && !closing_.load(); ++i) {
            boost::system::error_code rec;
            std::optional<std::size_t> n;
            {
                std::lock_guard guard(mutex_);  // destroy() closes the socket from a command thread
                if (closing_.load() || !socket_.is_open()) break;
                n = Udp_Shell::receive_waiting(socket_, rx_buffer_.data(), rx_buffer_.size(), sender_, rec);
            }
            if (rec) {
                KELO_LOG_ERROR("Error recv udp-sdo data: " + rec.message() + "\nBytes recvd: 0");
                break;
            }
            if (!n) break;
            handle_datagram(rx_buffer_.data(), *n, sender_);
        }
        std::uint32_t count = 0;
        {
            std::lock_guard guard(mutex_);
            if (socket_.is_open()) count = Udp_Shell::system_drop_count(socket_);
        }
        if (count != 0) system_drops_.fetch_add(drops_.update(count, std::chrono::steady_clock::now()));
    }
    std::lock_guard guard(mutex_);
    udp_receive();
}

// Called with mutex_ held. Exactly one transmit step is outstanding: a send,
// or the wait for the next answer (transmit_idle_).
void SDO_Service::Mailbox::udp_transmit() {
    transmit_idle_ = false;
    if (closing_.load() || !rx_queue_) return;
    for (;;) {
        const std::size_t n = rx_queue_->dequeue(BUFFER_SIZE, tx_buffer_.data());
        if (n == 0) {
            transmit_idle_ = true;  // the next answer queued wakes the chain
            return;
        }
        // Too short, another command or a link id without a link: dropped.
        if (n < MIN_MESSAGE || !answer_command(tx_buffer_[0])) continue;
        const std::uint8_t epid = tx_buffer_[4];
        if (!links_.get(epid, destination_)) continue;
        socket_.async_send_to(boost::asio::buffer(tx_buffer_.data(), n), destination_,
                              [self = shared_from_this(), epid](const boost::system::error_code& ec, std::size_t sent) {
                                  self->on_sent(ec, sent, epid);
                              });
        return;
    }
}

void SDO_Service::Mailbox::on_sent(const boost::system::error_code& ec, std::size_t n, std::uint8_t epid) {
    if (!ec) {
        diagnostics_[epid].rx_sdo.fetch_add(1);
        diagnostics_[epid].rx_sdo_bytes.fetch_add(n);
    } else if (ec != boost::asio::error::operation_aborted) {
        KELO_LOG_ERROR("Error sent udp-sdo data: " + ec.message() + "\nBytes sent: " + std::to_string(n));
    }
    std::lock_guard guard(mutex_);
    udp_transmit();
}

// ---------------------------------------------------------------- service

SDO_Service::SDO_Service(boost::asio::io_context& io_context, const boost::asio::ip::address& host,
                         std::uint16_t port_start)
    : io_context_(io_context), host_(host), ports_(port_start) {}

SDO_Service::~SDO_Service() {
    try {
        remove_all_mailboxes();
    } catch (const std::exception& e) {
        KELO_LOG_ERROR(std::string("Error closing sdo mailboxes: ") + e.what());
    }
}

std::uint16_t SDO_Service::add_mailbox(const std::shared_ptr<Device>& device) {
    if (!device) return 0;
    std::lock_guard guard(mutex_);
    for (const auto& mb : mailbox_list_)
        if (mb->serves(device.get())) return 0;
    const std::uint16_t port = ports_.take();
    auto mailbox = std::make_shared<Mailbox>(io_context_, host_, port, device);
    KELO_LOG(Log_Level::INFO, "New sdo mailbox on local: " + endpoint_text(mailbox->local_endpoint()));
    mailbox_list_.push_back(mailbox);
    mailbox->open();
    return mailbox->local_port();
}

std::shared_ptr<SDO_Service::Mailbox> SDO_Service::get_mailbox(const Device* device, std::uint16_t port) {
    if (device == nullptr) return {};
    std::lock_guard guard(mutex_);
    for (const auto& mb : mailbox_list_)
        if (mb->serves(device) || mb->local_port() == port) return mb;
    return {};
}

void SDO_Service::remove_mailbox(const Device* device, std::uint16_t port) {
    if (device == nullptr) return;
    std::lock_guard guard(mutex_);
    for (auto it = mailbox_list_.begin(); it != mailbox_list_.end(); ++it) {
        if ((*it)->serves(device) || (*it)->local_port() == port) {
            (*it)->destroy();  // a failed close leaves it listed, marked closing
            mailbox_list_.erase(it);
            return;
        }
    }
}

void SDO_Service::remove_all_mailboxes() {
    std::lock_guard guard(mutex_);
    for (const auto& mb : mailbox_list_) mb->destroy();
    mailbox_list_.clear();
}

void SDO_Service::list_mailboxes(std::vector<std::string>& lines, bool append) {
    std::lock_guard guard(mutex_);
    if (!append) lines.clear();
    for (const auto& mb : mailbox_list_) mb->list_links(lines, true);
}

std::size_t SDO_Service::mailbox_count() {
    std::lock_guard guard(mutex_);
    return mailbox_list_.size();
}

bool SDO_Service::can_reach(const Endpoint& endpoint) const {
    return endpoint.port() != 0 && endpoint.address().is_v4() == host_.is_v4();
}

std::uint16_t SDO_Service::peek_next_port() {
    std::lock_guard guard(mutex_);
    return ports_.peek();
}

}  // namespace Kelohub_Core
