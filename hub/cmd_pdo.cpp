// pdo: a device's PDO channel and its PDO cycle.
#include "commands.h"
#include "device.h"
#include "pdo_service.h"
#include "server.h"

namespace Kelohub_Core::CMD_Line {

namespace {

using CMD_Error = Console::CMD_Error;

// "-o <ip> <port>": opens the device's channel towards the peer.
CMD_Error open_channel(const Service_Target& t, PDO_Service& service, std::string& reply) {
    // `k` counts the words after the option. For "pdo hand -o <ip> <port>" there are four words
    // and the option is at position 1, so k is 4 - 1 - 1 = 2.
    if (t.k != 2) return CMD_Error::WRONG_FORMAT;
    boost::asio::ip::udp::endpoint endpoint;
    // On failure the parser has already put its reason in the reply, so its code is passed on
    // unchanged and no channel is opened.
    const auto parsed = Console::str_to_endpoint(t.word(1), t.word(2), endpoint, reply);
    if (parsed != CMD_Error::OK) return parsed;
    const std::uint16_t port = service.add_channel(endpoint, t.device);
    // Port 0 is the sign of failure; any other value is the hub's own port, which the reply shows
    // after "server".
    if (port == 0) {
        reply += "FAILED to open pdo channel on [" + t.name + "]\r\n";
        return CMD_Error::FAILED;
    }
    // add_channel answers only a port, so the channel is looked up again for its local address.
    // The lookup can come back empty, and the reply then shows the any-address instead.
    const auto channel = service.get_channel(t.device.get(), 0);
    const std::string server_address =
        channel ? channel->local_endpoint().address().to_string() : std::string("0.0.0.0");
    // No blank before "on": the reply has always read this way.
    reply += "OK opened pdo channel: server " + server_address + " " + std::to_string(port) + " client " + t.word(1) +
             " " + t.word(2) + "on [" + t.name + "]\r\n";
    return CMD_Error::OK;
}

// "-c": closes the device's channel.
CMD_Error close_channel(const Service_Target& t, PDO_Service& service, std::string& reply) {
    if (t.k != 0) return CMD_Error::WRONG_FORMAT;
    if (!service.remove_channel(t.device.get(), 0)) {
        reply += "FAILED to close pdo channel on [" + t.name + "]\r\n";
        return CMD_Error::FAILED;
    }
    reply += "OK closed pdo channel on [" + t.name + "]\r\n";
    return CMD_Error::OK;
}

// "-e" / "-d": switches the PDO cycle on or off; the device needs a channel.
CMD_Error switch_cycle(const Service_Target& t, PDO_Service& service, std::string& reply) {
    if (t.k != 0) return CMD_Error::WRONG_FORMAT;
    // Checked for both options, so "-d" on a device without a channel is answered with FAILED too,
    // not with a silent OK.
    if (!service.get_channel(t.device.get(), 0)) {
        reply += "FAILED to find pdo channel on [" + t.name + "]\r\n";
        return CMD_Error::FAILED;
    }
    // The else branch stands for "-d" alone because the handler below sends just these two options
    // here. Another option routed to this function would switch the cycle off.
    if (t.option() == "-e") {
        t.device->session.enable_pdo();
        reply += "OK enabled pdo transmission on [" + t.name + "]\r\n";
    } else {
        t.device->session.disable_pdo();
        reply += "OK disabled pdo transmission on [" + t.name + "]\r\n";
    }
    return CMD_Error::OK;
}

// "-f <Hz>": the cycle's frequency, stored only while the cycle is off.
CMD_Error set_frequency(const Service_Target& t, std::string& reply) {
    // Three words pass this first test so that the frequency is still checked: "-f 900 1 2"
    // answers OVERRANGE, while "-f 100 1 2" gets past the range and is then refused as a format
    // error.
    if (t.k != 1 && t.k != 3) return CMD_Error::WRONG_FORMAT;
    float frequency = 0;
    // The float bounds select the float overload of number_parser. Both ends are included, so 1
    // and 500 are accepted and 500.5 is not.
    const auto parsed = Console::number_parser(t.word(1), 1.0f, 500.0f, frequency, reply);
    if (parsed != CMD_Error::OK) return parsed;
    if (t.k == 3) return CMD_Error::WRONG_FORMAT;  // offsets are not settable
    if (!t.device->session.set_pdo_config(frequency)) {
        reply += "FAILED to set pdo freq on [" + t.name + "]\r\n";
        return CMD_Error::FAILED;
    }
    // The name is added outside the format string, so a '%' in it is not read as a conversion and
    // the fixed buffer can't cut it. %f prints six decimals: 100 appears as 100.000000.
    reply += Console::str_format("OK set pdo freq %f Hz on [", static_cast<double>(frequency)) + t.name + "]\r\n";
    return CMD_Error::OK;
}

}  // namespace

Console::CMD_Error Handlers::pdo(const Args& args, std::string& reply, Server& server) {
    PDO_Service& service = server.pdo_service();
    // The lambdas capture by reference, which holds because service_command runs them before it
    // returns. `r` and the captured `reply` are the same string.
    return service_command(
        args, reply, server, CMD_PDO,
        [&](std::string& r) {
            service.remove_all_channels();
            r += "OK removed all pdo channels\r\n";
        },
        [&](const Service_Target& t) {
            if (t.option() == "-o") return open_channel(t, service, reply);
            if (t.option() == "-c") return close_channel(t, service, reply);
            if (t.option() == "-e" || t.option() == "-d") return switch_cycle(t, service, reply);
            if (t.option() == "-f") return set_frequency(t, reply);
            // Reached only after the device has been found, so an unknown option on an unknown
            // device answers FAILED, not WRONG FORMAT.
            return CMD_Error::WRONG_FORMAT;
        });
}

}  // namespace Kelohub_Core::CMD_Line
