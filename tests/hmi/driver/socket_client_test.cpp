// The hub client against an in-process fake hub: exact command bytes, reply
// dispatch by key, dropped replies, reconnect and resend, the UDP sockets
// (sender check, heartbeat, busy ports, restarts) and the lost-hub exit.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <thread>

#include "driver/socket_client.h"
#include "driver/socket_client_text.h"
#include "fake_hub.h"
#include "udp_segmented_send.h"
#include "fake_hub_client_fixture.h"
#include "real_time_probe.h"

using namespace hmi_test;
using namespace std::chrono_literals;

namespace {

struct ClientFixture : FakeHubClientTest {
    // Waits until the client has read `n` chunks in all (with tcp_echo, each
    // read is logged as it arrives, before its replies are handled).
    bool chunks_read(std::size_t n) {
        return eventually(
            [&] {
                std::size_t got = 0;
                for (const auto& m : log->messages()) got += m.rfind("Received message: ", 0) == 0 ? 1 : 0;
                return got >= n;
            },
            10s);
    }

    std::unique_ptr<SocketClient> make_client() {
        load_settings();
        return std::make_unique<SocketClient>(config, log);
    }
};

TEST_F(ClientFixture, ConstructionRefreshesSettingsAndLogsTheConfiguration) {
    auto client = make_client();
    EXPECT_EQ(client->remote_host(), "127.0.0.1");
    EXPECT_EQ(client->ctrl_port(), hub.port());
    EXPECT_EQ(client->sdo_remote_port(), mailbox.port());
    EXPECT_EQ(client->device_name(), "kelohand");
    EXPECT_TRUE(log->contains("Network Configuration:", LogLevel::Info));
    EXPECT_TRUE(log->contains("  Control Port: " + std::to_string(hub.port())));
    EXPECT_TRUE(log->contains("  SDO Port: " + std::to_string(mailbox.port())));
    // The refresh rewrote the hand-written file (sorted, comment gone).
    const std::string text = read_file(file);
    EXPECT_EQ(text.rfind("comm:", 0), 0u);
    EXPECT_EQ(text.find("hand-written"), std::string::npos);
    EXPECT_EQ(hub.connections_accepted(), 0);  // nothing connected yet
}

TEST_F(ClientFixture, SendsEachCommandAsOneLine) {
    values.tcp_echo = true;
    auto client = make_client();
    ASSERT_TRUE(client->start_tcp());
    EXPECT_TRUE(log->contains("TCP client connected to 127.0.0.1:" + std::to_string(hub.port())));
    client->send("lsdev\n");
    client->send("bind kelohand /dev/ttyACM0\n");
    ASSERT_TRUE(hub.wait_for_lines(2, 10s));
    EXPECT_EQ(hub.texts(), (std::vector<std::string>{"lsdev", "bind kelohand /dev/ttyACM0"}));
    EXPECT_TRUE(log->contains("Sending message: lsdev\n", LogLevel::Info));
}

TEST_F(ClientFixture, DispatchesReplyKeysInFixedOrder) {
    values.udp_echo = true;
    values.tcp_echo = true;
    auto client = make_client();
    std::mutex m;
    std::vector<std::string> calls;
    for (const char* key : {"ports", "devices", "mailboxes", "channels", "binds", "connections"}) {
        client->on(key, [&, key](SocketClient&, const nlohmann::json& v) {
            std::lock_guard lock(m);
            calls.push_back(std::string(key) + "=" + v.dump());
        });
    }
    ASSERT_TRUE(client->start_tcp());
    ASSERT_TRUE(hub.wait_for_connections(1, 10s));
    hub.send_raw("{\"binds\":[\"kelohand COM3\"],\"connections\":[\"x\"],\"other\":1,\"ports\":[\"COM3\"]}\r\n");
    ASSERT_TRUE(chunks_read(1));
    // A second chunk is read once every handler of the first has returned.
    hub.send_raw("OK\r\n");
    ASSERT_TRUE(chunks_read(2));
    std::lock_guard lock(m);
    EXPECT_EQ(calls, (std::vector<std::string>{"ports=[\"COM3\"]", "binds=[\"kelohand COM3\"]"}));
    EXPECT_TRUE(log->contains("Dictionary keys: ['binds', 'connections', 'other', 'ports']", LogLevel::Info));
}

TEST_F(ClientFixture, DropsEverythingThatIsNotAJsonObject) {
    values.tcp_echo = true;
    auto client = make_client();
    std::atomic<int> calls{0};
    client->on("ports", [&](SocketClient&, const nlohmann::json&) { ++calls; });
    ASSERT_TRUE(client->start_tcp());
    ASSERT_TRUE(hub.wait_for_connections(1, 10s));
    const std::string chunks[] = {
        "OK opened pdo channel: server 0.0.0.0 52000 client 127.0.0.1 55001on [kelohand]\r\n",
        "FAILED to find device [x]\r\n>-FAILED\r\n",
        "[\"ports\"]\r\n",
        "42\r\n",
        std::string("\xFF\xFE{}", 4),
    };
    std::size_t sent = 0;
    for (const auto& chunk : chunks) {
        hub.send_raw(chunk);
        ASSERT_TRUE(chunks_read(++sent));  // one chunk per read
    }
    hub.send_raw("{\"ports\":[]}\r\n");
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }, 10s));
    EXPECT_TRUE(log->messages(LogLevel::Error).empty());
}

// Replies as the hub's writes and the client's reads may cut or join them:
// every whole reply line is handled once, whatever the reads were.
struct FramingCase {
    const char* name;
    std::vector<std::string> writes;  // each one write of the hub
    std::vector<std::string> calls;   // "key=value" in the order handled
};

