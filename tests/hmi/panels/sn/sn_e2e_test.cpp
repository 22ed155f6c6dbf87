// The serial-number window end to end: a real kelohub and the simulated
// hand; the stored number read, a new one written (parts, FLASH store,
// automatic disconnect and reconnect, verification) and read back.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>

#include <map>

#include "control/enhanced_base_controller.h"
#include "hub_session_fixture.h"
#include "panels/panel_test_support.h"
#include "panels/sn/sn_panel_handlers.h"
#include "panels/sn/sn_panel_ui.h"

namespace {

// The connection as the top panel runs it: connect binds and opens the
// device at the hub, registers the SDO link, resets the lists and starts the
// UDP sockets; disconnect removes the device and empties the cache.
struct SessionOwner : SNPanelOwner {
    hmi_test::HubSessionFixture* session = nullptr;
    std::shared_ptr<EnhancedBaseController> ctrl;
    bool is_connected = true;
    std::string device_sn;
    std::vector<std::string> toggles;

    std::shared_ptr<EnhancedBaseController> controller() const override { return ctrl; }
    std::shared_ptr<ObjectDictionaryAdapter> od_adapter() const override { return session->od_adapter; }
    std::string dev_name() const override { return session->client->device_name(); }
    bool connected() const override { return is_connected; }
    bool has_manager() const override { return true; }
    std::optional<Version> system_version() const override {
        const auto v = session->od_adapter->get_value_by_name("System Version");
        if (!v) return std::nullopt;
        const auto w = v->as_int();
        return Version{static_cast<int>(w & 0xFF), static_cast<int>((w >> 8) & 0xFF),
                       static_cast<int>((w >> 16) & 0xFF)};
    }
    bool check_sn_support() const override {
        const auto v = system_version();
        return v && *v >= min_system_version();
    }
    Version min_system_version() const override { return {1, 1, 0}; }
    void set_device_sn(const std::string& sn) override { device_sn = sn; }
    void display_sn(const std::string&) override {}
    void read_sn_again() override { ++rereads; }
    int rereads = 0;
    std::optional<std::string> connected_port() const override {
        return is_connected ? std::optional<std::string>(session->hand->slave_path()) : std::nullopt;
    }
    bool select_port(const std::string& port) override { return port == session->hand->slave_path(); }
    void toggle_connection() override {
        auto& dev = *session->dev;
        const std::string name = session->client->device_name();
        if (is_connected) {
            toggles.push_back("disconnect");
            // The hub's answer tells that the device is gone.
            EXPECT_TRUE(session->answered([&] { dev.delete_device(name); }, "OK destroyed device [" + name + "]"))
                << "the hub never removed the device";
            session->od_adapter->clear();
            is_connected = false;
        } else {
            toggles.push_back("connect");
            dev.device(name, session->hand->slave_path());
            dev.open_device(name);
            dev.sdo_controller->add_sdo_link(name, {session->client->local_host(), session->client->sdo_local_port()});
            dev.reset_comm();
            session->adapter->config_update(session->config);
            session->client->start_udp();
            is_connected = true;
        }
    }
};

struct SnE2E : hmi_test::HubSessionFixture {
    panel_test::ScriptedDialogs dialogs;
    std::unique_ptr<SNPanelUI> panel;
    std::shared_ptr<SessionOwner> owner = std::make_shared<SessionOwner>();
    std::unique_ptr<SNPanelHandlers> handler;

    void SetUp() override {
        HubSessionFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        owner->session = this;
        owner->ctrl = std::make_shared<EnhancedBaseController>(od, client, config);
        panel = std::make_unique<SNPanelUI>();
        // The waits run as Qt single-shot timers, as in the window, three
        // times as long: on a loaded test machine the hub's answers lag by
        // seconds (the window's own timeline is the unit test's). The tests
        // count the window's requests and check that every one was answered.
        auto scheduler = [this](int ms, std::function<void()> step) {
            QTimer::singleShot(3 * ms, panel.get(), std::move(step));
        };
        handler = std::make_unique<SNPanelHandlers>(panel.get(), owner, scheduler);
        ensure_system_version();
    }
    // The top panel's sweep reads the system version while connected (and
    // again after every connect); here it is asked for once.
    void ensure_system_version() {
        if (owner->system_version()) return;
        owner->ctrl->spinal_system_version_update(client->device_name());
        ASSERT_TRUE(panel_test::wait_until([&] { return owner->system_version().has_value(); }, 30000))
            << "the hand's system version never came";
    }
    void TearDown() override {
        handler.reset();
        panel.reset();
        HubSessionFixture::TearDown();
    }
    bool logged(const QString& text) const { return panel->log_text->toPlainText().contains(text); }

