// Feeds arbitrary command lines to the dispatcher of a Server that listens on
// an ephemeral loopback port and has no devices. Lines that would bind a
// device are dropped: opening ports is not what is fuzzed here.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "console.h"
#include "rt_serial/logger.h"
#include "server.h"

using namespace Kelohub_Core;

namespace {

Server& server() {
    static std::unique_ptr<Server> instance = [] {
        Utility::set_log_level(Utility::Log_Level::FATAL);
        Server::Config config;
        config.host_ip = "127.0.0.1";
        config.ctrl_port = 0;  // any free port
        return std::make_unique<Server>(config);
    }();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    const auto words = CMD_Line::Console::str_split(line);
    if (words.first == "bind") return 0;
    std::string reply;
    CMD_Line::Console::cmd_parser(line, reply, server());
    return 0;
}
