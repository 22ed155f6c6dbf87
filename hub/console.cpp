// The command line's table of command records, the dispatcher that runs a
// line through it, help, and the parsers the handlers use.
#include "console.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include <boost/asio/ip/address.hpp>

#include "commands.h"

namespace Kelohub_Core::CMD_Line {

namespace {

// A fixed set, independent of the locale. Unlike std::isspace it also takes negative char values,
// which bytes of UTF-8 text can be, without undefined behaviour.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// strtol base 10 limited to the signed 32-bit range.
enum class Int_Parse { OK, NO_DIGITS, OUT_OF_RANGE };

// `value` is written only on OK. Reading stops at the first character that is no digit, so "12ab"
// gives 12; leading blanks and a sign are accepted.
Int_Parse parse_int32(const std::string& text, std::int32_t& value) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so a value left by an earlier call would
    // look like a range error.
    errno = 0;
    const long long v = std::strtoll(begin, &end, 10);
    // An unmoved end pointer is the only sign that nothing was converted; the returned 0 could
    // also be a real zero.
    if (end == begin) return Int_Parse::NO_DIGITS;
    // Two limits are caught here: 2147483648 fits in a long long and fails the comparison, while a
    // number too long even for that sets ERANGE.
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return Int_Parse::OUT_OF_RANGE;
    value = static_cast<std::int32_t>(v);
    return Int_Parse::OK;
}

// Ends the reply according to the code. OVERRANGE and EXCEPTION show description and usage,
// WRONG_FORMAT the usage alone, and FAILED only its marker, as the handlers have already given the
// reason.
void append_trailer(Console::CMD_Error code, const Console::CMD& cmd, std::string& reply) {
    using E = Console::CMD_Error;
    switch (code) {
        case E::WRONG_FORMAT:
            reply += cmd.usage;
            reply += "\r\n>-WRONG FORMAT\r\n";
            break;
        case E::OVERRANGE: reply += cmd.description + "\r\n" + cmd.usage + "\r\n>-OVERRANGE\r\n"; break;
        case E::EXCEPTION: reply += cmd.description + "\r\n" + cmd.usage + "\r\n>-EXCEPTION\r\n"; break;
        case E::FAILED: reply += ">-FAILED\r\n"; break;
        // Success adds nothing, so the handler's own text is the whole reply. There is no default,
        // which lets the compiler warn when a new code is not handled here.
        case E::OK:
        case E::EMPTY: break;
    }
}

}  // namespace

// ---- command records and table ----------------------------------------------

const Console::CMD CMD_Help{Handlers::help, "Display available commands and their usage.", "USAGE: help"};
// Each record gives handler, description and usage in that order. The texts carry no final line
// end; the code that appends them adds it.
const Console::CMD CMD_List_Ports{Handlers::list_ports, "List available ports.", "USAGE: lsport"};
const Console::CMD CMD_List_Devices{Handlers::list_devices, "List devices.", "USAGE: lsdev"};
const Console::CMD CMD_List_Binds{Handlers::list_binds, "List device binds.", "USAGE: lsbind"};
const Console::CMD CMD_List_Ctrl_Connections{Handlers::list_ctrl_connections, "List control connections.",
                                             "USAGE: lsctrl"};
const Console::CMD CMD_List_PDO_Channels{Handlers::list_pdo_channels, "List pdo channels.", "USAGE: lspdo"};
const Console::CMD CMD_List_SDO_Mailboxes{Handlers::list_sdo_mailboxes, "List sdo mailboxes.", "USAGE: lssdo"};
const Console::CMD CMD_Bind{Handlers::bind, "Create a device and bind to a specified serial port.",
                            "USAGE: bind <device_name> <port_name>"};
const Console::CMD CMD_Device{Handlers::device, "Device operations.",
                              "USAGE: dev <device_name> <option> <param>\n"
                              "            -d: delete a device\n"
                              "            -o: open a device\n"
                              "            -c: close a device"};
const Console::CMD CMD_PDO{
    Handlers::pdo, "PDO operations.",
    "USAGE: pdo <device_name> <option> <param>\n"
    "        -o <ip, port>: open a pdo channel\n"
    "        -c: close a pdo channel\n"
    "        -e: enable pdo transmission\n"
    "        -d: disable pdo transmission\n"
    "        -f <freq>: set pdo freq\n"
    "        -f <freq> <tpdo_offset_ns> <rpdo_offset_ns>: set pdo freq, tpdo offset, rpdo offset\n"
    "        pdo -c: close all pdo channels on all devices"};
const Console::CMD CMD_SDO{Handlers::sdo, "SDO operations.",
                           "USAGE: sdo <name> <option> <param>\n"
                           "        -o <ip, port>: add a sdo link to mailbox\n"
                           "        -c <ip, port / id>: remove a sdo link from mailbox\n"
                           "        sdo -c: remove all sdo mailboxes on all devices"};
