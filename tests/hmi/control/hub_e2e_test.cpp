// The HMI's device access against a real kelohub process and the simulated
// hand on a pseudo-terminal: bind, open, SDO link, the ports learned from
// lssdo/lspdo, SDO reads and writes of several data types landing in the
// object-dictionary cache, TPDO feedback stored as the joints' positions,
// datagrams from other senders ignored, and a hub on every address answering
// from the PC's network address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "control/device_controller.h"
#include "control/user_callback.h"
#include "driver/object_dictionary.h"
#include "driver/object_dictionary_adapter.h"
#include "driver/socket_client_text.h"
#include "fake_hub.h"
#include "hub_session_fixture.h"
#include "simhand/od_file.h"
#include "simhand/sim_hand.h"

using namespace hmi_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct HubEndToEnd : HubSessionFixture {
    // The first readable and writable entry of each type (positions aside).
    std::map<std::string, std::pair<OdKey, OdEntry>> one_entry_per_type() const {
        std::map<std::string, std::pair<OdKey, OdEntry>> out;
        for (const auto& [key, entry] : od->objects()) {
            if (!entry.readable() || !entry.writable() || entry.type == "bool") continue;
            if (entry.name.find("Position") != std::string::npos) continue;
            if (!hand->get(key.index, key.subindex)) continue;
            out.emplace(entry.type, std::make_pair(key, entry));
        }
        return out;
    }

    // Sends a position packet marked with `marker` through `pdo`; whether it
    // reaches the hand's RPDO frames within `wait`.
    bool position_packet_reaches_the_hand(PDOController& pdo, std::uint8_t marker, std::chrono::milliseconds wait) {
        Bytes packet(86, 0);
        packet[0] = 1;  // rpdo_id_csp
        packet[2] = marker;
        pdo.write_pdo(client->device_name(), std::span<const std::uint8_t>(packet));
        return eventually(
            [&] {
                for (const auto& r : hand->rpdo_frames()) {
                    if (r.data.size() >= 3 && r.data[0] == 1 && r.data[2] == marker) return true;
                }
                return false;
            },
            wait);
    }
};

TEST_F(HubEndToEnd, BindsOpensAndLearnsThePorts) {
    EXPECT_EQ(client->sdo_remote_port(), hub->sdo_start());      // the mailbox, from lssdo
    EXPECT_EQ(client->sdo_local_port(), values.sdo_local_port);  // our link, from lssdo
    EXPECT_TRUE(log->contains("Successfully bound SDO socket to 127.0.0.1:" + std::to_string(values.sdo_local_port)));
    EXPECT_FALSE(log->contains("Failed to reset SDO"));
    EXPECT_FALSE(log->contains("Failed to reset devices"));
    // The hand's pty is the hand's own USB link for the hub.
    EXPECT_NE(hub->log().find("taken as the hand's USB link"), std::string::npos) << hub->log();
}

TEST_F(HubEndToEnd, ReadsAndWritesEntriesOfSeveralTypes) {
    const auto entries = one_entry_per_type();
    for (const char* type : {"uint8", "int8", "uint16", "uint32", "int32", "float"}) {
        ASSERT_TRUE(entries.count(type)) << "the description has no writable " << type << " entry";
    }
    SDOController sdo(adapter);
    struct Case {
        const char* type;
        SdoValue write;      // what the HMI writes
        std::uint64_t bits;  // what the hand then holds
        OdValue read;        // what the cache holds after the read
    };
    float f = 2.5f;
    std::uint32_t fbits = 0;
    std::memcpy(&fbits, &f, 4);
    const Case cases[] = {
        {"uint8", std::int64_t{200}, 200, OdValue(200)},
        {"int8", std::int64_t{-3}, 0xFD, OdValue(253)},  // 1-byte reads store 0-255
        {"uint16", std::int64_t{300}, 300, OdValue(300)},
        {"uint32", std::int64_t{4000000000LL}, 4000000000ULL, OdValue(std::int64_t{4000000000LL})},
        {"int32", std::int64_t{-123456}, 0xFFFE1DC0ULL, OdValue(-123456)},
        {"float", 2.5, fbits, OdValue(2.5)},
    };
    for (const auto& c : cases) {
        const auto& [key, entry] = entries.at(c.type);
        SCOPED_TRACE(entry.name + " (" + c.type + ")");
        od_adapter->clear_value_by_index(key.index, key.subindex);
        // Written once: the hand holds the value and the write's
        // acknowledgement reaches the client (logged as it arrives).
        const Bytes ack = {
            0x61, static_cast<std::uint8_t>(key.index >> 8), static_cast<std::uint8_t>(key.index), key.subindex, 0, 0};
        ASSERT_TRUE(sent_once([&] { sdo.write_sdo(key.index, key.subindex, c.write); },
                              [&] {
                                  return hand->get(key.index, key.subindex)->value == c.bits &&
                                         log->contains(client_text::to_hex_text(ack));
                              }))
            << "hand holds " << hand->get(key.index, key.subindex)->value;
        EXPECT_EQ(log->count(client_text::to_hex_text(ack)), 1u);
        EXPECT_FALSE(od_adapter->get_value_by_index(key.index, key.subindex));  // a write's reply carries nothing
        ASSERT_TRUE(sent_once([&] { sdo.read_sdo(key.index, key.subindex); },
                              [&] { return od_adapter->get_value_by_index(key.index, key.subindex).has_value(); }));
        EXPECT_EQ(*od_adapter->get_value_by_index(key.index, key.subindex), c.read);
        EXPECT_EQ(od->get_object(key.index, key.subindex)->reply_count, 1u);  // one read, one value stored
    }
    // A value the hand changed itself is read back by name too.
    const auto& [key, entry] = entries.at("uint16");
    hand->set(key.index, key.subindex, 4321);
    EXPECT_TRUE(sent_once([&] { sdo.read_sdo(key.index, key.subindex); },
                          [&] { return od_adapter->get_value_by_name(entry.name) == OdValue(4321); }));
    // A write and a read of each of the six types, and the last read.
    expect_each_answered_once(6 * 2 + 1);
}

