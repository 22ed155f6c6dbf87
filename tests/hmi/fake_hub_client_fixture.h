// The start of a hub client test against the fake hub: a settings file in a
// temporary folder that points at the fake hub's control port and at two
// UDP peers standing in for the device's SDO mailbox and PDO channel, with
// local ports of its own. A test changes `values`, then loads them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "driver/user_config.h"
#include "fake_hub.h"

namespace hmi_test {

struct FakeHubClientTest : ::testing::Test {
    TempDir dir;
    FakeHub hub;
    UdpPeer mailbox;  // stands in for the device's SDO mailbox
    UdpPeer channel;  // stands in for the device's PDO channel
    std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
    std::filesystem::path file = dir.path() / "user_params.yaml";
    SettingsValues values;
    std::shared_ptr<UserConfig> config;

    void SetUp() override {
        values.ctrl_port = hub.port();
        values.sdo_remote_port = mailbox.port();
        values.pdo_remote_port = channel.port();
        pick_local_ports(values);
    }

    // Writes `values` into the settings file and loads it into `config`.
    void load_settings() {
        write_file(file, settings_yaml(values));
        config = std::make_shared<UserConfig>(log, file.string());
        config->load_from_file();
    }
};

}  // namespace hmi_test
