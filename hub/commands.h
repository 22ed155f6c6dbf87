// Handlers of the twelve commands. The records in console.cpp point to them;
// each is a plain function without state that appends its answer to the reply
// and returns the result code after which the dispatcher adds its trailer.
#pragma once

#include <string>

#include "console.h"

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
