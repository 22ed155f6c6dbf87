// The SDO and PDO services in-process: an I/O loop of the test's own, devices
// over the simulated hand's pseudo-terminal (their sessions are not started)
// and UDP peers on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "device.h"
#include "pdo_service.h"
#include "rt_serial/logger.h"
#include "sdo_service.h"
#include "udp_shell.h"
#include "simhand/sim_hand.h"
#include "service_clients.h"
#include "udp_segmented_send.h"

namespace {

using namespace svc_test;
using Kelohub_Core::Device;
using Kelohub_Core::PDO_Service;
using Kelohub_Core::SDO_Service;
using Endpoint = boost::asio::ip::udp::endpoint;

const auto LOOPBACK = boost::asio::ip::make_address("127.0.0.1");

Endpoint local(std::uint16_t port) { return Endpoint(LOOPBACK, port); }

// Devices on pseudo-terminals and an I/O loop run by a thread of its own.
class Services_Units : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto& h : hands) h.start();
        for (std::size_t i = 0; i < hands.size(); ++i)
            devices[i] = std::make_shared<Device>("hand" + std::to_string(i), hands[i].slave_path(), 4000000, false);
    }
    void TearDown() override { stop_loop(); }

    void run_loop() {
        loop = std::thread([this] { io.run(); });
        loop_turn();
    }
    // Returns once the loop has run everything posted before this call.
    void loop_turn() {
        std::promise<void> done;
        boost::asio::post(io, [&] { done.set_value(); });
        done.get_future().wait();
    }
    void stop_loop() {
        work.reset();
        io.stop();
        if (loop.joinable()) loop.join();
    }
    // The first device's mailbox of `service`, each peer a link (ids from 0).
    std::shared_ptr<SDO_Service::Mailbox> linked_mailbox(SDO_Service& service,
                                                         std::initializer_list<const Udp_Peer*> links) {
        service.add_mailbox(devices[0]);
        auto mb = service.get_mailbox(devices[0].get(), 0);
        for (const Udp_Peer* p : links) EXPECT_TRUE(mb->add_link(local(p->port())));
        return mb;
    }

    std::array<simhand::Sim_Hand, 2> hands;
    std::array<std::shared_ptr<Device>, 2> devices;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread loop;
};

TEST_F(Services_Units, MailboxPortsCountUpAndWrap) {
    const std::uint16_t base = free_port_range(4);
    SDO_Service service(io, LOOPBACK, base);
    EXPECT_EQ(service.add_mailbox(devices[0]), base);
    EXPECT_EQ(service.add_mailbox(devices[0]), 0) << "one mailbox per device";
    EXPECT_EQ(service.add_mailbox(devices[1]), base + 1);
    service.remove_mailbox(devices[0].get(), 0);
    EXPECT_FALSE(service.get_mailbox(devices[0].get(), 0));
    EXPECT_EQ(service.add_mailbox(devices[0]), base + 2) << "ports are not reused";
    EXPECT_EQ(service.mailbox_count(), 2u);

    // A port held by another program: the bind error leaves, the port is used up.
    Udp_Peer squatter;
    SDO_Service blocked(io, LOOPBACK, squatter.port());
    EXPECT_THROW(blocked.add_mailbox(devices[0]), boost::system::system_error);
    EXPECT_EQ(blocked.mailbox_count(), 0u);
    EXPECT_EQ(blocked.peek_next_port(), squatter.port() + 1);

    // After 65535 the next mailbox takes the first port again.
    SDO_Service top(io, LOOPBACK, 65535);
    if (port_free(SOCK_DGRAM, 65535)) {
        EXPECT_EQ(top.add_mailbox(devices[0]), 65535);
        top.remove_all_mailboxes();
        EXPECT_EQ(top.peek_next_port(), 65535);
        EXPECT_EQ(top.add_mailbox(devices[0]), 65535);
    }
}

