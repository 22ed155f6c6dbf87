// sdo: links of a device's SDO mailbox.
#include <exception>

#include "commands.h"
#include "device.h"
#include "sdo_service.h"
#include "server.h"

namespace Kelohub_Core::CMD_Line {

Console::CMD_Error Handlers::sdo(const Args& args, std::string& reply, Server& server) {
    try {
        if (args.empty()) return CMD_Error::WRONG_FORMAT;
        if (args.size() == 1) {
            if (args[0] == "-h") {
                append_help_of(CMD_SDO, reply);
                return CMD_Error::OK;
            }
            if (args[0] == "-c") {
                server.sdo_service().remove_all_mailboxes();
                reply += "OK removed all sdo mailboxes\r\n";
                return CMD_Error::OK;
            }
            return CMD_Error::WRONG_FORMAT;
        }

        std::string name;
        const auto options = Console::option_parser(args, name);
        if (options.empty()) return CMD_Error::WRONG_FORMAT;

        const auto device = server.get_device(name);
        if (!device) {
            reply += "FAILED to find device [" + name + "]\r\n";
            return CMD_Error::FAILED;
        }

        const std::size_t at = options.front();
        const std::string& option = args[at];
        const std::size_t k = args.size() - at - 1;
        SDO_Service& service = server.sdo_service();

        if (option == "-o") {
            if (k != 2) return CMD_Error::WRONG_FORMAT;
            const std::string& ip_word = args[at + 1];
            const std::string& port_word = args[at + 2];
            // The endpoint is checked before a mailbox is made, so a bad one
            // leaves no linkless mailbox behind and uses no port.
            boost::asio::ip::udp::endpoint endpoint;
            const auto parsed = Console::str_to_endpoint(ip_word, port_word, endpoint, reply);
            if (parsed != CMD_Error::OK) return parsed;
            auto mailbox = service.get_mailbox(device.get(), 0);
            if (!mailbox) {
                if (!service.can_reach(endpoint)) {
                    reply += "FAILED to add sdo link on [" + name + "]\r\n";
                    return CMD_Error::FAILED;
                }
                if (service.add_mailbox(device) != 0) mailbox = service.get_mailbox(device.get(), 0);
                if (!mailbox) {
                    reply += "FAILED to add sdo mailbox on [" + name + "]\r\n";
                    return CMD_Error::FAILED;
                }
            }
            if (!mailbox->add_link(endpoint)) {
                reply += "FAILED to add sdo link on [" + name + "]\r\n";
                return CMD_Error::FAILED;
            }
            reply += "OK add sdo link: server " + mailbox->local_endpoint().address().to_string() + " " +
                     std::to_string(mailbox->local_port()) + " client " + ip_word + " " + port_word + " on [" + name +
                     "]\r\n";
            return CMD_Error::OK;
        }

        if (option == "-c") {
            if (k > 2) return CMD_Error::WRONG_FORMAT;
            const auto mailbox = service.get_mailbox(device.get(), 0);
            if (!mailbox) {
                reply += "FAILED to find sdo mailbox on [" + name + "]\r\n";
                return CMD_Error::FAILED;
            }
            if (k == 0) {
                mailbox->links().clear();
                reply += "OK removed all sdo links on [" + name + "].\r\n";
                return CMD_Error::OK;
            }
            boost::asio::ip::udp::endpoint endpoint;
            if (k == 1) {
                const std::string& id_word = args[at + 1];
                std::int32_t id = 0;
                const auto parsed = Console::number_parser(id_word, 0, 255, id, reply);
                if (parsed != CMD_Error::OK) return parsed;
                if (!mailbox->links().get(static_cast<std::uint8_t>(id), endpoint)) {
                    reply += "FAILED to find EPID " + id_word + " on [" + name + "]\r\n";
                    return CMD_Error::FAILED;
                }
            } else {
                const auto parsed = Console::str_to_endpoint(args[at + 1], args[at + 2], endpoint, reply);
                if (parsed != CMD_Error::OK) return parsed;
            }
            if (!mailbox->remove_link(endpoint)) {
                reply += "FAILED to remove sdo link on [" + name + "]\r\n";
                return CMD_Error::FAILED;
            }
            reply += "OK removed sdo link on [" + name + "]\r\n";
            return CMD_Error::OK;
        }

        return CMD_Error::WRONG_FORMAT;
    } catch (const std::exception& e) {
        reply += e.what();
        reply += "\r\n";
        return CMD_Error::EXCEPTION;
    }
}

}  // namespace Kelohub_Core::CMD_Line
