// SocketClient's UDP links: the SDO and PDO sockets bound on this side,
// their receive threads, and which datagrams are taken as the hub's.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "driver/socket_client.h"
#include "driver/socket_client_links.h"
#include "driver/socket_client_text.h"
#include "receive_batch.h"

namespace asio = boost::asio;
using asio::ip::udp;
using namespace socket_client_detail;

namespace {

constexpr int kUdpBufferSize = 65536;
// Receive buffer asked for each UDP socket: the status sweep's burst of about
// a thousand read requests comes back as a burst of small answers, and the
// system accounts about a kilobyte per small datagram.
constexpr int kUdpReceiveBuffer = 4 * 1024 * 1024;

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
            const int granted = Datagram_Batch::request_receive_buffer(link->sock, kUdpReceiveBuffer);
            if (granted > 0 && granted < kUdpReceiveBuffer && logger_) {
                logger_->warning(std::string(link->name) + " socket: receive buffer " + std::to_string(granted) +
                                 " bytes, less than the " + std::to_string(kUdpReceiveBuffer) +
                                 " asked for; a burst of answers may be dropped (raise net.core.rmem_max)");
            }
            link->sock.set_option(asio::socket_base::send_buffer_size(kUdpBufferSize));
            link->sock.set_option(asio::socket_base::reuse_address(true));
        }
        sdo->coalesced = Datagram_Batch::enable_receive_coalescing(sdo->sock);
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
    Datagram_Batch::Receive_Batch batch(kReceiveSize, link->coalesced);
    std::size_t in_batch = 0;  // datagrams the batch holds
    std::size_t next = 0;      // the next of them to handle
    const std::string event = is_sdo ? "sdo_decode" : "pdo_decode";
    DatagramCallback cb;
    std::uint64_t cb_version = ~std::uint64_t{0};  // none looked up yet
    Bytes datagram;
    datagram.reserve(kReceiveSize);
    while (link->running) {
        if (next == in_batch) {
            if (!wait_readable(fd, kUdpPollMs)) continue;
            boost::system::error_code ec;
            next = 0;
            in_batch = batch.receive(link->sock, Datagram_Batch::Receive_Batch::DATAGRAMS, ec);
            if (ec) {
                // A read error is reported and the loop goes on.
                const int err = ec.value();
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
            if (in_batch == 0) continue;
        }
        const std::size_t i = next++;
        const std::uint8_t* buf = batch.data(i);
        const std::size_t n = batch.size(i);
        // Only the hub's mailbox (SDO) or channel (PDO) is listened to.
        const udp::endpoint& from = batch.sender(i);
        const int from_port = from.port();
        if (!from.address().is_v4() || !from_hub(is_sdo, from.address().to_v4().to_uint(), from_port)) {
            if (logger_) {
                logger_->debug(std::string("Ignored ") + link->name + " datagram from " + from.address().to_string() +
                               ":" + std::to_string(from_port));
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