TEST_F(ClientFixture, EveryReplyIsHandledHoweverTheReadsCutOrJoinThem) {
    auto client = make_client();
    std::mutex m;
    std::vector<std::string> calls;
    for (const char* key : SocketClient::kReplyKeys) {
        client->on(key, [&, key](SocketClient&, const nlohmann::json& v) {
            {
                std::lock_guard lock(m);
                calls.push_back(std::string(key) + "=" + v.dump());
            }
            if (v == nlohmann::json::array({"boom"})) throw std::runtime_error("boom");
        });
    }
    ASSERT_TRUE(client->start_tcp());
    ASSERT_TRUE(hub.wait_for_connections(1, 10s));
    const std::string long_list = [] {
        std::string text = "{\"ports\":[";
        for (int i = 0; i < 100; ++i)
            text += (i ? ",\"" : "\"") + std::string("/dev/ttyKELO") + std::to_string(i) + "\"";
        return text + "]}";
    }();
    const FramingCase cases[] = {
        {"two replies in one write",
         {"{\"ports\":[\"COM3\"]}\r\n{\"binds\":[\"kelohand COM3\"]}\r\n"},
         {"ports=[\"COM3\"]", "binds=[\"kelohand COM3\"]"}},
        {"one reply over two writes", {"{\"devices\":[\"kel", "ohand\"]}\r\n"}, {"devices=[\"kelohand\"]"}},
        {"a reply and the start of the next",
         {"{\"ports\":[\"A\"]}\r\n{\"mailb", "oxes\":[\"m\"]}\r\n"},
         {"ports=[\"A\"]", "mailboxes=[\"m\"]"}},
        {"a command's answer before a reply", {"OK\r\n>-FAILED\r\n{\"channels\":[]}\r\n"}, {"channels=[]"}},
        {"a reply longer than one read",
         {long_list + "\r\n"},
         {"ports=" + nlohmann::json::parse(long_list)["ports"].dump()}},
        {"a cut reply, then a whole one", {"{\"ports\":[\"lost\"", "{\"ports\":[\"B\"]}\r\n"}, {"ports=[\"B\"]"}},
        {"a failing callback does not cost the next reply",
         {"{\"devices\":[\"boom\"]}\r\n{\"ports\":[\"C\"]}\r\n"},
         {"devices=[\"boom\"]", "ports=[\"C\"]"}},
    };
    for (const auto& c : cases) {
        for (const auto& w : c.writes) hub.send_raw(w);
        // A marker reply after the case: once it is in, every call of the
        // case has been made.
        hub.send_raw("{\"binds\":[\"end\"]}\r\n");
        std::vector<std::string> expected = c.calls;
        expected.push_back("binds=[\"end\"]");
        EXPECT_TRUE(eventually(
            [&] {
                std::lock_guard lock(m);
                return !calls.empty() && calls.back() == "binds=[\"end\"]";
            },
            10s))
            << c.name;
        std::lock_guard lock(m);
        EXPECT_EQ(calls, expected) << c.name;
        calls.clear();
    }
    EXPECT_TRUE(log->contains("Error in TCP receive loop: boom", LogLevel::Error));
}

TEST(ReplyFraming, WhatARestKeepsForTheNextRead) {
    using client_text::take_replies;
    struct Case {
        const char* name;
        std::string pending;
        std::string chunk;
        std::vector<std::string> replies;
        std::string rest;
    };
    const Case cases[] = {
        {"whole lines", "", "{\"a\":1}\r\n{\"b\":2}\n", {"{\"a\":1}", "{\"b\":2}"}, ""},
        {"empty lines skipped", "", "\r\n\n{\"a\":1}\r\n", {"{\"a\":1}"}, ""},
        {"start of a reply kept", "", "{\"a\":1}\r\n{\"b\":", {"{\"a\":1}"}, "{\"b\":"},
        {"kept start completed", "{\"b\":", "2}\r\n", {"{\"b\":2}"}, ""},
        {"reply without a line end taken", "", "{\"a\":1}", {"{\"a\":1}"}, ""},
        {"line end after a taken reply", "", "\r\n", {}, ""},
        {"rest that begins no reply dropped", "", "OK opened pdo chan", {}, ""},
        {"cut rest replaced by a whole reply", "{\"a\":[", "{\"b\":2}\r\n", {"{\"b\":2}"}, ""},
        {"cut rest replaced by a whole reply without line end", "{\"a\":[", "{\"b\":2}", {"{\"b\":2}"}, ""},
        {"text lines come out as they are",
         "",
         "USAGE: lsdev\r\n>-WRONG FORMAT\r\n",
         {"USAGE: lsdev", ">-WRONG FORMAT"},
         ""},
        {"an endless rest is dropped", std::string("{") + std::string(client_text::kMaxPendingReply, 'x'), "x", {}, ""},
    };
    for (const auto& c : cases) {
        std::string pending = c.pending;
        EXPECT_EQ(take_replies(pending, c.chunk), c.replies) << c.name;
        EXPECT_EQ(pending, c.rest) << c.name;
    }
}

TEST_F(ClientFixture, CallbackErrorIsLoggedAndTheLoopGoesOn) {
    auto client = make_client();
    std::atomic<int> calls{0};
    client->on("devices", [&](SocketClient&, const nlohmann::json&) {
        if (++calls == 1) throw std::runtime_error("boom");
    });
    ASSERT_TRUE(client->start_tcp());
    ASSERT_TRUE(hub.wait_for_connections(1, 10s));
    hub.send_raw("{\"devices\":[]}\r\n");
    ASSERT_TRUE(log->wait_for("Error in TCP receive loop: boom", 10s));
    hub.send_raw("{\"devices\":[]}\r\n");
    EXPECT_TRUE(eventually([&] { return calls.load() == 2; }, 10s));
}

TEST_F(ClientFixture, ReconnectsAndResendsAfterTheHubDroppedTheConnection) {
    auto client = make_client();
    ASSERT_TRUE(client->start_tcp());
    client->send("lsdev\n");
    ASSERT_TRUE(hub.wait_for_lines(1, 10s));
    hub.drop_connection();
    ASSERT_TRUE(eventually([&] { return !client->tcp_connected(); }, 10s));
    client->send("lsbind\n");
    ASSERT_TRUE(hub.wait_for_lines(2, 10s));
    EXPECT_EQ(hub.connections_accepted(), 2);
    EXPECT_EQ(hub.texts(), (std::vector<std::string>{"lsdev", "lsbind"}));
    EXPECT_TRUE(log->contains("Stopped control receive thread"));
}

