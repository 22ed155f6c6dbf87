/*
 * Passes each call straight to the shared SocketClient and keeps no state beyond that pointer.
 * Call order, threading and errors are therefore the client's, and a callback registered through
 * one adapter is registered on the client that other adapters may share.
 */
#include "control/transport_adapter.h"

#include <stdexcept>

TransportAdapter::TransportAdapter(std::shared_ptr<SocketClient> c) : client(std::move(c)) {
    // The methods below use the pointer without a check, so null is refused once here; client is a
    // public member and must stay set afterwards.
    if (!client) throw std::invalid_argument("TransportAdapter needs a socket client");
}

void TransportAdapter::send_command(const std::string& line) { client->send(line); }

void TransportAdapter::send_sdo_data(const std::string& hex_text) { client->SDO_send(hex_text); }

void TransportAdapter::send_sdo_data(std::span<const std::uint8_t> bytes) { client->SDO_send(bytes); }

void TransportAdapter::send_pdo_data(std::span<const std::uint8_t> bytes) { client->PDO_send(bytes); }

void TransportAdapter::register_callback(const std::string& event, SocketClient::ReplyCallback callback) {
    client->on(event, std::move(callback));
}

void TransportAdapter::register_datagram_callback(const std::string& event, SocketClient::DatagramCallback callback) {
    client->on_datagram(event, std::move(callback));
}

void TransportAdapter::start_tcp() { client->start_tcp(); }

void TransportAdapter::stop() { client->stop(); }

void TransportAdapter::config_update(std::shared_ptr<UserConfig> config) { client->_config_update(std::move(config)); }

bool TransportAdapter::is_port_available(int port) { return client->_is_port_available(port); }

int TransportAdapter::find_available_port(int start_port) { return client->_find_available_port(start_port); }

void TransportAdapter::start() { client->start(); }

void TransportAdapter::start_udp() { client->start_udp(); }