TEST_F(Services_Units, ChannelPortsCountUpAndRefuseTakenRemotesWithoutUsingAPort) {
    const std::uint16_t base = free_port_range(4);
    PDO_Service service(io, LOOPBACK, base);
    EXPECT_EQ(service.add_channel(local(7000), devices[0]), base);
    EXPECT_EQ(service.add_channel(local(7001), devices[0]), 0) << "the device has a channel";
    EXPECT_EQ(service.add_channel(local(7000), devices[1]), 0) << "the remote has a channel";
    EXPECT_EQ(service.add_channel(Endpoint(boost::asio::ip::make_address("::1"), 7002), devices[1]), 0);
    EXPECT_EQ(service.add_channel(local(0), devices[1]), 0);
    EXPECT_EQ(service.add_channel(local(7001), devices[1]), base + 1);
    std::vector<std::string> lines;
    service.list_channels(lines);
    EXPECT_EQ(lines, (std::vector<std::string>{"127.0.0.1:" + std::to_string(base) + " 127.0.0.1:7000",
                                               "127.0.0.1:" + std::to_string(base + 1) + " 127.0.0.1:7001"}));
    EXPECT_TRUE(service.remove_channel(devices[0].get(), 0));
    EXPECT_FALSE(service.remove_channel(devices[0].get(), 0));
    EXPECT_EQ(service.add_channel(local(7000), devices[0]), base + 2);
}

TEST_F(Services_Units, ListLinksShowsTheMailboxThenItsLinks) {
    SDO_Service service(io, LOOPBACK, free_port_range(1));
    const std::uint16_t port = service.add_mailbox(devices[0]);
    auto mb = service.get_mailbox(devices[0].get(), 0);
    ASSERT_TRUE(mb);
    ASSERT_TRUE(mb->add_link(local(6000)));
    ASSERT_TRUE(mb->add_link(local(6001)));
    ASSERT_TRUE(mb->add_link(Endpoint(boost::asio::ip::make_address("192.168.1.5"), 7000)));
    ASSERT_TRUE(mb->remove_link(local(6001)));
    EXPECT_FALSE(mb->add_link(Endpoint(boost::asio::ip::make_address("::1"), 7000)));
    EXPECT_FALSE(mb->add_link(local(0)));
    std::vector<std::string> lines{"old"};
    mb->list_links(lines, false);
    const std::string own = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(lines, (std::vector<std::string>{own, "[0] 127.0.0.1:6000", "[2] 192.168.1.5:7000"}));
    service.list_mailboxes(lines, true);
    EXPECT_EQ(lines.size(), 6u);
}

TEST_F(Services_Units, AnswersGoToTheLinkNamedByByteFour) {
    SDO_Service service(io, LOOPBACK, free_port_range(1));
    service.add_mailbox(devices[0]);
    auto mb = service.get_mailbox(devices[0].get(), 0);
    Udp_Peer a, b, c;
    ASSERT_TRUE(mb->add_link(local(a.port())));
    ASSERT_TRUE(mb->add_link(local(b.port())));
    auto& rx = *devices[0]->rx_queue;
    const Bytes to_b{0x79, 1, 2, 3, 1, 0, 9, 9, 9, 9};
    const Bytes to_a{0x61, 1, 2, 3, 0, 0};
    const Bytes special{0xF1, 1, 2, 3, 0, 0};
    rx.enqueue(to_b.data(), to_b.size());
    rx.enqueue(Bytes{0x61, 1, 2, 3, 7, 0}.data(), 6);  // id 7 holds no link
    rx.enqueue(Bytes{0xF0, 1, 2, 3, 0, 0}.data(), 6);  // a request code
    rx.enqueue(Bytes{0x61, 1, 2, 3, 0}.data(), 5);     // too short
    rx.enqueue(to_a.data(), to_a.size());
    rx.enqueue(special.data(), special.size());
    run_loop();
    EXPECT_EQ(b.receive(2000ms), to_b);
    EXPECT_EQ(a.receive(2000ms), to_a);
    EXPECT_EQ(a.receive(2000ms), special);
    EXPECT_FALSE(a.receive(50ms));
    EXPECT_FALSE(b.receive(0ms));

    // An id that is given to another peer meanwhile names that peer.
    ASSERT_TRUE(mb->remove_link(local(b.port())));
    ASSERT_TRUE(mb->add_link(local(c.port())));
    rx.enqueue(to_b.data(), to_b.size());
    EXPECT_EQ(c.receive(2000ms), to_b);
    EXPECT_FALSE(b.receive(50ms));
    const auto counts = mb->get_diagnostics(1);
    EXPECT_EQ(counts.rx_sdo, 1u) << "cleared when c took the id";
    EXPECT_EQ(counts.rx_sdo_bytes, 10u);
}