// A connection that fails under the receive thread (a reset, not an
// orderly end): the thread logs the error and ends, and the next send makes
// a new connection and goes out on it.
TEST_F(ClientFixture, AReceiveErrorEndsTheConnectionAndTheNextSendReconnects) {
    auto client = make_client();
    ASSERT_TRUE(client->start_tcp());
    client->send("lsdev\n");
    ASSERT_TRUE(hub.wait_for_lines(1, 10s));
    hub.reset_connection();
    ASSERT_TRUE(log->wait_for("Control connection lost: " + std::system_category().message(ECONNRESET), 10s));
    ASSERT_TRUE(eventually([&] { return !client->tcp_connected(); }, 10s));
    EXPECT_FALSE(log->contains("Control connection closed by the hub"));
    client->send("lsbind\n");
    ASSERT_TRUE(hub.wait_for_lines(2, 10s));
    EXPECT_EQ(hub.connections_accepted(), 2);
    EXPECT_EQ(hub.texts(), (std::vector<std::string>{"lsdev", "lsbind"}));
}

// A send that fails on a connection the receive thread has not yet seen
// fail: the client connects once more and sends the same line again, so it
// reaches the hub once.
TEST_F(ClientFixture, AFailedSendReconnectsOnceAndSendsTheLineAgain) {
    auto client = make_client();
    // The receive thread is held inside a reply's handler while the hub
    // resets the connection, so only the send can find the failure.
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, release = false;
    client->on("devices", [&](SocketClient&, const nlohmann::json&) {
        std::unique_lock lock(m);
        inside = true;
        cv.notify_all();
        cv.wait_for(lock, 20s, [&] { return release; });
    });
    const auto let_go = [&] {
        std::lock_guard lock(m);
        release = true;
        cv.notify_all();
    };
    struct Release {
        std::function<void()> f;
        ~Release() { f(); }
    } released_on_every_way_out{let_go};
    ASSERT_TRUE(client->start_tcp());
    client->send("lsdev\n");
    ASSERT_TRUE(hub.wait_for_lines(1, 10s));
    hub.send_raw("{\"devices\":[]}\r\n");
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return inside; }));
    }
    hub.reset_connection();
    // The reconnect ends the old receive thread first: it is let go as soon
    // as the failed send is logged.
    const auto send_failures = [&] {
        const auto errors = log->messages(LogLevel::Error);
        return std::count_if(errors.begin(), errors.end(),
                             [](const std::string& e) { return e.rfind("send failed: ", 0) == 0; });
    };
    std::thread releaser([&] {
        eventually([&] { return send_failures() > 0; }, 10s);
        let_go();
    });
    client->send("lsbind\n");
    releaser.join();
    ASSERT_TRUE(hub.wait_for_lines(2, 10s));
    EXPECT_EQ(hub.connections_accepted(), 2);
    EXPECT_EQ(hub.texts(), (std::vector<std::string>{"lsdev", "lsbind"}));
    EXPECT_EQ(send_failures(), 1) << "the line went out on the new connection at its first try";
    EXPECT_TRUE(client->tcp_connected());
    EXPECT_FALSE(log->contains("disconnected from server"));
}

TEST_F(ClientFixture, AfterStopASendFailsWithoutReconnectingUntilTheNextStart) {
    auto client = make_client();
    ASSERT_TRUE(client->start_tcp());
    client->send("lsdev\n");
    ASSERT_TRUE(hub.wait_for_lines(1, 10s));
    client->stop();
    EXPECT_THROW(client->send("lsport\n"), ConnectionError);
    EXPECT_EQ(hub.connections_accepted(), 1);
    ASSERT_TRUE(client->start_tcp());
    client->send("lsbind\n");
    ASSERT_TRUE(hub.wait_for_lines(2, 10s));
    EXPECT_EQ(hub.texts(), (std::vector<std::string>{"lsdev", "lsbind"}));
}

TEST_F(ClientFixture, StartTcpFailures) {
    values.ctrl_port = free_tcp_port();  // nobody listens
    auto client = make_client();
    EXPECT_FALSE(client->start_tcp());
    EXPECT_TRUE(log->contains("Connection refused to 127.0.0.1:" + std::to_string(values.ctrl_port), LogLevel::Error));
    const auto errors = log->messages(LogLevel::Error);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().rfind("Failed to start TCP client: ", 0), 0u);
    EXPECT_FALSE(client->tcp_connected());

    log->clear();
    values.remote_host = "hub.local";
    auto other = make_client();
    EXPECT_FALSE(other->start_tcp());
    EXPECT_TRUE(log->contains("Invalid remote host address: hub.local", LogLevel::Error));
}

