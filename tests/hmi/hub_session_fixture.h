// A real kelohub process and the simulated hand on a pseudo-terminal, with the
// HMI's settings, hub client, reply handlers and object dictionary set up and
// connected as the start-up and the top panel's connect do. Shared by the
// end-to-end tests of the device access and of the playbacks.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "control/device_controller.h"
#include "control/user_callback.h"
#include "driver/object_dictionary.h"
#include "driver/object_dictionary_adapter.h"
#include "driver/socket_client_text.h"
#include "fake_hub.h"
#include "simhand/od_file.h"
#include "simhand/sim_hand.h"

namespace hmi_test {

using namespace std::chrono_literals;

inline const std::string kHub = std::string(KELO_HUB_DIR) + "/kelohub";
inline const std::string kDescription = std::string(KELO_SOURCE_DIR) + "/config/kelo_hand.xml";

struct HubSessionFixture : ::testing::Test {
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
    std::filesystem::path old_cwd;
    SettingsValues values;

    void SetUp() override {
        if (!std::filesystem::exists(kHub)) GTEST_SKIP() << "kelohub is not built at " << kHub;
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
        const std::filesystem::path file = dir.path() / "user_params.yaml";
        write_file(file, settings_yaml(values));
        config = std::make_shared<UserConfig>(log, file.string());
        config->load_from_file();
        client = std::make_shared<SocketClient>(config, log);
        adapter = std::make_shared<TransportAdapter>(client);
        callbacks = std::make_unique<UserCallback>(config);
        callbacks->register_handlers(*adapter);

        // The dictionary, loaded as the main window loads it (the working
        // directory's config folder holds kelo_hand.xml).
        old_cwd = std::filesystem::current_path();
        std::filesystem::current_path(KELO_SOURCE_DIR);
        od = std::make_shared<ObjectDictionary>();
        od_adapter = ObjectDictionaryAdapter::get(od);
        od_adapter->od_formatter().parse();
        od_adapter->xml_to_od();
        std::filesystem::current_path(old_cwd);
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

}  // namespace hmi_test
