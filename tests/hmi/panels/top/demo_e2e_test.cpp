// End to end: the demo on the main window against a real kelohub and the
// simulated hand. The preamble enables every joint, the hand's RPDO frames
// carry the recorded poses while the window goes on showing the hand's state,
// and after the stop click the PDO button offers "enable" and every joint is
// disabled again.
#include <QLabel>

#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "control/playback_threads.h"
#include "panels/finger/finger_panel.h"
#include "panels/top/top_panel.h"
#include "panels/top/top_panel_handlers.h"
#include "panels/top/top_panel_managers.h"
#include "panels/top/trajectory_files.h"
#include "commands_e2e_session.h"

namespace {

using namespace std::chrono_literals;

QString tr_text(const char* key) { return QString::fromStdString(global_config().language_formatter().get_text(key)); }

std::int32_t position_of(const std::vector<std::uint8_t>& data, std::size_t joint) {
    std::uint32_t v = 0;
    for (int b = 0; b < 4; ++b) v |= static_cast<std::uint32_t>(data[2 + joint * 4 + b]) << (8 * b);
    return static_cast<std::int32_t>(v);
}

const std::string kSerial = "KELO01.250101.021";

struct DemoE2E : top_test::CommandsSession {
    // The joint that reports itself connected (the others' writes are not
    // verified, so on a busy link some may be lost).
    bool first_joint_in(std::uint8_t state) const { return hand->model().state(0) == state; }

    // Waits until the main window shows the hand as the hand reports itself:
    // the connected joint's status `status`, the main board's handedness,
    // version and running time, and the serial number. These come from the
    // status sweep and the serial-number readout, which go on while the demo
    // plays.
    ::testing::AssertionResult window_shows_the_hand(const QString& status) {
        auto* label = window->fingers_panel->control<QLabel>("F1J1_status_1");
        if (!label) return ::testing::AssertionFailure() << "the finger panel has no F1J1_status_1";
        const auto shown = [&] {
            const QString board = top->visible_status_label->text();
            return label->text() == status && !board.contains("R/L") && !board.contains("version") &&
                   top->sn_label->text() == QString::fromStdString("SN: " + kSerial);
        };
        if (panel_test::wait_until(shown, 60000)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "F1J1 status \"" << label->text().toStdString() << "\", main board \""
                                             << top->visible_status_label->text().toStdString() << "\", serial \""
                                             << top->sn_label->text().toStdString() << "\"";
    }
};

TEST_F(DemoE2E, DemoPlaysTheRecordedPosesOnTheHandAndTheStopDisablesIt) {
    // One joint reports itself connected, so the sweep stays small.
    hand->model().set_connection_bitmap(0x1);
    hand->model().set_serial_number(kSerial);
    ASSERT_NO_FATAL_FAILURE(connect_hand());

    // The frames the demo plays: the handedness known when it starts.
    const std::string handedness = top->manager->handedness.value_or("R/L");
    const bool left = !handedness.empty() && (handedness[0] == 'L' || handedness[0] == 'l');
    std::ifstream in(get_trajectory_path("demo_record_angles.json", top->handler->resource_layout()));
    const auto doc = nlohmann::json::parse(in);
    std::vector<Pose> poses;
    for (const auto& f : doc[left ? "left_angles" : "right_angles"])
        poses.push_back(RecordedAnglesPlaybackThread::convert_frame(f));
    const std::uint8_t rpdo_id = static_cast<std::uint8_t>(config->get_int("comm", "rpdo_id_csp"));

    hand->clear_records();
    top->demo_btn->click();  // the preamble waits 2.5 s on the GUI thread
    ASSERT_TRUE(top->handler->demo_running);
    EXPECT_EQ(top->demo_btn->text(), tr_text("demo_stop"));
    EXPECT_EQ(top->pdo_btn->text(), "disable");

    // The hand's RPDO frames carry the recorded poses, each one whole.
    std::set<std::size_t> seen;
    ASSERT_TRUE(panel_test::wait_until(
        [&] {
            for (const auto& r : hand->rpdo_frames()) {
                if (r.data.size() < 86 || r.data[0] != rpdo_id) continue;
                for (std::size_t i = 0; i < poses.size(); ++i) {
                    bool same = true;
                    for (std::size_t j = 0; j < 20 && same; ++j) same = position_of(r.data, j) == poses[i][j];
                    if (same) seen.insert(i);
                }
            }
            return seen.size() >= 10;
        },
        30000))
        << "recorded poses seen in RPDO frames: " << seen.size() << " of " << poses.size()
        << "; RPDO frames: " << hand->rpdo_frames().size();
    // The preamble enabled the joints.
    ASSERT_TRUE(panel_test::wait_until([&] { return first_joint_in(simhand::FSM_RUN); }, 30000));
    // The demo started before the sweep's first answers; the window fills in
    // while it plays.
    ASSERT_TRUE(window_shows_the_hand("RUN"));
    ASSERT_TRUE(top->handler->demo_running);
    panel_test::save_screenshot(window.get(), "top-demo-playing");

    // Stop: the end step turns the cycle off and disables the joints.
    top->demo_btn->click();
    EXPECT_FALSE(top->handler->demo_running);
    EXPECT_EQ(top->demo_btn->text(), tr_text("demo"));
    EXPECT_EQ(top->pdo_btn->text(), "enable");
    ASSERT_TRUE(panel_test::wait_until([&] { return first_joint_in(simhand::FSM_READY); }, 30000));
    ASSERT_TRUE(window_shows_the_hand("READY"));
    panel_test::save_screenshot(window.get(), "top-demo-stopped");
}

}  // namespace
