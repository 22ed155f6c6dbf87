// Test support of the hub's and the HMI's datagram tests: a burst of
// datagrams of one size handed to the system as one piece that it splits
// (the datagram batch's segmented send), as the HMI sends a joint's reads and
// the hub a run of answers. The receiver may get them coalesced.
#pragma once

#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "send_batch.h"

namespace test_support {

// Sends `bytes` from socket `fd` to 127.0.0.1:`port` as datagrams of `size`
// bytes each (at most Send_Batch::MOST_SEGMENTS of them; a shorter last one
// goes on its own), in one system call: false when the system refuses to
// split them.
inline bool send_as_one_piece(int fd, std::uint16_t port, std::span<const std::uint8_t> bytes, std::uint16_t size) {
    boost::asio::io_context io;
    // A descriptor of its own, closed with this socket; `fd` stays open.
    Datagram_Batch::Udp_Socket socket(io, boost::asio::ip::udp::v4(), ::dup(fd));
    const Datagram_Batch::Endpoint to(boost::asio::ip::address_v4::loopback(), port);
    std::vector<Datagram_Batch::Send_Batch::Datagram> datagrams;
    for (std::size_t at = 0; at < bytes.size(); at += size)
        datagrams.push_back({bytes.data() + at, std::min<std::size_t>(size, bytes.size() - at), &to});
    Datagram_Batch::Send_Batch batch;
    boost::system::error_code ec;
    return batch.send(socket, datagrams, ec) == datagrams.size() && batch.segmentation();
}

}  // namespace test_support
