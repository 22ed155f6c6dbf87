// The playback threads against a recording UDP transport on loopback: the
// trajectory player's packets, payload log and markers across two runs, its
// refusal to plan from unknown positions, stops and errors; the recorded
// demo's conversion, timing values, time stamps and errors; the glove replay;
// and the shipped data files.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>

#include "control/pdo_controller.h"
#include "control/playback_threads.h"
#include "control/transport_adapter.h"
#include "playback_support.h"
#include "recording_transport.h"

using namespace std::chrono_literals;
using namespace playback_test;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// What a thread emitted.
struct Signals {
    // Qt runs a slot connected without a context object in the emitting thread, so these members
    // are written there and read by the test's thread. The counter is atomic and the lists are
    // guarded by the mutex.
    std::atomic<int> finished{0};
    std::mutex mutex;
    std::vector<std::string> errors;
    std::vector<std::string> order;  // "error" and "finished" as they came

    // The slots keep a pointer to this object, so it must outlive the last emission. The tests
    // attach before start(), which means no early signal is missed.
    void attach(PlaybackThread& t) {
        QObject::connect(&t, &PlaybackThread::finished, [this] {
            std::lock_guard lock(mutex);
            order.push_back("finished");
            ++finished;
        });
        QObject::connect(&t, &PlaybackThread::error, [this](const QString& text) {
            std::lock_guard lock(mutex);
            order.push_back("error");
            errors.push_back(text.toStdString());
        });
    }
    // Returns a copy made under the lock, so the caller can compare it while the playback may
    // still be emitting.
    std::vector<std::string> order_list() {
        std::lock_guard lock(mutex);
        return order;
    }
    std::vector<std::string> error_list() {
        std::lock_guard lock(mutex);
        return errors;
    }
};

// Joint positions are little-endian 32-bit values that begin after two leading bytes: joint 6
// occupies bytes 26 to 29 and joint 19 ends at byte 81. The bytes are joined as unsigned, so
// shifting into the top bit is well defined, and the sign appears in the final cast. The packet's
// length is not checked here.
std::int32_t position_of(const ops_test::Bytes& packet, std::size_t joint) {
    std::uint32_t v = 0;
    for (int b = 0; b < 4; ++b) v |= static_cast<std::uint32_t>(packet[2 + joint * 4 + b]) << (8 * b);
    return static_cast<std::int32_t>(v);
}
// The time stamp is the last field, bytes 82 to 85 of an 86-byte packet, in the same byte order as
// the positions.
std::uint32_t timestamp_of(const ops_test::Bytes& packet) {
    std::uint32_t v = 0;
    for (int b = 0; b < 4; ++b) v |= static_cast<std::uint32_t>(packet[82 + b]) << (8 * b);
    return v;
}

