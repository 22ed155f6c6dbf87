// The SDO mailboxes and PDO channels end to end: a kelohub process, the
// simulated hand on a pseudo-terminal and UDP peers on 127.0.0.1.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <memory>
#include <regex>
#include <string>

#include "console.h"
#include "simhand/sim_hand.h"
#include "service_clients.h"
#include "real_time_probe.h"

namespace {

using namespace svc_test;
using Kelohub_Core::CMD_Line::CMD_Diagnosis;
using Kelohub_Core::CMD_Line::CMD_PDO;
using Kelohub_Core::CMD_Line::CMD_SDO;
using Kelohub_Core::CMD_Line::Console;

constexpr std::uint16_t INDEX = 0x2000;
// The line speed the hub assumes for the pseudo-terminal: its answer
// time-outs, about 16 ms at this speed, leave room for sanitizer builds.
constexpr unsigned SERVICES_BAUD = 1000000;

std::string wrong(const Console::CMD& c) { return c.usage + "\r\n>-WRONG FORMAT\r\n"; }
std::string over(const Console::CMD& c) { return c.description + "\r\n" + c.usage + "\r\n>-OVERRANGE\r\n"; }
std::string help(const Console::CMD& c) { return c.description + "\r\n" + c.usage + "\r\n"; }
const std::string FAILED = ">-FAILED\r\n";

class Services_E2E : public ::testing::Test {
protected:
    void SetUp() override {
        hand.install({simhand::Entry{INDEX, 1, simhand::Data_Type::UINT32, 0x11223344},
                      simhand::Entry{INDEX, 2, simhand::Data_Type::UINT32, 0x55667788}});
        hand.start();
        hub = std::make_unique<Hub_Process>(baud);
        sdo_port = hub->ports().sdo_start;
        pdo_port = hub->ports().pdo_start;
        ASSERT_EQ(cmd("bind hand " + hand.slave_path()),
                  "OK bind device [hand] to port [" + hand.slave_path() + "]\r\n");
        ASSERT_EQ(cmd("dev hand -o"), "OK opened device [hand]\r\n");
    }

    // The hub must end cleanly: under the sanitizers a fault inside it shows
    // here as a non-zero exit status.
    void TearDown() override {
        if (hub) {
            EXPECT_EQ(hub->stop(), 0) << hub->log();
        }
    }

    std::string cmd(const std::string& line) { return hub->command(line); }

    // A table of command lines, sent in order, and the reply each must get.
    struct Reply_Case {
        std::string line, reply;
    };
    void expect_replies(const std::vector<Reply_Case>& cases) {
        for (const auto& c : cases) EXPECT_EQ(cmd(c.line), c.reply) << c.line;
    }

    std::string link(const Udp_Peer& p) { return cmd("sdo hand -o 127.0.0.1 " + p.port_text()); }

    std::string link_reply(const Udp_Peer& p, std::uint16_t mailbox) {
        return "OK add sdo link: server 127.0.0.1 " + std::to_string(mailbox) + " client 127.0.0.1 " + p.port_text() +
               " on [hand]\r\n";
    }

    // Sends a request from the peer, once, and returns the first datagram
    // that comes back: its answer. The hub answers every request it queues,
    // also when the hand's answer comes after the exchange's time-out, so
    // the long wait only serves a loaded machine or a sanitizer build.
    std::optional<Bytes> exchange(const Udp_Peer& p, const Bytes& request, std::uint16_t port = 0,
                                  std::uint16_t* from = nullptr) {
        p.send(port ? port : sdo_port, request);
        return p.receive(20s, from);
    }
    std::optional<Bytes> read(const Udp_Peer& p, std::uint8_t sub, std::uint16_t port = 0) {
        return exchange(p, sdo_read(INDEX, sub, 0x5A), port);
    }

    // What the hub's mailbox has counted for a link: the datagrams it took
    // from the link and the answers it sent back.
    struct Link_Count {
        std::uint64_t requests = 0;
        std::uint64_t answers = 0;
        std::uint64_t request_bytes = 0;
    };
    Link_Count link_count(std::uint8_t link_id) {
        const std::string diag = cmd("diag hand -sdo " + std::to_string(link_id));
        const auto number = [&](const char* name) -> std::uint64_t {
            std::smatch m;
            if (!std::regex_search(diag, m, std::regex(std::string("----total ") + name + ": \\[([0-9]+)\\]:\n")))
                return ~std::uint64_t{0};
            return std::stoull(m[1]);
        };
        return {number("tx sdo"), number("rx sdo"), number("tx sdo bytes")};
    }

    // Every request was carried once and answered once: each link's
    // requests (link id, count) and as many answers as the hub counted them,
    // and at `at` as many requests as all the links' together, none left
    // unanswered.
    void expect_each_answered_once(const std::vector<std::pair<std::uint8_t, std::uint64_t>>& links,
                                   const simhand::Sim_Hand& at) {
        std::uint64_t total = 0;
        for (const auto& [id, n] : links) {
            total += n;
            // The mailbox counts an answer once it has sent it, which can be
            // just after the peer has taken it.
            Link_Count c;
            eventually([&] {
                c = link_count(id);
                return c.answers >= n;
            });
            EXPECT_EQ(c.requests, n) << "link " << int(id);
            EXPECT_EQ(c.answers, n) << "link " << int(id);
        }
        const auto h = at.counters();
        EXPECT_EQ(h.sdo_requests, total);
        EXPECT_EQ(h.sdo_unanswered, 0u);
        EXPECT_EQ(h.faults_applied, 0u);
    }
    void expect_each_answered_once(const std::vector<std::pair<std::uint8_t, std::uint64_t>>& links) {
        expect_each_answered_once(links, hand);
    }

