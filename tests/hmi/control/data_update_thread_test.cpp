// The data-update thread: the scope pass on every pass, the joint pass on
// every 50th with the connection bits, start and stop, and the thread running
// beside the client's SDO/PDO receive threads and a GUI-side reader.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "control/data_update_thread.h"
#include "control/joint_formatter.h"
#include "control/transport_formatter.h"
#include "driver/socket_client.h"
#include "driver/user_config.h"
#include "foundation/global_config.h"
#include "fake_hub.h"
#include "playback_support.h"

using namespace std::chrono_literals;
using namespace playback_test;

namespace {

struct DataUpdateTest : ::testing::Test {
    std::shared_ptr<hmi_test::RecordingLogger> log = std::make_shared<hmi_test::RecordingLogger>();
    hmi_test::TempDir dir;
    hmi_test::UdpPeer sdo_peer;  // the hub's mailbox
    hmi_test::UdpPeer pdo_peer;  // the hub's channel
    std::shared_ptr<ObjectDictionary> od = make_joint_dictionary();
    std::shared_ptr<ObjectDictionaryAdapter> adapter = ObjectDictionaryAdapter::get(od);
    std::shared_ptr<UserConfig> config;
    std::shared_ptr<SocketClient> client;
    std::unique_ptr<Hand> hand;

    void SetUp() override {
        global_config().update_global_logger(log);
        hmi_test::SettingsValues v;
        v.sdo_remote_port = sdo_peer.port();
        v.pdo_remote_port = pdo_peer.port();
        v.sdo_local_port = hmi_test::free_udp_port();
        do {
            v.pdo_local_port = hmi_test::free_udp_port();
        } while (v.pdo_local_port == v.sdo_local_port);
        v.tpdo_id_csp = 2;
        const auto file = dir.path() / "user_params.yaml";
        hmi_test::write_file(file, hmi_test::settings_yaml(v));
        config = std::make_shared<UserConfig>(log, file.string());
        config->load_from_file();
        client = std::make_shared<SocketClient>(config, log);
        client->set_od(od);
        hand = std::make_unique<Hand>(od, client);
    }
    void TearDown() override { client->stop_udp(); }
    void set(const std::string& name, OdValue v) { ASSERT_TRUE(adapter->set_value_by_name(name, v)) << name; }
};

TEST_F(DataUpdateTest, JointPassEveryFiftiethPassCopiesEntriesAndConnectionBits) {
    DataUpdateThread t(client, hand.get());
    set("F2J3 FSM State", OdValue(2));
    set("F2J3 MCU Temperature", OdValue(41.5));
    set("F2J3 DRV Joint Info", OdValue(3));
    set("F2J3 Postion Up Limit", OdValue(1000));
    adapter->set_value_by_index(kPositionIndexBase + 6, 0, OdValue(-1234));
    adapter->set_value_by_index(kBitmapIndex, 0, OdValue(1u << 6));  // F2J3 only
    Joint& j = hand->finger(2).joint(3);

    for (int i = 0; i < 49; ++i) t.run_pass();
    EXPECT_EQ(j.get("motor_status"), OdValue(0)) << "copied before the 50th pass";
    t.run_pass();
    EXPECT_EQ(t.status_poll_counter.load(), 0);
    EXPECT_EQ(j.get("motor_status"), OdValue(2));
    EXPECT_EQ(j.get("motor_temp"), OdValue(41.5));
    EXPECT_EQ(j.get("joint_info"), OdValue(3));
    EXPECT_EQ(j.get("position_up_limit"), OdValue(1000));
    EXPECT_EQ(j.get("motor_position"), OdValue(-1234));
    EXPECT_TRUE(j.connected());
    EXPECT_FALSE(hand->finger(1).joint(1).connected());
    EXPECT_FALSE(hand->finger(2).joint(3).get("velocity_real").has_value()) << "an empty entry copies nothing";

    // An entry emptied again leaves the field at its last value; a cleared
    // bit clears the connection.
    adapter->clear_value_by_name("F2J3 FSM State");
    adapter->set_value_by_index(kBitmapIndex, 0, OdValue(1u << 0));
    for (int i = 0; i < 50; ++i) t.run_pass();
    EXPECT_EQ(j.get("motor_status"), OdValue(2));
    EXPECT_FALSE(j.connected());
    EXPECT_TRUE(hand->finger(1).joint(1).connected());

    // The formatter shows what the pass copied.
    EXPECT_EQ(JointFormatter(hand->finger(1).joint(1)).format_status_dict()["connection_status"],
              global_config().language_formatter().get_text("connected"));
}

TEST_F(DataUpdateTest, WithoutBitmapTheConnectionStaysAsItWas) {
    DataUpdateThread t(client, hand.get());
    hand->finger(3).joint(1).general_single_update("connection_status", OdValue(true));
    for (int i = 0; i < 50; ++i) t.run_pass();
    EXPECT_TRUE(hand->finger(3).joint(1).connected());
}

TEST_F(DataUpdateTest, ScopePassHandsOverSetChannelsWithValues) {
    DataUpdateThread t(client, hand.get());
    auto scope = std::make_shared<RecordingScope>();
    t.set_scope_panel(scope);
    t.run_pass();
    EXPECT_TRUE(scope->samples().empty()) << "all four channels unset";

    adapter->set_value_by_index(kPositionIndexBase + 0, 0, OdValue(77));
    scope->channels.set(1, {kPositionIndexBase + 0, 0});
    scope->channels.set(2, {kPositionIndexBase + 1, 0});             // no value yet
    scope->channels.set(3, {kPositionIndexBase + 2, std::nullopt});  // subindex unset
    t.run_pass();
    t.run_pass();
    const auto s = scope->samples();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].first, 1);
    EXPECT_EQ(s[0].second, OdValue(77));
    EXPECT_EQ(s[1].second, OdValue(77)) << "the same cached value again on the next pass";
}

