/*
 * Turns link and mailbox operations into hub text commands, and object reads and writes into
 * binary SDO requests, sending both through one transport adapter. Names and addresses go through
 * the command-word checks before a line is built from them. No method here reads a reply; sending
 * is the last step of a call, except that add_sdo_link then returns the port.
 */
#include "control/sdo_controller.h"

#include <stdexcept>

#include "control/command_words.h"

SDOController::SDOController(std::shared_ptr<TransportAdapter> adapter) : transport_adapter(std::move(adapter)) {
    // Must precede the next line, which reaches through the adapter.
    if (!transport_adapter) throw std::invalid_argument("SDOController needs a transport adapter");
    od = transport_adapter->client->od();
}

void SDOController::list_sdo(const std::optional<std::string>& name) {
    if (name) {
        check_command_word("device name", *name);
        transport_adapter->send_command("lssdo " + *name + "\n");
    } else {
        transport_adapter->send_command("lssdo\n");
    }
}

int SDOController::add_sdo_link(const std::string& name, const std::pair<std::string, int>& endpoint) {
    check_command_word("device name", name);
    check_ipv4_word("address", endpoint.first);
    int port = endpoint.second;
    // The hub is told the port finally chosen, so the caller has to go on with the returned one,
    // which may differ from the one asked for.
    if (!transport_adapter->is_port_available(port)) {
        const int new_port = transport_adapter->find_available_port(port);
        if (auto log = transport_adapter->client->logger()) {
            log->warning("Port " + std::to_string(port) + " is in use, using port " + std::to_string(new_port) +
                         " instead");
        }
        port = new_port;
    }
    transport_adapter->send_command("sdo " + name + " -o " + endpoint.first + " " + std::to_string(port) + "\n");
    return port;
}

void SDOController::remove_all_sdo_mailbox() { transport_adapter->send_command("sdo -c\n"); }

void SDOController::remove_all_sdo_link(const std::string& name) {
    check_command_word("device name", name);
    transport_adapter->send_command("sdo " + name + " -c\n");
}

void SDOController::remove_sdo_link(const std::string& name, const std::pair<std::string, int>& endpoint) {
    check_command_word("device name", name);
    check_ipv4_word("address", endpoint.first);
    transport_adapter->send_command("sdo " + name + " -c " + endpoint.first + " " + std::to_string(endpoint.second) +
                                    "\n");
}

void SDOController::read_sdo(int index, int subindex) {
    const SdoReadRequest request = TransportFormatter::read_sdo_bytes(index, subindex);
    transport_adapter->send_sdo_data(std::span<const std::uint8_t>(request));
}

void SDOController::write_sdo(int index, int subindex, const SdoValue& value) {
    // Encoding comes first, so a missing cache, an unknown entry or a value that does not fit
    // throws before anything is sent.
    const SdoBytes request = TransportFormatter::write_sdo_bytes(index, subindex, value, od);
    transport_adapter->send_sdo_data(std::span<const std::uint8_t>(request));
}
