// SocketClient's UDP links: the SDO and PDO sockets bound on this side,
// their receive threads, and which datagrams are taken as the hub's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "driver/socket_client.h"
#include "driver/socket_client_links.h"
#include "driver/socket_client_text.h"

namespace asio = boost::asio;
using asio::ip::udp;
using namespace socket_client_detail;

namespace {

constexpr int kUdpBufferSize = 65536;
// Receive buffer asked for each UDP socket: the status sweep's burst of about
// a thousand read requests comes back as a burst of small answers, and the
// system accounts about a kilobyte per small datagram.
constexpr int kUdpReceiveBuffer = 4 * 1024 * 1024;

// Up to 64 datagrams read from a socket in one call, handed out one at a
// time, each cut to the receive size as a single read would cut it. Where
// the socket lets the system hand over several datagrams of one sender in
// one piece (UDP receive coalescing, `coalesced`: the hub's runs of answers
// of one size), each piece is split back into its datagrams, handed out in
// their order; the buffers then hold the largest piece, fewer at a time.
class Datagram_Batch {
public:
    static constexpr std::size_t kDatagrams = 64;

    explicit Datagram_Batch(bool coalesced)
        : coalesced_(coalesced),
          pieces_(coalesced ? kCoalescedPieces : kDatagrams),
          piece_bytes_(coalesced ? kLargestPiece : SocketClient::kReceiveSize),
          buffers_(pieces_ * piece_bytes_),
          senders_(pieces_),
          parts_(pieces_),
          messages_(pieces_),
          controls_(pieces_) {
        datagrams_.reserve(coalesced ? kCoalescedPieces * 64 : kDatagrams);
    }

    bool empty() const { return next_ >= datagrams_.size(); }

    // The next datagram: its length, its bytes in `data` and its sender; when
    // the batch is empty, reads the datagrams waiting now first (without
    // blocking). -1 with errno set (EAGAIN when none waits) on a failed read.
    ssize_t next(int fd, const std::uint8_t*& data, sockaddr_in& from) {
        if (empty() && !refill(fd)) return -1;
        const Datagram& d = datagrams_[next_++];
        data = d.data;
        from = senders_[d.piece];
        return static_cast<ssize_t>(d.size);
    }

private:
    static constexpr std::size_t kLargestPiece = 65536;  // one IP packet
    static constexpr std::size_t kCoalescedPieces = 16;
    struct Datagram {
        const std::uint8_t* data;
        std::size_t size;
        std::size_t piece;
    };

    bool refill(int fd) {
        next_ = 0;
        datagrams_.clear();
        for (std::size_t i = 0; i < pieces_; ++i) {
            parts_[i] = iovec{buffers_.data() + i * piece_bytes_, piece_bytes_};
            messages_[i] = mmsghdr{};
            messages_[i].msg_hdr.msg_name = &senders_[i];
            messages_[i].msg_hdr.msg_namelen = sizeof senders_[i];
            messages_[i].msg_hdr.msg_iov = &parts_[i];
            messages_[i].msg_hdr.msg_iovlen = 1;
            if (coalesced_) {
                messages_[i].msg_hdr.msg_control = controls_[i].data();
                messages_[i].msg_hdr.msg_controllen = controls_[i].size();
            }
        }
        const int got = ::recvmmsg(fd, messages_.data(), static_cast<unsigned>(pieces_), MSG_DONTWAIT, nullptr);
        if (got <= 0) {
            if (got == 0) errno = EAGAIN;
            return false;
        }
        for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
            msghdr& h = messages_[i].msg_hdr;
            const std::uint8_t* piece = buffers_.data() + i * piece_bytes_;
            const std::size_t length = messages_[i].msg_len;
            // A coalesced piece says the size of its datagrams (the last may
            // be shorter); any other piece is one datagram.
            std::size_t step = length;
            if (coalesced_) {
                for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
                    if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
                    int size = 0;
                    std::memcpy(&size, CMSG_DATA(c), sizeof size);
                    if (size > 0) step = static_cast<std::size_t>(size);
                }
            }
            std::size_t at = 0;
            do {
                const std::size_t n = std::min(step, length - at);
                datagrams_.push_back(Datagram{piece + at, std::min(n, SocketClient::kReceiveSize), i});
                at += n;
            } while (at < length);
        }
        return true;
    }

    bool coalesced_;
    std::size_t pieces_;
    std::size_t piece_bytes_;
    std::vector<std::uint8_t> buffers_;
    std::vector<sockaddr_in> senders_;
    std::vector<iovec> parts_;
    std::vector<mmsghdr> messages_;
    std::vector<std::array<char, CMSG_SPACE(sizeof(int))>> controls_;
    std::vector<Datagram> datagrams_;
    std::size_t next_ = 0;
};

