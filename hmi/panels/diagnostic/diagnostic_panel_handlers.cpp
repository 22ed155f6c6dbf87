/*
 * Answers the window's signals by changing the selected finger, the manager's timers and its
 * enable flag, or by passing the request on to the window or the manager. Selecting a finger and
 * switching auto refresh on both start the handshake timer, whose steps work on the finger stored
 * in the window at that moment. Window and manager are held as plain pointers, so both must exist
 * before the handler and outlive its slots.
 */
#include "panels/diagnostic/diagnostic_panel_handlers.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>

#include "panels/common/widgets/auto_refresh_button.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/slots/panel_log.h"
#include "panels/common/slots/slot_guard.h"
#include "panels/diagnostic/diagnostic_panel.h"
#include "panels/diagnostic/diagnostic_panel_managers.h"

DiagnosticPanelHandlers::DiagnosticPanelHandlers(DiagnosticPanel* panel, DiagnosticPanelManagers* manager,
                                                 std::shared_ptr<SocketClient> client, std::shared_ptr<Hand> hand)
    : QObject(panel), panel_(panel), manager_(manager), client_(std::move(client)), hand_(std::move(hand)) {
    connect(panel_, &DiagnosticPanel::finger_selected, this,
            guarded([this](const QString& finger) { on_finger_selected(finger); }));
    connect(panel_, &DiagnosticPanel::auto_refresh_toggled, this, guarded([this] { toggle_auto_refresh(); }));
    connect(panel_, &DiagnosticPanel::refresh_requested, this, guarded([this] { refresh_diagnostic_data(); }));
    connect(panel_, &DiagnosticPanel::clear_requested, this, guarded([this] { clear_content(); }));
    connect(panel_, &DiagnosticPanel::copy_requested, this, guarded([this] { copy_content(); }));
    manager_->refresh_diagnostic_data();
}

void DiagnosticPanelHandlers::on_finger_selected(const QString& finger) {
    // Stored before the manager is called, since its passes read the finger from here.
    panel_->current_finger = finger;
    panel_->current_finger_label->setText(language_text("current_selected") + ": " + finger);
    // Without signals: the buttons' own toggles select a finger.
    for (const auto& [key, button] : panel_->finger_buttons) {
        const QSignalBlocker quiet(button);
        button->setChecked(key == finger);
    }
    // Shows the values already in the dictionary at once; the handshake started next switches
    // diagnostics on for the new finger's joints, which have switches of their own.
    manager_->refresh_diagnostic_data();
    manager_->diagnostic_ctrl_timer->start();
    hmi_log()->info("on finger selected, finger_name: " + finger.toStdString());
}

void DiagnosticPanelHandlers::toggle_auto_refresh() {
    // Comes first, so an exception from a write leaves the timers and the flag as they were.
    manager_->write_diagnostic_switches();
    const bool on = panel_->auto_refresh_btn->isChecked();
    if (on) {
        manager_->refresh_timer->start();
        manager_->diagnostic_ctrl_timer->start();
        // Lets the read pass run without waiting for the handshake; a handshake step that has to
        // write the switches again clears the flag until the handshake succeeds or gives up.
        manager_->diagnostic_enable = true;
    } else {
        manager_->refresh_timer->stop();
        manager_->diagnostic_ctrl_timer->stop();
        manager_->diagnostic_enable = false;
    }
    show_auto_refresh(panel_->auto_refresh_btn, on);
}

void DiagnosticPanelHandlers::refresh_diagnostic_data() { manager_->refresh_diagnostic_data(); }

void DiagnosticPanelHandlers::clear_content() {
    panel_->clear_content();
    hmi_log()->info("clear diagnostic panel content");
}

void DiagnosticPanelHandlers::copy_content() {
    panel_->copy_content();
    hmi_log()->info("copy diagnostic panel content");
}
