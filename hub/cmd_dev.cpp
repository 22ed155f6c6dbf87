// dev: a device deleted (its channel and mailbox with it), or its session
// started or stopped.
#include <exception>

#include "commands.h"
#include "device.h"
#include "pdo_service.h"
#include "sdo_service.h"
#include "server.h"

namespace Kelohub_Core::CMD_Line {

// A lone argument can only be the help switch. Longer commands are split by option_parser into the
// target name and the positions of the options in `args`.
Console::CMD_Error Handlers::device(const Args& args, std::string& reply, Server& server) {
    if (args.empty()) return CMD_Error::WRONG_FORMAT;
    if (args.size() == 1) {
        if (args[0] != "-h") return CMD_Error::WRONG_FORMAT;
        append_help_of(CMD_Device, reply);
        return CMD_Error::OK;
    }
    std::string target;
    const auto options = Console::option_parser(args, target);
    if (options.empty()) return CMD_Error::WRONG_FORMAT;
    return answer_errors(reply, [&] {
        const auto device = find_device(server, target, reply);
        if (!device) return CMD_Error::FAILED;
        const std::size_t at = options.front();
        // The option must be the last argument: in "hand -d" it stands at 1 of 2 and passes, while
        // anything after it is a format error. An unknown device is answered before this check.
        if (at + 1 != args.size()) return CMD_Error::WRONG_FORMAT;
        const std::string& option = args[at];
        if (option == "-d") {
            // The channel and mailbox are looked up by the device's pointer, so they go while
            // `device` is still held and before the unbinding. If that fails, both are already
            // removed.
            server.pdo_service().remove_channel(device.get(), 0);
            server.sdo_service().remove_mailbox(device.get(), 0);
            if (!server.unbind_device(target)) {
                reply += "FAILED to unbind device [" + target + "]\r\n";
                return CMD_Error::EXCEPTION;
            }
            reply += "OK destroyed device [" + target + "]\r\n";
            return CMD_Error::OK;
        }
        if (option == "-o") {
            // A failed start returns the code without adding text to the reply.
            if (!device->session.start()) return CMD_Error::EXCEPTION;
            reply += "OK opened device [" + target + "]\r\n";
            return CMD_Error::OK;
        }
        if (option == "-c") {
            device->session.stop();
            reply += "OK closed device [" + target + "]\r\n";
            return CMD_Error::OK;
        }
        return CMD_Error::WRONG_FORMAT;
    });
}

}  // namespace Kelohub_Core::CMD_Line
