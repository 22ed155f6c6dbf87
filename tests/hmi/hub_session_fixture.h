// A real kelohub process and the simulated hand on a pseudo-terminal, with the
// HMI's settings, hub client, reply handlers and object dictionary set up and
// connected as the start-up and the top panel's connect do. Shared by the
// end-to-end tests of the device access, of the playbacks and of the windows.
//
// The simulated hand runs its device model (tests/support/simhand/README.md):
// a healthy hand whose joints and main board react to the HMI's writes. A
// test sets faults before the start by overriding model_options(), or while
// it runs through hand->model() (any thread). What the hand holds is read
// back through the hub independently of the HMI (hand_holds).
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/device_controller.h"
#include "control/user_callback.h"
#include "driver/object_dictionary.h"
#include "driver/object_dictionary_adapter.h"
#include "driver/socket_client_text.h"
#include "fake_hub.h"
#include "foundation/global_config.h"
#include "realtime_scope.h"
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

    // The device model the hand starts with; calibrations take 300 ms.
    virtual simhand::Model_Options model_options() const {
        simhand::Model_Options m;
        m.calibration_time = std::chrono::milliseconds(300);
        return m;
    }

    void SetUp() override {
        if (!std::filesystem::exists(kHub)) GTEST_SKIP() << "kelohub is not built at " << kHub;
        // The process's logging and language texts, set up first as the HMI's
        // start-up does. Otherwise the client's receive thread builds them on
        // the first reply that logs a text, which on a loaded machine takes
        // seconds (the log clean-up among it) while the connect goes on.
        global_config();
        simhand::Config hc;
        hc.tpdo_id = 0;
        hc.model = model_options();
        hand = std::make_unique<simhand::Sim_Hand>(hc);
        hand->install(simhand::load_device_description(kDescription));
        {
            // The hand's threads are made by this thread and take its
            // scheduling: with a real-time policy (where the machine grants
            // it) a loaded machine wakes them on time, so the hub's cycle,
            // which drops an answer that misses its exchange's time-out, gets
            // the hand's answers.
            hub_test::Realtime_Scope realtime;
            hand->start();
        }
        // The hub takes the hand's pty as the hand's own USB link, with the
        // link timing the HMI's windows see on a real hand, and lists it
        // among its ports.
        HubOptions hub_options = hub_options_for_test();
        hub_options.usb_link_ports.push_back(hand->slave_path());
        hub_options.extra_ports.push_back(hand->slave_path());
        hub = std::make_unique<HubProcess>(kHub, hub_options);

        values.ctrl_port = hub->ctrl_port();
        values.sdo_remote_port = 1;  // learned from the hub
        values.pdo_remote_port = 1;
        pick_local_ports(values);
        values.tpdo_id_csp = 0;
        values.sdo_echo = true;
        values.tcp_echo = true;  // the connect steps wait on the answers the client logs
        settings_for_test(values);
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
        // The client takes each read of the control connection as one
        // message, so answers that reach it together are not taken. Each
        // connect step therefore sends its line once the answer to the one
        // before has been read, and a reset loop's pause lasts until its list
        // has been taken or the answer read since its line is not one message
        // (a test's own step may have sent a line just before the loop), so
        // one line of a loop is out at a time (the loops' tries and give-up
        // are the device controller test's).
        dev->pause = [this](std::chrono::milliseconds, const std::function<bool()>& settled) {
            eventually([&] { return settled() || only_unusable_answers(); }, kAnswerWait);
        };
        adapter->config_update(config);
        dev->reset_devices();
        ASSERT_FALSE(client->reset_devices_flag) << "the hub's device list never came";
        // With the window switch on, these send their list once.
        ASSERT_TRUE(answered([&] { dev->reset_binds(); }, "{\"binds\":"));
        ASSERT_TRUE(answered([&] { dev->reset_ports(); }, "{\"ports\":"));
        ASSERT_TRUE(eventually([&] { return client->ports().has_value(); }, kAnswerWait));
        adapter->config_update(config);
        if (!connect_in_set_up()) return;

        const std::string name = client->device_name();
        client->set_device_port(hand->slave_path());
        ASSERT_TRUE(answered([&] { dev->device(name, hand->slave_path()); }, "OK bind device [" + name + "]"));
        ASSERT_TRUE(answered([&] { dev->open_device(name); }, "OK opened device [" + name + "]"));
        ASSERT_TRUE(answered(
            [&] {
                dev->sdo_controller->add_sdo_link(name, {client->local_host(), client->sdo_local_port()});
            },
            "OK add sdo link:"));
        ASSERT_TRUE(dev->reset_comm()) << "the hub's SDO or PDO list never came";
        adapter->config_update(config);
        client->start_udp();
        // Connected, as the top panel's connect leaves it: the windows show
        // the hand's values as live while it answers.
        client->init_flag = true;
        client->reset_devices_try_count = 0;
        client->reset_sdo_try_count = 0;
        client->reset_pdo_try_count = 0;
        client->reset_port_try_count = 0;
        client->reset_binds_try_count = 0;
    }

    // The bound of each wait for an answer of the hub, reached only when the
    // hub is gone or its answer was lost.
    static constexpr std::chrono::seconds kAnswerWait{30};

    // Whether the client has read answers since it last sent a line, none of
    // which it can take as one message (answers that came together). The
    // client logs each line before it goes out and each read before it
    // handles it, while its control echo is on. Any thread.
    bool only_unusable_answers() const {
        const auto messages = log->messages();
        bool read = false;
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            if (it->starts_with("Sending message: ")) break;
            static const std::string received = "Received message: ";
            if (!it->starts_with(received)) continue;
            if (!nlohmann::json::parse(it->substr(received.size()), nullptr, false).is_discarded()) return false;
            read = true;
        }
        return read;
    }

    // Runs `send` (which sends one line) and waits until the client has read
    // the hub's answer holding `answer`. Test thread.
    bool answered(const std::function<void()>& send, const std::string& answer) const {
        const std::size_t before = log->messages().size();
        send();
        const bool read = eventually(
            [&] {
                const auto messages = log->messages();
                for (std::size_t i = before; i < messages.size(); ++i) {
                    if (messages[i].starts_with("Received message: ") &&
                        messages[i].find(answer) != std::string::npos) {
                        return true;
                    }
                }
                return false;
            },
            kAnswerWait);
        if (!read) ADD_FAILURE() << "no answer holding \"" << answer << "\" from the hub";
        return read;
    }

    // Whether SetUp also binds the hand and opens its SDO link as the top
    // panel's connect does (tests that drive the real top panel say no).
    virtual bool connect_in_set_up() const { return true; }
    // The hub's settings beyond the hand's link.
    virtual HubOptions hub_options_for_test() const { return {}; }
    // The HMI's settings beyond the ports (addresses, echo switches).
    virtual void settings_for_test(SettingsValues&) const {}

    void TearDown() override {
        if (dev && client && hand) {
            try {
                dev->delete_device(client->device_name());
                // The hub has let go of the hand's port once the device is
                // gone: it has closed the port as often as it opened it (a
                // test that never connected has nothing to wait for).
                const std::string port = "Serial port [" + hand->slave_path() + "] ";
                const auto count = [](const std::string& text, const std::string& line) {
                    std::size_t n = 0;
                    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
                    return n;
                };
                eventually(
                    [&] {
                        const std::string text = hub->log();
                        return count(text, port + "closed!") >= count(text, port + "opened!");
                    },
                    10s);
            } catch (...) {
            }
        }
        if (client) client->stop();
        if (hub) {
            // A fault inside the hub shows as a non-zero exit status (the
            // sanitizer builds' reports among them).
            EXPECT_EQ(hub->stop(), 0);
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

    // Runs `request`, which sends each of its SDO requests once, and waits
    // until `done` holds. Nothing is sent again: the hub answers every
    // request it takes, also when the hand's answer comes after the line's
    // time-out, so an answer that is lost fails the wait. Test thread.
    static bool sent_once(const std::function<void()>& request, const std::function<bool()>& done) {
        request();
        return eventually(done, kAnswerWait);
    }

    // What the hand holds at the entry named `name` (as the HMI's dictionary
    // names it), read independently of the HMI: one SDO read through a link
    // of the test's own on the hub's mailbox, registered whenever the hub's
    // mailbox list lacks it (at the first call, and after a reconnect has
    // made a new mailbox). The link is added after the HMI's, so the HMI's
    // stays the second entry of the list, from which it learns its port.
    // The hand counts these reads among its requests. None when the hand
    // answers with an error or not within kAnswerWait. Test thread.
    std::optional<std::int64_t> hand_holds(const std::string& name) {
        const auto key = od->index_of(name);
        const auto entry = key ? od->get_object(key->index, key->subindex) : std::nullopt;
        if (!key || !entry) {
            ADD_FAILURE() << "no entry " << name;
            return std::nullopt;
        }
        const int mailbox = client->sdo_remote_port();
        if (!holds_link_) holds_link_ = std::make_unique<UdpPeer>();
        const std::string listed = hub->command("lssdo " + client->device_name());
        if (listed.find(":" + std::to_string(holds_link_->port()) + "\"") == std::string::npos) {
            const std::string reply =
                hub->command("sdo " + client->device_name() + " -o 127.0.0.1 " + std::to_string(holds_link_->port()));
            if (reply.find("OK add sdo link") == std::string::npos) {
                ADD_FAILURE() << "the hub took no link for reading the hand: " << reply;
                return std::nullopt;
            }
        }
        const auto hi = static_cast<std::uint8_t>(key->index >> 8);
        const auto lo = static_cast<std::uint8_t>(key->index & 0xFF);
        holds_link_->send_to(mailbox, {0x70, hi, lo, key->subindex, 0, 0});
        const auto until = Clock::now() + kAnswerWait;
        while (Clock::now() < until) {
            const auto answer = holds_link_->receive(std::chrono::milliseconds(200));
            // Answers of an earlier read that came late are passed over.
            if (!answer || answer->size() < 6 || (*answer)[1] != hi || (*answer)[2] != lo ||
                (*answer)[3] != key->subindex)
                continue;
            const std::uint8_t command = (*answer)[0];
            const std::size_t size = command == 0x75 ? 1 : command == 0x77 ? 2 : command == 0x79 ? 4 : 0;
            if (size == 0 || answer->size() < 6 + size) return std::nullopt;  // an error answer
            std::uint64_t raw = 0;
            for (std::size_t b = 0; b < size; ++b) raw |= std::uint64_t{(*answer)[6 + b]} << (8 * b);
            if (entry->type == "int32") return static_cast<std::int32_t>(raw);
            if (entry->type == "int16") return static_cast<std::int16_t>(raw);
            if (entry->type == "int8") return static_cast<std::int8_t>(raw);
            return static_cast<std::int64_t>(raw);
        }
        return std::nullopt;
    }
    std::unique_ptr<UdpPeer> holds_link_;

    // The values the hand received by SDO write for the entry named `name`,
    // in order (from its records since the start or its clear_records).
    // Any thread.
    std::vector<std::int64_t> writes_at_hand(const std::string& name) const {
        const auto key = od->index_of(name);
        if (!key) ADD_FAILURE() << "no entry " << name;
        std::vector<std::int64_t> out;
        if (!key) return out;
        for (const auto& r : hand->sdo_requests()) {
            const auto& q = r.request;
            if (q.size() < 7 || (q[0] != 0x60 && q[0] != 0x62 && q[0] != 0x64)) continue;
            if (((q[1] << 8) | q[2]) != key->index || q[3] != key->subindex) continue;
            std::uint64_t raw = 0;
            for (std::size_t i = 6; i < q.size(); ++i) raw |= std::uint64_t{q[i]} << (8 * (i - 6));
            out.push_back(q.size() == 10 ? static_cast<std::int32_t>(raw) : static_cast<std::int64_t>(raw));
        }
        return out;
    }

    // Waits until an SDO read sent on the HMI's link after this call has
    // been answered. The hub serves a link's requests in order, so whatever
    // the HMI sent before has reached the hand by then. No window reads the
    // entry (F5J4's rated motor current); a read whose answer found no room
    // in the hand's reply frame is sent again. Test thread.
    bool hmi_requests_reached_the_hand() const {
        const std::string name = "F5J4 MOT Rated Current";
        const auto key = od->index_of(name);
        const auto cache = client->od();
        if (!key || !cache) return false;
        const auto replies = [&] {
            std::uint64_t count = 0;
            cache->visit(std::string_view(name), [&count](OdEntry& e) { count = e.reply_count; });
            return count;
        };
        const std::uint64_t before = replies();
        for (int read = 0; read < 15; ++read) {
            dev->sdo_controller->read_sdo(key->index, key->subindex);
            if (eventually([&] { return replies() > before; }, std::chrono::seconds(2))) return true;
        }
        ADD_FAILURE() << "no answer to the HMI's reads";
        return false;
    }

    // What the hub's mailbox has counted for the HMI's SDO link (link id 0,
    // the only one): the requests it took and the answers it sent back.
    struct LinkCount {
        std::uint64_t requests = 0;
        std::uint64_t answers = 0;
    };
    LinkCount sdo_link_count() const {
        const std::string diag = hub->command("diag " + client->device_name() + " -sdo 0");
        const auto number = [&](const std::string& name) -> std::uint64_t {
            const std::string head = "----total " + name + ": [";
            const auto at = diag.find(head);
            if (at == std::string::npos) return ~std::uint64_t{0};
            return std::stoull(diag.substr(at + head.size()));
        };
        return {number("tx sdo"), number("rx sdo")};
    }

    // Every SDO request the HMI has sent since the connect reached the hand
    // once and was answered once: the hub counts `requests` requests from
    // the HMI's link and as many answers back, and the hand as many
    // requests, none of them left unanswered. For tests in which no window's
    // timers send requests of their own. Test thread.
    void expect_each_answered_once(std::uint64_t requests) const {
        LinkCount c;
        // The mailbox counts an answer once its send has completed, which
        // can be just after the client has taken it.
        eventually(
            [&] {
                c = sdo_link_count();
                return c.answers >= requests;
            },
            kAnswerWait);
        EXPECT_EQ(c.requests, requests) << "requests the hub took from the HMI's link";
        EXPECT_EQ(c.answers, requests) << "answers the hub sent to the HMI's link";
        const auto h = hand->counters();
        EXPECT_EQ(h.sdo_requests, requests) << "requests at the hand";
        EXPECT_EQ(h.sdo_unanswered, 0u);
        EXPECT_EQ(h.answers_dropped, 0u);
    }
};

}  // namespace hmi_test