// A hub whose port takes no connection in time: a listener whose queue of
// connections waiting to be accepted is full drops the client's request,
// and the client gives up after its connect time.
TEST_F(ClientFixture, AConnectThatIsNeverAnsweredTimesOut) {
    const int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(full, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(full, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(full, 0), 0);
    socklen_t at_len = sizeof at;
    ASSERT_EQ(::getsockname(full, reinterpret_cast<sockaddr*>(&at), &at_len), 0);
    const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct Close {
        int a, b;
        ~Close() {
            ::close(a);
            ::close(b);
        }
    } close_both{full, waiting};
    ::connect(waiting, reinterpret_cast<const sockaddr*>(&at), sizeof at);
    // A listening socket reports its queue in its TCP information: full once
    // it holds more than the listen() backlog of 0.
    ASSERT_TRUE(eventually(
        [&] {
            tcp_info info{};
            socklen_t len = sizeof info;
            return ::getsockopt(full, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_unacked > info.tcpi_sacked;
        },
        10s));
    values.ctrl_port = ntohs(at.sin_port);
    auto client = make_client();
    EXPECT_FALSE(client->start_tcp());
    EXPECT_TRUE(log->contains("Connection timeout to 127.0.0.1:" + std::to_string(values.ctrl_port), LogLevel::Error));
    const auto errors = log->messages(LogLevel::Error);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "Failed to start TCP client: timed out");
    EXPECT_FALSE(client->tcp_connected());
}

// Logs to standard error, so a death test can see the lines.
struct StderrLogger : Logger {
    void write_record(LogLevel, std::string_view message, const LogOptions&, const Where&, std::string_view) override {
        std::cerr << message << std::endl;
    }
};

TEST(ClientDeath, SendWithoutAHubEndsTheProcessWithStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death test's child runs this body again and ends without clean-up:
    // it takes the parent's settings file, named in its environment.
    constexpr const char* kFileVariable = "KELO_TEST_DEATH_SETTINGS";
    const char* given = std::getenv(kFileVariable);
    std::optional<TempDir> dir;
    std::filesystem::path file;
    if (given) {
        file = given;
    } else {
        dir.emplace();
        file = dir->path() / "user_params.yaml";
        SettingsValues values;
        values.ctrl_port = free_tcp_port();
        write_file(file, settings_yaml(values));
        ::setenv(kFileVariable, file.c_str(), 1);
    }
    EXPECT_EXIT(
        {
            auto cfg = std::make_shared<UserConfig>(nullptr, file.string());
            cfg->load_from_file();
            SocketClient client(cfg, std::make_shared<StderrLogger>());
            client.send("lsdev\n");
        },
        ::testing::ExitedWithCode(1), "disconnected from server");
    ::unsetenv(kFileVariable);
}

TEST_F(ClientFixture, SdoDatagramsOnlyFromTheMailbox) {
    values.sdo_echo = true;
    values.udp_echo = true;
    auto client = make_client();
    std::mutex m;
    std::vector<SocketClient::Bytes> got;
    std::atomic<int> replies{0};
    client->on_datagram("sdo_decode", [&](SocketClient&, const SocketClient::Bytes& d) {
        std::lock_guard lock(m);
        got.push_back(d);
    });
    client->on("ports", [&](SocketClient&, const nlohmann::json&) { ++replies; });
    client->start_udp();
    EXPECT_TRUE(log->contains("Successfully bound SDO socket to 127.0.0.1:" + std::to_string(values.sdo_local_port)));
    UdpPeer stranger;
    const double sent_at = SocketClient::steady_seconds();
    stranger.send_to(values.sdo_local_port, hex("79 20 01 03 00 00 01 02 03 04"));
    mailbox.send_to(values.sdo_local_port, {'{', '"', 'p', 'o', 'r', 't', 's', '"', ':', '[', ']', '}'});
    mailbox.send_to(values.sdo_local_port, hex("75 20 01 03 00 00 ff"));
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard lock(m);
            return got.size() >= 2;
        },
        10s));
    // The stranger's datagram came first and was dropped before these.
    const std::string ignored = "Ignored sdo datagram from 127.0.0.1:" + std::to_string(stranger.port());
    EXPECT_EQ(log->count(ignored), 1u);
    {
        std::lock_guard lock(m);
        ASSERT_EQ(got.size(), 2u);  // the stranger's datagram was not taken
        EXPECT_EQ(got[1], hex("75 20 01 03 00 00 ff"));
    }
    EXPECT_EQ(replies.load(), 0);  // a datagram is never a list reply
    EXPECT_TRUE(log->contains("Dictionary keys: ['ports']", LogLevel::Info));
    // The mailbox's datagrams beat the heart: after they were sent, and the
    // time since the beat counts from there.
    EXPECT_GE(client->heart_beat_timestamp(), sent_at);
    const double since = client->seconds_since_heart_beat();
    EXPECT_GE(since, 0.0);
    EXPECT_LE(since, SocketClient::steady_seconds() - sent_at);
    EXPECT_TRUE(log->contains("75 20 01 03 00 00 ff", LogLevel::Info));

    // A stranger alone does not refresh the heartbeat.
    const double beat = client->heart_beat_timestamp();
    stranger.send_to(values.sdo_local_port, hex("75 20 01 03 00 00 ff"));
    ASSERT_TRUE(eventually([&] { return log->count(ignored) == 2; }, 10s));
    EXPECT_EQ(client->heart_beat_timestamp(), beat);
    client->stop();
    EXPECT_TRUE(log->contains("All ports and threads released"));
}

TEST_F(ClientFixture, PdoDatagramsOnlyFromTheChannel) {
    auto client = make_client();
    std::atomic<int> calls{0};
    client->on_datagram("pdo_decode", [&](SocketClient&, const SocketClient::Bytes&) { ++calls; });
    client->start_udp();
    mailbox.send_to(values.pdo_local_port, Bytes(82, 0));  // right host, wrong port
    channel.send_to(values.pdo_local_port, Bytes(82, 0));
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }, 10s));
    // The mailbox's datagram came first and was dropped.
    EXPECT_TRUE(log->contains("Ignored pdo datagram from 127.0.0.1:" + std::to_string(mailbox.port())));
    EXPECT_EQ(calls.load(), 1);
}

