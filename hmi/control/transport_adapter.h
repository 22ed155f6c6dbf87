// A thin facade over the one SocketClient: every hub command wrapper sends
// through one of these. Any number of adapters may exist; all forward to the
// same client.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "driver/socket_client.h"

class TransportAdapter {
public:
    explicit TransportAdapter(std::shared_ptr<SocketClient> client);

    void send_command(const std::string& line);
    void send_sdo_data(const std::string& hex_text);
    void send_sdo_data(std::span<const std::uint8_t> bytes);
    void send_pdo_data(std::span<const std::uint8_t> bytes);
    void register_callback(const std::string& event, SocketClient::ReplyCallback callback);
    void register_datagram_callback(const std::string& event, SocketClient::DatagramCallback callback);
    // Connects the control socket; the client's result is not passed on.
    void start_tcp();
    void stop();
    void config_update(std::shared_ptr<UserConfig> config);
    bool is_port_available(int port);
    int find_available_port(int start_port);
    void start();
    void start_udp();

    std::shared_ptr<SocketClient> client;
};
