// Playback end to end: a real kelohub process and the simulated hand on a
// pseudo-terminal. A trajectory plays as PDO packets that reach the hand's
// RPDO frames, the recorded demo plays at a chosen speed, and the hand model
// follows what the hand reports (TPDO positions and SDO reads) through the
// data-update thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "control/data_update_thread.h"
#include "control/device_controller.h"
#include "control/joint_formatter.h"
#include "control/pdo_controller.h"
#include "control/playback_threads.h"
#include "control/user_callback.h"
#include "driver/hand.h"
#include "driver/object_dictionary.h"
#include "driver/object_dictionary_adapter.h"
#include "driver/socket_client_text.h"
#include "fake_hub.h"
#include "hub_session_fixture.h"
#include "foundation/global_config.h"
#include "simhand/od_file.h"
#include "simhand/sim_hand.h"

using namespace hmi_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using PlaybackEndToEnd = HubSessionFixture;

struct Connected : PlaybackHost {
    bool connected() const override { return true; }
};

std::int32_t position_of(const std::vector<std::uint8_t>& data, std::size_t joint) {
    std::uint32_t v = 0;
    for (int b = 0; b < 4; ++b) v |= static_cast<std::uint32_t>(data[2 + joint * 4 + b]) << (8 * b);
    return static_cast<std::int32_t>(v);
}
std::uint32_t timestamp_of(const std::vector<std::uint8_t>& data) {
    std::uint32_t v = 0;
    for (int b = 0; b < 4; ++b) v |= static_cast<std::uint32_t>(data[82 + b]) << (8 * b);
    return v;
}

