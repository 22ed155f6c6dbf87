// UDP PDO channels: at most one per device. A channel takes datagrams only
// from its registered remote endpoint and stages each one of 1 to 1004
// bytes, unchanged, as the RPDO data of the device's session; it is the
// session's TPDO reader and sends the data of every TPDO answer, unchanged,
// as one datagram to the remote endpoint.
//
// Threads: receive and send completions run on the PDO service thread; the
// TPDO sends start on the session thread; the commands open and close
// channels on the console or the control thread. A channel holds a share of
// its device's session until it is destroyed, its socket is used under its
// own lock, and the TPDO answers that come while a send is pending wait for
// it in their order (the send's completion runs on the PDO service thread,
// which may be late: a newer answer does not replace a waiting one).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "rt_serial/session.h"
#include "udp_shell.h"

namespace Kelohub_Core {

struct Device;

class PDO_Service {
public:
    using Endpoint = boost::asio::ip::udp::endpoint;
    using Session = RT_Serial::Control::Session;

    class Channel final : public Udp_Shell::Service_Socket {
    public:
        // The largest datagram staged as RPDO data: what the session stages.
        static constexpr std::size_t MAX_RPDO = RT_Serial::Protocol::PDO::CAPACITY;
        // Datagrams taken at one wake-up of the receive chain at most.
        static constexpr int DRAIN_LIMIT = 256;
        // TPDO answers that may wait for a pending send: 64 ms of a 500 Hz
        // cycle in which the PDO service thread does not run.
        static constexpr std::size_t TPDO_WAITING = 32;

        struct PDO_Diagnostics_ {
            struct Copy {
                std::uint64_t rpdo_total, tpdo_total, rpdo_synced, rpdo_bytes, tpdo_bytes, tpdo_dropped;
            };
            std::atomic<std::uint64_t> rpdo_total{0};   // datagrams from the remote, any size
            std::atomic<std::uint64_t> tpdo_total{0};   // TPDO datagrams sent
            std::atomic<std::uint64_t> rpdo_synced{0};  // datagrams staged as RPDO data
            std::atomic<std::uint64_t> rpdo_bytes{0};
            std::atomic<std::uint64_t> tpdo_bytes{0};
            // TPDO answers dropped unsent: TPDO_WAITING were already waiting.
            std::atomic<std::uint64_t> tpdo_dropped{0};
            void clear();
            Copy get_copy() const;
        };

        // The session's TPDO reader; the session calls it on its own thread.
        class TPDO_Read_Handler final : public Session::Base_TPDO_Sync_Read {
        public:
            explicit TPDO_Read_Handler(Channel* channel) : channel(channel) {}
            void operator()(const std::uint8_t* data, std::size_t length) override;
            Channel* channel;
        };

        // Opens the socket bound to host:port; throws the I/O library's error
        // when it cannot.
        Channel(boost::asio::io_context& io_context, const boost::asio::ip::address& host, std::uint16_t port,
                const Endpoint& remote, const std::shared_ptr<Device>& device);
        ~Channel() override;

        bool occupied(const Endpoint& remote, const Device* device) const;
        bool serves(const Device* device) const;

        // Installs the TPDO reader on the session and starts receiving.
        void open();
        // Stops the TPDO datagrams (the session no longer calls the reader
        // once this returns), lets go of the session and closes the socket.
        // Throws when the close fails.
        void destroy();

        const Endpoint& remote_endpoint() const { return remote_; }
        PDO_Diagnostics_::Copy get_diagnostics() const { return diagnostics_.get_copy(); }

        // Stages a datagram from the remote as RPDO data and counts it.
        void handle_datagram(const std::uint8_t* data, std::size_t n, const Endpoint& sender) override;
        // One TPDO answer towards the remote (the handler's work).
        void send_tpdo(const std::uint8_t* data, std::size_t length);

    private:
        void udp_transmit(std::size_t n);
        void on_sent(const boost::system::error_code& ec, std::size_t n);

        // mutex_ also guards the session share, the send buffers and the
        // pending-send state; the socket is used from three threads.
        std::weak_ptr<Device> device_;
        const Device* device_id_;
        std::shared_ptr<Session> session_;  // dropped by destroy
        Endpoint remote_;
        bool destroyed_ = false;
        bool send_pending_ = false;
        std::array<std::uint8_t, BUFFER_SIZE> tx_buffer_{};
        // The TPDO answers waiting for the pending send, oldest first from
        // waiting_first_.
        struct Waiting {
            std::size_t length = 0;
            std::array<std::uint8_t, BUFFER_SIZE> bytes{};
        };
        std::array<Waiting, TPDO_WAITING> waiting_{};
        std::size_t waiting_first_ = 0;
        std::size_t waiting_count_ = 0;
        TPDO_Read_Handler tpdo_handler_{this};
        PDO_Diagnostics_ diagnostics_;
    };

    PDO_Service(boost::asio::io_context& io_context, const boost::asio::ip::address& host, std::uint16_t port_start);
    ~PDO_Service();

    PDO_Service(const PDO_Service&) = delete;
    PDO_Service& operator=(const PDO_Service&) = delete;

    // Opens the device's channel for the remote endpoint; answers its local
    // port, or 0 when the remote or the device already has a channel or the
    // hub's socket cannot send to the remote (another address family, port
    // 0). Throws when the socket cannot be bound (the port is used up).
    std::uint16_t add_channel(const Endpoint& remote, const std::shared_ptr<Device>& device);
    // The first channel that serves the device or has the local port.
    std::shared_ptr<Channel> get_channel(const Device* device, std::uint16_t port);
    // Destroys and removes the channel of the device (or of the local port).
    bool remove_channel(const Device* device, std::uint16_t port);
    void remove_all_channels();
    // One text per channel: "<local address>:<port> <remote address>:<port>".
    void list_channels(std::vector<std::string>& out);
    std::size_t channel_count();

private:
    Udp_Shell::Socket_List<Channel> channels_;
};

}  // namespace Kelohub_Core
