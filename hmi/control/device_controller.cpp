/*
 * Turns calls into text commands for the hub and runs the loops that repeat a list request until
 * its answer has come. The single-command methods send one line and return. A reset loop raises an
 * atomic flag on the shared client, sends its command and pauses, again and again, until the flag
 * is cleared elsewhere or the count of tries passes 10. Giving up clears the same flag, so the
 * flag alone does not tell success from failure.
 */
#include "control/device_controller.h"

#include <stdexcept>
#include <thread>

#include "control/command_words.h"

DeviceController::DeviceController(std::shared_ptr<TransportAdapter> adapter) : transport_adapter(std::move(adapter)) {
    // Checked before anything else because the next lines dereference the adapter. Both
    // sub-controllers are given this same adapter.
    if (!transport_adapter) throw std::invalid_argument("DeviceController needs a transport adapter");
    client = transport_adapter->client;
    config = client->config();
    sdo_controller = std::make_shared<SDOController>(transport_adapter);
    pdo_controller = std::make_shared<PDOController>(transport_adapter);
}

void DeviceController::list_serial_port() { transport_adapter->send_command("lsport\n"); }
void DeviceController::list_device() { transport_adapter->send_command("lsdev\n"); }
void DeviceController::list_bind() { transport_adapter->send_command("lsbind\n"); }
void DeviceController::list_ctrl() { transport_adapter->send_command("lsctrl\n"); }

void DeviceController::device(const std::string& name, const std::string& port) {
    // Both words are checked before the line is built, so a refused name or port sends nothing.
    check_command_word("device name", name);
    check_command_word("serial port name", port);
    transport_adapter->send_command("bind " + name + " " + port + "\n");
}

void DeviceController::open_device(const std::string& name) {
    check_command_word("device name", name);
    transport_adapter->send_command("dev " + name + " -o\n");
}

void DeviceController::close_device(const std::string& name) {
    check_command_word("device name", name);
    transport_adapter->send_command("dev " + name + " -c\n");
}

void DeviceController::delete_device(const std::string& name) {
    check_command_word("device name", name);
    transport_adapter->send_command("dev " + name + " -d\n");
}

void DeviceController::set_target_freq(const std::string& name, double freq) {
    check_command_word("device name", name);
    transport_adapter->send_command("dev " + name + " -fset " + number_word(freq) + "\n");
}

bool DeviceController::window_mode() const {
    // Asks the client for its config on each call instead of using the `config` member taken at
    // construction.
    const auto cfg = client->config();
    return cfg->get_bool("user", kWindowSwitchKey);
}

// Ends a reset loop that got no answer: the flag goes down first, then the device is deleted on
// the hub. A device name that delete_device refuses is only logged, so the pause and the final
// message still follow.
void DeviceController::give_up(std::atomic<bool>& flag, const char* message) {
    flag = false;
    const std::string name = client->device_name();
    try {
        delete_device(name);
    } catch (const std::invalid_argument& e) {
        if (auto log = client->logger()) log->error(e.what());
    }
    pause(give_up_pause, [] { return true; });
    if (auto log = client->logger()) log->error(message);
}

bool DeviceController::run_reset_loop(const char* command, std::atomic<bool>& flag, std::atomic<int>& tries,
                                      const char* give_up_message) {
    bool answered = true;
    while (flag) {
        transport_adapter->send_command(command);
        // Counted after sending, so from a count of 0 the eleventh command is the one that gives
        // up. The flag is then already false, and the loop ends after one more pause.
        if (++tries > 10) {
            give_up(flag, give_up_message);
            answered = false;
        }
        pause(loop_interval, [&flag] { return !flag; });
    }
    return answered;
}

void DeviceController::reset_devices() {
    // Must be set before the loop, which sends nothing while its flag is false.
    client->reset_devices_flag = true;
    run_reset_loop("lsdev\n", client->reset_devices_flag, client->reset_devices_try_count, "Failed to reset devices");
}

void DeviceController::reset_binds() {
    // In window mode the list is requested once, with no flag raised and no waiting.
    if (window_mode()) {
        list_bind();
        return;
    }
    client->reset_binds_flag = true;
    run_reset_loop("lsbind\n", client->reset_binds_flag, client->reset_binds_try_count, "Failed to reset binds");
}

void DeviceController::reset_ports() {
    if (window_mode()) {
        list_serial_port();
        return;
    }
    client->reset_port_flag = true;
    // This loop waits on the received mark, while the flag stays up for the port choice that
    // follows.
    const auto received = [this] { return client->reset_port_received.load(); };
    while (!client->reset_port_received) {
        list_serial_port();
        if (++client->reset_port_try_count > 10) {
            give_up(client->reset_port_flag, "Failed to reset ports");
            pause(loop_interval, received);
            break;
        }
        pause(loop_interval, received);
    }
    // The ports handler asks the operator and clears the flag once a port
    // has been chosen.
    while (client->reset_port_flag) pause(loop_interval, [this] { return !client->reset_port_flag; });
}

bool DeviceController::reset_comm() {
    const std::string name = client->device_name();
    // Checked before the flags are raised, so a refused name throws and leaves both untouched.
    check_command_word("device name", name);
    client->reset_sdo_flag = true;
    client->reset_pdo_flag = true;
    const std::string lssdo = "lssdo " + name + "\n";
    const bool sdo =
        run_reset_loop(lssdo.c_str(), client->reset_sdo_flag, client->reset_sdo_try_count, "Failed to reset SDO");
    // Runs even when the SDO loop gave up, so both lists are requested before the results are
    // joined.
    const bool pdo =
        run_reset_loop("lspdo\n", client->reset_pdo_flag, client->reset_pdo_try_count, "Failed to reset PDO");
    return sdo && pdo;
}
