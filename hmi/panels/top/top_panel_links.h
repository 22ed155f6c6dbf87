// What the top panel reaches of the other windows, in one place: the windows
// whose refresh follows the connection, the finger panel's widget registry
// and the serial-number window. Each call skips a window (or a member) that
// does not exist. GUI thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

class ConnectionRefresh;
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

// The windows whose refresh the connection starts and stops, in this order:
// the diagnostics window, the main-board communication window, the finger
// panel and the self-calibration window (reached through the calibration
// window). A window that does not exist is left out.
std::vector<ConnectionRefresh*> connection_refreshes(DiagnosticPanel* diagnostic, SpinalCommCtrlPanel* spinal_comm,
                                                     FingerPanel* fingers, CalibPanelUI* calib_panel);
// The widget of the finger panel's registry under "{joint}_{suffix}", or null.
QWidget* finger_control(FingerPanel* panel, const std::string& key);
// The registry key of a joint's firmware-line value label ("F1J1_status_0").
std::string firmware_value_label_key(const std::string& joint);

// The axis panel's handler (a host of the multi-joint success callback), or null.
QObject* axis_panel_handler(AxisPanel* axis_panel);

// The serial-number window and its handler, built on first use with the top
// panel as the window's parent and the handler's owner.
SNPanelUI* make_sn_panel(TopPanel* top_panel);
std::unique_ptr<SNPanelHandlers> make_sn_panel_handler(SNPanelUI* window, TopPanel* top_panel);
void sn_panel_on_show(SNPanelHandlers* handler);
void sn_panel_read(SNPanelHandlers* handler);

}  // namespace top_links
