// A started session against a bare pseudo-terminal that records what the
// hub writes: exact frames, the cycle's timing, NRT packing, start and stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "rt_serial/logger.h"
#include "rt_serial/session.h"
#include "rt_serial/spb_queue.h"
#include "test_session_support.h"

namespace rt = Kelohub_Core::RT_Serial;
using namespace std::chrono_literals;
using rt::Control::Session;
using session_test::Bytes;
using session_test::Frame_Tap;
using session_test::Tapped_Frame;

namespace {

bool is_rpdo(const Tapped_Frame& f) { return f.protocol() == 0x11 && f.quota() == 0; }
bool is_tpdo(const Tapped_Frame& f) { return f.protocol() == 0x11 && f.quota() == 0x100; }
bool is_nrt(const Tapped_Frame& f) { return f.protocol() == 0x21; }

std::vector<Tapped_Frame> only(const std::vector<Tapped_Frame>& all, bool (*pred)(const Tapped_Frame&)) {
    std::vector<Tapped_Frame> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out), pred);
    return out;
}

}  // namespace

namespace {
using Clock_tp = session_test::Clock::time_point;
double ms_between(Clock_tp a, Clock_tp b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

struct Log_Capture {
    std::ostringstream out;
    Log_Capture() { Kelohub_Core::Utility::Logger::instance().set_output(&out); }
    ~Log_Capture() { Kelohub_Core::Utility::Logger::instance().set_output(nullptr); }
    // Read only while no session thread runs.
    std::string text() const { return out.str(); }
};

struct Link : ::testing::Test {
    session_test::Realtime_Scope realtime;
    Frame_Tap tap;
    SPB_Queue tx, rx;
    std::unique_ptr<Session> s;
    void SetUp() override { s = std::make_unique<Session>(tap.path(), 4'000'000, false, tx, rx); }
    void TearDown() override { s.reset(); }
};

}  // namespace

TEST_F(Link, ExactRpdoAndTpdoRequestBytes) {
    ASSERT_TRUE(s->start());
    s->enable_pdo();
    ASSERT_TRUE(tap.wait([](const auto& f) { return f.size() >= 2; }, 2s));
    const auto frames = tap.frames();
    // Nothing staged yet: a 16-byte RPDO frame without data.
    Bytes rpdo = {0xAA, 0x55, 0x00, 0xA0, 0x00, 0x00, 0x11, 0x00, 0, 0, 0, 0, 0, 0};
    const auto crc = rt::Datalink::crc16(rpdo.data(), rpdo.size());
    rpdo.push_back(static_cast<std::uint8_t>(crc >> 8));
    rpdo.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    EXPECT_EQ(frames[0].bytes, rpdo);
    const Bytes tpdo = {0xAA, 0x55, 0x00, 0xA0, 0x01, 0x00, 0x11, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0x39, 0x63};
    EXPECT_EQ(frames[1].bytes, tpdo);

    // 86 staged bytes: every RPDO frame is 96 bytes and carries them, period after period.
    Bytes staged(86);
    for (std::size_t i = 0; i < staged.size(); ++i) staged[i] = static_cast<std::uint8_t>(0x80 + i);
    ASSERT_TRUE(s->stage_rpdo(staged.data(), staged.size()));
    tap.clear();
    ASSERT_TRUE(tap.wait([](const auto& f) { return only(f, is_rpdo).size() >= 3; }, 2s));
    for (const auto& f : only(tap.frames(), is_rpdo)) {
        ASSERT_EQ(f.bytes.size(), 96u);
        EXPECT_EQ(f.bytes[4], 0x14);  // (96 / 16 - 1) << 2, reply quota 0
        EXPECT_EQ(f.bytes[5], 0x00);
        EXPECT_EQ(Bytes(f.bytes.begin() + 8, f.bytes.begin() + 94), staged);
    }
    s->stop();
}

namespace {

void check_cycle(Frame_Tap& tap, Session& s, float hz) {
    const double period_ms = 1000.0 / hz;
    ASSERT_TRUE(s.set_pdo_config(hz));
    tap.clear();
    const auto enabled = session_test::Clock::now();
    s.enable_pdo();
    std::this_thread::sleep_for(2200ms);
    s.disable_pdo();
    const auto disabled = session_test::Clock::now();
    std::this_thread::sleep_for(30ms);
    const auto all = tap.frames();
    const auto rpdo = only(all, is_rpdo);
    const auto tpdo = only(all, is_tpdo);
    ASSERT_GT(rpdo.size(), 10u);

    // One RPDO frame at enable + k * period and one TPDO request half a period
    // later, for as long as the cycle was on (counted, so late arrivals at the
    // tap do not matter).
    const double on_ms = ms_between(enabled, disabled);
    const auto expected_rpdo = static_cast<std::size_t>(on_ms / period_ms) + 1;
    const auto expected_tpdo = static_cast<std::size_t>((on_ms - period_ms / 2) / period_ms) + 1;
    EXPECT_LE(rpdo.size(), expected_rpdo) << hz << " Hz";
    EXPECT_GE(rpdo.size() + 1, expected_rpdo) << hz << " Hz";
    EXPECT_LE(tpdo.size(), expected_tpdo) << hz << " Hz";
    EXPECT_GE(tpdo.size() + 1, expected_tpdo) << hz << " Hz";
    const auto t0 = rpdo.front().at;

    // No drift: frames stay on the grid t0 + k * period. The phase against the
    // grid is taken as the median over the first and the last 20 frames, since
    // single arrivals at the tap are late now and then.
    auto phase_median = [&](std::size_t from, std::size_t to) {
        std::vector<double> ph;
        for (std::size_t i = from; i < to; ++i) {
            const double t = ms_between(t0, rpdo[i].at);
            ph.push_back(t - std::round(t / period_ms) * period_ms);
        }
        std::nth_element(ph.begin(), ph.begin() + ph.size() / 2, ph.end());
        return ph[ph.size() / 2];
    };
    ASSERT_GE(rpdo.size(), 40u);
    EXPECT_NEAR(phase_median(rpdo.size() - 20, rpdo.size()), phase_median(0, 20), std::max(0.5, period_ms * 0.1))
        << hz << " Hz";

    // TPDO requests half a period after each RPDO frame (median, robust to a slow wake).
    std::vector<double> offsets;
    for (const auto& t : tpdo) {
        auto it = std::upper_bound(rpdo.begin(), rpdo.end(), t.at,
                                   [](Clock_tp at, const Tapped_Frame& f) { return at < f.at; });
        if (it == rpdo.begin()) continue;
        offsets.push_back(ms_between(std::prev(it)->at, t.at));
    }
    ASSERT_FALSE(offsets.empty());
    std::nth_element(offsets.begin(), offsets.begin() + offsets.size() / 2, offsets.end());
    EXPECT_NEAR(offsets[offsets.size() / 2], period_ms / 2, period_ms * 0.2) << hz << " Hz";
}

}  // namespace

TEST_F(Link, CycleOffsetsAndCountsAt100And500Hz) {
    ASSERT_TRUE(s->start());
    check_cycle(tap, *s, 100.0f);
    check_cycle(tap, *s, 500.0f);
    s->stop();
}

TEST_F(Link, ConfigIsRefusedWhileTheCycleRuns) {
    ASSERT_TRUE(s->start());
    s->enable_pdo();
    EXPECT_FALSE(s->set_pdo_config(500.0f));
    EXPECT_EQ(s->get_pdo_period_ns(), 10'000'000u);
    EXPECT_EQ(s->get_tpdo_offset_ns(), 5'000'000u);
    s->disable_pdo();
    EXPECT_TRUE(s->set_pdo_config(500.0f));
    EXPECT_EQ(s->get_pdo_period_ns(), 2'000'000u);
    s->stop();
}

TEST_F(Link, EnableWhileRunningKeepsTheScheduleAndDisableHolds) {
    ASSERT_TRUE(s->start());
    const auto enabled = session_test::Clock::now();
    s->enable_pdo();
    std::this_thread::sleep_for(55ms);
    s->enable_pdo();  // a restarted schedule would send one RPDO frame more
    std::this_thread::sleep_for(60ms);
    s->disable_pdo();
    const auto disabled = session_test::Clock::now();
    EXPECT_FALSE(s->is_pdo_running());
    std::this_thread::sleep_for(30ms);
    // Frames at enable + k * 10 ms while the cycle was on; counted, not timed,
    // so a late arrival at the tap does not matter.
    const auto expected = static_cast<std::size_t>(ms_between(enabled, disabled) / 10.0) + 1;
    const std::size_t sent = only(tap.frames(), is_rpdo).size();
    EXPECT_LE(sent, expected);
    EXPECT_GE(sent + 1, expected);

    const std::size_t n = tap.frames().size();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(tap.frames().size(), n);  // the switch-off holds
    s->stop();
}

TEST_F(Link, NrtFramesArePackedFirstFitWithTheirReplyQuota) {
    const Bytes a(1000, 0x70), b(20, 0x72), c(10, 0x74);
    tx.enqueue(a.data(), a.size());
    tx.enqueue(b.data(), b.size());
    tx.enqueue(c.data(), c.size());
    const auto started = session_test::Clock::now();
    ASSERT_TRUE(s->start());
    ASSERT_TRUE(tap.wait([](const auto& f) { return only(f, is_nrt).size() >= 2; }, 2s));
    const auto nrt = only(tap.frames(), is_nrt);
    // First frame: a and then c (b does not fit behind a), 1024 bytes, reply allowance 1024.
    ASSERT_EQ(nrt[0].bytes.size(), 1024u);
    EXPECT_EQ(nrt[0].bytes[4], 0xFC | 0x01);  // (1024 / 16 - 1) << 2 | quota high bits (256 = 0x100)
    EXPECT_EQ(nrt[0].bytes[5], 0x00);
    EXPECT_EQ(nrt[0].quota(), 256);
    EXPECT_EQ(Bytes(nrt[0].bytes.begin() + 8, nrt[0].bytes.begin() + 1008), a);
    EXPECT_EQ(Bytes(nrt[0].bytes.begin() + 1008, nrt[0].bytes.begin() + 1018), c);
    // Second frame: b alone, 32 bytes, sent after the first exchange has timed out.
    ASSERT_EQ(nrt[1].bytes.size(), 32u);
    EXPECT_EQ(nrt[1].quota(), 256);
    EXPECT_EQ(Bytes(nrt[1].bytes.begin() + 8, nrt[1].bytes.begin() + 28), b);
    EXPECT_GE(ms_between(started, nrt[1].at), 6.7);  // receive time-out of 2048 bytes: 6779 us
    s->stop();
    EXPECT_EQ(tx.count(), 0u);
}

TEST_F(Link, StartTwiceStopAndStartAgain) {
    Log_Capture log;
    ASSERT_TRUE(s->start());
    EXPECT_TRUE(s->is_started());
    EXPECT_FALSE(s->start());
    s->enable_pdo();
    s->stop();
    EXPECT_FALSE(s->is_started());
    EXPECT_FALSE(s->is_pdo_running());
    const std::string text = log.text();
    EXPECT_NE(text.find("[WARN ] Session already started on [" + tap.path() + "]!"), std::string::npos) << text;
    EXPECT_NE(text.find("[INFO ] Session starting on [" + tap.path() + "]..."), std::string::npos);
    EXPECT_NE(text.find("[INFO ] Session started on [" + tap.path() + "]!"), std::string::npos);
    EXPECT_NE(text.find("[INFO ] Session stopped on [" + tap.path() + "]!"), std::string::npos);

    // Started again: NRT scheduling resumes, the PDO cycle stays off.
    tap.clear();
    ASSERT_TRUE(s->start());
    const Bytes m = session_test::sdo_read(0x1000, 1, 3);
    tx.enqueue(m.data(), m.size());
    ASSERT_TRUE(tap.wait([](const auto& f) { return !only(f, is_nrt).empty(); }, 2s));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(only(tap.frames(), is_rpdo).empty());
    EXPECT_FALSE(s->is_pdo_running());
    s->stop();
}

TEST(LinkLoss, RefusedPdoStartSwitchesTheCycleOffWithOneLine) {
    auto tap = std::make_unique<Frame_Tap>();
    SPB_Queue tx, rx;
    const std::string path = tap->path();
    Session s(path, 4'000'000, false, tx, rx);
    Log_Capture log;
    ASSERT_TRUE(s.start());
    s.enable_pdo();
    ASSERT_TRUE(tap->wait([](const auto& f) { return f.size() >= 2; }, 2s));
    // The line goes: the port's next read or write fails and it stays in its error state.
    tap.reset();
    auto wait_off = [&] {
        const auto until = std::chrono::steady_clock::now() + 3s;
        while (s.is_pdo_running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        return !s.is_pdo_running();
    };
    EXPECT_TRUE(wait_off());
    s.enable_pdo();  // on, and off again at the next start
    EXPECT_TRUE(wait_off());
    s.stop();
    const std::string text = log.text();
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = text.find("PDO sync on [" + path + "]", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 2u) << text;
    EXPECT_NE(text.find("result = [16]"), std::string::npos) << text;
}
