// The windows that the main window hands the top panel, as the top panel
// meets them: one interface per window, made of the small interfaces below
// (which only the top panel calls) and beside this file, and implemented by
// the window it stands for. The top panel, its data manager and its
// handlers know these windows only through them (and the scope window as an
// OpenableWindow). GUI thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "control/joint_selection.h"
#include "panels/common/interfaces/connection_refresh.h"
#include "panels/common/interfaces/finger_controls.h"
#include "panels/common/interfaces/openable_window.h"

// What a window offers the top panel's language switch: its fixed texts in
// the language just set. The window re-labels the widgets that its own
// language rows mark for a switch; texts that its data manager writes on
// every update follow the language by themselves.
class LanguageRelabel {
public:
    virtual ~LanguageRelabel() = default;

    // Gives the window's fixed texts their texts in the current language. A
    // widget whose failure the window can pass over is logged and the next
    // one follows; any other failure is thrown and ends the switch's
    // re-labelling of this window and of those after it.
    virtual void relabel_after_language_switch() = 0;
};

// What a panel of the main window offers the top panel's engineering view:
// which of its widgets each view shows. The top panel switches between the
// user view (after start-up) and the engineering view; each panel then shows
// its widgets of the view entered and hides the others (the finger panel its
// expert widgets, the axis panel and the log panel themselves). Only
// visibility changes: values, timers and running operations go on.
class EngineeringView {
public:
    virtual ~EngineeringView() = default;

    // engineering: the engineering view is entered; false: the user view.
    virtual void show_engineering_view(bool engineering) = 0;
};

// The finger panel: re-labelled by the language switch, its expert widgets
// shown by the engineering view, its widget registry (the write
// verification's display fields, the firmware-line labels) and its refresh
// on connect and disconnect.
class FingerPanelPeer : public LanguageRelabel,
                        public EngineeringView,
                        public FingerControls,
                        public ConnectionRefresh {};

// The axis panel: re-labelled by the language switch, shown only in the
// engineering view, and the second stage of a factory reset on selected
// joints, where the top panel's whole-hand factory reset goes on.
class AxisPanelPeer : public LanguageRelabel, public EngineeringView {
public:
    // Asks which parameter set to restore and writes and verifies it on the
    // joints whose first stage was confirmed; nothing while the panel has no
    // handlers.
    virtual void on_multi_axis_factory_reset_success_callback(const std::optional<std::string>& device_name,
                                                              const std::vector<SelectedAxis>& joints) = 0;
};

// The log panel: re-labelled by the language switch, shown only in the user
// view.
class LogPanelPeer : public LanguageRelabel, public EngineeringView {};

// The calibration window: opened by the top panel's button, re-labelled by
// the language switch, and the self-calibration window it opens, whose
// refresh the disconnect stops.
class CalibPanelPeer : public OpenableWindow, public LanguageRelabel {
public:
    // The self-calibration window's refresh, or null without that window.
    virtual ConnectionRefresh* self_calib_refresh() const = 0;
};
