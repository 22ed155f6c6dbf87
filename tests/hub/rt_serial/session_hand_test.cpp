// A started session driving the simulated hand: TPDO answers to the reader,
// SDO reads and writes back to their link ids, statistics, faults, and
// start/stop/destruction under traffic.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>

#include "rt_serial/session.h"
#include "realtime_scope.h"
#include "rt_serial/spb_queue.h"
#include "simhand/sim_hand.h"
#include "session_test_support.h"

namespace rt = Kelohub_Core::RT_Serial;
using namespace std::chrono_literals;
using rt::Control::Session;
using session_test::Bytes;

namespace {

// The hand clocks its answers out at 4 Mbaud, while the session plans its
// exchanges for a 1 Mbaud line: the receive time-outs and gaps then leave
// room for a hand thread that a busy test machine wakes late.
constexpr unsigned HAND_BAUD = 4'000'000;
constexpr unsigned BAUD = 1'000'000;

simhand::Config paced_config() {
    simhand::Config c;
    c.tpdo_id = 0x21;
    c.baud = HAND_BAUD;
    return c;
}

struct Collecting_Reader : Session::Base_TPDO_Sync_Read {
    std::mutex mutex;
    std::vector<Bytes> got;
    void operator()(const std::uint8_t* data, std::size_t length) override {
        std::lock_guard<std::mutex> lock(mutex);
        got.emplace_back(data, data + length);
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return got.size();
    }
};

// Switches the cycle off on the session thread once asked to: no PDO step
// can then be half-way through a write when the counters are compared
// (switched off from the test's thread, one may still write a frame that the
// hand counts and the stopped session never does).
struct Stopping_Reader : Collecting_Reader {
    Session* session = nullptr;
    std::atomic<bool> stop_cycle{false};
    std::atomic<bool> stopped{false};
    void operator()(const std::uint8_t* data, std::size_t length) override {
        Collecting_Reader::operator()(data, length);
        if (stop_cycle.load() && !stopped.load()) {
            session->disable_pdo();
            stopped.store(true);
        }
    }
};

// The session's frame-check counts of its whole run, read once it has
// stopped: the interval under way and the last one published. A run of less
// than two seconds has published no earlier interval.
struct Check_Counts {
    std::uint32_t crc = 0;
    std::uint32_t others = 0;  // header, source id, destination id, length, payload
};

Check_Counts check_counts_of_run(const Session& s) {
    const auto d = s.get_diag_raw();
    const auto st = s.get_statistics().get_copy();
    const auto n = [](float published) { return static_cast<std::uint32_t>(published); };
    return {d.crc_errors + n(st.crc_error_rate), d.header_errors + d.source_id_errors + d.destination_id_errors +
                                                     d.length_errors + d.payload_errors + n(st.header_error_rate) +
                                                     n(st.source_id_error_rate) + n(st.destination_id_error_rate) +
                                                     n(st.length_error_rate) + n(st.payload_error_rate)};
}

template <typename Pred>
bool hand_eventually(Pred pred, std::chrono::milliseconds timeout,
                     std::chrono::microseconds poll = std::chrono::microseconds(2000)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

// The hand's thread and the session thread are made by the test's thread
// and inherit its scheduling. With a real-time policy (where the machine
// grants it) a busy test machine delays the simulated hand's answers less.

struct Hand : ::testing::Test {
    hub_test::Realtime_Scope realtime;
    simhand::Sim_Hand hand{paced_config()};
    SPB_Queue tx, rx;
    std::unique_ptr<Session> s;
    void SetUp() override {
        hand.start();
        s = std::make_unique<Session>(hand.slave_path(), BAUD, false, tx, rx);
    }
    void TearDown() override {
        s.reset();
        hand.stop();
    }

    // Takes every answer off the receive queue.
    std::vector<Bytes> drain() {
        std::vector<Bytes> out;
        std::uint8_t buf[1024];
        while (std::size_t n = rx.dequeue(sizeof buf, buf)) out.emplace_back(buf, buf + n);
        return out;
    }

    // The port's counters now.
    auto port() { return s->get_port().diagnostic().get_copy(); }

    // Adds every answer on the receive queue to `got`, in the order they came.
    void take(std::vector<Bytes>& got) {
        for (Bytes& a : drain()) got.push_back(std::move(a));
    }

    // Queues the requests once and returns the answers by link id (byte 4,
    // distinct per request). Every answer the hand gives reaches the queue,
    // however late a loaded machine makes it, so nothing is asked twice.
    std::map<std::uint8_t, Bytes> exchange_all(const std::vector<Bytes>& requests) {
        std::map<std::uint8_t, Bytes> by_link;
        for (const Bytes& r : requests) tx.enqueue(r.data(), r.size());
        hand_eventually(
            [&] {
                for (Bytes& a : drain()) by_link.emplace(a[4], std::move(a));
                return by_link.size() >= requests.size();
            },
            20s);
        return by_link;
    }
};

}  // namespace

TEST_F(Hand, TpdoAnswersReachTheReaderWithPadding) {
    std::array<std::int32_t, simhand::JOINTS> positions{};
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::int32_t>(i * 1000) - 7000;
    hand.set_positions(positions);
    Collecting_Reader reader;
    s->set_tpdo_sync_read_handler(reader);
    ASSERT_TRUE(s->start());
    s->enable_pdo();
    ASSERT_TRUE(hand_eventually([&] { return reader.count() >= 10; }, 5s));
    s->reset_tpdo_sync_read_handler();
    const std::size_t n = reader.count();
    // Two more answers come while the cycle runs on; none reaches the reader.
    const auto answers = hand.counters().tpdo_answers;
    ASSERT_TRUE(hand.wait_for([&](const simhand::Counters& c) { return c.tpdo_answers >= answers + 2; }, 5000ms));
    s->stop();
    EXPECT_EQ(reader.count(), n);

    std::lock_guard<std::mutex> lock(reader.mutex);
    for (const Bytes& d : reader.got) {
        // 82 data bytes in a 96-byte frame: 86 bytes with the padding.
        ASSERT_EQ(d.size(), 86u);
        EXPECT_EQ(d[0], 0x00);
        EXPECT_EQ(d[1], 0x21);
        for (std::size_t j = 0; j < simhand::JOINTS; ++j) {
            std::int32_t v;
            std::memcpy(&v, &d[2 + 4 * j], 4);
            EXPECT_EQ(v, positions[j]);
        }
        EXPECT_EQ(Bytes(d.begin() + 82, d.end()), Bytes(4, 0));
    }
}

TEST_F(Hand, StagedRpdoDataReachTheHand) {
    ASSERT_TRUE(s->start());
    Bytes packet(86, 0);
    packet[0] = 0x05;
    packet[85] = 0x77;
    s->stage_rpdo(packet.data(), packet.size());
    s->enable_pdo();
    ASSERT_TRUE(hand.wait_for([](const simhand::Counters& c) { return c.rpdo_frames >= 5; }, 3000ms));
    s->stop();
    for (const auto& r : hand.rpdo_frames()) {
        EXPECT_EQ(r.frame_length, 96u);
        EXPECT_EQ(r.data, packet);
    }
}

namespace {

// Reads of n entries in batches whose answers fit into one answer frame,
// each request queued once: every answer comes back, once, to its request's
// link id with its entry's value, whether it came in time or after its
// exchange had timed out or been overtaken by the PDO cycle's steps.
void read_many(Hand& t, std::size_t n) {
    std::map<std::uint16_t, std::uint32_t> values;
    for (std::size_t i = 0; i < n; ++i) {
        const auto index = static_cast<std::uint16_t>(0x2000 + i);
        const auto value = static_cast<std::uint32_t>(0x10000 * i + 0xBEEF);
        t.hand.install(simhand::Entry{index, 0, simhand::Data_Type::UINT32, value, true, true, {}});
        values[index] = value;
    }
    t.hand.clear_records();

    std::map<std::uint16_t, int> answered;
    auto collect = [&] {
        for (const Bytes& a : t.drain()) {
            ASSERT_EQ(a.size(), 10u);
            ASSERT_EQ(a[0], 0x79);
            const auto index = static_cast<std::uint16_t>((a[1] << 8) | a[2]);
            const std::size_t i = index - 0x2000u;
            ASSERT_LT(i, n);
            EXPECT_EQ(a[4], i % 251) << "link id of entry " << i;
            std::uint32_t v;
            std::memcpy(&v, &a[6], 4);
            EXPECT_EQ(v, values[index]);
            ++answered[index];
        }
    };
    constexpr std::size_t BATCH = 40;
    for (std::size_t first = 0; first < n; first += BATCH) {
        const std::size_t last = std::min(n, first + BATCH);
        for (std::size_t i = first; i < last; ++i) {
            const Bytes m =
                session_test::sdo_read(static_cast<std::uint16_t>(0x2000 + i), 0, static_cast<std::uint8_t>(i % 251));
            t.tx.enqueue(m.data(), m.size());
        }
        // The batch's answers, however long a loaded machine takes for them.
        const bool all = hand_eventually(
            [&] {
                collect();
                for (std::size_t i = first; i < last; ++i)
                    if (!answered.count(static_cast<std::uint16_t>(0x2000 + i))) return false;
                return true;
            },
            30s);
        ASSERT_TRUE(all) << answered.size() << " of " << last << " answered";
    }
    collect();
    EXPECT_EQ(answered.size(), n);
    // The hub neither repeats a request on the line nor delivers an answer twice.
    std::map<std::uint16_t, int> requested;
    for (const auto& r : t.hand.sdo_requests())
        ++requested[static_cast<std::uint16_t>((r.request[1] << 8) | r.request[2])];
    EXPECT_EQ(requested.size(), n);
    for (const auto& [index, count] : requested) EXPECT_EQ(count, 1) << index;
    for (const auto& [index, count] : answered) EXPECT_EQ(count, 1) << index;
    EXPECT_EQ(t.hand.counters().sdo_unanswered, 0u);
}

}  // namespace

TEST_F(Hand, ManySdoReadsAnsweredToTheirLinkIdsWithoutPdo) {
    ASSERT_TRUE(s->start());
    read_many(*this, 600);
}

TEST_F(Hand, ManySdoReadsAnsweredToTheirLinkIdsBesideThePdoCycle) {
    ASSERT_TRUE(s->start());
    s->enable_pdo();
    read_many(*this, 400);
    s->disable_pdo();
}

// At 500 Hz the gaps are short. A frame packed with almost no budget left
// still reaches the hand (it is not dropped for needing more than a gap:
// that lost about a fifth of the requests), and an answer that a PDO step
// overtakes (the hand still answering, or the answer not yet read when the
// step comes on a loaded machine) is still read and delivered.
TEST_F(Hand, SdoReadsBesideA500HzCycleAllReachTheHand) {
#if defined(__SANITIZE_THREAD__)
    // Under the thread sanitizer the session runs some twenty times slower
    // and fits a few requests into each 2 ms period: 400 reads took 80 to
    // 100 s of the test's 120. Three batches still cross many steps.
    constexpr std::size_t READS = 120;
#else
    constexpr std::size_t READS = 400;
#endif
    ASSERT_TRUE(s->set_pdo_config(500.0f));
    ASSERT_TRUE(s->start());
    s->enable_pdo();
    read_many(*this, READS);
    s->disable_pdo();
}

// A hand on a slow line clocks an answer frame out for longer than the gap
// to the next PDO step: the TPDO request goes out on time in the middle of
// it, and the whole answer, read on across the step, reaches the queue
// (cutting the receive there lost the frame). The answer takes about 83 ms
// on the line against steps every 50 ms, so it spans at least one step
// whatever the machine's delays.
TEST(HandSlowLine, AnswerLongerThanTheGapIsReadAcrossThePdoStep) {
    hub_test::Realtime_Scope realtime;
    simhand::Config config = paced_config();
    config.baud = 50'000;  // 200 us per byte
    simhand::Sim_Hand hand(config);
    hand.start();
    SPB_Queue tx, rx;
    Session s(hand.slave_path(), BAUD, false, tx, rx);
    constexpr std::size_t READS = 40;  // a 416-byte answer frame
    for (std::size_t i = 0; i < READS; ++i)
        hand.install(simhand::Entry{static_cast<std::uint16_t>(0x2000 + i),
                                    0,
                                    simhand::Data_Type::UINT32,
                                    static_cast<std::uint64_t>(i),
                                    true,
                                    true,
                                    {}});
    ASSERT_TRUE(s.set_pdo_config(10.0f));
    ASSERT_TRUE(s.start());
    s.enable_pdo();
    // Queued once the cycle has begun, so that they go out in one frame.
    ASSERT_TRUE(hand.wait_for([](const simhand::Counters& c) { return c.rpdo_frames >= 1; }, 5000ms));
    for (std::size_t i = 0; i < READS; ++i) {
        const Bytes m = session_test::sdo_read(static_cast<std::uint16_t>(0x2000 + i), 0, static_cast<std::uint8_t>(i));
        tx.enqueue(m.data(), m.size());
    }
    std::set<std::uint8_t> links;
    std::uint8_t buf[1024];
    ASSERT_TRUE(hand_eventually(
        [&] {
            while (std::size_t n = rx.dequeue(sizeof buf, buf)) {
                EXPECT_EQ(n, 10u);
                links.insert(buf[4]);
            }
            return links.size() == READS;
        },
        30s))
        << links.size() << " of " << READS << " answered";
    s.stop();
    EXPECT_EQ(hand.counters().sdo_requests, READS);
    // The answer frame was on the line across a PDO step: a TPDO request
    // reached the hand while it was still clocking the answer out.
    EXPECT_GE(hand.counters().tpdo_requests, 1u);
}

TEST_F(Hand, MixedAnswersAreSplitByCommandCode) {
    hand.install(simhand::Entry{0x3000, 1, simhand::Data_Type::UINT8, 0x42, true, true, {}});
    hand.install(simhand::Entry{0x3000, 2, simhand::Data_Type::UINT16, 0x1234, true, true, {}});
    hand.install(simhand::Entry{0x3000, 3, simhand::Data_Type::INT64, 0x0102030405060708, true, true, {}});
    hand.install(simhand::Entry{0x3000, 4, simhand::Data_Type::UINT32, 0, true, true, {}});
    const std::vector<Bytes> requests = {
        session_test::sdo_read(0x3000, 1, 1), session_test::sdo_read(0x3000, 2, 2),
        session_test::sdo_read(0x3000, 3, 3), {0x64, 0x30, 0x00, 0x04, 4, 0, 0xEF, 0xBE, 0xAD, 0xDE},  // write 4 bytes
        session_test::sdo_read(0x3999, 0, 5),                                                          // no such entry
    };
    ASSERT_TRUE(s->start());
    auto by_link = exchange_all(requests);
    ASSERT_EQ(by_link.size(), 5u);
    EXPECT_EQ(by_link[1], (Bytes{0x75, 0x30, 0x00, 0x01, 1, 0, 0x42}));
    EXPECT_EQ(by_link[2], (Bytes{0x77, 0x30, 0x00, 0x02, 2, 0, 0x34, 0x12}));
    EXPECT_EQ(by_link[3], (Bytes{0x7D, 0x30, 0x00, 0x03, 3, 0, 8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(by_link[4], (Bytes{0x61, 0x30, 0x00, 0x04, 4, 0}));
    ASSERT_EQ(by_link[5].size(), 10u);
    EXPECT_EQ(by_link[5][0], 0x73);
    EXPECT_EQ(hand.get(0x3000, 4)->value, 0xDEADBEEFu);
}

// The statistics step is called directly once the session has stopped: its
// interval covers the whole idle run (no ratio divides by zero).
TEST_F(Hand, StatisticsOfAnIdleSessionAreZero) {
    ASSERT_TRUE(s->start());
    s->stop();
    s->update_diagnostic();
    const auto st = s->get_statistics().get_copy();
    EXPECT_EQ(st.tx_frame_rate, 0.0f);
    EXPECT_EQ(st.rx_frame_rate, 0.0f);
    EXPECT_EQ(st.rx_ok_ratio, 0.0f);
    EXPECT_EQ(st.rpdo_rate, 0.0f);
    EXPECT_EQ(st.nrt_rate, 0.0f);
    EXPECT_EQ(st.tpdo_ok_ratio, 0.0f);
    EXPECT_EQ(st.unpack_ok_ratio, 0.0f);
}

// What crossed the line at 100 Hz, counted: every frame the session wrote
// reached the hand, and every answer the hand wrote was received whole,
// passed the checks and reached the reader. A published second of the cycle
// counts as the counters do: only answers that passed every check, none of
// them NRT, at most one answer more than it has requests (the answer to one
// of the second before), and the received bytes of its frames, to within the
// one frame under way at either end. The rates themselves are figures of
// bench_session.
TEST_F(Hand, StatisticsCountWhatCrossedTheLine) {
    Stopping_Reader reader;
    reader.session = s.get();
    s->set_tpdo_sync_read_handler(reader);
    ASSERT_TRUE(s->start());
    s->enable_pdo();
    ASSERT_TRUE(hand_eventually([&] { return s->get_statistics().get_copy().rx_frame_rate > 0.0f; }, 10s));
    const auto st = s->get_statistics().get_copy();
    reader.stop_cycle.store(true);
    ASSERT_TRUE(hand_eventually([&] { return reader.stopped.load(); }, 10s));
    // The line falls quiet: the hand has every frame written whole, and the
    // session every answer the hand wrote.
    ASSERT_TRUE(hand_eventually(
        [&] {
            const simhand::Counters h = hand.counters();
            const auto p = port();
            return h.rpdo_frames + h.tpdo_requests >= p.tx_frames && p.rx_frames == h.tpdo_answers &&
                   h.tpdo_answers == h.tpdo_requests && !s->answer_awaited();
        },
        10s));
    s->stop();
    s->reset_tpdo_sync_read_handler();

    const simhand::Counters h = hand.counters();
    const auto p = port();
    EXPECT_GT(h.tpdo_answers, 0u);
    EXPECT_EQ(p.tx_bytes, 16 * (h.rpdo_frames + h.tpdo_requests));  // nothing staged: 16-byte frames
    EXPECT_EQ(p.rx_bytes, 96 * p.rx_frames);
    EXPECT_EQ(p.rx_errors, 0u);
    EXPECT_EQ(reader.count(), p.rx_frames);

    EXPECT_GT(st.rx_frame_rate, 0.0f);
    EXPECT_EQ(st.ok_frame_rate, st.rx_frame_rate);
    EXPECT_EQ(st.rx_ok_ratio, 1.0f);
    EXPECT_EQ(st.unpack_ok_ratio, 1.0f);
    EXPECT_LE(st.rx_frame_rate, st.tpdo_rate + 1.0f);
    EXPECT_LE(st.tx_frame_rate, st.rpdo_rate + st.tpdo_rate + 1.0f);
    EXPECT_GE(st.tx_bit_rate, st.tx_frame_rate * 16 * 8);
    EXPECT_LT(std::fabs(st.rx_bit_rate - st.rx_frame_rate * 96 * 8), 96.0f * 8);
    EXPECT_EQ(st.rx_error_rate, 0.0f);
    EXPECT_EQ(st.nrt_rate, 0.0f);
    EXPECT_EQ(st.crc_error_rate + st.length_error_rate + st.header_error_rate + st.source_id_error_rate +
                  st.destination_id_error_rate + st.payload_error_rate,
              0.0f);
}

TEST_F(Hand, CorruptedCrcIsCountedAndNothingDelivered) {
    simhand::Fault_Plan plan;
    plan.fault = simhand::Fault::CORRUPT_CRC;
    plan.applies_to = simhand::ANSWER_TPDO;
    hand.set_fault(plan);
    Collecting_Reader reader;
    s->set_tpdo_sync_read_handler(reader);
    ASSERT_TRUE(s->start());
    s->enable_pdo();
    // Until a published second holds answers; then the last published one
    // (the session stops between two steps) is a whole second of the cycle.
    ASSERT_TRUE(hand_eventually([&] { return s->get_statistics().get_copy().rx_frame_rate > 0.0f; }, 10s));
    s->stop();
    const auto st = s->get_statistics().get_copy();
    s->reset_tpdo_sync_read_handler();
    EXPECT_EQ(reader.count(), 0u);
    EXPECT_GT(st.crc_error_rate, 0.0f);
    EXPECT_NEAR(st.crc_error_rate, st.rx_frame_rate, 2.0f);
    EXPECT_EQ(st.ok_frame_rate, 0.0f);
    EXPECT_EQ(st.tpdo_ok_ratio, 0.0f);
}

// Garbage before every TPDO answer (partial sync sequences, no sync pair of
// its own, its last AA before the answer's AA 55): it begins no frame and
// costs no answer. Every answer the hand writes reaches the reader, and
// nothing but the garbage's bytes is read besides.
TEST_F(Hand, GarbageBeforeAnswersIsSkipped) {
    simhand::Fault_Plan plan;
    plan.fault = simhand::Fault::GARBAGE;
    hand.set_fault(plan);
    Stopping_Reader reader;
    reader.session = s.get();
    s->set_tpdo_sync_read_handler(reader);
    ASSERT_TRUE(s->start());
    s->enable_pdo();
    ASSERT_TRUE(hand_eventually([&] { return reader.count() >= 50; }, 10s));
    reader.stop_cycle.store(true);
    ASSERT_TRUE(hand_eventually([&] { return reader.stopped.load(); }, 10s));
    ASSERT_TRUE(hand_eventually(
        [&] {
            const simhand::Counters h = hand.counters();
            return h.frames >= port().tx_frames && h.tpdo_answers == h.tpdo_requests &&
                   reader.count() == h.tpdo_answers && port().rx_bytes == h.bytes_out && !s->answer_awaited();
        },
        10s))
        << reader.count() << " of " << hand.counters().tpdo_answers << " answers";
    s->stop();
    s->reset_tpdo_sync_read_handler();
    const simhand::Counters h = hand.counters();
    const auto p = port();
    EXPECT_EQ(h.faults_applied, h.tpdo_answers);
    EXPECT_EQ(p.rx_frames, h.tpdo_answers);
    EXPECT_EQ(p.rx_bytes, h.tpdo_answers * (96 + plan.garbage.size()));
    EXPECT_EQ(p.rx_errors, 0u);
    EXPECT_EQ(p.rx_timeouts, 0u);
    const Check_Counts checks = check_counts_of_run(*s);
    EXPECT_EQ(checks.crc + checks.others, 0u);
}

// A hand that answers nothing: with the session planned for its 4 Mbaud line
// each TPDO request's wait (3688 us) ends within the period, by its time-out,
// and the cycle goes on. Every request the hand got counts as timed out once
// (a second after it went out, or at the stop once its wait has ended),
// nothing is received, and the reader is never called.
TEST_F(Hand, SilentHandTimesOutEveryRequestAndTheCycleGoesOn) {
    simhand::Fault_Plan plan;
    plan.fault = simhand::Fault::SILENCE;
    hand.set_fault(plan);
    s = std::make_unique<Session>(hand.slave_path(), HAND_BAUD, false, tx, rx);
    Collecting_Reader reader;
    s->set_tpdo_sync_read_handler(reader);
    ASSERT_TRUE(s->start());
    s->enable_pdo();
    // A request counts once it has been owed for a second: the second
    // published last, after three and a half of the cycle, counts the
    // requests of a whole second of it.
    ASSERT_TRUE(hand.wait_for([](const simhand::Counters& c) { return c.tpdo_requests >= 350; }, 20s));
    const auto st = s->get_statistics().get_copy();
    s->disable_pdo();
    // The last request's wait has ended, and the hand has every frame written whole.
    ASSERT_TRUE(hand_eventually(
        [&] {
            const simhand::Counters h = hand.counters();
            return h.rpdo_frames + h.tpdo_requests >= port().tx_frames && !s->answer_awaited();
        },
        10s));
    s->stop();
    s->reset_tpdo_sync_read_handler();

    const simhand::Counters h = hand.counters();
    const auto p = port();
    EXPECT_EQ(p.rx_timeouts, h.tpdo_requests);
    EXPECT_EQ(h.tpdo_answers, 0u);
    EXPECT_EQ(p.rx_bytes, 0u);
    EXPECT_EQ(p.rx_frames, 0u);
    EXPECT_EQ(p.rx_errors, 0u);
    EXPECT_EQ(reader.count(), 0u);
    // A published second of it: one time-out per request, give or take the
    // request counted in the next second.
    EXPECT_LE(std::fabs(st.rx_timeout_rate - st.tpdo_rate), 1.0f);
    EXPECT_EQ(st.rx_frame_rate, 0.0f);
    EXPECT_EQ(st.tpdo_ok_ratio, 0.0f);
}

namespace {

// A session planned for a slow line (115,200 baud): the wait for a read's
// answer lasts about 107 ms, and a false frame start is held for up to
// 110 ms, far beyond the delays a busy test machine adds; the hand clocks its
// answers out at 4 Mbaud all the same.
constexpr unsigned SLOW_PLAN_BAUD = 115'200;

// The answer the hand gives to a read of 0x2000:1 (0x11223344) for `link`.
Bytes read_answer(std::uint8_t link) { return {0x79, 0x20, 0x00, 0x01, link, 0x00, 0x44, 0x33, 0x22, 0x11}; }

}  // namespace

// A fault on an SDO answer costs that answer at most: nothing is asked for
// again, a corrupt or cut-off frame is refused and counted, and the next
// request gets its own answer. A corrupt answer ends the wait it stands for;
// it answers no request, and like one that is withheld, its request counts
// as timed out once owed past the limit of a late answer, and so does one
// cut off, whose frame is given up, kept in view, and refused by its CRC
// once the next answer, which begins inside it, has made up its length; one
// delayed past its wait is still delivered, and is no time-out; one sent
// twice is delivered once, its copy (an answer to no request) counted;
// garbage before an answer costs nothing, and a false frame start after it
// is counted once the next answer is taken.
// Each case runs a session of its own, so its counters are its case's.
TEST_F(Hand, EachFaultOnAnSdoAnswerCostsAtMostThatAnswer) {
    struct Case {
        const char* name;
        simhand::Fault fault;
        bool first_delivered;    // the faulty answer reaches the queue
        std::uint64_t frames;    // frames found on the line (the port's rx_frames)
        std::uint64_t lost;      // frame starts given up and dropped for good (rx_errors)
        std::uint64_t timeouts;  // requests never answered (rx_timeouts)
        std::uint32_t crc_errors;
    };
    const Case cases[] = {
        {"delayed past its wait", simhand::Fault::DELAY, true, 2, 0, 0, 0},
        {"withheld", simhand::Fault::SILENCE, false, 1, 0, 1, 0},
        {"with a corrupt CRC", simhand::Fault::CORRUPT_CRC, false, 2, 0, 1, 1},
        {"sent twice", simhand::Fault::DUPLICATE, true, 3, 0, 1, 0},
        {"after garbage", simhand::Fault::GARBAGE, true, 2, 0, 0, 0},
        {"cut off half-way", simhand::Fault::TRUNCATE, false, 2, 0, 1, 1},
        {"followed by a false frame start", simhand::Fault::FALSE_START, true, 2, 1, 0, 0},
    };
    hand.install(simhand::Entry{0x2000, 1, simhand::Data_Type::UINT32, 0x11223344});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s = std::make_unique<Session>(hand.slave_path(), SLOW_PLAN_BAUD, false, tx, rx);
        simhand::Fault_Plan plan{c.fault, simhand::ANSWER_NRT, 1};
        plan.delay = 500ms;  // the wait ends after about 107 ms
        hand.set_fault(plan);
        const simhand::Counters before = hand.counters();
        std::vector<Bytes> got;
        ASSERT_TRUE(s->start());

        const Bytes first = session_test::sdo_read(0x2000, 1, 1);
        tx.enqueue(first.data(), first.size());
        // The faulty exchange has played out: the hand has written all it
        // writes, the session has read it, delivered what it delivers, its
        // wait has ended, and a request never answered has been counted. What
        // was given up is kept in view: nothing lost yet.
        const std::uint64_t answers = c.fault == simhand::Fault::SILENCE ? 0 : 1;
        ASSERT_TRUE(hand_eventually(
            [&] {
                take(got);
                const simhand::Counters h = hand.counters();
                const auto p = port();
                return h.faults_applied == before.faults_applied + 1 && h.nrt_answers == before.nrt_answers + answers &&
                       p.rx_bytes == h.bytes_out - before.bytes_out && got.size() == (c.first_delivered ? 1u : 0u) &&
                       p.rx_errors == 0 && p.rx_timeouts == c.timeouts && !s->answer_awaited();
            },
            20s))
            << got.size() << " delivered; frames " << port().rx_frames << ", given up " << port().rx_errors
            << ", timed out " << port().rx_timeouts;
        const Bytes second = session_test::sdo_read(0x2000, 1, 2);
        tx.enqueue(second.data(), second.size());
        ASSERT_TRUE(hand_eventually(
            [&] {
                take(got);
                return !got.empty() && got.back()[4] == 2 && !s->answer_awaited();
            },
            20s));
        s->stop();
        take(got);

        std::vector<Bytes> expected;
        if (c.first_delivered) expected.push_back(read_answer(1));
        expected.push_back(read_answer(2));
        EXPECT_EQ(got, expected);
        const auto p = port();
        EXPECT_EQ(p.rx_frames, c.frames);
        EXPECT_EQ(p.rx_errors, c.lost);
        EXPECT_EQ(p.rx_timeouts, c.timeouts);
        const Check_Counts checks = check_counts_of_run(*s);
        EXPECT_EQ(checks.crc, c.crc_errors);
        EXPECT_EQ(checks.others, 0u);
        // Each request went out once; the hand applied the fault once.
        const simhand::Counters after = hand.counters();
        EXPECT_EQ(after.sdo_requests, before.sdo_requests + 2);
        EXPECT_EQ(after.faults_applied, before.faults_applied + 1);
        EXPECT_EQ(after.nrt_answers, before.nrt_answers + answers + 1);
    }
}

// On the hand's USB link frames carry no CRC, so nothing but the reader can
// keep a cut-off answer from being made up by the bytes of the next one
// (half of the value read 1 asked for, half the next frame's header, and
// every check passed). Read 1 gets no answer and its wait times out; read 2
// is answered once with its own value.
TEST_F(Hand, CutOffAnswerOnAUsbLinkIsNotMadeUpByTheNextAnswer) {
    hand.install(simhand::Entry{0x2000, 1, simhand::Data_Type::UINT32, 0x11223344});
    s = std::make_unique<Session>(hand.slave_path(), BAUD, true, tx, rx);
    ASSERT_TRUE(s->is_usb_device());
    hand.set_fault(simhand::Fault_Plan{simhand::Fault::TRUNCATE, simhand::ANSWER_NRT, 1});
    const simhand::Counters before = hand.counters();
    std::vector<Bytes> got;
    ASSERT_TRUE(s->start());

    const Bytes first = session_test::sdo_read(0x2000, 1, 1);
    tx.enqueue(first.data(), first.size());
    // The hand has written half of its answer and no more; the session has
    // read it, ended the wait, and counted read 1 as never answered once it
    // was owed past the limit of a late answer. The frame, given up, is kept
    // in view.
    ASSERT_TRUE(hand_eventually(
        [&] {
            take(got);
            const simhand::Counters h = hand.counters();
            const auto p = port();
            return h.faults_applied == before.faults_applied + 1 && h.nrt_answers == before.nrt_answers + 1 &&
                   p.rx_bytes == h.bytes_out - before.bytes_out && p.rx_timeouts == 1 && !s->answer_awaited();
        },
        20s))
        << "lost " << port().rx_errors << ", timed out " << port().rx_timeouts;
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(port().rx_errors, 0u);
    EXPECT_EQ(port().rx_frames, 0u);

    const Bytes second = session_test::sdo_read(0x2000, 1, 2);
    tx.enqueue(second.data(), second.size());
    ASSERT_TRUE(hand_eventually(
        [&] {
            take(got);
            return !got.empty() && !s->answer_awaited() &&
                   port().rx_bytes == hand.counters().bytes_out - before.bytes_out;
        },
        20s));
    s->stop();
    take(got);

    EXPECT_EQ(got, std::vector<Bytes>{read_answer(2)});
    const simhand::Counters after = hand.counters();
    EXPECT_EQ(after.sdo_requests, before.sdo_requests + 2);
    EXPECT_EQ(after.nrt_answers, before.nrt_answers + 2);
    // The first, made whole by the second's bytes, cannot pass: it is
    // refused, once, and the second, which begins inside it, found and
    // delivered (also when the line held it back past its bound on a busy
    // machine). Nothing is dropped.
    EXPECT_EQ(port().rx_frames, 2u);
    EXPECT_EQ(port().rx_errors, 0u);
    EXPECT_EQ(port().rx_timeouts, 1u);
}

// The same cut-off answer with the next request written at once: read 2
// waits in the queue while read 1 is awaited and goes out as soon as read
// 1's wait ends, long before the line's bound would give the cut-off frame
// up. The next answer (read 2's, or with the PDO cycle on the TPDO answer)
// begins inside the cut-off frame's span: it is taken whole, once, and read
// 1 gets nothing rather than half a value and half the next header.
TEST_F(Hand, CutOffAnswerOnAUsbLinkIsNotCompletedByTheAnswerToTheNextRequest) {
    struct Case {
        const char* name;
        bool pdo;  // the next request is the cycle's TPDO request, read 2 follows later
    };
    for (const Case& c : {Case{"next is an NRT read", false}, Case{"next is a TPDO answer", true}}) {
        SCOPED_TRACE(c.name);
        s.reset();
        hand.install(simhand::Entry{0x2000, 1, simhand::Data_Type::UINT32, 0x11223344});
        Stopping_Reader reader;
        s = std::make_unique<Session>(hand.slave_path(), BAUD, true, tx, rx);
        ASSERT_TRUE(s->is_usb_device());
        reader.session = s.get();
        s->set_tpdo_sync_read_handler(reader);
        hand.set_fault(simhand::Fault_Plan{simhand::Fault::TRUNCATE, simhand::ANSWER_NRT, 1});
        const simhand::Counters before = hand.counters();
        std::vector<Bytes> got;
        ASSERT_TRUE(s->start());

        const Bytes first = session_test::sdo_read(0x2000, 1, 1);
        const Bytes second = session_test::sdo_read(0x2000, 1, 2);
        tx.enqueue(first.data(), first.size());
        // Read 2 is queued as soon as the session has read what the hand
        // sent of read 1's answer (its wait may still be on: read 2 then goes
        // out when it ends). An answer that comes only after the next request
        // has gone out is awaited by nobody and is not what this shows.
        ASSERT_TRUE(hand_eventually(
            [&] {
                const simhand::Counters h = hand.counters();
                return h.nrt_answers == before.nrt_answers + 1 && port().rx_bytes == h.bytes_out - before.bytes_out;
            },
            5s, 100us));
        if (c.pdo) {
            // The cycle starts only once the cut-off answer has come as far
            // as the hand sends it, so that it began before the first TPDO
            // request; at 500 Hz that request comes within the line's bound.
            // Several TPDO answers follow before read 2 goes out.
            ASSERT_TRUE(s->set_pdo_config(500.0f));
            s->enable_pdo();
            ASSERT_TRUE(hand.wait_for(
                [&](const simhand::Counters& h) { return h.tpdo_answers >= before.tpdo_answers + 3; }, 5000ms));
        }
        tx.enqueue(second.data(), second.size());
        ASSERT_TRUE(hand_eventually(
            [&] {
                take(got);
                return !got.empty() && !s->answer_awaited();
            },
            20s));
        if (c.pdo) {
            // Switched off on the session thread, between two PDO steps: no
            // TPDO request goes out after the counters below are compared.
            reader.stop_cycle.store(true);
            ASSERT_TRUE(hand_eventually([&] { return reader.stopped.load(); }, 10s));
        }
        // Every frame the session wrote has reached the hand, the hand has
        // answered every TPDO request, and every answer has been read and
        // handed on (the bytes are counted before their frame is, so both
        // are waited for).
        ASSERT_TRUE(hand_eventually(
            [&] {
                const simhand::Counters h = hand.counters();
                return h.frames - before.frames >= port().tx_frames &&
                       h.tpdo_answers - before.tpdo_answers == h.tpdo_requests - before.tpdo_requests &&
                       reader.count() == h.tpdo_answers - before.tpdo_answers &&
                       port().rx_bytes == h.bytes_out - before.bytes_out && !s->answer_awaited();
            },
            20s))
            << reader.count() << " of " << hand.counters().tpdo_answers - before.tpdo_answers
            << " TPDO answers delivered";
        s->reset_tpdo_sync_read_handler();
        s->stop();
        take(got);

        EXPECT_EQ(got, std::vector<Bytes>{read_answer(2)});
        const simhand::Counters after = hand.counters();
        EXPECT_EQ(after.faults_applied, before.faults_applied + 1);
        EXPECT_EQ(after.sdo_requests, before.sdo_requests + 2);
        EXPECT_EQ(after.nrt_answers, before.nrt_answers + 2);
        const std::uint64_t tpdo_answers = after.tpdo_answers - before.tpdo_answers;
        EXPECT_EQ(reader.count(), tpdo_answers);
        {
            std::lock_guard<std::mutex> lock(reader.mutex);
            for (const Bytes& d : reader.got) EXPECT_EQ(d.size(), 86u);
        }
        // The cut-off frame is given up where the next request went out;
        // made whole by the next answer's bytes, it cannot pass and is
        // refused, once. Nothing is dropped, and no other frame fails.
        EXPECT_EQ(port().rx_errors, 0u);
        EXPECT_EQ(port().rx_frames, 2u + tpdo_answers);
        const Check_Counts checks = check_counts_of_run(*s);
        EXPECT_EQ(checks.crc + checks.others, 1u);
    }
}

// A live answer that the line holds back in its middle while the next
// request goes out: given up at the request, it is still delivered once
// its rest comes, before the next answer, each once with its own value.
TEST_F(Hand, AnswerHeldBackAcrossTheNextRequestIsStillDelivered) {
    hand.install(simhand::Entry{0x2000, 1, simhand::Data_Type::UINT32, 0x11223344});
    s = std::make_unique<Session>(hand.slave_path(), BAUD, true, tx, rx);
    simhand::Fault_Plan pause{simhand::Fault::PAUSE, simhand::ANSWER_NRT, 1};
    pause.truncate_to = 16;
    pause.delay = 3ms;  // past read 1's wait, within the line's bound
    hand.set_fault(pause);
    const simhand::Counters before = hand.counters();
    std::vector<Bytes> got;
    ASSERT_TRUE(s->start());
    const Bytes first = session_test::sdo_read(0x2000, 1, 1);
    const Bytes second = session_test::sdo_read(0x2000, 1, 2);
    tx.enqueue(first.data(), first.size());
    ASSERT_TRUE(
        hand.wait_for([&](const simhand::Counters& h) { return h.sdo_requests == before.sdo_requests + 1; }, 5000ms));
    tx.enqueue(second.data(), second.size());
    ASSERT_TRUE(hand_eventually(
        [&] {
            take(got);
            return got.size() >= 2 && !s->answer_awaited() &&
                   port().rx_bytes == hand.counters().bytes_out - before.bytes_out;
        },
        20s))
        << got.size() << " delivered";
    s->stop();
    take(got);

    EXPECT_EQ(got, (std::vector<Bytes>{read_answer(1), read_answer(2)}));
    const auto p = port();
    EXPECT_EQ(p.rx_frames, 2u);
    EXPECT_LE(p.rx_errors, 1u);  // none when a busy machine wrote read 2 after the rest had come
    EXPECT_EQ(hand.counters().nrt_answers, before.nrt_answers + 2);
}

// A frame packed while the PDO cycle was off, whose exchange (the frame and
// the answers its requests can need) fits no gap of the cycle switched on
// before it goes out, is not sent granting less than its answers need: its
// requests go back to the head of the transmit queue and go out in frames
// packed for the cycle's gaps. Every request reaches the hand once, in the
// order it was queued, and is answered once. The session is driven on the
// test's thread until it starts, so that the frame is packed before the
// cycle is switched on and considered after.
TEST_F(Hand, FramePackedBeforeTheCycleThatFitsNoGapOfItIsRepackedAndEveryRequestAnswered) {
    constexpr std::size_t FIRST = 72;   // the first frame: as many reads as its answer frame holds
    constexpr std::size_t SECOND = 20;  // a 144-byte frame and 304 bytes of answers
    constexpr std::uint8_t NEXT = 200;  // the link id of the read queued afterwards
    constexpr std::size_t ALL = FIRST + SECOND + 1;
    for (std::size_t i = 0; i <= FIRST + SECOND; ++i)
        hand.install(simhand::Entry{static_cast<std::uint16_t>(0x2000 + i), 0, simhand::Data_Type::UINT32, i});
    for (std::size_t i = 0; i < FIRST + SECOND; ++i) {
        const Bytes m = session_test::sdo_read(static_cast<std::uint16_t>(0x2000 + i), 0, static_cast<std::uint8_t>(i));
        tx.enqueue(m.data(), m.size());
    }
    s->nrt_start_transfer(0);  // packs the first frame
    s->nrt_start_transfer(0);  // sends it, and packs the second while its answer is awaited
    ASSERT_TRUE(s->nrt_is_pending());
    EXPECT_EQ(tx.count(), 0u);
    EXPECT_EQ(s->nrt_pending_length() + s->nrt_pending_quota(), 448u);
    // At 100 Hz, planned for 1 Mbaud, half a period holds 412 bytes.
    EXPECT_EQ(s->half_period_budget(), 412u);
    s->enable_pdo();
    ASSERT_TRUE(s->start());

    std::map<std::uint8_t, Bytes> got;
    std::size_t delivered = 0;
    const auto take = [&] {
        for (Bytes& a : drain()) {
            ++delivered;
            got[a[4]] = std::move(a);
        }
    };
    ASSERT_TRUE(hand_eventually(
        [&] {
            take();
            return got.size() == FIRST + SECOND;
        },
        20s))
        << got.size() << " of the two frames' " << FIRST + SECOND << " answered";
    const Bytes next = session_test::sdo_read(static_cast<std::uint16_t>(0x2000 + FIRST + SECOND), 0, NEXT);
    tx.enqueue(next.data(), next.size());
    ASSERT_TRUE(hand_eventually(
        [&] {
            take();
            return got.count(NEXT) != 0;
        },
        20s));
    s->stop();
    take();

    EXPECT_EQ(delivered, ALL);  // each once
    for (std::size_t i = 0; i < FIRST + SECOND; ++i) {
        const auto link = static_cast<std::uint8_t>(i);
        ASSERT_EQ(got.count(link), 1u) << i;
        EXPECT_EQ(got[link], (Bytes{0x79, 0x20, static_cast<std::uint8_t>(i), 0, link, 0, link, 0, 0, 0})) << i;
    }
    EXPECT_EQ(got[NEXT], (Bytes{0x79, 0x20, FIRST + SECOND, 0, NEXT, 0, FIRST + SECOND, 0, 0, 0}));
    // Every request once, in the order queued.
    std::vector<std::uint8_t> requested;
    for (const auto& r : hand.sdo_requests()) requested.push_back(r.request[4]);
    std::vector<std::uint8_t> expected;
    for (std::size_t i = 0; i < FIRST + SECOND; ++i) expected.push_back(static_cast<std::uint8_t>(i));
    expected.push_back(NEXT);
    EXPECT_EQ(requested, expected);
    EXPECT_EQ(hand.counters().sdo_unanswered, 0u);
    EXPECT_EQ(tx.count(), 0u);
    EXPECT_EQ(tx.dropped(), 0u);
}

// ---------------------------------------------------------------------------
// Threads: commands, staging and the reader's swap against the session thread

namespace {

// A reader that notes whether it is called after it has been retired.
struct Guarded_Reader : Session::Base_TPDO_Sync_Read {
    std::atomic<bool> retired{false};
    std::atomic<int> in_call{0};
    std::atomic<int> late_calls{0};
    std::atomic<int> calls{0};
    void operator()(const std::uint8_t*, std::size_t) override {
        in_call.fetch_add(1);
        if (retired.load()) late_calls.fetch_add(1);
        calls.fetch_add(1);
        std::this_thread::sleep_for(200us);
        in_call.fetch_sub(1);
    }
};

}  // namespace

TEST_F(Hand, ReaderIsNeverCalledAfterItsReset) {
    ASSERT_TRUE(s->set_pdo_config(500.0f));
    ASSERT_TRUE(s->start());
    s->enable_pdo();
    for (int round = 0; round < 30; ++round) {
        auto reader = std::make_unique<Guarded_Reader>();
        s->set_tpdo_sync_read_handler(*reader);
        // Reset after a varying number of calls (0 to 2), at varying phases.
        const int calls = round % 3;
        ASSERT_TRUE(hand_eventually([&] { return reader->calls.load() >= calls; }, 5s)) << "round " << round;
        s->reset_tpdo_sync_read_handler();
        EXPECT_EQ(reader->in_call.load(), 0) << "round " << round;
        reader->retired.store(true);
        // Two more answers pass the session while the cycle runs on.
        const auto answers = hand.counters().tpdo_answers;
        ASSERT_TRUE(hand.wait_for([&](const simhand::Counters& c) { return c.tpdo_answers >= answers + 2; }, 5000ms));
        EXPECT_EQ(reader->late_calls.load(), 0) << "round " << round;
        reader.reset();  // freed right after the reset
    }
    s->stop();
}

TEST_F(Hand, CommandsStagingAndSdoTrafficFromOtherThreads) {
    for (std::size_t i = 0; i < 64; ++i)
        hand.install(simhand::Entry{static_cast<std::uint16_t>(0x2100 + i),
                                    0,
                                    simhand::Data_Type::UINT32,
                                    static_cast<std::uint64_t>(i),
                                    true,
                                    true,
                                    {}});
    std::atomic<bool> done{false};
    std::atomic<bool> queues_done{false};
    Guarded_Reader reader;
    s->set_tpdo_sync_read_handler(reader);

    std::thread stager([&] {
        Bytes packet(86, 0);
        std::uint8_t k = 0;
        while (!done.load()) {
            packet[0] = k++;
            s->stage_rpdo(packet.data(), packet.size());
            std::this_thread::sleep_for(200us);
        }
    });
    std::thread producer([&] {
        std::size_t i = 0;
        while (!queues_done.load()) {
            const Bytes m =
                session_test::sdo_read(static_cast<std::uint16_t>(0x2100 + i % 64), 0, static_cast<std::uint8_t>(i));
            tx.enqueue(m.data(), m.size());
            ++i;
            std::this_thread::sleep_for(300us);
        }
    });
    std::thread consumer([&] {
        std::uint8_t buf[1024];
        while (!queues_done.load()) {
            if (rx.dequeue(sizeof buf, buf) == 0) std::this_thread::sleep_for(200us);
        }
    });
    std::thread diag([&] {
        while (!done.load()) {
            const auto st = s->get_statistics().get_copy();
            (void)st;
            (void)s->is_pdo_running();
            (void)s->get_diag_raw();
            std::this_thread::sleep_for(1ms);
        }
    });

    // Two command threads, as the console and a control connection.
    auto commands = [&](unsigned seed) {
        std::mt19937 rng(seed);
        for (int i = 0; i < 60; ++i) {
            switch (rng() % 6) {
                case 0: s->start(); break;
                case 1: s->stop(); break;
                case 2: s->enable_pdo(); break;
                case 3: s->disable_pdo(); break;
                case 4: s->set_pdo_config(rng() % 2 ? 100.0f : 500.0f); break;
                case 5: s->clear_diagnostic(); break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 8));
        }
    };
    std::thread console(commands, 1u);
    std::thread control(commands, 2u);
    console.join();
    control.join();

    // End in a known state: running with PDO and traffic, then destroyed.
    s->start();
    s->enable_pdo();
    std::this_thread::sleep_for(100ms);
    s->reset_tpdo_sync_read_handler();
    reader.retired.store(true);
    // The users of the session itself go first (in the hub the channel and the
    // commands hold the device); the queues' traffic goes on.
    done.store(true);
    stager.join();
    diag.join();
    s.reset();  // destruction under PDO and SDO traffic
    queues_done.store(true);
    producer.join();
    consumer.join();
    EXPECT_EQ(reader.late_calls.load(), 0);
}

TEST_F(Hand, StartStopStartKeepsServing) {
    hand.install(simhand::Entry{0x2200, 0, simhand::Data_Type::UINT32, 5, true, true, {}});
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(s->start()) << round;
        s->enable_pdo();
        const auto got = exchange_all({session_test::sdo_read(0x2200, 0, static_cast<std::uint8_t>(round))});
        ASSERT_EQ(got.size(), 1u) << round;
        EXPECT_EQ(got.begin()->first, round);
        s->stop();
        EXPECT_FALSE(s->is_pdo_running());
    }
}

namespace {

// The settings of a terminal as another opener finds them.
termios terminal_of(const std::string& path) {
    termios t{};
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        ::tcgetattr(fd, &t);
        ::close(fd);
    }
    return t;
}

bool same_terminal(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

}  // namespace

// What stop() leaves, whatever ran before it: the session thread has ended,
// with no call of the reader under way and the PDO cycle off, and the
// terminal has its own settings back while the port stays open; started
// again, the session claims the terminal once more and serves, and the
// reader of before is not called again.
TEST_F(Hand, StopEndsTheThreadAndGivesTheTerminalBack) {
    struct Case {
        const char* name;
        bool start;
        bool traffic;  // the PDO cycle and SDO reads running at the stop
    } const cases[] = {
        {"never started", false, false},
        {"started and idle", true, false},
        {"under the PDO cycle and SDO reads", true, true},
    };
    constexpr std::size_t READS = 200;
    for (std::size_t i = 0; i < READS; ++i)
        hand.install(simhand::Entry{static_cast<std::uint16_t>(0x2300 + i), 0, simhand::Data_Type::UINT32, i});
    std::uint8_t link = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s.reset();
        const termios own = terminal_of(hand.slave_path());
        s = std::make_unique<Session>(hand.slave_path(), BAUD, false, tx, rx);
        const termios claimed = terminal_of(hand.slave_path());
        ASSERT_FALSE(same_terminal(claimed, own));
        Guarded_Reader reader;
        s->set_tpdo_sync_read_handler(reader);
        if (c.start) {
            ASSERT_TRUE(s->start());
        }
        if (c.traffic) {
            s->enable_pdo();
            for (std::size_t i = 0; i < READS; ++i) {
                const Bytes m = session_test::sdo_read(static_cast<std::uint16_t>(0x2300 + i), 0, ++link);
                tx.enqueue(m.data(), m.size());
            }
            ASSERT_TRUE(hand.wait_for([](const simhand::Counters& k) { return k.nrt_answers >= 2; }, 10s));
            ASSERT_TRUE(hand_eventually([&] { return reader.calls.load() >= 3; }, 10s));
        }
        s->stop();
        EXPECT_EQ(reader.in_call.load(), 0);
        reader.retired.store(true);
        EXPECT_FALSE(s->is_started());
        EXPECT_FALSE(s->is_pdo_running());
        EXPECT_TRUE(s->get_port().is_open());
        EXPECT_FALSE(s->get_port().line_claimed());
        EXPECT_TRUE(same_terminal(terminal_of(hand.slave_path()), own));

        drain();
        ASSERT_TRUE(s->start());
        EXPECT_TRUE(same_terminal(terminal_of(hand.slave_path()), claimed));
        const Bytes m = session_test::sdo_read(0x2300, 0, ++link);
        tx.enqueue(m.data(), m.size());
        ASSERT_TRUE(hand_eventually(
            [&] {
                for (const Bytes& a : drain())
                    if (a[4] == link) return true;
                return false;
            },
            20s));
        s->stop();
        s->reset_tpdo_sync_read_handler();
        EXPECT_EQ(reader.late_calls.load(), 0);
    }
}

