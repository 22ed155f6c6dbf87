// Handlers of the twelve commands. The records in console.cpp point to them;
// each is a plain function without state that appends its answer to the reply
// and returns the result code after which the dispatcher adds its trailer.
//
// Threads: a handler runs on the thread of the command line it answers, the
// console's (the main thread) or a control connection's (the control
// thread); what it changes, the server serialises.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console.h"

namespace Kelohub_Core {
struct Device;
}

namespace Kelohub_Core::CMD_Line {

// Runs a handler's work; an error escaping it is answered with its text and
// code 4, so no handler lets an exception reach the dispatcher.
template <typename Work>
Console::CMD_Error answer_errors(std::string& reply, Work&& work) {
    try {
        return work();
    } catch (const std::exception& e) {
        reply += e.what();
        reply += "\r\n";
        return Console::CMD_Error::EXCEPTION;
    }
}

// The device bound under `name`; when there is none, appends "FAILED to find
// device [<name>]" and answers empty (the caller answers code 5).
std::shared_ptr<Device> find_device(Server& server, const std::string& name, std::string& reply);

// What a service command ("pdo", "sdo") works on once its words are read:
// the device named before the first option, that option, and the words after
// it (`word(1)` is the first of them).
struct Service_Target {
    const Console::Args& args;
    std::shared_ptr<Device> device;
    const std::string& name;
    std::size_t at;  // position of the option word
    std::size_t k;   // number of words after it
    const std::string& option() const { return args[at]; }
    const std::string& word(std::size_t i) const { return args[at + i]; }
};

// The shared frame of a service command: a lone "-h" answers the command's
// help, a lone "-c" runs `remove_all` (which appends its own reply line), any
// other lone word or a line without an option is a format error; otherwise
// the words before the first option name a device ("FAILED to find device
// [<name>]", code 5, when there is none) and `serve` answers the option.
// Errors escaping either are answered with code 4.
Console::CMD_Error service_command(const Console::Args& args, std::string& reply, Server& server,
                                   const Console::CMD& help, const std::function<void(std::string&)>& remove_all,
                                   const std::function<Console::CMD_Error(const Service_Target&)>& serve);

}  // namespace Kelohub_Core::CMD_Line

namespace Kelohub_Core::CMD_Line {

// A list command's reply: {"<key>":["entry",...]}\r\n, every entry
// JSON-escaped (cmd_list.cpp).
std::string list_reply(const char* key, const std::vector<std::string>& entries);

}  // namespace Kelohub_Core::CMD_Line

namespace Kelohub_Core::CMD_Line::Handlers {

using Args = Console::Args;
using CMD_Error = Console::CMD_Error;

CMD_Error help(const Args& args, std::string& reply, Server& server);

// List commands (cmd_list.cpp).
CMD_Error list_ports(const Args& args, std::string& reply, Server& server);
CMD_Error list_devices(const Args& args, std::string& reply, Server& server);
CMD_Error list_binds(const Args& args, std::string& reply, Server& server);
CMD_Error list_ctrl_connections(const Args& args, std::string& reply, Server& server);
CMD_Error list_pdo_channels(const Args& args, std::string& reply, Server& server);
CMD_Error list_sdo_mailboxes(const Args& args, std::string& reply, Server& server);

// Device commands (cmd_bind.cpp, cmd_dev.cpp).
CMD_Error bind(const Args& args, std::string& reply, Server& server);
CMD_Error device(const Args& args, std::string& reply, Server& server);

// Service commands (cmd_pdo.cpp, cmd_sdo.cpp, cmd_diag.cpp).
CMD_Error pdo(const Args& args, std::string& reply, Server& server);
CMD_Error sdo(const Args& args, std::string& reply, Server& server);
CMD_Error diagnosis(const Args& args, std::string& reply, Server& server);

}  // namespace Kelohub_Core::CMD_Line::Handlers
