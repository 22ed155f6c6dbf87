// The demo and the glove pose against the recording hub: the preamble's
// commands and pauses in order, the 3-second box, the stop click with its end
// step, the speed slider, a start while disconnected, and the refusal while
// another stream plays. The demo's packets reach the recording channel.
#include <QSlider>

#include <fstream>

#include <nlohmann/json.hpp>

#include "control/pdo_controller.h"
#include "control/playback_threads.h"
#include "control/universal_callback_manager.h"
#include "panels/finger/finger_panel.h"
#include "panels/top/trajectory_files.h"
#include "streams_fixture.h"

namespace top_test {
namespace {

// An SDO write request of the HMI: (index, subindex, value).
struct DemoWrite {
    int index = 0;
    int subindex = 0;
    std::int64_t value = 0;
    bool operator==(const DemoWrite&) const = default;
};

std::optional<DemoWrite> as_write(const Bytes& d) {
    if (d.size() < 7 || (d[0] != 0x60 && d[0] != 0x62 && d[0] != 0x64)) return std::nullopt;
    const std::size_t n = d[0] == 0x60 ? 1 : d[0] == 0x62 ? 2 : 4;
    if (d.size() < 6 + n) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t b = 0; b < n; ++b) v |= static_cast<std::uint64_t>(d[6 + b]) << (8 * b);
    std::int64_t value = static_cast<std::int64_t>(v);
    if (n == 4) value = static_cast<std::int32_t>(v);
    return DemoWrite{(d[1] << 8) | d[2], d[3], value};
}

struct DemoTest : StreamsTest {
    // The pauses the preamble asked for, and the HMI's SDO writes sent before
    // each (split by a marker read sent from inside the pause).
    std::vector<std::chrono::milliseconds> pauses;
    double clock = 1.8e9;  // wall-clock seconds the 3-second check sees

    void SetUp() override {
        StreamsTest::SetUp();
        top->handler->gui_wait = [this](std::chrono::milliseconds ms) {
            pauses.push_back(ms);
            send_sdo_marker(static_cast<int>(pauses.size()));
        };
        top->handler->wall_seconds = [this] { return clock; };
    }

    static Bytes marker(int n) { return read_request(0xFFFF, 0xF0 + n); }
    void send_sdo_marker(int n) {
        top->controller->motor_read_index("hand", 0xFFFF, static_cast<std::uint8_t>(0xF0 + n));
    }

    // The SDO writes of every stretch between the markers 1..n, once all have arrived.
    std::vector<std::vector<DemoWrite>> writes_between_pauses(int n) {
        std::vector<Bytes> got;
        EXPECT_TRUE(panel_test::wait_until([&] {
            got = sdo.datagrams();
            return std::find(got.begin(), got.end(), marker(n)) != got.end();
        }));
        std::vector<std::vector<DemoWrite>> out(1);
        for (const auto& d : got) {
            if (d.size() == 6 && d[0] == 0x70 && d[1] == 0xFF && d[2] == 0xFF && d[3] >= 0xF1) {
                out.emplace_back();
                continue;
            }
            if (auto w = as_write(d)) out.back().push_back(*w);
        }
        return out;
    }

    // The twenty joints' writes of one entry, and the main board's.
    std::vector<DemoWrite> all_joints(const std::string& entry, std::int64_t value) {
        std::vector<DemoWrite> out;
        for (int f = 1; f <= 5; ++f)
            for (int j = 1; j <= 4; ++j) {
                const auto key = od->index_of(joint(f, j) + " " + entry);
                EXPECT_TRUE(key.has_value()) << entry;
                if (key) out.push_back({key->index, key->subindex, value});
            }
        return out;
    }
    DemoWrite board(const std::string& entry, std::int64_t value) {
        const auto key = od->index_of(entry);
        EXPECT_TRUE(key.has_value()) << entry;
        return key ? DemoWrite{key->index, key->subindex, value} : DemoWrite{};
    }

