// bind: a device made and bound to a serial port (its checks: server_devices.cpp).
#include "commands.h"
#include "server.h"

namespace Kelohub_Core::CMD_Line {

Console::CMD_Error Handlers::bind(const Args& args, std::string& reply, Server& server) {
    if (args.size() != 2) return CMD_Error::WRONG_FORMAT;
    const std::string& device_name = args[0];
    const std::string& port_name = args[1];
    return answer_errors(reply, [&] {
        if (server.bind_device(device_name, port_name)) {
            reply += "OK bind device [" + device_name + "] to port [" + port_name + "]\r\n";
            return CMD_Error::OK;
        }
        reply += "FAILED to bind device [" + device_name + "]\r\n";
        return CMD_Error::FAILED;
    });
}

}  // namespace Kelohub_Core::CMD_Line
