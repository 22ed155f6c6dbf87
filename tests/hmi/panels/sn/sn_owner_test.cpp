// The serial-number window over the real top panel (make_top_panel_sn_owner):
// a write's automatic disconnect and reconnect go through the top panel's
// connect button to the hub, back to the port that was connected, and the
// verified number reaches the top panel's readout; a write that fails has
// the readout read the number again. The hub is the top panel tests'
// recording fake; the hand's answers are put into the cache.
#include <QLineEdit>
#include <QTextEdit>

#include "panels/common/interfaces/sn_window.h"
#include "panels/sn/sn_panel_ui.h"
#include "panels/top/top_panel_owners.h"
#include "sn/sn_virtual_clock.h"
#include "top/top_panel_fixture.h"

namespace top_test {
namespace {

using H = SNPanelHandlers;

struct SnOwnerTest : TopPanelFixture {
    SNPanelUI panel;
    sn_test::VirtualClock clock;

    bool logged_in_window(const QString& text) const {
        for (const QString& line : panel.log_text->toPlainText().split('\n'))
            if (line.endsWith("] " + text)) return true;
        return false;
    }
    void run_until(const std::function<bool()>& done) {
        while (!done() && clock.run_next()) {
        }
    }
};

TEST_F(SnOwnerTest, WriteReconnectsThroughTheTopPanelToThePortThatWasConnected) {
    const std::string other = "/dev/ttyFAKE1";
    {
        std::lock_guard lock(answers_mutex);
        hub_ports = std::vector<std::string>{kPort, other};
    }
    press_connect();
    ASSERT_TRUE(top->handler->connected());
    const auto owner = make_top_panel_sn_owner(top);
    EXPECT_TRUE(owner->connected());
    EXPECT_EQ(owner->connected_port(), kPort);
    EXPECT_EQ(owner->dev_name(), "hand");
    EXPECT_FALSE(owner->select_port("/dev/ttyGONE"));
    EXPECT_FALSE(owner->system_version().has_value());
    reply("System Version", OdValue(std::int64_t{0x0101}));  // 1.1.0, the first with a serial number
    EXPECT_EQ(owner->system_version(), (SNPanelOwner::Version{1, 1, 0}));
    EXPECT_TRUE(owner->check_sn_support());

    H handler(&panel, owner, clock.scheduler());
    const std::string sn = "MRVDKP.250926.001";
    panel.sn_input->setText(QString::fromStdString(sn));
    hub->clear();
    handler.write_sn();
    run_until([&] { return !top->handler->connected(); });
    ASSERT_FALSE(owner->connected());
    EXPECT_FALSE(owner->connected_port().has_value());
    ASSERT_TRUE(panel_test::wait_until([&] { return hub->count("dev hand -d") == 1; }));
    EXPECT_EQ(top->sn_label->text(), "SN: --");  // the disconnect cleared the readout
    // Meanwhile the port box shows the other port.
    ASSERT_TRUE(owner->select_port(other));
    ASSERT_EQ(top->port_combo->currentText(), QString::fromStdString(other));

    hub->clear();
    run_until([&] { return top->handler->connected(); });
    ASSERT_TRUE(owner->connected());
    ASSERT_FALSE(commands().empty());
    EXPECT_EQ(commands().front(), "bind hand " + kPort);
    EXPECT_EQ(owner->connected_port(), kPort);
    EXPECT_TRUE(logged_in_window("Reconnected, verifying SN..."));

    // The verification's requests go out after the settling wait; the hand's
    // answers come in, and the number reaches the top panel.
    run_until([&] { return logged_in_window("Starting SN verification with polling..."); });
    const auto parts = H::sn_to_parts(sn);
    ASSERT_TRUE(parts.has_value());
    for (int k = 0; k < 6; ++k)
        reply("SN_Part" + std::to_string(k + 1), OdValue(std::int64_t{(*parts)[static_cast<std::size_t>(k)]}));
    reply("LastError", OdValue(std::int64_t{0}));
    clock.run_all();
    EXPECT_TRUE(logged_in_window("=== SN write completed successfully ==="))
        << panel.log_text->toPlainText().toStdString();
    EXPECT_EQ(top->manager->device_sn, sn);
    EXPECT_EQ(top->sn_label->text(), QString::fromStdString("SN: " + sn));
}

// A write that does not end verified (here the board reports its store
// failed) has the top panel's readout read the number from the hand again:
// unknown until the readout has it, then what the hand holds.
TEST_F(SnOwnerTest, AWriteThatFailsHasTheTopPanelReadTheNumberAgain) {
    press_connect();
    ASSERT_TRUE(top->handler->connected());
    reply("System Version", OdValue(std::int64_t{0x0101}));
    top->sn_label->setText("SN: KELO01.250101.007");
    H handler(&panel, make_top_panel_sn_owner(top), clock.scheduler());
    panel.sn_input->setText("MRVDKP.250926.001");
    handler.write_sn();
    run_until([&] { return logged_in_window("Starting SN verification with polling..."); });
    top->manager->sn_read_timer->stop();  // the reconnect's own readout: the test runs it below
    const auto stored = H::sn_to_parts("MRVDKP.250926.001");
    ASSERT_TRUE(stored.has_value());
    for (int k = 0; k < 6; ++k)
        reply("SN_Part" + std::to_string(k + 1), OdValue(std::int64_t{(*stored)[static_cast<std::size_t>(k)]}));
    reply("LastError", OdValue(std::int64_t{12}));
    clock.run_all();
    ASSERT_TRUE(logged_in_window("=== SN write failed ===")) << panel.log_text->toPlainText().toStdString();
    EXPECT_EQ(top->sn_label->text(), "SN: --");
    EXPECT_TRUE(top->manager->sn_read_timer->isActive());
    EXPECT_FALSE(top->manager->sn_read_attempted);

    // The readout's pass (the reconnect emptied the cache): the hand's parts
    // are what the write left.
    reply("System Version", OdValue(std::int64_t{0x0101}));
    for (int k = 0; k < 6; ++k)
        reply("SN_Part" + std::to_string(k + 1), OdValue(std::int64_t{(*stored)[static_cast<std::size_t>(k)]}));
    top->manager->update_device_sn();
    ASSERT_TRUE(panel_test::wait_until([&] { return top->manager->sn_read_attempted; }));
    EXPECT_EQ(top->sn_label->text(), "SN: MRVDKP.250926.001");
}

}  // namespace
}  // namespace top_test
