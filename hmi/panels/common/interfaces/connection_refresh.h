// What a window offers the connection: its refresh (the timers that read
// the hand's entries or show them), started when the HMI connects to the
// hand and stopped when it disconnects. The top panel's handlers call it on
// every window that offers it, in the order they were handed the windows;
// a window whose refresh is started only by its own button does nothing on
// the start. GUI thread.
#pragma once

class ConnectionRefresh {
public:
    virtual ~ConnectionRefresh() = default;

    // The HMI has connected: the window's refresh runs from now on.
    virtual void start_refresh() = 0;
    // The HMI has disconnected: the window's refresh stops (a last pass may
    // leave the disconnected look).
    virtual void stop_refresh() = 0;
};
