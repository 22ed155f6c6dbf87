// Whether the HMI holds a connection to the hand: what every window asks
// before a command that needs the hand (common/slots/not_connected.h). The
// top panel's handlers are the one source: connected from a connect that
// the hub's lists confirmed until the next disconnect. The main window
// hands them to the windows it builds before the top panel; the main-board
// window asks through its HandLink. GUI thread.
#pragma once

class HandConnection {
public:
    virtual ~HandConnection() = default;

    virtual bool connected() const = 0;
};
