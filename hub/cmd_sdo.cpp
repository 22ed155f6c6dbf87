// sdo: links of a device's SDO mailbox.
#include "commands.h"
#include "device.h"
#include "sdo_service.h"
#include "server.h"

namespace Kelohub_Core::CMD_Line {

namespace {

using CMD_Error = Console::CMD_Error;

// "-o <ip> <port>": links the peer, making the device's mailbox first when it
// has none.
CMD_Error add_link(const Service_Target& t, SDO_Service& service, std::string& reply) {
    if (t.k != 2) return CMD_Error::WRONG_FORMAT;
    // These refer to words in the argument list and are kept so that the reply repeats the peer
    // just as it was typed.
    const std::string& ip_word = t.word(1);
    const std::string& port_word = t.word(2);
    // The endpoint is checked before a mailbox is made, so a bad one leaves no
    // linkless mailbox behind and uses no port.
    boost::asio::ip::udp::endpoint endpoint;
    const auto parsed = Console::str_to_endpoint(ip_word, port_word, endpoint, reply);
    if (parsed != CMD_Error::OK) return parsed;
    // A mailbox already there is reused, so a further "-o" adds its link to the same mailbox and
    // the same local port.
    auto mailbox = service.get_mailbox(t.device.get(), 0);
    if (!mailbox) {
        // Asked only when a mailbox would have to be made, and before it is made, so a refused
        // peer leaves none behind. With a mailbox in place, add_link alone decides.
        if (!service.can_reach(endpoint)) {
            reply += "FAILED to add sdo link on [" + t.name + "]\r\n";
            return CMD_Error::FAILED;
        }
        // A result other than 0 means success. The mailbox itself has to be fetched by a second
        // lookup, and the test below covers both a failed add and a lookup that finds nothing.
        if (service.add_mailbox(t.device) != 0) mailbox = service.get_mailbox(t.device.get(), 0);
        if (!mailbox) {
            reply += "FAILED to add sdo mailbox on [" + t.name + "]\r\n";
            return CMD_Error::FAILED;
        }
    }
    if (!mailbox->add_link(endpoint)) {
        reply += "FAILED to add sdo link on [" + t.name + "]\r\n";
        return CMD_Error::FAILED;
    }
    reply += "OK add sdo link: server " + mailbox->local_endpoint().address().to_string() + " " +
             std::to_string(mailbox->local_port()) + " client " + ip_word + " " + port_word + " on [" + t.name +
             "]\r\n";
    return CMD_Error::OK;
}

// "-c", "-c <EPID>" or "-c <ip> <port>": removes every link, or one.
CMD_Error remove_link(const Service_Target& t, SDO_Service& service, std::string& reply) {
    // Zero, one or two words select the three forms; more than two fit none of them.
    if (t.k > 2) return CMD_Error::WRONG_FORMAT;
    const auto mailbox = service.get_mailbox(t.device.get(), 0);
    if (!mailbox) {
        reply += "FAILED to find sdo mailbox on [" + t.name + "]\r\n";
        return CMD_Error::FAILED;
    }
    // Drops the links but keeps the mailbox, so a later "-o" finds it again. The lone "sdo -c"
    // differs: it removes the mailboxes themselves, on all devices.
    if (t.k == 0) {
        mailbox->links().clear();
        reply += "OK removed all sdo links on [" + t.name + "].\r\n";
        return CMD_Error::OK;
    }
    boost::asio::ip::udp::endpoint endpoint;
    // The id is first turned into its endpoint, so both forms end in the same remove_link call
    // below.
    if (t.k == 1) {
        const std::string& id_word = t.word(1);
        std::int32_t id = 0;
        // Integer bounds select the integer overload. The range must be checked before the cast to
        // eight bits: 256 would otherwise become 0 and name another link.
        const auto parsed = Console::number_parser(id_word, 0, 255, id, reply);
        if (parsed != CMD_Error::OK) return parsed;
        if (!mailbox->links().get(static_cast<std::uint8_t>(id), endpoint)) {
            reply += "FAILED to find EPID " + id_word + " on [" + t.name + "]\r\n";
            return CMD_Error::FAILED;
        }
    } else {
        // The peer has to be given as address and port; a bad word ends here with the parser's
        // message, before any link is touched.
        const auto parsed = Console::str_to_endpoint(t.word(1), t.word(2), endpoint, reply);
        if (parsed != CMD_Error::OK) return parsed;
    }
    if (!mailbox->remove_link(endpoint)) {
        reply += "FAILED to remove sdo link on [" + t.name + "]\r\n";
        return CMD_Error::FAILED;
    }
    reply += "OK removed sdo link on [" + t.name + "]\r\n";
    return CMD_Error::OK;
}

}  // namespace

Console::CMD_Error Handlers::sdo(const Args& args, std::string& reply, Server& server) {
    SDO_Service& service = server.sdo_service();
    // A lone "-c" goes to the first lambda. With a device name in front, "-c" reaches the second
    // and then remove_link with k = 0.
    return service_command(
        args, reply, server, CMD_SDO,
        [&](std::string& r) {
            service.remove_all_mailboxes();
            r += "OK removed all sdo mailboxes\r\n";
        },
        [&](const Service_Target& t) {
            if (t.option() == "-o") return add_link(t, service, reply);
            if (t.option() == "-c") return remove_link(t, service, reply);
            return CMD_Error::WRONG_FORMAT;
        });
}

}  // namespace Kelohub_Core::CMD_Line
