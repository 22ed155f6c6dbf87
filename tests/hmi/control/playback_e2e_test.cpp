// Playback end to end: a real kelohub process and the simulated hand on a
// pseudo-terminal. A trajectory plays as PDO packets that reach the hand's
// RPDO frames, the recorded demo plays at a chosen speed, and the hand model
// follows what the hand reports (TPDO positions and SDO reads) through the
// data-update thread.
#include <gtest/gtest.h>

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
#include "foundation/global_config.h"
#include "simhand/od_file.h"
#include "simhand/sim_hand.h"

using namespace hmi_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kHub = std::string(KELO_HUB_DIR) + "/kelohub";
const std::string kDescription = std::string(KELO_SOURCE_DIR) + "/config/kelo_hand.xml";

struct PlaybackEndToEnd : ::testing::Test {
    std::unique_ptr<simhand::Sim_Hand> hand;
    std::unique_ptr<HubProcess> hub;
    TempDir dir;
    std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
    std::shared_ptr<UserConfig> config;
    std::shared_ptr<SocketClient> client;
    std::shared_ptr<TransportAdapter> adapter;
    std::unique_ptr<UserCallback> callbacks;
    std::unique_ptr<DeviceController> dev;
    std::shared_ptr<ObjectDictionary> od;
    std::shared_ptr<ObjectDictionaryAdapter> od_adapter;
    fs::path old_cwd;
    SettingsValues values;

    void SetUp() override {
        if (!fs::exists(kHub)) GTEST_SKIP() << "kelohub is not built at " << kHub;
        simhand::Config hc;
        hc.tpdo_id = 0;
        hand = std::make_unique<simhand::Sim_Hand>(hc);
        hand->install(simhand::load_device_description(kDescription));
        hand->start();
        hub = std::make_unique<HubProcess>(kHub);

        values.ctrl_port = hub->ctrl_port();
        values.sdo_remote_port = 1;  // learned from the hub
        values.pdo_remote_port = 1;
        values.sdo_local_port = free_udp_port();
        do {
            values.pdo_local_port = free_udp_port();
        } while (values.pdo_local_port == values.sdo_local_port);
        values.tpdo_id_csp = 0;
        values.sdo_echo = true;
        const fs::path file = dir.path() / "user_params.yaml";
        write_file(file, settings_yaml(values));
        config = std::make_shared<UserConfig>(log, file.string());
        config->load_from_file();
        client = std::make_shared<SocketClient>(config, log);
        adapter = std::make_shared<TransportAdapter>(client);
        callbacks = std::make_unique<UserCallback>(config);
        callbacks->register_handlers(*adapter);

        // The dictionary, loaded as the main window loads it (the working
        // directory's config folder holds kelo_hand.xml).
        old_cwd = fs::current_path();
        fs::current_path(KELO_SOURCE_DIR);
        od = std::make_shared<ObjectDictionary>();
        od_adapter = ObjectDictionaryAdapter::get(od);
        od_adapter->od_formatter().parse();
        od_adapter->xml_to_od();
        fs::current_path(old_cwd);
        client->set_od(od);

        // Start-up, then the top panel's connect.
        adapter->start_tcp();
        dev = std::make_unique<DeviceController>(adapter);
        adapter->config_update(config);
        dev->reset_devices();
        dev->reset_binds();
        dev->reset_ports();
        adapter->config_update(config);

        client->set_device_port(hand->slave_path());
        dev->device(client->device_name(), hand->slave_path());
        dev->open_device(client->device_name());
        dev->sdo_controller->add_sdo_link(client->device_name(), {client->local_host(), client->sdo_local_port()});
        dev->reset_comm();
        adapter->config_update(config);
        client->start_udp();
        client->reset_devices_try_count = 0;
        client->reset_sdo_try_count = 0;
        client->reset_pdo_try_count = 0;
        client->reset_port_try_count = 0;
        client->reset_binds_try_count = 0;
    }