TEST_F(HubEndToEnd, DatagramsFromOtherSendersAreIgnored) {
    const auto entries = one_entry_per_type();
    const auto& [key, entry] = entries.at("uint8");
    UdpPeer stranger;
    const Bytes forged = {
        0x75, static_cast<std::uint8_t>(key.index >> 8), static_cast<std::uint8_t>(key.index), key.subindex, 0, 0,
        0x42};
    stranger.send_to(client->sdo_local_port(), forged);
    EXPECT_TRUE(log->wait_for("Ignored sdo datagram from 127.0.0.1:" + std::to_string(stranger.port()), 10s));
    EXPECT_FALSE(od_adapter->get_value_by_index(key.index, key.subindex));
    // The hub's own reply still lands.
    hand->set(key.index, key.subindex, 0x17);
    SDOController sdo(adapter);
    EXPECT_TRUE(sent_once([&] { sdo.read_sdo(key.index, key.subindex); },
                          [&] { return od_adapter->get_value_by_index(key.index, key.subindex) == OdValue(0x17); }))
        << entry.name << " holds "
        << (od_adapter->get_value_by_index(key.index, key.subindex)
                ? od_adapter->get_value_by_index(key.index, key.subindex)->to_string()
                : std::string("nothing"))
        << "; hand " << hand->get(key.index, key.subindex)->value;
    EXPECT_EQ(od->get_object(key.index, key.subindex)->reply_count, 1u);  // the forged reply stored nothing
    expect_each_answered_once(1);
}

TEST_F(HubEndToEnd, TpdoFeedbackBecomesThePositions) {
    std::array<std::int32_t, simhand::JOINTS> positions{};
    for (std::size_t i = 0; i < positions.size(); ++i) {
        positions[i] = static_cast<std::int32_t>((i + 1) * 100000) * (i % 2 ? -1 : 1);
    }
    hand->set_positions(positions);

    // The top panel's PDO button: open, learn the channel, refresh, enable.
    PDOController pdo(adapter);
    pdo.open_pdo_channel(client->device_name(), {client->local_host(), client->pdo_local_port()});
    dev->reset_comm();
    adapter->config_update(config);
    EXPECT_EQ(client->pdo_remote_port(), hub->pdo_start());
    EXPECT_EQ(client->pdo_local_port(), values.pdo_local_port);
    const double enabled_at = SocketClient::steady_seconds();
    pdo.pdo_enable(client->device_name());
    EXPECT_TRUE(pdo.pdo_enabled);
    EXPECT_EQ(pdo.channel_count, 1);

    auto pos = [&](int f, int j) {
        return od_adapter->get_value_by_name("F" + std::to_string(f) + "J" + std::to_string(j) +
                                             " Position Actual Value");
    };
    ASSERT_TRUE(eventually([&] { return pos(5, 4).has_value(); }, 5s)) << "no TPDO feedback stored";
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(pos(i / 4 + 1, i % 4 + 1), OdValue(positions[static_cast<std::size_t>(i)])) << i;
    }
    // The TPDO datagrams beat the heart: the last beat came after the cycle
    // was enabled, and its age counts from there.
    EXPECT_GE(client->heart_beat_timestamp(), enabled_at);
    EXPECT_LE(client->seconds_since_heart_beat(), SocketClient::steady_seconds() - enabled_at);

    // A position packet of our own reaches the hand's RPDO frames.
    EXPECT_TRUE(position_packet_reaches_the_hand(pdo, 0x11, 5s));
    pdo.pdo_disable(client->device_name());
    EXPECT_FALSE(pdo.pdo_enabled);
}

// A hub bound to every address (host_ip 0.0.0.0) answers from the address
// that routes to the HMI: with `local_host` the PC's network address and the
// hub reached at 127.0.0.1, its answers come from the PC's address. Both
// sides still take each other's datagrams: the hub those from the link
// registered at `local_host`, the client those from the hub's ports at the
// address of its first answer. Run in a network namespace of its own, where
// the loopback device also carries the PC's address and a hub on every
// address is reachable from nowhere else.
constexpr const char* kNamespaceVariable = "KELO_TEST_NAMESPACE_ADDRESS";
constexpr const char* kPcAddress = "10.20.30.40";

