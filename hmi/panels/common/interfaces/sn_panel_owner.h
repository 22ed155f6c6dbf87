// What the serial-number window uses of its owner, the window that builds
// it (the top panel): the controller and cache adapter, the device name, the
// connection state and the connect button, the main board's system version
// and the owner's serial-number readout. Looked up each time it is needed.
// GUI thread.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

class EnhancedBaseController;
class ObjectDictionaryAdapter;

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