TEST_F(Services_Units, RequestIntakeStampsTheLinkIdAndQueuesTheWholeDatagram) {
    SDO_Service service(io, LOOPBACK, free_port_range(1));
    service.add_mailbox(devices[0]);
    auto mb = service.get_mailbox(devices[0].get(), 0);
    ASSERT_TRUE(mb->add_link(local(6000)));
    ASSERT_TRUE(mb->add_link(local(6001)));
    auto& tx = *devices[0]->tx_queue;
    struct Case {
        Bytes datagram;
        std::uint16_t from;
        bool queued;
    };
    const Case cases[] = {
        {{0x70, 0x20, 0x00, 0x01, 0xEE, 0x00}, 6001, true},
        {{0xF0, 0x20, 0x00, 0x01, 0x00, 0x00, 0x42}, 6000, true},
        {{0x7F, 0, 0, 0, 0, 0}, 6000, true},
        {{0x60, 0, 0, 0, 0}, 6000, false},
        {{0x5F, 0, 0, 0, 0, 0}, 6000, false},
        {{0x80, 0, 0, 0, 0, 0}, 6000, false},
        {{0xF1, 0, 0, 0, 0, 0}, 6000, false},
        {{0x70, 0x20, 0x00, 0x01, 0x00, 0x00}, 6002, false},  // no link
    };
    for (const auto& c : cases) {
        mb->handle_datagram(c.datagram.data(), c.datagram.size(), local(c.from));
        Bytes out(1024);
        const std::size_t n = tx.dequeue(out.size(), out.data());
        if (!c.queued) {
            EXPECT_EQ(n, 0u);
            continue;
        }
        ASSERT_EQ(n, c.datagram.size());
        out.resize(n);
        Bytes expected = c.datagram;
        expected[4] = c.from == 6001 ? 1 : 0;
        EXPECT_EQ(out, expected);
    }
    Bytes big(1015, 0x70);
    mb->handle_datagram(big.data(), big.size(), local(6000));
    Bytes out(1024);
    EXPECT_EQ(tx.dequeue(out.size(), out.data()), 0u);
    const auto counts = mb->get_diagnostics(0);
    EXPECT_EQ(counts.tx_sdo, 3u);
    EXPECT_EQ(counts.tx_sdo_bytes, 7u + 6u + 1015u);
}

// Datagrams of one size sent as one piece (UDP segmentation, as the HMI
// sends a joint's reads) may reach the mailbox coalesced: each is still
// taken as a datagram of its own, in order, stamped and counted, a datagram
// longer than 1024 bytes counted as 1024 and not queued.
TEST_F(Services_Units, RequestsSentAsOnePieceAreTakenOneByOne) {
    SDO_Service service(io, LOOPBACK, free_port_range(1));
    Udp_Peer peer;
    auto mb = linked_mailbox(service, {&peer});
    const auto send_piece = [&](const Bytes& bytes, std::uint16_t size) {
        return test_support::send_as_one_piece(peer.fd(), mb->local_port(), bytes, size);
    };
    Bytes reads;
    for (int i = 0; i < 49; ++i) {
        const Bytes r = sdo_read(0x2000, static_cast<std::uint8_t>(i));
        reads.insert(reads.end(), r.begin(), r.end());
    }
    if (!send_piece(reads, 6)) GTEST_SKIP() << "the system does not segment UDP sends";
    ASSERT_TRUE(send_piece(Bytes(3 * 1100, 0x70), 1100));
    const Bytes last = sdo_read(0x2001, 1);
    peer.send(mb->local_port(), last);
    run_loop();
    ASSERT_TRUE(eventually([&] { return mb->get_diagnostics(0).tx_sdo == 49 + 3 + 1; }, 10s));
    EXPECT_EQ(mb->get_diagnostics(0).tx_sdo_bytes, 49u * 6 + 3 * 1024 + last.size());
    auto& tx = *devices[0]->tx_queue;
    ASSERT_EQ(tx.count(), 50u);
    for (int i = 0; i < 49; ++i) {
        Bytes out(1024);
        out.resize(tx.dequeue(out.size(), out.data()));
        EXPECT_EQ(out, sdo_read(0x2000, static_cast<std::uint8_t>(i))) << "read " << i;
    }
    Bytes out(1024);
    out.resize(tx.dequeue(out.size(), out.data()));
    EXPECT_EQ(out, last);
}

