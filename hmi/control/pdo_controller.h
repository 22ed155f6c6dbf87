// PDO channels, the PDO cycle switch and PDO datagrams.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "control/transport_adapter.h"

class PDOController {
public:
    explicit PDOController(std::shared_ptr<TransportAdapter> transport_adapter);

    void list_pdo();  // "lspdo\n"
    void open_pdo_channel(const std::string& name,
                          const std::pair<std::string, int>& endpoint);  // "pdo {name} -o {ip} {port}\n"
    void pdo_enable(const std::string& name);                            // "pdo {name} -e\n"
    void pdo_disable(const std::string& name);                           // "pdo {name} -d\n"
    void close_all_pdo_channels();                                       // "pdo -c\n"
    void close_pdo_channel(const std::string& name);                     // "pdo -c {name}\n"
    void set_pdo_id(const std::string& name, int tpdo, int rpdo);        // "pdo {name} -t {tpdo} {rpdo}\n"
    void set_pdo_freq(const std::string& name, double freq);             // "pdo {name} -f {freq}\n"
    void set_pdo_freq_offset(
        const std::string& name, double freq,
        const std::pair<std::int64_t, std::int64_t>& offsets_ns);  // "pdo {name} -f {freq} {t} {r}\n"

    // One PDO datagram; the name is not used; no packet sends nothing.
    void write_pdo(const std::string& name, const std::optional<std::vector<std::uint8_t>>& packet);
    void write_pdo(const std::string& name, std::span<const std::uint8_t> packet);

    std::shared_ptr<TransportAdapter> transport_adapter;
    bool pdo_enabled = false;
    int channel_count = 0;
};
