// How the serial-number window and the window that builds and opens it
// (the top panel) meet. The opener uses the window (SNPanelUI) and its
// sequences (SNPanelHandlers), built together on first use; the window uses
// its owner's controller and cache adapter, device name, connection state
// and connect button, the main board's system version and the owner's
// serial-number readout, looked up each time it is needed. GUI thread.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "panels/common/interfaces/openable_window.h"

class EnhancedBaseController;
class ObjectDictionaryAdapter;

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

// What the serial-number window uses of its owner.
class SNPanelOwner {
public:
    using Version = std::array<int, 3>;  // major, minor, patch

    virtual ~SNPanelOwner() = default;

    virtual std::shared_ptr<EnhancedBaseController> controller() const = 0;
    virtual std::shared_ptr<ObjectDictionaryAdapter> od_adapter() const = 0;
    // The hand model's device name (empty without a hand).
    virtual std::string dev_name() const = 0;
    // The HMI's connection state.
    virtual bool connected() const = 0;

    // Whether the owner's data manager (its serial-number readout) exists.
    virtual bool has_manager() const = 0;
    // The main board's system version, or none while it has not been read.
    virtual std::optional<Version> system_version() const = 0;
    // The version reaches the lowest one with a serial number.
    virtual bool check_sn_support() const = 0;
    virtual Version min_system_version() const = 0;
    // The owner's serial-number field and label.
    virtual void set_device_sn(const std::string& sn) = 0;
    virtual void display_sn(const std::string& sn) = 0;
    // The owner's readout reads the serial number from the hand again and
    // shows what it holds (after a write that did not end verified).
    virtual void read_sn_again() = 0;

    // The serial port of the current connection, or none.
    virtual std::optional<std::string> connected_port() const = 0;
    // Makes the port the one the next connect uses; false when the port
    // list does not hold it.
    virtual bool select_port(const std::string& port) = 0;
    // The owner's connect button: connects when disconnected,
    // disconnects when connected.
    virtual void toggle_connection() = 0;
};
