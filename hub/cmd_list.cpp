// The list commands (lsport, lsdev, lsbind, lsctrl, lspdo, lssdo) and the
// one reply form they share.
#include <exception>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "ctrl_service.h"
#include "device.h"
#include "pdo_service.h"
#include "platform.h"
#include "sdo_service.h"
#include "server.h"

namespace Kelohub_Core::CMD_Line {

namespace {

using CMD_Error = Console::CMD_Error;

// The reply is extended before emptiness is judged, so an empty list still answers a full line
// such as {"ports":[]}. EMPTY and OK both get no trailer in append_trailer, so only the caller of
// the handler can tell them apart.
CMD_Error write_list(const char* key, const std::vector<std::string>& entries, std::string& reply) {
    reply += list_reply(key, entries);
    return entries.empty() ? CMD_Error::EMPTY : CMD_Error::OK;
}

// `gather` only fills a local vector, and the reply is written after it returns. An exception
// thrown halfway therefore leaves no half-written list in the reply; answer_errors puts the error
// text there instead.
template <typename Gather>
CMD_Error list_command(const Console::Args& args, std::string& reply, const char* key, Gather&& gather) {
    if (!args.empty()) return CMD_Error::WRONG_FORMAT;
    return answer_errors(reply, [&] {
        std::vector<std::string> entries;
        gather(entries);
        return write_list(key, entries, reply);
    });
}

}  // namespace

// The key is copied in unescaped, so it must be a plain literal without quotes or backslashes;
// only the entries are escaped. With key "ports" and entries a and b the result is
// {"ports":["a","b"]} and a line end.
std::string list_reply(const char* key, const std::vector<std::string>& entries) {
    std::string text = "{\"";
    text += key;
    text += "\":[";
    bool first = true;
    for (const auto& entry : entries) {
        if (!first) text += ',';
        first = false;
        // Indent -1 keeps the entry on one line, and `false` leaves non-ASCII text as UTF-8. The
        // `replace` handler turns invalid UTF-8 bytes into the replacement character; the default
        // handler would throw, and one bad name would cost the whole list.
        text += nlohmann::json(entry).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    text += "]}\r\n";
    return text;
}

// The machine's serial ports, then the configured extra names that exist
// (the simulated hand's link, for example); one entry per port.
static void list_ports(const Server::Config& config, std::vector<std::string>& out) {
    // Holds resolved paths, not names, so a link and the port it leads to count as the same port.
    std::set<std::string> seen;
    for (const auto& port : Platform::list_serial_ports()) {
        // The result of this insert is not tested: ports the platform reports are all listed, and
        // their paths serve only to screen the extra names below.
        seen.insert(Platform::resolve_path(port));
        out.push_back(port);
    }
    for (const auto& name : config.extra_ports) {
        const std::string resolved = Platform::resolve_path(name);
        // An empty path means the name is not there. The order of the two tests matters, since the
        // insert also records the path: a second extra name for the same port finds it taken and
        // is skipped.
        if (resolved.empty() || !seen.insert(resolved).second) continue;
        out.push_back(name);
    }
}

Console::CMD_Error Handlers::list_ports(const Args& args, std::string& reply, Server& server) {
    // The inner call is qualified because the plain name would find this handler first instead of
    // the static function above.
    return list_command(args, reply, "ports",
                        [&](std::vector<std::string>& out) { CMD_Line::list_ports(server.config(), out); });
}

Console::CMD_Error Handlers::list_devices(const Args& args, std::string& reply, Server& server) {
    return list_command(args, reply, "devices",
                        [&](std::vector<std::string>& out) { server.list_devices(out, false); });
}

Console::CMD_Error Handlers::list_binds(const Args& args, std::string& reply, Server& server) {
    return list_command(args, reply, "binds", [&](std::vector<std::string>& out) { server.list_binds(out, false); });
}

Console::CMD_Error Handlers::list_ctrl_connections(const Args& args, std::string& reply, Server& server) {
    return list_command(args, reply, "connections",
                        [&](std::vector<std::string>& out) { server.ctrl_service().list_connections(out); });
}

Console::CMD_Error Handlers::list_pdo_channels(const Args& args, std::string& reply, Server& server) {
    return list_command(args, reply, "channels",
                        [&](std::vector<std::string>& out) { server.pdo_service().list_channels(out); });
}

Console::CMD_Error Handlers::list_sdo_mailboxes(const Args& args, std::string& reply, Server& server) {
    return answer_errors(reply, [&] {
        std::vector<std::string> entries;
        // This command takes words, so it can't use list_command. Bare, it lists the mailboxes of
        // the whole service and may answer EMPTY; with a name, it lists the links of that device's
        // mailbox under the same key.
        if (args.empty()) {
            server.sdo_service().list_mailboxes(entries, true);
            return write_list("mailboxes", entries, reply);
        }
        std::string name;
        // The words are joined with blanks into one name, so a device name may contain a blank. A
        // word that starts with '-' makes the line a format error.
        const auto options = Console::option_parser(args, name);
        if (!options.empty() || name.empty()) return CMD_Error::WRONG_FORMAT;
        const auto device = find_device(server, name, reply);
        if (!device) return CMD_Error::FAILED;
        const auto mailbox = server.sdo_service().get_mailbox(device.get(), 0);
        if (!mailbox) {
            reply += "FAILED to find sdo mailbox on [" + name + "]\r\n";
            return CMD_Error::FAILED;
        }
        mailbox->list_links(entries, false);
        // The code of write_list is dropped on purpose of the reply form: a mailbox that exists
        // but has no links answers OK with an empty list.
        write_list("mailboxes", entries, reply);
        return CMD_Error::OK;
    });
}

}  // namespace Kelohub_Core::CMD_Line
