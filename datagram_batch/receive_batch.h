// Taking a burst of datagrams off a UDP socket at once: the datagrams waiting
// are read in one system call where the system has one (recvmmsg, Linux),
// else one by one; runs of one sender's datagrams that the system hands over
// in one piece (receive coalescing, UDP_GRO) are split back into their
// datagrams. Also what a socket that takes bursts asks of the system: the
// coalescing and a large receive buffer.
//
// Threads: a batch is its owner's, used by one thread at a time and not
// locked (it holds the datagrams last read). The socket may be used by other
// threads for other operations meanwhile; the batch only reads from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "udp_socket.h"

namespace Datagram_Batch {

// The datagrams one read of a socket brought, each cut to `datagram_bytes` as
// a single read would cut it, handed out by index in their order. Where the
// socket coalesces (`coalesced`), each piece the system hands over is split
// back into its datagrams; the buffers then hold the largest piece (64 KiB),
// fewer of them at a time.
class Receive_Batch {
public:
    // Reads of one call at most: datagrams, or coalesced pieces.
    static constexpr std::size_t DATAGRAMS = 64;
    static constexpr std::size_t COALESCED_PIECES = 16;

    Receive_Batch(std::size_t datagram_bytes, bool coalesced);

    // Reads up to `most` of the datagrams (or, coalesced, of the pieces)
    // waiting now, without blocking, replacing the batch: how many datagrams
    // it holds now (0 when none waits). A receive error is set in `ec` (and 0
    // returned); an interrupted call is made again.
    std::size_t receive(Udp_Socket& socket, std::size_t most, boost::system::error_code& ec);
    // What receive does where the system has no call for a batch: one read of
    // the socket per datagram. The socket must not block (non_blocking(true)),
    // else a read waits for the next datagram; pieces are not split (a
    // socket without coalescing).
    std::size_t receive_one_by_one(Udp_Socket& socket, std::size_t most, boost::system::error_code& ec);

    const std::uint8_t* data(std::size_t i) const { return datagrams_[i].data; }
    // The same bytes, for a handler that changes them in place.
    std::uint8_t* data(std::size_t i) { return datagrams_[i].data; }
    std::size_t size(std::size_t i) const { return datagrams_[i].size; }
    const Endpoint& sender(std::size_t i) const { return senders_[datagrams_[i].piece]; }

private:
    struct Datagram {
        std::uint8_t* data;
        std::size_t size;
        std::size_t piece;  // the read that brought it
    };
    std::uint8_t* piece(std::size_t i) { return buffers_.data() + i * piece_bytes_; }

    std::size_t datagram_bytes_;
    bool coalesced_;
    std::size_t pieces_;       // reads per call
    std::size_t piece_bytes_;  // bytes of each read's buffer
    std::vector<std::uint8_t> buffers_;
    std::vector<Endpoint> senders_;
    std::vector<Datagram> datagrams_;
};

// Asks the system to coalesce datagrams of one sender that arrive together
// on `socket` (UDP_GRO, Linux): whether it will.
bool enable_receive_coalescing(Udp_Socket& socket);

// Gives the open socket a receive buffer of `bytes`: forced past the system's
// cap where the process may (CAP_NET_ADMIN), else as much as the cap allows.
// Returns the size the system reports (Linux reports twice what it grants
// for data), or 0 when it does not tell.
int request_receive_buffer(Udp_Socket& socket, int bytes);

}  // namespace Datagram_Batch