    // The channel opened at `hz`, `packet` staged and the cycle enabled.
    void start_rpdo(const Udp_Peer& hmi, const std::string& hz, const Bytes& packet) {
        ASSERT_EQ(cmd("pdo hand -o 127.0.0.1 " + hmi.port_text()), "OK opened pdo channel: server 127.0.0.1 " +
                                                                       std::to_string(pdo_port) + " client 127.0.0.1 " +
                                                                       hmi.port_text() + "on [hand]\r\n");
        ASSERT_EQ(cmd("pdo hand -f " + hz), "OK set pdo freq " + hz + ".000000 Hz on [hand]\r\n");
        hmi.send(pdo_port, packet);
        ASSERT_TRUE(eventually([&] { return cmd("diag hand -pdo").find("rpdo synced: [1]") != std::string::npos; }));
        ASSERT_EQ(cmd("pdo hand -e"), "OK enabled pdo transmission on [hand]\r\n");
    }
    static Bytes ramp(bool down) {
        Bytes b(86);
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(down ? 0xFF - i : i);
        return b;
    }

    unsigned baud = SERVICES_BAUD;
    simhand::Sim_Hand hand;
    std::unique_ptr<Hub_Process> hub;
    std::uint16_t sdo_port = 0;
    std::uint16_t pdo_port = 0;
};

TEST_F(Services_E2E, ReadCarriesTheSendersLinkIdAndReturnsToItOnly) {
    Udp_Peer a, b;
    ASSERT_EQ(link(a), link_reply(a, sdo_port));
    ASSERT_EQ(link(b), link_reply(b, sdo_port));

    std::uint16_t from = 0;
    const auto answer = exchange(a, sdo_read(INDEX, 1, 0x5A), 0, &from);
    ASSERT_TRUE(answer);
    EXPECT_EQ(from, sdo_port);
    EXPECT_EQ(*answer, (Bytes{0x79, 0x20, 0x00, 0x01, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11}));
    auto requests = hand.sdo_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].request, (Bytes{0x70, 0x20, 0x00, 0x01, 0x00, 0x00}));  // byte 4: link id 0

    const auto answer_b = read(b, 2);
    ASSERT_TRUE(answer_b);
    EXPECT_EQ(*answer_b, (Bytes{0x79, 0x20, 0x00, 0x02, 0x01, 0x00, 0x88, 0x77, 0x66, 0x55}));
    requests = hand.sdo_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].request[4], 1);
    // Each answer went to its own link only.
    expect_each_answered_once({{0, 1}, {1, 1}});
    EXPECT_FALSE(a.receive(0ms));
    EXPECT_FALSE(b.receive(0ms));
}

TEST_F(Services_E2E, TwoLinksInterleavedEachGetTheirOwnAnswers) {
    Udp_Peer a, b;
    link(a);
    link(b);
    for (int round = 0; round < 10; ++round) {
        // Both requests are queued together and travel in one NRT frame.
        a.send(sdo_port, sdo_read(INDEX, 1));
        b.send(sdo_port, sdo_read(INDEX, 2));
        const auto x = a.receive(20s);
        ASSERT_TRUE(x) << "round " << round;
        EXPECT_EQ((*x)[3], 1);
        EXPECT_EQ((*x)[4], 0);
        const auto y = b.receive(20s);
        ASSERT_TRUE(y) << "round " << round;
        EXPECT_EQ((*y)[3], 2);
        EXPECT_EQ((*y)[4], 1);
    }
    expect_each_answered_once({{0, 10}, {1, 10}});
}

TEST_F(Services_E2E, StrangersAndMalformedDatagramsNeverReachTheHand) {
    Udp_Peer a, stranger;
    link(a);
    stranger.send(sdo_port, sdo_read(INDEX, 1));
    a.send(sdo_port, {0x70, 0x20, 0x00, 0x01, 0x00});        // 5 bytes
    a.send(sdo_port, {0x5F, 0x20, 0x00, 0x01, 0x00, 0x00});  // not a 011 command
    a.send(sdo_port, {0x80, 0x20, 0x00, 0x01, 0x00, 0x00});
    a.send(sdo_port, {0xF1, 0x20, 0x00, 0x01, 0x00, 0x00});  // an answer code
    Bytes big(1020, 0x00);
    big[0] = 0x70;
    a.send(sdo_port, big);           // counted, too long to queue
    const auto answer = read(a, 2);  // the marker
    ASSERT_TRUE(answer) << cmd("diag hand -rts");
    EXPECT_EQ((*answer)[3], 2);
    // Only the marker reached the hand: the stranger's read was never queued.
    const auto requests = hand.sdo_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].request, (Bytes{0x70, 0x20, 0x00, 0x02, 0x00, 0x00}));
    EXPECT_FALSE(stranger.receive(0ms));
    EXPECT_FALSE(a.receive(0ms));
    // Every datagram of the link that passed the mailbox's checks is
    // counted, queued or not: the one too long to queue and the marker; one
    // answer came back.
    Link_Count c;
    eventually([&] {
        c = link_count(0);
        return c.answers >= 1;
    });
    EXPECT_EQ(c.requests, 2u);
    EXPECT_EQ(c.request_bytes, 1020u + 6u);
    EXPECT_EQ(c.answers, 1u);
}

TEST_F(Services_E2E, WriteRoundTrips) {
    Udp_Peer a;
    link(a);
    const auto ack = exchange(a, sdo_write32(INDEX, 1, 0xCAFEBABE));
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, (Bytes{0x61, 0x20, 0x00, 0x01, 0x00, 0x00}));
    std::string seen;
    for (const auto& r : hand.sdo_requests()) {
        for (const auto b : r.request) seen += std::to_string(b) + " ";
        seen += "| ";
    }
    EXPECT_EQ(hand.get(INDEX, 1)->value, 0xCAFEBABEu) << "requests at the hand: " << seen;
    const auto answer = read(a, 1);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->size(), 10u);
    EXPECT_EQ(le32(*answer, 6), 0xCAFEBABEu);
    expect_each_answered_once({{0, 2}});
}