// A hub on every address of this machine answers from the address that
// routes to this side, which need not be `remote_host` (a `local_host` of the
// PC's network address gets answers from that address). The client takes
// the hub's port at `remote_host`, at the address the list gave and, while
// the list gave the wildcard or nothing, at the first answer's address.
// Addresses 127.0.0.2 and .3 stand for the hub's other addresses here.
TEST_F(ClientFixture, HubDatagramsAreTakenFromTheAddressTheHubAnswersFrom) {
    const UdpPeer at2(mailbox.port(), "127.0.0.2");
    const UdpPeer at3(mailbox.port(), "127.0.0.3");
    const std::map<std::string, const UdpPeer*> peers = {{".1", &mailbox}, {".2", &at2}, {".3", &at3}};
    struct Step {
        const char* from;
        bool taken;
    };
    struct Case {
        const char* what;
        std::optional<std::string> listed;  // the mailbox list's address
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"no list: the first answer names the address", std::nullopt, {{".2", true}, {".3", false}, {".1", true}}},
        {"wildcard: the first answer names it", "0.0.0.0", {{".2", true}, {".3", false}, {".2", true}, {".1", true}}},
        {"first answer at remote_host", "0.0.0.0", {{".1", true}, {".2", false}}},
        {"listed address", "127.0.0.2", {{".3", false}, {".2", true}, {".1", true}}},
        {"listed remote_host", "127.0.0.1", {{".2", false}, {".1", true}, {".3", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log->clear();
        auto client = make_client();
        std::atomic<int> taken{0};
        client->on_datagram("sdo_decode", [&](SocketClient&, const SocketClient::Bytes&) { ++taken; });
        if (c.listed) client->set_hub_listed_address("sdo", *c.listed);
        client->start_udp();
        std::size_t ignored = 0;
        for (const auto& step : c.steps) {
            SCOPED_TRACE(step.from);
            const int before = taken.load();
            peers.at(step.from)->send_to(values.sdo_local_port, hex("75 20 01 03 00 00 ff"));
            const auto ignored_now = [&] {
                std::size_t n = 0;
                for (const auto& m : log->messages()) n += m.rfind("Ignored sdo datagram from ", 0) == 0 ? 1 : 0;
                return n;
            };
            ASSERT_TRUE(eventually([&] { return taken.load() > before || ignored_now() > ignored; }, 10s));
            EXPECT_EQ(taken.load() > before, step.taken);
            ignored = ignored_now();
        }
        client->stop();
    }
    // Learnt anew at each UDP start.
    log->clear();
    auto client = make_client();
    std::atomic<int> taken{0};
    client->on_datagram("sdo_decode", [&](SocketClient&, const SocketClient::Bytes&) { ++taken; });
    client->start_udp();
    at2.send_to(values.sdo_local_port, hex("75 20 01 03 00 00 ff"));
    ASSERT_TRUE(eventually([&] { return taken.load() == 1; }, 10s));
    EXPECT_TRUE(log->contains("Taking sdo datagrams from the hub at 127.0.0.2:" + std::to_string(mailbox.port()),
                              LogLevel::Info));
    client->start_udp();  // a reconnect
    at3.send_to(values.sdo_local_port, hex("75 20 01 03 00 00 ff"));
    EXPECT_TRUE(eventually([&] { return taken.load() == 2; }, 10s));
}

TEST_F(ClientFixture, SdoSendTextAndBytes) {
    auto client = make_client();
    // The first send starts the UDP side.
    client->SDO_send("70 20 01 03 00 00");
    int from = 0;
    auto d = mailbox.receive(2s, &from);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, hex("70 20 01 03 00 00"));
    EXPECT_EQ(from, values.sdo_local_port);  // sent from the bound SDO socket
    EXPECT_TRUE(client->udp_running());

    const SocketClient::Bytes bytes = hex("64 20 01 03 00 00 ff ff ff ff");
    client->SDO_send(std::span<const std::uint8_t>(bytes));
    d = mailbox.receive(10s);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, bytes);

    try {
        client->SDO_send("70 2g");
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Invalid hex string: ", 0), 0u) << e.what();
    }

    const SocketClient::Bytes packet(86, 7);
    client->PDO_send(packet);
    d = channel.receive(2s, &from);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, packet);
    EXPECT_EQ(from, values.pdo_local_port);
}

TEST_F(ClientFixture, PdoSendBeforeTheUdpStartFails) {
    auto client = make_client();
    try {
        client->PDO_send(SocketClient::Bytes(86, 0));
        FAIL() << "no error";
    } catch (const ConnectionError& e) {
        EXPECT_STREQ(e.what(), "PDO socket not initialized");
    }
}

TEST_F(ClientFixture, BusyPortIsReplacedSavedAndRegisteredWithTheHub) {
    // Another program holds the SDO port.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(values.sdo_local_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    auto client = make_client();
    ASSERT_TRUE(client->start_tcp());
    client->start_udp();
    const int bound = client->sdo_local_port();
    EXPECT_GT(bound, values.sdo_local_port);
    EXPECT_EQ(config->get_int("comm", "sdo_local_port"), bound);
    EXPECT_NE(read_file(file).find("sdo_local_port: " + std::to_string(bound)), std::string::npos);
    ASSERT_TRUE(hub.wait_for_lines(1, 10s));
    EXPECT_EQ(hub.texts()[0], "sdo kelohand -o 127.0.0.1 " + std::to_string(bound));
    EXPECT_TRUE(log->contains("Successfully bound SDO socket to 127.0.0.1:" + std::to_string(bound)));
    ::close(fd);

    EXPECT_TRUE(client->_is_port_available(values.sdo_local_port));
    EXPECT_EQ(client->_find_available_port(values.sdo_local_port), values.sdo_local_port);
}