// Requests of several senders read in one batch: each stamped with its own
// sender's link id, in the order they came; one of a sender that is no link
// dropped between them.
TEST_F(Services_Units, ABatchOfSeveralSendersIsStampedPerSender) {
    SDO_Service service(io, LOOPBACK, free_port_range(1));
    std::array<Udp_Peer, 3> peers;  // links 0 and 1, and a sender that is none
    auto mb = linked_mailbox(service, {&peers[0], &peers[1]});
    const int order[] = {0, 0, 1, 2, 1, 0, 2, 2, 1};
    for (std::size_t i = 0; i < std::size(order); ++i)
        peers[static_cast<std::size_t>(order[i])].send(mb->local_port(),
                                                       sdo_read(0x2000, static_cast<std::uint8_t>(i)));
    run_loop();  // read at once, in one batch
    ASSERT_TRUE(eventually([&] { return mb->get_diagnostics(0).tx_sdo + mb->get_diagnostics(1).tx_sdo == 6; }, 10s));
    auto& tx = *devices[0]->tx_queue;
    for (std::size_t i = 0; i < std::size(order); ++i) {
        if (order[i] == 2) continue;
        Bytes out(1024);
        out.resize(tx.dequeue(out.size(), out.data()));
        EXPECT_EQ(out, sdo_read(0x2000, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(order[i]))) << i;
    }
    EXPECT_EQ(tx.count(), 0u);
    EXPECT_EQ(mb->get_diagnostics(0).tx_sdo, 3u);
    EXPECT_EQ(mb->get_diagnostics(1).tx_sdo, 3u);
}

TEST_F(Services_Units, DestroyedMailboxLetsGoOfTheQueuesAndIsReleased) {
    SDO_Service service(io, LOOPBACK, free_port_range(1));
    service.add_mailbox(devices[0]);
    std::weak_ptr<SDO_Service::Mailbox> weak = service.get_mailbox(devices[0].get(), 0);
    std::weak_ptr<SPB_Queue> queue = devices[0]->tx_queue;
    run_loop();
    {
        auto mb = weak.lock();
        ASSERT_TRUE(mb);
        ASSERT_TRUE(mb->add_link(local(6000)));
        // The device goes first; the mailbox still holds the queues.
        devices[0].reset();
        EXPECT_FALSE(queue.expired());
        const Bytes request{0x70, 0, 0, 0, 0, 0};
        mb->handle_datagram(request.data(), request.size(), local(6000));
        EXPECT_EQ(queue.lock()->count(), 1u);
        // Found by device no more (the device is gone), but still listed.
        EXPECT_FALSE(service.get_mailbox(devices[1].get(), 0));
        EXPECT_EQ(service.mailbox_count(), 1u);
        service.remove_all_mailboxes();
        EXPECT_TRUE(mb->is_closing());
        mb->handle_datagram(request.data(), request.size(), local(6000));
    }
    EXPECT_TRUE(queue.expired()) << "destroy lets go of the device's queues";
    EXPECT_TRUE(eventually([&] { return weak.expired(); }, 10s)) << "pending operations end and release it";
}

