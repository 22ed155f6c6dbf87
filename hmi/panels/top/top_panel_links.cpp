#include "panels/top/top_panel_links.h"

#include <QTimer>
#include <QWidget>

#include "panels/axis/axis_panel.h"
#include "panels/axis/axis_panel_handlers.h"
#include "panels/calib/calib_panel_ui.h"
#include "panels/diagnostic/diagnostic_panel.h"
#include "panels/finger/finger_panel.h"
#include "panels/finger/finger_panel_managers.h"
#include "panels/self_calib/self_calib_panel_managers.h"
#include "panels/self_calib/self_calib_panel_ui.h"
#include "panels/sn/sn_panel_ui.h"
#include "panels/spinal_comm/spinal_comm_ctrl_panel.h"
#include "panels/top/top_panel.h"

namespace top_links {

QTimer* finger_status_timer(FingerPanel* panel) {
    return panel && panel->manager() ? panel->manager()->status_timer : nullptr;
}

QTimer* finger_slider_timer(FingerPanel* panel) {
    return panel && panel->manager() ? panel->manager()->slider_timer : nullptr;
}

void refresh_finger_status(FingerPanel* panel) {
    if (!panel || !panel->manager()) return;
    panel->manager()->update_all_status();
    panel->manager()->update_slider_value();
}

QWidget* finger_control(FingerPanel* panel, const std::string& key) {
    return panel ? panel->control<QWidget>(key) : nullptr;
}

std::string firmware_value_label_key(const std::string& joint) {
    return joint + "_status_" + std::to_string(FingerPanel::motor_firmware_line);
}

QTimer* diagnostic_timer(DiagnosticPanel* window) {
    return window && window->manager ? window->manager->diagnostic_timer : nullptr;
}

QTimer* spinal_comm_ctrl_timer(SpinalCommCtrlPanel* window) {
    return window && window->manager ? window->manager->spinal_comm_ctrl_timer : nullptr;
}

QObject* axis_panel_handler(AxisPanel* axis_panel) { return axis_panel ? axis_panel->handler : nullptr; }

void stop_self_calib_refresh(CalibPanelUI* calib_panel) {
    if (!calib_panel || !calib_panel->self_calib_panel_ui || !calib_panel->self_calib_panel_ui->manager) return;
    calib_panel->self_calib_panel_ui->manager->stop_auto_refresh();
}

SNPanelUI* make_sn_panel(TopPanel* top_panel) { return new SNPanelUI(top_panel); }

std::unique_ptr<SNPanelHandlers> make_sn_panel_handler(SNPanelUI* window, TopPanel* top_panel) {
    return std::make_unique<SNPanelHandlers>(window, top_panel);
}

void sn_panel_on_show(SNPanelHandlers* handler) {
    if (handler) handler->on_panel_show();
}

void sn_panel_read(SNPanelHandlers* handler) {
    if (handler) handler->read_sn();
}

}  // namespace top_links