// A file that cannot be opened gives an empty list, just like an empty file, so an empty result
// shows only that no line was written.
std::vector<std::string> lines_of(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The initialisers use members declared above them: the adapter and the transport need od, and pdo
// needs the transport. Keep this order when adding members. Google Test builds a new fixture for
// each test.
struct PlaybackTest : ::testing::Test {
    std::shared_ptr<ops_test::RecordingLogger> log = ops_test::install_recording_logger();
    std::shared_ptr<ObjectDictionary> od = make_joint_dictionary();
    std::shared_ptr<ObjectDictionaryAdapter> adapter = ObjectDictionaryAdapter::get(od);
    ops_test::RecordingTransport transport{od};
    std::shared_ptr<PDOController> pdo =
        std::make_shared<PDOController>(std::make_shared<TransportAdapter>(transport.client()));
    // The process id keeps test processes that run at the same time out of each other's folder.
    // Tests within one process reuse the name, and TearDown empties it between them.
    fs::path dir = fs::temp_directory_path() / ("kelo_playback_test_" + std::to_string(::getpid()));

    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override {
        // The error_code form of remove_all does not throw on a file system error, so a failed
        // clean-up cannot fail a test that passed.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // The packets a finished thread sent: the `expected` ones (each waited
    // for), then any further one still on its way (none should be).
    std::vector<ops_test::Bytes> drain_pdo(std::size_t expected) {
        std::vector<ops_test::Bytes> out;
        // With expected at 0 this loop is skipped and only the 50 ms poll below remains, which is
        // how tests check that nothing was sent. If a packet does not come within 10 s the loop
        // gives up and the short result fails the caller's size check.
        while (out.size() < expected) {
            auto d = transport.next_pdo(10s);
            if (!d) break;
            out.push_back(std::move(*d));
        }
        while (auto d = transport.next_pdo(50ms)) out.push_back(std::move(*d));
        return out;
    }

    json action(const std::string& name, const Pose& target) { return json{{"name", name}, {"trajectory", target}}; }

    // 0x21 and 0x00 become the first two bytes of each step packet. Without a log path no payload
    // log is kept. The step is the planner's angle in degrees, so a smaller step gives more
    // packets for the same move.
    std::unique_ptr<TrajectoryPlaybackThread> trajectory(const json& actions, std::optional<fs::path> log_path,
                                                         double step = 1.0) {
        return std::make_unique<TrajectoryPlaybackThread>(transport.client(), od, transport.config(), "hand", 0x21,
                                                          0x00, actions, log_path, step, pdo);
    }
};

TEST_F(PlaybackTest, TrajectoryPacketsPayloadLogAndMarkersAcrossTwoRuns) {
    // The planner starts from the positions in the dictionary, so they have to be stored before
    // the thread starts.
    set_positions(*adapter, Pose(20, 0));
    Pose target(20, 0);
    // A full turn is 2147483647 counts, so 59652323 is 10 degrees and 1-degree steps give ten
    // packets. The first one carries a tenth of the way, 5965232.
    target[6] = 59652323;
    // SetUp creates only dir, so the player has to create the "sub" folder itself.
    const fs::path log_file = dir / "sub" / "trajectory_payload.log";

    // The second run uses a new thread object on the same log file. It shows that time stamps
    // start again at 0 while the file is appended to. Nothing updates the stored positions, so
    // both runs plan the same path and write the same first line.
    for (int run = 0; run < 2; ++run) {
        Signals sig;
        auto t = trajectory(json::array({action("bend", target)}), log_file);
        sig.attach(*t);
        t->start();
        ASSERT_TRUE(t->wait(20s));
        EXPECT_EQ(sig.finished.load(), 1);
        EXPECT_TRUE(sig.error_list().empty());
        const auto packets = drain_pdo(10);
        ASSERT_EQ(packets.size(), 10u);
        for (std::size_t i = 0; i < packets.size(); ++i) {
            ASSERT_EQ(packets[i].size(), 86u);
            EXPECT_EQ(packets[i][0], 0x21);
            EXPECT_EQ(packets[i][1], 0x00);
            EXPECT_EQ(timestamp_of(packets[i]), i * 10000) << "time stamps start at 0 for each thread";
        }
        EXPECT_EQ(position_of(packets[0], 6), 5965232);
        EXPECT_EQ(position_of(packets[9], 6), 59652323);
    }
    const auto lines = lines_of(log_file);
    // Each run writes ten packets and one marker, 11 lines, which puts the markers at indexes 10
    // and 21.
    ASSERT_EQ(lines.size(), 22u) << "both runs' lines, each action followed by a marker";
    // The marker is as long as a packet: two FF bytes and 84 zero bytes make 86.
    std::string marker = "FF FF";
    for (int i = 0; i < 84; ++i) marker += " 00";
    EXPECT_EQ(lines[10], marker);
    EXPECT_EQ(lines[21], marker);
    EXPECT_EQ(lines[0].substr(0, 6), "21 00 ");
    // Each byte takes two hex digits and a space, with no space after the last: 86 * 3 - 1 = 257
    // characters.
    EXPECT_EQ(lines[0].size(), 86u * 3 - 1);
    EXPECT_EQ(lines[0], lines[11]);
    EXPECT_EQ(log->count(LogLevel::Info, "Initialized TrajectoryPlaybackThread with 1 actions: ['bend']"), 2);
    EXPECT_EQ(log->count(LogLevel::Info, "Trajectory execution completed successfully"), 2);
    EXPECT_EQ(log->count(LogLevel::Info, "Generated 10 step points for action: bend"), 2);
    EXPECT_EQ(log->count(LogLevel::Info, "Executing action 1/1: bend"), 2);
}

TEST_F(PlaybackTest, TargetEqualToTheStartSendsNothingButTheMarker) {
    // The pose is not zero, so the test also shows that the start is read from the dictionary; a
    // start of 0 would leave a distance to travel.
    Pose here(20, 1000);
    set_positions(*adapter, here);
    const fs::path log_file = dir / "same.log";
    Signals sig;
    auto t = trajectory(json::array({action("stay", here)}), log_file);
    sig.attach(*t);
    t->start();
    ASSERT_TRUE(t->wait(20s));
    EXPECT_EQ(sig.finished.load(), 1);
    EXPECT_TRUE(drain_pdo(0).empty());
    // The marker goes to the log only: drain_pdo(0) has just found no packet, yet the file holds
    // one line.
    ASSERT_EQ(lines_of(log_file).size(), 1u);
    EXPECT_EQ(lines_of(log_file)[0].substr(0, 5), "FF FF");
    EXPECT_EQ(log->count(LogLevel::Info, "Generated 0 step points for action: stay"), 1);
    EXPECT_EQ(log->count(LogLevel::Info, "Completed trajectory execution for action: stay"), 1);
}

// Start positions are checked once, before anything is sent: a joint the
// hand has but whose position is unknown ends the whole run with one error
// naming it; a joint the connection bitmap reports absent is left out and
// held at its target.
TEST_F(PlaybackTest, UnknownStartPositionsEndTheRunOnceUnlessTheJointIsAbsent) {
    // Joint numbers are (finger - 1) * 4 + (joint - 1): F3J2 gives 2 * 4 + 1 = 9 and F5J4 gives 4
    // * 4 + 3 = 19. The same number selects the joint's bit in the connection bitmap, so 20 set
    // bits mean all joints are present.
    constexpr std::size_t kF3J2 = 9, kF5J4 = 19;
    constexpr std::int64_t kAllJoints = 0xFFFFF;
    const struct Case {
        const char* what;
        std::optional<std::int64_t> bitmap;
        const char* error;  // empty: the run plays
    } cases[] = {
        {"bitmap not known", std::nullopt, "F3J2, F5J4"},
        {"both present", kAllJoints, "F3J2, F5J4"},
        {"F3J2 absent", kAllJoints & ~(std::int64_t{1} << kF3J2), "joints F5J4:"},
        {"both absent", kAllJoints & ~(std::int64_t{1} << kF3J2) & ~(std::int64_t{1} << kF5J4), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log->clear();
        // The cases share one dictionary, so each first gives all joints a position again, then
        // clears the two under test and sets or clears the bitmap.
        set_positions(*adapter, Pose(20, 0));
        adapter->clear_value_by_name("F3J2 Position Actual Value");
        adapter->clear_value_by_name("F5J4 Position Actual Value");
        if (c.bitmap)
            adapter->set_value_by_index(kBitmapIndex, 0, OdValue(*c.bitmap));
        else
            adapter->clear_value_by_name("Joints Connection Bitmap");
        Pose target(20, 0);
        target[0] = 59652323;  // 10 degrees
        // About 50 degrees, far more than the 10 degrees of F1J1. If an absent joint counted
        // towards the distance, the first action would take 50 steps instead of ten, and the
        // packet count below would show it.
        target[kF3J2] = 5965232 * 50;
        target[kF5J4] = -5965232 * 50;
        Signals sig;
        // The bitmap value differs in each case, with 0 standing in when it is unknown, so no case
        // reads lines appended by another.
        const fs::path log_file = dir / fmt::format("unknown_{}.log", c.bitmap.value_or(0));
        Pose second(20, 0);
        second[0] = 11930464;  // 2 degrees from the cache's 0 (the cache does not follow)
        auto t = trajectory(json::array({action("move", target), action("next", second)}), log_file);
        sig.attach(*t);
        t->start();
        ASSERT_TRUE(t->wait(20s));
        // Tests the first character: an empty error text marks the case that is expected to play.
        if (*c.error) {
            EXPECT_TRUE(drain_pdo(0).empty()) << "planning from 0 would jump the hand";
            EXPECT_EQ(sig.order_list(), (std::vector<std::string>{"error", "finished"}));
            const auto errors = sig.error_list();
            ASSERT_EQ(errors.size(), 1u) << "one error for the run";
            // In the F3J2 absent case the text sought is "joints F5J4:", with the word before and
            // the colon after, so it matches only when F5J4 is the sole joint named.
            EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
            EXPECT_TRUE(log->contains("Error during trajectory execution: current position unknown for joints "));
            EXPECT_FALSE(log->contains("Executing action"));
            EXPECT_TRUE(lines_of(log_file).empty()) << "nothing sent, no marker";
            continue;
        }
        // Absent joints hold their targets and add nothing to the distance:
        // ten steps of one degree for the 10 degrees of F1J1, then two.
        EXPECT_EQ(sig.order_list(), (std::vector<std::string>{"finished"}));
        const auto packets = drain_pdo(12);
        ASSERT_EQ(packets.size(), 12u);
        for (std::size_t i = 0; i < 10; ++i) {
            EXPECT_NEAR(position_of(packets[i], kF3J2), target[kF3J2], 1) << i;
            EXPECT_NEAR(position_of(packets[i], kF5J4), target[kF5J4], 1) << i;
        }
        EXPECT_EQ(position_of(packets[9], 0), 59652323);
        EXPECT_EQ(position_of(packets[11], 0), 11930464);
        // An absent joint is held at the target of the action being played, so it changes at once
        // from about 50 degrees to the next pose's 0 without steps between.
        EXPECT_NEAR(position_of(packets[11], kF3J2), 0, 1) << "the second action's target";
        EXPECT_EQ(lines_of(log_file).size(), 14u) << "12 packets and 2 markers";
    }
}

// `finished` comes once the run has returned: the thread counts as ended
// and the payload log is closed, so an end step need not wait for it.
TEST_F(PlaybackTest, FinishedComesOnceTheRunHasReturned) {
    set_positions(*adapter, Pose(20, 0));
    Pose target(20, 0);
    // Two degrees, so the log should hold two packets and one marker, the three lines counted at
    // the end.
    target[0] = 11930464;
    const fs::path log_file = dir / "end.log";
    auto t = trajectory(json::array({action("a", target)}), log_file);
    // -1 stands for a handler that did not run, which keeps that apart from the 0 and 1 it can
    // store.
    std::atomic<int> running_at_finished{-1};
    std::atomic<bool> completed_before{false};
    // The handler takes its readings while `finished` is being emitted. Read after wait() instead,
    // both would hold no matter how early the signal had come.
    QObject::connect(t.get(), &PlaybackThread::finished, [&] {
        running_at_finished = t->is_running() ? 1 : 0;
        completed_before = log->contains("Trajectory execution completed successfully");
    });
    t->start();
    ASSERT_TRUE(t->wait(20s));  // joins the thread, the emit included
    EXPECT_EQ(running_at_finished.load(), 0);
    EXPECT_TRUE(completed_before);
    EXPECT_EQ(lines_of(log_file).size(), 3u);
}

TEST_F(PlaybackTest, TimeStampRunsOnAcrossActions) {
    set_positions(*adapter, Pose(20, 0));
    Pose a(20, 0), b(20, 0);
    a[0] = 11930464;  // 2 degrees: 2 steps; the cache does not follow, so the
    b[1] = 17895696;  // second action plans from zeros again (3 steps)
    Signals sig;
    auto t = trajectory(json::array({action("a", a), action("b", b)}), std::nullopt);
    sig.attach(*t);
    t->start();
    ASSERT_TRUE(t->wait(20s));
    const auto packets = drain_pdo(5);
    ASSERT_EQ(packets.size(), 5u);
    // Packets 0 and 1 belong to the first action and 2 to 4 to the second, whose first stamp is
    // therefore 20000 and not 0.
    for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(timestamp_of(packets[i]), i * 10000);
    EXPECT_EQ(sig.finished.load(), 1);
}

TEST_F(PlaybackTest, StopDuringAnActionEndsTheRunWithFinished) {
    set_positions(*adapter, Pose(20, 0));
    Pose far(20, 0);
    far[0] = 2147483647 / 2;  // 180 degrees at 1 degree: 180 packets
    Signals sig;
    auto t = trajectory(json::array({action("far", far), action("never", Pose(20, 0))}), std::nullopt);
    sig.attach(*t);
    t->start();
    // Waiting for one packet makes sure that the stop falls inside the first action and not before
    // the run has begun.
    ASSERT_TRUE(transport.next_pdo(10s).has_value());
    EXPECT_TRUE(t->is_execution_running());
    t->stop_execution();
    ASSERT_TRUE(t->wait(20s));
    EXPECT_FALSE(t->is_running());
    // A full run would send 180 packets. The bound leaves room for those that go out before the
    // stop takes effect, so the check does not depend on exact timing.
    EXPECT_LT(drain_pdo(0).size(), 50u);
    // A stop counts as a normal end: `finished` is emitted once, as after a complete run.
    EXPECT_EQ(sig.finished.load(), 1);
    EXPECT_EQ(log->count(LogLevel::Info, "Stop request sent to trajectory thread"), 1);
    EXPECT_EQ(log->count(LogLevel::Info, "Trajectory execution stopped during action: far"), 1);
    EXPECT_EQ(log->count(LogLevel::Info, "Trajectory execution was stopped"), 1);
    EXPECT_FALSE(log->contains("Executing action 2/2"));
}

TEST_F(PlaybackTest, UnopenableLogEndsTheRunBeforeSendingWithErrorThenFinished) {
    set_positions(*adapter, Pose(20, 0));
    Pose target(20, 0);
    target[0] = 59652323;
    Signals sig;
    // The fixture's folder exists, so opening it for writing as a file fails. No packet may go out
    // in that case, which requires the log to be opened before the first send.
    auto t = trajectory(json::array({action("x", target)}), dir);  // a folder, not a file
    sig.attach(*t);
    t->start();
    ASSERT_TRUE(t->wait(20s));
    EXPECT_TRUE(drain_pdo(0).empty());
    // The end step still runs: `finished` follows the error.
    EXPECT_EQ(sig.order_list(), (std::vector<std::string>{"error", "finished"}));
    ASSERT_EQ(sig.error_list().size(), 1u);
    EXPECT_TRUE(log->contains("Error during trajectory execution: "));
}

TEST_F(PlaybackTest, TrajectoryConstructionChecks) {
    // Returns the text of the refusal, or "(built)" if construction succeeds. Only
    // std::invalid_argument is caught, so an exception of another type fails the test. The thread
    // is never started.
    auto message = [&](const json& actions, std::shared_ptr<PDOController> controller) {
        try {
            TrajectoryPlaybackThread t(transport.client(), od, transport.config(), "hand", 1, 0, actions, std::nullopt,
                                       1.0, std::move(controller));
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("(built)");
    };
    // This action has no name, so messages about it use "action_" and its position in the list.
    const json good = json::array({json{{"trajectory", Pose(20, 0)}}});
    EXPECT_EQ(message(good, nullptr), "pdo_controller is not set");
    EXPECT_EQ(message(json::array(), pdo), "action_sequence must be a non-empty list");
    // An empty list and a value that is not a list get the same message.
    EXPECT_EQ(message(json::object(), pdo), "action_sequence must be a non-empty list");
    EXPECT_EQ(message(json::array({good[0], 5}), pdo), "Action at index 1 must be a dictionary");
    EXPECT_EQ(message(json::array({json{{"name", "open"}}}), pdo), "Action 'open' missing required 'trajectory' field");
    EXPECT_EQ(message(json::array({json{{"trajectory", Pose(19, 0)}}}), pdo),
              "Action 'action_0' trajectory must be a list of 20 integers");
    json floats = good;
    // One fractional entry among twenty integers is enough to refuse the action; it is not
    // rounded.
    floats[0]["trajectory"][3] = 1.5;
    EXPECT_EQ(message(floats, pdo), "Action 'action_0' trajectory must be a list of 20 integers");
    EXPECT_EQ(message(good, pdo), "(built)");

    // The first action leaves out name and index and takes both from its position. The second
    // gives index 7 at position 1, which shows that a given index is kept.
    TrajectoryPlaybackThread t(transport.client(), od, transport.config(), "hand", 1, 0,
                               json::array({good[0], json{{"name", "b"}, {"index", 7}, {"trajectory", Pose(20, 1)}}}),
                               std::nullopt, 4.0, pdo);
    ASSERT_EQ(t.actions().size(), 2u);
    EXPECT_EQ(t.actions()[0].name, "action_0");
    EXPECT_EQ(t.actions()[0].index, 0);
    EXPECT_EQ(t.actions()[1].index, 7);
    EXPECT_DOUBLE_EQ(t.planner().step_angle_deg, 4.0);
}

// ---------------------------------------------------------------- demo

TEST(RecordedAngles, ConversionOfAngles) {
    // Angles are in radians, and 2 pi maps to 2147483647 counts. Pi gives 1073741823.5, rounded to
    // 1073741824. Entries 4, 8 and 12 change sign, while 0, 1 and 5 keep theirs.
    json frame = json::array();
    for (int i = 0; i < 20; ++i) frame.push_back(0.0);
    frame[0] = std::numbers::pi;
    frame[4] = std::numbers::pi;  // index finger, first joint
    frame[5] = 8.0;               // beyond 2 pi
    // The order matters: clamping -8.0 first would give -2147483648, and its negation, 2147483648,
    // does not fit in 32 bits. Negating first gives +8.0, which clamps to 2147483647.
    frame[8] = -8.0;              // negated, then clamped
    frame[12] = 8.0;              // negated: the lowest count, no overflow
    frame[1] = -8.0;
    const Pose p = RecordedAnglesPlaybackThread::convert_frame(frame);
    EXPECT_EQ(p[0], 1073741824);
    EXPECT_EQ(p[4], -1073741824);
    EXPECT_EQ(p[5], 2147483647);
    EXPECT_EQ(p[8], 2147483647);
    EXPECT_EQ(p[12], -2147483648LL);
    EXPECT_EQ(p[1], -2147483648LL);
    EXPECT_EQ(p[2], 0);
    try {
        RecordedAnglesPlaybackThread::convert_frame(json::array({1, 2, 3}));
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid frame: expected 20 angles, got 3");
    }
}

TEST(RecordedAngles, IntervalAndWaitAtSpeeds) {
    struct Row {
        double speed;
        std::int64_t interval_us, wait_ms;
    };
    // The interval is the base divided by the speed, with the fraction dropped and a floor of 1000
    // us: speed 3 gives 3333, while speed 20 would give 500 and is raised to 1000. The wait is
    // that interval in whole milliseconds, so 1250 us waits 1 ms.
    for (const Row& r : {Row{3, 3333, 3}, Row{0.3, 33333, 33}, Row{20, 1000, 1}, Row{1, 10000, 10}, Row{4, 2500, 2},
                         Row{8, 1250, 1}}) {
        const auto interval = RecordedAnglesPlaybackThread::interval_us(10000, r.speed);
        EXPECT_EQ(interval, r.interval_us) << r.speed;
        EXPECT_EQ(RecordedAnglesPlaybackThread::wait_ms(interval), r.wait_ms) << r.speed;
    }
    // 2.5 goes down to 2 and 3.5 goes up to 4; rounding halves up would turn the first into 3.
    EXPECT_EQ(RecordedAnglesPlaybackThread::wait_ms(2500), 2) << "halves to even";
    EXPECT_EQ(RecordedAnglesPlaybackThread::wait_ms(3500), 4);
}

struct DemoTest : PlaybackTest {
    // The base fixture is built first, so dir already has its value here. The folder itself
    // appears in SetUp, so files can be written from the test body on.
    fs::path demo = dir / "demo.json";
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // player opens it. A second call replaces the content.
    void write_demo(const json& doc) { std::ofstream(demo) << doc.dump(); }
    // Frame i holds angle * (i + 1) for all twenty joints, so the first frame equals angle itself.
    // At 0.1 the angles pass 2 pi from the 63rd frame and are clamped; the tests with long
    // recordings check timing and stops, not positions.
    static json frames(int n, double angle = 0.1) {
        json out = json::array();
        for (int i = 0; i < n; ++i) {
            json f = json::array();
            for (int j = 0; j < 20; ++j) f.push_back(angle * (i + 1));
            out.push_back(f);
        }
        return out;
    }
    // The player gets a plain pointer to the host, so the tests declare the host before the player
    // and it is destroyed after it.
    std::unique_ptr<RecordedAnglesPlaybackThread> player(const PlaybackHost* host, const std::string& hand,
                                                         std::optional<double> speed) {
        return std::make_unique<RecordedAnglesPlaybackThread>(host, pdo, "hand", demo, hand, 0x21, 0x00, speed,
                                                              10000.0);
    }
};

TEST_F(DemoTest, PlaysTheChosenHandWithSpeedTimeStamps) {
    // The hands differ in both frame count and angle, so playing the wrong one shows up in the
    // number of packets and in the positions.
    write_demo({{"left_angles", frames(6, 0.1)}, {"right_angles", frames(3, 0.2)}});
    FakeHost host;
    // The first frame's angle in counts: 0.1 rad is 0.1 / (2 pi) of
    // 2147483647, 34178263.76, rounded to 34178264; 0.2 rad 68356528.
    for (const auto& [hand, count, first] :
         {std::tuple{"Left", 6u, std::int32_t{34178264}}, std::tuple{"right", 3u, std::int32_t{68356528}},
          std::tuple{"", 3u, std::int32_t{68356528}}}) {
        Signals sig;
        auto t = player(&host, hand, 3.0);
        sig.attach(*t);
        t->start();
        ASSERT_TRUE(t->wait(20s));
        EXPECT_EQ(sig.finished.load(), 1) << hand;
        const auto packets = drain_pdo(count);
        ASSERT_EQ(packets.size(), count) << hand;
        // The shortened interval is added up frame by frame: the third packet is stamped 6666, not
        // the 6667 that rounding 2 * 10000 / 3 would give.
        for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(timestamp_of(packets[i]), i * 3333);
        EXPECT_EQ(position_of(packets[0], 0), first) << hand;
        EXPECT_EQ(position_of(packets[0], 4), -first) << hand;  // the index finger's first joint
    }
}

TEST_F(DemoTest, TimeStampsAtSlowAndFastSpeeds) {
    write_demo({{"left_angles", frames(4)}});
    FakeHost host;
    for (const auto& [speed, step] : {std::pair{0.3, 33333u}, std::pair{20.0, 1000u}}) {
        auto t = player(&host, "Left", speed);
        t->start();
        ASSERT_TRUE(t->wait(20s));
        const auto packets = drain_pdo(4);
        ASSERT_EQ(packets.size(), 4u) << speed;
        // At speed 20 the stamps follow the 1000 us floor and not the computed 500 us, so they
        // stay in step with the interval actually used.
        for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(timestamp_of(packets[i]), i * step) << speed;
    }
}

TEST_F(DemoTest, SpeedChangesApplyFromTheNextFrame) {
    write_demo({{"left_angles", frames(40)}});
    FakeHost host;
    auto t = player(&host, "Left", 0.0);
    EXPECT_DOUBLE_EQ(t->speed(), 1.0) << "0 becomes 1.0";
    // A negative speed does not take effect either; 1.0 stays in force.
    t->set_speed(-2);
    EXPECT_DOUBLE_EQ(t->speed(), 1.0);
    t->set_speed(20);
    t->start();
    // The first packet shows that playback is under way at speed 20, so the change below reaches a
    // running thread.
    ASSERT_TRUE(transport.next_pdo(10s).has_value());
    t->set_speed(0.5);
    ASSERT_TRUE(t->wait(20s));
    const auto packets = drain_pdo(39);  // 40 frames, the first taken above
    ASSERT_GE(packets.size(), 2u);
    // Which frame first sees the new speed depends on thread timing, so only the last gap is
    // checked: 10000 / 0.5 = 20000 us.
    const auto last = timestamp_of(packets.back());
    const auto before = timestamp_of(packets[packets.size() - 2]);
    EXPECT_EQ(last - before, 20000u) << "speed 0.5 doubles the base interval";
}

TEST_F(DemoTest, NotConnectedDisconnectedAndBadFiles) {
    write_demo({{"left_angles", frames(20)}});
    {
        FakeHost off(false);
        Signals sig;
        auto t = player(&off, "Left", 1.0);
        sig.attach(*t);
        t->start();
        ASSERT_TRUE(t->wait(20s));
        EXPECT_EQ(sig.error_list(),
                  std::vector<std::string>{"device is not connected, failed to start recorded angles playback"});
        // Here an error takes the place of `finished`, unlike in the trajectory player, where
        // `finished` follows the error.
        EXPECT_EQ(sig.finished.load(), 0);
        EXPECT_TRUE(drain_pdo(0).empty());
    }
    {
        FakeHost host;
        // The host reports a connection for four reads, one at the start and one before each of
        // three frames. The fifth read, before frame four, reports the loss, so exactly three
        // packets go out.
        host.disconnect_after = 4;  // start + 3 frames
        Signals sig;
        auto t = player(&host, "Left", 20.0);
        sig.attach(*t);
        t->start();
        ASSERT_TRUE(t->wait(20s));
        EXPECT_EQ(sig.error_list(), std::vector<std::string>{"device disconnected during playback"});
        EXPECT_EQ(sig.finished.load(), 0);
        EXPECT_EQ(drain_pdo(3).size(), 3u);
    }
    // Plays the document and returns the first error, or "(none)" if there was none. Each call has
    // its own host and signals, so errors do not carry over between calls.
    auto failure = [&](const json& doc, const std::string& hand) {
        write_demo(doc);
        FakeHost host;
        Signals sig;
        auto t = player(&host, hand, 20.0);
        sig.attach(*t);
        t->start();
        t->wait(20s);
        const auto e = sig.error_list();
        return e.empty() ? std::string("(none)") : e[0];
    };
    // A missing key and an empty list lead to the same message, which names the key in lower case
    // however the hand was written.
    EXPECT_EQ(failure({{"left_angles", frames(2)}}, "Right"),
              "Invalid angles json: missing or empty 'right_angles' in " + demo.string());
    EXPECT_EQ(failure({{"left_angles", json::array()}}, "left"),
              "Invalid angles json: missing or empty 'left_angles' in " + demo.string());
    json mixed = frames(2);
    // A frame of the wrong type is reported with its position, 1 here, while a list of the wrong
    // length is reported with its angle count.
    mixed[1] = json{{"a", 1}};
    EXPECT_EQ(failure({{"left_angles", mixed}}, "Left"), "Invalid frame 1: expected list, got dict");
    mixed[1] = json::array({0.1, 0.2});
    EXPECT_EQ(failure({{"left_angles", mixed}}, "Left"), "Invalid frame: expected 20 angles, got 2");
    EXPECT_TRUE(log->contains("Recorded angles playback error: Invalid frame"));
    drain_pdo(0);

    try {
        RecordedAnglesPlaybackThread t(nullptr, nullptr, "hand", demo, "Left", 1, 0);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "pdo_controller is not set");
    }
}

TEST_F(DemoTest, StopEndsWithFinished) {
    // 500 frames at 10 ms apart last about 5 s, so the stop after the first packet comes long
    // before the natural end.
    write_demo({{"left_angles", frames(500)}});
    FakeHost host;
    Signals sig;
    auto t = player(&host, "Left", 1.0);
    sig.attach(*t);
    t->start();
    ASSERT_TRUE(transport.next_pdo(10s).has_value());
    t->stop_execution();
    ASSERT_TRUE(t->wait(20s));
    EXPECT_EQ(sig.finished.load(), 1);
    EXPECT_EQ(log->count(LogLevel::Info, "Recorded angles playback stopped by user"), 1);
}

// ---------------------------------------------------------------- glove replay

TEST_F(PlaybackTest, GloveReplaySendsEveryLineAndCallsTheCallback) {
    const fs::path file = dir / "trajectory_payload.log";
    // Two payload lines with an empty line and a line of blanks between them. The blank ones are
    // skipped, so two packets are expected. The marker line is replayed like any other and arrives
    // with its leading FF.
    std::ofstream(file) << payload_log_line(pack_step_point_to_pdo(Pose(20, 5), {0x21}, {0}, 0)) << "\n   \n"
                        << payload_log_line(payload_marker_packet());
    std::atomic<int> called{0};
    Signals sig;
    // The callback and the slots refer to locals declared before the thread, so these still exist
    // when they are called.
    GlovePlaybackThread t(transport.client(), od, transport.config(), "hand", 0x21, file, [&] { ++called; });
    sig.attach(t);
    t.start();
    ASSERT_TRUE(t.wait(20s));
    const auto packets = drain_pdo(2);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(position_of(packets[0], 19), 5);
    EXPECT_EQ(packets[1][0], 0xFF);
    EXPECT_EQ(called.load(), 1);
    EXPECT_EQ(sig.finished.load(), 0) << "the callback replaces the signal";

    GlovePlaybackThread plain(transport.client(), od, transport.config(), "hand", 0x21, file);
    Signals sig2;
    sig2.attach(plain);
    plain.start();
    ASSERT_TRUE(plain.wait(20s));
    EXPECT_EQ(sig2.finished.load(), 1);
    // A playback object runs once; starting it again throws, even after the first run has ended.
    EXPECT_THROW(plain.start(), std::logic_error);
}

// ---------------------------------------------------------------- shipped files

TEST(ShippedFiles, TwelveTrajectoryFilesOfTwentyModestTargets) {
    const fs::path folder = fs::path(KELO_SOURCE_DIR) / "config" / "traject_json";
    const std::vector<std::string> names = {
        "initial_pose", "top_pinch_sequence", "fist",       "OK",          "peace",           "thumb_up",
        "index_pinch",  "middle_pinch",       "ring_pinch", "pinky_pinch", "glove_pose_left", "glove_pose_right"};
    // Counts per degree, about 5965232. The 30-degree limit below is therefore about 178956970
    // counts.
    const double per_degree = 2147483647.0 / 360.0;
    for (const auto& name : names) {
        std::ifstream in(folder / (name + ".json"));
        // Stops at a missing file, naming it, before the parser is given an unreadable stream.
        ASSERT_TRUE(in) << name;
        const json doc = json::parse(in);
        const int total = doc["data_format"]["total_actions"].get<int>();
        ASSERT_GE(total, 1) << name;
        for (int i = 0; i < total; ++i) {
            // Two lookups lead to a pose: the action's number, written as a string key, gives its
            // name, and the name gives the list of targets.
            const std::string action = doc["finger_action"][std::to_string(i)].get<std::string>();
            const auto& t = doc["trajectory_points"][action];
            ASSERT_EQ(t.size(), 20u) << name << " " << action;
            for (const auto& v : t) {
                // The trajectory player refuses targets that are not integers, so a file with a
                // fractional value could not be played.
                ASSERT_TRUE(v.is_number_integer());
                EXPECT_LE(std::abs(v.get<double>()) / per_degree, 30.0 + 1e-6) << name;
            }
        }
    }
}

TEST(ShippedFiles, DemoHasBothHandsAsShortSmoothLoops) {
    std::ifstream in(fs::path(KELO_SOURCE_DIR) / "config" / "traject_json" / "demo_record_angles.json");
    ASSERT_TRUE(in);
    const json doc = json::parse(in);
    for (const char* key : {"left_angles", "right_angles"}) {
        const auto& frames = doc[key];
        // At 50 or more the size is also not zero, so the modulo below is valid.
        ASSERT_GE(frames.size(), 50u) << key;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            ASSERT_EQ(frames[i].size(), 20u);
            // The index wraps, so the last frame is compared with the first and a jump at the
            // loop's seam is caught too.
            const auto& next = frames[(i + 1) % frames.size()];
            for (std::size_t j = 0; j < 20; ++j) {
                // Angles are in radians: 0.6 is about 34 degrees, and the 0.05 allowed between
                // neighbouring frames is about 3 degrees.
                EXPECT_LE(std::abs(frames[i][j].get<double>()), 0.6);
                EXPECT_LE(std::abs(frames[i][j].get<double>() - next[j].get<double>()), 0.05) << "smooth, looping";
            }
        }
    }
}

// A playback that runs until it is asked to stop.
class UntilStopped : public PlaybackThread {
public:
    // The thread has to end here, while this class is still whole. By the time the base destructor
    // runs, `started` is gone and run() no longer refers to this class.
    ~UntilStopped() override { shutdown(); }
    std::atomic<bool> started{false};

protected:
    void run() override {
        // Set from inside run(), so a test that sees it knows the thread has entered its loop,
        // which start() returning does not prove.
        started = true;
        while (!stop_requested()) pause_for(std::chrono::seconds(1));
    }
};

TEST(PlaybackRegistry, StopAllEndsEveryRunningPlayback) {
    UntilStopped a;
    UntilStopped b;
    UntilStopped never_started;
    a.start();
    b.start();
    // The deadline keeps a thread that never starts from hanging the test; the assertion below
    // then reports it.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!(a.started && b.started) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(a.started && b.started);
    // Three objects exist but two were started, so the count covers running playbacks and not
    // constructed ones.
    EXPECT_EQ(PlaybackThread::running_count(), 2);
    PlaybackThread::stop_all();
    // There is no wait() in between: stop_all() has to return only after the threads have ended,
    // not merely ask them to stop.
    EXPECT_FALSE(a.is_running());
    EXPECT_FALSE(b.is_running());
    EXPECT_EQ(PlaybackThread::running_count(), 0);
}

}  // namespace