TEST_F(Services_Units, ChannelStagesRpdoDataOnlyFromItsRemote) {
    PDO_Service service(io, LOOPBACK, free_port_range(1));
    ASSERT_NE(service.add_channel(local(7000), devices[0]), 0);
    auto ch = service.get_channel(devices[0].get(), 0);
    ASSERT_TRUE(ch);
    auto& staged = devices[0]->session.tx_pdo();
    Bytes packet(86);
    for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 3);
    ch->handle_datagram(packet.data(), packet.size(), local(7001));  // another port: nothing
    EXPECT_EQ(ch->get_diagnostics().rpdo_total, 0u);
    ch->handle_datagram(packet.data(), packet.size(), local(7000));
    Bytes out(1004);
    ASSERT_EQ(staged.read(out.data()), 86u);
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), out.begin()));
    Bytes too_long(1005, 0xAB);
    ch->handle_datagram(too_long.data(), too_long.size(), local(7000));
    ch->handle_datagram(too_long.data(), 0, local(7000));
    ASSERT_EQ(staged.read(out.data()), 86u) << "staged data unchanged";
    const auto d = ch->get_diagnostics();
    EXPECT_EQ(d.rpdo_total, 3u);
    EXPECT_EQ(d.rpdo_synced, 1u);
    EXPECT_EQ(d.rpdo_bytes, 86u + 1005u);
}

// TPDO answers that come while a send is pending (its completion runs on the
// PDO service thread, which is not running yet) wait and go out in their
// order; only beyond the waiting queue does the oldest waiting one go, counted.
struct Tpdo_Waiting_Case {
    std::size_t answers;  // sent while the first one's send is pending
    std::size_t dropped;  // the oldest waiting ones
};
class Tpdo_Waiting : public Services_Units, public ::testing::WithParamInterface<Tpdo_Waiting_Case> {};

TEST_P(Tpdo_Waiting, AnswersWaitingForAPendingSendGoOutInTheirOrder) {
    const auto c = GetParam();
    Udp_Peer hmi;
    PDO_Service service(io, LOOPBACK, free_port_range(1));
    ASSERT_NE(service.add_channel(local(hmi.port()), devices[0]), 0);
    auto ch = service.get_channel(devices[0].get(), 0);
    std::vector<Bytes> answers;
    for (std::size_t i = 0; i < c.answers; ++i) {
        answers.push_back(Bytes(60 + i % 30, static_cast<std::uint8_t>(i)));
        ch->send_tpdo(answers.back().data(), answers.back().size());
    }
    run_loop();
    EXPECT_EQ(hmi.receive(2000ms), answers[0]) << "the pending send's buffer is untouched";
    std::uint64_t bytes = answers[0].size();
    for (std::size_t i = 1 + c.dropped; i < c.answers; ++i) {
        EXPECT_EQ(hmi.receive(2000ms), answers[i]) << "answer " << i;
        bytes += answers[i].size();
    }
    const std::uint64_t sent = c.answers - c.dropped;
    // Every send has completed (a datagram on loopback is there when its send returns).
    EXPECT_TRUE(eventually([&] { return ch->get_diagnostics().tpdo_total == sent; }));
    EXPECT_FALSE(hmi.receive(0ms));
    EXPECT_EQ(ch->get_diagnostics().tpdo_bytes, bytes);
    EXPECT_EQ(ch->get_diagnostics().tpdo_dropped, c.dropped);

    ASSERT_TRUE(service.remove_channel(devices[0].get(), 0));
    ch->send_tpdo(answers[0].data(), answers[0].size());
    loop_turn();
    EXPECT_EQ(ch->get_diagnostics().tpdo_total, sent) << "a closed channel sends nothing";
    EXPECT_FALSE(hmi.receive(0ms));
}

constexpr std::size_t TPDO_WAITING = PDO_Service::Channel::TPDO_WAITING;
INSTANTIATE_TEST_SUITE_P(Sends, Tpdo_Waiting,
                         ::testing::Values(Tpdo_Waiting_Case{3, 0}, Tpdo_Waiting_Case{TPDO_WAITING + 1, 0},
                                           Tpdo_Waiting_Case{TPDO_WAITING + 2, 1},
                                           Tpdo_Waiting_Case{TPDO_WAITING + 5, 4}));

