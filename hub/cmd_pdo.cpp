// pdo: a device's PDO channel and its PDO cycle.
#include <exception>

#include "commands.h"
#include "device.h"
#include "pdo_service.h"
#include "server.h"

namespace Kelohub_Core::CMD_Line {

Console::CMD_Error Handlers::pdo(const Args& args, std::string& reply, Server& server) {
    try {
        if (args.empty()) return CMD_Error::WRONG_FORMAT;
        if (args.size() == 1) {
            if (args[0] == "-h") {
                append_help_of(CMD_PDO, reply);
                return CMD_Error::OK;
            }
            if (args[0] == "-c") {
                server.pdo_service().remove_all_channels();
                reply += "OK removed all pdo channels\r\n";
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
        PDO_Service& service = server.pdo_service();

        if (option == "-o") {
            if (k != 2) return CMD_Error::WRONG_FORMAT;
            boost::asio::ip::udp::endpoint endpoint;
            const auto parsed = Console::str_to_endpoint(args[at + 1], args[at + 2], endpoint, reply);
            if (parsed != CMD_Error::OK) return parsed;
            const std::uint16_t port = service.add_channel(endpoint, device);
            if (port == 0) {
                reply += "FAILED to open pdo channel on [" + name + "]\r\n";
                return CMD_Error::FAILED;
            }
            const auto channel = service.get_channel(device.get(), 0);
            const std::string server_address =
                channel ? channel->local_endpoint().address().to_string() : std::string("0.0.0.0");
            // No blank before "on": the reply has always read this way.
            reply += "OK opened pdo channel: server " + server_address + " " + std::to_string(port) + " client " +
                     args[at + 1] + " " + args[at + 2] + "on [" + name + "]\r\n";
            return CMD_Error::OK;
        }

        if (option == "-c") {
            if (k != 0) return CMD_Error::WRONG_FORMAT;
            if (!service.remove_channel(device.get(), 0)) {
                reply += "FAILED to close pdo channel on [" + name + "]\r\n";
                return CMD_Error::FAILED;
            }
            reply += "OK closed pdo channel on [" + name + "]\r\n";
            return CMD_Error::OK;
        }

        if (option == "-e" || option == "-d") {
            if (k != 0) return CMD_Error::WRONG_FORMAT;
            if (!service.get_channel(device.get(), 0)) {
                reply += "FAILED to find pdo channel on [" + name + "]\r\n";
                return CMD_Error::FAILED;
            }
            if (option == "-e") {
                device->session.enable_pdo();
                reply += "OK enabled pdo transmission on [" + name + "]\r\n";
            } else {
                device->session.disable_pdo();
                reply += "OK disabled pdo transmission on [" + name + "]\r\n";
            }
            return CMD_Error::OK;
        }

        if (option == "-f") {
            if (k != 1 && k != 3) return CMD_Error::WRONG_FORMAT;
            float frequency = 0;
            const auto parsed = Console::number_parser(args[at + 1], 1.0f, 500.0f, frequency, reply);
            if (parsed != CMD_Error::OK) return parsed;
            if (k == 3) return CMD_Error::WRONG_FORMAT;  // offsets are not settable
            // The timing is stored only while the cycle is off.
            if (!device->session.set_pdo_config(frequency)) {
                reply += "FAILED to set pdo freq on [" + name + "]\r\n";
                return CMD_Error::FAILED;
            }
            reply += Console::str_format("OK set pdo freq %f Hz on [", static_cast<double>(frequency)) + name + "]\r\n";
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
