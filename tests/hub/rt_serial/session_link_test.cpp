// A started session against a bare pseudo-terminal that records what the
// hub writes: exact frames, the cycle's timing, NRT packing, start and stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "rt_serial/logger.h"
#include "rt_serial/session.h"
#include "realtime_scope.h"
#include "rt_serial/spb_queue.h"
#include "session_test_support.h"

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
bool is_pdo(const Tapped_Frame& f) { return is_rpdo(f) || is_tpdo(f); }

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
    hub_test::Realtime_Scope realtime;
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
    ASSERT_TRUE(tap.wait([](const auto& f) { return f.size() >= 2; }, 10s));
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
    // A frame written before the staged bytes took effect may still be on its
    // way to the tap: the frames from the first one that carries them on.
    const auto from_staged = [](const auto& tapped) {
        auto rpdos = only(tapped, is_rpdo);
        const auto first = std::find_if(rpdos.begin(), rpdos.end(), [](const auto& f) { return f.bytes.size() > 16; });
        rpdos.erase(rpdos.begin(), first);
        return rpdos;
    };
    ASSERT_TRUE(tap.wait([&](const auto& f) { return from_staged(f).size() >= 3; }, 10s));
    for (const auto& f : from_staged(tap.frames())) {
        ASSERT_EQ(f.bytes.size(), 96u);
        EXPECT_EQ(f.bytes[4], 0x14);  // (96 / 16 - 1) << 2, reply quota 0
        EXPECT_EQ(f.bytes[5], 0x00);
        EXPECT_EQ(Bytes(f.bytes.begin() + 8, f.bytes.begin() + 94), staged);
    }
    s->stop();
}

namespace {

// Frames the port has written whole; the count only grows (the session's
// own counters start again every second).
std::uint64_t written(const Session& s) { return s.get_port().diagnostic().get_copy().tx_frames; }

// The cycle's frames the tap has received once every frame that the port has
// written whole since `written_before` has reached it: the wait ends on that
// count rather than after a pause.
std::vector<Tapped_Frame> frames_once_sent(Frame_Tap& tap, const Session& s, std::uint64_t written_before) {
    const std::uint64_t sent = written(s) - written_before;
    EXPECT_TRUE(tap.wait([&](const auto& f) { return only(f, is_pdo).size() >= sent; }, 10s));
    return tap.frames();
}

// The clock readings around the calls that switch the cycle on and off. The
// session starts its schedule on its own thread after enable_pdo() returns,
// and this thread may be held up between a call and its reading, so a count
// is bounded above by the readings outside the calls and below by those
// inside.
struct Cycle_Window {
    Clock_tp enable_called, disable_called, disable_returned;
};

Cycle_Window run_cycle(Session& s, std::chrono::milliseconds on) {
    Cycle_Window w;
    w.enable_called = session_test::Clock::now();
    s.enable_pdo();
    std::this_thread::sleep_for(on);  // the span the cycle's figures are taken over
    w.disable_called = session_test::Clock::now();
    s.disable_pdo();
    w.disable_returned = session_test::Clock::now();
    return w;
}

// Frames on the grid start + k * period within the window: at most one per
// period of the outer span; at least one per period from the first frame's
// arrival (never before the true start) to the disable call, less the one a
// busy machine may still hold back at the end and one in a hundred more. The
// schedule keeps its absolute deadlines, so a session thread that wakes up
// late finds the previous frame still being written and cuts it: each late
// wake-up can cost a frame or two, while a cycle at the wrong rate or one that
// stalls misses far more than that.
void expect_count_on_grid(std::size_t count, double period_ms, Clock_tp first_seen, const Cycle_Window& w,
                          double offset_ms, float hz) {
    const double outer_ms = ms_between(w.enable_called, w.disable_returned) - offset_ms;
    const double inner_ms = ms_between(first_seen, w.disable_called);
    const auto most = static_cast<std::size_t>(std::max(0.0, outer_ms) / period_ms) + 1;
    const auto least = static_cast<std::size_t>(std::max(0.0, inner_ms) / period_ms) + 1;
    EXPECT_LE(count, most) << hz << " Hz";
    EXPECT_GE(count + 1 + least / 100, least) << hz << " Hz";
}

void check_cycle(Frame_Tap& tap, Session& s, float hz) {
    const double period_ms = 1000.0 / hz;
    ASSERT_TRUE(s.set_pdo_config(hz));
    tap.clear();
    const std::uint64_t before = written(s);
    const Cycle_Window w = run_cycle(s, 2200ms);
    // The last TPDO request too, or it reaches the tap after the clear below
    // and counts as an early frame of the next cycle.
    const auto all = frames_once_sent(tap, s, before);
    tap.clear();
    const auto rpdo = only(all, is_rpdo);
    const auto tpdo = only(all, is_tpdo);
    ASSERT_GT(rpdo.size(), 10u);
    ASSERT_FALSE(tpdo.empty());

    // One RPDO frame at enable + k * period and one TPDO request half a period
    // later, for as long as the cycle was on (counted, so late arrivals at the
    // tap do not matter). Where on the clock the frames go (no drift, the TPDO
    // requests half a period after the RPDO frames) is a figure of
    // bench_session.
    expect_count_on_grid(rpdo.size(), period_ms, rpdo.front().at, w, 0.0, hz);
    expect_count_on_grid(tpdo.size(), period_ms, tpdo.front().at, w, period_ms / 2, hz);
}

}  // namespace