namespace {

// A session on its own simulated hand, paced at the session's line speed.
struct Paced_Link {
    explicit Paced_Link(unsigned baud, bool usb, float hz, const simhand::Fault_Plan& fault = {},
                        const rt::Driver::Serial_Port::Open_Options& open = {})
        : hand([baud] {
              simhand::Config c;
              c.baud = baud;
              c.tpdo_id = 0x21;
              c.realtime_priority = 10;  // the hand stands for hardware
              return c;
          }()) {
        hand.install(simhand::Entry{0x2000, 1, simhand::Data_Type::UINT32, 0x11223344});
        hand.set_fault(fault);
        hand.start();
        s = std::make_unique<Session>(hand.slave_path(), baud, usb, tx, rx, open);
        reader.session = s.get();
        s->set_tpdo_sync_read_handler(reader);
        if (!s->set_pdo_config(hz)) throw std::runtime_error("PDO rate refused");
    }
    ~Paced_Link() {
        s->reset_tpdo_sync_read_handler();
        s.reset();
        hand.stop();
    }
    auto port() { return s->get_port().diagnostic().get_copy(); }
    // Reads 0x2000:1 one at a time, `n` times at least and until the hand
    // has answered `tpdo` TPDO requests: each answered once with its own
    // link id and the value, or false. The reads made, in `reads`.
    bool read_one_at_a_time(std::size_t n, std::uint64_t tpdo = 0) {
        for (std::size_t i = 0; i < n || hand.counters().tpdo_answers < tpdo; ++i, ++reads) {
            const auto link = static_cast<std::uint8_t>(i);
            const Bytes r = session_test::sdo_read(0x2000, 1, link);
            tx.enqueue(r.data(), r.size());
            Bytes got;
            if (!hand_eventually(
                    [&] {
                        std::uint8_t buf[64];
                        const std::size_t len = rx.dequeue(sizeof buf, buf);
                        if (len != 0) got.assign(buf, buf + len);
                        return len != 0;
                    },
                    20s, 50us))
                return false;
            const Bytes want = {0x79, 0x20, 0x00, 0x01, link, 0x00, 0x44, 0x33, 0x22, 0x11};
            if (got != want) return false;
        }
        return true;
    }
    // The cycle switched off and played out: every frame the session wrote
    // has reached the hand, and every answer the hand wrote has been read
    // and handed on. A hand that answers its TPDO requests has the cycle
    // switched off on the session thread, at its next answer, so that no PDO
    // step is half-way through a request when the counts are compared.
    bool played_out(bool tpdo_answered = true) {
        if (tpdo_answered) {
            reader.stop_cycle.store(true);
            if (!hand_eventually([&] { return reader.stopped.load(); }, 20s)) return false;
        } else {
            s->disable_pdo();
        }
        return hand_eventually(
            [&] {
                const simhand::Counters h = hand.counters();
                return h.frames >= port().tx_frames && reader.count() == h.tpdo_answers &&
                       port().rx_bytes == h.bytes_out && !s->answer_awaited();
            },
            20s);
    }
    hub_test::Realtime_Scope realtime;
    simhand::Sim_Hand hand;
    SPB_Queue tx, rx;
    Stopping_Reader reader;
    std::unique_ptr<Session> s;
    std::size_t reads = 0;
};

}  // namespace

