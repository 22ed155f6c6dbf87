// UDP SDO mailboxes: at most one per device. Registered peers (links) send
// SDO requests, one message per datagram; the mailbox writes the sender's
// link id into byte 4 and queues the request towards the hand. The hand's
// answers are taken off the device's receive queue and sent, one datagram
// each, to the link that their byte 4 names.
//
// Both chains wake on work: the receive chain takes every datagram waiting
// when the socket becomes readable, the transmit chain sends answers back to
// back and, with none queued, sleeps until the session queues the next one.
//
// Threads: every datagram completion runs on the SDO service thread; the commands make, link and remove mailboxes on
// the console or the control thread. A mailbox holds shares of the device's two queues until it is destroyed, and every
// pending operation holds a share of the mailbox, so neither is freed under a completion.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include "endpoint.h"
#include "send_batch.h"
#include "udp_shell.h"

class SPB_Queue;

namespace Kelohub_Core {

struct Device;

class SDO_Service {
public:
    using Endpoint = boost::asio::ip::udp::endpoint;

    class Mailbox final : public Udp_Shell::Service_Socket {
    public:
        // The shortest datagram a mailbox passes either way: a read request is
        // 6 bytes, and byte 4 (the link id) must be there to be read. The
        // serial link's queue takes shorter messages (SDO::MIN_MESSAGE).
        static constexpr std::size_t MIN_DATAGRAM = 6;

        // Traffic of one link id.
        struct SDO_Diagnostics_ {
            struct Copy {
                std::uint64_t rx_sdo, tx_sdo, rx_sdo_bytes, tx_sdo_bytes;
            };
            std::atomic<std::uint64_t> rx_sdo{0};  // messages sent to the link
            std::atomic<std::uint64_t> tx_sdo{0};  // datagrams accepted from the link
            std::atomic<std::uint64_t> rx_sdo_bytes{0};
            std::atomic<std::uint64_t> tx_sdo_bytes{0};
            void clear();
            Copy get_copy() const;
        };

        // Opens the socket bound to host:port; throws the I/O library's error
        // when it cannot.
        Mailbox(boost::asio::io_context& io_context, const boost::asio::ip::address& host, std::uint16_t port,
                const std::shared_ptr<Device>& device);
        ~Mailbox() override;

        // Starts the receive and the transmit chains.
        void open();
        // Marks the mailbox closing, lets go of the device's queues and closes
        // the socket; pending operations then end without re-arming. Throws
        // when the close fails.
        void destroy();

        // Registers a link and zeroes its id's counters. False when the
        // endpoint is already a link, 256 links exist, or the hub's IPv4
        // socket cannot send to it (an IPv6 address, port 0).
        bool add_link(const Endpoint& endpoint);
        bool remove_link(const Endpoint& endpoint);
        // The mailbox's own endpoint, then "[<id>] <address>:<port>" per link.
        void list_links(std::vector<std::string>& lines, bool append);
        SDO_Diagnostics_::Copy get_diagnostics(std::uint8_t epid) const;

        Endpoint_Allowed& links() { return links_; }
        const Endpoint_Allowed& links() const { return links_; }
        bool serves(const Device* device) const;

        // Checks a datagram and queues it towards the hand.
        void handle_datagram(const std::uint8_t* data, std::size_t n, const Endpoint& sender) override;
        // The same for a batch, in one hold of the mailbox's lock and of the
        // queue's, with one link lookup per sender in a row; byte 4 of each
        // request is stamped in the batch's bytes.
        void handle_batch(Datagram_Batch::Receive_Batch& batch, std::size_t n) override;

        // Datagrams taken at one wake-up of the receive chain at most, so
        // that one busy mailbox does not hold up the others.
        static constexpr int DRAIN_LIMIT = 4096;

        // Answers taken from the queue and sent at once in one batch, and
        // sent in one run of the transmit chain before it lets the service
        // thread's other work run.
        static constexpr std::size_t TRANSMIT_BATCH = 64;
        static constexpr std::size_t TRANSMIT_LIMIT = 1024;

    private:
        // A request received: its bytes (changed in place) and its sender.
        struct Request {
            std::uint8_t* data;
            std::size_t size;
            const Endpoint* sender;
        };
        // Checks the requests (at most REQUEST_CHUNK), stamps each accepted one
        // with its link's id and queues them in order, counting each.
        static constexpr std::size_t REQUEST_CHUNK = 64;
        void queue_requests(const Request* requests, std::size_t n);
        // An answer on its way to its link.
        struct Outgoing {
            const std::uint8_t* bytes = nullptr;  // in answer_bytes_
            std::size_t size = 0;
            std::uint8_t epid = 0;
            Endpoint to;
        };
        void udp_transmit();
        // Takes up to TRANSMIT_BATCH answers off the queue in one hold of its
        // lock, keeping those for links (one lookup per link id of a batch).
        void take_answers();
        // Sends the taken answers not yet sent, without blocking: how many
        // went; `ec` tells why the next did not (would_block: the socket's
        // buffer is full).
        std::size_t send_answers(boost::system::error_code& ec);
        // An answer was queued towards this mailbox (session thread).
        void wake_transmit();

        // mutex_ also guards the queue shares, the transmit chain's state and
        // `closing_` changes.
        std::weak_ptr<Device> device_;
        const Device* device_id_;
        std::shared_ptr<SPB_Queue> tx_queue_;  // towards the hand; dropped by destroy
        std::shared_ptr<SPB_Queue> rx_queue_;  // from the hand; dropped by destroy
        Endpoint_Allowed links_;
        // The transmit chain's batch: [sent_, taken_) still to send; the
        // answers' bytes back to back as the queue handed them out.
        std::array<Outgoing, TRANSMIT_BATCH> outgoing_{};
        std::array<std::uint8_t, TRANSMIT_BATCH * BUFFER_SIZE> answer_bytes_{};
        std::array<std::size_t, TRANSMIT_BATCH> answer_lengths_{};
        std::size_t sent_ = 0, taken_ = 0;
        // The transmit chain has nothing to send and waits to be woken.
        bool transmit_idle_ = false;
        // Sends the answers; whether runs still go as segmented sends.
        Datagram_Batch::Send_Batch send_batch_;
        std::atomic<bool> wake_posted_{false};
        std::array<SDO_Diagnostics_, 256> diagnostics_;
    };

    SDO_Service(boost::asio::io_context& io_context, const boost::asio::ip::address& host, std::uint16_t port_start);
    ~SDO_Service();

    SDO_Service(const SDO_Service&) = delete;
    SDO_Service& operator=(const SDO_Service&) = delete;

    // Makes and opens the device's mailbox; answers its local port, or 0 when
    // the device already has one. Throws when the socket cannot be bound (the
    // port number is used up all the same).
    std::uint16_t add_mailbox(const std::shared_ptr<Device>& device);
    // The first mailbox that serves the device or has the local port.
    std::shared_ptr<Mailbox> get_mailbox(const Device* device, std::uint16_t port);
    void remove_mailbox(const Device* device, std::uint16_t port);
    void remove_all_mailboxes();
    void list_mailboxes(std::vector<std::string>& lines, bool append);
    std::size_t mailbox_count();

    // The port the next mailbox takes.
    std::uint16_t peek_next_port();
    // True when the mailboxes' sockets can send to the endpoint: the host's
    // address family and a port other than 0.
    bool can_reach(const Endpoint& endpoint) const;

private:
    Udp_Shell::Socket_List<Mailbox> mailboxes_;
};

}  // namespace Kelohub_Core
