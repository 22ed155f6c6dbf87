// UDP PDO channels: one per device, between a remote peer and the device's
// session. (Minimal form; the full service replaces it.)
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

namespace Kelohub_Core {

struct Device;

class PDO_Service {
public:
    class Channel;

    PDO_Service(boost::asio::io_context& io_context, const boost::asio::ip::address& host,
                std::uint16_t port_start);
    ~PDO_Service();

    // Destroys and removes the channel of the device (or of the local port).
    bool remove_channel(Device* device, std::uint16_t port);
    void remove_all_channels();
    // One text per channel: "<local address>:<port> <remote address>:<port>".
    void list_channels(std::vector<std::string>& out);

private:
    boost::asio::io_context& io_context_;
    boost::asio::ip::address host_;
    std::uint16_t port_start_;
    std::mutex mutex_;
};

} // namespace Kelohub_Core