TEST_F(Services_E2E, LinkIdsFromZeroAndTheLastFreedReusedFirst) {
    Udp_Peer p0, p1, p2, p3, q1, q2;
    for (const Udp_Peer* p : {&p0, &p1, &p2, &p3}) ASSERT_EQ(link(*p), link_reply(*p, sdo_port));
    const std::string mb = "\"127.0.0.1:" + std::to_string(sdo_port) + "\"";
    auto entry = [](std::uint8_t id, const Udp_Peer& p) {
        return ",\"[" + std::to_string(id) + "] 127.0.0.1:" + p.port_text() + "\"";
    };
    EXPECT_EQ(cmd("lssdo hand"),
              "{\"mailboxes\":[" + mb + entry(0, p0) + entry(1, p1) + entry(2, p2) + entry(3, p3) + "]}\r\n");
    EXPECT_EQ(cmd("sdo hand -c 127.0.0.1 " + p1.port_text()), "OK removed sdo link on [hand]\r\n");
    EXPECT_EQ(cmd("sdo hand -c 3"), "OK removed sdo link on [hand]\r\n");
    link(q1);
    link(q2);
    EXPECT_EQ(cmd("lssdo hand"),
              "{\"mailboxes\":[" + mb + entry(0, p0) + entry(1, q2) + entry(2, p2) + entry(3, q1) + "]}\r\n");
    ASSERT_TRUE(read(q1, 1));
    EXPECT_EQ(hand.sdo_requests().back().request[4], 3);
    // A removed link's read, then one of q1 as a marker: the hub's SDO thread
    // takes them in order and would have answered p3 first.
    p3.send(sdo_port, sdo_read(INDEX, 2));
    ASSERT_TRUE(read(q1, 1));
    EXPECT_FALSE(p3.receive(0ms)) << "a removed link gets no answer";
    for (const auto& r : hand.sdo_requests()) EXPECT_NE(r.request[3], 2) << "a removed link's read was queued";
    // q1's two reads alone reached the hand, each answered once.
    expect_each_answered_once({{3, 2}});
    EXPECT_EQ(cmd("sdo hand -c"), "OK removed all sdo links on [hand].\r\n");
    link(p3);
    EXPECT_EQ(cmd("lssdo hand"), "{\"mailboxes\":[" + mb + entry(0, p3) + "]}\r\n");
}

TEST_F(Services_E2E, RpdoFramesCarryTheLastDatagram) {
    Udp_Peer hmi;
    const Bytes first = ramp(false), second = ramp(true);
    start_rpdo(hmi, "200", first);
    hand.clear_records();
    ASSERT_TRUE(eventually([&] { return hand.rpdo_frames().size() >= 20; }, 10s));
    for (const auto& f : hand.rpdo_frames()) {
        EXPECT_EQ(f.frame_length, 96u);
        ASSERT_GE(f.data.size(), 86u);
        EXPECT_TRUE(std::equal(first.begin(), first.end(), f.data.begin()));
    }

    hmi.send(pdo_port, second);
    ASSERT_TRUE(eventually([&] {
        const auto fs = hand.rpdo_frames();
        return !fs.empty() && std::equal(second.begin(), second.end(), fs.back().data.begin());
    }));
    EXPECT_EQ(cmd("pdo hand -d"), "OK disabled pdo transmission on [hand]\r\n");
}

// The cycle against the clock, so this runs alone, in the normal build only.
// The rate itself is a figure of bench_services; here the frames are
// counted: one RPDO frame a period for as long as the cycle was on, each
// carrying the staged datagram, and every TPDO answer of the hand forwarded
// to the channel's remote as one datagram.
using Services_E2E_Timing = Services_E2E;

TEST_F(Services_E2E_Timing, OneRpdoFrameAPeriodAndEveryTpdoAnswerForwarded) {
    constexpr double PERIOD_MS = 5.0;  // 200 Hz
    Udp_Peer hmi, sdo_peer;
    link(sdo_peer);
    const Bytes packet = ramp(false);
    ASSERT_EQ(cmd("pdo hand -o 127.0.0.1 " + hmi.port_text()), "OK opened pdo channel: server 127.0.0.1 " +
                                                                   std::to_string(pdo_port) + " client 127.0.0.1 " +
                                                                   hmi.port_text() + "on [hand]\r\n");
    ASSERT_EQ(cmd("pdo hand -f 200"), "OK set pdo freq 200.000000 Hz on [hand]\r\n");
    hmi.send(pdo_port, packet);
    ASSERT_TRUE(eventually([&] { return cmd("diag hand -pdo").find("rpdo synced: [1]") != std::string::npos; }));
    const auto before = hand.counters();
    std::uint64_t datagrams = 0;  // TPDO datagrams at the channel's remote

    const auto enable_called = Clock::now();
    ASSERT_EQ(cmd("pdo hand -e"), "OK enabled pdo transmission on [hand]\r\n");
    // About a second of the cycle; the datagrams are taken as they come.
    const auto give_up = Clock::now() + 20s;
    while (hand.counters().rpdo_frames < before.rpdo_frames + 200 && Clock::now() < give_up)
        if (hmi.receive(10ms)) ++datagrams;
    const auto disable_called = Clock::now();
    ASSERT_EQ(cmd("pdo hand -d"), "OK disabled pdo transmission on [hand]\r\n");
    const auto disable_returned = Clock::now();
    // The hand takes its input in order: once it has answered a read sent
    // after the cycle stopped, it has seen every frame of the cycle, and the
    // hub has read every TPDO answer before that read's answer.
    ASSERT_TRUE(read(sdo_peer, 1));
    const auto after = hand.counters();
    const auto frames = hand.rpdo_frames();

    // Frames at enable + k * period while the cycle was on: at most one per
    // period of the whole window, at least one per period from the first
    // frame seen to the disable; a session thread that a busy machine wakes
    // late cuts the frame still being written, which costs a frame or two.
    const std::uint64_t rpdo = after.rpdo_frames - before.rpdo_frames;
    ASSERT_GE(frames.size(), rpdo);
    const auto first_seen = frames[frames.size() - rpdo].at;
    const auto ms = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double, std::milli>(b - a).count();
    };
    const auto most = static_cast<std::uint64_t>(ms(enable_called, disable_returned) / PERIOD_MS) + 1;
    const auto least = static_cast<std::uint64_t>(std::max(0.0, ms(first_seen, disable_called)) / PERIOD_MS) + 1;
    EXPECT_LE(rpdo, most);
    EXPECT_GE(rpdo + 1 + least / 100, least);
    for (std::size_t i = frames.size() - rpdo; i < frames.size(); ++i) {
        ASSERT_GE(frames[i].data.size(), packet.size());
        EXPECT_TRUE(std::equal(packet.begin(), packet.end(), frames[i].data.begin())) << "frame " << i;
    }
    // One TPDO request a period too, each answered by the hand.
    const std::uint64_t requests = after.tpdo_requests - before.tpdo_requests;
    const std::uint64_t answers = after.tpdo_answers - before.tpdo_answers;
    EXPECT_LE(requests, most);
    EXPECT_GE(requests + 1 + least / 100, least);
    EXPECT_EQ(answers, requests);
    // The answers reach the channel's remote, each as one datagram. An
    // answer that comes while the previous datagram is still being sent
    // waits, and a newer one takes its place (the newest positions win), so
    // on a busy machine a few may be passed over; every datagram the hub
    // counts as sent (once its send has completed) reaches the remote.
    const std::regex total("--total tpdo: \\[([0-9]+)\\]:");
    std::uint64_t sent = 0;
    std::string diag;
    EXPECT_TRUE(eventually(
        [&] {
            while (hmi.receive(0ms)) ++datagrams;
            diag = cmd("diag hand -pdo");
            std::smatch m;
            sent = std::regex_search(diag, m, total) ? std::stoull(m[1]) : 0;
            return sent == datagrams;
        },
        10000ms))
        << datagrams << " datagrams taken\n"
        << diag;
    EXPECT_LE(sent, answers);
    EXPECT_GE(sent, 1u);
    EXPECT_FALSE(hmi.receive(0ms));
}