// The scope's channel choice, which the data-update thread reads at every
// pass while the GUI thread sets it: empty at first, a pair replaced and
// read whole, no channel outside 0-3.
TEST(ScopeChannelChoiceTest, APairIsSetAndSeenWhole) {
    ScopeChannelChoice choice;
    for (const auto& ch : choice.all()) {
        EXPECT_FALSE(ch.main.has_value());
        EXPECT_FALSE(ch.sub.has_value());
    }
    choice.set(2, {0x2001, 3});
    ScopeChannelIndex seen;
    std::thread reader([&] { seen = choice.get(2); });
    reader.join();
    EXPECT_EQ(seen, (ScopeChannelIndex{0x2001, 3}));
    EXPECT_EQ(choice.all()[2], seen);
    EXPECT_THROW(choice.get(4), std::out_of_range);
    EXPECT_THROW(choice.set(-1, {1, 1}), std::out_of_range);

    // Pairs whose subindex is their index's low byte: a reader never sees a
    // new index with an old subindex.
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread watcher([&] {
        while (!done) {
            const ScopeChannelIndex c = choice.all()[0];
            if (c.main && c.sub && (*c.main & 0xFF) != *c.sub) ++torn;
        }
    });
    for (int i = 0; i < 5000; ++i) choice.set(0, {0x2000 + i % 256, i % 256});
    done = true;
    watcher.join();
    EXPECT_EQ(torn.load(), 0);
}

TEST_F(DataUpdateTest, WithoutDictionaryNothingChanges) {
    auto bare = std::make_shared<SocketClient>(config, log);
    Hand h(od, bare);
    DataUpdateThread t(bare, &h);
    auto scope = std::make_shared<RecordingScope>();
    t.set_scope_panel(scope);
    scope->channels.set(0, {kPositionIndexBase, 0});
    adapter->set_value_by_index(kPositionIndexBase, 0, OdValue(5));
    for (int i = 0; i < 50; ++i) t.run_pass();
    EXPECT_TRUE(scope->samples().empty());
    EXPECT_EQ(h.finger(1).joint(1).get("motor_position"), OdValue(0));
}

TEST_F(DataUpdateTest, StartSetsThePortFlagsAndStopEndsTheThreadPromptly) {
    client->reset_port_received = true;
    client->reset_port_flag = false;
    auto scope = std::make_shared<RecordingScope>();
    adapter->set_value_by_index(kPositionIndexBase, 0, OdValue(9));
    scope->channels.set(0, {kPositionIndexBase, 0});
    {
        DataUpdateThread t(client, hand.get(), 1ms);
        t.set_scope_panel(scope);
        t.start();
        EXPECT_TRUE(t.is_running());
        EXPECT_FALSE(client->reset_port_received.load());
        EXPECT_TRUE(client->reset_port_flag.load());
        ASSERT_TRUE(hmi_test::eventually([&] { return scope->samples().size() >= 20; }, 10s));
        t.pause();
        // The turn under way when the pause came may still pass; the next
        // ones only sleep.
        const auto turns = t.turns.load();
        ASSERT_TRUE(hmi_test::eventually([&] { return t.turns.load() >= turns + 2; }, 10s));
        const auto paused_at = scope->samples().size();
        ASSERT_TRUE(hmi_test::eventually([&] { return t.turns.load() >= turns + 5; }, 10s));
        EXPECT_EQ(scope->samples().size(), paused_at) << "a paused pass only sleeps";
        t.resume();
        ASSERT_TRUE(hmi_test::eventually([&] { return scope->samples().size() > paused_at; }, 10s));
        t.stop();
        EXPECT_TRUE(t.wait());
        EXPECT_FALSE(t.is_running());
    }
    // An hour's interval does not hold the stop up: the destructor wakes and
    // joins the thread.
    auto destroyed = std::async(std::launch::async, [&] {
        DataUpdateThread t(client, hand.get(), std::chrono::duration<double>(3600.0));
        t.start();
        // Its first pass is done: it naps from here.
        EXPECT_TRUE(hmi_test::eventually([&] { return t.status_poll_counter.load() == 1; }, 10s));
    });
    EXPECT_EQ(destroyed.wait_for(60s), std::future_status::ready);
    // stop_all reaches every running thread.
    DataUpdateThread a(client, hand.get(), 1ms), b(client, hand.get(), 1ms);
    a.start();
    b.start();
    DataUpdateThread::stop_all();
    EXPECT_FALSE(a.is_running());
    EXPECT_FALSE(b.is_running());
}