const Console::CMD CMD_Diagnosis{Handlers::diagnosis, "Diagnosis operations.",
                                 "USAGE: diag <name> <option1> <param1> <option2> <param2>...\n"
                                 "        -dev: device diagnosis\n"
                                 "        -rts: rt-serial diagnosis\n"
                                 "        -pdo: pdo diagnosis\n"
                                 "        -sdo <id1><id2>...: sdo diagnosis\n"
                                 "        diag -a: server diagnosis"};

// The map refers to the records and doesn't copy them, so they must live as long as it does; all
// are namespace-scope constants. A new command needs a record and an entry here, after which
// dispatch and help both find it.
const std::unordered_map<std::string, std::reference_wrapper<const Console::CMD>> CMD_Map{
    {"help", std::cref(CMD_Help)},
    {"lsport", std::cref(CMD_List_Ports)},
    {"lsdev", std::cref(CMD_List_Devices)},
    {"lsbind", std::cref(CMD_List_Binds)},
    {"lsctrl", std::cref(CMD_List_Ctrl_Connections)},
    {"lspdo", std::cref(CMD_List_PDO_Channels)},
    {"lssdo", std::cref(CMD_List_SDO_Mailboxes)},
    {"bind", std::cref(CMD_Bind)},
    {"dev", std::cref(CMD_Device)},
    {"pdo", std::cref(CMD_PDO)},
    {"sdo", std::cref(CMD_SDO)},
    {"diag", std::cref(CMD_Diagnosis)},
};

// Serves the "-h" of a service command. The code is then OK, so no trailer follows.
void append_help_of(const Console::CMD& cmd, std::string& reply) {
    reply += cmd.description;
    reply += "\r\n";
    reply += cmd.usage;
    reply += "\r\n";
}

// ---- dispatcher ----------------------------------------------------------------

std::pair<std::string, Console::Args> Console::str_split(const std::string& line) {
    // The first word becomes the command, the rest its arguments: "  bind  hand COM3 " gives
    // "bind" and {"hand", "COM3"}. There is no quoting, and a run of blanks separates like one. A
    // blank line gives an empty command and no arguments.
    std::pair<std::string, Args> out;
    bool first = true;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        // Blanks at the end of the line lead here; without the break an empty word would be added.
        if (i >= line.size()) break;
        std::size_t j = i;
        while (j < line.size() && !is_space(line[j])) ++j;
        if (first) {
            out.first.assign(line, i, j - i);
            first = false;
        } else {
            out.second.emplace_back(line, i, j - i);
        }
        // `j` is past at least one character that is no blank, so every round moves forward and
        // the loop ends.
        i = j;
    }
    return out;
}

void Console::cmd_parser(const std::string& line, std::string& reply, Server& server) {
    // Two guards are nested. The inner one surrounds the handler, where the record is known and
    // the trailer can show its usage. The outer one covers splitting, lookup, the unknown-command
    // reply and the trailer itself, and can add only the marker.
    try {
        auto [word, args] = str_split(line);
        // The match is exact and case-sensitive. An empty word is not in the table, so a blank
        // line is answered as an unknown command.
        const auto it = CMD_Map.find(word);
        if (it == CMD_Map.end()) {
            CMD_Help.handler(args, reply, server);
            reply += ">-UNKNOWN COMMAND\r\n";
            return;
        }
        const CMD& cmd = it->second.get();
        // Left without a value because the handler's return and both catch blocks set it before
        // append_trailer reads it.
        CMD_Error code;
        try {
            code = cmd.handler(args, reply, server);
        } catch (const std::exception& e) {
            // Handlers catch their own failures; this is the last guard so
            // that no command can end the console or the control thread.
            reply += e.what();
            reply += "\r\n";
            code = CMD_Error::EXCEPTION;
        } catch (...) {
            // Something thrown that is not a std::exception has no text to show, so a fixed one
            // stands in.
            reply += "unknown exception\r\n";
            code = CMD_Error::EXCEPTION;
        }
        append_trailer(code, cmd, reply);
    } catch (const std::exception& e) {
        reply += e.what();
        reply += "\r\n>-EXCEPTION\r\n";
    }
}

// ---- help -----------------------------------------------------------------------

Console::CMD_Error Handlers::help(const Args& args, std::string& reply, Server&) {
    if (!args.empty()) return CMD_Error::WRONG_FORMAT;
    std::vector<std::string> words;
    words.reserve(CMD_Map.size());
    for (const auto& entry : CMD_Map) words.push_back(entry.first);
    // An unordered_map has no order to rely on; sorting the names makes the help text the same on
    // every run.
    std::sort(words.begin(), words.end());
    std::string text = "Available commands:\n";
    for (const auto& w : words) {
        // The lookup can't miss, since the names were just taken from this constant map.
        const Console::CMD& cmd = CMD_Map.at(w).get();
        text += "[" + w + "]: " + cmd.description + "\n" + cmd.usage + "\n\n";
    }
    // Help replaces the reply where other handlers append, so text already in it is lost.
    reply = std::move(text);
    return CMD_Error::OK;
}

// ---- parsers ----------------------------------------------------------------------

