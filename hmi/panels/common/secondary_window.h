// What a secondary window offers the window that opens it (the
// self-calibration window, opened from the calibration window): opening it,
// and its refresh, which the disconnect stops. GUI thread.
#pragma once

#include "panels/common/connection_refresh.h"

class SecondaryWindow : public ConnectionRefresh {
public:
    // Shows the window (a hidden one comes back as it was).
    virtual void open_window() = 0;
};
