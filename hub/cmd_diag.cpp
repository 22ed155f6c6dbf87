#include "commands.h"

namespace Kelohub_Core::CMD_Line {

Console::CMD_Error Handlers::diagnosis(const Args&, std::string& reply, Server&)
{
    reply += "FAILED diag is not available\r\n";
    return CMD_Error::FAILED;
}

} // namespace Kelohub_Core::CMD_Line
