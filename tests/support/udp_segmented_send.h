// Test support of the hub's and the HMI's datagram tests: a burst of
// datagrams handed to the system in one send that it splits into datagrams
// of one size (UDP segmentation, Linux), as the HMI sends a joint's reads and
// the hub a run of answers. The receiver may get them coalesced.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

namespace test_support {

// Sends `bytes` from socket `fd` to 127.0.0.1:`port` as datagrams of `size`
// bytes each (the last may be shorter), in one send: false when the system
// refuses it.
inline bool send_as_one_piece(int fd, std::uint16_t port, std::span<const std::uint8_t> bytes, std::uint16_t size) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    iovec part{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    std::array<char, CMSG_SPACE(sizeof size)> control{};
    msghdr h{};
    h.msg_name = &to;
    h.msg_namelen = sizeof to;
    h.msg_iov = &part;
    h.msg_iovlen = 1;
    h.msg_control = control.data();
    h.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof size);
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
    return ::sendmsg(fd, &h, 0) == static_cast<ssize_t>(bytes.size());
}

}  // namespace test_support
