/*
 * Builds one diagnosis command from a list of type words and sends it through the transport
 * adapter.
 */
#include "control/diagnostic_controller.h"

#include <stdexcept>

#include "control/command_words.h"

DiagnosticController::DiagnosticController(std::shared_ptr<TransportAdapter> adapter)
    : transport_adapter(std::move(adapter)) {
    if (!transport_adapter) throw std::invalid_argument("DiagnosticController needs a transport adapter");
}

void DiagnosticController::get_diagnosis(const std::string& name, const std::vector<std::string>& types,
                                         int sdo_link_id) {
    // Options are joined by single spaces, and a skipped type adds no space: "pdo", "x", "sdo"
    // with link 3 gives "-pdo -sdo 3".
    std::string options;
    for (const auto& type : types) {
        std::string option;
        if (type == "dev") {
            option = "-dev";
        } else if (type == "com") {
            option = "-rts";
        } else if (type == "pdo") {
            option = "-pdo";
        } else if (type == "sdo") {
            option = "-sdo " + std::to_string(sdo_link_id);
        } else {
            continue;
        }
        if (!options.empty()) options += " ";
        options += option;
    }
    // The general form carries no device name, so the name is checked only further down, where it
    // goes into the command.
    if (options.empty()) {
        transport_adapter->send_command("diag -a\n");
        return;
    }
    check_command_word("device name", name);
    transport_adapter->send_command("diag " + name + " " + options + "\n");
}
