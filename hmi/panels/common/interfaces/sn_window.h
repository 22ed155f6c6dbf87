// What the window that opens the serial-number window uses of it: the
// window (SNPanelUI) and its sequences (SNPanelHandlers), built together on
// first use. GUI thread.
#pragma once

#include <memory>

#include "panels/common/interfaces/openable_window.h"

class SNWindow : public OpenableWindow {
public:
    // Whether the window is shown now.
    virtual bool is_open() const = 0;
    // Raises the shown window above the others and gives it the focus.
    virtual void bring_to_front() = 0;
};

class SNSequences {
public:
    virtual ~SNSequences() = default;

    // The window is shown again: re-arms a handler that its close ended.
    virtual void on_panel_show() = 0;
    // Reads the hand's serial number into the window.
    virtual void read_sn() = 0;
};

// The window (a Qt child of the parent it was built with) and its handler,
// which the opener owns.
struct SNWindowParts {
    SNWindow* window = nullptr;
    std::unique_ptr<SNSequences> handler;
};
