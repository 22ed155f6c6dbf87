// The top panel's trajectory slots against the recording hub client: the
// selection dialog and its finger choice, the sequences and their numbering,
// the failure boxes, the refusal of a second start, the packets a trajectory
// and a replay send (captured on the PDO channel's socket) and the end step.
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "control/pdo_controller.h"
#include "control/playback_threads.h"
#include "control/points_planner.h"
#include "panels/top/trajectory_files.h"
#include "top_panel_fixture.h"

namespace top_test {
namespace {

namespace fs = std::filesystem;

QString trajectory_text(const char* key) {
    return QString::fromStdString(global_config().language_formatter().get_text(key));
}

// Twenty targets; `moved` adds `delta` counts to one joint of `base`.
Pose pose_of(std::int64_t base, std::size_t moved = 0, std::int64_t delta = 0) {
    Pose p;
    for (std::size_t i = 0; i < kPoseJoints; ++i) p.push_back(base + static_cast<std::int64_t>(i) * 1000);
    p[moved] += delta;
    return p;
}

// A trajectory file of named actions, in playing order.
std::string trajectory_file(const std::vector<std::pair<std::string, Pose>>& actions) {
    nlohmann::json names = nlohmann::json::object();
    nlohmann::json points = nlohmann::json::object();
    for (std::size_t i = 0; i < actions.size(); ++i) {
        names[std::to_string(i)] = actions[i].first;
        points[actions[i].first] = actions[i].second;
    }
    return nlohmann::json{
        {"finger_action", names}, {"data_format", {{"total_actions", actions.size()}}}, {"trajectory_points", points}}
        .dump();
}

constexpr std::int64_t kDegree = 5965232;  // counts, a little under one degree

struct TrajectoryHandlers : TopPanelFixture {
    fs::path base;
    TopPanelHandlers* h = nullptr;
    const Pose start = pose_of(0);

    void SetUp() override {
        TopPanelFixture::SetUp();
        base = dir.path() / "install";
        // The installed layout: files and payload log under the test's folder.
        const ResourceLayout layout{true, base, dir.path() / "cwd"};
        h = top->handler;
        h->resource_layout = [layout] { return layout; };
        open_datagram_link();
        // The joints' reported positions, from which a trajectory plans.
        for (int f = 1; f <= 5; ++f)
            for (int j = 1; j <= 4; ++j)
                reply(joint(f, j) + " Position Actual Value", OdValue(start[(f - 1) * 4 + (j - 1)]));
    }

    void TearDown() override {
        if (h && h->trajectory_thread) {
            h->trajectory_thread->stop_execution();
            h->trajectory_thread->wait();
        }
        TopPanelFixture::TearDown();
    }

    fs::path write_trajectory(const std::string& file, const std::vector<std::pair<std::string, Pose>>& actions) {
        const fs::path p = base / "config" / "traject_json" / file;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << trajectory_file(actions);
        return p;
    }
    fs::path payload_log() const { return base / "config" / "trajectory_payload.log"; }

    // The trajectory thread started last.
    const TrajectoryPlaybackThread& played() const {
        const auto* t = dynamic_cast<const TrajectoryPlaybackThread*>(h->trajectory_thread);
        if (!t) throw std::runtime_error("no trajectory thread was started");
        return *t;
    }

    // Waits until the trajectory thread has ended and its end step ran.
    void wait_trajectory_end() {
        ASSERT_NE(h->trajectory_thread, nullptr);
        ASSERT_TRUE(h->trajectory_thread->wait(std::chrono::milliseconds(30000)));
        ASSERT_TRUE(panel_test::wait_until([&] { return log->contains("Trajectory execution completed"); }));
    }