TEST_F(Services_E2E, TpdoAnswersReturnAsOneDatagramToTheChannelsRemote) {
    Udp_Peer hmi, other;
    std::array<std::int32_t, simhand::JOINTS> positions{};
    for (std::size_t j = 0; j < positions.size(); ++j) positions[j] = static_cast<std::int32_t>(1000 * j - 7);
    hand.set_positions(positions);
    hand.set_tpdo_id(0x42);
    cmd("pdo hand -o 127.0.0.1 " + hmi.port_text());
    cmd("pdo hand -f 100");
    cmd("pdo hand -e");
    std::uint16_t from = 0;
    const auto tpdo = hmi.receive(2000ms, &from);
    ASSERT_TRUE(tpdo);
    EXPECT_EQ(from, pdo_port);
    ASSERT_GE(tpdo->size(), 82u);
    EXPECT_EQ((*tpdo)[0], 0);
    EXPECT_EQ((*tpdo)[1], 0x42);
    for (std::size_t j = 0; j < positions.size(); ++j)
        EXPECT_EQ(static_cast<std::int32_t>(le32(*tpdo, 2 + 4 * j)), positions[j]) << j;
    EXPECT_FALSE(other.receive(0ms));
    // A send is counted when it completes, which can be just after the
    // datagram has arrived.
    std::string diag;
    EXPECT_TRUE(eventually([&] {
        diag = cmd("diag hand -pdo");
        return std::regex_search(diag, std::regex("--total tpdo: \\[[1-9][0-9]*\\]:\n"));
    })) << diag;
    // Closed while the cycle runs on: a datagram sent before the close came
    // before its reply; after it, answers go on and nothing is sent.
    EXPECT_EQ(cmd("pdo hand -c"), "OK closed pdo channel on [hand]\r\n");
    hmi.drain();
    const auto answers = hand.counters().tpdo_answers;
    ASSERT_TRUE(hand.wait_for([&](const simhand::Counters& c) { return c.tpdo_answers >= answers + 3; }, 10000ms));
    EXPECT_FALSE(hmi.receive(0ms)) << "no TPDO datagram after the channel is closed";
    cmd("pdo hand -d");
}

TEST_F(Services_E2E, SdoReplyForms) {
    Udp_Peer a, b;
    const std::string A = a.port_text();
    expect_replies({
        {"sdo", wrong(CMD_SDO)},
        {"sdo -h", help(CMD_SDO)},
        {"sdo -c", "OK removed all sdo mailboxes\r\n"},
        {"sdo -x", wrong(CMD_SDO)},
        {"sdo hand", wrong(CMD_SDO)},
        {"sdo hand -c", "FAILED to find sdo mailbox on [hand]\r\n" + FAILED},
        {"sdo hand -o 127.0.0.1", wrong(CMD_SDO)},
        // The endpoint is checked before a mailbox is made: none is left behind.
        {"sdo hand -o 127.0.0.1 99999", "port must be <0-65535>\r\n" + over(CMD_SDO)},
        {"sdo hand -o 127.0.0.1 abc", "stoi\r\n" + wrong(CMD_SDO)},
        {"sdo hand -o ::1 6000", "FAILED to add sdo link on [hand]\r\n" + FAILED},
        {"sdo hand -o 127.0.0.1 0", "FAILED to add sdo link on [hand]\r\n" + FAILED},
        {"lssdo hand", "FAILED to find sdo mailbox on [hand]\r\n" + FAILED},
        {"sdo hand -o 127.0.0.1 " + A, link_reply(a, sdo_port)},
        {"sdo hand -o 127.0.0.1 " + A, "FAILED to add sdo link on [hand]\r\n" + FAILED},
        {"sdo hand -o ::1 6000", "FAILED to add sdo link on [hand]\r\n" + FAILED},
        {"sdo ghost -o 127.0.0.1 6000", "FAILED to find device [ghost]\r\n" + FAILED},
        {"sdo ghost -x", "FAILED to find device [ghost]\r\n" + FAILED},
        {"sdo -o 127.0.0.1 6000", "FAILED to find device []\r\n" + FAILED},
        {"sdo hand -x", wrong(CMD_SDO)},
        {"sdo hand -h", wrong(CMD_SDO)},
        {"sdo hand -c 7", "FAILED to find EPID 7 on [hand]\r\n" + FAILED},
        {"sdo hand -c 256", "value must be between 0 and 255\r\n" + over(CMD_SDO)},
        {"sdo hand -c -1", "value must be between 0 and 255\r\n" + over(CMD_SDO)},
        {"sdo hand -c abc", "stoi\r\n" + wrong(CMD_SDO)},
        {"sdo hand -c 1 2 3", wrong(CMD_SDO)},
        {"sdo hand -c 127.0.0.1 1", "FAILED to remove sdo link on [hand]\r\n" + FAILED},
        {"sdo hand -c 127.0.0.1 70000", "port must be <0-65535>\r\n" + over(CMD_SDO)},
        {"sdo hand -c 0", "OK removed sdo link on [hand]\r\n"},
        {"sdo hand -c 0", "FAILED to find EPID 0 on [hand]\r\n" + FAILED},
        {"sdo hand -o 127.0.0.1 " + A, link_reply(a, sdo_port)},
        {"sdo hand -c 127.0.0.1 " + A, "OK removed sdo link on [hand]\r\n"},
        {"sdo hand -o 127.0.0.1 " + A, link_reply(a, sdo_port)},
        {"sdo hand -c", "OK removed all sdo links on [hand].\r\n"},
        {"sdo -c", "OK removed all sdo mailboxes\r\n"},
        {"lssdo", "{\"mailboxes\":[]}\r\n"},
        // A new mailbox takes the next port, not the first one again.
        {"sdo hand -o 127.0.0.1 " + b.port_text(), link_reply(b, static_cast<std::uint16_t>(sdo_port + 1))},
    });
}

