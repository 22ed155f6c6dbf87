/*
 * Turns the hub's list replies into stored settings and client state, and hands SDO and PDO
 * datagrams to the decoder together with the client's dictionary. Once register_handlers has tied
 * the handlers to their reply names, control enters through the adapter's callbacks. The list
 * handlers that read their reply first check that it is an array of texts, then cut the entries
 * into names, addresses and ports. A handler ends a pending reset by lowering the client's flag
 * for it. For mailboxes and channels this is the last step, so a malformed list throws and leaves
 * the flag as it was.
 */
#include "control/user_callback.h"

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "control/transport_adapter.h"
#include "control/transport_formatter.h"
#include "driver/socket_client_text.h"
#include "foundation/global_config.h"
#include "foundation/text_numbers.h"

namespace {

std::string text(const char* key) { return global_config().language_formatter().get_text(key); }

// The pattern is known only at run time, so a bad one shows up as a format_error here and is then
// returned unfilled instead of ending the caller. With n = 3, "1 to {}" becomes "1 to 3"; a
// pattern without a placeholder comes back unchanged.
std::string fill(const std::string& pattern, std::size_t n) {
    try {
        return fmt::format(fmt::runtime(pattern), n);
    } catch (const fmt::format_error&) {
        return pattern;
    }
}

// All or nothing: the first item that is not a text throws, so callers never work on half a list.
// A JSON null is no array and throws too, while an empty array gives an empty vector, which the
// handlers treat as a valid reply.
std::vector<std::string> string_list(const nlohmann::json& value, const char* what) {
    if (!value.is_array()) throw std::invalid_argument(std::string(what) + " list is not a list");
    std::vector<std::string> out;
    for (const auto& item : value) {
        if (!item.is_string()) throw std::invalid_argument(std::string(what) + " entry is not a text: " + item.dump());
        out.push_back(item.get<std::string>());
    }
    return out;
}

// The whole number after the last ":" of an endpoint text.
int port_of(const std::string& endpoint) {
    const auto colon = endpoint.rfind(':');
    // "host:7000" gives 7000, and a text without a colon is read as the number itself.
    const std::string t = trimmed(colon == std::string::npos ? endpoint : endpoint.substr(colon + 1));
    const auto port = parse_whole_number(t, 10);
    // The range is checked before the cast below, which would otherwise cut a larger number down
    // to a different port without notice.
    if (!port || *port < std::numeric_limits<int>::min() || *port > std::numeric_limits<int>::max()) {
        throw std::invalid_argument("invalid literal for int() with base 10: '" + t + "'");
    }
    return static_cast<int>(*port);
}

// The address before the last ":" of an endpoint text.
std::string address_of(const std::string& endpoint) {
    // Searching from the end keeps earlier colons in the address, so "a:b:7000" gives "a:b".
    // Without a colon the text is all port, and the address is empty.
    const auto colon = endpoint.rfind(':');
    return colon == std::string::npos ? std::string() : endpoint.substr(0, colon);
}

// "a:1 b:2 c" gives "a:1" and "b:2"; whatever follows a second blank is dropped. Two blanks in a
// row give an empty second part, because the rest then starts with a blank.
std::pair<std::string, std::string> split_at_blank(const std::string& entry) {
    const auto blank = entry.find(' ');
    if (blank == std::string::npos) throw std::out_of_range("entry without a blank: '" + entry + "'");
    const auto rest = entry.substr(blank + 1);
    return {entry.substr(0, blank), rest.substr(0, rest.find(' '))};
}

}  // namespace

UserCallback::UserCallback(std::shared_ptr<UserConfig> c, std::istream& console_in)
    : config(std::move(c)), console_in_(console_in) {}

// The lambdas hold a plain pointer to this object, so it must outlive the adapter's use of them.
void UserCallback::register_handlers(TransportAdapter& adapter) {
    adapter.register_callback("ports", [this](SocketClient& c, const nlohmann::json& v) { on_ports(c, v); });
    adapter.register_callback("devices", [this](SocketClient& c, const nlohmann::json& v) { on_devices(c, v); });
    adapter.register_callback("mailboxes",
                              [this](SocketClient& c, const nlohmann::json& v) { on_sdo_mainboxes(c, v); });
    adapter.register_callback("channels", [this](SocketClient& c, const nlohmann::json& v) { on_pdo_channels(c, v); });
    adapter.register_callback("binds", [this](SocketClient& c, const nlohmann::json& v) { on_devbinds(c, v); });
    adapter.register_datagram_callback("sdo_decode",
                                       [this](SocketClient& c, const SocketClient::Bytes& d) { on_sdo_decode(c, d); });
    adapter.register_datagram_callback("pdo_decode",
                                       [this](SocketClient& c, const SocketClient::Bytes& d) { on_pdo_decode(c, d); });
}

