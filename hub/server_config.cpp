// The server's settings file, kelohub_cfg.ini: where it is looked for and
// how its lines are read.
#include <cerrno>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "rt_serial/logger.h"
#include "server.h"

namespace Kelohub_Core {

using Utility::Log_Level;

namespace {

// Cuts blanks from both ends and keeps those inside. Since "\r" counts as a blank, lines from a
// file with CRLF endings come out clean even though the file is read in binary mode.
std::string trim(const std::string& s) {
    static const char* const blanks = " \n\r\t";
    const auto first = s.find_first_not_of(blanks);
    // Text made only of blanks has no first character to keep. Without this return, substr would
    // be given npos as its start and throw.
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

// A port key: 1024 to 65535, else an ERROR line and the field keeps its value.
void load_port(const std::string& value, std::uint16_t& field, const char* loaded_name, const char* invalid_name) {
    // Throws when the text does not start with a number or does not fit an int. The exception
    // passes to read, which logs the line and leaves the field as it was.
    const int v = std::stoi(value);
    // The range is tested on the int, before the cast to 16 bits: 70000 would otherwise wrap to
    // port 4464.
    if (v < 1024 || v > 65535) {
        KELO_LOG_ERROR(std::string("Config ") + invalid_name + " [" + std::to_string(v) +
                       "] invalid (should be 1024 - 65535)!");
        return;
    }
    field = static_cast<std::uint16_t>(v);
    KELO_LOG(Log_Level::INFO, std::string("Loaded ") + loaded_name + ": " + std::to_string(v));
}

// A number widened with its sign and stored unsigned ("-1" is 2^64 - 1).
void load_u64(const std::string& value, std::uint64_t& field, const char* loaded_name) {
    // The number must fit an int, which 4000000 does. A larger one makes stoi throw before the
    // assignment, so the field keeps its value.
    field = static_cast<std::uint64_t>(static_cast<std::int64_t>(std::stoi(value)));
    KELO_LOG(Log_Level::INFO, std::string("Loaded ") + loaded_name + ": " + std::to_string(field));
}

// A comma-separated list of names, blanks around each trimmed, empty ones left out.
std::vector<std::string> split_names(const std::string& value) {
    std::vector<std::string> names;
    std::size_t start = 0;
    // A comma at the very end puts start at value.size(), where substr still returns an empty
    // string. So "a, ,b," gives "a" and "b", and the loop ends at the break once no comma is left.
    while (start <= value.size()) {
        const auto comma = value.find(',', start);
        const std::string name =
            trim(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!name.empty()) names.push_back(name);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return names;
}

// Reads the whole file at `path` into `text`. False when it cannot: with an
// empty `why` when there is no file, else with the reason (a folder, no
// right to read it, a failed read).
bool read_file(const std::string& path, std::string& text, std::string& why) {
    namespace fs = std::filesystem;
    why.clear();
    std::error_code ec;
    // The error_code overload does not throw. A path that cannot be examined, for example for lack
    // of rights on its folder, also counts as not existing below, and only ec tells it from a
    // missing file.
    const fs::file_status status = fs::status(path, ec);
    if (!fs::exists(status)) {
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) why = ec.message();
        return false;
    }
    // On Linux a directory can be opened for reading and fails only when it is read, so it is
    // caught here with a clear reason.
    if (fs::is_directory(status)) {
        why = std::make_error_code(std::errc::is_a_directory).message();
        return false;
    }
    // The stream reports a failed open without a cause. Clearing errno first keeps a value left by
    // an earlier call from being logged as the reason.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        why = errno != 0 ? std::generic_category().message(errno) : "cannot be opened";
        return false;
    }
    std::ostringstream content;
    // The last, short chunk makes read fail, but gcount still counts its bytes. A file of 5000
    // bytes is written as 4096 and then 904, and the next pass gets 0 and ends the loop.
    char chunk[4096];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) content.write(chunk, in.gcount());
    // Reaching the end of the file does not set badbit, a failed read does. The text gathered so
    // far is then dropped and the caller's string stays untouched.
    if (in.bad()) {
        why = "read failed";
        return false;
    }
    text = content.str();
    return true;
}

}  // namespace

Server::Config::Config(const std::string& file_name) { load(file_name); }