TEST_F(Services_E2E, PdoReplyForms) {
    Udp_Peer a, b;
    const std::string A = a.port_text();
    const std::string opened = "OK opened pdo channel: server 127.0.0.1 " + std::to_string(pdo_port) +
                               " client 127.0.0.1 " + A + "on [hand]\r\n";
    const std::string range = "value must be between 1.000000 and 500.000000\r\n" + over(CMD_PDO);
    expect_replies({
        {"pdo", wrong(CMD_PDO)},
        {"pdo -h", help(CMD_PDO)},
        {"pdo -c", "OK removed all pdo channels\r\n"},
        {"pdo hand", wrong(CMD_PDO)},
        {"pdo hand -e", "FAILED to find pdo channel on [hand]\r\n" + FAILED},
        {"pdo hand -d", "FAILED to find pdo channel on [hand]\r\n" + FAILED},
        {"pdo hand -c", "FAILED to close pdo channel on [hand]\r\n" + FAILED},
        {"pdo hand -o 127.0.0.1", wrong(CMD_PDO)},
        {"pdo hand -o 127.0.0.1 70000", "port must be <0-65535>\r\n" + over(CMD_PDO)},
        {"pdo hand -o localhost 5000", "Invalid argument\r\n" + wrong(CMD_PDO)},
        // Endpoints the hub's IPv4 socket cannot reach are refused; no port is used.
        {"pdo hand -o ::1 5000", "FAILED to open pdo channel on [hand]\r\n" + FAILED},
        {"pdo hand -o 127.0.0.1 0", "FAILED to open pdo channel on [hand]\r\n" + FAILED},
        {"pdo hand -o 127.0.0.1 " + A, opened},
        {"pdo hand -o 127.0.0.1 " + A, "FAILED to open pdo channel on [hand]\r\n" + FAILED},
        {"pdo hand -o 127.0.0.1 " + b.port_text(), "FAILED to open pdo channel on [hand]\r\n" + FAILED},
        {"lspdo", "{\"channels\":[\"127.0.0.1:" + std::to_string(pdo_port) + " 127.0.0.1:" + A + "\"]}\r\n"},
        {"pdo hand -e -d", wrong(CMD_PDO)},
        {"pdo hand -x", wrong(CMD_PDO)},
        {"pdo hand -f", wrong(CMD_PDO)},
        {"pdo hand -f 600", range},
        {"pdo hand -f 0.5", range},
        {"pdo hand -f nan", range},
        {"pdo hand -f inf", range},
        {"pdo hand -f -inf", range},
        {"pdo hand -f fast", "stof\r\n" + wrong(CMD_PDO)},
        {"pdo hand -f 1e50", "stof\r\n" + over(CMD_PDO)},
        {"pdo hand -f 100 0 5000000", wrong(CMD_PDO)},
        {"pdo hand -f 250.5", "OK set pdo freq 250.500000 Hz on [hand]\r\n"},
        {"pdo hand -e", "OK enabled pdo transmission on [hand]\r\n"},
        {"pdo hand -e", "OK enabled pdo transmission on [hand]\r\n"},
        // While the cycle runs nothing is stored, and the reply says so.
        {"pdo hand -f 100", "FAILED to set pdo freq on [hand]\r\n" + FAILED},
        {"pdo hand -d", "OK disabled pdo transmission on [hand]\r\n"},
        {"pdo hand -f 100", "OK set pdo freq 100.000000 Hz on [hand]\r\n"},
        {"pdo nobody -c", "FAILED to find device [nobody]\r\n" + FAILED},
        {"pdo hand -c", "OK closed pdo channel on [hand]\r\n"},
        {"pdo hand -c", "FAILED to close pdo channel on [hand]\r\n" + FAILED},
        {"lspdo", "{\"channels\":[]}\r\n"},
        {"pdo hand -o 127.0.0.1 " + A, "OK opened pdo channel: server 127.0.0.1 " + std::to_string(pdo_port + 1) +
                                           " client 127.0.0.1 " + A + "on [hand]\r\n"},
        {"pdo -c", "OK removed all pdo channels\r\n"},
    });
}