    // Connected, the sweep and the panels' polling stopped so that only the
    // demo's own traffic reaches the recorders.
    void connect_quietly() {
        press_connect();
        for (QTimer* t :
             {top->manager->motor_status_timer, top->manager->firmware_log_timer, top->manager->system_firmware_timer,
              top->manager->sn_read_timer, top->manager->heart_beat_timer, fingers_of(*top).manager()->status_timer,
              fingers_of(*top).manager()->slider_timer})
            if (t) t->stop();
        datagrams_until_marker();
        sdo.clear();
        hub->clear();
    }

    // Writes sorted, since the order of the twenty joints is the command's own.
    static std::vector<DemoWrite> sorted(std::vector<DemoWrite> w) {
        std::sort(w.begin(), w.end(), [](const DemoWrite& a, const DemoWrite& b) {
            return std::tie(a.index, a.subindex, a.value) < std::tie(b.index, b.subindex, b.value);
        });
        return w;
    }
};

TEST_F(DemoTest, PreambleSendsItsStepsInOrderWithItsPausesThenPlays) {
    connect_quietly();
    top->manager->should_use_rt_pos_fcl = false;
    top->demo_speed_slider->setValue(20);
    top->demo_btn->click();

    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{1000ms, 1000ms, 500ms}));
    const auto stretches = writes_between_pauses(3);
    ASSERT_EQ(stretches.size(), 4u);
    // Before the first pause: the effort limit (1.5 A as 1500 mA) on every
    // joint and the main board's PDO enable; then the mode; then the enable.
    std::vector<DemoWrite> first = all_joints("TL Iq Limit", 1500);
    first.push_back(board("PDO Enable", 1));
    EXPECT_EQ(sorted(stretches[0]), sorted(first));
    EXPECT_EQ(sorted(stretches[1]), sorted(all_joints("Mode Select", 5)));
    EXPECT_EQ(sorted(stretches[2]), sorted(all_joints("Control Word", 1)));
    // (After the last pause the event loop runs again: the verifications re-send.)
    // The PDO channel opened and enabled before the effort limit.
    const std::vector<std::string> hub_expected = {fmt::format("pdo hand -o 127.0.0.1 {}", pdo_local), "lssdo hand",
                                                   "lspdo", "pdo hand -e"};
    // The hub's control connection is read on a thread of its own, so its
    // last line may still be on the way when the datagrams have arrived.
    EXPECT_TRUE(panel_test::wait_until([&] { return collapse(commands()).size() >= hub_expected.size(); }));
    EXPECT_EQ(collapse(commands()), hub_expected);
    EXPECT_EQ(top->pdo_btn->text(), "disable");

    // Playing: the button offers the stop, the thread runs at speed 2.
    EXPECT_TRUE(top->handler->demo_running);
    EXPECT_EQ(top->handler->trajectory_mode, "demo");
    EXPECT_EQ(top->demo_btn->text(), tr_text("demo_stop"));
    EXPECT_EQ(top->demo_btn->styleSheet(), top->demo_btn_running_style);
    auto* demo = dynamic_cast<RecordedAnglesPlaybackThread*>(top->handler->demo_replay_thread);
    ASSERT_NE(demo, nullptr);
    EXPECT_DOUBLE_EQ(demo->speed(), 2.0);
    EXPECT_TRUE(logged("Started recorded angles demo from: "));
    EXPECT_TRUE(logged("(speed=2.0x, handedness=R/L)"));
    EXPECT_TRUE(boxes.messages.empty());
}

TEST_F(DemoTest, RealTimeFirmwareGetsTheRtFclMode) {
    connect_quietly();
    top->manager->should_use_rt_pos_fcl = true;
    top->demo_btn->click();
    const auto stretches = writes_between_pauses(3);
    ASSERT_EQ(stretches.size(), 4u);
    EXPECT_EQ(sorted(stretches[1]), sorted(all_joints("Mode Select", 9)));
}

TEST_F(DemoTest, DemoPacketsReachTheChannelWithTheRecordedPoses) {
    connect_quietly();
    pdo.clear();
    top->demo_btn->click();
    // The right hand's frames (handedness not reported yet): the shipped file's first frame.
    std::ifstream in(get_trajectory_path("demo_record_angles.json", top->handler->resource_layout()));
    const auto doc = nlohmann::json::parse(in);
    const Pose first = RecordedAnglesPlaybackThread::convert_frame(doc["right_angles"][0]);
    const Pose second = RecordedAnglesPlaybackThread::convert_frame(doc["right_angles"][1]);
    ASSERT_TRUE(pdo.wait_for(2));
    const auto got = pdo.datagrams();
    EXPECT_EQ(got[0], pack_step_point_to_pdo(first, {1}, {0}, 0));
    EXPECT_EQ(got[1], pack_step_point_to_pdo(second, {1}, {0}, 10000));
}

