/*
 * Reads datagrams into one flat buffer cut into equal slots, then records for each its address in
 * that buffer, its length and its slot, so payloads are not copied again. The slot number also
 * finds the sender, which the datagrams of one coalesced piece share. Each read clears the records
 * and reuses the slots, so pointers and senders taken from a batch hold only until the next read.
 * Two free functions set up the socket itself.
 */
#include "receive_batch.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>

#if defined(__linux__)
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstring>
#endif

namespace Datagram_Batch {

namespace {
// Bytes of the largest piece the system hands over coalesced: one IP packet.
constexpr std::size_t LARGEST_PIECE = 65536;
}  // namespace

// Members initialise in declaration order, so pieces_ and piece_bytes_ are ready when buffers_
// multiplies them: 16 pieces of 65536 bytes make 1 MiB when coalesced.
Receive_Batch::Receive_Batch(std::size_t datagram_bytes, bool coalesced)
    : datagram_bytes_(datagram_bytes),
      coalesced_(coalesced),
      pieces_(coalesced ? COALESCED_PIECES : DATAGRAMS),
      piece_bytes_(coalesced ? LARGEST_PIECE : datagram_bytes),
      buffers_(pieces_ * piece_bytes_),
      senders_(pieces_) {
    datagrams_.reserve(coalesced ? COALESCED_PIECES * 64 : DATAGRAMS);
}

std::size_t Receive_Batch::receive(Udp_Socket& socket, std::size_t most, boost::system::error_code& ec) {
#if defined(__linux__)
    ec.clear();
    datagrams_.clear();
    // Keeps i within messages and parts (64 entries) and, when coalesced, within controls (16
    // entries).
    most = std::min(most, pieces_);
    constexpr std::size_t CONTROL = CMSG_SPACE(sizeof(int));
    std::array<mmsghdr, DATAGRAMS> messages{};
    std::array<iovec, DATAGRAMS> parts{};
    std::array<std::array<char, CONTROL>, COALESCED_PIECES> controls{};
    for (std::size_t i = 0; i < most; ++i) {
        parts[i] = iovec{piece(i), piece_bytes_};
        messages[i].msg_hdr.msg_name = senders_[i].data();
        // Offers the full capacity, since size() would follow the address family the endpoint held
        // before.
        messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(senders_[i].capacity());
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        if (coalesced_) {
            messages[i].msg_hdr.msg_control = controls[i].data();
            messages[i].msg_hdr.msg_controllen = CONTROL;
        }
    }
    int got = 0;
    do {
        got = ::recvmmsg(socket.native_handle(), messages.data(), static_cast<unsigned>(most), MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
        msghdr& h = messages[i].msg_hdr;
        // The kernel filled the address through a raw pointer; this gives the endpoint its real
        // length.
        senders_[i].resize(h.msg_namelen);
        const std::size_t length = messages[i].msg_len;
        // A coalesced piece says the size of its datagrams (the last may be
        // shorter); any other piece is one datagram.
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
        // Runs at least once, so an empty datagram still gets a record. A piece of 3000 bytes with
        // step 1200 gives 1200, 1200 and 600.
        do {
            const std::size_t n = std::min(step, length - at);
            // Only the recorded size is cut; at advances by the uncut n, or the next datagram
            // would start at the wrong byte.
            datagrams_.push_back(Datagram{piece(i) + at, std::min(n, datagram_bytes_), i});
            at += n;
        } while (at < length);
    }
    return datagrams_.size();
#else
    return receive_one_by_one(socket, most, ec);
#endif
}

std::size_t Receive_Batch::receive_one_by_one(Udp_Socket& socket, std::size_t most, boost::system::error_code& ec) {
    ec.clear();
    datagrams_.clear();
    most = std::min(most, pieces_);
    while (datagrams_.size() < most) {
        // One read brings one datagram here, so the record count is also the next free slot.
        const std::size_t i = datagrams_.size();
        const std::size_t n = socket.receive_from(boost::asio::buffer(piece(i), datagram_bytes_), senders_[i], 0, ec);
        if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
            ec.clear();
            break;
        }
        if (ec) return 0;
        datagrams_.push_back(Datagram{piece(i), n, i});
    }
    return datagrams_.size();
}

bool enable_receive_coalescing(Udp_Socket& socket) {
#if defined(__linux__) && defined(UDP_GRO)
    const int on = 1;
    return ::setsockopt(socket.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
#else
    (void)socket;
    return false;
#endif
}

int request_receive_buffer(Udp_Socket& socket, int bytes) {
    boost::system::error_code ec;
#if defined(__linux__)
    const int fd = socket.native_handle();
    // If the forced call fails, the capped one follows; its result goes unchecked because the size
    // read back below tells what was granted.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
#else
    socket.set_option(boost::asio::socket_base::receive_buffer_size(bytes), ec);
#endif
    boost::asio::socket_base::receive_buffer_size granted;
    socket.get_option(granted, ec);
    return ec ? 0 : granted.value();
}

}  // namespace Datagram_Batch
