// The hub's diag command.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "control/transport_adapter.h"

class DiagnosticController {
public:
    explicit DiagnosticController(std::shared_ptr<TransportAdapter> transport_adapter);

    // No types: "diag -a\n". Otherwise "dev", "com", "pdo", "sdo" become
    // "-dev", "-rts", "-pdo", "-sdo {id}" in the order given (others
    // skipped), sent as "diag {name} {options}\n"; none known: "diag -a\n".
    void get_diagnosis(const std::string& name, const std::vector<std::string>& types, int sdo_link_id = 0);

    std::shared_ptr<TransportAdapter> transport_adapter;
};
