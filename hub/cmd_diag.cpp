// diag: a plain-text report of one device, or a count of what the server holds.
#include <cinttypes>
#include <cmath>
#include <climits>
#include <exception>
#include <set>
#include <vector>

#include "commands.h"
#include "ctrl_service.h"
#include "device.h"
#include "pdo_service.h"
#include "sdo_service.h"
#include "server.h"

namespace Kelohub_Core::CMD_Line {

namespace {

// A rate printed with "%d": truncated toward zero, kept inside int.
int as_int(float v) {
    // NaN has to be caught first: it fails both comparisons below and would reach the cast, whose
    // result is then undefined. In range, 12.9 gives 12 and -3.7 gives -3.
    if (std::isnan(v)) return 0;
    // INT_MAX has no exact float and rounds up to 2147483648, one more than int holds. Comparing
    // with >= keeps that value away from the cast.
    if (v >= static_cast<float>(INT_MAX)) return INT_MAX;
    if (v <= static_cast<float>(INT_MIN)) return INT_MIN;
    return static_cast<int>(v);
}

// The %f formats take a double, so the widening is written out at each use.
double wide(float v) { return static_cast<double>(v); }

void device_block(Device& device, std::string& reply) {
    reply += "[DEVICE]\n";
    reply += "--serial port: " + device.port_name() + "\n";
    reply += Console::str_format("--baudrate: %u\n", device.session.get_port().get_baudrate());
}

void serial_link_blocks(Device& device, std::string& reply) {
    // The figures are loaded one by one while the session may be running, so neighbouring lines
    // can come from slightly different moments.
    const auto& s = device.session.get_statistics();
    reply += "[RT-SERIAL-OVERVIEW]\n";
    reply += Console::str_format("--tx frame/s: %.0f\n", wide(s.tx_frame_rate.load()));
    reply += Console::str_format("--rx frame/s: %.0f\n", wide(s.rx_frame_rate.load()));
    // Ratios are fractions and are scaled for display: 0.985 prints as 98.50 %.
    reply += Console::str_format("--rx frame ok rate: %.2f %%\n", wide(s.rx_ok_ratio.load() * 100.0f));
    reply += Console::str_format("--rx error/s: %.0f\n", wide(s.rx_error_rate.load()));
    reply += Console::str_format("--rx error rate: %.2f %%\n", wide(s.rx_error_ratio.load() * 100.0f));
    reply += Console::str_format("--tx-rx timeout/s: [%d]\n", as_int(s.rx_timeout_rate.load()));
    reply += Console::str_format("--tx-rx timeout rate: %.2f %%\n", wide(s.rx_timeout_ratio.load() * 100.0f));
    // Both rates are read once into locals so that the printed sum matches its parts: 2000000 and
    // 1500000 bits give 3.5 Mbps in total, with tx 2.0 and rx 1.5.
    const float tx_bits = s.tx_bit_rate.load();
    const float rx_bits = s.rx_bit_rate.load();
    reply += Console::str_format("--bitrate: %.6f Mbps, tx: %.6f Mbps, rx: %.6f Mbps\n",
                                 wide((tx_bits + rx_bits) * 1e-6f), wide(tx_bits * 1e-6f), wide(rx_bits * 1e-6f));
    reply += Console::str_format("--unpack ok rate: %.2f %%\n", wide(s.unpack_ok_ratio.load() * 100.0f));
    reply += Console::str_format(
        "--rx frame error/s: ok[%d], header[%d], source_id[%d], destination_id[%d], length[%d], crc[%d], "
        "payload[%d]\n",
        as_int(s.ok_frame_rate.load()), as_int(s.header_error_rate.load()), as_int(s.source_id_error_rate.load()),
        as_int(s.destination_id_error_rate.load()), as_int(s.length_error_rate.load()), as_int(s.crc_error_rate.load()),
        as_int(s.payload_error_rate.load()));
    reply += "[RT-SERIAL-PDO]\n";
    reply += Console::str_format("--real rpdo freq: %.0f Hz\n", wide(s.rpdo_rate.load()));
    reply += Console::str_format("--real tpdo freq: %.0f Hz\n", wide(s.tpdo_rate.load()));
    reply += Console::str_format("--tpdo tx-rx ok rate: %.2f %%\n", wide(s.tpdo_ok_ratio.load() * 100.0f));
    reply += "[RT-SERIAL-NRT]\n";
    reply += Console::str_format("--nrt tx/s: [%d]\n", as_int(s.nrt_rate.load()));
    reply += Console::str_format("--nrt tx-rx ok rate: %.2f %%\n", wide(s.nrt_ok_ratio.load() * 100.0f));
    reply += "[RT-SERIAL-SDO]\n";
    // The drop counts come from the device's two queues and not from the session statistics.
    // PRIu64 supplies the right length modifier for 64-bit values on the platform.
    reply += Console::str_format("--tx spb dropped: %" PRIu64 "\n", device.tx_queue->dropped());
    reply += Console::str_format("--rx spb dropped: %" PRIu64 "\n", device.rx_queue->dropped());
}

Console::CMD_Error server_report(Server& server, std::string& reply) {
    std::vector<std::string> connections;
    // The connection list is fetched for its length alone; the names in it are not printed.
    server.ctrl_service().list_connections(connections);
    reply += "[SERVER]\n";
    reply += "--devices: " + std::to_string(server.device_count()) + "\n";
    reply += "--total control connections: " + std::to_string(connections.size()) + "\n";
    reply += "--pdo channels: " + std::to_string(server.pdo_service().channel_count()) + "\n";
    reply += "--sdo mailboxes: " + std::to_string(server.sdo_service().mailbox_count()) + "\n";
    return Console::CMD_Error::OK;
}

}  // namespace

// A single argument is either help or the server-wide count. With more, the device is found, the
// options are read completely, and then the chosen sections are written.
Console::CMD_Error Handlers::diagnosis(const Args& args, std::string& reply, Server& server) {
    return answer_errors(reply, [&] {
        if (args.empty()) return CMD_Error::WRONG_FORMAT;
        if (args.size() == 1) {
            if (args[0] == "-h") {
                append_help_of(CMD_Diagnosis, reply);
                return CMD_Error::OK;
            }
            if (args[0] == "-a") return server_report(server, reply);
            return CMD_Error::WRONG_FORMAT;
        }

        std::string name;
        const auto options = Console::option_parser(args, name);
        // The lookup comes before the options are examined, so an unknown device is reported even
        // when an option is wrong as well.
        const auto device = find_device(server, name, reply);
        if (!device) return CMD_Error::FAILED;

        // Options just set flags here, so the sections come out in the fixed order dev, rts, pdo,
        // sdo however they were typed, and a wrong option is refused before any section is
        // written.
        bool dev = false, rts = false, pdo = false, sdo = false;
        // The set merges repeated ids and sorts them, so "-sdo 7 3 7" reports 3 and then 7.
        std::set<std::uint8_t> ids;
        for (const std::size_t at : options) {
            const std::string& option = args[at];
            if (option == "-dev") {
                dev = true;
            } else if (option == "-rts") {
                rts = true;
            } else if (option == "-pdo") {
                pdo = true;
            } else if (option == "-sdo") {
                if (sdo) continue;  // a repeated -sdo is skipped with its ids
                sdo = true;
                // The ids run up to the next argument starting with a dash: in "hand -sdo 1 2
                // -pdo" the option is at 1, the loop takes positions 2 and 3 and stops at 4. A
                // negative number ends the list in the same way.
                for (std::size_t j = at + 1; j < args.size() && args[j].front() != '-'; ++j) {
                    std::int32_t id = 0;
                    std::string message;
                    const auto parsed = Console::number_parser(args[j], 0, 255, id, message);
                    // The parser's own code and message go back to the caller. Its bounds of 0 to
                    // 255 are what make the cast to a byte below lossless.
                    if (parsed != CMD_Error::OK) {
                        reply += message;
                        return parsed;
                    }
                    ids.insert(static_cast<std::uint8_t>(id));
                }
            } else {
                return CMD_Error::WRONG_FORMAT;
            }
        }

        reply += "--device: " + name + "\n";
        if (dev) device_block(*device, reply);
        if (rts) serial_link_blocks(*device, reply);
        if (pdo) {
            reply += "[PDO-SERVICE]\n";
            // Slot 0 is the same one that the device command clears on deletion. Without a channel
            // the command fails, but the sections already written stay in the reply ahead of the
            // failure text.
            const auto channel = server.pdo_service().get_channel(device.get(), 0);
            if (!channel) {
                reply += "FAILED to find pdo channel on [" + name + "]\r\n";
                return CMD_Error::FAILED;
            }
            // The counters are taken in one call and printed from that result, so the five lines
            // belong to the same query.
            const auto d = channel->get_diagnostics();
            reply += Console::str_format("--total rpdo: [%" PRIu64 "]:\n", d.rpdo_total);
            reply += Console::str_format("--total tpdo: [%" PRIu64 "]:\n", d.tpdo_total);
            reply += Console::str_format("--total rpdo synced: [%" PRIu64 "]:\n", d.rpdo_synced);
            reply += Console::str_format("--total rpdo bytes: [%" PRIu64 "]:\n", d.rpdo_bytes);
            reply += Console::str_format("--total tpdo bytes: [%" PRIu64 "]:\n", d.tpdo_bytes);
        }
        if (sdo) {
            reply += "[SDO-SERVICE]\n";
            // With -sdo but no ids, the heading stands alone and the mailbox is not looked up, so
            // a missing one is not an error in that case.
            if (!ids.empty()) {
                const auto mailbox = server.sdo_service().get_mailbox(device.get(), 0);
                if (!mailbox) {
                    reply += "failed to find sdo mailbox on [" + name + "]\r\n";
                    return CMD_Error::FAILED;
                }
                for (const std::uint8_t id : ids) {
                    const auto d = mailbox->get_diagnostics(id);
                    // Ids are padded to two digits: 7 prints as 07, while 123 keeps its three.
                    reply += Console::str_format("--linked id [%02d]:\n", static_cast<int>(id));
                    reply += Console::str_format("----total rx sdo: [%" PRIu64 "]:\n", d.rx_sdo);
                    reply += Console::str_format("----total tx sdo: [%" PRIu64 "]:\n", d.tx_sdo);
                    reply += Console::str_format("----total rx sdo bytes: [%" PRIu64 "]:\n", d.rx_sdo_bytes);
                    reply += Console::str_format("----total tx sdo bytes: [%" PRIu64 "]:\n", d.tx_sdo_bytes);
                }
            }
        }
        return CMD_Error::OK;
    });
}

}  // namespace Kelohub_Core::CMD_Line