TEST_F(DemoTest, FirstClickNeverShowsTheRestartBoxAQuickSecondStartDoes) {
    connect_quietly();
    clock = 5.0;  // even a clock near its zero: the first click has no earlier one
    top->handler->_last_demo_click_time = 0;
    top->handler->wall_seconds = [this] { return clock; };
    top->demo_btn->click();
    EXPECT_TRUE(boxes.messages.empty());
    EXPECT_TRUE(top->handler->demo_running);
    // Stop, and start again within 3 s: the box, then a normal start.
    clock += 1.0;
    top->demo_btn->click();  // the stop click
    EXPECT_FALSE(top->handler->demo_running);
    EXPECT_TRUE(boxes.messages.empty());
    clock += 1.0;
    pauses.clear();
    top->demo_btn->click();
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_EQ(boxes.messages[0].icon, QMessageBox::Information);
    EXPECT_EQ(boxes.messages[0].title, tr_text("demo"));
    EXPECT_EQ(boxes.messages[0].text, tr_text("demo_confirm_restart"));
    EXPECT_TRUE(logged("demo click detected within 3 seconds, showing info and restart"));
    EXPECT_EQ(pauses.size(), 3u);
    EXPECT_TRUE(top->handler->demo_running);
    // More than 3 s later no box.
    boxes.messages.clear();
    top->demo_btn->click();  // stop
    clock += 3.5;
    top->demo_btn->click();
    EXPECT_TRUE(boxes.messages.empty());
}

TEST_F(DemoTest, StopClickStopsTheDemoAndRunsTheEndStep) {
    connect_quietly();
    top->manager->should_use_rt_pos_fcl = false;
    top->demo_btn->click();
    PlaybackThread* thread = top->handler->demo_replay_thread;
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(pdo.wait_for(1));
    // The stand-in hub never confirms the preamble's states, so its
    // verifications would go on re-sending; end them, then let what is
    // already on its way arrive (the marker follows it on the same socket).
    top->handler->callback_manager->stop_all_operations();
    send_sdo_marker(0);
    ASSERT_TRUE(panel_test::wait_until([&] {
        const auto got = sdo.datagrams();
        return std::find(got.begin(), got.end(), marker(0)) != got.end();
    }));
    sdo.clear();
    hub->clear();
    pauses.clear();
    top->demo_btn->click();
    EXPECT_FALSE(thread->is_running());
    EXPECT_TRUE(pauses.empty());  // nothing started
    EXPECT_FALSE(top->handler->demo_running);
    EXPECT_EQ(top->demo_btn->text(), tr_text("demo"));
    EXPECT_EQ(top->demo_btn->styleSheet(), top->demo_btn_default_style);
    EXPECT_TRUE(logged("demo finished"));
    // The end step: effort limit, PDO cycle off, disable, position mode.
    send_sdo_marker(1);
    const auto stretches = writes_between_pauses(1);
    std::vector<DemoWrite> expected = all_joints("TL Iq Limit", 1500);
    for (const auto& w : all_joints("Control Word", 5)) expected.push_back(w);
    for (const auto& w : all_joints("Mode Select", 6)) expected.push_back(w);
    EXPECT_EQ(sorted(stretches[0]), sorted(expected));
    ASSERT_TRUE(panel_test::wait_until([&] { return hub->count("pdo hand -d") == 1; }));
    EXPECT_EQ(top->pdo_btn->text(), "enable");
    // A start after the end step runs its preamble again, the channel already open.
    clock += 10;
    hub->clear();
    top->demo_btn->click();
    EXPECT_EQ(pauses.size(), 3u);
    EXPECT_TRUE(top->handler->demo_running);
    ASSERT_TRUE(panel_test::wait_until([&] { return hub->count("pdo hand -e") == 1; }));
    EXPECT_EQ(hub->count(fmt::format("pdo hand -o 127.0.0.1 {}", pdo_local)), 0u);
}