// A thread still running at exit (its owner never destroyed) is stopped and
// joined by the exit handler before the process-wide store goes away.
TEST_F(DataUpdateTest, ExitStopsAThreadThatIsStillRunning) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto* t = new DataUpdateThread(client, hand.get(), 1ms);
            t->start();
            while (t->turns.load() < 2) std::this_thread::yield();
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "");
}

// A failing scope sink: the pass is logged, the thread keeps running.
TEST_F(DataUpdateTest, AFailingPassIsLoggedAndTheLoopGoesOn) {
    struct Throwing : RecordingScope {
        void update_plot(int, const OdValue&) override { throw std::runtime_error("scope gone"); }
    };
    adapter->set_value_by_index(kPositionIndexBase, 0, OdValue(9));
    auto scope = std::make_shared<Throwing>();
    scope->channels.set(0, {kPositionIndexBase, 0});
    DataUpdateThread t(client, hand.get(), 1ms);
    t.set_scope_panel(scope);
    t.start();
    EXPECT_TRUE(log->wait_for("data update thread error: scope gone", 10s));
    EXPECT_TRUE(t.is_running());
    t.stop();
    t.wait();
}

// The data-update thread, the client's SDO and PDO receive threads and a
// GUI-side reader all at once (run under ThreadSanitizer in a TSan build).
TEST_F(DataUpdateTest, RunsBesideTheReceiveThreadsAndAGuiReader) {
    client->on_datagram("pdo_decode", [this](SocketClient&, const SocketClient::Bytes& d) {
        TransportFormatter::pdo_decode(d, od, config);
    });
    client->on_datagram("sdo_decode",
                        [this](SocketClient&, const SocketClient::Bytes& d) { TransportFormatter::sdo_decode(d, od); });
    client->start_udp();
    auto scope = std::make_shared<RecordingScope>();
    scope->channels.set(0, {kPositionIndexBase + 19, 0});
    DataUpdateThread t(client, hand.get(), 1ms);
    t.set_scope_panel(scope);
    t.start();

    std::atomic<bool> done{false};
    std::thread gui([&] {
        while (!done) {
            for (int f = 1; f <= 5; ++f) (void)JointFormatter(hand->finger(f).joint(4)).format_status_dict();
            std::this_thread::sleep_for(1ms);
        }
    });
    const std::uint16_t fsm = joint_entry_index(19, 3);  // F5J4 FSM State
    for (std::int32_t i = 1; i <= 200; ++i) {
        hmi_test::Bytes feedback = {0, 2};
        for (int n = 0; n < 20; ++n)
            for (int b = 0; b < 4; ++b) feedback.push_back(static_cast<std::uint8_t>((i * 10 + n) >> (8 * b)));
        pdo_peer.send_to(client->pdo_local_port(), feedback);
        sdo_peer.send_to(client->sdo_local_port(),
                         {0x79, static_cast<std::uint8_t>(fsm >> 8), static_cast<std::uint8_t>(fsm), 0, 1, 0,
                          static_cast<std::uint8_t>(i % 7 + 1), 0, 0, 0});
        std::this_thread::sleep_for(200us);
    }
    EXPECT_TRUE(hmi_test::eventually(
        [&] { return hand->finger(5).joint(4).get("motor_position") == JointValue(OdValue(200 * 10 + 19)); }, 10s));
    EXPECT_TRUE(hmi_test::eventually(
        [&] { return hand->finger(5).joint(4).get("motor_status") == JointValue(OdValue(200 % 7 + 1)); }, 10s));
    EXPECT_FALSE(scope->samples().empty());
    done = true;
    gui.join();
    t.stop();
    t.wait();
}

}  // namespace