    void TearDown() override {
        if (dev && client) {
            try {
                dev->delete_device(client->device_name());
            } catch (...) {
            }
            std::this_thread::sleep_for(200ms);
        }
        if (client) client->stop();
        if (hub) {
            hub->stop();
            if (HasFailure()) {
                std::cerr << "hub log:\n" << hub->log() << std::endl;
                const auto c = hand->counters();
                std::cerr << "hand: sdo requests " << c.sdo_requests << ", nrt frames " << c.nrt_frames
                          << ", nrt answers " << c.nrt_answers << ", unanswered " << c.sdo_unanswered << "\n";
                for (const auto& r : hand->sdo_requests()) {
                    std::cerr << "  hand got: " << client_text::to_hex_text(r.request) << "\n";
                }
                for (const auto& m : log->messages()) std::cerr << "  client: " << m << "\n";
            }
        }
        if (hand) hand->stop();
    }

    // Sends `request` every 200 ms until `done` holds (at most 5 s), as the
    // panels' polling and the write verification do: the hub gives up on an
    // answer that comes later than its line time-out, and the simulated hand
    // on a loaded test machine sometimes does.
    static bool until_done(const std::function<void()>& request, const std::function<bool()>& done) {
        const auto until = Clock::now() + 5s;
        while (Clock::now() < until) {
            request();
            if (eventually(done, 200ms)) return true;
        }
        return false;
    }

};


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
    ASSERT_TRUE(eventually([&] { return model.finger(5).joint(4).get("motor_position") == JointValue(OdValue(19000)); },
                           5s))
        << "the model does not follow the TPDO positions";

    // SDO reads of the state and the connection bitmap land in the model too.
    const auto fsm = od->index_of("F2J3 FSM State");
    const auto bitmap = od->index_of("Joints Connection Bitmap");
    ASSERT_TRUE(fsm && bitmap);
    hand->set(fsm->index, fsm->subindex, 2);
    hand->set(bitmap->index, bitmap->subindex, 0xFFFFF);
    SDOController sdo(adapter);
    ASSERT_TRUE(until_done(
        [&] {
            sdo.read_sdo(fsm->index, fsm->subindex);
            sdo.read_sdo(bitmap->index, bitmap->subindex);
        },
        [&] {
            return model.finger(2).joint(3).get("motor_status") == JointValue(OdValue(2)) &&
                   model.finger(2).joint(3).connected();
        }));
    EXPECT_EQ(JointFormatter(model.finger(2).joint(3)).format_status_dict()["motor_status"], "RUN");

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
    EXPECT_GE(stamps.size(), 2u);
    for (auto s : stamps) EXPECT_EQ(s % 10000, 0u) << s;
    std::ifstream in(payload);
    int lines = 0;
    for (std::string l; std::getline(in, l);) ++lines;
    EXPECT_EQ(lines, 6) << "five steps and the marker";

    // The recorded demo at speed 2: 5000 us between frames.
    hand->clear_records();
    Connected host;
    {
        RecordedAnglesPlaybackThread demo(&host, pdo, client->device_name(),
                                          fs::path(KELO_SOURCE_DIR) / "config" / "demo_record_angles.json", "Left", 1,
                                          0, 2.0, 10000.0);
        std::atomic<int> finished{0};
        QObject::connect(&demo, &PlaybackThread::finished, [&] { ++finished; });
        demo.start();
        ASSERT_TRUE(demo.wait(10s));
        EXPECT_EQ(finished.load(), 1);
    }
    ASSERT_TRUE(eventually([&] { return last_packet(199 * 5000).has_value(); }, 5s)) << "the last demo frame is missing";
    std::set<std::uint32_t> demo_stamps;
    for (const auto& r : hand->rpdo_frames())
        if (r.data.size() >= 86 && r.data[0] == 1) demo_stamps.insert(timestamp_of(r.data));
    EXPECT_GE(demo_stamps.size(), 20u);
    for (auto s : demo_stamps) EXPECT_EQ(s % 5000, 0u) << s;

    pdo->pdo_disable(client->device_name());
    updater.stop();
    EXPECT_TRUE(updater.wait());
}

}  // namespace