TEST_F(DemoTest, SpeedSliderChangesThePlayingDemosSpeed) {
    connect_quietly();
    top->demo_speed_slider->setValue(10);
    top->demo_btn->click();
    auto* demo = dynamic_cast<RecordedAnglesPlaybackThread*>(top->handler->demo_replay_thread);
    ASSERT_NE(demo, nullptr);
    EXPECT_DOUBLE_EQ(demo->speed(), 1.0);
    const struct {
        int slider;
        double speed;
        std::int64_t interval_us;
    } cases[] = {{5, 0.5, 20000}, {30, 3.0, 3333}, {25, 2.5, 4000}, {10, 1.0, 10000}};
    for (const auto& c : cases) {
        top->demo_speed_slider->setValue(c.slider);
        EXPECT_DOUBLE_EQ(demo->speed(), c.speed);
        EXPECT_EQ(RecordedAnglesPlaybackThread::interval_us(10000.0, demo->speed()), c.interval_us);
    }
    // Without a playing demo the slider changes nothing.
    top->demo_btn->click();
    top->demo_speed_slider->setValue(20);
    EXPECT_DOUBLE_EQ(demo->speed(), 1.0);
}

TEST_F(DemoTest, StartWhileDisconnectedSendsNothing) {
    open_datagram_link();
    top->demo_btn->click();
    EXPECT_TRUE(logged("demo refused: not connected"));
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_EQ(boxes.messages[0].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes.messages[0].text, tr_text("not_connected"));
    EXPECT_TRUE(pauses.empty());
    EXPECT_FALSE(top->handler->demo_running);
    EXPECT_EQ(top->handler->demo_replay_thread, nullptr);
    EXPECT_TRUE(datagrams_until_marker().empty());
    EXPECT_TRUE(commands().empty());
}

TEST_F(DemoTest, DemoIsRefusedWhileAnotherStreamPlaysAndRefusesOthersWhileItPlays) {
    connect_quietly();
    start(Stream::Trajectory);
    top->demo_btn->click();
    EXPECT_TRUE(pauses.empty());
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_TRUE(boxes.messages[0].text.contains("the trajectory is playing")) << boxes.messages[0].text.toStdString();
    EXPECT_FALSE(top->handler->demo_running);
    EXPECT_TRUE(commands().empty());
    top->handler->_stop_position_streams();

    // The demo plays: a glove pose is refused before its preamble.
    clock += 10;
    top->demo_btn->click();
    ASSERT_TRUE(top->handler->demo_running);
    boxes.messages.clear();
    pauses.clear();
    hub->clear();
    top->glove_btn->click();
    EXPECT_TRUE(pauses.empty());
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_TRUE(boxes.messages[0].text.contains("the demo is playing")) << boxes.messages[0].text.toStdString();
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(top->handler->trajectory_mode, "demo");
}

TEST_F(DemoTest, PlaybackEndRestartsTheLoopUntilStopped) {
    connect_quietly();
    top->demo_speed_slider->setValue(30);  // the 200 frames in about 0.7 s
    top->demo_btn->click();
    const auto first = top->handler->demo_generation;
    ASSERT_TRUE(panel_test::wait_until([&] { return top->handler->demo_generation > first; }, 20000));
    EXPECT_TRUE(logged("Demo playback finished, restarting loop..."));
    EXPECT_TRUE(top->handler->demo_running);
    EXPECT_FALSE(logged("demo finished"));
    top->demo_btn->click();
    EXPECT_TRUE(logged("demo finished"));
    EXPECT_FALSE(top->handler->demo_running);
}

