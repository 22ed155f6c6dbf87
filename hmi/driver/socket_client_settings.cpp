// SocketClient's settings mirror: the connection values and device name
// taken from the settings at each refresh, the object-dictionary cache, the
// lists learned from the hub, the hub's listed addresses and the heartbeat.
#include <stdexcept>

#include "driver/socket_client.h"
#include "driver/socket_client_links.h"

using namespace socket_client_detail;

// Copies one settings object into members that the connection and send code reads later. Every key
// is looked up into a local first, then the texts and the settings pointer are stored under
// state_mutex_, and the address, ports and echo flags one by one after it. The getters return
// copies taken under the same mutex, so a caller keeps a stable value while a refresh goes on. A
// new control host or port takes effect at the next connect, while datagram sends read the hub's
// host and port each time.
void SocketClient::_config_update(std::shared_ptr<UserConfig> config) {
    if (!config) throw std::invalid_argument("settings refresh needs a settings object");
    try {
        // A failed save is only logged: the refresh still takes the values the object holds in
        // memory.
        config->save_to_file();
    } catch (const std::exception& e) {
        if (logger_) logger_->error(std::string("failed saving config file: ") + e.what());
    }
    // Read everything first so a missing key changes nothing.
    const std::string local = config->get_text("comm", "local_host");
    const std::string remote = config->get_text("comm", "remote_host");
    const auto ctrl = config->get_int("comm", "ctrl_port");
    const auto sdo_remote = config->get_int("comm", "sdo_remote_port", true);
    const auto pdo_remote = config->get_int("comm", "pdo_remote_port");
    const auto sdo_local = config->get_int("comm", "sdo_local_port");
    const auto pdo_local = config->get_int("comm", "pdo_local_port");
    const std::string name = config->get_text("user", "device_name");
    const bool tcp_echo = config->get_bool("user", "tcp_echo");
    const bool sdo_echo = config->get_bool("user", "sdo_echo");
    const bool pdo_echo = config->get_bool("user", "pdo_echo");
    const bool udp_echo = config->get_bool("user", "udp_echo");
    {
        std::lock_guard lock(state_mutex_);
        config_ = config;
        local_host_ = local;
        remote_host_ = remote;
        device_name_ = name;
    }
    const auto remote_address = parse_ipv4(remote);
    // The flag marks a usable address; a host text that is not dotted IPv4, such as "localhost",
    // stores plain 0.
    remote_address_ = remote_address ? kAddressKnown | remote_address->to_uint() : 0;
    ctrl_port_ = static_cast<int>(ctrl);
    sdo_remote_port_ = static_cast<int>(sdo_remote);
    pdo_remote_port_ = static_cast<int>(pdo_remote);
    sdo_local_port_ = static_cast<int>(sdo_local);
    pdo_local_port_ = static_cast<int>(pdo_local);
    tcp_echo_ = tcp_echo;
    sdo_echo_ = sdo_echo;
    pdo_echo_ = pdo_echo;
    udp_echo_ = udp_echo;
    // Values this load changes reach the members only at the next refresh, since the copies are
    // already made.
    config->load_from_file();
}

void SocketClient::set_od(std::shared_ptr<ObjectDictionary> od) {
    std::lock_guard lock(state_mutex_);
    // If this drops the last reference to the old dictionary, its destructor runs with
    // state_mutex_ held.
    od_ = std::move(od);
}

std::shared_ptr<ObjectDictionary> SocketClient::od() const {
    std::lock_guard lock(state_mutex_);
    return od_;
}

std::shared_ptr<UserConfig> SocketClient::config() const {
    std::lock_guard lock(state_mutex_);
    return config_;
}

std::string SocketClient::local_host() const {
    std::lock_guard lock(state_mutex_);
    return local_host_;
}

// Also called with ctrl_mutex_ or _socket_lock held, so code that holds state_mutex_ must not take
// either of them.
std::string SocketClient::remote_host() const {
    std::lock_guard lock(state_mutex_);
    return remote_host_;
}

std::string SocketClient::device_name() const {
    std::lock_guard lock(state_mutex_);
    return device_name_;
}

// Lasts until the next refresh, which puts the settings' device name back.
void SocketClient::set_device_name(const std::string& name) {
    std::lock_guard lock(state_mutex_);
    device_name_ = name;
}

// No value and an empty list are different answers.
std::optional<std::vector<std::string>> SocketClient::ports() const {
    std::lock_guard lock(state_mutex_);
    return ports_;
}

void SocketClient::set_ports(std::optional<std::vector<std::string>> ports) {
    std::lock_guard lock(state_mutex_);
    ports_ = std::move(ports);
}

std::optional<std::string> SocketClient::device_port() const {
    std::lock_guard lock(state_mutex_);
    return device_port_;
}

void SocketClient::set_device_port(std::optional<std::string> port) {
    std::lock_guard lock(state_mutex_);
    device_port_ = std::move(port);
}

std::map<std::string, std::string> SocketClient::binds() const {
    std::lock_guard lock(state_mutex_);
    return binds_;
}

// Replaces the whole map; earlier entries are not merged.
void SocketClient::set_binds(std::map<std::string, std::string> binds) {
    std::lock_guard lock(state_mutex_);
    binds_ = std::move(binds);
}

void SocketClient::set_hub_listed_address(const std::string& which, const std::string& address) {
    // Any name other than "sdo" selects the PDO source.
    HubSource& source = which == "sdo" ? sdo_source_ : pdo_source_;
    const auto parsed = parse_ipv4(address);
    // The wildcard, or an address this side cannot take (IPv6), names no
    // address: the first answer does.
    const std::uint64_t listed = parsed && parsed->to_uint() != 0 ? kAddressKnown | parsed->to_uint() : 0;
    // Only a changed listing drops the learned address; the hub repeating the same one, or the
    // wildcard twice, keeps it.
    if (source.listed.exchange(listed) != listed) source.learned = 0;
}

double SocketClient::steady_seconds() { return static_cast<double>(steady_ns()) / 1e9; }

double SocketClient::heart_beat_timestamp() const { return static_cast<double>(heart_beat_ns_.load()) / 1e9; }

double SocketClient::last_heart_beat_timestamp() const { return static_cast<double>(last_heart_beat_ns_.load()) / 1e9; }

// Subtracts as whole nanoseconds before converting: a beat at 2000000000 read at 3500000000 gives
// 1.5.
double SocketClient::seconds_since_heart_beat() const {
    return static_cast<double>(steady_ns() - heart_beat_ns_.load()) / 1e9;
}

bool SocketClient::echo(const char* key) const {
    // Made a string so that == compares the text, not pointers; key must not be null. An unknown
    // key gets the UDP flag.
    const std::string k = key;
    if (k == "tcp_echo") return tcp_echo_;
    if (k == "sdo_echo") return sdo_echo_;
    if (k == "pdo_echo") return pdo_echo_;
    return udp_echo_;
}