    // Every PDO datagram sent so far: a marker packet is sent last and
    // waited for, so that every earlier one has arrived.
    std::vector<Bytes> pdo_datagrams_until_marker() {
        const Bytes marker = {0xEE, 0xEE, 0xEE};
        h->pdo_controller->write_pdo("hand", std::span<const std::uint8_t>(marker));
        std::vector<Bytes> got;
        EXPECT_TRUE(panel_test::wait_until([&] {
            got = pdo.datagrams();
            return std::find(got.begin(), got.end(), marker) != got.end();
        }));
        got.erase(std::find(got.begin(), got.end(), marker), got.end());
        return got;
    }

    // The packets a trajectory through these targets sends when every
    // action starts from the cached pose `from` (nothing here moves it).
    static std::vector<Bytes> planned_packets(const Pose& from, const std::vector<Pose>& targets, double step) {
        std::vector<Bytes> out;
        PointsPlanner planner(step);
        std::uint64_t stamp = 0;
        for (const auto& target : targets) {
            for (const auto& point : planner.get_step_points(from, target)) {
                out.push_back(pack_step_point_to_pdo(point, {1}, {0}, stamp));
                stamp += 10000;
            }
        }
        return out;
    }

    int demo_finished_count = 0;
    void count_demo_finished() {
        QObject::connect(h, &TopPanelHandlers::demo_finished, h, [this] { ++demo_finished_count; });
    }
};

// ---------------------------------------------------------------- dialog

TEST_F(TrajectoryHandlers, DialogShowsTheModesAndTheFingersAndKeepsTheChoice) {
    h->ring_enabled_flag = true;
    boxes.dialog_answers.push_back([&](QDialog& d) {
        EXPECT_EQ(d.parent(), top);
        EXPECT_TRUE(d.isModal());
        EXPECT_EQ(d.size(), QSize(500, 300));
        std::vector<QString> labels;
        for (auto* l : d.findChildren<QLabel*>()) {
            labels.push_back(l->text());
            EXPECT_EQ(l->alignment(), Qt::AlignCenter);
        }
        EXPECT_EQ(labels,
                  (std::vector<QString>{trajectory_text("select_trajectory_mode"), trajectory_text("select_finger")}));
        std::vector<QString> buttons;
        for (auto* b : d.findChildren<QPushButton*>()) buttons.push_back(b->text());
        EXPECT_EQ(buttons, (std::vector<QString>{trajectory_text("full_sequence"), trajectory_text("hook_index")}));
        std::vector<std::pair<QString, bool>> fingers;
        for (auto* c : d.findChildren<QCheckBox*>()) fingers.emplace_back(c->text(), c->isChecked());
        const std::vector<std::pair<QString, bool>> expected = {{trajectory_text("index"), false},
                                                                {trajectory_text("middle"), false},
                                                                {trajectory_text("ring"), true},
                                                                {trajectory_text("pinky"), false}};
        EXPECT_EQ(fingers, expected);
        d.show();
        panel_test::save_screenshot(&d, "top-trajectory-dialog");
        // The user picks the pinky and closes the dialog.
        d.findChild<QCheckBox*>("pinky_checkbox")->click();
        return int(QDialog::Rejected);
    });
    h->on_trajectory_triggered();
    ASSERT_EQ(boxes.dialog_titles, std::vector<QString>{trajectory_text("trajectory_selection")});
    EXPECT_TRUE(h->pinky_enabled_flag);
    EXPECT_FALSE(h->ring_enabled_flag);
    EXPECT_TRUE(logged("pinky: enable"));

    // Opened again: the boxes show the choice that outlived the dialog.
    boxes.dialog_answers.push_back([&](QDialog& d) {
        EXPECT_TRUE(d.findChild<QCheckBox*>("pinky_checkbox")->isChecked());
        EXPECT_FALSE(d.findChild<QCheckBox*>("ring_checkbox")->isChecked());
        return int(QDialog::Rejected);
    });
    h->on_trajectory_triggered();
    EXPECT_EQ(boxes.dialog_titles.size(), 2u);
    EXPECT_EQ(h->index_checkbox, nullptr);  // the boxes went with the dialog
}

TEST_F(TrajectoryHandlers, AtMostOneFingerIsChosen) {
    struct Case {
        std::vector<const char*> clicks;
        std::array<bool, 4> flags;  // index, middle, ring, pinky
        // One line per click: a tick does not log the boxes it clears.
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {{"index"}, {true, false, false, false}, {"index: enable"}},
        {{"index", "middle"}, {false, true, false, false}, {"index: enable", "middle: enable"}},
        {{"ring", "pinky", "index"}, {true, false, false, false}, {"ring: enable", "pinky: enable", "index: enable"}},
        {{"middle", "middle"}, {false, false, false, false}, {"middle: enable", "middle: disable"}},
        {{}, {false, false, false, false}, {}},
    };
    const char* names[] = {"index", "middle", "ring", "pinky"};
    for (const auto& c : cases) {
        h->index_enabled_flag = h->middle_enabled_flag = h->ring_enabled_flag = h->pinky_enabled_flag = false;
        log->clear();
        boxes.dialog_answers.push_back([&](QDialog& d) {
            for (const char* finger : c.clicks)
                d.findChild<QCheckBox*>(QString::fromLatin1(finger) + "_checkbox")->click();
            // The boxes show the flags.
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(d.findChild<QCheckBox*>(QString::fromLatin1(names[i]) + "_checkbox")->isChecked(), c.flags[i])
                    << names[i];
            return int(QDialog::Rejected);
        });
        h->on_trajectory_triggered();
        const std::array<bool, 4> flags = {h->index_enabled_flag, h->middle_enabled_flag, h->ring_enabled_flag,
                                           h->pinky_enabled_flag};
        EXPECT_EQ(flags, c.flags) << c.clicks.size();
        std::vector<std::string> lines;
        for (const auto& m : log->messages())
            if (m.ends_with(": enable") || m.ends_with(": disable")) lines.push_back(m);
        EXPECT_EQ(lines, c.lines);
    }
}

// A button starts its sequence and the dialog stays open; the single
// trajectory plays the chosen finger's file, and its packets are the plan
// from the reported pose at one degree per step.
TEST_F(TrajectoryHandlers, HookIndexPlaysTheChosenFingersPinchAsPlannedPackets) {
    const Pose target = pose_of(0, 9, 3 * kDegree);
    write_trajectory("middle_pinch.json", {{"middle_pinch", target}});
    write_trajectory("index_pinch.json", {{"index_pinch", pose_of(0, 5, 2 * kDegree)}});
    h->middle_enabled_flag = true;
    count_demo_finished();
    boxes.dialog_answers.push_back([&](QDialog& d) {
        d.show();
        d.findChild<QPushButton*>("hook_index_btn")->click();
        EXPECT_TRUE(d.isVisible());
        EXPECT_EQ(d.result(), 0);
        EXPECT_EQ(h->trajectory_mode, "single");
        return int(QDialog::Rejected);
    });
    h->on_trajectory_triggered();
    ASSERT_NE(h->trajectory_thread, nullptr);
    wait_trajectory_end();
    EXPECT_EQ(played().actions().size(), 1u);
    EXPECT_EQ(played().actions()[0].name, "middle_pinch");
    EXPECT_EQ(played().planner().step_angle_deg, 1.0);

    const auto expected = planned_packets(start, {target}, 1.0);
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(pdo_datagrams_until_marker(), expected);
    // The payload log holds them, then the action's marker.
    std::ifstream in(payload_log());
    std::ostringstream text_stream;
    text_stream << in.rdbuf();
    const std::string text = text_stream.str();
    std::string lines;
    for (const auto& p : expected) lines += payload_log_line(p);
    EXPECT_EQ(text, lines + payload_log_line(payload_marker_packet()));
    EXPECT_EQ(h->output_file_path, payload_log());
    // The end step: back to "full", no demo end step.
    EXPECT_EQ(h->trajectory_mode, "full");
    EXPECT_EQ(demo_finished_count, 0);
    EXPECT_TRUE(boxes.messages.empty());
}

TEST_F(TrajectoryHandlers, FullSequencePlaysElevenFilesNumberedAcrossThem) {
    const std::vector<std::string> files = {"initial_pose.json", "top_pinch_sequence.json", "initial_pose.json",
                                            "fist.json",         "initial_pose.json",       "OK.json",
                                            "peace.json",        "initial_pose.json",       "fist.json",
                                            "thumb_up.json",     "initial_pose.json"};
    for (const auto& f : files) {
        if (f == "top_pinch_sequence.json")
            write_trajectory(f, {{"pinch_a", start}, {"pinch_b", start}});
        else
            write_trajectory(f, {{f.substr(0, f.find('.')), start}});
    }
    boxes.dialog_answers.push_back([&](QDialog& d) {
        d.findChild<QPushButton*>("full_sequence_btn")->click();
        return int(QDialog::Rejected);
    });
    h->on_trajectory_triggered();
    ASSERT_NE(h->trajectory_thread, nullptr);
    // Only the list is looked at: the run (a second between actions) is stopped.
    h->trajectory_thread->stop_execution();
    std::vector<std::pair<std::int64_t, std::string>> got;
    for (const auto& a : played().actions()) got.emplace_back(a.index, a.name);
    const std::vector<std::pair<std::int64_t, std::string>> expected = {
        {0, "initial_pose"}, {1, "pinch_a"},      {2, "pinch_b"},   {3, "initial_pose"},
        {4, "fist"},         {5, "initial_pose"}, {6, "OK"},        {7, "peace"},
        {8, "initial_pose"}, {9, "fist"},         {10, "thumb_up"}, {11, "initial_pose"}};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(played().planner().step_angle_deg, 4.0);
    EXPECT_EQ(h->trajectory_mode, "full");
    EXPECT_TRUE(log->contains("Loaded 12 total actions from 11 trajectory files"));
    EXPECT_TRUE(log->contains("Starting trajectory execution with 12 actions"));
}

// The glove sequence: the initial pose, then the pose of the reported hand,
// numbered across both files; its end step hands over to the demo's.
TEST_F(TrajectoryHandlers, GloveSequencePlaysBothPosesAndEndsWithTheDemoEndStep) {
    const Pose initial = pose_of(0, 0, kDegree);
    const Pose glove = pose_of(0, 0, 2 * kDegree);
    write_trajectory("initial_pose.json", {{"initial", initial}});
    write_trajectory("glove_pose_left.json", {{"glove_left", glove}});
    write_trajectory("glove_pose_right.json", {{"glove_right", pose_of(0, 3, kDegree)}});
    top->manager->handedness = "Left";
    count_demo_finished();
    h->trajectory_mode = "glove";
    h->_execute_trajectory_sequence("glove");
    ASSERT_NE(h->trajectory_thread, nullptr);
    EXPECT_EQ(played().actions()[0].index, 0);
    EXPECT_EQ(played().actions()[1].index, 1);
    EXPECT_EQ(played().actions()[1].name, "glove_left");
    wait_trajectory_end();
    EXPECT_EQ(demo_finished_count, 1);
    EXPECT_EQ(h->trajectory_mode, "full");
    // Both actions plan from the cached pose (which this test does not
    // move); the time stamps go on across actions.
    const auto expected = planned_packets(start, {initial, glove}, 1.0);
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(pdo_datagrams_until_marker(), expected);
}

// ---------------------------------------------------------------- failures

TEST_F(TrajectoryHandlers, SequencesThatCannotBeBuiltShowTheStartFailedBox) {
    write_trajectory("initial_pose.json", {{"initial", start}});
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string mode;
        std::string detail_start;
    };
    const std::vector<Case> cases = {
        {"missing file", [] {}, "single", "Trajectory file 'index_pinch.json' not found. Expected locations:"},
        {"glove before the handedness", [&] { top->manager->handedness = std::nullopt; }, "glove",
         "no glove pose for the hand's handedness 'R/L'"},
        {"glove with R/L", [&] { top->manager->handedness = "R/L"; }, "glove",
         "no glove pose for the hand's handedness 'R/L'"},
        {"invalid JSON",
         [&] { std::ofstream(base / "config" / "traject_json" / "index_pinch.json") << "{\"finger_action\":"; },
         "single", (base / "config" / "traject_json" / "index_pinch.json").string() + ": "},
        {"rpdo id no byte",
         [&] {
             config->update("comm", {{"rpdo_id_csp", ConfigValue(300)}});
         },
         "full", "rpdo_id_csp 300 is not a byte"},
    };
    for (const auto& c : cases) {
        boxes.messages.clear();
        log->clear();
        c.arrange();
        h->_execute_trajectory_sequence(c.mode);
        ASSERT_EQ(boxes.messages.size(), 1u) << c.what;
        EXPECT_EQ(boxes.messages[0].icon, QMessageBox::Critical) << c.what;
        EXPECT_EQ(boxes.messages[0].title, trajectory_text("error")) << c.what;
        const QString prefix = trajectory_text("start_glove_replay_failed") + ": ";
        EXPECT_TRUE(boxes.messages[0].text.startsWith(prefix + QString::fromStdString(c.detail_start)))
            << c.what << ": " << boxes.messages[0].text.toStdString();
        EXPECT_TRUE(logged("create trajectory thread failed: ")) << c.what;
        EXPECT_EQ(h->trajectory_thread, nullptr) << c.what;
    }
    EXPECT_TRUE(pdo_datagrams_until_marker().empty());
}

TEST_F(TrajectoryHandlers, ASequenceWithoutActionsIsRefusedWithoutABox) {
    std::ofstream(write_trajectory("index_pinch.json", {})) << R"({"data_format":{"total_actions":0}})";
    h->_execute_trajectory_sequence("single");
    EXPECT_TRUE(log->contains("Error starting trajectory: action_sequence must be a non-empty list", LogLevel::Error));
    EXPECT_TRUE(boxes.messages.empty());
    EXPECT_EQ(h->trajectory_thread, nullptr);
}

TEST_F(TrajectoryHandlers, ASecondStartWhileOnePlaysGetsTheTrajectoryRunningBox) {
    // Ninety steps of 10 ms: it plays while the second start comes.
    write_trajectory("index_pinch.json", {{"far", pose_of(0, 4, 90 * kDegree)}});
    h->_execute_trajectory_sequence("single");
    ASSERT_NE(h->trajectory_thread, nullptr);
    PlaybackThread* first = h->trajectory_thread;
    ASSERT_TRUE(first->is_running());
    h->_execute_trajectory_sequence("single");
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_EQ(boxes.messages[0].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes.messages[0].title, "trajectory running");
    EXPECT_EQ(boxes.messages[0].text, "Trajectory is already running, skipping start request");
    EXPECT_TRUE(log->contains("Trajectory is already running, skipping start request", LogLevel::Warning));
    EXPECT_EQ(h->trajectory_thread, first);

    // Once it ended, the next start replaces it.
    first->stop_execution();
    wait_trajectory_end();
    h->_execute_trajectory_sequence("single");
    EXPECT_NE(h->trajectory_thread, nullptr);
    EXPECT_TRUE(log->contains("Disconnecting signals from previous trajectory thread (keeping thread alive)"));
    EXPECT_EQ(boxes.messages.size(), 1u);
}

// The thread's end arrives once its run has returned: the end step finds it
// ended (no wait on the GUI thread), and a start made right after is taken.
TEST_F(TrajectoryHandlers, AStartRightAfterTheEndIsTaken) {
    write_trajectory("index_pinch.json", {{"pinch", pose_of(0, 4, kDegree)}});
    h->_execute_trajectory_sequence("single");
    PlaybackThread* first = h->trajectory_thread;
    ASSERT_NE(first, nullptr);
    int running_at_end = -1;
    // Queued after the handler's own end step.
    QObject::connect(first, &PlaybackThread::finished, h, [&] {
        running_at_end = first->is_running() ? 1 : 0;
        h->_execute_trajectory_sequence("single");
    });
    ASSERT_TRUE(panel_test::wait_until([&] { return h->trajectory_thread != first; }, 30000));
    EXPECT_EQ(running_at_end, 0);
    EXPECT_TRUE(log->contains("Trajectory execution completed"));
    EXPECT_FALSE(log->contains("Waiting for trajectory thread to finish..."));
    EXPECT_TRUE(boxes.messages.empty()) << "no \"trajectory running\" box";
    ASSERT_TRUE(h->trajectory_thread->wait(std::chrono::milliseconds(30000)));
}

// An error of the trajectory thread (here: no reported position yet) shows
// the playback error box; the end step follows as after any run.
TEST_F(TrajectoryHandlers, APlaybackErrorShowsThePlaybackFailedBox) {
    write_trajectory("index_pinch.json", {{"pinch", pose_of(0, 4, kDegree)}});
    od_adapter->clear_value_by_name("F3J2 Position Actual Value");
    h->_execute_trajectory_sequence("single");
    wait_trajectory_end();
    ASSERT_TRUE(panel_test::wait_until([&] { return !boxes.messages.empty(); }));
    EXPECT_EQ(boxes.messages[0].icon, QMessageBox::Critical);
    EXPECT_EQ(boxes.messages[0].title, trajectory_text("error"));
    EXPECT_TRUE(boxes.messages[0].text.startsWith(trajectory_text("glove_replay_failed") +
                                                  ": current position unknown for "
                                                  "joints F3J2"))
        << boxes.messages[0].text.toStdString();
    EXPECT_TRUE(pdo_datagrams_until_marker().empty());

    boxes.messages.clear();
    h->_on_playback_error("device disconnected during playback");
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_EQ(boxes.messages[0].text, trajectory_text("glove_replay_failed") + ": device disconnected during playback");
}

// A thread whose signals were disconnected (replaced, or stopped at a
// disconnect) reaches neither the end step nor the box, even with calls
// already queued.
TEST_F(TrajectoryHandlers, CallsQueuedBeforeTheThreadWasDisconnectedAreDropped) {
    write_trajectory("index_pinch.json", {{"pinch", pose_of(0, 4, kDegree)}});
    h->_execute_trajectory_sequence("single");
    wait_trajectory_end();
    PlaybackThread* t = h->trajectory_thread;
    const auto emit_late = [t] {
        std::thread([t] {
            emit t->finished();
            emit t->error("late");
        }).join();
    };
    // Still connected: both queued calls arrive.
    log->clear();
    emit_late();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(log->count("Trajectory execution finished"), 1u);
    EXPECT_EQ(boxes.messages.size(), 1u);
    // Disconnected after the calls were queued: dropped.
    log->clear();
    boxes.messages.clear();
    emit_late();
    QObject::disconnect(t, nullptr, h, nullptr);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(log->count("Trajectory execution finished"), 0u);
    EXPECT_TRUE(boxes.messages.empty());
}

TEST_F(TrajectoryHandlers, EndStepHandsOverToTheDemoEndStepOnlyAfterDemoAndGlove) {
    count_demo_finished();
    const std::vector<std::pair<std::string, int>> cases = {{"full", 0}, {"single", 0}, {"demo", 1}, {"glove", 1}};
    for (const auto& [mode, emitted] : cases) {
        demo_finished_count = 0;
        h->trajectory_mode = mode;
        h->_on_trajectory_finished();
        EXPECT_EQ(demo_finished_count, emitted) << mode;
        EXPECT_EQ(h->trajectory_mode, "full") << mode;
    }
}

// ---------------------------------------------------------------- replay

TEST_F(TrajectoryHandlers, ReplaySendsEveryLineOfThePayloadLogAsOneDatagram) {
    // First use: the log is created empty and a replay sends nothing.
    ASSERT_FALSE(fs::exists(payload_log()));
    h->on_glove_replay_triggered();
    ASSERT_NE(h->glove_replay_thread, nullptr);
    ASSERT_TRUE(h->glove_replay_thread->wait(std::chrono::milliseconds(10000)));
    EXPECT_TRUE(fs::exists(payload_log()));
    EXPECT_TRUE(logged("Using trajectory payload log path: " + payload_log().string()));
    EXPECT_TRUE(pdo_datagrams_until_marker().empty());
    pdo.clear();

    // Two packets and a marker, with an empty line between: three datagrams.
    const Bytes a = pack_step_point_to_pdo(pose_of(7), {1}, {0}, 0);
    const Bytes b = pack_step_point_to_pdo(pose_of(8), {1}, {0}, 10000);
    std::ofstream(payload_log()) << payload_log_line(a) << "\n"
                                 << payload_log_line(b) << payload_log_line(payload_marker_packet());
    h->on_glove_replay_triggered();
    ASSERT_TRUE(h->glove_replay_thread->wait(std::chrono::milliseconds(10000)));
    EXPECT_EQ(pdo_datagrams_until_marker(), (std::vector<Bytes>{a, b, payload_marker_packet()}));
    EXPECT_TRUE(boxes.messages.empty());
}

// One stream at a time: a replay while a trajectory plays, a trajectory
// while a replay plays and a second replay are refused with the guard's box;
// nothing of the refused kind starts.
TEST_F(TrajectoryHandlers, AStreamStartWhileAnotherPlaysIsRefused) {
    write_trajectory("index_pinch.json", {{"far", pose_of(0, 4, 90 * kDegree)}});
    // A payload log that replays for about five seconds.
    {
        std::ofstream out(payload_log());
        for (int i = 0; i < 500; ++i) out << payload_log_line(pack_step_point_to_pdo(start, {1}, {0}, 0));
    }
    const auto expect_refused = [&](const char* what) {
        ASSERT_EQ(boxes.messages.size(), 1u) << what;
        EXPECT_EQ(boxes.messages[0].icon, QMessageBox::Warning) << what;
        EXPECT_EQ(boxes.messages[0].title, trajectory_text("warning")) << what;
        EXPECT_NE(boxes.messages[0].title, "trajectory running") << what;
        boxes.messages.clear();
    };

    // A replay while the trajectory plays.
    h->_execute_trajectory_sequence("single");
    ASSERT_NE(h->trajectory_thread, nullptr);
    ASSERT_TRUE(h->trajectory_thread->is_running());
    h->on_glove_replay_triggered();
    expect_refused("replay during a trajectory");
    EXPECT_EQ(h->glove_replay_thread, nullptr);
    h->trajectory_thread->stop_execution();
    wait_trajectory_end();

    // A trajectory, and a second replay, while a replay plays.
    h->on_glove_replay_triggered();
    ASSERT_NE(h->glove_replay_thread, nullptr);
    PlaybackThread* replay = h->glove_replay_thread;
    ASSERT_TRUE(replay->is_running());
    PlaybackThread* ended_trajectory = h->trajectory_thread;
    h->_execute_trajectory_sequence("single");
    expect_refused("trajectory during a replay");
    EXPECT_EQ(h->trajectory_thread, ended_trajectory);
    EXPECT_FALSE(ended_trajectory->is_running());
    h->on_glove_replay_triggered();
    expect_refused("second replay");
    EXPECT_EQ(h->glove_replay_thread, replay);
    replay->stop_execution();
    EXPECT_TRUE(replay->wait(std::chrono::milliseconds(10000)));
}

}  // namespace
}  // namespace top_test
