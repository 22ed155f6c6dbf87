// The frame shared by the service commands (pdo, sdo) and the device lookup of
// the commands that name a device.
#include "commands.h"
#include "device.h"
#include "server.h"

namespace Kelohub_Core::CMD_Line {

std::shared_ptr<Device> find_device(Server& server, const std::string& name, std::string& reply) {
    auto device = server.get_device(name);
    if (!device) reply += "FAILED to find device [" + name + "]\r\n";
    return device;
}

Console::CMD_Error service_command(const Console::Args& args, std::string& reply, Server& server,
                                   const Console::CMD& help, const std::function<void(std::string&)>& remove_all,
                                   const std::function<Console::CMD_Error(const Service_Target&)>& serve) {
    using CMD_Error = Console::CMD_Error;
    return answer_errors(reply, [&] {
        if (args.empty()) return CMD_Error::WRONG_FORMAT;
        // Naming a device and an option takes at least two words, so a single word can only be one
        // of the forms that need no device.
        if (args.size() == 1) {
            if (args[0] == "-h") {
                append_help_of(help, reply);
                return CMD_Error::OK;
            }
            if (args[0] == "-c") {
                remove_all(reply);
                return CMD_Error::OK;
            }
            return CMD_Error::WRONG_FORMAT;
        }

        std::string name;
        const auto options = Console::option_parser(args, name);
        // Tested before the lookup, so a line that only names a device is a format error whether
        // or not the device exists.
        if (options.empty()) return CMD_Error::WRONG_FORMAT;

        const auto device = find_device(server, name, reply);
        if (!device) return CMD_Error::FAILED;
        // The first option decides; later words with a dash count as its parameters. In "pdo hand
        // -f -5" the option is at 1, k is 3 - 1 - 1 = 1, and "-5" reaches the range check as a
        // value.
        const std::size_t at = options.front();
        // The target refers to `args` and to the local `name`, so `serve` must not keep it after
        // returning.
        return serve(Service_Target{args, device, name, at, args.size() - at - 1});
    });
}

}  // namespace Kelohub_Core::CMD_Line
