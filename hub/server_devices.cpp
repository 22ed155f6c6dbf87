// The devices the server has bound: bind (with its checks of the name and of
// the port before and after it is opened), unbind, the lists, and the
// lookup of a bound device by name.
#include "server.h"

#include <stdexcept>
#include <string>

#include <unistd.h>

#include "commands.h"
#include "ctrl_service.h"
#include "device.h"
#include "platform.h"
#include "rt_serial/logger.h"

namespace Kelohub_Core {

std::shared_ptr<Device> Server::get_device(const std::string& name) {
    std::lock_guard<std::mutex> lock(devices_mutex_);
    const auto it = devices_.find(name);
    return it == devices_.end() ? nullptr : it->second;
}

bool Server::bind_device(const std::string& device_name, const std::string& port_name) {
    std::lock_guard<std::mutex> lock(devices_mutex_);
    if (stopping_ || device_name.empty() || port_name.empty()) return false;
    // The command line reads a word beginning with "-" as an option: such a
    // device could never be named again.
    if (device_name.front() == '-')
        throw std::runtime_error("Device name [" + device_name +
                                 "] refused: a name beginning with \"-\" is read as an option");
    const std::uint64_t named_id = Platform::device_id(port_name);
    std::vector<std::string> names{device_name};
    std::vector<std::string> binds{device_name + " " + port_name};
    for (const auto& [name, device] : devices_) {
        if (device->occupied(device_name, port_name) || (named_id != 0 && device->port_id == named_id)) return false;
        names.push_back(name);
        binds.push_back(name + " " + device->port_name());
    }
    // Every device must stay visible in the lists a control client reads.
    if (CMD_Line::list_reply("devices", names).size() > CTRL_Service::MAX_REPLY)
        throw std::runtime_error("Device name refused: the device list would pass the reply cut of " +
                                 std::to_string(CTRL_Service::MAX_REPLY) + " bytes");
    if (CMD_Line::list_reply("binds", binds).size() > CTRL_Service::MAX_REPLY)
        throw std::runtime_error("Port name refused: the bind list would pass the reply cut of " +
                                 std::to_string(CTRL_Service::MAX_REPLY) + " bytes");
    // Only a terminal is opened: a serial tty or a pseudo-terminal slave. An
    // existing name that leads elsewhere is refused without opening it; a name
    // that does not exist is left to the port driver, which reports it.
    std::string why;
    if (::access(port_name.c_str(), F_OK) == 0 && !Platform::is_bindable_tty(port_name, why))
        throw std::runtime_error("Port [" + port_name + "] refused: " + why);
    const bool usb = usb_check(port_name, usb_lookup_) || usb_link_listed(port_name, config_.usb_link_ports);
    // What is opened is checked again on its own descriptor, before anything is
    // configured: the name may lead elsewhere by now.
    std::uint64_t opened_id = 0;
    bool duplicate = false;
    RT_Serial::Driver::Serial_Port::Open_Options open;
    open.exclusive = true;  // one terminal cannot be bound twice, by this hub or another program
    open.check = [&](int fd) -> std::string {
        std::string refusal;
        if (!Platform::is_bindable_fd(fd, refusal)) return "Port [" + port_name + "] refused: " + refusal;
        opened_id = Platform::device_id(fd);
        if (Platform::is_own_console(opened_id)) return "Port [" + port_name + "] refused: the hub's own console";
        for (const auto& [name, device] : devices_) {
            if (device->port_id == opened_id) {
                duplicate = true;
                return "Port [" + port_name + "] is bound already";
            }
        }
        return {};
    };
    std::shared_ptr<Device> device;
    try {
        device =
            std::make_shared<Device>(device_name, port_name, static_cast<std::uint32_t>(config_.baudrate), usb, open);
    } catch (const RT_Serial::Driver::Port_Refused&) {
        if (duplicate) return false;
        throw;
    }
    device->port_id = opened_id;
    devices_.emplace(device_name, std::move(device));
    return true;
}

bool Server::unbind_device(const std::string& device_name) {
    std::lock_guard<std::mutex> lock(devices_mutex_);
    const auto it = devices_.find(device_name);
    if (it == devices_.end()) return false;
    it->second->session.stop();
    devices_.erase(it);
    return true;
}

void Server::list_devices(std::vector<std::string>& out, bool append) {
    std::lock_guard<std::mutex> lock(devices_mutex_);
    if (!append) out.clear();
    for (const auto& [name, device] : devices_) out.push_back(name);
}

void Server::list_binds(std::vector<std::string>& out, bool append) {
    std::lock_guard<std::mutex> lock(devices_mutex_);
    if (!append) out.clear();
    for (const auto& [name, device] : devices_) out.push_back(name + " " + device->port_name());
}

std::size_t Server::device_count() {
    std::lock_guard<std::mutex> lock(devices_mutex_);
    return devices_.size();
}

std::vector<std::shared_ptr<Device>> Server::unbind_all_devices() {
    std::lock_guard<std::mutex> lock(devices_mutex_);
    std::vector<std::shared_ptr<Device>> taken;
    taken.reserve(devices_.size());
    for (auto& [name, device] : devices_) {
        try {
            device->session.stop();
        } catch (const std::exception& e) {
            KELO_LOG_ERROR("Error stopping session of device [" + name + "]: " + e.what());
        }
        taken.push_back(device);
    }
    devices_.clear();
    return taken;
}

void Server::set_usb_lookup(Usb_Lookup lookup) {
    std::lock_guard<std::mutex> lock(devices_mutex_);
    usb_lookup_ = std::move(lookup);
}

}  // namespace Kelohub_Core
