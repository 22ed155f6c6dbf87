// A kelohub process and the HMI settings that reach it, as the HMI's tests
// and the benchmarks set them up: reserved ports for the hub and for the
// HMI's own sockets, the hub on them with a control connection of the
// caller's, and the HMI's settings file in a temporary folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "hub_process.h"

namespace hmi_test {

// A block of ports for one hub, free for UDP and TCP and reserved against
// the other test processes: the control port, then 10 mailbox ports from
// `sdo_start` and 10 channel ports from `pdo_start`.
struct HubPorts {
    int ctrl = 0;
    int sdo_start = 0;
    int pdo_start = 0;
};
HubPorts free_hub_ports();

// The shared kelohub process (tests/support/hub_process.h): a temporary
// folder of its own, reserved ports, standard input held open until stop(),
// output in hub.log there.
struct HubOptions {
    // [device] usb_link_ports: the hub takes these ports as the hand's own USB
    // link (its link timing, no CRC), as it does with a real hand.
    std::vector<std::string> usb_link_ports;
    // [device] baudrate: the line timing of the other ports. The pseudo-
    // terminal is not paced: a lower line speed only gives the simulated hand
    // more time to answer.
    unsigned baudrate = 500000;
    // [device] extra_ports: further names that the port list shows.
    std::vector<std::string> extra_ports;
    // [server] host_ip (see hub_test::Hub_Options).
    std::string host_ip = "127.0.0.1";
};
// The kelohub_cfg.ini of a hub on loopback with these ports and options.
std::string hub_config_text(const HubPorts& ports, const HubOptions& options = {});

class HubProcess {
public:
    explicit HubProcess(const std::string& program, const HubOptions& options = {});
    ~HubProcess();

    int ctrl_port() const { return hub_.ports().ctrl; }
    int sdo_start() const { return hub_.ports().sdo_start; }
    int pdo_start() const { return hub_.ports().pdo_start; }
    pid_t pid() const { return hub_.pid(); }
    // Ends the console's input and waits for the hub (killed after `wait`);
    // its exit status, -1 when it had to be killed.
    int stop(std::chrono::milliseconds wait = std::chrono::seconds(20)) { return hub_.stop(wait); }
    std::string log() const { return hub_.log(); }
    // Runs one command line on a control connection of the test's own
    // (opened at the first call) and returns the hub's whole reply; throws
    // when none comes within `wait`. Test thread.
    std::string command(const std::string& line, std::chrono::milliseconds wait = std::chrono::seconds(10));

private:
    hub_test::Hub_Process hub_;
    int ctrl_fd_ = -1;
};

// A port free for UDP and TCP, reserved for this process (see
// hub_test::free_port_range), whose upper neighbour is free as well.
int free_udp_port();
int free_tcp_port();

// A temporary folder removed at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The settings the client tests start from.
struct SettingsValues {
    std::string local_host = "127.0.0.1";
    std::string remote_host = "127.0.0.1";
    int ctrl_port = 50000;
    int sdo_remote_port = 51000;
    int sdo_local_port = 55000;
    int pdo_remote_port = 52000;
    int pdo_local_port = 55001;
    int rpdo_id_csp = 1;
    int tpdo_id_csp = 0;
    std::string device_name = "kelohand";
    bool window_enabled = true;
    bool tcp_echo = false;
    bool sdo_echo = false;
    bool pdo_echo = false;
    bool udp_echo = false;
};
std::string settings_yaml(const SettingsValues& v);
// Gives the settings local SDO and PDO ports of their own: free, and apart.
void pick_local_ports(SettingsValues& v);
void write_file(const std::filesystem::path& path, const std::string& text);
std::string read_file(const std::filesystem::path& path);

}  // namespace hmi_test
