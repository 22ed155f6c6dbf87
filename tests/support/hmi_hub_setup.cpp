/*
 * Reserves ports for tests, builds the hub's configuration text, talks to a running hub over its
 * control port and prepares temporary folders and settings files. Single ports come from one
 * counter shared by the whole process, while a hub takes a port range of its own. A hub wrapper
 * converts its options once at construction, then opens the control connection on the first
 * command and reuses it for later ones. Local ports are picked into the settings values before
 * these are rendered as YAML, since rendering only prints what the values hold.
 */
#include "hmi_hub_setup.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

namespace hmi_test {

using Clock = std::chrono::steady_clock;

namespace {
constexpr int kBlockPorts = 32;

// Ports two apart from blocks this process reserves below the kernel's
// ephemeral range: no socket bound to port 0 and no other test program gets
// one between the pick and the bind, and the port above each stays free for
// the client's move to the next free port upward.
int next_test_port() {
    static std::mutex mutex;
    static int base = 0;
    // Starting at a full block makes the first call reserve one. A block serves 16 calls, at
    // offsets 0, 2, up to 30; the 17th call reserves the next block.
    static int used = kBlockPorts;
    std::lock_guard lock(mutex);
    if (used >= kBlockPorts) {
        base = hub_test::free_port_range(kBlockPorts);
        used = 0;
    }
    const int port = base + used;
    used += 2;
    return port;
}
}  // namespace

// UDP and TCP picks advance the same counter, so consecutive picks differ in number even across
// the two protocols.
int free_udp_port() { return next_test_port(); }

int free_tcp_port() { return next_test_port(); }

// ---------------------------------------------------------------------------

namespace {
hub_test::Hub_Options hub_options(const HubOptions& options) {
    hub_test::Hub_Options o;
    o.baudrate = options.baudrate;
    o.usb_link_ports = options.usb_link_ports;
    o.host_ip = options.host_ip;
    std::string extras;
    // Joins with commas and no spaces: ports "a" and "b" give "extra_ports = a,b". An empty list
    // leaves extra_config at its default.
    for (const std::string& port : options.extra_ports) extras += (extras.empty() ? "" : ",") + port;
    if (!extras.empty()) o.extra_config = "extra_ports = " + extras + "\n";
    return o;
}
}  // namespace

// Splits one reserved range of 24: with base 20000, control gets 20000, SDO starts at 20004 and
// PDO at 20014, leaving ten numbers from each of the two starts.
HubPorts free_hub_ports() {
    const int base = hub_test::free_port_range(24);
    return {base, base + 4, base + 14};
}

// The optional port lists go last because they belong to the [device] section, which is the one
// still open after the baud rate.
std::string hub_config_text(const HubPorts& ports, const HubOptions& options) {
    std::string usb_links;
    for (const std::string& port : options.usb_link_ports) usb_links += (usb_links.empty() ? "" : ",") + port;
    if (!usb_links.empty()) usb_links = "usb_link_ports = " + usb_links;
    std::string extras;
    for (const std::string& port : options.extra_ports) extras += (extras.empty() ? "" : ",") + port;
    if (!extras.empty()) usb_links += "\nextra_ports = " + extras;
    return "[server]\nhost_ip = 127.0.0.1\n[control_service]\nport = " + std::to_string(ports.ctrl) +
           "\n[sdo_service]\nport_start = " + std::to_string(ports.sdo_start) +
           "\n[pdo_service]\nport_start = " + std::to_string(ports.pdo_start) +
           "\n[device]\nbaudrate = " + std::to_string(options.baudrate) + "\n" + usb_links + "\n";
}

HubProcess::HubProcess(const std::string& program, const HubOptions& options) : hub_(program, hub_options(options)) {}

// The body runs before members are destroyed, so the control connection closes before hub_ goes
// away.
HubProcess::~HubProcess() {
    if (ctrl_fd_ >= 0) ::close(ctrl_fd_);
}

std::string HubProcess::command(const std::string& line, std::chrono::milliseconds wait) {
    if (ctrl_fd_ < 0) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = hub_test::loopback(static_cast<std::uint16_t>(ctrl_port()));
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            if (fd >= 0) ::close(fd);
            throw std::runtime_error("no control connection to the hub: " + std::string(std::strerror(errno)));
        }
        // Stored only once connected, so a failed attempt leaves the member negative and the next
        // command tries again.
        ctrl_fd_ = fd;
    }
    // The known answer of "help x" marks the end of the line's reply.
    static const std::string end = "USAGE: help\r\n>-WRONG FORMAT\r\n";
    hub_test::send_all(ctrl_fd_, line + "\nhelp x\n");
    std::string text;
    const auto until = Clock::now() + wait;
    // A reply may arrive in several pieces, so the end mark is looked for at the tail of all text
    // gathered so far, not in a single chunk.
    while (text.size() < end.size() || text.compare(text.size() - end.size(), end.size(), end) != 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{ctrl_fd_, POLLIN, 0};
        // The wait covers the whole reply, not each read. Testing for zero or less first matters
        // because poll takes a negative time-out as endless.
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            throw std::runtime_error("no reply to \"" + line + "\" from the hub (got \"" + text + "\")");
        }
        char buf[4096];
        const ssize_t n = ::recv(ctrl_fd_, buf, sizeof buf, 0);
        if (n <= 0) throw std::runtime_error("the hub closed the control connection");
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text.substr(0, text.size() - end.size());
}

// ---------------------------------------------------------------------------

TempDir::TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("kelo-hmi-client-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    // With an error code, a failed removal is not thrown out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void pick_local_ports(SettingsValues& v) {
    v.sdo_local_port = free_udp_port();
    do {
        v.pdo_local_port = free_udp_port();
    } while (v.pdo_local_port == v.sdo_local_port);
}

std::string settings_yaml(const SettingsValues& v) {
    // A stream prints a bool as 1 or 0 by default, so the YAML words are chosen here.
    auto b = [](bool x) { return x ? "true" : "false"; };
    std::ostringstream s;
    // Strings are written unquoted, so a name or host containing ": " or " #" would change how the
    // YAML is parsed.
    s << "# hand-written settings\n"
      << "user:\n"
      << "  device_name: " << v.device_name << "\n"
      << "  device_port: /tmp/kelo-simhand\n"
      << "  window_enabled: " << b(v.window_enabled) << "\n"
      << "  tcp_echo: " << b(v.tcp_echo) << "\n"
      << "  sdo_echo: " << b(v.sdo_echo) << "\n"
      << "  pdo_echo: " << b(v.pdo_echo) << "\n"
      << "  udp_echo: " << b(v.udp_echo) << "\n"
      << "  first_qt: true\n"
      << "  debug_mode: false\n"
      << "comm:\n"
      << "  remote_host: " << v.remote_host << "\n"
      << "  local_host: " << v.local_host << "\n"
      << "  ctrl_port: " << v.ctrl_port << "\n"
      << "  sdo_remote_port: " << v.sdo_remote_port << "\n"
      << "  sdo_local_port: " << v.sdo_local_port << "\n"
      << "  pdo_remote_port: " << v.pdo_remote_port << "\n"
      << "  pdo_local_port: " << v.pdo_local_port << "\n"
      << "  rpdo_id_csp: " << v.rpdo_id_csp << "\n"
      << "  tpdo_id_csp: " << v.tpdo_id_csp << "\n";
    return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace hmi_test
