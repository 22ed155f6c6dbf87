// The datagram batches over real UDP sockets on 127.0.0.1: what the
// receiving side gets (bytes, lengths, senders, order) whichever way the
// batch was read or sent, the system's batch calls or the one-at-a-time
// paths, with the system's receive coalescing and its send segmentation on,
// off, or refused.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "receive_batch.h"
#include "send_batch.h"

namespace {

using namespace std::chrono_literals;
using Datagram_Batch::Endpoint;
using Datagram_Batch::Receive_Batch;
using Datagram_Batch::Send_Batch;
using Datagram_Batch::Udp_Socket;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t CUT = 1024;  // the receiving side's datagram size in these tests

// A datagram as the receiving side got it.
struct Got {
    Bytes bytes;
    std::uint16_t from;
    bool operator==(const Got&) const = default;
};

// Bytes of `n` that tell each datagram and each place in it apart.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

Bytes cut(Bytes b) {
    if (b.size() > CUT) b.resize(CUT);
    return b;
}

// One read of a batch: the system's batch call or the one-at-a-time path.
using Read = std::function<std::size_t(Receive_Batch&, Udp_Socket&, std::size_t, boost::system::error_code&)>;
const Read BATCHED = [](Receive_Batch& b, Udp_Socket& s, std::size_t most, boost::system::error_code& ec) {
    return b.receive(s, most, ec);
};
const Read ONE_BY_ONE = [](Receive_Batch& b, Udp_Socket& s, std::size_t most, boost::system::error_code& ec) {
    return b.receive_one_by_one(s, most, ec);
};

std::uint16_t port(const Udp_Socket& s) { return s.local_endpoint().port(); }

// Readable within the time-out.
bool readable(Udp_Socket& s, std::chrono::milliseconds timeout) {
    pollfd p{s.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// Reads with `read` until `n` datagrams of `senders` came or 10 s passed (a
// datagram of another sender, a late one of another test process, is passed
// over); each read may take `most` at most.
std::vector<Got> collect(Receive_Batch& batch, Udp_Socket& s, std::size_t n, const std::vector<std::uint16_t>& senders,
                         const Read& read, std::size_t most = Receive_Batch::DATAGRAMS) {
    std::vector<Got> got;
    const auto until = Clock::now() + 10s;
    while (got.size() < n && Clock::now() < until) {
        if (!readable(s, 100ms)) continue;
        boost::system::error_code ec;
        const std::size_t k = read(batch, s, most, ec);
        EXPECT_FALSE(ec) << ec.message();
        for (std::size_t i = 0; i < k; ++i) {
            const std::uint16_t from = batch.sender(i).port();
            if (std::find(senders.begin(), senders.end(), from) == senders.end()) continue;
            got.push_back(Got{Bytes(batch.data(i), batch.data(i) + batch.size(i)), from});
        }
    }
    return got;
}

// Sockets bound to 127.0.0.1 on ports the system picks.
class Datagram_Batch_Test : public ::testing::Test {
protected:
    Udp_Socket bound() { return Udp_Socket(io, Endpoint(boost::asio::ip::address_v4::loopback(), 0)); }

    boost::asio::io_context io;
};

// ------------------------------------------------------------------ receiving

TEST_F(Datagram_Batch_Test, EachDatagramIsTakenWithItsSenderInOrder) {
    struct Case {
        const char* name;
        bool coalesced;
        Read read;
        std::size_t most;
    };
    const Case cases[] = {
        {"batched", false, BATCHED, Receive_Batch::DATAGRAMS},
        {"batched, two at a time", false, BATCHED, 2},
        {"coalescing", true, BATCHED, Receive_Batch::DATAGRAMS},
        {"one by one", false, ONE_BY_ONE, Receive_Batch::DATAGRAMS},
        {"one by one, two at a time", false, ONE_BY_ONE, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Udp_Socket receiver = bound();
        receiver.non_blocking(true);
        if (c.coalesced) {
            ASSERT_TRUE(Datagram_Batch::enable_receive_coalescing(receiver));
        }
        Udp_Socket a = bound(), b = bound();
        Receive_Batch batch(CUT, c.coalesced);
        boost::system::error_code ec;
        EXPECT_EQ(c.read(batch, receiver, c.most, ec), 0u) << "nothing waits yet";
        EXPECT_FALSE(ec);
        // Sizes as the services see them: requests, an empty datagram, one
        // longer than the receive size (cut), one byte.
        const std::pair<Udp_Socket*, std::size_t> sends[] = {{&a, 6}, {&a, 6}, {&b, 10},   {&a, 1100}, {&b, 0},
                                                             {&a, 1}, {&b, 6}, {&a, 1024}, {&b, 1014}};
        std::vector<Got> want;
        std::uint8_t seed = 1;
        for (const auto& [from, size] : sends) {
            const Bytes d = pattern(size, seed++);
            from->send_to(boost::asio::buffer(d), receiver.local_endpoint());
            want.push_back(Got{cut(d), port(*from)});
        }
        EXPECT_EQ(collect(batch, receiver, want.size(), {port(a), port(b)}, c.read, c.most), want);
    }
}

// Runs of one size sent as one piece each: a coalescing socket gets each run
// as one piece and splits it, a plain one gets the datagrams apart; either
// way each datagram arrives on its own, in order, cut to the receive size.
TEST_F(Datagram_Batch_Test, APieceIsSplitBackIntoItsDatagrams) {
    for (const bool coalesced : {true, false}) {
        SCOPED_TRACE(coalesced ? "coalescing" : "plain");
        Udp_Socket receiver = bound();
        if (coalesced) {
            ASSERT_TRUE(Datagram_Batch::enable_receive_coalescing(receiver));
        }
        Udp_Socket sender = bound();
        const Endpoint to = receiver.local_endpoint();
        // 30 answers of 10 bytes, two of 1100 bytes, one of 6, back to back.
        std::vector<std::size_t> sizes(30, 10);
        sizes.insert(sizes.end(), {1100, 1100, 6});
        Bytes bytes;
        std::vector<Got> want;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const Bytes d = pattern(sizes[i], static_cast<std::uint8_t>(i * 11));
            bytes.insert(bytes.end(), d.begin(), d.end());
            want.push_back(Got{cut(d), port(sender)});
        }
        std::vector<Send_Batch::Datagram> datagrams;
        for (std::size_t i = 0, at = 0; i < sizes.size(); at += sizes[i++])
            datagrams.push_back({bytes.data() + at, sizes[i], &to});
        Send_Batch send;
        boost::system::error_code ec;
        ASSERT_EQ(send.send(sender, datagrams, ec), datagrams.size()) << ec.message();
        Receive_Batch batch(CUT, coalesced);
        EXPECT_EQ(collect(batch, receiver, want.size(), {port(sender)}, BATCHED), want);
    }
}

TEST_F(Datagram_Batch_Test, AReceiveErrorIsReportedWithNothingTaken) {
    for (const auto& [name, read] : {std::pair{"batched", BATCHED}, std::pair{"one by one", ONE_BY_ONE}}) {
        SCOPED_TRACE(name);
        Udp_Socket closed(io);
        Receive_Batch batch(CUT, false);
        boost::system::error_code ec;
        EXPECT_EQ(read(batch, closed, Receive_Batch::DATAGRAMS, ec), 0u);
        EXPECT_TRUE(ec);
    }
}

// What a socket that takes bursts asks for: granted on an open socket (as
// the system reports it), nothing on a closed one.
TEST_F(Datagram_Batch_Test, ABurstSocketGetsItsBufferAndCoalescing) {
    Udp_Socket open = bound();
    Udp_Socket closed(io);
    const int granted = Datagram_Batch::request_receive_buffer(open, 1024 * 1024);
    EXPECT_GT(granted, 0);
    boost::asio::socket_base::receive_buffer_size reported;
    open.get_option(reported);
    EXPECT_EQ(granted, reported.value());
    EXPECT_EQ(Datagram_Batch::request_receive_buffer(closed, 1024 * 1024), 0);
#if defined(UDP_GRO)
    EXPECT_TRUE(Datagram_Batch::enable_receive_coalescing(open));
#endif
    EXPECT_FALSE(Datagram_Batch::enable_receive_coalescing(closed));
}

// ------------------------------------------------------------------ sending

// Sends all of `datagrams` as a caller does: again from the first that did
// not go, until all went or one fails.
std::size_t send_all(Send_Batch& batch, Udp_Socket& s, std::span<const Send_Batch::Datagram> datagrams,
                     bool one_by_one) {
    std::size_t next = 0;
    while (next < datagrams.size()) {
        boost::system::error_code ec;
        const auto rest = datagrams.subspan(next);
        const std::size_t n = one_by_one ? batch.send_one_by_one(s, rest, ec) : batch.send(s, rest, ec);
        next += n;
        if (n == 0) {
            ADD_FAILURE() << "send failed: " << ec.message();
            break;
        }
    }
    return next;
}

// Every datagram reaches its peer as sent, in order: runs of one size (longer
// than one segmented send carries, of the largest requests, and of 64
// datagrams of 1,024 bytes, which is more than one message may carry: 65,536
// bytes against 65,507), sizes that differ, the same size with bytes that do
// not follow on, empty ones, two peers in turn. The same whether runs go
// segmented, go one per message after the system refused them, or go one
// send each.
TEST_F(Datagram_Batch_Test, EachDatagramReachesItsPeerAsSent) {
    struct Case {
        const char* name;
        bool refuse;  // the socket sends without checksums, which the system cannot segment
        bool one_by_one;
    };
    const Case cases[] = {
        {"segmented", false, false},
        {"segmentation refused", true, false},
        {"one by one", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Udp_Socket p = bound(), q = bound(), sender = bound();
        for (Udp_Socket* r : {&p, &q}) Datagram_Batch::request_receive_buffer(*r, 4 * 1024 * 1024);
        if (c.refuse) {
            const int on = 1;
            ASSERT_EQ(::setsockopt(sender.native_handle(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
        }
        const Endpoint to_p = p.local_endpoint(), to_q = q.local_endpoint();
        struct Part {
            std::size_t count, size;
            const Endpoint* to;  // none: p and q in turn
            bool apart;          // each datagram's bytes in a buffer of its own
        };
        const Part parts[] = {
            {100, 6, &to_p, false}, {3, 10, &to_p, false},  {2, 6, &to_p, true},
            {1, 6, &to_q, false},   {2, 0, &to_p, false},   {64, 1014, &to_q, false},
            {5, 6, &to_q, false},   {4, 7, nullptr, false}, {64, 1024, &to_p, false},
        };
        // A buffer keeps its bytes where they are when the list of buffers grows.
        std::vector<Bytes> buffers;
        std::vector<Send_Batch::Datagram> datagrams;
        std::vector<Got> want_p, want_q;
        std::uint8_t seed = 0;
        for (const auto& part : parts) {
            std::vector<Bytes> each;
            for (std::size_t k = 0; k < part.count; ++k) each.push_back(pattern(part.size, seed++));
            std::vector<const std::uint8_t*> at;
            if (part.apart) {
                for (auto& d : each) at.push_back(buffers.emplace_back(d).data());
            } else {
                Bytes& run = buffers.emplace_back();
                for (const auto& d : each) run.insert(run.end(), d.begin(), d.end());
                for (std::size_t k = 0; k < part.count; ++k) at.push_back(run.data() + k * part.size);
            }
            for (std::size_t k = 0; k < part.count; ++k) {
                const Endpoint* to = part.to != nullptr ? part.to : (k % 2 == 0 ? &to_p : &to_q);
                datagrams.push_back({at[k], part.size, to});
                (to == &to_p ? want_p : want_q).push_back(Got{cut(each[k]), port(sender)});
            }
        }
        Send_Batch batch;
        EXPECT_EQ(send_all(batch, sender, datagrams, c.one_by_one), datagrams.size());
        if (c.refuse) {
            EXPECT_FALSE(batch.segmentation()) << "a refused run turns segmentation off";
        }
        Receive_Batch rp(CUT, false), rq(CUT, false);
        EXPECT_EQ(collect(rp, p, want_p.size(), {port(sender)}, BATCHED), want_p);
        EXPECT_EQ(collect(rq, q, want_q.size(), {port(sender)}, BATCHED), want_q);
    }
}

// One call takes at most MESSAGES messages: datagrams that form no run are
// sent MESSAGES at a time, what is left by the next call.
TEST_F(Datagram_Batch_Test, OneCallTakesAtMostItsMessages) {
    Udp_Socket receiver = bound(), sender = bound();
    const Endpoint to = receiver.local_endpoint();
    std::vector<Bytes> buffers;
    for (std::size_t i = 0; i < Send_Batch::MESSAGES + 10; ++i) buffers.push_back(pattern(6 + i % 2, 0));
    std::vector<Send_Batch::Datagram> datagrams;
    for (const auto& d : buffers) datagrams.push_back({d.data(), d.size(), &to});
    Send_Batch batch;
    boost::system::error_code ec;
    EXPECT_EQ(batch.send(sender, datagrams, ec), Send_Batch::MESSAGES);
    EXPECT_EQ(batch.send(sender, std::span(datagrams).subspan(Send_Batch::MESSAGES), ec), 10u);
    EXPECT_FALSE(ec);
    Receive_Batch rb(CUT, false);
    EXPECT_EQ(collect(rb, receiver, datagrams.size(), {port(sender)}, BATCHED).size(), datagrams.size());
}

// A datagram the system refuses for what it is (here: to port 0, EINVAL),
// not for being split, is reported as that error, once, and segmentation
// stays on: only a refused run turns it off. Whatever went before it is
// reported sent, and runs after it still go segmented.
TEST_F(Datagram_Batch_Test, ARefusedLoneDatagramIsReportedAsItsErrorAndSegmentationStaysOn) {
    struct Case {
        const char* name;
        bool run_before;  // a run to a peer that takes it, ahead of the refused datagram
        bool run_after;   // one behind it
    };
    const Case cases[] = {
        {"alone", false, false},
        {"before a run", false, true},
        {"after a run", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Udp_Socket receiver = bound(), sender = bound();
        const Endpoint to = receiver.local_endpoint();
        const Endpoint nowhere(boost::asio::ip::address_v4::loopback(), 0);
        const Bytes run = pattern(3 * 6, 1), lone = pattern(6, 2);
        std::vector<Send_Batch::Datagram> datagrams;
        const auto add_run = [&] {
            for (std::size_t k = 0; k < 3; ++k) datagrams.push_back({run.data() + k * 6, 6, &to});
        };
        if (c.run_before) add_run();
        datagrams.push_back({lone.data(), lone.size(), &nowhere});
        if (c.run_after) add_run();
        const std::size_t refused = c.run_before ? 3 : 0;

        Send_Batch batch;
        boost::system::error_code ec;
        if (c.run_before) {
            EXPECT_EQ(batch.send(sender, datagrams, ec), 3u);
            EXPECT_FALSE(ec) << "the next call tells";
        }
        EXPECT_EQ(batch.send(sender, std::span(datagrams).subspan(refused), ec), 0u);
        EXPECT_EQ(ec, boost::system::errc::invalid_argument) << ec.message();
        EXPECT_TRUE(batch.segmentation());

        // A run still goes as one segmented message, and arrives.
        std::vector<Send_Batch::Datagram> next;
        for (std::size_t k = 0; k < 3; ++k) next.push_back({run.data() + k * 6, 6, &to});
        EXPECT_EQ(batch.send(sender, next, ec), 3u) << ec.message();
        EXPECT_TRUE(batch.segmentation());
        std::vector<Got> want;
        for (int round = 0; round < (c.run_before ? 2 : 1); ++round)
            for (std::size_t k = 0; k < 3; ++k)
                want.push_back(Got{Bytes(run.begin() + k * 6, run.begin() + (k + 1) * 6), port(sender)});
        Receive_Batch rb(CUT, false);
        EXPECT_EQ(collect(rb, receiver, want.size(), {port(sender)}, BATCHED), want);
    }
}

TEST_F(Datagram_Batch_Test, ASendErrorIsReportedWithNothingSent) {
    for (const bool one_by_one : {false, true}) {
        SCOPED_TRACE(one_by_one ? "one by one" : "batched");
        Udp_Socket closed(io);
        const Endpoint to(boost::asio::ip::address_v4::loopback(), 9);
        const Bytes d(6, 0x40);
        const Send_Batch::Datagram datagrams[] = {{d.data(), 3, &to}, {d.data() + 3, 3, &to}};
        Send_Batch batch;
        boost::system::error_code ec;
        EXPECT_EQ(one_by_one ? batch.send_one_by_one(closed, datagrams, ec) : batch.send(closed, datagrams, ec), 0u);
        EXPECT_TRUE(ec);
        EXPECT_EQ(batch.send(closed, {}, ec), 0u) << "nothing to send";
        EXPECT_FALSE(ec);
    }
}

}  // namespace
