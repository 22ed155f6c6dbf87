// A bound hand (its queues and session), and the USB check that tells
// whether a port is one of the hand's own USB devices.
#include "device.h"

#include <exception>
#include <sstream>

#include "rt_serial/logger.h"
#include "thread_priority.h"

namespace Kelohub_Core {

using Utility::Log_Level;

// The initialisers rely on the member order in the class: both queues exist before the session is
// built, because the session gets shared ownership of them there. If the session throws while
// opening the port, no device comes into being and the queues are released with it.
Device::Device(const std::string& device_name, const std::string& port_name, std::uint32_t baud_rate, bool usb_device,
               const RT_Serial::Driver::Serial_Port::Open_Options& open)
    : tx_queue(std::make_shared<SPB_Queue>(QUEUE_CAPACITY)),
      rx_queue(std::make_shared<SPB_Queue>(QUEUE_CAPACITY)),
      session(port_name, baud_rate, usb_device, tx_queue, rx_queue, open),
      name(device_name) {
    // The session thread keeps the link's timing and reads every answer: on
    // a busy computer it runs above the normal programs where the system
    // lets it.
    session.set_thread_setup([port = port_name] {
        // The closure holds its own copy of the port name, since the constructor's reference
        // parameter may be gone by the time the session thread runs this.
        raise_thread_priority("Session thread on [" + port + "]", Platform::Thread_Priority::HIGHEST);
    });
}

// Either match alone is enough, so a name cannot be used for a second port, nor a port under a
// second name.
bool Device::occupied(const std::string& device_name, const std::string& port) const {
    return name == device_name || session.get_port_name() == port;
}

namespace {

// Lower case without padding, so 0x0483 becomes "483". The texts serve only the log; the check
// below compares the numbers.
std::string hex(std::uint16_t v) {
    std::ostringstream s;
    s << std::hex << v;
    return s.str();
}

}  // namespace

Usb_Lookup default_usb_lookup() {
    return [](const std::string& resolved) { return Platform::usb_port_info(resolved); };
}

bool usb_check(const std::string& port_name, const Usb_Lookup& lookup) {
    try {
        KELO_LOG(Log_Level::DEBUG, "Checking Windows VID/PID for port:", port_name);
        const std::string resolved = Platform::resolve_path(port_name);
        // Searching backwards from position 0 tests the prefix only. An empty path fails here too.
        if (resolved.rfind("/dev/", 0) != 0) {
            KELO_LOG(Log_Level::DEBUG, "Port name does not resolve to a device node:", port_name);
            return false;
        }
        // An empty lookup function counts as "no device found"; calling it would throw.
        const auto info = lookup ? lookup(resolved) : std::nullopt;
        if (!info) {
            KELO_LOG(Log_Level::DEBUG, "No USB device behind port:", port_name);
            return false;
        }
        const std::string vid = hex(info->vendor_id);
        const std::string pid = hex(info->product_id);
        KELO_LOG(Log_Level::DEBUG, "Found USB device - VID:[" + vid + "] PID:[" + pid + "]");
        bool allowed = false;
        // Vendor and product must match within the same entry; a known vendor with an unlisted
        // product is refused.
        for (const auto& id : allowed_usb_ids)
            allowed = allowed || (id.first == info->vendor_id && id.second == info->product_id);
        if (!allowed) return false;
        KELO_LOG(Log_Level::DEBUG, "Device port name:" + info->port_name + ", Target port:" + resolved);
        // The lookup must report the very node that was asked for, byte for byte, so a listed id
        // found on another node does not count.
        if (info->port_name != resolved) return false;
        KELO_LOG(Log_Level::INFO,
                 "Found matching KELO device on port:[" + port_name + "] VID:[" + vid + "] PID:[" + pid + "]");
        return true;
    } catch (const std::exception& e) {
        // A failure in resolving or in the lookup becomes a plain "no", so callers need no handler
        // of their own.
        KELO_LOG(Log_Level::DEBUG, "Exception while checking VID/PID for port:" + port_name + "Error:" + e.what());
        return false;
    }
}

bool usb_link_listed(const std::string& port_name, const std::vector<std::string>& listed) {
    const std::string resolved = Platform::resolve_path(port_name);
    for (const auto& name : listed) {
        // The given name is compared first, so it matches even if it resolves to nothing. Without
        // the test for an empty path, two names that both resolve to an empty text would count as
        // the same port.
        const bool match =
            name == port_name || (!resolved.empty() && (name == resolved || Platform::resolve_path(name) == resolved));
        if (!match) continue;
        KELO_LOG(Log_Level::INFO,
                 "Serial port [" + port_name + "] taken as the hand's USB link by the setting [device] usb_link_ports");
        return true;
    }
    return false;
}

}  // namespace Kelohub_Core