// The cycle's frames counted against the clock, so these run alone, in the
// normal build only.
using Link_Timing = Link;

TEST_F(Link_Timing, OneRpdoFrameAndOneTpdoRequestAPeriodAt100And500Hz) {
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

TEST_F(Link_Timing, EnableWhileRunningKeepsTheScheduleAndDisableHolds) {
    ASSERT_TRUE(s->start());
    const std::uint64_t before = written(*s);
    Cycle_Window w;
    w.enable_called = session_test::Clock::now();
    s->enable_pdo();
    std::this_thread::sleep_for(55ms);
    s->enable_pdo();  // a restarted schedule would send one RPDO frame more
    std::this_thread::sleep_for(60ms);
    w.disable_called = session_test::Clock::now();
    s->disable_pdo();
    w.disable_returned = session_test::Clock::now();
    EXPECT_FALSE(s->is_pdo_running());
    // Frames at enable + k * 10 ms while the cycle was on; counted, not timed,
    // so a late arrival at the tap does not matter.
    const auto rpdo = only(frames_once_sent(tap, *s, before), is_rpdo);
    ASSERT_FALSE(rpdo.empty());
    expect_count_on_grid(rpdo.size(), 10.0, rpdo.front().at, w, 0.0, 100.0f);

    // The switch-off holds: ten periods on, nothing more has been written, nor
    // reached the tap.
    const std::uint64_t sent = written(*s);
    const std::size_t seen = only(frames_once_sent(tap, *s, before), is_pdo).size();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(written(*s), sent);
    EXPECT_EQ(only(tap.frames(), is_pdo).size(), seen);
    s->stop();
}

TEST_F(Link, NrtFramesArePackedFirstFitWithTheirReplyQuota) {
    const Bytes a(1000, 0x70), b(20, 0x72), c(10, 0x74);
    tx.enqueue(a.data(), a.size());
    tx.enqueue(b.data(), b.size());
    tx.enqueue(c.data(), c.size());
    const auto started = session_test::Clock::now();
    ASSERT_TRUE(s->start());
    ASSERT_TRUE(tap.wait([](const auto& f) { return only(f, is_nrt).size() >= 2; }, 10s));
    const auto nrt = only(tap.frames(), is_nrt);
    // First frame: a and then c (b does not fit behind a), 1024 bytes. The
    // reply allowance is what their answers can take: a value of up to 8
    // bytes each (14-byte answers), 28 bytes of data in a 48-byte frame.
    ASSERT_EQ(nrt[0].bytes.size(), 1024u);
    EXPECT_EQ(nrt[0].bytes[4], 0xFC);  // (1024 / 16 - 1) << 2 | quota high bits
    EXPECT_EQ(nrt[0].bytes[5], 12);    // 48 / 4
    EXPECT_EQ(nrt[0].quota(), 12);
    EXPECT_EQ(Bytes(nrt[0].bytes.begin() + 8, nrt[0].bytes.begin() + 1008), a);
    EXPECT_EQ(Bytes(nrt[0].bytes.begin() + 1008, nrt[0].bytes.begin() + 1018), c);
    // Second frame: b alone, 32 bytes (allowance 32), sent after the first
    // exchange has timed out.
    ASSERT_EQ(nrt[1].bytes.size(), 32u);
    EXPECT_EQ(nrt[1].quota(), 8);
    EXPECT_EQ(Bytes(nrt[1].bytes.begin() + 8, nrt[1].bytes.begin() + 28), b);
    EXPECT_GE(ms_between(started, nrt[1].at), 3.7);  // receive time-out of 1024 + 48 bytes: 3786 us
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
    ASSERT_TRUE(tap.wait([](const auto& f) { return !only(f, is_nrt).empty(); }, 10s));
    EXPECT_FALSE(s->is_pdo_running());
    // The cycle's timer is armed only while it runs; nothing went out for it.
    EXPECT_TRUE(only(tap.frames(), is_rpdo).empty());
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
    ASSERT_TRUE(tap->wait([](const auto& f) { return f.size() >= 2; }, 10s));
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

// A message queued towards the hand wakes the scheduler: it is packed and
// sent, and the answer's time-out handled, without a single run of the NRT
// timer (which an idle session never arms). One queued while a frame's
// answer is still awaited waits for the end of that exchange, which runs the
// scheduler: it goes out after the time-out, in the next frame, again
// without a run of the timer.
TEST_F(Link, QueuedRequestIsSentWithoutWaitingForATimer) {
    ASSERT_TRUE(s->start());
    const std::uint64_t timer_runs = s->nrt_timer_runs();
    const auto timeouts = [&] { return s->get_port().diagnostic().get_copy().rx_timeouts; };
    const auto frames = [&](std::size_t n) {
        return tap.wait([n](const auto& f) { return only(f, is_nrt).size() >= n; }, 5s);
    };
    std::vector<Bytes> sent;
    std::vector<session_test::Clock::time_point> queued;  // before the session can have written it
    const auto queue = [&](std::uint8_t sub) {
        sent.push_back(session_test::sdo_read(0x2000, sub, 0));
        queued.push_back(session_test::Clock::now());
        tx.enqueue(sent.back().data(), sent.back().size());
    };
    // Nobody answers on the tap: each exchange ends by its time-out.
    queue(1);
    ASSERT_TRUE(frames(1));
    const auto until = session_test::Clock::now() + 2s;
    while (s->answer_awaited() && session_test::Clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(s->answer_awaited());
    queue(2);  // the line is free: at once
    ASSERT_TRUE(frames(2));
    queue(3);
    ASSERT_TRUE(frames(3));
    queue(4);  // while the third frame's answer is awaited
    ASSERT_TRUE(frames(4));
    EXPECT_EQ(s->nrt_timer_runs(), timer_runs);
    const auto nrt = only(tap.frames(), is_nrt);
    ASSERT_EQ(nrt.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(Bytes(nrt[i].bytes.begin() + 8, nrt[i].bytes.begin() + 14), sent[i]) << i;
    // Each frame went after the exchange before it had ended: no sooner than
    // the wait of the frame before (its allowance only adds to it), which
    // began after that frame's request was queued. The tap sees a frame after
    // it was written; when it read the frame before is no bound, as its own
    // thread may have been late.
    for (std::size_t i = 1; i < nrt.size(); ++i)
        EXPECT_GE(nrt[i].at - queued[i - 1],
                  std::chrono::microseconds(s->calc_comm_cycle_timeout_us(nrt[i - 1].bytes.size())))
            << i;
    // And each counts once as never answered.
    const auto counted = session_test::Clock::now() + 5s;
    while (timeouts() < 4 && session_test::Clock::now() < counted) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(timeouts(), 4u);
    s->stop();
}