// A healthy hand paced at 4 Mbaud beside the PDO cycle at 500 Hz, every SDO
// read answered one at a time for a few seconds: frames still arriving when
// the next request goes out, or after their wait, are delivered, and are no
// receive error and no time-out. Nothing else is counted either.
TEST(PacedHand, HealthyLinkCountsNoErrorAndNoTimeOut) {
    for (const bool usb : {false, true}) {
        SCOPED_TRACE(usb ? "USB link" : "CRC line");
        Paced_Link link(4'000'000, usb, 500.0f);
        ASSERT_TRUE(link.s->start());
        link.s->enable_pdo();
        // Three seconds of the cycle.
        ASSERT_TRUE(link.read_one_at_a_time(1, 1500));
        ASSERT_TRUE(link.played_out());
        link.s->stop();
        const auto p = link.port();
        EXPECT_EQ(p.rx_errors, 0u);
        EXPECT_EQ(p.rx_timeouts, 0u);
        EXPECT_EQ(p.rx_frames, link.reads + link.hand.counters().tpdo_answers)
            << link.reads << " reads, " << link.hand.counters().tpdo_answers << " TPDO answers";
        EXPECT_EQ(link.hand.counters().nrt_answers, link.reads);
        const Check_Counts checks = check_counts_of_run(*link.s);
        EXPECT_EQ(checks.crc + checks.others, 0u);
    }
}

