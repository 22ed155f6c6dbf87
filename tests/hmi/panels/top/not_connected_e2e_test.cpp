// End to end without a connection: the main window over a real kelohub and
// the simulated hand, its top panel never connected. Every command that
// needs the hand, wherever its button or field is (a joint frame, the axis
// panel, the calibration and self-calibration windows, the main-board
// window), says "not connected" at once, in the language shown: no question
// first, no log line of a send, no write verification, nothing at the hand.
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTextEdit>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "commands_e2e_session.h"
#include "control/universal_callback_manager.h"
#include "foundation/log_platform.h"
#include "panels/axis/axis_panel.h"
#include "panels/axis/axis_panel_handlers.h"
#include "panels/axis/axis_panel_managers.h"
#include "panels/calib/calib_panel_ui.h"
#include "panels/common/text/language_rows.h"
#include "panels/self_calib/self_calib_panel_handlers.h"
#include "panels/self_calib/self_calib_panel_ui.h"
#include "panels/spinal_comm/spinal_comm_ctrl_panel.h"

namespace top_test {
namespace {

struct NotConnectedE2E : CommandsSession {
    // Every line the log panel shows (both views).
    QString panel_text() const {
        return window->log_panel->get_operation_content() + "\n" + window->log_panel->get_realtime_content();
    }
    // Every line the HMI has logged so far, as the log panel shows it. A
    // line reaches the panel through the logger's worker thread and a call
    // queued to the GUI thread, behind whatever the GUI thread has queued
    // before it (after a language switch, the re-layout and painting of
    // every window: seconds under a sanitizer). The worker is waited for
    // (its flush returns once it has handed on every record logged before)
    // and then only the queued calls are run, so the panel holds every line
    // logged so far, however slow the machine.
    QString logged_so_far() const {
        EXPECT_TRUE(LogPlatform::instance().flush(std::chrono::seconds(120))) << "the logger's worker is stuck";
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        return panel_text();
    }
    // The write verifications running in any window.
    std::size_t verifications_running() const {
        std::size_t n = top->handler->callback_manager->running_count();
        n += window->fingers_panel->manager()->callback_manager->running_count();
        n += window->axis_panel->handler->callback_manager->running_count();
        n += window->self_calib_panel_ui->handler->callback_manager->running_count();
        return n;
    }
    std::size_t writes_reached_the_hand() const {
        std::size_t n = 0;
        for (const auto& r : hand->sdo_requests())
            if (!r.request.empty() && (r.request[0] & 0xF0) == 0x60) ++n;
        return n;
    }
};

// A command and what its refusal looks like.
struct Case {
    const char* name;
    std::function<void()> act;
    // The start of the refusal's log line ("{command} refused: not connected").
    std::string command;
    // The start of the log line the command writes when it is sent.
    QString sent;
    // The window the refusal is said over (the box's parent), or null: the
    // main-board window, which says it in its record area.
    QWidget* over;
    // The screenshot of the refusal, or none.
    const char* shot = nullptr;
};

TEST_F(NotConnectedE2E, EveryCommandThatNeedsTheHandSaysNotConnectedAtOnce) {
    ASSERT_FALSE(top->handler->connected());
    // The engineering view shows the expert buttons, the axis panel and
    // the button of the main-board window.
    for (int i = 0; i < 3; ++i) top->invisible_btn->click();
    ASSERT_TRUE(top->handler->visible_panel);
    FingerPanel* fingers = window->fingers_panel;
    auto* calib = window->calib_panel;
    auto* self_calib = window->self_calib_panel_ui;
    AxisPanel* axis = window->axis_panel;
    top->calib_btn->click();
    ASSERT_TRUE(calib->isVisible());
    top->spinal_comm_ctrl_btn->click();
    auto* spinal = dynamic_cast<SpinalCommCtrlPanel*>(top->spinal_comm_ctrl_dialog.get());
    ASSERT_NE(spinal, nullptr);
    ASSERT_TRUE(spinal->isVisible());
    self_calib->open_window();
    ASSERT_TRUE(self_calib->isVisible());
    calib->axis_checkboxes.at("F1_joint_1")->setChecked(true);
    self_calib->finger_buttons.at("F1")->click();
    axis->manager->axis_button("thumb_axis1")->click();

    const auto frame = [&](const char* suffix) {
        auto* b = fingers->control<QPushButton>(FingerPanel::control_key("F1J1", suffix));
        EXPECT_NE(b, nullptr) << suffix;
        return b;
    };
    const auto click = [&](const char* suffix) { return [&, suffix] { frame(suffix)->click(); }; };
    const auto press_and_release = [&](const char* suffix) {
        return [&, suffix] {
            QTest::mousePress(frame(suffix), Qt::LeftButton);
            QTest::mouseRelease(frame(suffix), Qt::LeftButton);
        };
    };
    const auto enter = [](QLineEdit* field, const char* text) {
        return [field, text] {
            field->setFocus();
            field->selectAll();
            QTest::keyClicks(field, QString::fromLatin1(text));
            QTest::keyClick(field, Qt::Key_Return);
        };
    };
    auto* sine = fingers->control<QLineEdit>(FingerPanel::control_key("F1J1", "sine_input"));
    auto* iq = fingers->control<QLineEdit>(FingerPanel::control_key("F1J1", "iq_limit_input"));
    auto* slider = fingers->control<QSlider>(FingerPanel::control_key("F1J1", "slider"));
    ASSERT_TRUE(sine && iq && slider);

    const std::vector<Case> cases = {
        {"joint enable", click("enable"), "motor enable of F1J1", "", fingers, "top-joint-not-connected"},
        {"joint reset error", click("reset_errorcode"), "motor reset errorcode of F1J1",
         "motor reset errorcode, dev_name", fingers},
        {"joint soft reset", click("soft_reset"), "motor soft reset of F1J1", "motor soft reset, dev_name", fingers},
        {"joint flash", click("factory_reset"), "motor factory reset of F1J1", "motor factory reset, dev_name",
         fingers},
        {"joint set origin", click("set_origin_control"), "motor set origin control of F1J1",
         "motor set origin control, dev_name", fingers},
        {"joint reset origin", click("reset_origin_control"), "motor reset origin control of F1J1",
         "motor reset origin control, dev_name", fingers},
        {"joint open loop CW", press_and_release("openloop_cw"), "openloop cw of F1J1", "openloop cw pressed", fingers},
        {"joint open loop CCW", press_and_release("openloop_ccw"), "openloop ccw of F1J1", "openloop ccw pressed",
         fingers},
        {"joint slider",
         [&] {
             slider->setSliderDown(true);
             slider->setSliderDown(false);
         },
         "slider of F1J1", "", fingers},
        {"joint sine", enter(sine, "3"), "sine test of F1J1", "sine test, dev_name", fingers},
        {"joint effort limit", enter(iq, "1.5"), "effort limit of F1J1", "effort limit, dev_name", fingers},
        {"axis enable", [&] { axis->multi_function_btn->click(); }, "multi axis enable", "multi axis enable, selected",
         axis},
        {"axis L1 temperature", enter(axis->multi_l1_temp_btn, "77"), "multi axis L1 temp",
         "multi axis L1 temp, selected", axis},
        {"motor calibration", [&] { calib->motor_calib_btn->click(); }, "motor calib", "motor calib triggered", calib,
         "calib-not-connected"},
        {"limit calibration", [&] { calib->limit_calib_btn->click(); }, "limit calib", "limit calib triggered", calib},
        {"cogging calibration", [&] { calib->cogging_calib_btn->click(); }, "cogging calib", "cogging calib triggered",
         calib},
        {"compensation on", [&] { calib->compensation_on_btn->click(); }, "compensation on",
         "compensation on triggered", calib},
        {"compensation off", [&] { calib->compensation_off_btn->click(); }, "compensation off",
         "compensation off triggered", calib},
        {"calibration current", enter(calib->joint_calib_current_edits.at("F1_joint_1"), "600"),
         "calibration current of F1J1", "calibration current changed", calib},
        {"auto calibration", [&] { self_calib->auto_calib_btn->click(); }, "auto calib", "start auto calib", self_calib,
         "self_calib-not-connected"},
        {"main-board joint mask", [&] { spinal->joint_mask_write_btn->click(); }, "write joint mask",
         "write joint mask:", nullptr, "spinal_comm-not-connected"},
        {"main-board CSP", [&] { spinal->csp_write_btn->click(); }, "write csp", "write csp:", nullptr},
        {"main-board PDO", [&] { spinal->pdo_write_btn->click(); }, "write pdo settings",
         "write pdo settings:", nullptr},
        {"main-board RTS", [&] { spinal->rts_write_btn->click(); }, "write rts settings",
         "write rts settings:", nullptr},
    };
    // As the operator sees them on a desktop screen.
    panel_test::at_desktop_size(calib, QSize(1400, 1008));
    panel_test::at_desktop_size(spinal, QSize(1400, 800));
    hand->clear_records();
    for (const char* language : {"en_US", "zh_CN"}) {
        // The top panel's language switch, which re-labels the windows.
        if (global_config().language_formatter().get_current_language() != language) top->language_btn->click();
        ASSERT_EQ(global_config().language_formatter().get_current_language(), language);
        const QString suffix = QString::fromLatin1(language).left(2);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " in " + language);
            dialogs.messages.clear();
            spinal->operation_text->clear();
            const QString line = QString::fromStdString(c.command + " refused: not connected");
            const QString before = logged_so_far();
            const int refusals = static_cast<int>(before.count(line));
            const int sent_lines = c.sent.isEmpty() ? 0 : static_cast<int>(before.count(c.sent));
            c.act();
            const QString after = logged_so_far();
            EXPECT_EQ(after.count(line), refusals + 1) << "no log line '" << line.toStdString() << "'";
            const bool one_box = dialogs.messages.size() == 1;
            if (c.over) {
                EXPECT_TRUE(one_box) << dialogs.messages.size() << " boxes: asked first, or said nothing";
                if (one_box) {
                    EXPECT_EQ(dialogs.messages[0].icon, QMessageBox::Warning);
                    EXPECT_EQ(dialogs.messages[0].text, language_text("not_connected"));
                    EXPECT_EQ(dialogs.messages[0].parent, c.over);
                }
            } else {
                EXPECT_TRUE(dialogs.messages.empty());
                EXPECT_TRUE(spinal->operation_text->toPlainText().endsWith(language_text("not_connected")))
                    << spinal->operation_text->toPlainText().toStdString();
            }
            if (!c.sent.isEmpty()) {
                EXPECT_EQ(after.count(c.sent), sent_lines) << "logged as sent";
            }
            EXPECT_EQ(verifications_running(), 0u);
            if (c.shot) {
                // Laid out as the language shown has it: the log lines were
                // taken without the re-layout queued before them.
                for (int level = 0; level < 8; ++level)
                    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
                const QString name = QString::fromLatin1(c.shot) + "-" + suffix;
                if (c.over && one_box) {
                    panel_test::save_screenshot_with_box(c.over->window(), dialogs.messages[0], name);
                } else if (!c.over) {
                    QCoreApplication::processEvents();
                    panel_test::save_screenshot(spinal, name);
                }
            }
        }
    }
    EXPECT_EQ(writes_reached_the_hand(), 0u);
    // The open-loop releases after the refused presses are refused without
    // a box and send nothing either.
    const QString logged = logged_so_far();
    EXPECT_EQ(logged.count("openloop release of F1J1 refused: not connected"), 4);
    EXPECT_EQ(logged.count("openloop released"), 0);
    calib->close();
    self_calib->close();
    spinal->close();
}

}  // namespace
}  // namespace top_test
