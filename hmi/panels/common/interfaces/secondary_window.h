// What a secondary window whose refresh follows the connection offers the
// windows that open it and connect the hand (the diagnostics, main-board
// communication and self-calibration windows): opening and closing it, and
// its refresh, which the connect starts and the disconnect stops. GUI thread.
#pragma once

#include "panels/common/interfaces/connection_refresh.h"
#include "panels/common/interfaces/openable_window.h"

class SecondaryWindow : public OpenableWindow, public ConnectionRefresh {};