// Asks the system to coalesce datagrams of one sender that arrive together
// (UDP_GRO, Linux): whether it will.
bool enable_receive_coalescing(udp::socket& sock) {
#if defined(__linux__) && defined(UDP_GRO)
    const int on = 1;
    return ::setsockopt(sock.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
#else
    (void)sock;
    return false;
#endif
}

// Gives the socket the large receive buffer: forced past the system's cap
// where the process may (CAP_NET_ADMIN), else as much as the cap allows.
// Returns the size the system reports (Linux reports twice what it grants
// for data), or 0 when it does not tell.
int request_receive_buffer(udp::socket& sock) {
    boost::system::error_code ec;
#if defined(__linux__)
    const int fd = sock.native_handle();
    const int wanted = kUdpReceiveBuffer;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
#else
    sock.set_option(asio::socket_base::receive_buffer_size(kUdpReceiveBuffer), ec);
#endif
    asio::socket_base::receive_buffer_size granted;
    sock.get_option(granted, ec);
    return ec ? 0 : granted.value();
}

}  // namespace

bool SocketClient::_is_port_available(int port) const {
    if (port < 0 || port > 65535) return false;
    const auto addr = parse_ipv4(local_host());
    if (!addr) return false;
    const udp::endpoint wanted(*addr, static_cast<unsigned short>(port));
    {
        std::lock_guard lock(_socket_lock);
        for (const auto* link : {&sdo_, &pdo_}) {
            if (!*link) continue;
            boost::system::error_code ec;
            if ((*link)->sock.local_endpoint(ec) == wanted && !ec) return true;
        }
    }
    asio::io_context io;
    udp::socket probe(io);
    boost::system::error_code ec;
    probe.open(udp::v4(), ec);
    if (ec) return false;
    probe.bind(wanted, ec);
    boost::system::error_code ignored;
    probe.close(ignored);
    return !ec;
}

int SocketClient::_find_available_port(int start_port) const {
    for (int port = std::max(start_port, 1); port < 65535; ++port) {
        if (_is_port_available(port)) return port;
    }
    throw std::runtime_error("No available ports found");
}

void SocketClient::start_udp() {
    std::lock_guard lock(udp_mutex_);
    start_udp_locked();
}

int SocketClient::bind_udp(UdpLink& link, const std::string& host, const char* label, std::atomic<int>& port_field,
                           const char* comm_key) {
    const auto addr = parse_ipv4(host);
    int port = port_field;
    bool replaced = false;
    auto store_port = [&](int new_port) {
        port_field = new_port;
        if (auto cfg = config()) {
            cfg->update("comm", {{comm_key, ConfigValue(new_port)}});
            _config_update(cfg);
        }
    };
    if (!_is_port_available(port)) {
        const int free_port = _find_available_port(port);
        if (logger_) {
            logger_->warning(std::string(label) + " port " + std::to_string(port) + " is in use, using port " +
                             std::to_string(free_port) + " instead");
        }
        port = free_port;
        store_port(port);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        replaced = true;
    }
    boost::system::error_code ec;
    link.sock.bind(udp::endpoint(*addr, static_cast<unsigned short>(port)), ec);
    if (!ec) {
        if (logger_)
            logger_->info(std::string("Successfully bound ") + label + " socket to " + host + ":" +
                          std::to_string(port));
    } else if (ec == asio::error::access_denied) {
        const int alt = _find_available_port(port);
        link.sock.bind(udp::endpoint(*addr, static_cast<unsigned short>(alt)));
        if (logger_)
            logger_->info(std::string("Bound ") + label + " socket to alternative port " + host + ":" +
                          std::to_string(alt));
        port = alt;
        store_port(port);
        replaced = true;
    } else {
        if (logger_) logger_->error(std::string("Failed to bind ") + label + " socket: " + ec.message());
        throw boost::system::system_error(ec);
    }
    return replaced ? port : 0;
}

