// The server's lifecycle: the three service loops and their threads, started
// when the server is built and stopped, with every device released, when it
// goes.
#include "server.h"

#include <exception>
#include <stdexcept>

#include "ctrl_service.h"
#include "device.h"
#include "pdo_service.h"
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

}  // namespace Kelohub_Core
