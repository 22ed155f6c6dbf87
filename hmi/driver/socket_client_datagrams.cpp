// SocketClient's datagrams to the hub: one SDO or PDO datagram at a time,
// and the SDO send hold that sends a burst of requests in as few system
// calls as the system allows.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "driver/socket_client.h"
#include "driver/socket_client_links.h"
#include "driver/socket_client_text.h"

namespace asio = boost::asio;
using asio::ip::udp;
using namespace socket_client_detail;

namespace {

// Errors of a send that asked the system to split it into datagrams and that
// it, or the route's device, cannot do (no segmentation, no checksum
// offload): the same datagrams go out one by one instead.
[[maybe_unused]] bool segmentation_refused(int err) {
    return err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP;
}

}  // namespace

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
#if defined(__linux__)
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(hub->to_uint());
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    // A run of held datagrams of one size (a joint's reads are all 6 bytes)
    // goes to the system as one send that it splits into the datagrams
    // (UDP segmentation): each request still travels as one datagram of its
    // own, and the per-datagram work of the send path is done once per run.
    // Where the system or the route refuses it, every datagram goes on its
    // own, from then on.
    constexpr std::size_t kPerCall = 64;
    constexpr std::size_t kMostSegments = 64;
    std::array<mmsghdr, kPerCall> messages{};
    std::array<iovec, kPerCall> parts{};
    std::array<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>, kPerCall> controls{};
    std::array<std::size_t, kPerCall> datagrams{};  // datagrams in each message
    const int fd = sdo_->sock.native_handle();
    std::size_t at = 0;  // offset of the next datagram's bytes
    for (std::size_t next = 0; next < held_sizes_.size();) {
        std::size_t count = 0;
        std::size_t offset = at;
        for (std::size_t i = next; count < kPerCall && i < held_sizes_.size(); ++count) {
            const std::uint16_t size = held_sizes_[i];
            std::size_t run = 1;
            while (sdo_->segmentation && run < kMostSegments && i + run < held_sizes_.size() &&
                   held_sizes_[i + run] == size)
                ++run;
            mmsghdr& m = messages[count];
            m = mmsghdr{};
            parts[count] = iovec{held_bytes_.data() + offset, run * size};
            m.msg_hdr.msg_name = &to;
            m.msg_hdr.msg_namelen = sizeof to;
            m.msg_hdr.msg_iov = &parts[count];
            m.msg_hdr.msg_iovlen = 1;
            if (run > 1) {
                m.msg_hdr.msg_control = controls[count].data();
                m.msg_hdr.msg_controllen = controls[count].size();
                cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof size);
                std::memcpy(CMSG_DATA(c), &size, sizeof size);
            }
            datagrams[count] = run;
            offset += run * size;
            i += run;
        }
        const int sent = ::sendmmsg(fd, messages.data(), static_cast<unsigned>(count), 0);
        if (sent <= 0) {
            const int err = errno;
            if (sent < 0 && (err == EINTR || err == EAGAIN || err == EWOULDBLOCK)) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, kUdpPollMs);
                continue;
            }
            if (sent < 0 && datagrams[0] > 1 && segmentation_refused(err)) {
                sdo_->segmentation = false;  // the same datagrams again, one by one
                continue;
            }
            throw ConnectionError("Failed to send data: " + errno_text(sent < 0 ? err : EIO));
        }
        for (int i = 0; i < sent; ++i) {
            for (std::size_t k = 0; k < datagrams[static_cast<std::size_t>(i)]; ++k) at += held_sizes_[next + k];
            next += datagrams[static_cast<std::size_t>(i)];
        }
    }
#else
    std::size_t at = 0;
    for (const std::uint16_t size : held_sizes_) {
        boost::system::error_code ec;
        sdo_->sock.send_to(asio::buffer(held_bytes_.data() + at, size),
                           udp::endpoint(*hub, static_cast<unsigned short>(port)), 0, ec);
        if (ec) throw ConnectionError("Failed to send data: " + ec.message());
        at += size;
    }
#endif
}

void SocketClient::PDO_send(std::span<const std::uint8_t> bytes) { send_datagram("pdo", bytes); }