void SocketClient::start_udp_locked() {
    // A second start (a connect after a disconnect) closes the first
    // sockets and ends their threads before new ones are made.
    if (sdo_ || pdo_) stop_udp_locked();
    const std::string host = local_host();
    try {
        if (!parse_ipv4(host)) {
            if (logger_) logger_->error("Invalid local host address: " + host);
            throw std::invalid_argument("illegal IP address string passed to inet_pton: " + host);
        }
        auto sdo = std::make_shared<UdpLink>("sdo");
        auto pdo = std::make_shared<UdpLink>("pdo");
        // New sockets learn the address the hub answers from anew.
        sdo_source_.learned = 0;
        pdo_source_.learned = 0;
        for (auto* link : {sdo.get(), pdo.get()}) {
            link->sock.open(udp::v4());
            const int granted = request_receive_buffer(link->sock);
            if (granted > 0 && granted < kUdpReceiveBuffer && logger_) {
                logger_->warning(std::string(link->name) + " socket: receive buffer " + std::to_string(granted) +
                                 " bytes, less than the " + std::to_string(kUdpReceiveBuffer) +
                                 " asked for; a burst of answers may be dropped (raise net.core.rmem_max)");
            }
            link->sock.set_option(asio::socket_base::send_buffer_size(kUdpBufferSize));
            link->sock.set_option(asio::socket_base::reuse_address(true));
        }
        sdo->coalesced = enable_receive_coalescing(sdo->sock);
        const int new_sdo_port = bind_udp(*sdo, host, "SDO", sdo_local_port_, "sdo_local_port");
        bind_udp(*pdo, host, "PDO", pdo_local_port_, "pdo_local_port");
        {
            std::lock_guard lock(_socket_lock);
            sdo_ = sdo;
            pdo_ = pdo;
        }
        udp_running_ = true;
        for (auto& link : {sdo, pdo}) {
            link->running = true;
            link->thread = std::thread([this, link] {
                raise_receive_thread(logger_, link->name);
                udp_receive_loop(link);
            });
        }
        // The hub routes mailbox replies to registered links only: register
        // the port actually bound when it differs from the configured one.
        if (new_sdo_port != 0 && tcp_connected()) {
            const std::string name = device_name();
            const bool name_ok =
                !name.empty() && name[0] != '-' && name.find_first_of(" \t\r\n\v\f") == std::string::npos;
            if (name_ok) {
                send("sdo " + name + " -o " + host + " " + std::to_string(new_sdo_port) + "\n");
            } else if (logger_) {
                logger_->error("Cannot register SDO port " + std::to_string(new_sdo_port) +
                               " with the hub: invalid device name '" + name + "'");
            }
        }
    } catch (const std::exception& e) {
        if (logger_) logger_->error(std::string("Failed to start UDP server: ") + e.what());
        stop_udp_locked();
        throw;
    }
}

void SocketClient::stop_udp() {
    std::lock_guard lock(udp_mutex_);
    stop_udp_locked();
}

void SocketClient::stop_udp_locked() {
    udp_running_ = false;
    std::shared_ptr<UdpLink> links[2];
    {
        std::lock_guard lock(_socket_lock);
        links[0] = sdo_;
        links[1] = pdo_;
    }
    // End the receive threads before their sockets close, so no thread ever
    // reads a socket that is being closed. A receive thread that stops the
    // UDP side itself is not waited for.
    Ended ended[2] = {Ended::Caller, Ended::Caller};
    for (auto& link : links) {
        if (link) link->running = false;
    }
    for (int i = 0; i < 2; ++i) {
        if (links[i]) ended[i] = end_thread(links[i]->thread, links[i]->finished);
    }
    {
        std::lock_guard lock(_socket_lock);
        for (int i = 0; i < 2; ++i) {
            if (!links[i]) continue;
            const std::string name = links[i]->name;
            try {
                boost::system::error_code ec;
                const auto local = links[i]->sock.local_endpoint(ec);
                // A receive thread that was let go closes its socket when it ends
                // (the caller's own thread returns to a loop that stops at once).
                if (ended[i] != Ended::LetGo) links[i]->sock.close(ec);
                if (ec) throw boost::system::system_error(ec);
                if (logger_) logger_->info("Released " + name + " port: " + std::to_string(local.port()));
            } catch (const std::exception& e) {
                if (logger_) logger_->error("Error closing " + name + " socket: " + e.what());
            }
        }
        sdo_.reset();
        pdo_.reset();
    }
    for (int i = 0; i < 2; ++i) {
        if (ended[i] == Ended::Joined && logger_) {
            logger_->info(std::string("Stopped ") + links[i]->name + " receive thread");
        }
    }
}