std::vector<std::size_t> Console::option_parser(const Args& args, std::string& target) {
    // Answers the positions of the words that start with '-' and joins the words before the first
    // one into `target`. {"left", "hand", "-o", "x"} gives "left hand" and {2}; "x" is in neither,
    // and callers reach it by position. Since `target` is appended to, it must come in empty.
    std::vector<std::size_t> options;
    bool option_met = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& w = args[i];
        if (!w.empty() && w[0] == '-') {
            options.push_back(i);
            option_met = true;
        } else if (!option_met) {
            target += w;
            target += ' ';
        }
    }
    // Removes the blank added after the last word. The test is needed because pop_back on an empty
    // string is undefined.
    if (!target.empty()) target.pop_back();
    return options;
}

boost::asio::ip::udp::endpoint Console::create_udp_endpoint(const std::string& address, std::uint16_t port) {
    // make_address without an error code throws on malformed text, so callers need a guard;
    // str_to_endpoint reports the same error as a code.
    return {boost::asio::ip::make_address(address), port};
}

Console::CMD_Error Console::str_to_endpoint(const std::string& address, const std::string& port,
                                            boost::asio::ip::udp::endpoint& endpoint, std::string& reply) {
    // The port is checked before the address, so when both are bad the reply names the port.
    // `endpoint` is written only when both are good.
    std::int32_t number = 0;
    switch (parse_int32(port, number)) {
        case Int_Parse::NO_DIGITS: reply += "stoi\r\n"; return CMD_Error::WRONG_FORMAT;
        case Int_Parse::OUT_OF_RANGE: reply += "stoi\r\n"; return CMD_Error::OVERRANGE;
        case Int_Parse::OK: break;
    }
    // "70000" parses as a number and fails here with the range text, while "99999999999" has
    // already failed above. Past this test the cast to 16 bits loses nothing.
    if (number < 0 || number > 65535) {
        reply += "port must be <0-65535>\r\n";
        return CMD_Error::OVERRANGE;
    }
    boost::system::error_code ec;
    // With an error code, a bad address is answered as WRONG_FORMAT instead of being thrown and
    // answered as EXCEPTION. Only address literals are parsed; a host name is not looked up.
    const auto addr = boost::asio::ip::make_address(address, ec);
    if (ec) {
        reply += ec.message();
        reply += "\r\n";
        return CMD_Error::WRONG_FORMAT;
    }
    endpoint = boost::asio::ip::udp::endpoint(addr, static_cast<std::uint16_t>(number));
    return CMD_Error::OK;
}

Console::CMD_Error Console::number_parser(const std::string& text, float lower, float upper, float& value,
                                          std::string& reply) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const float v = std::strtof(begin, &end);
    // Text such as "abc" converts nothing, which is a format error, not a zero.
    if (end == begin) {
        reply += "stof\r\n";
        return CMD_Error::WRONG_FORMAT;
    }
    // A number too large for a float, such as "1e99", ends here without touching `value`.
    if (errno == ERANGE) {
        reply += "stof\r\n";
        return CMD_Error::OVERRANGE;
    }
    // Set before the range test, so on a range error `value` already holds the refused number;
    // callers must go by the code.
    value = v;
    // Written so that NaN (from "nan") fails too, with the range message.
    if (!(v >= lower && v <= upper)) {
        reply +=
            str_format("value must be between %f and %f\r\n", static_cast<double>(lower), static_cast<double>(upper));
        return CMD_Error::OVERRANGE;
    }
    return CMD_Error::OK;
}

Console::CMD_Error Console::number_parser(const std::string& text, std::int32_t lower, std::int32_t upper,
                                          std::int32_t& value, std::string& reply) {
    std::int32_t v = 0;
    switch (parse_int32(text, v)) {
        case Int_Parse::NO_DIGITS: reply += "stoi\r\n"; return CMD_Error::WRONG_FORMAT;
        case Int_Parse::OUT_OF_RANGE: reply += "stoi\r\n"; return CMD_Error::OVERRANGE;
        case Int_Parse::OK: break;
    }
    // As in the float version, `value` is set even when the range test then fails. Both bounds
    // belong to the range: with 0 and 255, 255 passes and 256 is OVERRANGE.
    value = v;
    if (v < lower || v > upper) {
        reply += "value must be between " + std::to_string(lower) + " and " + std::to_string(upper) + "\r\n";
        return CMD_Error::OVERRANGE;
    }
    return CMD_Error::OK;
}

std::string Console::str_format(const char* format, ...) {
    // Longer results are cut: vsnprintf writes at most 4095 characters and the closing zero. The
    // arguments must match the format, since nothing checks them at run time.
    char buffer[4096];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, ap);
    va_end(ap);
    // A negative result is a conversion error, and the buffer can't be relied on then. Otherwise
    // `n` is the uncut length, possibly more than the buffer holds, so the string is built up to
    // the closing zero and not from `n`.
    if (n < 0) return {};
    return std::string(buffer);
}

}  // namespace Kelohub_Core::CMD_Line
