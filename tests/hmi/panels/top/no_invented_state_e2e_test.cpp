// End to end: the main window over a real kelohub and the simulated hand,
// before any connection and after a disconnect, in each language. No window
// shows a state the hand has not reported: the calibration window's joints
// read a grey "--", the finger panel's frames the disconnected look, the
// main-board window's values are empty and the self-calibration window's
// areas are empty; after a connection has shown the hand's states, the
// disconnect takes the calibration window back to the grey "--".
#include <QLabel>
#include <QTextEdit>

#include <memory>
#include <string>

#include "commands_e2e_session.h"
#include "panels/calib/calib_panel_managers.h"
#include "panels/calib/calib_panel_ui.h"
#include "panels/common/widgets/error_tooltip_label.h"
#include "panels/diagnostic/diagnostic_panel.h"
#include "panels/scope/scope_panel.h"
#include "panels/self_calib/self_calib_panel_ui.h"
#include "panels/spinal_comm/spinal_comm_ctrl_panel.h"

namespace top_test {
namespace {

const QString kNotLive =
    QStringLiteral("<div style=\"text-align: center;\"><span style=\"color: #666;\">--</span></div>");

struct NoInventedState : CommandsSession {
    CalibPanelUI& calib() const { return *window->calib_panel; }

    // Every joint of the calibration window in the not-live look.
    bool calibration_not_live() const {
        for (const auto& key : CalibPanelUI::calib_keys()) {
            if (calib().joint_calib_status_labels.at(key)->text() != kNotLive) return false;
            if (calib().joint_error_labels.at(key)->text() != "--") return false;
            if (calib().joint_limit_labels.at(key)->text() != "--") return false;
        }
        return true;
    }

    QString frame_text(const std::string& joint, const std::string& suffix) const {
        auto* label = window->fingers_panel->control<QLabel>(FingerPanel::control_key(joint, suffix));
        return label ? label->text() : QString();
    }

    // Opens every secondary window before a connection, checks what each
    // shows and saves it as "<window>-unconnected-<lang>"; then connects,
    // waits for the hand's states in the calibration window, disconnects
    // and checks that they are gone ("calib-disconnected-<lang>").
    void run(const QString& lang) {
        calib().open_window();
        calib().resize(1400, 1100);
        window->self_calib_panel_ui->open_window();
        top->spinal_comm_ctrl_dialog->open_window();
        top->diagnostic_dialog->open_window();
        window->scope_window->open_window();
        ASSERT_TRUE(panel_test::wait_until([&] { return calibration_not_live(); }, 5000));
        for (int f = 1; f <= 5; ++f) {
            for (int j = 1; j <= 4; ++j) {
                const std::string joint = FingerPanel::joint_key(f, j);
                EXPECT_EQ(frame_text(joint, "status_1"), "DISCONN") << joint;
                EXPECT_EQ(frame_text(joint, "status_2"), "--") << joint;
            }
        }
        auto* spinal = dynamic_cast<SpinalCommCtrlPanel*>(top->spinal_comm_ctrl_dialog.get());
        ASSERT_NE(spinal, nullptr);
        for (const QLabel* label : spinal->value_labels)
            EXPECT_TRUE(label->text().isEmpty()) << label->text().toStdString();
        EXPECT_TRUE(window->self_calib_panel_ui->calib_text_left->toPlainText().isEmpty());
        EXPECT_TRUE(window->self_calib_panel_ui->calib_text_right->toPlainText().isEmpty());

        // Each at the size it opens with on a desktop screen.
        panel_test::at_desktop_size(window->self_calib_panel_ui, QSize(1000, 600));
        panel_test::at_desktop_size(spinal, QSize(1200, 800));
        panel_test::at_desktop_size(dynamic_cast<QWidget*>(top->diagnostic_dialog), QSize(1000, 600));
        panel_test::at_desktop_size(window->scope_window, QSize(800, 600));
        panel_test::save_screenshot(window.get(), "main-unconnected-" + lang);
        panel_test::save_screenshot(&calib(), "calib-unconnected-" + lang);
        panel_test::save_screenshot(window->self_calib_panel_ui, "self_calib-unconnected-" + lang);
        panel_test::save_screenshot(spinal, "spinal_comm-unconnected-" + lang);
        panel_test::save_screenshot(dynamic_cast<QWidget*>(top->diagnostic_dialog), "diagnostic-unconnected-" + lang);
        panel_test::save_screenshot(window->scope_window, "scope-unconnected-" + lang);

        // One joint connected (a light sweep): its states appear, the
        // others stay grey; the disconnect takes them away again.
        hand->model().set_connection_bitmap(0x1);
        ASSERT_NO_FATAL_FAILURE(connect_hand());
        ASSERT_TRUE(panel_test::wait_until(
            [&] {
                const QString html = calib().joint_calib_status_labels.at("F1_joint_1")->text();
                return html.contains("#4CAF50") && !html.contains("#666");
            },
            60000))
            << calib().joint_calib_status_labels.at("F1_joint_1")->text().toStdString();
        EXPECT_EQ(calib().joint_calib_status_labels.at("F2_joint_1")->text(), kNotLive);
        panel_test::save_screenshot(&calib(), "calib-connected-" + lang);
        click_connect();
        ASSERT_FALSE(top->handler->connected());
        ASSERT_TRUE(panel_test::wait_until([&] { return calibration_not_live(); }, 5000));
        panel_test::save_screenshot(&calib(), "calib-disconnected-" + lang);
    }
};

struct NoInventedStateZh : NoInventedState {
    const char* start_language() const override { return "zh_CN"; }
};

TEST_F(NoInventedState, NoWindowShowsAStateBeforeAConnectionOrAfterADisconnectInEnglish) { run("en"); }

TEST_F(NoInventedStateZh, NoWindowShowsAStateBeforeAConnectionOrAfterADisconnectInChinese) { run("zh"); }

}  // namespace
}  // namespace top_test
