// Test support shared by the hub's and the HMI's tests: loopback ports
// reserved against the other test processes of the machine, and a kelohub
// process in a temporary folder of its own, started and ended by the same
// steps every launcher of a test program uses.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hub_test {

// 127.0.0.1 and `port`.
sockaddr_in loopback(std::uint16_t port);

// Sends all of `data` on the connected socket `fd`, piece by piece; stops
// quietly at the first piece the socket does not take (the peer is gone).
void send_all(int fd, const std::string& data);

// A fresh folder "<temp>/<prefix>XXXXXX", removed with its contents at the end.
class Temp_Dir {
public:
    explicit Temp_Dir(const std::string& prefix = "kelohub-test-");
    ~Temp_Dir();
    Temp_Dir(const Temp_Dir&) = delete;
    Temp_Dir& operator=(const Temp_Dir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Starts `program` (argv[0]) with `args` in the folder `dir`, its standard
// input, output and error on the descriptors given; throws when it cannot.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& dir, int in,
            int out, int err);

// Waits up to `wait` for the child to end: its exit status (128 + signal when
// a signal ended it), or empty while it still runs.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds wait);

// True when `port` can be bound on every IPv4 address (`type` SOCK_DGRAM or
// SOCK_STREAM).
bool port_free(int type, std::uint16_t port);

// The first of `count` (at most 32) consecutive ports that are free for UDP
// and TCP, reserved until this process ends: tests run in parallel
// processes, and each block is held by a lock file that the other test
// processes respect.
std::uint16_t free_port_range(int count);
inline std::uint16_t free_port() { return free_port_range(1); }

// True when `port` lies in a block this process has reserved: the hubs of
// this process send from there and nothing else on the machine does.
bool port_of_this_process(std::uint16_t port);

struct Hub_Options {
    // The address the control port and the UDP sockets bind to ([server]
    // host_ip); 0.0.0.0 only where nothing outside can reach the machine
    // (a network namespace of the test's own).
    std::string host_ip = "127.0.0.1";
    // The line speed the hub assumes ([device] baudrate): its answer
    // time-outs follow from it (a pseudo-terminal is not paced).
    unsigned baudrate = 4000000;
    // Ports the hub takes as the hand's own USB link ([device] usb_link_ports).
    std::vector<std::string> usb_link_ports;
    // Further lines for kelohub_cfg.ini.
    std::string extra_config;
    // Command-line arguments; "--debug" is added when KELO_TEST_HUB_DEBUG is set.
    std::vector<std::string> args;
};

// A kelohub process in a temporary folder of its own with its own
// kelohub_cfg.ini on reserved ports; its standard input is a pipe held open
// until stop() (the console ends the hub at the end of its input), its
// output and error go to hub.log in that folder. The constructor returns once
// the control port takes connections, and throws (with the log) when the hub
// ends before.
class Hub_Process {
public:
    struct Ports {
        std::uint16_t ctrl = 0, sdo_start = 0, pdo_start = 0;
    };

    explicit Hub_Process(const std::string& program, const Hub_Options& options = {});
    ~Hub_Process();
    Hub_Process(const Hub_Process&) = delete;
    Hub_Process& operator=(const Hub_Process&) = delete;

    const Ports& ports() const { return ports_; }
    pid_t pid() const { return pid_; }
    const std::filesystem::path& dir() const { return dir_.path(); }

    // Ends the console's input and waits for the hub; its exit status
    // (128 + signal when a signal ended it), or -1 when it had to be killed
    // after `wait`. Once stopped, the status of that stop.
    int stop(std::chrono::milliseconds wait = std::chrono::seconds(20));
    std::string log() const;

private:
    Temp_Dir dir_{"kelo-hub-"};
    Ports ports_{};
    pid_t pid_ = -1;
    int stdin_ = -1;
    int status_ = -1;
};

}  // namespace hub_test
