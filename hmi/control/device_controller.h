// Serial ports, devices and binds on the hub, and the reset loops that bring
// a list from the hub into the client.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "control/pdo_controller.h"
#include "control/sdo_controller.h"
#include "control/transport_adapter.h"

class DeviceController {
public:
    explicit DeviceController(std::shared_ptr<TransportAdapter> transport_adapter);

    void list_serial_port();                                        // "lsport\n"
    void list_device();                                             // "lsdev\n"
    void list_bind();                                               // "lsbind\n"
    void list_ctrl();                                               // "lsctrl\n"
    void device(const std::string& name, const std::string& port);  // "bind {name} {port}\n"
    void open_device(const std::string& name);                      // "dev {name} -o\n"
    void close_device(const std::string& name);                     // "dev {name} -c\n"
    void delete_device(const std::string& name);                    // "dev {name} -d\n"
    void set_target_freq(const std::string& name, double freq);     // "dev {name} -fset {freq}\n"

    // Reset loops; each blocks its caller until it ends (at least one
    // 100 ms wait per command in the looping forms).
    void reset_devices();
    void reset_binds();
    void reset_ports();
    // True when both lists came from the hub (the SDO list names the device's
    // mailbox and link, so the device is bound); false when a loop gave up.
    bool reset_comm();

    std::shared_ptr<TransportAdapter> transport_adapter;
    std::shared_ptr<SocketClient> client;
    std::shared_ptr<UserConfig> config;
    std::shared_ptr<SDOController> sdo_controller;
    std::shared_ptr<PDOController> pdo_controller;

    // Pause after each command of a loop (100 ms) and after a give-up (200 ms).
    std::chrono::milliseconds loop_interval{100};
    std::chrono::milliseconds give_up_pause{200};
    // How a loop takes each of those pauses, on the loop's caller's thread.
    // `settled` tells whether the loop would end if it looked now (its list
    // has arrived). Sleeps the whole pause unless replaced: tests drive the
    // loops' time through it.
    using Pause = std::function<void(std::chrono::milliseconds, const std::function<bool()>& settled)>;
    Pause pause = [](std::chrono::milliseconds d, const std::function<bool()>&) { std::this_thread::sleep_for(d); };

private:
    bool window_mode() const;
    // True when the reply handler cleared the flag, false after a give-up.
    bool run_reset_loop(const char* command, std::atomic<bool>& flag, std::atomic<int>& tries,
                        const char* give_up_message);
    void give_up(std::atomic<bool>& flag, const char* message);
};