// The demo file is looked for where the handler's layout says, at the start
// and at each restart of the loop, as the trajectory files are: here a folder
// of the test's own that no other search place reaches.
TEST_F(DemoTest, StartAndLoopRestartTakeTheDemoFileFromTheHandlersLayout) {
    const std::filesystem::path base = dir.path() / "install";
    std::filesystem::create_directories(base / "config" / "traject_json");
    const std::filesystem::path file = base / "config" / "traject_json" / "demo_record_angles.json";
    write_demo_file(file, 3);
    const ResourceLayout layout{true, base, dir.path() / "cwd"};
    top->handler->resource_layout = [layout] { return layout; };
    connect_quietly();
    pdo.clear();
    top->demo_btn->click();
    const auto first = top->handler->demo_generation;
    ASSERT_TRUE(panel_test::wait_until([&] { return top->handler->demo_generation > first; }, 20000));
    top->demo_btn->click();

    const std::string started = "Started recorded angles demo from: " + file.string();
    const auto messages = log->messages();
    EXPECT_GE(std::count_if(messages.begin(), messages.end(),
                            [&](const std::string& m) { return m.find(started) != std::string::npos; }),
              2);
    std::ifstream in(file);
    const auto doc = nlohmann::json::parse(in);
    ASSERT_TRUE(pdo.wait_for(1));
    EXPECT_EQ(pdo.datagrams()[0],
              pack_step_point_to_pdo(RecordedAnglesPlaybackThread::convert_frame(doc["right_angles"][0]), {1}, {0}, 0));
}

TEST_F(DemoTest, MissingDemoFileNamesTheLayoutsPlacesAndPlaysNothing) {
    const std::filesystem::path base = dir.path() / "install";
    const ResourceLayout layout{true, base, dir.path() / "cwd"};
    top->handler->resource_layout = [layout] { return layout; };
    connect_quietly();
    top->demo_btn->click();
    EXPECT_FALSE(top->handler->demo_running);
    EXPECT_EQ(top->handler->demo_replay_thread, nullptr);
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_EQ(boxes.messages[0].icon, QMessageBox::Critical);
    const std::string text = boxes.messages[0].text.toStdString();
    EXPECT_NE(text.find("Missing demo record file: "), std::string::npos) << text;
    EXPECT_NE(text.find((base / "config" / "traject_json" / "demo_record_angles.json").string()), std::string::npos)
        << text;
}

TEST_F(DemoTest, DisconnectStopsThePlayingDemoWithoutAnEndStep) {
    connect_quietly();
    top->demo_btn->click();
    ASSERT_TRUE(pdo.wait_for(1));
    top->connect_btn->click();
    EXPECT_EQ(top->handler->demo_replay_thread, nullptr);
    EXPECT_FALSE(top->handler->demo_running);
    EXPECT_EQ(top->demo_btn->text(), tr_text("demo"));
    const std::size_t before = pdo.count();
    send_pdo_marker();
    EXPECT_EQ(pdo.datagrams()[before], kMarker);
    QCoreApplication::processEvents();
    EXPECT_FALSE(logged("demo finished"));
    EXPECT_TRUE(boxes.messages.empty());
}

TEST_F(DemoTest, GlovePoseRunsItsPreambleInCspFclThenTheGloveSequence) {
    connect_quietly();
    top->manager->should_use_rt_pos_fcl = true;  // ignored by the glove pose
    top->manager->handedness = std::nullopt;     // not reported: the sequence fails with its box
    top->glove_btn->click();
    EXPECT_TRUE(logged("glove triggered"));
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{1000ms, 1000ms, 500ms}));
    const auto stretches = writes_between_pauses(3);
    ASSERT_EQ(stretches.size(), 4u);
    std::vector<DemoWrite> first = all_joints("TL Iq Limit", 1000);
    first.push_back(board("PDO Enable", 1));
    EXPECT_EQ(sorted(stretches[0]), sorted(first));
    EXPECT_EQ(sorted(stretches[1]), sorted(all_joints("Mode Select", 5)));
    EXPECT_EQ(sorted(stretches[2]), sorted(all_joints("Control Word", 1)));
    EXPECT_EQ(top->pdo_btn->text(), "disable");
    EXPECT_EQ(top->handler->trajectory_mode, "glove");
    // No handedness: the sequence's failure box; the demo's state untouched.
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_TRUE(boxes.messages[0].text.startsWith(tr_text("start_glove_replay_failed")))
        << boxes.messages[0].text.toStdString();
    EXPECT_FALSE(top->handler->demo_running);
    EXPECT_EQ(top->demo_btn->text(), tr_text("demo"));
}

}  // namespace
}  // namespace top_test