// A hand that answers SDO but withholds every TPDO answer, at PDO rates whose
// TPDO wait outlasts the period at the line's speed and at one where it does
// not: the waits hold the line no longer than the next cycle's start, so the
// reads are served; each TPDO request counts as timed out once.
TEST(PacedHand, SdoIsServedWhileTheHandWithholdsTpdoAnswers) {
    struct Case {
        unsigned baud;
        float hz;
    };
    for (const Case c : {Case{4'000'000, 100.0f}, Case{4'000'000, 500.0f}, Case{1'000'000, 100.0f}}) {
        SCOPED_TRACE(std::to_string(c.baud) + " baud, " + std::to_string(static_cast<int>(c.hz)) + " Hz");
        Paced_Link link(c.baud, false, c.hz, {simhand::Fault::SILENCE, simhand::ANSWER_TPDO, 0});
        ASSERT_TRUE(link.s->start());
        link.s->enable_pdo();
        ASSERT_TRUE(link.hand.wait_for([](const simhand::Counters& h) { return h.tpdo_requests >= 10; }, 20s));
        EXPECT_TRUE(link.read_one_at_a_time(20));
        ASSERT_TRUE(link.played_out(false));
        ASSERT_TRUE(hand_eventually([&] { return link.port().rx_timeouts == link.hand.counters().tpdo_requests; }, 20s))
            << link.port().rx_timeouts << " time-outs of " << link.hand.counters().tpdo_requests << " requests";
        link.s->stop();
        EXPECT_EQ(link.port().rx_timeouts, link.hand.counters().tpdo_requests);
        EXPECT_EQ(link.hand.counters().tpdo_answers, 0u);
        EXPECT_EQ(link.port().rx_errors, 0u);
    }
}

