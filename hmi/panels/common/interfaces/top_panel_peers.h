// The windows that the main window hands the top panel, as the top panel
// meets them: one interface per window, made of the small interfaces beside
// this file and implemented by the window it stands for. The top panel, its
// data manager and its handlers know these windows only through them (and
// the scope window as an OpenableWindow). GUI thread.
#pragma once

#include "panels/common/interfaces/connection_refresh.h"
#include "panels/common/interfaces/engineering_view.h"
#include "panels/common/interfaces/finger_controls.h"
#include "panels/common/interfaces/language_relabel.h"
#include "panels/common/interfaces/openable_window.h"

class QObject;

// The finger panel: re-labelled by the language switch, its expert widgets
// shown by the engineering view, its widget registry (the write
// verification's display fields, the firmware-line labels) and its refresh
// on connect and disconnect.
class FingerPanelPeer : public LanguageRelabel,
                        public EngineeringView,
                        public FingerControls,
                        public ConnectionRefresh {};

// The axis panel: re-labelled by the language switch, shown only in the
// engineering view, and the host of the success callbacks of operations on
// the selected joints.
class AxisPanelPeer : public LanguageRelabel, public EngineeringView {
public:
    // The object whose success callbacks the write verification finds by
    // name for an operation on the selected joints (the panel's handler);
    // null while there is none.
    virtual QObject* selection_callback_host() const = 0;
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
