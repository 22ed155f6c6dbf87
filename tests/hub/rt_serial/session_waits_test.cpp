// The session's waits for answers follow the exchanges on the line: a cut
// write is not awaited, a late answer ends no newer exchange's wait and is no
// time-out, only bytes of the awaited frame win it more time, a TPDO answer
// withheld counts as timed out once; and line noise between exchanges costs
// no later answer.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "realtime_scope.h"
#include "rt_serial/session.h"
#include "rt_serial/session_rx.h"
#include "rt_serial/spb_queue.h"
#include "simhand/sim_hand.h"
#include "session_test_support.h"

namespace session_waits_test {

namespace rt = Kelohub_Core::RT_Serial;
using namespace std::chrono_literals;
using rt::Control::Frame_Kind;
using rt::Control::Session;
using session_test::Bytes;
using session_test::Frame_Tap;
using session_test::Tap_Answers;
using session_test::Tapped_Frame;

// A session planned for a slow line: its waits last about 110 ms, and a
// long frame under way is held for as long, far beyond the delays a busy
// test machine adds.
constexpr unsigned SLOW_BAUD = 115'200;

const Bytes FALSE_START = {0xAA, 0x55, 0x00, 0xA0, 0xFC};

template <typename Pred>
bool until(Pred pred, std::chrono::milliseconds timeout = 20s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A read answer of the hand for link `link`, padded to a 1024-byte frame:
// long enough that the frame is still under way while the test acts.
Bytes long_answer(std::uint8_t link) {
    Bytes data = {0x79, 0x20, 0x01, 0x01, link, 0x00, 0x44, 0x33, 0x22, 0x11};
    data.resize(1014, 0x00);
    return session_test::make_frame(rt::Datalink::HAND_ID, rt::Datalink::HUB_ID, rt::Payload::PROTOCOL_NRT, data);
}

std::uint64_t timeouts(const Session& s) { return s.get_port().diagnostic().get_copy().rx_timeouts; }

// The frames of `protocol` the tap has read; with `requests_only` the TPDO
// requests alone of the PDO frames (those with a reply quota).
std::size_t frames_of(const Frame_Tap& tap, std::uint8_t protocol, bool requests_only = false) {
    std::size_t n = 0;
    for (const Tapped_Frame& f : tap.frames()) n += f.protocol() == protocol && (!requests_only || f.quota() != 0);
    return n;
}

// A read of the hand's entry 0x2001:1 for link `link`, queued for the session.
void queue_read(SPB_Queue& tx, std::uint8_t link) {
    const Bytes r = session_test::sdo_read(0x2001, 1, link);
    tx.enqueue(r.data(), r.size());
}

std::vector<Bytes> drain(SPB_Queue& q) {
    std::vector<Bytes> out;
    std::uint8_t buf[1024];
    while (std::size_t n = q.dequeue(sizeof buf, buf)) out.emplace_back(buf, buf + n);
    return out;
}

}  // namespace session_waits_test

using namespace session_waits_test;

// Only bytes that can be the awaited frame win it one more span at its
// deadline: not a lone sync byte (no frame under way), nor a frame of the
// other kind, from elsewhere, or begun before the request.
TEST(AnswerUnderWay, OnlyBytesOfTheAwaitedFrameCount) {
    const rt::Datalink::ID_Filter hand{rt::Datalink::HAND_ID};
    const rt::Datalink::ID_Filter hub{rt::Datalink::HUB_ID};
    const Bytes nrt = long_answer(1);
    Bytes pdo = nrt;
    pdo[6] = rt::Payload::PROTOCOL_PDO;
    Bytes from_hub = nrt;
    from_hub[2] = rt::Datalink::HUB_ID;
    struct Case {
        const char* name;
        Frame_Kind awaited;
        std::uint64_t position;  // where the frame under way began; the request at 100
        const Bytes* bytes;
        std::uint64_t held;
        bool can_be;
    } cases[] = {
        {"its header only", Frame_Kind::NRT, 100, &nrt, 5, true},
        {"its kind known", Frame_Kind::NRT, 100, &nrt, 40, true},
        {"a TPDO answer when an NRT answer is awaited", Frame_Kind::NRT, 120, &pdo, 7, false},
        {"an NRT answer when a TPDO answer is awaited", Frame_Kind::PDO, 120, &nrt, 7, false},
        {"a TPDO answer when one is awaited", Frame_Kind::PDO, 120, &pdo, 7, true},
        {"begun before the request", Frame_Kind::NRT, 99, &nrt, 40, false},
        {"from another source", Frame_Kind::NRT, 100, &from_hub, 3, false},
        {"a frame that cannot be told", Frame_Kind::OTHER, 100, &nrt, 40, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rt::Control::can_be_answer(c.awaited, 100, c.position, c.bytes->data(), c.held, hand, hub), c.can_be)
            << c.name;
}

// A PDO step that cuts an NRT frame still being written: the hand never got
// a whole request, so its answer is not awaited and no time-out is counted.
// The session is driven on the test's thread and never started, so the
// frame's write is still running when the step comes.
TEST(SessionWaits, CutWriteIsNotAwaited) {
    struct Case {
        const char* step;
        void (Session::*handler)();
        bool tpdo_awaited;
    } cases[] = {
        {"RPDO step", &Session::rpdo_sync_handler, false},
        {"TPDO step", &Session::tpdo_sync_handler, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        Frame_Tap tap;
        SPB_Queue tx, rx;
        Session s(tap.path(), 4'000'000, false, tx, rx);
        const Bytes read = session_test::sdo_read(0x2000, 1, 7);
        tx.enqueue(read.data(), read.size());
        s.nrt_start_transfer(0);  // packs the frame
        s.nrt_start_transfer(0);  // sends it
        ASSERT_TRUE(s.nrt_answer_awaited());
        ASSERT_TRUE(s.get_port().tx_busy());
        (s.*c.handler)();
        EXPECT_FALSE(s.nrt_answer_awaited());
        EXPECT_EQ(s.tpdo_answer_awaited(), c.tpdo_awaited);
        EXPECT_EQ(timeouts(s), 0u);
    }
}

// PDO off: the answer to read 1 comes broken (a CRC bit flipped) while
// read 2 waits in the queue (queued while read 1's answer was awaited, so
// nothing woke the scheduler for it). The broken frame ends read 1's wait,
// and read 2 goes out at once, with no further request from a client. (On
// the hand's USB link the wait is too short, 0.65 ms, to be sure that the
// broken frame and not its deadline ends it.)
TEST(SessionWaits, BrokenAnswerLetsWhatIsQueuedGoOut) {
    hub_test::Realtime_Scope realtime;
    Bytes broken = session_test::make_frame(rt::Datalink::HAND_ID, rt::Datalink::HUB_ID, rt::Payload::PROTOCOL_NRT,
                                            {0x79, 0x20, 0x01, 0x00, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11});
    broken.back() ^= 0x01;
    const Bytes read2 = session_test::sdo_read(0x2001, 1, 0);
    Frame_Tap tap;
    SPB_Queue tx, rx;
    const Tap_Answers answers(tap, [&](const Tapped_Frame& f) {
        if (f.protocol() != rt::Payload::PROTOCOL_NRT || frames_of(tap, rt::Payload::PROTOCOL_NRT) != 1) return Bytes{};
        // Read 2 is queued while read 1's answer is awaited; then the broken
        // answer comes.
        tx.enqueue(read2.data(), read2.size());
        return broken;
    });
    Session s(tap.path(), 4'000'000, false, tx, rx);
    ASSERT_TRUE(s.start());
    const Bytes read1 = session_test::sdo_read(0x2001, 0, 0);
    tx.enqueue(read1.data(), read1.size());
    ASSERT_TRUE(until([&] { return frames_of(tap, rt::Payload::PROTOCOL_NRT) == 2; }))
        << "read 2 still queued: " << tx.count();
    s.stop();
    const Tapped_Frame second = tap.frames().back();
    EXPECT_EQ(Bytes(second.bytes.begin() + 8, second.bytes.begin() + 14), read2);
    // The interval under way and the last one published.
    EXPECT_EQ(s.get_diag_raw().crc_errors + static_cast<std::uint32_t>(s.get_statistics().get_copy().crc_error_rate),
              1u);
    EXPECT_TRUE(drain(rx).empty());
}

namespace session_waits_test {

struct Waits : ::testing::Test {
    hub_test::Realtime_Scope realtime;
    // What the tap writes back; it outlives the tap's thread.
    const Bytes late = long_answer(1);
    Frame_Tap tap;
    SPB_Queue tx, rx;
    std::unique_ptr<Session> s;
    void SetUp() override {
        s = std::make_unique<Session>(tap.path(), SLOW_BAUD, false, tx, rx);
        ASSERT_TRUE(s->start());
    }
    void TearDown() override { s.reset(); }
    std::size_t nrt_frames() const { return frames_of(tap, rt::Payload::PROTOCOL_NRT); }
    void read(std::uint8_t link) { queue_read(tx, link); }
};

}  // namespace session_waits_test

// The answer to exchange k is late: it begins after k's wait has ended and
// before exchange k + 1 goes out, and ends after. It is delivered, and is no
// time-out, but it ends no wait of k + 1, which times out in turn (the hand
// never answers it).
TEST_F(Waits, LateAnswerEndsNoNewerExchangesWait) {
    tap.on_frame([&](const Tapped_Frame& f) {
        // The rest of k's answer once k + 1 has gone out.
        if (f.protocol() == rt::Payload::PROTOCOL_NRT && nrt_frames() == 2) return Bytes(late.begin() + 20, late.end());
        return Bytes{};
    });
    read(1);
    ASSERT_TRUE(until([&] { return nrt_frames() == 1; }));
    ASSERT_TRUE(until([&] { return !s->answer_awaited(); }));
    const std::uint64_t received = s->get_port().diagnostic().get_copy().rx_bytes;
    tap.write_bytes(Bytes(late.begin(), late.begin() + 20));
    ASSERT_TRUE(until([&] { return s->get_port().diagnostic().get_copy().rx_bytes >= received + 20; }));
    read(2);
    std::vector<Bytes> got;
    ASSERT_TRUE(until([&] {
        for (Bytes& a : drain(rx)) got.push_back(std::move(a));
        return !got.empty();
    }));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][4], 1);  // k's answer
    EXPECT_EQ(nrt_frames(), 2u);
    // k + 1 counts once it has been owed past the limit of a late answer.
    ASSERT_TRUE(until([&] { return timeouts(*s) == 1 && !s->answer_awaited(); }));
    s->stop();
    EXPECT_EQ(timeouts(*s), 1u);
}

// The awaited answer's frame begins before its deadline and ends after it:
// it wins one more span and ends its own wait, no time-out counted. The rest
// is written once the deadline has given it that span.
TEST_F(Waits, AnswerUnderWayAtItsDeadlineEndsItsWait) {
    // A 1024-byte answer: its bound on this planned line (1024 bytes at
    // 102.25 us and 5 ms, 109.7 ms from its last byte) ends after the wait's
    // span ((32 + 1024) bytes and 500 us: 108475 us), so it is still
    // under way at the deadline.
    const Bytes answer = long_answer(3);
    EXPECT_EQ(s->calc_comm_cycle_timeout_us(32 + 1024), 108475u);
    const Tap_Answers answers(tap, [&](const Tapped_Frame& f) {
        if (f.protocol() == rt::Payload::PROTOCOL_NRT) return Bytes(answer.begin(), answer.begin() + 20);
        return Bytes{};
    });
    read(3);
    ASSERT_TRUE(until([&] { return s->answer_graces() == 1; }));
    tap.write_bytes(Bytes(answer.begin() + 20, answer.end()));
    std::vector<Bytes> got;
    ASSERT_TRUE(until([&] {
        for (Bytes& a : drain(rx)) got.push_back(std::move(a));
        return !got.empty();
    }));
    EXPECT_EQ(got[0][4], 3);
    ASSERT_TRUE(until([&] { return !s->answer_awaited(); }));  // ended by the answer,
    s->stop();
    EXPECT_EQ(timeouts(*s), 0u);  // not by a time-out
    EXPECT_EQ(nrt_frames(), 1u);
}

// TPDO answers withheld at 500 Hz, on a line planned so slow that every wait
// lasts longer than the period: no wait holds the line past the next cycle's
// start, and each request counts as timed out once, a second after it went
// out; the stop counts none twice.
TEST(SessionWaits, WithheldTpdoAnswerCountsAsTimedOutOnce) {
    hub_test::Realtime_Scope realtime;
    simhand::Sim_Hand hand;
    hand.set_fault({simhand::Fault::SILENCE, simhand::ANSWER_TPDO, 0});
    hand.start();
    SPB_Queue tx, rx;
    Session s(hand.slave_path(), 1'000'000, false, tx, rx);  // TPDO wait 12.9 ms, period 2 ms
    ASSERT_TRUE(s.set_pdo_config(500.0f));
    ASSERT_TRUE(s.start());
    s.enable_pdo();
    ASSERT_TRUE(hand.wait_for([](const simhand::Counters& c) { return c.tpdo_requests >= 50; }, 20s));
    s.disable_pdo();
    // Every frame the session wrote whole has reached the hand, and every
    // request has been owed for a second.
    ASSERT_TRUE(until([&] {
        const simhand::Counters c = hand.counters();
        return c.rpdo_frames + c.tpdo_requests >= s.get_port().diagnostic().get_copy().tx_frames &&
               timeouts(s) == c.tpdo_requests;
    }));
    s.stop();
    EXPECT_EQ(timeouts(s), hand.counters().tpdo_requests);
    EXPECT_EQ(hand.counters().tpdo_answers, 0u);
}

// Line noise between exchanges, beside the PDO cycle at 100 and 500 Hz: a
// false frame start before each batch of reads. Every read is answered
// once, and the TPDO answers go on.
TEST(SessionNoise, EveryLaterAnswerIsDeliveredOnce) {
    constexpr std::size_t ROUNDS = 8;
    constexpr std::size_t BATCH = 10;
    for (const float hz : {100.0f, 500.0f}) {
        SCOPED_TRACE(hz);
        hub_test::Realtime_Scope realtime;
        simhand::Config config;
        config.baud = 4'000'000;
        simhand::Sim_Hand hand(config);
        for (std::size_t i = 0; i < ROUNDS * BATCH; ++i)
            hand.install(simhand::Entry{static_cast<std::uint16_t>(0x2000 + i),
                                        0,
                                        simhand::Data_Type::UINT32,
                                        static_cast<std::uint64_t>(i),
                                        true,
                                        true,
                                        {}});
        hand.start();
        SPB_Queue tx, rx;
        Session s(hand.slave_path(), 1'000'000, false, tx, rx);
        struct Counting_Reader : Session::Base_TPDO_Sync_Read {
            std::atomic<std::size_t> calls{0};
            void operator()(const std::uint8_t*, std::size_t) override { calls.fetch_add(1); }
        } reader;
        s.set_tpdo_sync_read_handler(reader);
        ASSERT_TRUE(s.set_pdo_config(hz));
        ASSERT_TRUE(s.start());
        s.enable_pdo();
        std::map<std::uint8_t, int> answered;
        for (std::size_t round = 0; round < ROUNDS; ++round) {
            hand.inject_bytes(FALSE_START);
            for (std::size_t i = round * BATCH; i < (round + 1) * BATCH; ++i) {
                const Bytes r =
                    session_test::sdo_read(static_cast<std::uint16_t>(0x2000 + i), 0, static_cast<std::uint8_t>(i));
                tx.enqueue(r.data(), r.size());
            }
            ASSERT_TRUE(until([&] {
                for (const Bytes& a : drain(rx)) ++answered[a[4]];
                return answered.size() == (round + 1) * BATCH;
            })) << "round "
                << round << ": " << answered.size() << " answered";
        }
        const std::size_t tpdo = reader.calls.load();
        ASSERT_TRUE(until([&] { return reader.calls.load() >= tpdo + 10; }));
        s.stop();
        s.reset_tpdo_sync_read_handler();
        for (const Bytes& a : drain(rx)) ++answered[a[4]];
        EXPECT_EQ(answered.size(), ROUNDS * BATCH);
        for (const auto& [link, count] : answered) EXPECT_EQ(count, 1) << "link " << int(link);
        EXPECT_EQ(hand.counters().sdo_requests, ROUNDS * BATCH);  // nothing asked twice
    }
}

// The hand answers read 1 late, once read 2 has gone out, and stops after 16
// bytes of it; read 2's answer follows at once. Both begin after the last
// request: the joined frame (read 1's header with read 2's bytes as its
// value, 0x55AAC749 where the hand holds 0xE4AFC749) never reaches the
// client, on the hand's USB link (no CRC) as on a CRC line; read 2's answer
// does, once. The frame cut short is refused, once (by its CRC on a CRC
// line, by the bytes the format fixes on the USB link), and on both read 1
// then counts as never answered: read 2's answer passed it over.
TEST(SessionCutShort, AnswerCutShortAndTheNextOneGiveNoWrongValue) {
    for (const bool usb : {true, false}) {
        SCOPED_TRACE(usb ? "USB link" : "CRC line");
        hub_test::Realtime_Scope realtime;
        const auto answer = [usb](std::uint8_t sub, const Bytes& value) {
            Bytes data = {0x79, 0x20, 0x00, sub, 0x00, 0x00};
            data.insert(data.end(), value.begin(), value.end());
            return session_test::make_frame(rt::Datalink::HAND_ID, rt::Datalink::HUB_ID, rt::Payload::PROTOCOL_NRT,
                                            data, 0, !usb);
        };
        const Bytes read1 = answer(0, {0x49, 0xC7, 0xAF, 0xE4});
        const Bytes read2 = answer(1, {0xF9, 0xEE, 0xCF, 0xD9});
        Bytes reply(read1.begin(), read1.begin() + 16);
        reply.insert(reply.end(), read2.begin(), read2.end());
        Frame_Tap tap;
        std::atomic<int> nrt{0};
        tap.on_frame([&](const Tapped_Frame& f) {
            if (f.protocol() != rt::Payload::PROTOCOL_NRT || ++nrt != 2) return Bytes{};
            return reply;
        });
        SPB_Queue tx, rx;
        Session s(tap.path(), 4'000'000, usb, tx, rx);
        ASSERT_TRUE(s.start());
        // Each read in a frame of its own: read 2 is queued once read 1 is out.
        for (std::uint8_t sub = 0; sub < 2; ++sub) {
            const Bytes r = session_test::sdo_read(0x2000, sub, 0);
            tx.enqueue(r.data(), r.size());
            ASSERT_TRUE(until([&] { return nrt.load() == sub + 1; }));
        }
        std::vector<Bytes> got;
        ASSERT_TRUE(until([&] {
            for (Bytes& a : drain(rx)) got.push_back(std::move(a));
            return !got.empty() && timeouts(s) == 1u && !s.answer_awaited() &&
                   s.get_port().diagnostic().get_copy().rx_bytes == reply.size();
        })) << got.size()
            << " answers, " << timeouts(s) << " timed out, " << s.get_port().diagnostic().get_copy().rx_bytes
            << " bytes read, " << nrt.load() << " NRT frames";
        s.stop();
        for (Bytes& a : drain(rx)) got.push_back(std::move(a));
        EXPECT_EQ(got, (std::vector<Bytes>{{0x79, 0x20, 0x00, 0x01, 0x00, 0x00, 0xF9, 0xEE, 0xCF, 0xD9}}));
        const auto p = s.get_port().diagnostic().get_copy();
        EXPECT_EQ(p.rx_errors, 0u);
        EXPECT_EQ(p.rx_timeouts, 1u);
        // The interval under way and the last one published (a run of less
        // than two seconds has published no earlier one).
        const auto crc_errors =
            s.get_diag_raw().crc_errors + static_cast<std::uint32_t>(s.get_statistics().get_copy().crc_error_rate);
        EXPECT_EQ(crc_errors, 1u);
        EXPECT_EQ(nrt.load(), 2);
    }
}

// Noise inside a read's answer, `aa 55 a0 00 fc 00` before the last value
// byte: on the USB link the frame's 32 bytes still look whole (a read value,
// shifted, 0xAABE239F where the hand holds 0x8ABE239F, then a 6-byte 0x55
// message, zero padding and a 00 00 trailer), but the 0x55 message answers
// no request of the read's frame: it is refused (payload), as the CRC
// refuses it on a CRC line, its bytes are searched again, and read 2's
// answer is delivered, once. Nothing wrong reaches the client; read 1,
// passed over, counts as never answered.
TEST(SessionNoise, AnswerWithNoiseInsideIsRefusedAndTheNextDelivered) {
    for (const bool usb : {true, false}) {
        SCOPED_TRACE(usb ? "USB link" : "CRC line");
        hub_test::Realtime_Scope realtime;
        const auto answer = [usb](std::uint8_t link, const Bytes& value) {
            Bytes data = {0x79, 0x20, 0x00, 0x01, link, 0x00};
            data.insert(data.end(), value.begin(), value.end());
            return session_test::make_frame(rt::Datalink::HAND_ID, rt::Datalink::HUB_ID, rt::Payload::PROTOCOL_NRT,
                                            data, 0, !usb);
        };
        Bytes noisy = answer(1, {0x9F, 0x23, 0xBE, 0x8A});
        ASSERT_EQ(noisy.size(), 32u);
        const Bytes noise = {0xAA, 0x55, 0xA0, 0x00, 0xFC, 0x00};
        noisy.insert(noisy.begin() + 17, noise.begin(), noise.end());
        const Bytes second = answer(2, {0xF9, 0xEE, 0xCF, 0xD9});
        Frame_Tap tap;
        std::atomic<int> nrt{0};
        tap.on_frame([&](const Tapped_Frame& f) {
            if (f.protocol() != rt::Payload::PROTOCOL_NRT) return Bytes{};
            return ++nrt == 1 ? noisy : second;
        });
        SPB_Queue tx, rx;
        Session s(tap.path(), 4'000'000, usb, tx, rx);
        ASSERT_TRUE(s.start());
        // Each read in a frame of its own: read 2 is queued once read 1 is out.
        for (std::uint8_t link = 1; link <= 2; ++link) {
            const Bytes r = session_test::sdo_read(0x2000, 1, link);
            tx.enqueue(r.data(), r.size());
            ASSERT_TRUE(until([&] { return nrt.load() == link; }));
        }
        std::vector<Bytes> got;
        ASSERT_TRUE(until([&] {
            for (Bytes& a : drain(rx)) got.push_back(std::move(a));
            return !got.empty() && !s.answer_awaited() &&
                   s.get_port().diagnostic().get_copy().rx_bytes == noisy.size() + second.size();
        })) << got.size()
            << " answers, " << s.get_port().diagnostic().get_copy().rx_bytes << " bytes read";
        s.stop();
        for (Bytes& a : drain(rx)) got.push_back(std::move(a));
        EXPECT_EQ(got, (std::vector<Bytes>{{0x79, 0x20, 0x00, 0x01, 0x02, 0x00, 0xF9, 0xEE, 0xCF, 0xD9}}));
        const auto p = s.get_port().diagnostic().get_copy();
        EXPECT_EQ(p.rx_timeouts, 1u);
        // The interval under way and the last one published (a run of less
        // than two seconds has published no earlier one).
        const auto d = s.get_diag_raw();
        const auto st = s.get_statistics().get_copy();
        EXPECT_EQ(d.payload_errors + static_cast<std::uint32_t>(st.payload_error_rate), usb ? 1u : 0u);
        EXPECT_EQ(d.crc_errors + static_cast<std::uint32_t>(st.crc_error_rate), usb ? 0u : 1u);
    }
}

namespace session_waits_test {

Bytes tpdo_answer(std::size_t data_len, std::uint8_t fill) {
    return session_test::make_frame(rt::Datalink::HAND_ID, rt::Datalink::HUB_ID, rt::Payload::PROTOCOL_PDO,
                                    Bytes(data_len, fill));
}

// The session on a tap beside a PDO cycle, with a TPDO reader that can hold
// the session thread, and switch the cycle off on it (then no PDO step is
// half-way through a write when the test looks).
struct Cycle : ::testing::Test {
    hub_test::Realtime_Scope realtime;
    Frame_Tap tap;
    SPB_Queue tx, rx;
    struct Holding_Reader : Session::Base_TPDO_Sync_Read {
        std::mutex mutex;
        std::condition_variable cv;
        Session* session = nullptr;
        bool hold = false;
        bool held = false;
        bool stop_cycle = false;
        bool stopped = false;
        std::size_t calls = 0;
        void operator()(const std::uint8_t*, std::size_t) override {
            std::unique_lock<std::mutex> lock(mutex);
            ++calls;
            if (stop_cycle && !stopped) {
                session->disable_pdo();
                stopped = true;
                cv.notify_all();
            }
            if (!hold) return;
            held = true;
            cv.notify_all();
            cv.wait(lock, [&] { return !hold; });
        }
        std::size_t count() {
            std::lock_guard<std::mutex> lock(mutex);
            return calls;
        }
    } reader;
    std::unique_ptr<Session> s;
    void start(unsigned baud, float hz) {
        s = std::make_unique<Session>(tap.path(), baud, false, tx, rx);
        reader.session = s.get();
        s->set_tpdo_sync_read_handler(reader);
        ASSERT_TRUE(s->set_pdo_config(hz));
        ASSERT_TRUE(s->start());
        s->enable_pdo();
    }
    void TearDown() override {
        if (s) {
            s->stop();
            s->reset_tpdo_sync_read_handler();
        }
    }
    // Switches the cycle off at the reader's next call.
    bool stop_cycle() {
        std::unique_lock<std::mutex> lock(reader.mutex);
        reader.stop_cycle = true;
        return reader.cv.wait_for(lock, 20s, [&] { return reader.stopped; });
    }
    void read(std::uint8_t link) { queue_read(tx, link); }
};

}  // namespace session_waits_test

// An NRT answer that fails its CRC while both an NRT and a TPDO answer are
// awaited stands for the older of them, the NRT answer (its wait ends); the
// TPDO answer that follows is its own request's. The read, never answered,
// counts as timed out (at the stop); no TPDO request does.
TEST_F(Cycle, FrameFailingItsCheckStandsForTheOldestAnswerAwaited) {
    Bytes bad = session_test::make_frame(rt::Datalink::HAND_ID, rt::Datalink::HUB_ID, rt::Payload::PROTOCOL_NRT,
                                         {0x79, 0x20, 0x01, 0x01, 0x01, 0x00, 0x44, 0x33, 0x22, 0x11});
    bad.back() ^= 0x01;
    std::atomic<bool> nrt_out{false};
    std::atomic<bool> bad_sent{false};
    const Tap_Answers answers(tap, [&](const Tapped_Frame& f) {
        if (f.protocol() == rt::Payload::PROTOCOL_NRT) {
            nrt_out = true;
            return Bytes{};
        }
        if (f.protocol() != rt::Payload::PROTOCOL_PDO || f.quota() == 0) return Bytes{};
        Bytes reply = tpdo_answer(82, 0x5A);
        // The first TPDO request while the read is awaited (its wait outlasts
        // the 2 ms period): the broken read answer comes first.
        if (nrt_out && !bad_sent.exchange(true)) reply.insert(reply.begin(), bad.begin(), bad.end());
        return reply;
    });
    start(4'000'000, 500.0f);
    read(1);
    ASSERT_TRUE(until([&] { return bad_sent.load(); }));
    ASSERT_TRUE(stop_cycle());
    // Every TPDO request answered and read, no wait left.
    ASSERT_TRUE(until([&] {
        return reader.count() == frames_of(tap, rt::Payload::PROTOCOL_PDO, true) && !s->answer_awaited() &&
               s->get_port().diagnostic().get_copy().rx_bytes ==
                   bad.size() + reader.count() * tpdo_answer(82, 0x5A).size();
    }));
    s->stop();
    EXPECT_EQ(timeouts(*s), 1u);
    EXPECT_TRUE(drain(rx).empty());
}

// A TPDO answer that begins before the next TPDO request and ends after it
// is delivered, and ends no wait of that request: the deadline of the next
// request's wait comes, finds the next request's own answer arriving, and
// gives it one more span. Both answers come; no time-out.
TEST_F(Cycle, LateTpdoAnswerEndsNoNewerRequestsWait) {
    // On this planned line a TPDO request's wait is (16 + 1024) bytes at
    // 102.25 us and 500 us; the 1024-byte answer's bound, 1024 bytes and
    // 5 ms, is longer: it is still arriving at the deadline.
    const Bytes late = tpdo_answer(82, 0x11);
    const Bytes own = tpdo_answer(1014, 0x22);
    std::atomic<int> rpdo{0};
    std::atomic<int> tpdo{0};
    const Tap_Answers answers(tap, [&](const Tapped_Frame& f) {
        if (f.protocol() != rt::Payload::PROTOCOL_PDO) return Bytes{};
        if (f.quota() == 0) {
            // Between the first request and the second: the first one's
            // answer begins.
            if (tpdo == 1 && ++rpdo == 1) return Bytes(late.begin(), late.begin() + 20);
            return Bytes{};
        }
        if (++tpdo != 2) return Bytes{};
        Bytes reply(late.begin() + 20, late.end());
        reply.insert(reply.end(), own.begin(), own.begin() + 20);
        return reply;
    });
    // At 2 Hz: the late answer comes half a second after its request, well
    // within the limit of a late answer. Delivered once the second request
    // is out, it switches the cycle off.
    reader.stop_cycle = true;
    start(SLOW_BAUD, 2.0f);
    ASSERT_TRUE(until([&] { return s->answer_graces() == 1; }));
    EXPECT_EQ(reader.count(), 1u);  // the late answer, delivered
    tap.write_bytes(Bytes(own.begin() + 20, own.end()));
    ASSERT_TRUE(until([&] { return reader.count() == 2 && !s->answer_awaited(); }));
    s->stop();
    EXPECT_EQ(timeouts(*s), 0u);
    EXPECT_EQ(tpdo.load(), 2);
}

// A TPDO answer whose first bytes have come when the RPDO step finds its
// wait still running (at 1 Hz on a line planned for 9600 baud the wait, 1.08
// s, outlasts the half period): the step leaves the wait alone, as the answer
// is arriving. A read queued then waits for it; the rest comes, the answer is
// delivered and paired, and only then does the NRT frame go out.
TEST_F(Cycle, TpdoAnswerArrivingAtTheRpdoStepKeepsItsWait) {
    constexpr unsigned PLAN_BAUD = 9'600;
    const Bytes answer = tpdo_answer(1014, 0x33);
    const Bytes read_answer =
        session_test::make_frame(rt::Datalink::HAND_ID, rt::Datalink::HUB_ID, rt::Payload::PROTOCOL_NRT,
                                 {0x79, 0x20, 0x01, 0x01, 0x01, 0x00, 0x44, 0x33, 0x22, 0x11});
    std::atomic<int> tpdo{0};
    std::atomic<int> rpdo_after{0};
    std::atomic<int> nrt{0};
    std::atomic<std::size_t> delivered_before_nrt{0};
    const Tap_Answers answers(tap, [&](const Tapped_Frame& f) {
        if (f.protocol() == rt::Payload::PROTOCOL_NRT) {
            delivered_before_nrt = reader.count();
            ++nrt;
            return read_answer;
        }
        if (f.protocol() != rt::Payload::PROTOCOL_PDO) return Bytes{};
        if (f.quota() == 0) {
            if (tpdo.load() != 0) ++rpdo_after;
            return Bytes{};
        }
        if (++tpdo != 1) return Bytes{};
        return Bytes(answer.begin(), answer.begin() + 20);
    });
    reader.stop_cycle = true;  // at the answer's delivery
    start(PLAN_BAUD, 1.0f);
    ASSERT_TRUE(until([&] { return rpdo_after.load() == 1; }));
    EXPECT_TRUE(s->answer_awaited()) << "the RPDO step ended the wait of an answer arriving";
    read(1);
    tap.write_bytes(Bytes(answer.begin() + 20, answer.end()));
    std::vector<Bytes> got;
    ASSERT_TRUE(until([&] {
        for (Bytes& a : drain(rx)) got.push_back(std::move(a));
        return !got.empty() && reader.count() == 1 && !s->answer_awaited();
    }));
    EXPECT_EQ(delivered_before_nrt.load(), 1u) << "an NRT frame went out over the TPDO answer";
    s->stop();
    EXPECT_EQ(nrt.load(), 1);
    EXPECT_EQ(tpdo.load(), 1);
    EXPECT_EQ(timeouts(*s), 0u);  // the answer paired with its request
    EXPECT_EQ(s->get_port().diagnostic().get_copy().rx_errors, 0u);
}

// An NRT answer that comes late, after its wait, and lies unread in the
// driver when the next NRT request is written (the session thread held in
// the TPDO reader meanwhile): it is delivered, and ends no wait of the next
// request, whose deadline finds its own answer arriving.
TEST_F(Cycle, LateNrtAnswerWaitingInTheDriverEndsNoNewerWait) {
    const Bytes late = long_answer(1);
    const Bytes own = long_answer(2);
    std::atomic<int> nrt{0};
    const Tap_Answers answers(tap, [&](const Tapped_Frame& f) {
        if (f.protocol() == rt::Payload::PROTOCOL_PDO && f.quota() != 0) return tpdo_answer(82, 0x5A);
        if (f.protocol() == rt::Payload::PROTOCOL_NRT && ++nrt == 2) return Bytes(own.begin(), own.begin() + 20);
        return Bytes{};
    });
    start(SLOW_BAUD, 1.0f);
    read(1);
    // Read 1's wait has ended unanswered, and the session thread is held in
    // the reader with the next TPDO answer.
    ASSERT_TRUE(until([&] { return nrt.load() == 1 && !s->answer_awaited(); }));
    {
        std::lock_guard<std::mutex> lock(reader.mutex);
        reader.hold = true;
    }
    {
        std::unique_lock<std::mutex> lock(reader.mutex);
        ASSERT_TRUE(reader.cv.wait_for(lock, 20s, [&] { return reader.held; }));
    }
    tap.write_bytes(late);
    // The pty hands the bytes on to the hub's side in its own time: the
    // late answer lies whole in the driver before read 2 can go out.
    ASSERT_TRUE(until([&] { return s->get_port().bytes_waiting() >= late.size(); }));
    read(2);
    {
        std::lock_guard<std::mutex> lock(reader.mutex);
        reader.hold = false;
    }
    reader.cv.notify_all();
    ASSERT_TRUE(until([&] { return s->answer_graces() == 1; }))
        << nrt.load() << " NRT frames, " << s->get_port().diagnostic().get_copy().rx_bytes << " bytes read, "
        << timeouts(*s) << " timed out, " << drain(rx).size() << " answers";
    s->disable_pdo();
    tap.write_bytes(Bytes(own.begin() + 20, own.end()));
    std::vector<Bytes> got;
    ASSERT_TRUE(until([&] {
        for (Bytes& a : drain(rx)) got.push_back(std::move(a));
        return got.size() == 2 && !s->answer_awaited();
    }));
    EXPECT_EQ(got[0][4], 1);
    EXPECT_EQ(got[1][4], 2);
    s->stop();
    EXPECT_EQ(timeouts(*s), 0u);
    EXPECT_EQ(nrt.load(), 2);
}