TEST_F(Services_Units, ChannelHoldsTheSessionUntilDestroyed) {
    PDO_Service service(io, LOOPBACK, free_port_range(1));
    ASSERT_NE(service.add_channel(local(7000), devices[0]), 0);
    std::weak_ptr<Device> device = devices[0];
    run_loop();
    devices[0].reset();
    EXPECT_FALSE(device.expired()) << "the open channel keeps the session (and its device) alive";
    auto ch = service.get_channel(device.lock().get(), 0);
    ASSERT_TRUE(ch);
    const Bytes packet(10, 1);
    ch->handle_datagram(packet.data(), packet.size(), local(7000));
    service.remove_all_channels();
    EXPECT_TRUE(device.expired()) << "destroy lets go of the session";
    ch->handle_datagram(packet.data(), packet.size(), local(7000));
    EXPECT_EQ(ch->get_diagnostics().rpdo_total, 1u);
}

// Channels and mailboxes opened and closed again and again while a running
// session delivers TPDO answers and NRT answers, and peers keep sending.
TEST_F(Services_Units, OpenAndCloseWhileTrafficFlows) {
    auto& session = devices[0]->session;
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(session.set_pdo_config(500.0f));
    session.enable_pdo();
    // The hand answers the cycle before the rounds start (a loaded machine
    // can take longer than all rounds to get the first answer in).
    ASSERT_TRUE(eventually([&] { return session.get_diag_raw().rx_pdo > 0; }, 10s));
    PDO_Service pdo(io, LOOPBACK, free_port_range(20));
    SDO_Service sdo(io, LOOPBACK, free_port_range(20));
    run_loop();
    Udp_Peer hmi, link;
    std::atomic<std::uint16_t> pdo_port{0}, sdo_port{0};
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread traffic([&] {
        const Bytes rpdo(86, 5);
        const Bytes read{0x70, 0x20, 0x00, 0x01, 0x00, 0x00};
        while (!stop.load()) {
            if (pdo_port) hmi.send(pdo_port, rpdo);
            if (sdo_port) link.send(sdo_port, read);
            hmi.drain();
            link.drain();
            ++sent;
            std::this_thread::sleep_for(300us);
        }
    });
    for (int round = 0; round < 20; ++round) {
        pdo_port = pdo.add_channel(local(hmi.port()), devices[0]);
        ASSERT_NE(pdo_port.load(), 0);
        sdo_port = sdo.add_mailbox(devices[0]);
        ASSERT_NE(sdo_port.load(), 0);
        ASSERT_TRUE(sdo.get_mailbox(devices[0].get(), 0)->add_link(local(link.port())));
        const int before = sent.load();  // the peers send to this round's ports for a while
        EXPECT_TRUE(eventually([&] { return sent.load() >= before + 10; }, 10s));
        ASSERT_TRUE(pdo.remove_channel(devices[0].get(), 0));
        sdo.remove_mailbox(devices[0].get(), 0);
    }
    stop = true;
    traffic.join();
    session.stop();
    EXPECT_GT(session.get_diag_raw().rx_pdo + session.get_statistics().tpdo_rate.load(), 0.0f);
}

}  // namespace

// An answer queued towards an idle mailbox wakes its transmit chain: the job
// that sends it is ready the moment the answer is queued (no timer to expire).
TEST_F(Services_Units, IdleMailboxIsWokenByAnAnswer) {
    SDO_Service service(io, LOOPBACK, free_port_range(1));
    service.add_mailbox(devices[0]);
    auto mb = service.get_mailbox(devices[0].get(), 0);
    Udp_Peer peer;
    ASSERT_TRUE(mb->add_link(local(peer.port())));
    io.poll();  // nothing to send: the chain waits
    EXPECT_EQ(io.poll(), 0u);
    const Bytes answer{0x79, 0x20, 0x00, 0x01, 0x00, 0x00, 1, 2, 3, 4};
    for (int round = 0; round < 3; ++round) {
        devices[0]->rx_queue->enqueue(answer.data(), answer.size());
        ASSERT_GE(io.poll_one(), 1u) << round;  // the wake-up was queued by the answer itself
        io.poll();                              // the send's completion
        EXPECT_EQ(peer.receive(2000ms), answer) << round;
    }
    EXPECT_EQ(mb->get_diagnostics(0).rx_sdo, 3u);
}