TEST_F(PlaybackEndToEnd, TrajectoryAndDemoReachTheHandAndTheModelFollows) {
    global_config().update_global_logger(log);
    std::array<std::int32_t, simhand::JOINTS> start{};
    for (std::size_t i = 0; i < start.size(); ++i) start[i] = static_cast<std::int32_t>(i * 1000);
    hand->set_positions(start);

    // The model: the main window's hand and data-update thread.
    Hand model(od, client, client->device_name());
    DataUpdateThread updater(client, &model, 1ms);
    updater.start();

    // Open and enable the PDO channel as the top panel does.
    auto pdo = std::make_shared<PDOController>(adapter);
    pdo->open_pdo_channel(client->device_name(), {client->local_host(), client->pdo_local_port()});
    dev->reset_comm();
    adapter->config_update(config);
    pdo->pdo_enable(client->device_name());

    // TPDO feedback reaches the cache and, through the joint pass, the model.
    ASSERT_TRUE(
        eventually([&] { return model.finger(5).joint(4).get("motor_position") == JointValue(OdValue(19000)); }, 5s))
        << "the model does not follow the TPDO positions; hand TPDO answers: " << hand->counters().tpdo_answers;

    // SDO reads of the state and the connection bitmap land in the model too.
    const auto fsm = od->index_of("F2J3 FSM State");
    const auto bitmap = od->index_of("Joints Connection Bitmap");
    ASSERT_TRUE(fsm && bitmap);
    hand->set(fsm->index, fsm->subindex, 2);
    hand->set(bitmap->index, bitmap->subindex, 0xFFFFF);
    SDOController sdo(adapter);
    ASSERT_TRUE(sent_once(
        [&] {
            sdo.read_sdo(fsm->index, fsm->subindex);
            sdo.read_sdo(bitmap->index, bitmap->subindex);
        },
        [&] {
            return model.finger(2).joint(3).get("motor_status") == JointValue(OdValue(2)) &&
                   model.finger(2).joint(3).connected();
        }));
    EXPECT_EQ(JointFormatter(model.finger(2).joint(3)).format_status_dict()["motor_status"], "RUN");
    // The two reads, each answered once, while the cycle runs.
    expect_each_answered_once(2);

    // A trajectory from the reported pose: 5 degrees on F1J2 in 1-degree steps.
    std::vector<std::int64_t> target(start.begin(), start.end());
    target[1] += 29826161;
    const fs::path payload = dir.path() / "trajectory_payload.log";
    hand->clear_records();
    {
        TrajectoryPlaybackThread t(client, od, config, client->device_name(), 1, 0,
                                   nlohmann::json::array({{{"name", "bend"}, {"trajectory", target}}}), payload, 1.0,
                                   pdo);
        std::atomic<int> finished{0};
        QObject::connect(&t, &PlaybackThread::finished, [&] { ++finished; });
        t.start();
        ASSERT_TRUE(t.wait(10s));
        EXPECT_EQ(finished.load(), 1);
    }
    const auto last_packet = [&](std::uint32_t at_least_stamp) {
        std::optional<std::vector<std::uint8_t>> found;
        for (const auto& r : hand->rpdo_frames())
            if (r.data.size() >= 86 && r.data[0] == 1 && r.data[1] == 0 && timestamp_of(r.data) >= at_least_stamp)
                found = r.data;
        return found;
    };
    ASSERT_TRUE(eventually([&] { return last_packet(40000).has_value(); }, 5s)) << "no RPDO frame with the last step";
    const auto final_frame = *last_packet(40000);
    // Each point is converted through degrees: within a count of the target.
    EXPECT_NEAR(position_of(final_frame, 1), target[1], 1);
    EXPECT_NEAR(position_of(final_frame, 0), 0, 1);
    EXPECT_NEAR(position_of(final_frame, 19), 19000, 1);
    std::set<std::uint32_t> stamps;
    for (const auto& r : hand->rpdo_frames())
        if (r.data.size() >= 86 && r.data[0] == 1) stamps.insert(timestamp_of(r.data));
    // The cycle carries the newest packet of each period, so when the machine
    // is loaded some of the five steps (10 ms apart) can be replaced before
    // they go out; the last step is always carried (checked above).
    EXPECT_GE(stamps.size(), 1u);
    for (auto s : stamps) EXPECT_EQ(s % 10000, 0u) << s;
    std::ifstream in(payload);
    int lines = 0;
    for (std::string l; std::getline(in, l);) ++lines;
    EXPECT_EQ(lines, 6) << "five steps and the marker";

    // The recorded demo at speed 2: 5000 us between frames.
    hand->clear_records();
    Connected host;
    {
        RecordedAnglesPlaybackThread demo(
            &host, pdo, client->device_name(),
            fs::path(KELO_SOURCE_DIR) / "config" / "traject_json" / "demo_record_angles.json", "Left", 1, 0, 2.0,
            10000.0);
        std::atomic<int> finished{0};
        QObject::connect(&demo, &PlaybackThread::finished, [&] { ++finished; });
        demo.start();
        ASSERT_TRUE(demo.wait(10s));
        EXPECT_EQ(finished.load(), 1);
    }
    ASSERT_TRUE(eventually([&] { return last_packet(199 * 5000).has_value(); }, 5s))
        << "the last demo frame is missing";
    std::set<std::uint32_t> demo_stamps;
    for (const auto& r : hand->rpdo_frames())
        if (r.data.size() >= 86 && r.data[0] == 1) demo_stamps.insert(timestamp_of(r.data));
    // Frames at 5000 us steps (odd ones among them, so not the 10000 us of
    // speed 1); how many of them the hub's cycle picked up depends on when
    // the playback thread ran, so only that there are several is checked.
    EXPECT_GE(demo_stamps.size(), 2u);
    for (auto s : demo_stamps) EXPECT_EQ(s % 5000, 0u) << s;
    EXPECT_TRUE(std::any_of(demo_stamps.begin(), demo_stamps.end(), [](std::uint32_t s) { return s % 10000 == 5000; }));

    pdo->pdo_disable(client->device_name());
    updater.stop();
    EXPECT_TRUE(updater.wait());
}

}  // namespace