// Runs `words` (looked up on the PATH) with `variable` added to the
// environment, output to `log`; its exit status, or -1 when it could not
// start or had to be killed after `wait`.
int run_program(const std::vector<std::string>& words, const std::string& variable, const fs::path& log,
                std::chrono::seconds wait) {
    std::vector<std::string> env_words;
    for (char** e = environ; *e; ++e) env_words.emplace_back(*e);
    if (!variable.empty()) env_words.push_back(variable);
    std::vector<char*> argv;
    std::vector<std::string> copy = words;
    for (auto& w : copy) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& w : env_words) envp.push_back(w.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int failed = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (failed != 0) return -1;
    const auto until = Clock::now() + wait;
    for (;;) {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        if (Clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// Inside the namespace: the loopback device up, with `address` as well.
void set_up_namespace_network(const std::string& address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &lo), 0) << std::strerror(errno);
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP | IFF_RUNNING);
    ASSERT_EQ(::ioctl(fd, SIOCSIFFLAGS, &lo), 0) << std::strerror(errno);
    ifreq alias{};
    std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
    auto* a = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
    a->sin_family = AF_INET;
    ASSERT_EQ(::inet_pton(AF_INET, address.c_str(), &a->sin_addr), 1);
    ASSERT_EQ(::ioctl(fd, SIOCSIFADDR, &alias), 0) << std::strerror(errno);
    ::close(fd);
}

struct HubOnEveryAddress : HubEndToEnd {
    static bool inside() { return std::getenv(kNamespaceVariable) != nullptr; }
    void SetUp() override {
        if (!inside()) return;  // the test runs itself again in a namespace
        set_up_namespace_network(kPcAddress);
        if (HasFatalFailure()) return;
        HubSessionFixture::SetUp();
    }
    HubOptions hub_options_for_test() const override {
        HubOptions o;
        o.host_ip = "0.0.0.0";
        return o;
    }
    void settings_for_test(SettingsValues& v) const override { v.local_host = kPcAddress; }
};

TEST_F(HubOnEveryAddress, AnswersFromThePcsAddressAreTakenBothWays) {
    if (!inside()) {
        TempDir out;
        if (run_program({"unshare", "-rn", "true"}, "", out.path() / "probe.log", 60s) != 0) {
            GTEST_SKIP() << "this system lets no unprivileged process make a network namespace";
        }
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
        const fs::path self = fs::read_symlink("/proc/self/exe");
        const fs::path log_file = out.path() / "inside.log";
        const int status = run_program({"unshare", "-rn", self.string(), filter},
                                       std::string(kNamespaceVariable) + "=" + kPcAddress, log_file, 100s);
        std::ifstream in(log_file);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(status, 0) << text.str();
        EXPECT_NE(text.str().find("[  PASSED  ] 1 test"), std::string::npos) << text.str();
        return;
    }
    const std::string sdo_from = std::string(kPcAddress) + ":" + std::to_string(hub->sdo_start());
    const std::string pdo_from = std::string(kPcAddress) + ":" + std::to_string(hub->pdo_start());
    EXPECT_NE(hub->log().find("Loaded server->host_ip: 0.0.0.0"), std::string::npos) << hub->log();
    EXPECT_TRUE(log->contains("Successfully bound SDO socket to " + std::string(kPcAddress) + ":" +
                              std::to_string(client->sdo_local_port())));

    // SDO: the hub takes the request from the registered link and answers
    // from the PC's address, which the client takes.
    const auto entries = one_entry_per_type();
    const auto& [key, entry] = entries.at("uint16");
    hand->set(key.index, key.subindex, 1234);
    SDOController sdo(adapter);
    EXPECT_TRUE(sent_once([&] { sdo.read_sdo(key.index, key.subindex); },
                          [&] { return od_adapter->get_value_by_index(key.index, key.subindex) == OdValue(1234); }))
        << entry.name;
    expect_each_answered_once(1);
    EXPECT_TRUE(log->contains("Taking sdo datagrams from the hub at " + sdo_from, LogLevel::Info));
    EXPECT_FALSE(log->contains("Ignored sdo datagram from " + sdo_from));

    // PDO: the TPDO feedback from the channel, and a position packet of ours
    // that the channel takes from its registered remote.
    PDOController pdo(adapter);
    pdo.open_pdo_channel(client->device_name(), {client->local_host(), client->pdo_local_port()});
    dev->reset_comm();
    adapter->config_update(config);
    pdo.pdo_enable(client->device_name());
    ASSERT_TRUE(
        eventually([&] { return od_adapter->get_value_by_name("F5J4 Position Actual Value").has_value(); }, 10s))
        << "no TPDO feedback stored";
    EXPECT_TRUE(log->contains("Taking pdo datagrams from the hub at " + pdo_from, LogLevel::Info));
    EXPECT_TRUE(position_packet_reaches_the_hand(pdo, 0x22, 10s));
    pdo.pdo_disable(client->device_name());
}

}  // namespace