// Where the system grants it, the session thread runs at real-time priority
// 2 (with the PDO service thread) and the SDO service thread at 1, above
// every program of the normal class; each says so in the log.
TEST_F(Services_E2E, SessionAndSdoThreadsRunAboveTheNormalClass) {
    if (!hub_test::round_robin_granted(2)) GTEST_SKIP() << "the system grants no real-time priority here";
    // Each thread logs what it got as its first step, whenever the
    // scheduler first runs it: on a loaded machine the SDO service thread's
    // line can still be missing when the session's is there.
    for (const std::string& line : {"Session thread on [" + hand.slave_path() + "] runs at real-time priority 2",
                                    std::string("SDO service thread runs at real-time priority 1")}) {
        ASSERT_TRUE(eventually([&] { return hub->log().find(line) != std::string::npos; }, 10000ms)) << line << "\n"
                                                                                                     << hub->log();
    }
    std::map<int, int> at_priority;  // real-time priority -> threads
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(hub->pid()) + "/task")) {
        const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
        sched_param p{};
        if (::sched_getscheduler(tid) == SCHED_RR && ::sched_getparam(tid, &p) == 0) ++at_priority[p.sched_priority];
    }
    EXPECT_EQ(at_priority[2], 2);  // the session and the PDO service thread
    EXPECT_EQ(at_priority[1], 1);  // the SDO service thread
}

TEST_F(Services_E2E, DiagReplyForms) {
    Udp_Peer a;
    link(a);
    const std::string zeros =
        "----total rx sdo: [0]:\n----total tx sdo: [0]:\n----total rx sdo bytes: [0]:\n"
        "----total tx sdo bytes: [0]:\n";
    expect_replies({
        {"diag", wrong(CMD_Diagnosis)},
        {"diag -h", help(CMD_Diagnosis)},
        {"diag hand", wrong(CMD_Diagnosis)},
        {"diag -a",
         "[SERVER]\n--devices: 1\n--total control connections: 1\n--pdo channels: 0\n"
         "--sdo mailboxes: 1\n"},
        {"diag -a x", "FAILED to find device []\r\n" + FAILED},
        {"diag -dev hand", "FAILED to find device []\r\n" + FAILED},
        {"diag ghost -x", "FAILED to find device [ghost]\r\n" + FAILED},
        {"diag hand -x", wrong(CMD_Diagnosis)},
        {"diag hand -sdo", "--device: hand\n[SDO-SERVICE]\n"},
        {"diag hand -sdo 3 1 3",
         "--device: hand\n[SDO-SERVICE]\n--linked id [01]:\n" + zeros + "--linked id [03]:\n" + zeros},
        {"diag hand -sdo 7 -sdo 2", "--device: hand\n[SDO-SERVICE]\n--linked id [07]:\n" + zeros},
        {"diag hand -sdo 256", "value must be between 0 and 255\r\n" + over(CMD_Diagnosis)},
        {"diag hand -sdo x", "stoi\r\n" + wrong(CMD_Diagnosis)},
        {"diag hand -sdo -1", wrong(CMD_Diagnosis)},
        {"diag hand -pdo -sdo 1", "--device: hand\n[PDO-SERVICE]\nFAILED to find pdo channel on [hand]\r\n" + FAILED},
        {"diag hand -dev", "--device: hand\n[DEVICE]\n--serial port: " + hand.slave_path() +
                               "\n--baudrate: " + std::to_string(SERVICES_BAUD) + "\n"},
    });

    const std::string report = cmd("diag hand -rts -dev");
    const std::regex shape(
        "--device: hand\n\\[DEVICE\\]\n--serial port: .*\n--baudrate: \\d+\n"
        "\\[RT-SERIAL-OVERVIEW\\]\n--tx frame/s: \\d+\n--rx frame/s: \\d+\n--rx frame ok rate: \\d+\\.\\d\\d %\n"
        "--rx error/s: \\d+\n--rx error rate: \\d+\\.\\d\\d %\n--tx-rx timeout/s: \\[\\d+\\]\n"
        "--tx-rx timeout rate: \\d+\\.\\d\\d %\n--bitrate: \\d+\\.\\d{6} Mbps, tx: \\d+\\.\\d{6} Mbps, rx: "
        "\\d+\\.\\d{6} Mbps\n--unpack ok rate: \\d+\\.\\d\\d %\n--rx frame error/s: ok\\[\\d+\\], header\\[\\d+\\], "
        "source_id\\[\\d+\\], destination_id\\[\\d+\\], length\\[\\d+\\], crc\\[\\d+\\], payload\\[\\d+\\]\n"
        "\\[RT-SERIAL-PDO\\]\n--real rpdo freq: \\d+ Hz\n--real tpdo freq: \\d+ Hz\n--tpdo tx-rx ok rate: "
        "\\d+\\.\\d\\d %\n\\[RT-SERIAL-NRT\\]\n--nrt tx/s: \\[\\d+\\]\n--nrt tx-rx ok rate: \\d+\\.\\d\\d %\n"
        "\\[RT-SERIAL-SDO\\]\n--tx spb dropped: 0\n--rx spb dropped: 0\n");
    EXPECT_TRUE(std::regex_match(report, shape)) << report;

    Udp_Peer p;
    cmd("pdo hand -o 127.0.0.1 " + p.port_text());
    EXPECT_EQ(cmd("diag hand -pdo"),
              "--device: hand\n[PDO-SERVICE]\n--total rpdo: [0]:\n--total tpdo: [0]:\n"
              "--total rpdo synced: [0]:\n--total rpdo bytes: [0]:\n--total tpdo bytes: [0]:\n");
    p.send(pdo_port, Bytes(1005, 1));  // counted, not staged
    p.send(pdo_port, Bytes(86, 2));
    ASSERT_TRUE(eventually([&] { return cmd("diag hand -pdo").find("rpdo: [2]") != std::string::npos; }));
    EXPECT_EQ(cmd("diag hand -pdo"),
              "--device: hand\n[PDO-SERVICE]\n--total rpdo: [2]:\n--total tpdo: [0]:\n"
              "--total rpdo synced: [1]:\n--total rpdo bytes: [1091]:\n"
              "--total tpdo bytes: [0]:\n");
}

