// The diagnostics window end to end: a real kelohub, the simulated hand and
// the main window's hand model; the hand's link statistics switched on by
// the handshake, read and shown, and a handshake the hand never confirms.
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QPushButton>
#include <QTimer>

#include "control/enhanced_base_controller.h"
#include "driver/hand.h"
#include "driver/object_dictionary_adapter.h"
#include "panels/diagnostic/diagnostic_panel.h"
#include "panels/diagnostic/diagnostic_panel_managers.h"
#include "window_session_fixture.h"

namespace {

struct DiagnosticE2E : hmi_test::WindowSessionFixture {
    std::unique_ptr<DiagnosticPanel> panel;
    std::unique_ptr<EnhancedBaseController> reader;
    QTimer sweep;

    void SetUp() override {
        WindowSessionFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        panel = std::make_unique<DiagnosticPanel>(client, window->hand);
        // The top panel's status sweep reads the diagnostic switches back
        // while connected; this stands in for it.
        reader = std::make_unique<EnhancedBaseController>(client->od(), client, config);
        QObject::connect(&sweep, &QTimer::timeout, [this] {
            const std::string device = window->hand->dev_name();
            const QString f = panel->current_finger;
            reader->spinal_diagnostic_control_update(device);
            for (int j = 1; j <= 4; ++j)
                reader->motor_diagnostic_control_update(device, QStringLiteral("%1J%2").arg(f).arg(j).toStdString());
        });
        sweep.start(20);
        panel->manager->diagnostic_timer->start();  // what the connect starts
    }
    void TearDown() override {
        sweep.stop();
        panel.reset();
        WindowSessionFixture::TearDown();
    }
    // The number in the readout line of `name`, or none while it reads N/A.
    std::optional<double> shown(const QString& name) const {
        for (const QString& line : panel->diagnostic_text->toPlainText().split('\n')) {
            if (!line.startsWith("  " + name + ": ")) continue;
            QString value = line.mid(name.size() + 4);
            if (value == "N/A") return std::nullopt;
            value.remove(QRegularExpression("[^0-9.\\-]"));
            return value.toDouble();
        }
        return std::nullopt;
    }
    int board_switch_writes() const {
        int n = 0;
        for (const auto& r : hand->sdo_requests()) {
            if (r.request.size() >= 4 && (r.request[0] & 0xF0) == 0x60 && r.request[1] == 0x51 &&
                r.request[2] == 0xD0 && r.request[3] == 0) {
                ++n;
            }
        }
        return n;
    }
};

TEST_F(DiagnosticE2E, CountsOfTheSelectedFingerShowAfterTheHandshake) {
    // The switches of F2 and the main board are on and read back (the board
    // answers 2, each joint 1) before the finger is chosen, so the check
    // does not race the handshake's 2 s of tries against the answers of a
    // loaded machine (the tries themselves are the unit test's).
    const std::string device = window->hand->dev_name();
    const auto sum = [&] {
        auto value = [&](const std::string& name) {
            const auto v = ObjectDictionaryAdapter::get(client->od())->get_value_by_name(name);
            return v ? v->as_int() : 0;
        };
        std::int64_t n = value("RTS Diagnostic Control");
        for (int j = 1; j <= 4; ++j) n += value("F2J" + std::to_string(j) + " RTS Diagnostic Control");
        return n;
    };
    panel->current_finger = "F2";  // what the stand-in sweep reads back
    // Each switch written once and read back once: the hand takes them in
    // order, so each read answers with the value just written.
    ASSERT_TRUE(sent_once(
        [&] {
            for (int j = 1; j <= 4; ++j)
                reader->motor_diagnostic_control(device, "F2J" + std::to_string(j), CommandValue(std::int64_t{1}));
            reader->spinal_diagnostic_control(device, CommandValue(std::int64_t{1}));
            reader->spinal_diagnostic_control_update(device);
            for (int j = 1; j <= 4; ++j) reader->motor_diagnostic_control_update(device, "F2J" + std::to_string(j));
        },
        [&] { return sum() == 6; }))
        << "sum " << sum();
    EXPECT_EQ(board_switch_writes(), 1);
    const int writes_before = board_switch_writes();

    panel->show();
    panel->finger_buttons.at("F2")->click();
    ASSERT_TRUE(panel_test::wait_until(
        [&] { return panel->manager->diagnostic_enable && !panel->manager->diagnostic_ctrl_timer->isActive(); },
        15000));
    // Accepted at its first step: no write of its own, no tries left over.
    EXPECT_EQ(panel->manager->diagnostic_ctrl_retry_count, 0);
    EXPECT_EQ(board_switch_writes(), writes_before);

    panel->auto_refresh_btn->click();
    ASSERT_TRUE(panel_test::wait_until(
        [&] {
            const auto link = shown("S-F2 TX OK Frame Per Sec");
            const auto joint = shown("F2J3 NRT RX Per Sec");
            const auto board = shown("B-S RX Frame OK Rate");
            return link && *link > 0 && joint && board;
        },
        20000))
        << panel->diagnostic_text->toPlainText().left(3000).toStdString();
    EXPECT_FALSE(shown("F1J1 TX Frame Per Sec"));  // another finger's entries are not shown
    panel_test::at_desktop_size(panel.get(), QSize(1000, 600));
    panel_test::save_screenshot(panel.get(), "diagnostic-live");
    panel->auto_refresh_btn->click();
}

struct DiagnosticRefusedE2E : DiagnosticE2E {
    simhand::Model_Options model_options() const override {
        auto m = DiagnosticE2E::model_options();
        m.diagnostic_answer = 1;  // the board reads back 1: the sum stays 5
        return m;
    }
};

TEST_F(DiagnosticRefusedE2E, AHandshakeNeverConfirmedEnablesTheReadsAfterTwentyTries) {
    panel->finger_buttons.at("F1")->click();
    ASSERT_TRUE(panel_test::wait_until(
        [&] { return panel->manager->diagnostic_enable && !panel->manager->diagnostic_ctrl_timer->isActive(); },
        20000));
    EXPECT_EQ(panel->manager->diagnostic_ctrl_retry_count, 0);
    ASSERT_TRUE(panel_test::wait_until([&] { return board_switch_writes() >= 20; }, 5000));
    EXPECT_EQ(board_switch_writes(), 20);
    // The reads run although the sum never reached 6.
    panel->manager->refresh_diagnostic_data();
    ASSERT_TRUE(panel_test::wait_until(
        [&] {
            panel->manager->refresh_diagnostic_data();
            return shown("B-S TX OK Frame Per Sec").has_value();
        },
        10000));
}

}  // namespace
