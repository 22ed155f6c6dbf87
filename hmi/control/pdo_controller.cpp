/*
 * Turns PDO operations into newline-terminated text commands and passes PDO datagrams on, all
 * through one shared transport adapter. Caller-supplied device names and addresses go through a
 * word check before they are joined into a command. The enabled flag and channel count change only
 * after the send call returns, so an exception from it leaves them as they were.
 */
#include "control/pdo_controller.h"

#include <stdexcept>

#include "control/command_words.h"

PDOController::PDOController(std::shared_ptr<TransportAdapter> adapter) : transport_adapter(std::move(adapter)) {
    // Tests the member, because the parameter has already been moved from and is empty here.
    if (!transport_adapter) throw std::invalid_argument("PDOController needs a transport adapter");
}

void PDOController::list_pdo() { transport_adapter->send_command("lspdo\n"); }

void PDOController::open_pdo_channel(const std::string& name, const std::pair<std::string, int>& endpoint) {
    check_command_word("device name", name);
    check_ipv4_word("address", endpoint.first);
    transport_adapter->send_command("pdo " + name + " -o " + endpoint.first + " " + std::to_string(endpoint.second) +
                                    "\n");
    ++channel_count;
}

void PDOController::pdo_enable(const std::string& name) {
    check_command_word("device name", name);
    transport_adapter->send_command("pdo " + name + " -e\n");
    // One flag serves the whole controller, whichever device name was given.
    pdo_enabled = true;
}

void PDOController::pdo_disable(const std::string& name) {
    check_command_word("device name", name);
    transport_adapter->send_command("pdo " + name + " -d\n");
    pdo_enabled = false;
}

void PDOController::close_all_pdo_channels() { transport_adapter->send_command("pdo -c\n"); }

void PDOController::close_pdo_channel(const std::string& name) {
    check_command_word("device name", name);
    transport_adapter->send_command("pdo -c " + name + "\n");
    --channel_count;
}

void PDOController::set_pdo_id(const std::string& name, int tpdo, int rpdo) {
    check_command_word("device name", name);
    // The TPDO number goes first: name "hand" with 1 and 2 gives "pdo hand -t 1 2\n".
    transport_adapter->send_command("pdo " + name + " -t " + std::to_string(tpdo) + " " + std::to_string(rpdo) + "\n");
}

void PDOController::set_pdo_freq(const std::string& name, double freq) {
    check_command_word("device name", name);
    transport_adapter->send_command("pdo " + name + " -f " + number_word(freq) + "\n");
}

void PDOController::set_pdo_freq_offset(const std::string& name, double freq,
                                        const std::pair<std::int64_t, std::int64_t>& offsets_ns) {
    check_command_word("device name", name);
    transport_adapter->send_command("pdo " + name + " -f " + number_word(freq) + " " +
                                    std::to_string(offsets_ns.first) + " " + std::to_string(offsets_ns.second) + "\n");
}

void PDOController::write_pdo(const std::string& name, const std::optional<std::vector<std::uint8_t>>& packet) {
    // Only a missing packet stops here; a present but empty vector goes on as a span of length
    // zero.
    if (!packet) return;
    // The explicit span selects the other overload. It borrows the vector's bytes, which stay
    // valid for the length of this call.
    write_pdo(name, std::span<const std::uint8_t>(*packet));
}

void PDOController::write_pdo(const std::string&, std::span<const std::uint8_t> packet) {
    transport_adapter->send_pdo_data(packet);
}