// Answers queued faster than one batch of the transmit chain, and more than
// it sends in one run, each leave as one datagram to the link their byte 4
// names, in the order queued, and are counted, whether the links alternate
// or long runs go to one link.
TEST_F(Services_Units, ABurstOfAnswersLeavesInOrderEachAsOneDatagram) {
    SDO_Service service(io, LOOPBACK, free_port_range(1));
    service.add_mailbox(devices[0]);
    auto mb = service.get_mailbox(devices[0].get(), 0);
    std::array<Udp_Peer, 2> peers;
    constexpr int BURST = 1500;
    for (auto& p : peers) {
        ASSERT_TRUE(mb->add_link(local(p.port())));
        const int wanted = 8 * 1024 * 1024;
        if (::setsockopt(p.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0)
            ::setsockopt(p.fd(), SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
        int granted = 0;
        socklen_t len = sizeof granted;
        ::getsockopt(p.fd(), SOL_SOCKET, SO_RCVBUF, &granted, &len);
        if (granted < 4 * 1024 * 1024) GTEST_SKIP() << "a peer's receive buffer of " << granted << " bytes only";
    }
    io.poll();  // the chain is idle
    // Answer i to link `id`: a 4-byte value, or a 1-byte one (7 bytes) where
    // `short_one` says.
    auto answer = [](int i, int id, bool short_one) {
        Bytes a{0x79,
                0x20,
                0x00,
                0x01,
                static_cast<std::uint8_t>(id),
                0,
                static_cast<std::uint8_t>(i),
                static_cast<std::uint8_t>(i >> 8),
                0,
                0};
        if (short_one) {
            a[0] = 0x75;
            a.resize(7);
        }
        return a;
    };
    // The links alternate; then runs of answers of one size to one link (as
    // a frame's answers to the sweep's reads come), longer than one send of
    // a run, with other sizes between them.
    const std::vector<std::pair<int, bool>> patterns[] = {
        [] {
            std::vector<std::pair<int, bool>> p;
            for (int i = 0; i < BURST; ++i) p.emplace_back(i % 2, false);
            return p;
        }(),
        [] {
            std::vector<std::pair<int, bool>> p;
            for (int i = 0; i < BURST; ++i) p.emplace_back((i / 100) % 2, i % 100 == 50 || i % 100 == 51);
            return p;
        }(),
    };
    std::array<std::uint64_t, 2> counted{}, bytes{};
    for (const auto& pattern : patterns) {
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            const Bytes a = answer(static_cast<int>(i), pattern[i].first, pattern[i].second);
            devices[0]->rx_queue->enqueue(a.data(), a.size());
            ++counted[static_cast<std::size_t>(pattern[i].first)];
            bytes[static_cast<std::size_t>(pattern[i].first)] += a.size();
        }
        if (!loop.joinable()) run_loop();  // the first burst is all queued before the chain runs
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            const auto got = peers[static_cast<std::size_t>(pattern[i].first)].receive(5000ms);
            ASSERT_TRUE(got) << "answer " << i;
            EXPECT_EQ(*got, answer(static_cast<int>(i), pattern[i].first, pattern[i].second));
        }
        EXPECT_FALSE(peers[0].receive(0ms));
        EXPECT_FALSE(peers[1].receive(0ms));
    }
    for (std::uint8_t id : {0, 1}) {
        EXPECT_EQ(mb->get_diagnostics(id).rx_sdo, counted[id]);
        EXPECT_EQ(mb->get_diagnostics(id).rx_sdo_bytes, bytes[id]);
    }
}

