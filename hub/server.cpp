#include "server.h"

#include <exception>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

#include "ctrl_service.h"
#include "device.h"
#include "pdo_service.h"
#include "commands.h"
#include "platform.h"
#include "rt_serial/logger.h"
#include "sdo_service.h"
#include "thread_priority.h"

namespace Kelohub_Core {

using Utility::Log_Level;

namespace {

// Runs a service loop until it is stopped. A completion handler that throws
// is logged and the loop goes on: no handler's failure ends the hub.
void run_loop(boost::asio::io_context& context, const char* name) {
    for (;;) {
        try {
            context.run();
            return;
        } catch (const std::exception& e) {
            KELO_LOG_ERROR(std::string("Exception in ") + name + " service thread: " + e.what());
        } catch (...) {
            KELO_LOG_ERROR(std::string("Unknown exception in ") + name + " service thread");
        }
    }
}

// The PDO service thread asks for each level in turn, from the highest
// down, and logs what it got.
void raise_pdo_thread_priority() {
    using Platform::Thread_Priority;
    struct Step {
        Thread_Priority priority;
        const char* name;
    };
    static constexpr Step steps[] = {{Thread_Priority::HIGHEST, "THREAD_PRIORITY_HIGHEST"},
                                     {Thread_Priority::ABOVE_NORMAL, "THREAD_PRIORITY_ABOVE_NORMAL"},
                                     {Thread_Priority::NORMAL, "THREAD_PRIORITY_NORMAL"}};
    int err = 0;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        err = Platform::set_current_thread_priority(steps[i].priority);
        if (err == 0) {
            KELO_LOG(Log_Level::INFO, std::string("Thread priority set to ") + steps[i].name);
            return;
        }
        if (i + 1 < std::size(steps)) {
            KELO_LOG(Log_Level::WARN, std::string("Failed to set ") + steps[i].name +
                                          " (error: " + std::to_string(err) + "), trying " + steps[i + 1].name);
        }
    }
    KELO_LOG_ERROR("Failed to set any thread priority (error: " + std::to_string(err) + ")");
}

}  // namespace

Server::Server() : Server(Config("kelohub_cfg.ini")) {}

Server::Server(Config config)
    : ctrl_work_(boost::asio::make_work_guard(ctrl_context_)),
      pdo_work_(boost::asio::make_work_guard(pdo_context_)),
      sdo_work_(boost::asio::make_work_guard(sdo_context_)),
      config_(std::move(config)),
      usb_lookup_(default_usb_lookup()) {
    construct();
}

void Server::construct() {
    try {
        const auto host = config_.host_address();
        ctrl_service_ = std::make_unique<CTRL_Service>(ctrl_context_, *this, host, config_.ctrl_port, 8);
        pdo_service_ = std::make_unique<PDO_Service>(pdo_context_, host, config_.pdo_port_start);
        sdo_service_ = std::make_unique<SDO_Service>(sdo_context_, host, config_.sdo_port_start);
    } catch (...) {
        // No thread runs yet: the services built so far are torn down directly.
        ctrl_context_.stop();
        pdo_context_.stop();
        sdo_context_.stop();
        throw;
    }
    KELO_LOG(Log_Level::INFO, std::string("Kelohub core initializing..."));
    try {
        pdo_thread_ = std::thread([this] {
            raise_pdo_thread_priority();
            run_loop(pdo_context_, "PDO");
        });
        KELO_LOG(Log_Level::INFO, std::string("PDO Service started!"));
        sdo_thread_ = std::thread([this] {
            // It takes every request and sends every answer of the SDO
            // traffic: starved, its socket and the device's queues drop.
            raise_thread_priority("SDO service thread", Platform::Thread_Priority::ABOVE_NORMAL);
            run_loop(sdo_context_, "SDO");
        });
        KELO_LOG(Log_Level::INFO, std::string("SDO Service started!"));
        ctrl_thread_ = std::thread([this] { run_loop(ctrl_context_, "Control"); });
        KELO_LOG(Log_Level::INFO, std::string("Control Service started!"));
    } catch (const std::exception& e) {
        const std::string what = e.what();
        KELO_LOG(Log_Level::FATAL, "Error initializing Server: " + what);
        KELO_LOG_ERROR(std::string("Server initialization failed, cleaning up threads..."));
        stop_threads_after_failure();
        throw std::runtime_error(what);
    }
}

void Server::stop_threads_after_failure() {
    ctrl_context_.stop();
    pdo_context_.stop();
    sdo_context_.stop();
    for (auto* t : {&ctrl_thread_, &pdo_thread_, &sdo_thread_})
        if (t->joinable()) t->join();
}

Server::~Server() {
    // From here on no control connection runs a command; wait for one that
    // is running now, so that nothing is bound or opened after the sweep.
    stopping_ = true;
    { std::unique_lock<std::shared_mutex> gate(command_gate_); }

    std::vector<std::shared_ptr<Device>> released = unbind_all_devices();

    const auto guarded = [](const char* what, auto&& step) {
        try {
            step();
        } catch (const std::exception& e) {
            KELO_LOG_ERROR(std::string("Error while stopping ") + what + ": " + e.what());
        }
    };

    KELO_LOG(Log_Level::INFO, std::string("Control Service stopping...!"));
    guarded("control service", [this] { ctrl_service_->close_all_connections(); });
    ctrl_context_.stop();

    KELO_LOG(Log_Level::INFO, std::string("PDO Service stopping...!"));
    guarded("PDO service", [this] { pdo_service_->remove_all_channels(); });
    pdo_context_.stop();

    KELO_LOG(Log_Level::INFO, std::string("SDO Service stopping...!"));
    guarded("SDO service", [this] { sdo_service_->remove_all_mailboxes(); });
    sdo_context_.stop();

    if (ctrl_thread_.joinable()) ctrl_thread_.join();
    KELO_LOG(Log_Level::INFO, std::string("Control Service stopped!"));
    if (pdo_thread_.joinable()) pdo_thread_.join();
    KELO_LOG(Log_Level::INFO, std::string("PDO Service stopped!"));
    if (sdo_thread_.joinable()) sdo_thread_.join();
    KELO_LOG(Log_Level::INFO, std::string("SDO Service stopped!"));

    // No channel, mailbox or completion can reach a device any more.
    guarded("devices", [&released] { released.clear(); });

    sdo_service_.reset();
    pdo_service_.reset();
    ctrl_service_.reset();
}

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