void SocketClient::udp_receive_loop(std::shared_ptr<UdpLink> link) {
    struct Finish {
        std::atomic<bool>& f;
        ~Finish() { f = true; }
    } finish{link->finished};
    const int fd = link->sock.native_handle();
    const bool is_sdo = std::string(link->name) == "sdo";
    // The datagrams waiting at a wake-up are read in one call and handled one
    // by one; the copy handed to the callbacks keeps its storage.
    Datagram_Batch batch(link->coalesced);
    const std::string event = is_sdo ? "sdo_decode" : "pdo_decode";
    DatagramCallback cb;
    std::uint64_t cb_version = ~std::uint64_t{0};  // none looked up yet
    Bytes datagram;
    datagram.reserve(kReceiveSize);
    while (link->running) {
        if (batch.empty() && !wait_readable(fd, kUdpPollMs)) continue;
        sockaddr_in from{};
        const std::uint8_t* buf = nullptr;
        const ssize_t n = batch.next(fd, buf, from);
        if (n < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
            // A read error is reported and the loop goes on.
            UdpFailedCallback failed;
            {
                std::lock_guard lock(callbacks_mutex_);
                failed = udp_failed_callback_;
            }
            if (failed) {
                try {
                    failed(errno_text(err));
                } catch (...) {
                }
            }
            if (logger_) logger_->error("Error receiving UDP data: " + errno_text(err));
            std::this_thread::sleep_for(kErrorPause);
            continue;
        }
        // Only the hub's mailbox (SDO) or channel (PDO) is listened to.
        const int from_port = ntohs(from.sin_port);
        if (from.sin_family != AF_INET || !from_hub(is_sdo, ntohl(from.sin_addr.s_addr), from_port)) {
            if (logger_) {
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
                logger_->debug(std::string("Ignored ") + link->name + " datagram from " + text + ":" +
                               std::to_string(from_port));
            }
            continue;
        }
        try {
            const std::int64_t now = steady_ns();
            heart_beat_ns_ = now;
            const std::int64_t last = last_heart_beat_ns_.load();
            if (now - last > 1'000'000'000LL && logger_) {
                logger_->debug("heart beat timestamp delta: " + std::to_string(static_cast<double>(now - last) / 1e9));
            }
            last_heart_beat_ns_ = now;
            datagram.assign(buf, buf + n);
            if ((is_sdo ? sdo_echo_.load() : pdo_echo_.load()) && logger_) {
                logger_->info(client_text::to_hex_text(datagram));
            }
            // The callback as registered when this datagram is handled, looked
            // up again only after a registration (not per datagram).
            if (const std::uint64_t v = datagram_callbacks_version_.load(std::memory_order_acquire); v != cb_version) {
                std::lock_guard lock(callbacks_mutex_);
                const auto c = datagram_callbacks_.find(event);
                cb = c != datagram_callbacks_.end() ? c->second : DatagramCallback{};
                cb_version = datagram_callbacks_version_.load(std::memory_order_relaxed);
            }
            if (cb) cb(*this, datagram);
            // Stopped by the callback itself (or let go while it ran): this
            // thread is detached and the client may be gone already, so
            // nothing of it is touched again.
            if (!link->running) break;
            // Datagrams are never list replies; with udp_echo their keys are
            // still shown when they hold a JSON object.
            if (udp_echo_) (void)_parse_message(std::string(datagram.begin(), datagram.end()));
        } catch (const std::exception& e) {
            if (logger_) logger_->error(std::string("Error in ") + link->name + " receive loop: " + e.what());
            std::this_thread::sleep_for(kErrorPause);
        }
    }
}

bool SocketClient::from_hub(bool is_sdo, std::uint32_t address, int port) {
    if (port != (is_sdo ? sdo_remote_port_.load() : pdo_remote_port_.load())) return false;
    const std::uint64_t seen = kAddressKnown | address;
    const bool at_remote_host = seen == remote_address_.load();
    HubSource& source = is_sdo ? sdo_source_ : pdo_source_;
    if (const std::uint64_t listed = source.listed.load(); listed != 0) return at_remote_host || seen == listed;
    std::uint64_t learned = 0;
    if (source.learned.compare_exchange_strong(learned, seen)) {
        if (!at_remote_host && logger_) {
            char text[INET_ADDRSTRLEN] = {};
            const in_addr a{htonl(address)};
            ::inet_ntop(AF_INET, &a, text, sizeof text);
            logger_->info(std::string("Taking ") + (is_sdo ? "sdo" : "pdo") + " datagrams from the hub at " + text +
                          ":" + std::to_string(port));
        }
        return true;
    }
    return at_remote_host || seen == learned;
}
