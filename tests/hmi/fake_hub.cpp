#include "fake_hub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "foundation/global_config.h"

namespace hmi_test {

namespace {

// The tests run in English (their log files go apart: test_logs.cpp).
struct ClientTestEnvironment : ::testing::Environment {
    void SetUp() override {
        set_locale_reader([] { return SystemLocale{std::string("en_US.UTF-8"), std::nullopt}; });
    }
};
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ClientTestEnvironment);

sockaddr_in loopback(int port) { return hub_test::loopback(static_cast<std::uint16_t>(port)); }

int bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) throw std::runtime_error("getsockname");
    return ntohs(a.sin_port);
}

}  // namespace

// ---------------------------------------------------------------------------

void RecordingLogger::write_record(LogLevel level, std::string_view message, const LogOptions&, const Where&,
                                   std::string_view) {
    {
        std::lock_guard lock(mutex_);
        records_.push_back({level, std::string(message)});
    }
    cv_.notify_all();
}

std::vector<RecordingLogger::Record> RecordingLogger::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> RecordingLogger::messages(std::optional<LogLevel> level) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
        if (!level || r.level == *level) out.push_back(r.message);
    }
    return out;
}

bool RecordingLogger::contains(const std::string& text, std::optional<LogLevel> level) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : records_) {
        if ((!level || r.level == *level) && r.message == text) return true;
    }
    return false;
}

std::size_t RecordingLogger::count(const std::string& text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : records_) n += r.message == text ? 1 : 0;
    return n;
}

bool RecordingLogger::wait_for(const std::string& text, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
        for (const auto& r : records_) {
            if (r.message == text) return true;
        }
        return false;
    });
}

void RecordingLogger::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

// ---------------------------------------------------------------------------

FakeHub::FakeHub() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in a = loopback(0);
    if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 8) != 0) {
        throw std::runtime_error(std::string("fake hub cannot listen: ") + std::strerror(errno));
    }
    port_ = bound_port(listen_fd_);
    thread_ = std::thread([this] { run(); });
}

FakeHub::~FakeHub() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    if (conn_fd_ >= 0) ::close(conn_fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    for (int fd : retired_) ::close(fd);
}

void FakeHub::run() {
    while (running_) {
        int conn = -1;
        int listener = -1;
        {
            std::lock_guard lock(mutex_);
            if (!retired_.empty()) {
                for (int fd : retired_) ::close(fd);
                retired_.clear();
                ++retired_closed_;
                cv_.notify_all();
            }
            conn = conn_fd_;
            listener = listen_fd_;
        }
        pollfd fds[2] = {{listener, POLLIN, 0}, {conn, POLLIN, 0}};
        const int r = ::poll(fds, 2, 5);
        if (r <= 0) continue;
        if (listener >= 0 && (fds[0].revents & POLLIN)) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard lock(mutex_);
                // One client at a time: a new connection replaces the old.
                if (conn_fd_ >= 0) ::close(conn_fd_);
                conn_fd_ = fd;
                pending_.clear();
                ++accepted_;
                cv_.notify_all();
                continue;
            }
        }
        if (conn >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[4096];
            const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
            std::vector<std::string> complete;
            Responder responder;
            {
                std::lock_guard lock(mutex_);
                if (conn != conn_fd_) continue;
                if (n <= 0) {
                    ::close(conn_fd_);
                    conn_fd_ = -1;
                    continue;
                }
                pending_.append(buf, static_cast<std::size_t>(n));
                std::size_t nl;
                while ((nl = pending_.find('\n')) != std::string::npos) {
                    complete.push_back(pending_.substr(0, nl));
                    pending_.erase(0, nl + 1);
                }
                responder = responder_;
            }
            // A line is shown to the test only with its reply already sent,
            // so a test that sees the line and counts the replies never
            // misses one still on its way.
            for (const auto& line : complete) {
                const auto received = Clock::now();
                const auto reply = responder ? responder(line) : std::nullopt;
                {
                    std::lock_guard lock(mutex_);
                    if (reply && conn_fd_ >= 0) {
                        hub_test::send_all(conn_fd_, *reply);
                        ++replies_;
                    }
                    lines_.push_back({line, received});
                }
                cv_.notify_all();
            }
        }
    }
}

void FakeHub::set_responder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

