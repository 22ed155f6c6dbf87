// Handlers for the hub's list replies and for the SDO and PDO datagrams.
#pragma once

#include <iostream>
#include <memory>

#include <nlohmann/json.hpp>

#include "driver/socket_client.h"

class TransportAdapter;

class UserCallback {
public:
    explicit UserCallback(std::shared_ptr<UserConfig> config, std::istream& console_in = std::cin);

    // Registers the seven handlers with the client (ports, devices,
    // mailboxes, channels, binds, sdo_decode, pdo_decode).
    void register_handlers(TransportAdapter& adapter);

    void on_ports(SocketClient& client, const nlohmann::json& ports);
    void on_devices(SocketClient& client, const nlohmann::json& devices);
    void on_sdo_mainboxes(SocketClient& client, const nlohmann::json& mailboxes);
    void on_pdo_channels(SocketClient& client, const nlohmann::json& channels);
    void on_devbinds(SocketClient& client, const nlohmann::json& binds);
    void on_sdo_decode(SocketClient& client, const SocketClient::Bytes& datagram);
    void on_pdo_decode(SocketClient& client, const SocketClient::Bytes& datagram);

    std::shared_ptr<UserConfig> config;

private:
    std::istream& console_in_;
};
