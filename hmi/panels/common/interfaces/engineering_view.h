// What a panel of the main window offers the top panel's engineering view:
// which of its widgets each view shows. The top panel switches between the
// user view (after start-up) and the engineering view; each panel then shows
// its widgets of the view entered and hides the others (the finger panel its
// expert widgets, the axis panel and the log panel themselves). Only
// visibility changes: values, timers and running operations go on. GUI
// thread.
#pragma once

class EngineeringView {
public:
    virtual ~EngineeringView() = default;

    // engineering: the engineering view is entered; false: the user view.
    virtual void show_engineering_view(bool engineering) = 0;
};
