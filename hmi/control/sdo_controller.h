// SDO mailbox links and SDO read/write requests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "control/transport_adapter.h"
#include "control/transport_formatter.h"

class ObjectDictionary;

class SDOController {
public:
    // Takes the client's object-dictionary cache as it is now; a controller
    // built before the cache is attached cannot encode writes.
    explicit SDOController(std::shared_ptr<TransportAdapter> transport_adapter);

    // "lssdo {name}\n", or "lssdo\n" without a name.
    void list_sdo(const std::optional<std::string>& name = std::nullopt);
    // "sdo {name} -o {ip} {port}\n"; a port taken on this machine is replaced
    // by the next free one upward (WARNING "Port {port} is in use, using port
    // {new_port} instead"). Returns the port registered.
    int add_sdo_link(const std::string& name, const std::pair<std::string, int>& endpoint);
    // "sdo -c\n", "sdo {name} -c\n", "sdo {name} -c {ip} {port}\n".
    void remove_all_sdo_mailbox();
    void remove_all_sdo_link(const std::string& name);
    void remove_sdo_link(const std::string& name, const std::pair<std::string, int>& endpoint);

    // One read request; the reply lands in the cache.
    void read_sdo(int index, int subindex);
    // One write request encoded against this controller's cache; encoding
    // and send errors go to the caller.
    void write_sdo(int index, int subindex, const SdoValue& value);

    std::shared_ptr<TransportAdapter> transport_adapter;
    std::shared_ptr<ObjectDictionary> od;
};
