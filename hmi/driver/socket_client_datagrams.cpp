// SocketClient's datagrams to the hub: one SDO or PDO datagram at a time,
// and the SDO send hold that sends a burst of requests in as few system
// calls as the system allows.
#include <poll.h>

#include <stdexcept>
#include <vector>

#include "driver/socket_client.h"
#include "driver/socket_client_links.h"
#include "driver/socket_client_text.h"

namespace asio = boost::asio;
using asio::ip::udp;
using namespace socket_client_detail;

void SocketClient::send_datagram(const char* which, std::span<const std::uint8_t> bytes) {
    const bool is_sdo = std::string(which) == "sdo";
    const auto hub = parse_ipv4(remote_host());
    const int port = is_sdo ? sdo_remote_port_.load() : pdo_remote_port_.load();
    std::lock_guard lock(_socket_lock);
    const auto& link = is_sdo ? sdo_ : pdo_;
    if (!link) {
        throw ConnectionError(is_sdo ? "SDO socket closed during operation" : "PDO socket not initialized");
    }
    if (!hub) throw ConnectionError("Failed to send data: invalid remote host address " + remote_host());
    boost::system::error_code ec;
    link->sock.send_to(asio::buffer(bytes.data(), bytes.size()), udp::endpoint(*hub, static_cast<unsigned short>(port)),
                       0, ec);
    if (ec) throw ConnectionError("Failed to send data: " + ec.message());
}

void SocketClient::SDO_send(const std::string& hex_text) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = client_text::from_hex_text(hex_text);
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(std::string("Invalid hex string: ") + e.what());
    }
    SDO_send(std::span<const std::uint8_t>(bytes));
}

void SocketClient::SDO_send(std::span<const std::uint8_t> bytes) {
    bool have_socket = false;
    {
        std::lock_guard lock(_socket_lock);
        have_socket = sdo_ != nullptr;
    }
    if (!have_socket) {
        start_udp();
        std::lock_guard lock(_socket_lock);
        if (!sdo_) throw ConnectionError("Failed to initialize SDO socket");
    }
    if (sdo_hold_thread_.load() == std::this_thread::get_id()) {
        held_bytes_.insert(held_bytes_.end(), bytes.begin(), bytes.end());
        held_sizes_.push_back(static_cast<std::uint16_t>(bytes.size()));
        return;
    }
    send_datagram("sdo", bytes);
}

SocketClient::SdoSendHold::SdoSendHold(SocketClient& client) : client_(client) {
    // While another thread holds, this one's sends go out at once.
    std::thread::id none{};
    owner_ = client_.sdo_hold_thread_.compare_exchange_strong(none, std::this_thread::get_id());
}

SocketClient::SdoSendHold::~SdoSendHold() {
    if (!owner_) return;
    try {
        flush();
    } catch (const std::exception& e) {
        if (client_.logger_) client_.logger_->debug(std::string("Held SDO requests not sent: ") + e.what());
    }
    client_.sdo_hold_thread_.store(std::thread::id{});
}

void SocketClient::SdoSendHold::flush() {
    if (owner_) client_.send_held_sdo();
}

void SocketClient::send_held_sdo() {
    struct Clear {
        SocketClient& c;
        ~Clear() {
            c.held_bytes_.clear();
            c.held_sizes_.clear();
        }
    } clear{*this};
    if (held_sizes_.empty()) return;
    const auto hub = parse_ipv4(remote_host());
    const int port = sdo_remote_port_.load();
    std::lock_guard lock(_socket_lock);
    if (!sdo_) throw ConnectionError("SDO socket closed during operation");
    if (!hub) throw ConnectionError("Failed to send data: invalid remote host address " + remote_host());
    // A run of held datagrams of one size (a joint's reads are all 6 bytes)
    // goes to the system as one send that it splits into the datagrams: each
    // request still travels as one datagram of its own.
    const udp::endpoint to(*hub, static_cast<unsigned short>(port));
    std::vector<Datagram_Batch::Send_Batch::Datagram> held(held_sizes_.size());
    std::size_t at = 0;  // offset of the next datagram's bytes
    for (std::size_t i = 0; i < held.size(); ++i) {
        held[i] = {held_bytes_.data() + at, held_sizes_[i], &to};
        at += held_sizes_[i];
    }
    const int fd = sdo_->sock.native_handle();
    for (std::size_t next = 0; next < held.size();) {
        boost::system::error_code ec;
        const std::size_t sent = sdo_->send_batch.send(sdo_->sock, std::span(held).subspan(next), ec);
        next += sent;
        if (sent != 0) continue;
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, kUdpPollMs);
            continue;
        }
        throw ConnectionError("Failed to send data: " + ec.message());
    }
}

void SocketClient::PDO_send(std::span<const std::uint8_t> bytes) { send_datagram("pdo", bytes); }