void UserCallback::on_ports(SocketClient& client, const nlohmann::json& value) {
    const auto ports = string_list(value, "ports");
    const auto log = client.logger();
    // Window mode only records the list and logs what changed; it chooses no port and leaves
    // reset_port_flag alone.
    if (config->get_bool("user", kWindowSwitchKey)) {
        const auto old = client.ports().value_or(std::vector<std::string>{});
        // set_difference needs sorted input, which the sets provide while also dropping
        // duplicates. From old {A, B} to new {B, C}, C is logged as added and A as gone. A client
        // without a list yet counts as having an empty one.
        const std::set<std::string> old_set(old.begin(), old.end());
        const std::set<std::string> new_set(ports.begin(), ports.end());
        std::vector<std::string> added;
        std::vector<std::string> gone;
        std::set_difference(new_set.begin(), new_set.end(), old_set.begin(), old_set.end(), std::back_inserter(added));
        std::set_difference(old_set.begin(), old_set.end(), new_set.begin(), new_set.end(), std::back_inserter(gone));
        if (log && !added.empty()) log->info(text("only_in_ports") + client_text::quoted_list(added));
        if (log && !gone.empty()) log->warning(text("only_in_client") + client_text::quoted_list(gone));
        client.set_ports(ports);
        client.reset_port_received = !ports.empty();
        return;
    }
    // Console mode: the operator picks the serial port.
    if (ports.empty()) {
        if (log) log->error("[port error] Failed to find a valid port");
        return;
    }
    // Set before the prompt, which can block for long, so the arrival of the list is recorded
    // while the answer is still open.
    client.reset_port_received = true;
    if (log) {
        log->info("\n" + text("available_ports") + ":");
        for (std::size_t i = 0; i < ports.size(); ++i) log->info(std::to_string(i + 1) + ". " + ports[i]);
    }
    std::string question = "\n" + fill(text("select_port"), ports.size());
    for (;;) {
        if (log) log->info(question);
        std::string answer;
        // Blocks the calling thread until a line arrives. Once the input has ended, every further
        // read fails as well, so without the return the loop would never finish.
        if (!std::getline(console_in_, answer)) {
            // No operator: end the port reset without a choice.
            if (log) log->error("[port error] No port selected: standard input is closed");
            client.reset_port_flag = false;
            return;
        }
        const auto choice = parse_whole_number(answer, 10, NumberSign::Refused);
        if (!choice) {
            if (log) log->error(fill(text("port_select_error_message_2"), ports.size()));
            continue;
        }
        // Choices count from 1: with three ports, 1 to 3 pass and become indexes 0 to 2. The test
        // against 1 comes first, so the cast to unsigned never sees a negative number.
        if (*choice < 1 || static_cast<std::uint64_t>(*choice) > ports.size()) {
            if (log) log->error(text("port_select_error_message"));
            continue;
        }
        const std::string& chosen = ports[static_cast<std::size_t>(*choice) - 1];
        // After a choice the flag is lowered only once the port is in the configuration.
        config->update("user", {{"device_port", ConfigValue(chosen)}});
        if (log) log->info(text("selected_port") + chosen);
        client.reset_port_flag = false;
        return;
    }
}

// The arrival of the reply is all that counts here; the list itself is neither checked nor read.
void UserCallback::on_devices(SocketClient& client, const nlohmann::json&) { client.reset_devices_flag = false; }

// The first entry describes the remote side and the second the local one: "host:5000" and
// "link:6000" store 5000 as sdo_remote_port and 6000 as sdo_local_port. A single entry stores the
// remote side before the throw. An empty list keeps the stored ports and still ends the reset.
void UserCallback::on_sdo_mainboxes(SocketClient& client, const nlohmann::json& value) {
    const auto entries = string_list(value, "mailboxes");
    if (!entries.empty()) {
        config->update("comm", {{"sdo_remote_port", ConfigValue(port_of(entries[0]))}});
        client.set_hub_listed_address("sdo", address_of(entries[0]));
        if (entries.size() < 2) throw std::out_of_range("list index out of range: mailbox list without a link");
        config->update("comm", {{"sdo_local_port", ConfigValue(port_of(entries[1]))}});
    }
    client.reset_sdo_flag = false;
}

void UserCallback::on_pdo_channels(SocketClient& client, const nlohmann::json& value) {
    const auto entries = string_list(value, "channels");
    if (!entries.empty()) {
        // Only the first channel is used. For "host:7000 peer:7001" the remote port is 7000, and
        // the second half, although called remote here, supplies the local port 7001. Both are
        // parsed before either is stored, so a bad entry changes no setting.
        const auto [channel, remote] = split_at_blank(entries[0]);
        const int remote_port = port_of(channel);
        const int local_port = port_of(remote);
        config->update("comm", {{"pdo_remote_port", ConfigValue(remote_port)}});
        config->update("comm", {{"pdo_local_port", ConfigValue(local_port)}});
        client.set_hub_listed_address("pdo", address_of(channel));
    }
    client.reset_pdo_flag = false;
}

void UserCallback::on_devbinds(SocketClient& client, const nlohmann::json& value) {
    // Lowered before the list is checked, so even a malformed reply ends this reset, unlike those
    // for mailboxes and channels.
    client.reset_binds_flag = false;
    const auto entries = string_list(value, "binds");
    if (entries.empty()) return;
    std::map<std::string, std::string> binds;
    const auto log = client.logger();
    for (const auto& entry : entries) {
        const auto [dev, port] = split_at_blank(entry);
        // A later entry for the same device replaces the earlier one. The client gets the map only
        // after the loop, so an entry without a blank throws before its binds are touched.
        binds[dev] = port;
        if (log) log->info("Device " + dev + " bound to port " + port);
    }
    client.set_binds(std::move(binds));
}

void UserCallback::on_sdo_decode(SocketClient& client, const SocketClient::Bytes& datagram) {
    TransportFormatter::sdo_decode(datagram, client.od());
}

// PDO decoding is given the client's configuration as well, which SDO decoding does without.
void UserCallback::on_pdo_decode(SocketClient& client, const SocketClient::Bytes& datagram) {
    TransportFormatter::pdo_decode(datagram, client.od(), client.config());
}