// The connect probes its link's port before the UDP start, which closes the
// client's sockets of the last connect first: a port they hold counts as
// free, so a reconnect keeps its ports and saves no new one.
TEST_F(ClientFixture, PortsHeldByTheClientsOwnSocketsCountAsFree) {
    auto client = make_client();
    const UdpPeer other;  // another program's socket
    const int free_port = free_udp_port();
    const struct {
        const char* what;
        int port;
        bool available;
    } cases[] = {
        {"free port", free_port, true},
        {"another program's port", other.port(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(client->_is_port_available(c.port), c.available) << c.what;
    client->start_udp();
    for (const int own : {values.sdo_local_port, values.pdo_local_port}) {
        EXPECT_TRUE(client->_is_port_available(own)) << own;
        EXPECT_EQ(client->_find_available_port(own), own);
    }
    EXPECT_FALSE(client->_is_port_available(other.port()));
    for (int i = 0; i < 3; ++i) client->start_udp();  // reconnects
    EXPECT_EQ(client->sdo_local_port(), values.sdo_local_port);
    EXPECT_EQ(client->pdo_local_port(), values.pdo_local_port);
    EXPECT_NE(read_file(file).find("sdo_local_port: " + std::to_string(values.sdo_local_port)), std::string::npos);
    EXPECT_FALSE(log->contains("is in use"));
    // Closed, the own ports are free as any other.
    client->stop();
    EXPECT_TRUE(client->_is_port_available(values.sdo_local_port));
}

TEST_F(ClientFixture, SecondUdpStartClosesTheFirstSockets) {
    auto client = make_client();
    client->start_udp();
    client->start_udp();                                         // a connect after a disconnect
    EXPECT_EQ(client->sdo_local_port(), values.sdo_local_port);  // the same ports again
    EXPECT_EQ(client->pdo_local_port(), values.pdo_local_port);
    EXPECT_EQ(log->count("Released sdo port: " + std::to_string(values.sdo_local_port)), 1u);
    EXPECT_EQ(log->count("Stopped pdo receive thread"), 1u);
    int from = 0;
    client->SDO_send("70 20 01 03 00 00");
    ASSERT_TRUE(mailbox.receive(2s, &from));
    EXPECT_EQ(from, values.sdo_local_port);
}

// The niceness of every thread of this process, by thread id (Linux keeps
// one per thread).
std::map<pid_t, int> thread_niceness() {
    std::map<pid_t, int> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
        if (nice != -1 || errno == 0) out[tid] = nice;
    }
    return out;
}

// The UDP receive threads ask for the higher priority, each for itself; the
// thread that starts them (the GUI thread, which also runs the status sweep's
// bursts of requests) keeps its own, so that it cannot starve the hub and the
// hand on the same machine.
TEST_F(ClientFixture, OnlyTheReceiveThreadsRunAtTheHigherPriority) {
    errno = 0;
    const int caller = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_FALSE(caller == -1 && errno != 0);
    bool allowed = false;
    std::thread([&] { allowed = ::setpriority(PRIO_PROCESS, 0, caller - 1) == 0; }).join();
    if (!allowed || caller <= -20) GTEST_SKIP() << "the system grants no higher priority here";
    const auto before = thread_niceness();

    auto client = make_client();
    client->start_udp();
    EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), caller);
    const int raised = std::max(caller - 20, -20);
    // The threads that were started since and took the raised priority.
    const auto raised_threads = [&] {
        std::size_t n = 0;
        for (const auto& [tid, nice] : thread_niceness())
            if (!before.contains(tid) && nice == raised) ++n;
        return n;
    };
    EXPECT_TRUE(eventually([&] { return raised_threads() == 2; }, 10s)) << raised_threads();
    client->stop();
}

// Where the system grants it, the three receive threads (control, SDO, PDO)
// run at the lowest real-time priority; the thread that starts them keeps
// its own.
TEST_F(ClientFixture, TheReceiveThreadsRunAtARealTimePriorityWhereGranted) {
    if (!hub_test::round_robin_granted(1)) GTEST_SKIP() << "the system grants no real-time priority here";
    const int caller = ::sched_getscheduler(0);
    const auto before = thread_niceness();

    auto client = make_client();
    ASSERT_TRUE(client->start_tcp());
    client->start_udp();
    const auto realtime_threads = [&] {
        std::size_t n = 0;
        for (const auto& [tid, nice] : thread_niceness()) {
            sched_param p{};
            if (!before.contains(tid) && ::sched_getscheduler(tid) == SCHED_RR && ::sched_getparam(tid, &p) == 0 &&
                p.sched_priority == 1)
                ++n;
        }
        return n;
    };
    EXPECT_TRUE(eventually([&] { return realtime_threads() == 3; }, 10s)) << realtime_threads();
    EXPECT_EQ(::sched_getscheduler(0), caller);
    client->stop();
}

TEST_F(ClientFixture, InvalidLocalHostFailsTheUdpStart) {
    values.local_host = "localhost";
    auto client = make_client();
    EXPECT_ANY_THROW(client->start_udp());
    EXPECT_TRUE(log->contains("Invalid local host address: localhost", LogLevel::Error));
    EXPECT_FALSE(client->udp_running());
    EXPECT_THROW(client->PDO_send(SocketClient::Bytes(1, 0)), ConnectionError);
}

// The client's own UDP socket bound to `port` in this process, or -1.
int own_udp_socket(int port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        int type = 0;
        socklen_t type_len = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_DGRAM) continue;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) continue;
        if (ntohs(a.sin_port) == port) return fd;
    }
    return -1;
}

int receive_buffer_of(int fd) {
    int size = 0;
    socklen_t len = sizeof size;
    return ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0 ? size : 0;
}

TEST_F(ClientFixture, TheUdpSocketsHoldABurstOfAnswersWhileNothingReads) {
    constexpr int kWanted = 4 * 1024 * 1024;
    constexpr int kBurst = 993;  // one pass of the status sweep
    // Without CAP_NET_ADMIN the system grants at most net.core.rmem_max (and
    // reports twice what it grants).
    long cap = kWanted;
    {
        std::ifstream in("/proc/sys/net/core/rmem_max");
        if (in >> cap) cap = std::min<long>(cap, kWanted);
    }
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
    std::atomic<int> got{0};
    auto release = [&] {
        {
            std::lock_guard lock(m);
            released = true;
        }
        cv.notify_all();
    };
    auto client = make_client();
    // On every way out the held receive thread is let go before the client ends.
    struct Release {
        std::function<void()> f;
        ~Release() { f(); }
    } release_at_end{release};
    client->on_datagram("sdo_decode", [&](SocketClient&, const SocketClient::Bytes&) {
        std::unique_lock lock(m);
        if (!entered) {
            // The first answer holds the receive thread: the rest of the
            // burst waits in the socket's buffer.
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
        }
        ++got;
    });
    client->start_udp();
    for (int port : {client->sdo_local_port(), client->pdo_local_port()}) {
        const int fd = own_udp_socket(port);
        ASSERT_GE(fd, 0) << port;
        EXPECT_GE(receive_buffer_of(fd), cap) << "port " << port;
    }
    mailbox.send_to(values.sdo_local_port, hex("79 20 01 03 00 00 01 02 03 04"));
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
    }
    const int granted = receive_buffer_of(own_udp_socket(client->sdo_local_port()));
    for (int i = 1; i < kBurst; ++i) mailbox.send_to(values.sdo_local_port, hex("79 20 01 03 00 00 01 02 03 04"));
    release();
    if (granted < 2 * 1024 * 1024) {
        client->stop();
        GTEST_SKIP() << "the system grants a receive buffer of " << granted << " bytes only";
    }
    EXPECT_TRUE(eventually([&] { return got.load() == kBurst; }, 20s)) << got.load() << " of " << kBurst;
    client->stop();
}

