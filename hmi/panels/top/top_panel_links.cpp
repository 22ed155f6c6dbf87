/*
 * Small free functions that give callers other panels as base-class pointers, and the key of a
 * finger panel label. A null panel pointer is accepted throughout and gives a null result or no
 * list entry.
 */
#include "panels/top/top_panel_links.h"

#include <QWidget>

#include "panels/axis/axis_panel.h"
#include "panels/axis/axis_panel_handlers.h"
#include "panels/calib/calib_panel_ui.h"
#include "panels/common/secondary_window.h"
#include "panels/finger/finger_panel.h"

namespace top_links {

// The order is fixed, and the calibration window contributes its inner self_calib_panel_ui, once
// that exists.
std::vector<ConnectionRefresh*> connection_refreshes(SecondaryWindow* diagnostic, SecondaryWindow* spinal_comm,
                                                     FingerPanel* fingers, CalibPanelUI* calib_panel) {
    std::vector<ConnectionRefresh*> out;
    if (diagnostic) out.push_back(diagnostic);
    if (spinal_comm) out.push_back(spinal_comm);
    if (fingers) out.push_back(fingers);
    if (calib_panel && calib_panel->self_calib_panel_ui) out.push_back(calib_panel->self_calib_panel_ui);
    return out;
}

QWidget* finger_control(FingerPanel* panel, const std::string& key) {
    return panel ? panel->control<QWidget>(key) : nullptr;
}

// For joint "a" and a line number of 2 the key would be "a_status_2".
std::string firmware_value_label_key(const std::string& joint) {
    return joint + "_status_" + std::to_string(FingerPanel::motor_firmware_line);
}

QObject* axis_panel_handler(AxisPanel* axis_panel) { return axis_panel ? axis_panel->handler : nullptr; }

}  // namespace top_links
