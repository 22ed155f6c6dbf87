#include "send_batch.h"

#include <array>
#include <cerrno>

#include <boost/asio/error.hpp>

#if defined(__linux__)
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstring>
#endif

namespace Datagram_Batch {

namespace {

// Bytes one message may carry: the payload of the largest IPv4 datagram.
[[maybe_unused]] constexpr std::size_t MOST_MESSAGE_BYTES = 65507;

// Errors of a send that asked the system to split it into datagrams and that
// it, or the route's device, cannot do (no segmentation, no checksum
// offload): the same datagrams go out one by one instead.
[[maybe_unused]] bool segmentation_refused(int err) {
    return err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP;
}

// Whether `next` joins the run of `first` that holds `run` datagrams so far:
// the same size, to the same peer, its bytes right after the run's. A run's
// datagrams give the system their size as one 16-bit number.
[[maybe_unused]] bool joins_run(const Send_Batch::Datagram& first, std::size_t run, const Send_Batch::Datagram& next) {
    return next.size == first.size && first.size != 0 && first.size <= 0xFFFF &&
           (run + 1) * first.size <= MOST_MESSAGE_BYTES && next.bytes == first.bytes + run * first.size &&
           (next.to == first.to || *next.to == *first.to);
}

}  // namespace

std::size_t Send_Batch::send(Udp_Socket& socket, std::span<const Datagram> datagrams, boost::system::error_code& ec) {
#if defined(__linux__)
    ec.clear();
    if (datagrams.empty()) return 0;
    std::array<mmsghdr, MESSAGES> messages{};
    std::array<iovec, MESSAGES> parts{};
    std::array<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>, MESSAGES> controls{};
    std::array<std::size_t, MESSAGES> carried{};  // datagrams in each message
    std::size_t count = 0;
    for (std::size_t i = 0; i < datagrams.size() && count < MESSAGES; ++count) {
        const Datagram& d = datagrams[i];
        std::size_t run = 1;
        while (segmentation_ && run < MOST_SEGMENTS && i + run < datagrams.size() &&
               joins_run(d, run, datagrams[i + run]))
            ++run;
        mmsghdr& m = messages[count];
        parts[count] = iovec{const_cast<std::uint8_t*>(d.bytes), run * d.size};
        m.msg_hdr.msg_name = const_cast<Endpoint*>(d.to)->data();
        m.msg_hdr.msg_namelen = static_cast<socklen_t>(d.to->size());
        m.msg_hdr.msg_iov = &parts[count];
        m.msg_hdr.msg_iovlen = 1;
        if (run > 1) {
            m.msg_hdr.msg_control = controls[count].data();
            m.msg_hdr.msg_controllen = controls[count].size();
            cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            const auto size = static_cast<std::uint16_t>(d.size);
            std::memcpy(CMSG_DATA(c), &size, sizeof size);
        }
        carried[count] = run;
        i += run;
    }
    int n = 0;
    do {
        n = ::sendmmsg(socket.native_handle(), messages.data(), static_cast<unsigned>(count), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        const int err = n < 0 ? errno : EIO;
        if (n < 0 && carried[0] > 1 && segmentation_refused(err)) {
            segmentation_ = false;  // the same datagrams again, one by one
            return send(socket, datagrams, ec);
        }
        if (err == EAGAIN || err == EWOULDBLOCK)
            ec = boost::asio::error::would_block;
        else
            ec = boost::system::error_code(err, boost::system::system_category());
        return 0;
    }
    std::size_t sent = 0;
    for (int k = 0; k < n; ++k) sent += carried[static_cast<std::size_t>(k)];
    return sent;
#else
    return send_one_by_one(socket, datagrams, ec);
#endif
}

std::size_t Send_Batch::send_one_by_one(Udp_Socket& socket, std::span<const Datagram> datagrams,
                                        boost::system::error_code& ec) {
    ec.clear();
    std::size_t n = 0;
    for (const Datagram& d : datagrams) {
        socket.send_to(boost::asio::buffer(d.bytes, d.size), *d.to, 0, ec);
        if (ec) break;
        ++n;
    }
    return n;
}

}  // namespace Datagram_Batch