// The datagrams waiting when the receive thread looks are each handed over
// whole, in their order, a long one cut to the receive size.
TEST_F(ClientFixture, WaitingDatagramsAreHandedOverOneByOneInOrder) {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, released = false;
    std::vector<SocketClient::Bytes> got;
    auto client = make_client();
    auto release = [&] {
        {
            std::lock_guard lock(m);
            released = true;
        }
        cv.notify_all();
    };
    struct Release {
        std::function<void()> f;
        ~Release() { f(); }
    } release_at_end{release};
    client->on_datagram("sdo_decode", [&](SocketClient&, const SocketClient::Bytes& d) {
        std::unique_lock lock(m);
        got.push_back(d);
        if (!entered) {  // the first holds the thread while the rest arrive
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
        }
    });
    client->start_udp();
    mailbox.send_to(values.sdo_local_port, hex("61 20 01 03 00 00"));
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
    }
    // More than one read's worth, of varied lengths, with one too long.
    std::vector<SocketClient::Bytes> sent;
    for (int i = 0; i < 150; ++i) {
        SocketClient::Bytes d(static_cast<std::size_t>(6 + i % 9), static_cast<std::uint8_t>(i));
        d[0] = 0x79;
        if (i == 70) d.assign(1100, 0x7D);
        sent.push_back(d);
        mailbox.send_to(values.sdo_local_port, d);
    }
    release();
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard lock(m);
            return got.size() == sent.size() + 1;
        },
        20s));
    std::lock_guard lock(m);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SocketClient::Bytes want = sent[i];
        if (want.size() > SocketClient::kReceiveSize) want.resize(SocketClient::kReceiveSize);
        EXPECT_EQ(got[i + 1], want) << "datagram " << i;
    }
}

// A hold keeps the holding thread's SDO requests until its flush, which
// sends each as one datagram in order; another thread's request meanwhile
// goes out at once, and a flush after the sockets were closed fails.
TEST_F(ClientFixture, HeldSdoRequestsLeaveAtTheFlushEachAsOneDatagram) {
    auto client = make_client();
    client->start_udp();
    const std::vector<SocketClient::Bytes> held = {hex("70 20 01 03 00 00"), hex("70 20 02 04 00 00"),
                                                   hex("64 20 01 03 00 00 ff ff ff ff")};
    {
        SocketClient::SdoSendHold hold(*client);
        for (const auto& d : held) client->SDO_send(std::span<const std::uint8_t>(d));
        const SocketClient::Bytes other = hex("70 21 00 01 00 00");
        std::thread([&] { client->SDO_send(std::span<const std::uint8_t>(other)); }).join();
        int from = 0;
        auto d = mailbox.receive(10s, &from);
        ASSERT_TRUE(d);
        EXPECT_EQ(*d, other);  // the held ones have not gone before it
        EXPECT_EQ(from, values.sdo_local_port);
        hold.flush();
        for (const auto& want : held) {
            d = mailbox.receive(10s, &from);
            ASSERT_TRUE(d);
            EXPECT_EQ(*d, want);
            EXPECT_EQ(from, values.sdo_local_port);
        }
        // What is held after a flush goes at the hold's end.
        client->SDO_send(std::span<const std::uint8_t>(held[0]));
    }
    auto d = mailbox.receive(10s);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, held[0]);

    SocketClient::SdoSendHold hold(*client);
    client->SDO_send(std::span<const std::uint8_t>(held[1]));
    client->stop_udp();
    try {
        hold.flush();
        FAIL() << "no error";
    } catch (const ConnectionError& e) {
        EXPECT_STREQ(e.what(), "SDO socket closed during operation");
    }
}

// A held burst with long runs of one size (as the sweep's reads are) and
// sizes mixed between them: every request arrives as one datagram of its own,
// in order, with its bytes, however the system is handed the runs.
TEST_F(ClientFixture, HeldRunsOfOneSizeArriveAsTheirOwnDatagrams) {
    auto client = make_client();
    client->start_udp();
    std::vector<SocketClient::Bytes> held;
    const auto read = [](int n) {
        return SocketClient::Bytes{0x70, 0x20, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 0, 0};
    };
    for (int i = 0; i < 70; ++i) held.push_back(read(i));  // longer than one send of a run
    held.push_back(hex("64 20 01 03 00 00 01 02 03 04"));
    held.push_back(hex("64 20 01 04 00 00 05 06 07 08"));
    held.push_back(hex("60 20 01 05 00 00 09"));
    for (int i = 70; i < 80; ++i) held.push_back(read(i));
    {
        SocketClient::SdoSendHold hold(*client);
        for (const auto& d : held) client->SDO_send(std::span<const std::uint8_t>(d));
        hold.flush();
    }
    for (std::size_t i = 0; i < held.size(); ++i) {
        const auto d = mailbox.receive(10s);
        ASSERT_TRUE(d) << "datagram " << i;
        EXPECT_EQ(*d, held[i]) << "datagram " << i;
    }
}