// Five answers withheld, or sent twice, amid continuous traffic, each
// counted while the traffic runs (in rx_timeouts: a request never answered,
// or an answer that pairs with no request). A withheld read's at once, by
// the answer to the next read (which tells the frame it answers), before that
// answer is delivered; a withheld TPDO answer's while the cycle goes on
// (nothing in a TPDO answer tells its request: within the limit of a late
// answer, here bounded by 1,500 more requests, three times as many as the
// limit's worth); a copy's as it comes, and the copy is not delivered.
// Nothing else is counted, and every answer given is delivered once.
TEST(PacedHand, AnswersWithheldOrSentTwiceAreCountedWhileTrafficRuns) {
    struct Case {
        simhand::Fault fault;  // SILENCE or DUPLICATE
        unsigned kind;         // simhand::ANSWER_NRT or ANSWER_TPDO
        bool usb;
        bool pdo;
    };
    using simhand::ANSWER_NRT;
    using simhand::ANSWER_TPDO;
    constexpr simhand::Fault WITHHOLD = simhand::Fault::SILENCE;
    constexpr simhand::Fault REPEAT = simhand::Fault::DUPLICATE;
    const Case cases[] = {
        {WITHHOLD, ANSWER_NRT, false, false}, {WITHHOLD, ANSWER_NRT, true, false},  {WITHHOLD, ANSWER_NRT, false, true},
        {WITHHOLD, ANSWER_NRT, true, true},   {WITHHOLD, ANSWER_TPDO, false, true}, {WITHHOLD, ANSWER_TPDO, true, true},
        {REPEAT, ANSWER_NRT, false, false},   {REPEAT, ANSWER_NRT, true, true},     {REPEAT, ANSWER_TPDO, false, true},
        {REPEAT, ANSWER_TPDO, true, true},
    };
    constexpr std::uint64_t FAULTS = 5;
    for (const Case& c : cases) {
        const bool nrt = c.kind == ANSWER_NRT;
        const bool withheld = c.fault == WITHHOLD;
        SCOPED_TRACE(std::string(withheld ? "withheld " : "sent twice: ") + (nrt ? "reads" : "TPDO answers") +
                     (c.usb ? ", USB link" : ", CRC line") + (c.pdo ? ", 500 Hz" : ", PDO off"));
        Paced_Link link(4'000'000, c.usb, 500.0f);
        ASSERT_TRUE(link.s->start());
        if (c.pdo) link.s->enable_pdo();
        std::uint8_t next_link = 0;
        const auto read = [&](bool answered) {
            const std::uint8_t id = next_link++;
            const Bytes r = session_test::sdo_read(0x2000, 1, id);
            link.tx.enqueue(r.data(), r.size());
            if (!answered) return true;
            std::uint8_t buf[64];
            std::size_t len = 0;
            if (!hand_eventually([&] { return (len = link.rx.dequeue(sizeof buf, buf)) != 0; }, 20s, 50us))
                return false;
            return Bytes(buf, buf + len) == Bytes{0x79, 0x20, 0x00, 0x01, id, 0x00, 0x44, 0x33, 0x22, 0x11};
        };
        const auto applied = [&](std::uint64_t n) {
            return link.hand.wait_for([n](const simhand::Counters& h) { return h.faults_applied == n; }, 20s);
        };
        for (std::uint64_t w = 0; w < FAULTS; ++w) {
            link.hand.set_fault({c.fault, c.kind, 1});
            if (nrt && withheld) {
                ASSERT_TRUE(read(false));
                ASSERT_TRUE(applied(w + 1));
                ASSERT_TRUE(read(true));
                EXPECT_EQ(link.port().rx_timeouts, w + 1);
            } else if (nrt) {
                ASSERT_TRUE(read(true));
                ASSERT_TRUE(applied(w + 1));
                // The copy, read and counted, and not delivered.
                ASSERT_TRUE(hand_eventually([&] { return link.port().rx_timeouts == w + 1; }, 20s));
                EXPECT_EQ(link.rx.count(), 0u);
            } else {
                ASSERT_TRUE(applied(w + 1));
                const std::uint64_t requests = link.hand.counters().tpdo_requests;
                ASSERT_TRUE(hand_eventually([&] { return link.port().rx_timeouts == w + 1; }, 20s));
                EXPECT_LT(link.hand.counters().tpdo_requests, requests + 1500);
                ASSERT_TRUE(read(true)) << "reads served beside it";
            }
        }
        // Every TPDO answer the hand gave (a copy not counted) has reached
        // the reader, once.
        ASSERT_TRUE(link.played_out(c.pdo));
        link.s->stop();
        const auto p = link.port();
        EXPECT_EQ(p.rx_timeouts, FAULTS);
        EXPECT_EQ(p.rx_errors, 0u);
        EXPECT_EQ(link.rx.count(), 0u);
        const simhand::Counters h = link.hand.counters();
        EXPECT_EQ(h.faults_applied, FAULTS);
        EXPECT_EQ(h.nrt_answers, next_link - (nrt && withheld ? FAULTS : 0u));
        EXPECT_EQ(p.rx_frames, h.nrt_answers + h.tpdo_answers + (withheld ? 0u : FAULTS));
    }
}

