// The hub's command line: the command record, the result codes, the dispatcher
// shared by the console and the control connections, and the small parsers
// that the command handlers use.
//
// Threads: nothing here keeps state between calls (the command table is
// constant); the dispatcher and the parsers run on the thread of the line
// they are given, as the handlers do (commands.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace Kelohub_Core {

class Server;

namespace CMD_Line {

class Console {
public:
    // Result of a command handler; the dispatcher appends a trailer by it.
    enum class CMD_Error : std::uint8_t {
        OK = 0,            // success
        EMPTY = 1,         // success, the requested list is empty
        WRONG_FORMAT = 2,  // missing, extra or unknown words
        OVERRANGE = 3,     // value out of range
        EXCEPTION = 4,     // exception caught by the handler
        FAILED = 5,        // operation failed
    };

    using Args = std::vector<std::string>;
    using Handler = CMD_Error (*)(const Args& args, std::string& reply, Server& server);

    // One command: its handler, a one-line description and its usage text.
    struct CMD {
        Handler handler;
        std::string description;
        std::string usage;
    };

    // Runs one command line and appends the whole answer to `reply`.
    // Never throws for anything a handler does; a failure of its own work
    // (memory exhausted while splitting) is answered with code 4 as well.
    static void cmd_parser(const std::string& line, std::string& reply, Server& server);

    // Splits a line at white space: the command word (empty for a blank
    // line) and the argument words.
    static std::pair<std::string, Args> str_split(const std::string& line);

    // Positions of the words that begin with "-"; the words before the first
    // of them, joined by single blanks, are appended to `target`.
    static std::vector<std::size_t> option_parser(const Args& args, std::string& target);

    // Address word and port word to a UDP endpoint (no name lookup).
    static CMD_Error str_to_endpoint(const std::string& address, const std::string& port,
                                     boost::asio::ip::udp::endpoint& endpoint, std::string& reply);
    // Parses an IPv4 or IPv6 address text and pairs it with the port;
    // throws boost::system::system_error when the text is no address.
    static boost::asio::ip::udp::endpoint create_udp_endpoint(const std::string& address, std::uint16_t port);

    static CMD_Error number_parser(const std::string& text, float lower, float upper, float& value, std::string& reply);
    static CMD_Error number_parser(const std::string& text, std::int32_t lower, std::int32_t upper, std::int32_t& value,
                                   std::string& reply);

    // printf-style formatting into a text of at most 4095 characters.
    static std::string str_format(const char* format, ...) __attribute__((format(printf, 1, 2)));
};

// The twelve command records, built during static initialisation.
extern const Console::CMD CMD_Help;
extern const Console::CMD CMD_List_Ports;
extern const Console::CMD CMD_List_Devices;
extern const Console::CMD CMD_List_Binds;
extern const Console::CMD CMD_List_Ctrl_Connections;
extern const Console::CMD CMD_List_PDO_Channels;
extern const Console::CMD CMD_List_SDO_Mailboxes;
extern const Console::CMD CMD_Bind;
extern const Console::CMD CMD_Device;
extern const Console::CMD CMD_PDO;
extern const Console::CMD CMD_SDO;
extern const Console::CMD CMD_Diagnosis;

// Command word -> record; read-only after static initialisation.
extern const std::unordered_map<std::string, std::reference_wrapper<const Console::CMD>> CMD_Map;

// Appends "<description>\r\n<usage>\r\n", the answer of "<command> -h".
void append_help_of(const Console::CMD& cmd, std::string& reply);

}  // namespace CMD_Line
}  // namespace Kelohub_Core