std::vector<FakeHub::Line> FakeHub::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> FakeHub::texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.text);
    return out;
}

std::size_t FakeHub::count(const std::string& text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.text == text ? 1 : 0;
    return n;
}

bool FakeHub::wait_for_lines(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return lines_.size() >= n; });
}

bool FakeHub::wait_for_connections(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return accepted_.load() >= n; });
}

void FakeHub::send_raw(const std::string& chunk) {
    std::lock_guard lock(mutex_);
    if (conn_fd_ >= 0) hub_test::send_all(conn_fd_, chunk);
}

void FakeHub::drop_connection() {
    std::lock_guard lock(mutex_);
    if (conn_fd_ >= 0) {
        ::shutdown(conn_fd_, SHUT_RDWR);
        retired_.push_back(conn_fd_);
        conn_fd_ = -1;
    }
}

void FakeHub::reset_connection() {
    std::unique_lock lock(mutex_);
    if (conn_fd_ < 0) return;
    // Closed with a zero linger time, the socket sends a reset.
    const linger abort{1, 0};
    ::setsockopt(conn_fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    retired_.push_back(conn_fd_);
    conn_fd_ = -1;
    const int round = retired_closed_;
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return retired_closed_ > round; });
}

void FakeHub::shut_down() {
    std::lock_guard lock(mutex_);
    if (conn_fd_ >= 0) {
        ::shutdown(conn_fd_, SHUT_RDWR);
        retired_.push_back(conn_fd_);
        conn_fd_ = -1;
    }
    if (listen_fd_ >= 0) {
        // A listener that is shut down refuses new connections at once.
        ::shutdown(listen_fd_, SHUT_RDWR);
        retired_.push_back(listen_fd_);
        listen_fd_ = -1;
    }
}

void FakeHub::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

// ---------------------------------------------------------------------------

UdpPeer::UdpPeer(int port, const std::string& address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad address " + address);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        throw std::runtime_error(std::string("udp peer cannot bind: ") + std::strerror(errno));
    }
    port_ = bound_port(fd_);
}

UdpPeer::~UdpPeer() {
    if (fd_ >= 0) ::close(fd_);
}

void UdpPeer::send_to(int port, const Bytes& data) const {
    const sockaddr_in a = loopback(port);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

std::optional<Bytes> UdpPeer::receive(std::chrono::milliseconds timeout, int* from_port) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    std::uint8_t buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    if (from_port) *from_port = ntohs(from.sin_port);
    return Bytes(buf, buf + n);
}

namespace {
constexpr int kBlockPorts = 32;

// Ports two apart from blocks this process reserves below the kernel's
// ephemeral range: no socket bound to port 0 and no other test program gets
// one between the pick and the bind, and the port above each stays free for
// the client's move to the next free port upward.
int next_test_port() {
    static std::mutex mutex;
    static int base = 0;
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
    for (const std::string& port : options.extra_ports) extras += (extras.empty() ? "" : ",") + port;
    if (!extras.empty()) o.extra_config = "extra_ports = " + extras + "\n";
    return o;
}
}  // namespace

HubPorts free_hub_ports() {
    const int base = hub_test::free_port_range(24);
    return {base, base + 4, base + 14};
}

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

HubProcess::~HubProcess() {
    if (ctrl_fd_ >= 0) ::close(ctrl_fd_);
}

std::string HubProcess::command(const std::string& line, std::chrono::milliseconds wait) {
    if (ctrl_fd_ < 0) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = loopback(ctrl_port());
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            if (fd >= 0) ::close(fd);
            throw std::runtime_error("no control connection to the hub: " + std::string(std::strerror(errno)));
        }
        ctrl_fd_ = fd;
    }
    // The known answer of "help x" marks the end of the line's reply.
    static const std::string end = "USAGE: help\r\n>-WRONG FORMAT\r\n";
    hub_test::send_all(ctrl_fd_, line + "\nhelp x\n");
    std::string text;
    const auto until = Clock::now() + wait;
    while (text.size() < end.size() || text.compare(text.size() - end.size(), end.size(), end) != 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{ctrl_fd_, POLLIN, 0};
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
    auto b = [](bool x) { return x ? "true" : "false"; };
    std::ostringstream s;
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

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Bytes hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string pair;
    while (in >> pair) out.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
    return out;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

}  // namespace hmi_test
