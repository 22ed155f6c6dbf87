// The serial-number window end to end: a real kelohub and the simulated
// hand; the stored number read, a new one written (parts, FLASH store,
// automatic disconnect and reconnect, verification) and read back.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>

#include <thread>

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
            dev.delete_device(name);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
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
        // seconds (the window's own timeline is the unit test's). An answer
        // the hub drops (one the simulated hand sends later than the line
        // time-out) is asked for again by the window's own checks.
        auto scheduler = [this](int ms, std::function<void()> step) {
            QTimer::singleShot(3 * ms, panel.get(), std::move(step));
        };
        handler = std::make_unique<SNPanelHandlers>(panel.get(), owner, scheduler);
        ensure_system_version();
    }
    // The top panel's sweep reads the system version while connected (and
    // again after every connect).
    void ensure_system_version() {
        ASSERT_TRUE(until_done([&] { owner->ctrl->spinal_system_version_update(client->device_name()); },
                               [&] { return owner->system_version().has_value(); }));
    }
    void TearDown() override {
        handler.reset();
        panel.reset();
        HubSessionFixture::TearDown();
    }
    bool logged(const QString& text) const { return panel->log_text->toPlainText().contains(text); }
    // Read SN until a read logs the number it shows (a read whose answers
    // a loaded machine's hub dropped or delayed past all five checks is
    // made again, as a user would press Read SN again; at most 60 s).
    QString read_back() {
        ensure_system_version();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        do {
            panel->clear_log();
            handler->read_sn();
            if (!panel_test::wait_until([&] { return !handler->read_in_progress(); }, 30000)) break;
            if (logged("Current SN: ")) return panel->sn_label->text();
        } while (std::chrono::steady_clock::now() < until);
        ADD_FAILURE() << "no read showed a number: " << panel->log_text->toPlainText().toStdString();
        return panel->sn_label->text();
    }
};

TEST_F(SnE2E, WritesANumberAndReadsItBack) {
    panel->show();
    EXPECT_EQ(read_back(), "KELOSM.250101.001");

    panel->sn_input->setText("MRVDKP.250926.001");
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
    handler->read_sn();
    ASSERT_TRUE(panel_test::wait_until([&] { return !handler->read_in_progress(); }, 30000));
    EXPECT_TRUE(logged("Current SN: KELOSM.250101.001")) << panel->log_text->toPlainText().toStdString();
    EXPECT_FALSE(logged("SN read failed"));

    // The verification's first LastError and SN_Part3 answers are lost (the
    // write of part 3 is answered first: its acknowledgement goes too, which
    // the window does not wait for).
    hand->drop_answers(0x5202, 8);
    hand->drop_answers(0x5202, 3, 2);
    panel->clear_log();
    panel->sn_input->setText("MRVDKP.250926.003");
    handler->write_sn();
    ASSERT_TRUE(panel_test::wait_until([&] { return !handler->write_in_progress(); }, 90000));
    EXPECT_TRUE(logged("=== SN write completed successfully ===")) << panel->log_text->toPlainText().toStdString();
    EXPECT_FALSE(logged("=== SN write failed ==="));
    EXPECT_EQ(owner->device_sn, "MRVDKP.250926.003");
    EXPECT_EQ(hand->counters().answers_dropped, 4u);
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