// The order is the precedence: load stops at the first file it can read.
std::vector<std::string> Server::Config::search_paths(const std::string& file_name) {
    return {"/etc/kelohub/" + file_name, "./" + file_name, "../" + file_name};
}

// Throws when host_ip is not a valid address. Values from the file were already parsed in read,
// but a Config filled in by a caller is first checked here.
boost::asio::ip::address Server::Config::host_address() const { return boost::asio::ip::make_address(host_ip); }

// Applies one file only, settings from several are not merged. The file is read completely before
// its first line is applied, so a read that fails halfway changes no setting and the next path is
// tried.
void Server::Config::load(const std::string& file_name) {
    const auto paths = search_paths(file_name);
    for (const auto& path : paths) {
        // A file that is there but cannot be read is passed over like a
        // missing one, and said so: its settings do not hold.
        std::string text;
        std::string why;
        if (!read_file(path, text, why)) {
            if (!why.empty()) KELO_LOG_ERROR("Failed to read config file " + path + ": " + why);
            continue;
        }
        KELO_LOG(Log_Level::INFO, "Loading config from: " + path);
        std::istringstream in(text);
        read(in);
        KELO_LOG(Log_Level::INFO, "Config loaded from: " + path);
        return;
    }
    // Not fatal: the fields keep the values they had, which are the defaults when called from the
    // constructor.
    KELO_LOG(Log_Level::WARN, std::string("Failed to open config file. Tried paths:"));
    for (const auto& path : paths) KELO_LOG(Log_Level::WARN, "  - " + path);
}

// Applies settings line by line over the current values. A section holds until the next header,
// keys before the first header match nothing, unknown keys are passed over silently, and the last
// of several valid entries for a key wins.
void Server::Config::read(std::istream& in) {
    std::string section;
    std::string raw;
    while (std::getline(in, raw)) {
        const std::string line = trim(raw);
        // A "#" marks a comment only at the start of a line; further on it is part of the value.
        if (line.empty() || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        const auto eq = line.find('=');
        // The line is already trimmed, so nothing after "=" means an empty value: "port =" is
        // skipped and the field keeps its value. The first "=" splits the line, so a value may
        // contain more of them.
        if (eq == std::string::npos || eq + 1 >= line.size()) continue;
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        // A value that cannot be parsed costs only its own line; reading goes on with the next
        // one.
        try {
            if (section == "server" && key == "host_ip") {
                // Parsed before it is assigned: a bad address throws and leaves host_ip as it was.
                host_ip = boost::asio::ip::make_address(value).to_string();
                KELO_LOG(Log_Level::INFO, "Loaded server->host_ip: " + host_ip);
            } else if (section == "control_service" && key == "port") {
                load_port(value, ctrl_port, "control_service->port", "control_service->port");
            } else if (section == "control_service" && key == "timeout_s") {
                load_u64(value, ctrl_timeout_s, "control_service->timeout_s");
            } else if (section == "sdo_service" && key == "port_start") {
                load_port(value, sdo_port_start, "sdo_service->port", "sdo_service->port");
            } else if (section == "sdo_service" && key == "timeout_s") {
                load_u64(value, sdo_timeout_s, "sdo_service->timeout_s");
            } else if (section == "pdo_service" && key == "port_start") {
                load_port(value, pdo_port_start, "pdo_service->port_start", "pdo_service->port_start");
            } else if (section == "pdo_service" && key == "timeout_s") {
                load_u64(value, pdo_timeout_s, "pdo_service->timeout_s");
            } else if (section == "device" && key == "baudrate") {
                load_u64(value, baudrate, "device->baudrate");
            } else if (section == "device" && key == "extra_ports") {
                // Replaces the whole list, so a second extra_ports line does not add to the first.
                extra_ports = split_names(value);
                KELO_LOG(Log_Level::INFO, "Loaded device->extra_ports: " + value);
            } else if (section == "device" && key == "usb_link_ports") {
                usb_link_ports = split_names(value);
                KELO_LOG(Log_Level::INFO, "Loaded device->usb_link_ports: " + value);
            }
        } catch (const std::exception& e) {
            KELO_LOG_ERROR("Error parsing config line: " + line + " - " + e.what());
        }
    }
}

}  // namespace Kelohub_Core
