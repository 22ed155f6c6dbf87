/*
 * Learns which object dictionary entries the status sweep reads by running the sweep's own tables
 * against a local UDP socket and decoding the requests that arrive there. Settings written to a
 * temporary file point a real client at that socket, and a controller sends each row through it.
 * Rows go out one at a time and are received before the next, so arrival order identifies the
 * entry. A separate function reads the kernel's drop counter for a port.
 */
#include "sweep_entries.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "control/enhanced_base_controller.h"
#include "control/transport_adapter.h"
#include "driver/object_dictionary.h"
#include "driver/object_mapping.h"
#include "driver/socket_client.h"
#include "driver/user_config.h"
#include "foundation/global_config.h"
#include "hmi_hub_setup.h"
#include "panels/top/top_panel_managers.h"
#include "service_clients.h"

namespace bench {

namespace {

// A read request's address: bytes 1 and 2 the index (high byte first), 3
// the subindex.
std::uint32_t address_of(const std::vector<std::uint8_t>& request) {
    if (request.size() < 4) throw std::runtime_error("a sweep request of fewer than 4 bytes");
    // Bytes 20 05 16 (hex) give 0x200516: index 0x2005, subindex 22.
    return static_cast<std::uint32_t>(request[1]) << 16 | static_cast<std::uint32_t>(request[2]) << 8 | request[3];
}

Sweep_Entries sent_entries() {
    // The client's SDO datagrams go to `mailbox` instead of a hub's.
    svc_test::Udp_Peer mailbox;
    hmi_test::TempDir dir;
    hmi_test::SettingsValues values;
    // Must be set before the settings are written out, since the client takes its target port from
    // that file.
    values.sdo_remote_port = mailbox.port();
    hmi_test::pick_local_ports(values);
    const auto file = dir.path() / "user_params.yaml";
    hmi_test::write_file(file, hmi_test::settings_yaml(values));
    auto log = global_config().logger();
    auto config = std::make_shared<UserConfig>(log, file.string());
    config->load_from_file();
    auto client = std::make_shared<SocketClient>(config, log);
    TransportAdapter(client).config_update(config);
    client->start_udp();
    EnhancedBaseController controller(std::make_shared<ObjectDictionary>(), client, config);

    // The requests one row sent, each of which has arrived by now (loopback).
    const auto arrived = [&](int requests, const char* operation) {
        std::vector<std::uint32_t> got;
        for (int i = 0; i < requests; ++i) {
            const auto request = mailbox.receive(std::chrono::seconds(2));
            if (!request) throw std::runtime_error(std::string("no request of the sweep's row ") + operation);
            got.push_back(address_of(*request));
        }
        return got;
    };
    Sweep_Entries entries;
    const std::string device = values.device_name;
    for (int f = 1; f <= 5; ++f) {
        for (int j = 1; j <= 4; ++j) {
            const std::string joint = object_mapping::joint_key(f, j);
            // Counts requests, not rows: a row that sends two fills two lists. Restarting at 0 for
            // each joint puts the same entry of all 20 joints into one list.
            std::size_t kind = 0;
            for (const SweepJointRead& row : sweep_joint_reads()) {
                row.send(controller, device, joint);
                for (std::uint32_t key : arrived(row.requests, row.operation)) {
                    if (entries.joints.size() <= kind) entries.joints.emplace_back();
                    entries.joints[kind++].push_back(key);
                }
            }
        }
    }
    for (const SweepSpinalRead& row : sweep_spinal_reads()) {
        if (row.needs_system_version) continue;
        row.send(controller, device);
        // The helper throws if nothing arrives, so front() always has an element.
        entries.board.push_back(arrived(1, row.operation).front());
    }
    client->stop();
    return entries;
}

}  // namespace

const Sweep_Entries& sweep_entries() {
    // Built on the first call; if that throws, the next call tries again.
    static const Sweep_Entries entries = sent_entries();
    return entries;
}

// The count is cumulative, so callers subtract two readings. An unreadable table gives 0.
std::uint64_t udp_drops(int port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    // Skips the column headings.
    std::getline(in, line);
    char want[8];
    // The table shows ports in upper-case hex: 5000 becomes ":1388".
    std::snprintf(want, sizeof want, ":%04X", port);
    std::uint64_t drops = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local;
        f >> sl >> local;
        if (local.size() < 5 || local.substr(local.size() - 5) != want) continue;
        std::string field, last;
        while (f >> field) last = field;
        if (!last.empty()) drops += std::stoull(last);
    }
    return drops;
}

}  // namespace bench
