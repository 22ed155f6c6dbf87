// End to end: the main window against a real kelohub and the simulated hand.
// After the connect, the PDO channel is opened and enabled with the PDO
// button's steps and the joints are put into a cyclic position mode and
// enabled, as an engineer does before a trajectory; the trajectory dialog's
// single trajectory then moves the simulated joints to the file's targets.
#include <QCheckBox>
#include <QDialog>
#include <QPushButton>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "control/enhanced_base_controller.h"
#include "control/playback_threads.h"
#include "driver/hand.h"
#include "driver/object_dictionary_adapter.h"
#include "driver/socket_client_text.h"
#include "main/window_app.h"
#include "panels/top/top_panel.h"
#include "panels/top/top_panel_handlers.h"
#include "panels/top/top_panel_managers.h"
#include "panels/top/trajectory_files.h"
#include "simhand/hand_entries.h"
#include "commands_e2e_session.h"

namespace top_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int32_t kDegree = 5965232;  // counts, a little under one degree

struct TrajectoryE2E : CommandsSession {
    std::array<std::int32_t, 20> cached_positions(bool& complete) const {
        std::array<std::int32_t, 20> out{};
        complete = true;
        for (int f = 1; f <= 5; ++f) {
            for (int j = 1; j <= 4; ++j) {
                const auto v = window->od_adapter->get_value_by_name(fmt::format("F{}J{} Position Actual Value", f, j));
                if (!v) complete = false;
                out[(f - 1) * 4 + (j - 1)] = v ? static_cast<std::int32_t>(v->as_int()) : 0;
            }
        }
        return out;
    }
};

TEST_F(TrajectoryE2E, ASingleTrajectoryMovesTheSimulatedJointsToItsTargets) {
    std::array<std::int32_t, simhand::JOINTS> start{};
    for (std::size_t i = 0; i < start.size(); ++i) start[i] = static_cast<std::int32_t>(i) * 100000;
    hand->set_positions(start);

    ASSERT_NO_FATAL_FAILURE(connect_hand());
    TopPanelHandlers* h = top->handler;

    // The PDO button's first two presses: open the channel, enable it.
    h->on_pdo_triggered("PDO");
    h->on_pdo_triggered("enable");
    // Every joint in the cyclic position mode (CSP) and running, the main
    // board's PDO switch on: each write sent once, while the status sweep
    // (held with the GUI thread meanwhile) reads on.
    const std::string dev = h->hand->dev_name();
    const auto pdo_enable = simhand::board_entry::PDO_ENABLE;
    const auto joints_ready = [&] {
        for (std::size_t j = 0; j < simhand::JOINTS; ++j)
            if (hand->model().state(j) != simhand::FSM_RUN) return false;
        const auto e = hand->get(pdo_enable.index, pdo_enable.subindex);
        return e && e->value == 1;
    };
    const std::size_t requests_before = hand->sdo_requests().size();
    ASSERT_TRUE(sent_once(
        [&] {
            for (int f = 1; f <= 5; ++f) {
                for (int j = 1; j <= 4; ++j) {
                    const std::string key = fmt::format("F{}J{}", f, j);
                    h->controller->motor_mode_select(dev, key, CommandValue(4));
                    h->controller->motor_enable(dev, key);
                }
            }
            h->controller->spinal_pdo_enable(dev, CommandValue(1));
        },
        joints_ready))
        << "the joints did not all run";
    // Each of the 41 entries was written once at the hand, and its write's
    // acknowledgement reached the client once.
    std::map<std::pair<int, int>, int> writes;
    const auto requests = hand->sdo_requests();
    for (std::size_t i = requests_before; i < requests.size(); ++i) {
        const auto& r = requests[i].request;
        if (r.size() >= 7 && (r[0] == 0x60 || r[0] == 0x62 || r[0] == 0x64)) ++writes[{(r[1] << 8) | r[2], r[3]}];
    }
    EXPECT_EQ(writes.size(), 41u);
    for (const auto& [entry, times] : writes) {
        EXPECT_EQ(times, 1) << fmt::format("entry {:04x}/{}", entry.first, entry.second);
        const std::vector<std::uint8_t> ack = {0x61,
                                               static_cast<std::uint8_t>(entry.first >> 8),
                                               static_cast<std::uint8_t>(entry.first),
                                               static_cast<std::uint8_t>(entry.second),
                                               0,
                                               0};
        EXPECT_TRUE(hmi_test::eventually([&] { return log->count(client_text::to_hex_text(ack)) == 1; }, 10s))
            << fmt::format("entry {:04x}/{}: {} acknowledgements", entry.first, entry.second,
                           log->count(client_text::to_hex_text(ack)));
    }

    // The joints' positions reach the cache through the TPDO answers.
    std::array<std::int32_t, 20> cached{};
    ASSERT_TRUE(panel_test::wait_until(
        [&] {
            bool complete = false;
            cached = cached_positions(complete);
            return complete;
        },
        20000));

    // A pinch of the index finger from where the hand is: a few joints move.
    std::array<std::int64_t, 20> target{};
    const auto now = hand->model().positions();
    for (std::size_t i = 0; i < target.size(); ++i) target[i] = now[i];
    target[4] += 10 * kDegree;
    target[5] -= 6 * kDegree;
    target[6] += 3 * kDegree;
    const fs::path base = dir.path() / "install";
    fs::create_directories(base / "config" / "traject_json");
    nlohmann::json file = {{"finger_action", {{"0", "pinch"}}},
                           {"data_format", {{"total_actions", 1}}},
                           {"trajectory_points", {{"pinch", target}}}};
    std::ofstream(base / "config" / "traject_json" / "index_pinch.json") << file.dump();
    const ResourceLayout layout{true, base, dir.path()};
    h->resource_layout = [layout] { return layout; };

    dialogs.dialog_answers.push_back([&](QDialog& d) {
        d.findChild<QPushButton*>("hook_index_btn")->click();
        return int(QDialog::Rejected);
    });
    h->on_trajectory_triggered();
    ASSERT_NE(h->trajectory_thread, nullptr);
    ASSERT_TRUE(panel_test::wait_until([&] { return !h->trajectory_thread->is_running(); }, 30000));
    ASSERT_TRUE(panel_test::wait_until([&] { return h->trajectory_mode == "full"; }, 5000));
    EXPECT_TRUE(dialogs.messages.empty()) << dialogs.messages.front().text.toStdString();

    // The joints reach the targets (within the planner's rounding).
    const auto reached = [&] {
        const auto p = hand->model().positions();
        for (std::size_t i = 0; i < p.size(); ++i)
            if (std::llabs(static_cast<long long>(p[i]) - target[i]) > 2) return false;
        return true;
    };
    ASSERT_TRUE(panel_test::wait_until(reached, 10000)) << [&] {
        std::string s;
        const auto p = hand->model().positions();
        for (std::size_t i = 0; i < p.size(); ++i) s += fmt::format("{}:{}/{} ", i, p[i], target[i]);
        return s;
    }();
    panel_test::save_screenshot(window.get(), "top-trajectory-played");
    h->on_pdo_triggered("disable");
}

}  // namespace
}  // namespace top_test
