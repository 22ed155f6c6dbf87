// What a top-level window offers the window that opens it: showing it and
// closing it. A window is built once and lives until the program ends;
// closing it only hides it (its own close steps run), and opening it again
// brings it back as it was. GUI thread.
#pragma once

class OpenableWindow {
public:
    virtual ~OpenableWindow() = default;

    // Shows the window, non-modal.
    virtual void open_window() = 0;
    // Closes (hides) the window, as its close button does.
    virtual void close_window() = 0;
};
