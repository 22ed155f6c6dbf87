#include "pdo_service.h"

namespace Kelohub_Core {

PDO_Service::PDO_Service(boost::asio::io_context& io_context, const boost::asio::ip::address& host,
                         std::uint16_t port_start)
    : io_context_(io_context), host_(host), port_start_(port_start)
{
}

PDO_Service::~PDO_Service() { remove_all_channels(); }

bool PDO_Service::remove_channel(Device*, std::uint16_t) { return false; }

void PDO_Service::remove_all_channels() {}

void PDO_Service::list_channels(std::vector<std::string>&) {}

} // namespace Kelohub_Core
