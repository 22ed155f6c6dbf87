#include "commands.h"

namespace Kelohub_Core::CMD_Line {

Console::CMD_Error Handlers::pdo(const Args&, std::string& reply, Server&)
{
    reply += "FAILED pdo is not available\r\n";
    return CMD_Error::FAILED;
}

} // namespace Kelohub_Core::CMD_Line