TEST_F(Services_E2E, DeviceRemovedUnderTrafficLeavesNothingBehind) {
    Udp_Peer sdo_peer, pdo_peer;
    link(sdo_peer);
    cmd("pdo hand -o 127.0.0.1 " + pdo_peer.port_text());
    // At this fixture's line speed (1 Mbaud) a 500 Hz cycle's own exchange
    // takes nearly its whole period, so on a slow (sanitizer-built, loaded)
    // machine no gap is left for an SDO frame; 100 Hz leaves room for both.
    cmd("pdo hand -f 100");
    cmd("pdo hand -e");
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread traffic([&] {
        Bytes rpdo(86, 7);
        while (!stop.load()) {
            sdo_peer.send(sdo_port, sdo_read(INDEX, 1));
            pdo_peer.send(pdo_port, rpdo);
            sdo_peer.drain();
            pdo_peer.drain();
            ++sent;
            std::this_thread::sleep_for(200us);
        }
    });
    // The sender ends on every way out, a failed assertion included.
    struct Join {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Join() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    } join{stop, traffic};
    // Removed once both kinds of traffic reach the hand (under the thread
    // sanitizer on a loaded machine the first ones can take many seconds);
    // the peers go on sending for a while after the removal.
    ASSERT_TRUE(
        hand.wait_for([](const simhand::Counters& c) { return c.sdo_requests >= 5 && c.rpdo_frames >= 5; }, 30000ms))
        << cmd("diag hand -rts");
    EXPECT_EQ(cmd("dev hand -d"), "OK destroyed device [hand]\r\n");
    const int after = sent.load();
    ASSERT_TRUE(eventually([&] { return sent.load() >= after + 100; }, 10s));
    stop = true;
    traffic.join();
    EXPECT_EQ(cmd("lssdo"), "{\"mailboxes\":[]}\r\n");
    EXPECT_EQ(cmd("lspdo"), "{\"channels\":[]}\r\n");
    EXPECT_EQ(cmd("lsdev"), "{\"devices\":[]}\r\n");
    // The name can be bound again (here to a second hand, whose line holds no
    // answers left over from the first session) and a new mailbox takes the
    // next port and serves.
    simhand::Sim_Hand second;
    second.install(simhand::Entry{INDEX, 1, simhand::Data_Type::UINT32, 0x0BADF00D});
    second.start();
    ASSERT_EQ(cmd("bind hand " + second.slave_path()),
              "OK bind device [hand] to port [" + second.slave_path() + "]\r\n");
    ASSERT_EQ(cmd("dev hand -o"), "OK opened device [hand]\r\n");
    Udp_Peer again;
    EXPECT_EQ(link(again), link_reply(again, static_cast<std::uint16_t>(sdo_port + 1)));
    const auto answer = read(again, 1, static_cast<std::uint16_t>(sdo_port + 1));
    ASSERT_TRUE(answer) << cmd("diag hand -rts");
    ASSERT_EQ(answer->size(), 10u);
    EXPECT_EQ(le32(*answer, 6), 0x0BADF00Du);
    expect_each_answered_once({{0, 1}}, second);
    EXPECT_EQ(cmd("dev hand -d"), "OK destroyed device [hand]\r\n");
}

}  // namespace