// A receive buffer that the system caps below what a burst needs is said
// once, with the setting that raises the cap.
TEST(Udp_Shell, BufferBelowTheBurstIsReported) {
    const Endpoint local(boost::asio::ip::make_address("127.0.0.1"), 51000);
    const struct {
        int granted;
        bool warned;
    } cases[] = {
        {0, false},      // the system did not tell
        {425984, true},  // twice the default net.core.rmem_max of 212992
        {Kelohub_Core::Udp_Shell::RECEIVE_BUFFER - 1, true},
        {Kelohub_Core::Udp_Shell::RECEIVE_BUFFER, false},
        {2 * Kelohub_Core::Udp_Shell::RECEIVE_BUFFER, false},
    };
    for (const auto& c : cases) {
        std::ostringstream log;
        Kelohub_Core::Utility::Logger::instance().set_output(&log);
        EXPECT_EQ(Kelohub_Core::Udp_Shell::warn_if_small_buffer("SDO mailbox", local, c.granted), c.warned)
            << c.granted;
        Kelohub_Core::Utility::Logger::instance().set_output(nullptr);
        const std::string line = "SDO mailbox [127.0.0.1:51000]: receive buffer " + std::to_string(c.granted) +
                                 " bytes, less than the " + std::to_string(Kelohub_Core::Udp_Shell::RECEIVE_BUFFER) +
                                 " asked for; a burst of requests may be dropped (raise net.core.rmem_max)";
        EXPECT_EQ(log.str().find(line) != std::string::npos, c.warned) << log.str();
    }
}

// The HMI's status sweep sends about a thousand reads at once: the mailbox's
// receive buffer keeps such a burst even while the SDO thread is busy, and
// what the system still drops is counted and reported at a bounded rate.
TEST_F(Services_Units, MailboxKeepsABurstAndReportsWhatTheSystemDrops) {
    std::ostringstream log;
    Kelohub_Core::Utility::Logger::instance().set_output(&log);
    SDO_Service service(io, LOOPBACK, free_port_range(1));
    service.add_mailbox(devices[0]);
    auto mb = service.get_mailbox(devices[0].get(), 0);
    Udp_Peer peer;
    ASSERT_TRUE(mb->add_link(local(peer.port())));
    const Bytes read = sdo_read(0x2000, 1);
    const auto accepted = [&] { return mb->get_diagnostics(0).tx_sdo; };
    const auto settle = [&](std::uint64_t sent) {
        // Until every datagram is taken or counted as dropped (the loop is run here).
        for (int i = 0; i < 20000 && accepted() + mb->system_drops() < sent; ++i) io.run_for(1ms);
    };
    if (mb->receive_buffer() >= 2 * 1024 * 1024) {
        for (int i = 0; i < 993; ++i) peer.send(mb->local_port(), read);  // nothing reads meanwhile
        settle(993);
        EXPECT_EQ(accepted(), 993u);
        EXPECT_EQ(mb->system_drops(), 0u);
        EXPECT_EQ(devices[0]->tx_queue->count(), 993u);
    } else {
        std::printf("receive buffer of %d bytes: the system caps it (net.core.rmem_max)\n", mb->receive_buffer());
    }
    // A burst the buffer cannot hold: every datagram is either taken or
    // counted as dropped by the system, and the drops are logged.
    const std::uint64_t before = accepted() + mb->system_drops();
    const auto started = std::chrono::steady_clock::now();
    constexpr int FLOOD = 40000;
    for (int i = 0; i < FLOOD; ++i) peer.send(mb->local_port(), read);
    settle(before + FLOOD);
    EXPECT_EQ(accepted() + mb->system_drops(), before + FLOOD);
    EXPECT_GT(mb->system_drops(), 0u);
    Kelohub_Core::Utility::Logger::instance().set_output(nullptr);
    const std::string text = log.str();
    const std::string line = "datagrams dropped by the system before they were read (receive buffer ";
    EXPECT_NE(text.find("SDO mailbox [" + Kelohub_Core::Udp_Shell::endpoint_text(mb->local_endpoint()) + "]: "),
              std::string::npos)
        << text;
    std::size_t lines = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++lines;
    EXPECT_GE(lines, 1u);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    EXPECT_LE(lines, 1u + static_cast<std::size_t>(seconds.count()));  // at most one a second
}
