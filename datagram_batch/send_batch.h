// Handing a burst of datagrams to a UDP socket at once: up to MESSAGES
// messages in one system call where the system has one (sendmmsg, Linux),
// else one datagram per call. A run of datagrams of one size to one peer,
// their bytes back to back, goes as one message that the system splits into
// the same datagrams (UDP segmentation, UDP_SEGMENT): each still travels as a
// datagram of its own, and the per-datagram work of the send path is done
// once per run. Where the system or the route refuses it, every datagram
// goes as a message of its own, from then on.
//
// Threads: a batch belongs to one socket and is used by one thread at a time
// (its owner locks); it holds only whether segmentation still goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "udp_socket.h"

namespace Datagram_Batch {

class Send_Batch {
public:
    // One datagram: its bytes, which stay valid through the call, and its peer.
    struct Datagram {
        const std::uint8_t* bytes = nullptr;
        std::size_t size = 0;
        const Endpoint* to = nullptr;
    };

    // Messages of one system call, and datagrams one segmented message
    // carries at most.
    static constexpr std::size_t MESSAGES = 64;
    static constexpr std::size_t MOST_SEGMENTS = 64;

    // Hands `datagrams` to the system from the first on, as many as one call
    // takes: how many went, in their order. `ec`, when set, says why the
    // next one did not go (would_block: a non-blocking socket's buffer is
    // full); after some went it may be clear, and the next call tells. Waits,
    // or not, as the socket does; an interrupted call is made again.
    std::size_t send(Udp_Socket& socket, std::span<const Datagram> datagrams, boost::system::error_code& ec);
    // What send does where the system has no call for a batch: one send per
    // datagram, through the socket, until one fails.
    std::size_t send_one_by_one(Udp_Socket& socket, std::span<const Datagram> datagrams, boost::system::error_code& ec);

    // Runs still go as segmented messages (no send has been refused).
    bool segmentation() const { return segmentation_; }

private:
    bool segmentation_ = true;
};

}  // namespace Datagram_Batch