namespace {

// At the default 4 Mbit/s line speed.
class Services_E2E_4M : public Services_E2E {
protected:
    Services_E2E_4M() { baud = 4000000; }
};

// While the cycle runs at 500 Hz, PDO steps cut NRT frames still being
// written and answers come after their exchanges' waits; the line is read
// all the time and every frame is sorted by its kind, so once the cycle
// stops SDO answers go on.
TEST_F(Services_E2E_4M, SdoServedAfterTheCycleAt500HzStops) {
    Udp_Peer a, hmi;
    link(a);
    cmd("pdo hand -o 127.0.0.1 " + hmi.port_text());
    cmd("pdo hand -f 500");
    cmd("pdo hand -e");
    int during = 0;
    for (int i = 0; i < 50; ++i) {
        a.send(sdo_port, sdo_read(INDEX, 1));
        if (a.receive(200ms)) ++during;
    }
    cmd("pdo hand -d");
    // A read of another entry, sent once, is answered; answers of the
    // cycle's reads that come late are passed over.
    a.send(sdo_port, sdo_read(INDEX, 2));
    std::optional<Bytes> answer;
    int late = 0;
    while ((answer = a.receive(20s)) && (*answer)[3] != 2) ++late;
    EXPECT_TRUE(answer) << "answers during the cycle: " << during << ", late: " << late << "\n"
                        << cmd("diag hand -rts") << hub->log();
    if (answer) {
        EXPECT_EQ(*answer, (Bytes{0x79, 0x20, 0x00, 0x02, 0x00, 0x00, 0x88, 0x77, 0x66, 0x55}));
    }
    EXPECT_LE(during + late, 50);
}

// One false frame start on the line (the sync bytes and a header that
// announces a 1024-byte frame, then nothing of it) costs at most the answer
// it lands on: of 60 single reads after it on a quiet line, each given its
// own wait, at most one goes unanswered; beside the PDO cycle at 100 Hz at
// most one TPDO answer is missed.
TEST_F(Services_E2E_4M, OneFalseFrameStartCostsAtMostOneAnswer) {
    Udp_Peer a, hmi;
    link(a);
    const auto sent = hand.counters().bytes_out;
    hand.inject_bytes(simhand::Fault_Plan{}.false_start);
    ASSERT_TRUE(hand.wait_for([&](const simhand::Counters& c) { return c.bytes_out >= sent + 5; }, 5000ms));
    int answered = 0;
    for (std::uint8_t i = 0; i < 60; ++i) {
        // The second extension byte comes back in the answer: it tells the reads apart.
        a.send(sdo_port, {0x70, INDEX >> 8, INDEX & 0xFF, 1, 0, i});
        const auto until = Clock::now() + 500ms;
        while (Clock::now() < until) {
            const auto got = a.receive(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
            if (!got) break;
            if (got->size() == 10 && (*got)[5] == i) {
                ++answered;
                break;
            }
        }
    }
    EXPECT_GE(answered, 59) << cmd("diag hand -rts");

    cmd("pdo hand -o 127.0.0.1 " + hmi.port_text());
    cmd("pdo hand -e");
    ASSERT_TRUE(hmi.receive(2000ms));
    hmi.drain();
    const auto before = hand.counters().tpdo_answers;
    hand.set_fault({simhand::Fault::FALSE_START, simhand::ANSWER_TPDO, 1});
    ASSERT_TRUE(hand.wait_for([&](const simhand::Counters& c) { return c.tpdo_answers >= before + 100; }, 10000ms));
    const auto given = hand.counters().tpdo_answers - before;
    std::uint64_t received = 0;
    while (received + 1 < given && hmi.receive(1000ms)) ++received;
    EXPECT_EQ(hand.counters().faults_applied, 1u);
    EXPECT_GE(received + 1, given) << cmd("diag hand -rts");
    cmd("pdo hand -d");
}
}  // namespace

namespace {

// The bytes waiting in the receive buffer of the UDP socket bound to `port`
// on every IPv4 interface (the kernel's count in /proc/net/udp); none when no
// socket is bound to it.
std::optional<std::uint64_t> udp_backlog(std::uint16_t port) {
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const auto colon = local.find(':');
        const auto sep = queues.find(':');
        if (colon == std::string::npos || sep == std::string::npos) continue;
        if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
        return std::stoull(queues.substr(sep + 1), nullptr, 16);
    }
    return std::nullopt;
}

// Floods of reads far faster than the line carries them, one after the
// other, at the hub's default line timing, with the PDO cycle off and on:
// the queue and the socket drop what does not fit, and after every flood the
// session still serves.
TEST_F(Services_E2E_4M, ReadFloodsNeverStallTheSession) {
    Udp_Peer peer, hmi;
    link(peer);
    cmd("pdo hand -o 127.0.0.1 " + hmi.port_text());
    const Bytes request = sdo_read(INDEX, 1);
#if defined(__SANITIZE_THREAD__)
    // Under the thread sanitizer the hub runs some twenty times slower: at
    // 500 Hz its session then carries a few hundred answers a second, and
    // draining a queue filled to its 16,384 messages took over half a minute
    // a flood. There one smaller flood per setting, still far faster than the
    // line; the other builds fill the queue past its capacity twice.
    constexpr int FLOODS = 1;
    constexpr int READS = 4000;
#elif defined(__SANITIZE_ADDRESS__)
    // Under the address sanitizer a flood drains in some 7 s, and six of
    // them come near the test's time limit on a loaded machine: there one
    // flood per setting, still filling the queue past its capacity.
    constexpr int FLOODS = 1;
    constexpr int READS = 50000;
#else
    constexpr int FLOODS = 2;
    constexpr int READS = 50000;
#endif
    constexpr double RATE = 370000.0;  // offered reads per second
    // Every request the link's mailbox took (all of them the test's) has
    // been answered or dropped from a full queue, and its socket holds no
    // more of them.
    const auto flood_drained = [&] {
        const std::string device = cmd("diag hand -rts");
        const auto dropped = [&](const char* queue) -> std::uint64_t {
            std::smatch m;
            if (!std::regex_search(device, m, std::regex(std::string("--") + queue + " spb dropped: ([0-9]+)\n")))
                return 0;
            return std::stoull(m[1]);
        };
        const Link_Count c = link_count(0);
        return udp_backlog(sdo_port) == std::uint64_t{0} && c.answers + dropped("tx") + dropped("rx") == c.requests;
    };
    for (const char* frequency : {"", "100", "500"}) {
        if (*frequency) {
            ASSERT_EQ(cmd(std::string("pdo hand -f ") + frequency).rfind("OK set pdo freq", 0), 0u);
            ASSERT_EQ(cmd("pdo hand -e"), "OK enabled pdo transmission on [hand]\r\n");
        }
        for (int flood = 0; flood < FLOODS; ++flood) {
            // The answers are taken while the flood goes out and while it
            // drains (the peer's own receive buffer still drops some of the
            // hub's bursts).
            std::atomic<bool> drained{false};
            std::atomic<int> answers{0};
            std::thread receiver([&] {
                while (!drained) {
                    if (peer.receive(50ms)) ++answers;
                }
                while (peer.receive(0ms)) ++answers;
            });
            const auto t0 = Clock::now();
            for (int i = 0; i < READS; ++i) {
                peer.send(sdo_port, request);
                if (i % 500 == 499)
                    std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(
                                                           std::chrono::duration<double>((i + 1) / RATE)));
            }
            // The flood has drained once the mailbox has taken in all that
            // its socket held and the hub has answered or dropped from its
            // queues every request it took. Should the counts not add up, it
            // is taken as over once the hub has sent no answer for 2 s.
            auto last_answers = link_count(0).answers;
            auto progress = Clock::now();
            while (!flood_drained()) {
                const auto now_answers = link_count(0).answers;
                if (now_answers != last_answers) {
                    last_answers = now_answers;
                    progress = Clock::now();
                } else if (Clock::now() - progress > 2s) {
                    break;
                }
                std::this_thread::sleep_for(20ms);
            }
            drained = true;
            receiver.join();
            hmi.drain();
            // The session goes on: a single read of another entry, sent once,
            // is answered (any answer of the flood still coming is passed over).
            peer.send(sdo_port, sdo_read(INDEX, 2));
            std::optional<Bytes> answer;
            while ((answer = peer.receive(20s)) && (*answer)[3] != 2) {
            }
            ASSERT_TRUE(answer) << "PDO [" << frequency << "] flood " << flood << ": " << answers << " answers\n"
                                << cmd("diag hand -rts");
            EXPECT_GT(answers.load(), 0) << "PDO [" << frequency << "] flood " << flood;
            std::printf("PDO [%s] flood %d: %d of %d reads answered\n", frequency, flood, answers.load(), READS);
        }
        if (*frequency) {
            ASSERT_EQ(cmd("pdo hand -d"), "OK disabled pdo transmission on [hand]\r\n");
        }
    }
}

}  // namespace
