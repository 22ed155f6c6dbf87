/*
 * Checks how repeated log messages are collapsed, from masking numbers in a text up to choosing a
 * strategy by name. The tests share one pattern: feed messages in, move a hand-driven clock, flush
 * or close, then compare what a recording logger received. Because the clock is injected, rates,
 * durations and printed times come out as exact values. Templates decide which messages count as
 * the same, so the masking and fingerprint tests underpin the batch tests that follow them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/log_dedup.h"
#include "test_support.h"

namespace {

// A clock the test moves by hand.
struct FakeClock {
    // Held through a shared pointer so that a clock function handed to an aggregator reads the
    // same value the test moves. It is atomic because the batch thread reads it while the test
    // thread advances it.
    std::shared_ptr<std::atomic<double>> t =
        std::make_shared<std::atomic<double>>(1740816942.0);  // 2025-03-01 08:15:42 UTC
    DedupClock fn() const {
        // Capturing a copy of the pointer, not this object, keeps the time value alive for as long
        // as the returned function exists.
        auto p = t;
        return [p] { return p->load(); };
    }
    // The load and the store are two separate steps, so one thread at a time may move the clock;
    // two concurrent advances could lose one of the moves.
    void advance(double s) { t->store(t->load() + s); }
};

// Splits at each newline and keeps empty pieces: "a\nb" gives two entries, an empty text gives one
// empty entry, and a trailing newline adds an empty last entry. A summary that gained a final
// newline would therefore fail the comparisons with lines.back().
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    out.push_back(cur);
    return out;
}

class DedupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Summaries print local clock times, so the zone is pinned before any are formatted.
        // Elsewhere 1740816942 would not read as 08:15:42.
        setenv("TZ", "UTC", 1);
        tzset();
    }
    FakeClock clock;
    std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
};

}  // namespace

// A number is masked when it stands alone. Digits touching letters or an underscore stay, so 200A,
// F1J1 and value_12 survive as codes, and so do digits directly between Chinese characters. A
// decimal such as 3.25 becomes one float mark rather than two number marks, and a 0x value becomes
// an address mark whole.
TEST_F(DedupTest, TemplatesMaskNumbersButNotCodes) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"SDO reply for index 2001 failed", "SDO reply for index <NUM> failed"},
        {"SDO reply for index 200A failed", "SDO reply for index 200A failed"},
        {"joint F1J1 at 3.25 deg", "joint F1J1 at <FLOAT> deg"},
        {"entry 0x2001 sub 0x1F", "entry <ADDR> sub <ADDR>"},
        {"value_12 and 12", "value_12 and <NUM>"},
        {"电机2001错误", "电机2001错误"},
        {"电机 2001 错误", "电机 <NUM> 错误"},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_template(c.in), c.out) << c.in;
}

// Indexes 2001 and 2002 both reduce to the same template and so share a fingerprint. 200A is not
// masked and gives another one, as does the same text at another level. The literal also pins the
// hash itself, so a change to its input or its text form shows up here.
TEST_F(DedupTest, FingerprintsOfLevelAndTemplate) {
    EXPECT_EQ(get_fingerprint("SDO reply for index 2001 failed", "ERROR"), "06c76efd81fcf18d");
    EXPECT_EQ(get_fingerprint("SDO reply for index 2002 failed", "ERROR"), "06c76efd81fcf18d");
    EXPECT_NE(get_fingerprint("SDO reply for index 200A failed", "ERROR"), "06c76efd81fcf18d");
    EXPECT_NE(get_fingerprint("SDO reply for index 2001 failed", "WARNING"), "06c76efd81fcf18d");
}

TEST_F(DedupTest, BatchSummaryOfAFewMessages) {
    // The batch thread is not started in this test, so the summaries are written by the explicit
    // flush below.
    BatchAggregator batch(5.0, 5, log, nullptr, clock.fn());
    batch.log("SDO reply for index 2001 failed", "ERROR");
    clock.advance(0.5);
    batch.log("SDO reply for index 2002 failed", "ERROR");
    clock.advance(1.5);
    batch.log("SDO reply for index 2003 failed", "ERROR");
    // Its template keeps 200A, so it opens a second group instead of becoming the fourth repeat of
    // the first.
    batch.log("SDO reply for index 200A failed", "ERROR");
    EXPECT_EQ(batch.group_count(), 2u);
    batch.flush();
    auto lines = log->snapshot();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, LogLevel::Error);
    // The three messages arrive at 0, 0.5 and 2.0 seconds, which gives a duration of 2.000s and 3
    // / 2.0 = 1.5 times per second. With so few messages, each one is also listed as a sample.
    EXPECT_EQ(split(lines[0].message), (std::vector<std::string>{
                                           "[Aggregated Log] SDO reply for index <NUM> failed",
                                           "  Repeat count: 3",
                                           "  First seen: 08:15:42.000",
                                           "  Last seen: 08:15:44.000",
                                           "  Duration: 2.000s",
                                           "  Avg frequency: 1.5 times/s",
                                           "  Sample count: 3",
                                           "  Sample messages:",
                                           "    [1] SDO reply for index 2001 failed",
                                           "    [2] SDO reply for index 2002 failed",
                                           "    [3] SDO reply for index 2003 failed",
                                       }));
    // A single message has a duration of zero. The expected rate is then the finite 1000.0, so the
    // division must not use the bare duration.
    EXPECT_NE(lines[1].message.find("  Duration: 0.000s\n  Avg frequency: 1000.0 times/s"), std::string::npos);
    // An empty flush changes nothing.
    batch.flush();
    EXPECT_EQ(log->snapshot().size(), 2u);
}

// Milliseconds are cut, not rounded: 0.9999 must print .999, since rounding would carry into the
// next second. Near 1.7e9 a double has steps of about 0.00000024, so a time such as .123 may be
// stored slightly below its value. Plain truncation could then print .122, which these cases guard
// against.
TEST_F(DedupTest, SummaryClockTextsAreTheRecordedTimes) {
    struct Case {
        double first;  // seconds after 08:15:42
        double last;
        const char* first_text;
        const char* last_text;
    } cases[] = {
        {0.125, 0.126, "  First seen: 08:15:42.125", "  Last seen: 08:15:42.126"},
        {0.001, 0.999, "  First seen: 08:15:42.001", "  Last seen: 08:15:42.999"},
        {0.123, 17.457, "  First seen: 08:15:42.123", "  Last seen: 08:15:59.457"},
        {0.3, 0.7, "  First seen: 08:15:42.300", "  Last seen: 08:15:42.700"},
        {0.0005, 0.9999, "  First seen: 08:15:42.000", "  Last seen: 08:15:42.999"},
    };
    for (const auto& c : cases) {
        // A fresh logger for each case makes at(0) the summary of that case and not of an earlier
        // one.
        auto recorded = std::make_shared<RecordingLogger>();
        BatchAggregator batch(5.0, 5, recorded, nullptr, clock.fn());
        // Sets the absolute time instead of advancing, so rounding errors do not build up from
        // case to case.
        clock.t->store(1740816942.0 + c.first);
        batch.log("bad packet 1", "WARNING");
        clock.t->store(1740816942.0 + c.last);
        batch.log("bad packet 2", "WARNING");
        batch.flush();
        const auto lines = split(recorded->snapshot().at(0).message);
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[2], c.first_text) << c.first;
        EXPECT_EQ(lines[3], c.last_text) << c.last;
    }
}

// Six messages are counted but five samples are kept, and the text then ends at the sample count
// with no list of messages after it. The three-message batch above shows the list.
TEST_F(DedupTest, BatchOfSixKeepsFiveSamplesAndListsNone) {
    BatchAggregator batch(5.0, 5, log, nullptr, clock.fn());
    for (int i = 0; i < 6; ++i) batch.log("bad packet " + std::to_string(i), "WARNING");
    batch.flush();
    const auto lines = split(log->snapshot().at(0).message);
    EXPECT_EQ(lines.back(), "  Sample count: 5");
    EXPECT_EQ(lines[1], "  Repeat count: 6");
}

TEST_F(DedupTest, BatchThreadFlushesAfterTheIntervalToThePanel) {
    test_app();
    RecordingPanel panel;
    // Declared after the panel and therefore destroyed before it, so the aggregator does not
    // outlive the panel it points to.
    BatchAggregator batch(5.0, 5, log, &panel, clock.fn());
    batch.start();
    batch.log("bad reply 1", "ERROR");
    batch.log("status 7", "INFO");
    // Moves the injected clock by the full 5.0 second interval, so the flush falls due without the
    // test waiting that long in real time.
    clock.advance(5.0);
    ASSERT_TRUE(spin_until([&] { return panel.lines.size() >= 2; }));
    // Stopping before the exact count is checked ensures that no later flush by the thread can
    // change it.
    batch.stop();
    ASSERT_EQ(panel.lines.size(), 2u);
    EXPECT_TRUE(panel.lines[0].realtime);
    EXPECT_EQ(panel.lines[0].color, QStringLiteral("darkred"));
    EXPECT_TRUE(panel.lines[0].on_gui_thread);
    EXPECT_FALSE(panel.lines[1].realtime);
    EXPECT_EQ(panel.lines[1].color, QStringLiteral("blue"));
    EXPECT_EQ(log->snapshot().size(), 2u);
}

// The aggregator holds a plain pointer from the caller, yet the panel may be destroyed first. The
// pending summary must still be written by stop() to the logger, without touching the destroyed
// panel.
TEST_F(DedupTest, SummaryAfterThePanelIsGoneGoesToTheLoggerOnly) {
    test_app();
    auto panel = std::make_unique<RecordingPanel>();
    BatchAggregator batch(5.0, 5, log, panel.get(), clock.fn());
    batch.log("bad reply 1", "ERROR");
    panel.reset();  // the main window closed before the flush
    batch.stop();
    EXPECT_EQ(log->snapshot().size(), 1u);
}

// The 100 messages span 0.05 seconds. Those numbered 1, 2, 4, 8, 16, 32 and 64 get out, which
// makes 7. From 4 on, each is preceded by a notice of what was held back, which adds 5. Number 3
// alone lies between 2 and 4, numbers 5 to 7 make 3, and numbers 33 to 63 make 31.
TEST_F(DedupTest, RateLimiterLetsOutPowersOfTwoInABurst) {
    AdaptiveRateLimiter limiter(1.0, 10.0, 5, log, nullptr, clock.fn());
    for (int i = 0; i < 100; ++i) {
        limiter.log("feedback packet malformed", "WARNING");
        clock.advance(0.0005);
    }
    std::vector<std::string> got;
    for (const auto& l : log->snapshot()) got.push_back(l.message);
    ASSERT_EQ(got.size(), 7u + 5u);
    EXPECT_EQ(got[0], "feedback packet malformed");
    EXPECT_EQ(got[1], "feedback packet malformed [occurred 2 times]");
    EXPECT_TRUE(got[2].starts_with("[Rate Limited] Suppressed 1 repeated logs (total: 4, frequency: ")) << got[2];
    EXPECT_EQ(got[3], "feedback packet malformed [occurred 4 times]");
    EXPECT_TRUE(got[4].starts_with("[Rate Limited] Suppressed 3 repeated logs (total: 8,")) << got[4];
    EXPECT_EQ(got.back(), "feedback packet malformed [occurred 64 times]");
    EXPECT_TRUE(got[got.size() - 2].starts_with("[Rate Limited] Suppressed 31 repeated logs (total: 64,"));
}

// With two seconds between messages nothing is held back. The third one passes too, although 3 is
// not a power of two, and the running count still reaches 4.
TEST_F(DedupTest, RateLimiterPassesRareMessages) {
    AdaptiveRateLimiter limiter(1.0, 10.0, 5, log, nullptr, clock.fn());
    for (int i = 0; i < 4; ++i) {
        clock.advance(2.0);
        limiter.log("rare event", "INFO");
    }
    EXPECT_EQ(log->snapshot().size(), 4u);
    EXPECT_EQ(log->snapshot().back().message, "rare event [occurred 4 times]");
}

TEST_F(DedupTest, StatisticalPercentiles) {
    StatisticalAggregator stats(10.0, log, nullptr, clock.fn());
    // Values go in from high to low, so correct percentiles depend on sorting. The sum 231 over 21
    // values gives the average 11. P99 is expected to be the sample 21 itself, where linear
    // interpolation between ranks would give 20.8. The text field gets no section in the report.
    for (int v = 21; v >= 1; --v) stats.log("latency", "INFO", {{"ms", v}, {"note", "text is ignored"}});
    stats.flush();
    ASSERT_EQ(log->snapshot().size(), 1u);
    const auto lines = split(log->snapshot()[0].message);
    EXPECT_EQ(lines,
              (std::vector<std::string>{std::string(60, '='), "Statistical Report", "", "ms:", "  Sample count: 21",
                                        "  Min: 1.000", "  Max: 21.000", "  Average: 11.000", "  Median (P50): 11.000",
                                        "  P95: 20.000", "  P99: 21.000", std::string(60, '=')}));
}

TEST_F(DedupTest, SmartLoggerStrategies) {
    SmartLogger smart(log, nullptr, clock.fn());
    try {
        // An unknown strategy name must throw, and the count of one line further down shows that
        // this call logged nothing either.
        smart.log("x", "INFO", "bogus");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unknown strategy: bogus");
    }
    smart.log("straight through", "ERROR", "direct");
    EXPECT_TRUE(log->has(LogLevel::Error, "straight through"));
    smart.log("held for the summary 1", "ERROR", "batch");
    smart.log("held for the summary 2", "ERROR", "batch");
    // Just the direct message has been written at this point; the two batch messages wait for
    // close(), which writes them as one summary.
    EXPECT_EQ(log->snapshot().size(), 1u);
    smart.close();  // pending summaries are written
    ASSERT_EQ(log->snapshot().size(), 2u);
    EXPECT_TRUE(log->snapshot()[1].message.starts_with("[Aggregated Log] held for the summary <NUM>"));
}
