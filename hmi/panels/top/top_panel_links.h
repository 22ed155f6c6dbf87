// What the top panel reaches of the other windows, in one place: the polling
// timers it starts and stops with the connection, the finger panel's widget
// registry, the self-calibration refresh and the serial-number window. Each
// call skips a window (or a member) that does not exist. GUI thread.
#pragma once

#include <memory>
#include <string>

class QTimer;
class QWidget;
class FingerPanel;
class DiagnosticPanel;
class SpinalCommCtrlPanel;
class CalibPanelUI;
class AxisPanel;
class QObject;
class SNPanelUI;
class SNPanelHandlers;
class TopPanel;

namespace top_links {

// The finger panel's manager timers (status pass, slider pass), or null.
QTimer* finger_status_timer(FingerPanel* panel);
QTimer* finger_slider_timer(FingerPanel* panel);
// Runs the finger panel's status and slider passes once.
void refresh_finger_status(FingerPanel* panel);
// The widget of the finger panel's registry under "{joint}_{suffix}", or null.
QWidget* finger_control(FingerPanel* panel, const std::string& key);
// The registry key of a joint's firmware-line value label ("F1J1_status_0").
std::string firmware_value_label_key(const std::string& joint);

QTimer* diagnostic_timer(DiagnosticPanel* window);
QTimer* spinal_comm_ctrl_timer(SpinalCommCtrlPanel* window);
// The axis panel's handler (a host of the multi-joint success callback), or null.
QObject* axis_panel_handler(AxisPanel* axis_panel);
// Stops the self-calibration window's refresh (reached through the
// calibration window).
void stop_self_calib_refresh(CalibPanelUI* calib_panel);

// The serial-number window and its handler, built on first use with the top
// panel as the window's parent and the handler's owner.
SNPanelUI* make_sn_panel(TopPanel* top_panel);
std::unique_ptr<SNPanelHandlers> make_sn_panel_handler(SNPanelUI* window, TopPanel* top_panel);
void sn_panel_on_show(SNPanelHandlers* handler);
void sn_panel_read(SNPanelHandlers* handler);

}  // namespace top_links