    // The serial-number entries the window reads: the six parts and the
    // store's result, with their subindexes of 0x5202.
    static constexpr std::pair<const char*, std::uint8_t> kEntries[] = {
        {"SN_Part1", 1}, {"SN_Part2", 2}, {"SN_Part3", 3}, {"SN_Part4", 4},
        {"SN_Part5", 5}, {"SN_Part6", 6}, {"LastError", 8}};
    // Per entry: the read requests that reached the hand, and the answers
    // that reached the cache.
    struct Traffic {
        std::map<std::string, std::size_t> reads;
        std::map<std::string, std::uint64_t> replies;
    };
    Traffic traffic() const {
        Traffic t;
        for (const auto& [name, sub] : kEntries) {
            t.reads[name] = 0;
            od->visit(std::string_view(name), [&](OdEntry& e) { t.replies[name] = e.reply_count; });
        }
        for (const auto& r : hand->sdo_requests()) {
            const auto& q = r.request;
            if (q.size() < 4 || q[0] != 0x70 || q[1] != 0x52 || q[2] != 0x02) continue;
            for (const auto& [name, sub] : kEntries)
                if (q[3] == sub) ++t.reads[name];
        }
        return t;
    }
    // Every read request the window sent since `before` was answered into
    // the cache, but for the answers the hand was told to drop; the window's
    // own re-asks (a check that finds entries missing asks for those again)
    // are counted into `reads`, which the caller may check.
    std::map<std::string, std::size_t> expect_every_read_answered(
        const Traffic& before, const std::map<std::string, std::size_t>& dropped = {}) {
        std::map<std::string, std::size_t> reads;
        for (const auto& [name, sub] : kEntries) {
            const auto it = dropped.find(name);
            const std::size_t lost = it == dropped.end() ? 0 : it->second;
            std::size_t asked = 0;
            std::uint64_t answered = 0;
            // An answer to the last request may still be on its way.
            const bool all = panel_test::wait_until(
                [&] {
                    const Traffic now = traffic();
                    asked = now.reads.at(name) - before.reads.at(name);
                    answered = now.replies.at(name) - before.replies.at(name);
                    return answered + lost == asked;
                },
                10000);
            EXPECT_TRUE(all) << name << ": " << asked << " requests, " << answered << " answers, " << lost
                             << " dropped on purpose";
            reads[name] = asked;
        }
        return reads;
    }
    // One Read SN, as a user presses it once: the number it shows, each of
    // its requests answered.
    QString read_back() {
        ensure_system_version();
        const Traffic before = traffic();
        panel->clear_log();
        handler->read_sn();
        EXPECT_TRUE(panel_test::wait_until([&] { return !handler->read_in_progress(); }, 30000));
        EXPECT_TRUE(logged("Current SN: ")) << panel->log_text->toPlainText().toStdString();
        // Answered before the first check: no part was asked for again.
        const auto reads = expect_every_read_answered(before);
        for (int k = 1; k <= 6; ++k) EXPECT_EQ(reads.at("SN_Part" + std::to_string(k)), 1u);
        EXPECT_EQ(reads.at("LastError"), 0u);
        EXPECT_FALSE(logged("SN read retry"));
        return panel->sn_label->text();
    }
};

TEST_F(SnE2E, WritesANumberAndReadsItBack) {
    panel->show();
    EXPECT_EQ(read_back(), "KELOSM.250101.001");

    panel->sn_input->setText("MRVDKP.250926.001");
    const Traffic before = traffic();
    panel->write_btn->click();
    EXPECT_FALSE(panel->write_btn->isEnabled());
    // The write's reconnect waits for the hub's lists again: on a loaded
    // machine (a sanitizer build beside other tests) that took 30 s once.
    ASSERT_TRUE(panel_test::wait_until([&] { return !handler->write_in_progress(); }, 90000));
    ASSERT_TRUE(logged("=== SN write completed successfully ===")) << panel->log_text->toPlainText().toStdString();
    EXPECT_TRUE(logged("SN verified successfully: MRVDKP.250926.001"));
    EXPECT_EQ(owner->toggles, (std::vector<std::string>{"disconnect", "connect"}));
    EXPECT_EQ(owner->device_sn, "MRVDKP.250926.001");
    EXPECT_EQ(owner->rereads, 0);
    EXPECT_EQ(panel->sn_label->text(), "MRVDKP.250926.001");
    // The verification asked once for each entry, and got every answer.
    const auto reads = expect_every_read_answered(before);
    for (const auto& [name, sub] : kEntries) EXPECT_EQ(reads.at(name), 1u) << name;
    EXPECT_FALSE(logged("SN verify retry"));
    QCoreApplication::processEvents();
    panel_test::save_screenshot(panel.get(), "sn-written");

    // What the hand holds now.
    EXPECT_EQ(read_back(), "MRVDKP.250926.001");
    const auto part1 = hand->get(0x5202, 1);
    ASSERT_TRUE(part1);
    EXPECT_EQ(part1->value, (*SNPanelHandlers::sn_to_parts("MRVDKP.250926.001"))[0]);
}

// An answer lost on the way back (the simulated hand drops it) costs one
// check: the read shows the number, the write is verified, and no failure
// is reported while the hand's answers say the number is stored.
TEST_F(SnE2E, AnswersLostOnceFailNeitherTheReadNorTheWrite) {
    EXPECT_EQ(read_back(), "KELOSM.250101.001");
    hand->drop_answers(0x5202, 5);  // SN_Part5
    panel->clear_log();
    Traffic before = traffic();
    handler->read_sn();
    ASSERT_TRUE(panel_test::wait_until([&] { return !handler->read_in_progress(); }, 30000));
    EXPECT_TRUE(logged("Current SN: KELOSM.250101.001")) << panel->log_text->toPlainText().toStdString();
    EXPECT_FALSE(logged("SN read failed"));
    // The first check found part 5 missing and asked for it once more.
    auto reads = expect_every_read_answered(before, {{"SN_Part5", 1}});
    EXPECT_EQ(reads.at("SN_Part5"), 2u);
    for (const char* name : {"SN_Part1", "SN_Part2", "SN_Part3", "SN_Part4", "SN_Part6"})
        EXPECT_EQ(reads.at(name), 1u) << name;

    // The verification's first LastError and SN_Part3 answers are lost (the
    // write of part 3 is answered first: its acknowledgement goes too, which
    // the window does not wait for).
    hand->drop_answers(0x5202, 8);
    hand->drop_answers(0x5202, 3, 2);
    panel->clear_log();
    panel->sn_input->setText("MRVDKP.250926.003");
    before = traffic();
    handler->write_sn();
    ASSERT_TRUE(panel_test::wait_until([&] { return !handler->write_in_progress(); }, 90000));
    EXPECT_TRUE(logged("=== SN write completed successfully ===")) << panel->log_text->toPlainText().toStdString();
    EXPECT_FALSE(logged("=== SN write failed ==="));
    EXPECT_EQ(owner->device_sn, "MRVDKP.250926.003");
    EXPECT_EQ(hand->counters().answers_dropped, 4u);
    // The first check asked again for the two it missed, once each.
    reads = expect_every_read_answered(before, {{"LastError", 1}, {"SN_Part3", 1}});
    EXPECT_EQ(reads.at("LastError"), 2u);
    EXPECT_EQ(reads.at("SN_Part3"), 2u);
    for (const char* name : {"SN_Part1", "SN_Part2", "SN_Part4", "SN_Part5", "SN_Part6"})
        EXPECT_EQ(reads.at(name), 1u) << name;
    EXPECT_EQ(read_back(), "MRVDKP.250926.003");
}

struct SnStoreFailsE2E : SnE2E {
    simhand::Model_Options model_options() const override {
        auto m = SnE2E::model_options();
        m.store_error = 12;
        return m;
    }
};

TEST_F(SnStoreFailsE2E, AStoreTheBoardReportsFailedEndsTheWrite) {
    panel->sn_input->setText("MRVDKP.250926.002");
    handler->write_sn();
    ASSERT_TRUE(panel_test::wait_until([&] { return !handler->write_in_progress(); }, 30000));
    EXPECT_TRUE(logged("ERROR: Write failed: Write limit exceeded (max 5 per power cycle) (code: 12)"))
        << panel->log_text->toPlainText().toStdString();
    EXPECT_TRUE(logged("=== SN write failed ==="));
    EXPECT_TRUE(owner->device_sn.empty());
    EXPECT_EQ(owner->rereads, 1) << "the owner's readout reads what the hand holds";
}

}  // namespace
