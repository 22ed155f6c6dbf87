// What the top panel reaches of the other windows, in one place: the windows
// whose refresh follows the connection and the finger panel's widget
// registry. Each call skips a window (or a member) that does not exist. GUI
// thread.
#pragma once

#include <string>
#include <vector>

class ConnectionRefresh;
class QWidget;
class FingerPanel;
class SecondaryWindow;
class CalibPanelUI;
class AxisPanel;
class QObject;

namespace top_links {

// The windows whose refresh the connection starts and stops, in this order:
// the diagnostics window, the main-board communication window, the finger
// panel and the self-calibration window (reached through the calibration
// window). A window that does not exist is left out.
std::vector<ConnectionRefresh*> connection_refreshes(SecondaryWindow* diagnostic, SecondaryWindow* spinal_comm,
                                                     FingerPanel* fingers, CalibPanelUI* calib_panel);
// The widget of the finger panel's registry under "{joint}_{suffix}", or null.
QWidget* finger_control(FingerPanel* panel, const std::string& key);
// The registry key of a joint's firmware-line value label ("F1J1_status_0").
std::string firmware_value_label_key(const std::string& joint);

// The axis panel's handler (a host of the multi-joint success callback), or null.
QObject* axis_panel_handler(AxisPanel* axis_panel);

}  // namespace top_links
