// The hub's root object: the three I/O loops of the network services and
// their threads, the bound devices, the configuration and the services.
//
// Threads: the server is built and destroyed on one thread (the program's
// main thread); the control, PDO and SDO loops run on threads of their own
// from construction to destruction. The device functions are called by
// commands, from the console on the main thread and from control
// connections on the control thread; devices_mutex_ serialises them. The
// configuration is read while the server is built and only read afterwards.
//
// One file per concern: server.cpp (the loops, their threads and the
// shutdown), server_config.cpp (the settings file) and server_devices.cpp
// (the bound devices).
#pragma once

#include <atomic>
#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "platform.h"

namespace Kelohub_Core {

struct Device;
class CTRL_Service;
class PDO_Service;
class SDO_Service;

class Server {
public:
    // Settings read once from kelohub_cfg.ini while the Server is built.
    struct Config {
        // The control port has no login: the hub listens on the loopback
        // address unless the file opens it to the network on purpose.
        std::string host_ip = "127.0.0.1";
        std::uint16_t ctrl_port = 50000;
        std::uint64_t ctrl_timeout_s = 1000;
        std::uint16_t sdo_port_start = 51000;
        std::uint64_t sdo_timeout_s = 1000;
        std::uint16_t pdo_port_start = 52000;
        std::uint64_t pdo_timeout_s = 1000;
        std::uint64_t baudrate = 4000000;
        // [device] extra_ports: further names that lsport lists when they
        // exist (for example the link of a simulated hand).
        std::vector<std::string> extra_ports;
        // [device] usb_link_ports: port names taken as the hand's own USB link
        // (its link timing, no CRC) although no USB ids are found behind them,
        // as for a pseudo-terminal. Matched by the name given to bind and by
        // resolved path.
        std::vector<std::string> usb_link_ports;

        Config() = default;
        explicit Config(const std::string& file_name);

        // Searches /etc/kelohub/, ./ and ../ for the file and applies it.
        void load(const std::string& file_name);
        // Applies the lines of an opened file.
        void read(std::istream& in);

        boost::asio::ip::address host_address() const;

        static std::vector<std::string> search_paths(const std::string& file_name);
    };

    // Builds the configuration from kelohub_cfg.ini.
    Server();
    // Builds with a configuration given by the caller (tests, fuzzing).
    explicit Server(Config config);
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The device bound under `name`, or empty.
    std::shared_ptr<Device> get_device(const std::string& name);
    // Creates the device and enters it; false for an empty, bound or
    // duplicate name or port. Throws when the port cannot be opened.
    bool bind_device(const std::string& device_name, const std::string& port_name);
    // Stops the device's session and takes it out of the map.
    bool unbind_device(const std::string& device_name);
    void list_devices(std::vector<std::string>& out, bool append);
    void list_binds(std::vector<std::string>& out, bool append);
    std::size_t device_count();
    // Stops every session and takes the devices out of the map; returns them
    // so that the caller decides when they are released.
    std::vector<std::shared_ptr<Device>> unbind_all_devices();

    // Replaces the USB check's lookup (tests).
    void set_usb_lookup(Usb_Lookup lookup);

    const Config& config() const { return config_; }
    CTRL_Service& ctrl_service() { return *ctrl_service_; }
    PDO_Service& pdo_service() { return *pdo_service_; }
    SDO_Service& sdo_service() { return *sdo_service_; }

    // True once shutdown has begun: no command from a control connection is
    // run any more and nothing new is bound.
    bool stopping() const { return stopping_.load(); }
    // Held shared by a control connection while it runs one command line;
    // shutdown takes it exclusively so that no command is half done.
    std::shared_mutex& command_gate() { return command_gate_; }

private:
    using Work_Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    void construct();
    void stop_threads_after_failure();

    boost::asio::io_context ctrl_context_;
    boost::asio::io_context pdo_context_;
    boost::asio::io_context sdo_context_;
    Work_Guard ctrl_work_;
    Work_Guard pdo_work_;
    Work_Guard sdo_work_;
    std::unordered_map<std::string, std::shared_ptr<Device>> devices_;
    std::thread pdo_thread_;
    std::thread sdo_thread_;
    std::thread ctrl_thread_;
    std::mutex devices_mutex_;
    Config config_;
    Usb_Lookup usb_lookup_;
    std::unique_ptr<CTRL_Service> ctrl_service_;
    std::unique_ptr<PDO_Service> pdo_service_;
    std::unique_ptr<SDO_Service> sdo_service_;

    std::atomic<bool> stopping_{false};
    std::shared_mutex command_gate_;
};

}  // namespace Kelohub_Core