// Answers of one size that the hub sends as one piece (UDP segmentation)
// may reach the client coalesced: each still reaches the decoder as a
// datagram of its own, in order, one longer than 1024 bytes cut to 1024.
TEST_F(ClientFixture, AnswersSentAsOnePieceReachTheDecoderOneByOne) {
    std::mutex m;
    std::vector<SocketClient::Bytes> got;
    auto client = make_client();
    client->on_datagram("sdo_decode", [&](SocketClient&, const SocketClient::Bytes& d) {
        std::lock_guard lock(m);
        got.push_back(d);
    });
    client->start_udp();
    const auto send_piece = [&](const SocketClient::Bytes& bytes, std::uint16_t size) {
        return test_support::send_as_one_piece(mailbox.fd(), static_cast<std::uint16_t>(values.sdo_local_port), bytes,
                                               size);
    };
    std::vector<SocketClient::Bytes> want;
    SocketClient::Bytes run;
    for (int i = 0; i < 30; ++i) {
        const SocketClient::Bytes a{0x79, 0x20, 0x01, static_cast<std::uint8_t>(i), 0, 0, 1, 2, 3, 4};
        run.insert(run.end(), a.begin(), a.end());
        want.push_back(a);
    }
    if (!send_piece(run, 10)) GTEST_SKIP() << "the system does not segment UDP sends";
    ASSERT_TRUE(send_piece(SocketClient::Bytes(2 * 1100, 0x7D), 1100));
    want.insert(want.end(), 2, SocketClient::Bytes(SocketClient::kReceiveSize, 0x7D));
    const SocketClient::Bytes last = hex("61 20 01 03 00 00");
    mailbox.send_to(values.sdo_local_port, last);
    want.push_back(last);
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard lock(m);
            return got.size() >= want.size();
        },
        10s));
    std::lock_guard lock(m);
    EXPECT_EQ(got, want);
}

// A datagram callback registered while the receive thread runs replaces the
// earlier one from the next datagram on.
TEST_F(ClientFixture, ALaterDatagramCallbackTakesTheNextDatagrams) {
    std::atomic<int> first{0}, second{0};
    auto client = make_client();
    client->on_datagram("sdo_decode", [&](SocketClient&, const SocketClient::Bytes&) { ++first; });
    client->start_udp();
    mailbox.send_to(values.sdo_local_port, hex("61 20 01 03 00 00"));
    ASSERT_TRUE(eventually([&] { return first.load() == 1; }, 10s));
    client->on_datagram("sdo_decode", [&](SocketClient&, const SocketClient::Bytes&) { ++second; });
    mailbox.send_to(values.sdo_local_port, hex("61 20 01 04 00 00"));
    mailbox.send_to(values.sdo_local_port, hex("61 20 01 05 00 00"));
    ASSERT_TRUE(eventually([&] { return second.load() == 2; }, 10s));
    EXPECT_EQ(first.load(), 1);
}

TEST_F(ClientFixture, StopFromAReceiveThreadDoesNotWaitForItself) {
    auto client = make_client();
    std::atomic<bool> stopped{false};
    client->on_datagram("sdo_decode", [&](SocketClient& c, const SocketClient::Bytes&) {
        c.stop_udp();
        stopped = true;
    });
    client->start_udp();
    mailbox.send_to(values.sdo_local_port, hex("61 20 01 03 00 00"));
    ASSERT_TRUE(eventually([&] { return stopped.load(); }, 10s));
    EXPECT_FALSE(client->udp_running());
    EXPECT_TRUE(log->contains("Stopped pdo receive thread"));
    EXPECT_FALSE(log->contains("Stopped sdo receive thread"));
}

TEST_F(ClientFixture, ACallbackMaySendCommands) {
    auto client = make_client();
    client->on("devices", [](SocketClient& c, const nlohmann::json&) { c.send("lsbind\n"); });
    ASSERT_TRUE(client->start_tcp());
    ASSERT_TRUE(hub.wait_for_connections(1, 10s));
    hub.send_raw("{\"devices\":[]}\r\n");
    ASSERT_TRUE(hub.wait_for_lines(1, 10s));
    EXPECT_EQ(hub.texts(), std::vector<std::string>{"lsbind"});
    client->stop();  // ends the receive thread that ran the callback
    EXPECT_TRUE(log->contains("Stopped control receive thread"));
}

TEST_F(ClientFixture, AFailedSettingsSaveIsLoggedAndTheClientGoesOn) {
    write_file(file, "not a folder");
    config = std::make_shared<UserConfig>(log, (file / "user_params.yaml").string());
    config->load_from_yaml(settings_yaml(values));
    std::unique_ptr<SocketClient> client;
    ASSERT_NO_THROW(client = std::make_unique<SocketClient>(config, log));
    const auto errors = log->messages(LogLevel::Error);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].rfind("failed saving config file: ", 0), 0u) << errors[0];
    EXPECT_EQ(client->ctrl_port(), hub.port());  // the values in memory still apply
    ASSERT_TRUE(client->start_tcp());
    client->send("lsdev\n");
    EXPECT_TRUE(hub.wait_for_lines(1, 10s));
}

TEST(ClientParse, ParseMessage) {
    TempDir dir;
    auto log = std::make_shared<RecordingLogger>();
    const auto file = dir.path() / "u.yaml";
    write_file(file, settings_yaml({}));
    auto cfg = std::make_shared<UserConfig>(log, file.string());
    cfg->load_from_file();
    SocketClient client(cfg, log);
    EXPECT_TRUE(client._parse_message("{\"a\":1}").is_object());
    EXPECT_EQ(client._parse_message("OK done\r\n"), nlohmann::json("OK done\r\n"));
    EXPECT_EQ(client._parse_message(std::string("\x01\xff", 2)), nlohmann::json("01 ff"));
    EXPECT_EQ(client._parse_message("[1,2]"), nlohmann::json::array({1, 2}));
}

}  // namespace
