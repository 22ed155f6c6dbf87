// One hand that the hub has bound to a serial port under a client's name:
// its two SDO message queues, its control session and the name.
//
// Threads: a device is made and dropped by the server's device functions (a
// command thread). Its queues are shared by the SDO service thread and the
// session thread, each queue with its own lock; its session runs on a thread
// of its own (rt_serial/session.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rt_serial/session.h"
#include "rt_serial/spb_queue.h"

#include "platform.h"

namespace Kelohub_Core {

struct Device {
    static constexpr std::size_t QUEUE_CAPACITY = 16384;

    // Opens the port through the session (with the port's open check and
    // exclusive hold, when given); throws when it cannot.
    Device(const std::string& device_name, const std::string& port_name, std::uint32_t baud_rate, bool usb_device,
           const RT_Serial::Driver::Serial_Port::Open_Options& open = {});

    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // True when the name, or the port, is this device's (byte for byte).
    bool occupied(const std::string& device_name, const std::string& port_name) const;

    const std::string& port_name() const { return session.get_port_name(); }

    std::shared_ptr<SPB_Queue> tx_queue;
    std::shared_ptr<SPB_Queue> rx_queue;
    RT_Serial::Control::Session session;
    std::string name;
    // The device number of the terminal opened; two names of one port
    // compare equal through it (0: unknown).
    std::uint64_t port_id = 0;
};

// The hand's own USB identities (vendor id, product id).
inline constexpr std::array<std::pair<std::uint16_t, std::uint16_t>, 3> allowed_usb_ids{{
    {0x0483, 0x5740},
    {0x0483, 0x7530},
    {0x0483, 0x2000},
}};

// True when the port is one of the hand's own USB serial devices. Logs every
// step at DEBUG and a match at INFO; never throws.
bool usb_check(const std::string& port_name, const Usb_Lookup& lookup);
// True when the setting `listed` (port names) names this port, by the name
// given or by the path it resolves to (a listed name is resolved too, so a
// listed link matches the node it points to). Logs a match at INFO.
bool usb_link_listed(const std::string& port_name, const std::vector<std::string>& listed);
Usb_Lookup default_usb_lookup();

}  // namespace Kelohub_Core
