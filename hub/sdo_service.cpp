#include "sdo_service.h"

namespace Kelohub_Core {

void SDO_Service::Mailbox::list_links(std::vector<std::string>& out, bool append)
{
    if (!append)
        out.clear();
}

SDO_Service::SDO_Service(boost::asio::io_context& io_context, const boost::asio::ip::address& host,
                         std::uint16_t port_start)
    : io_context_(io_context), host_(host), port_start_(port_start)
{
}

SDO_Service::~SDO_Service() { remove_all_mailboxes(); }

std::shared_ptr<SDO_Service::Mailbox> SDO_Service::get_mailbox(Device*, std::uint16_t) { return {}; }

void SDO_Service::remove_mailbox(Device*, std::uint16_t) {}

void SDO_Service::remove_all_mailboxes() {}

void SDO_Service::list_mailboxes(std::vector<std::string>& out, bool append)
{
    if (!append)
        out.clear();
}

} // namespace Kelohub_Core
