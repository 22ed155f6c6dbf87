// kelohub: the hub program. Reads its options, builds the Server and runs the
// console on the main thread until "exit" or the end of standard input.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include <unistd.h>

#include <readline/history.h>
#include <readline/readline.h>

#include "console.h"
#include "platform.h"
#include "rt_serial/logger.h"
#include "server.h"

namespace {

constexpr const char* VERSION = "1.1.0";

#ifndef KELOHUB_BUILD_TYPE
#define KELOHUB_BUILD_TYPE "unknown"
#endif
#ifndef KELOHUB_COMPILER
#define KELOHUB_COMPILER "unknown"
#endif
#ifndef KELOHUB_SYSTEM
#define KELOHUB_SYSTEM "unknown"
#endif
#ifndef KELOHUB_BUILD_TIME
#define KELOHUB_BUILD_TIME "unknown"
#endif
#ifndef KELOHUB_BUILD_HOST
#define KELOHUB_BUILD_HOST "unknown"
#endif
#ifndef KELOHUB_NOTICE
#define KELOHUB_NOTICE ""
#endif

void print_banner() {
    std::cout << "kelohub v" << VERSION << "\n"
              << "Kelohub Core-Socket, old name = kelohand data server\n"
              << "Build: " << KELOHUB_BUILD_TYPE << ", " << KELOHUB_COMPILER << ", " << KELOHUB_SYSTEM << ", "
              << KELOHUB_BUILD_TIME << " @" << KELOHUB_BUILD_HOST << "\n"
              << KELOHUB_NOTICE << "\n"
              << std::flush;
}

void print_usage(const char* program) {
    std::cout << "Usage: " << program << " [OPTIONS]\n"
              << "Options:\n"
              << "  --version, -v     Show version information\n"
              << "  --help, -h        Show this help message\n"
              << "  --debug, -d       Enable debug logging\n"
              << std::flush;
}

// One line of console input without its line end; false at the end of input.
// A terminal gets GNU Readline's line editing; a pipe or a file is read
// plainly, so that nothing is echoed and a pipe that stays open simply waits.
bool read_line(bool interactive, std::string& line) {
    if (interactive) {
        char* raw = ::readline("> ");
        if (raw == nullptr) return false;
        line = raw;
        std::free(raw);
        return true;
    }
    std::cout << "> " << std::flush;
    if (!std::getline(std::cin, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using Kelohub_Core::Utility::Log_Level;

    Kelohub_Core::Utility::set_log_level(Log_Level::INFO);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--version" || arg == "-v") {
            print_banner();
            return 0;
        }
        if (arg == "--help" || arg == "-h") {
            print_usage(argv[0]);
            return 0;
        }
        if (arg == "--debug" || arg == "-d") {
            Kelohub_Core::Utility::set_log_level(Log_Level::DEBUG);
            continue;
        }
        std::cerr << "Error: Unknown option " << arg << "\n"
                  << "Use --help for usage information\n"
                  << std::flush;
        return 1;
    }

    // A client that goes away mid-reply must not end the hub.
    Kelohub_Core::Platform::ignore_sigpipe();

    int status = 0;
    try {
        Kelohub_Core::Server server;
        const bool interactive = ::isatty(STDIN_FILENO) != 0;
        if (interactive) ::rl_outstream = stdout;
        std::string line;
        std::string reply;
        try {
            for (;;) {
                line.clear();
                reply.clear();
                std::cout << "\nKelohub Core: " << std::flush;
                if (!read_line(interactive, line)) break;
                if (line == "exit") break;
                if (!line.empty()) ::add_history(line.c_str());
                Kelohub_Core::CMD_Line::Console::cmd_parser(line, reply, server);
                std::cout << reply << "\n" << std::flush;
            }
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            status = 2;
        }
    } catch (const std::exception& e) {
        std::cout << std::flush;
        std::cerr << e.what() << "\n" << std::flush;
        return 1;
    }
    std::cout << std::flush;
    return status;
}