// NRT frames whose write stalls part-way (after none or a few of their
// bytes: a line whose output is held) until the next PDO step cuts them,
// beside the cycle at 500 Hz: the hand never gets those frames whole, their
// requests are put back and sent again (with those of the frame packed
// behind them, in the order they were queued), and every read is answered
// once; no request reaches the hand twice. Reads go one at a time, or all at
// once, several frames of them.
TEST(PacedHand, ReadsOfACutNrtFrameAreSentAgain) {
    struct Case {
        bool usb;
        std::size_t let_through;  // bytes of a held frame that go out before the stall
        bool at_once;
    };
    for (const Case c : {Case{false, 0, false}, Case{false, 10, false}, Case{true, 10, false}, Case{false, 10, true},
                         Case{true, 0, true}}) {
        SCOPED_TRACE(std::string(c.usb ? "USB link" : "CRC line") + ", held after " + std::to_string(c.let_through) +
                     " bytes" + (c.at_once ? ", reads at once" : ", reads one at a time"));
        constexpr int HELD = 5;
        const int reads = c.at_once ? 200 : 20;
        std::atomic<int> to_hold{HELD};
        bool holding = false;  // the I/O thread's only
        rt::Driver::Serial_Port::Open_Options open;
        open.write_gate = [&](const std::uint8_t* data, std::size_t written, std::size_t size) -> std::size_t {
            if (written == 0) {
                holding = size > rt::Datalink::HEADER_SIZE &&
                          data[rt::Datalink::HEADER_SIZE] == rt::Payload::PROTOCOL_NRT && to_hold.load() > 0;
                if (holding) {
                    to_hold.fetch_sub(1);
                    if (c.let_through != 0) return c.let_through;
                }
            }
            return holding ? 0 : size - written;
        };
        Paced_Link link(4'000'000, c.usb, 500.0f, {}, open);
        ASSERT_TRUE(link.s->start());
        link.s->enable_pdo();
        if (c.at_once) {
            for (int i = 0; i < reads; ++i) {
                const Bytes r = session_test::sdo_read(0x2000, 1, static_cast<std::uint8_t>(i));
                link.tx.enqueue(r.data(), r.size());
            }
            std::map<std::uint8_t, int> answered;
            ASSERT_TRUE(hand_eventually(
                [&] {
                    std::uint8_t buf[64];
                    while (const std::size_t len = link.rx.dequeue(sizeof buf, buf)) {
                        const Bytes want = {0x79, 0x20, 0x00, 0x01, buf[4], 0x00, 0x44, 0x33, 0x22, 0x11};
                        EXPECT_EQ(Bytes(buf, buf + len), want);
                        ++answered[buf[4]];
                    }
                    return answered.size() == static_cast<std::size_t>(reads);
                },
                20s))
                << answered.size() << " reads answered";
            for (const auto& [id, n] : answered) EXPECT_EQ(n, 1) << "link " << int(id);
        } else {
            for (int i = 0; i < reads; ++i) ASSERT_TRUE(link.read_one_at_a_time(1)) << "read " << i;
        }
        EXPECT_EQ(to_hold.load(), 0) << "frames held and cut";
        // Played out: the cycle switched off at a TPDO answer, every byte the
        // session wrote has reached the hand (which may have taken a cut
        // frame's bytes and the next frame's for one frame), and every byte
        // the hand wrote has been read, its TPDO answers delivered.
        link.reader.stop_cycle.store(true);
        ASSERT_TRUE(hand_eventually([&] { return link.reader.stopped.load(); }, 20s));
        ASSERT_TRUE(hand_eventually(
            [&] {
                const simhand::Counters h = link.hand.counters();
                const auto p = link.port();
                return h.bytes_in == p.tx_bytes && p.rx_bytes == h.bytes_out && link.reader.count() == h.tpdo_answers &&
                       !link.s->answer_awaited();
            },
            20s));
        link.s->stop();
        // Of what reached the hand, the reads (the simulated hand, which takes
        // a 00 00 trailer for no CRC, may also take the first bytes of a cut
        // frame and the next frame's for a frame, and answer what it finds),
        // in the order queued.
        std::vector<std::uint8_t> order;
        for (const simhand::Sdo_Record& r : link.hand.sdo_requests())
            if (r.request == session_test::sdo_read(0x2000, 1, r.request.at(4))) order.push_back(r.request[4]);
        ASSERT_EQ(order.size(), static_cast<std::size_t>(reads));
        if (c.at_once) {
            for (int i = 0; i < reads; ++i) EXPECT_EQ(order[i], i) << "request " << i;
        }
        EXPECT_EQ(link.rx.count(), 0u);
    }
}
