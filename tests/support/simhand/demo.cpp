/*
 * Runs a simulated hand on a pseudo-terminal and talks to it through the hub's own serial driver,
 * printing each step. Three transfers follow one another: a position request, a frame without an
 * answer and a batch of SDO requests. Each answered transfer packs a frame with hub_frame(), runs
 * the io_context until a driver callback marks the shared Exchange as done, and then unpacks the
 * received bytes. A missing or bad answer, or an exception, makes the result 1 instead of 0.
 */
#include "simhand/demo.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "rt_serial/datalink.h"
#include "rt_serial/logger.h"
#include "rt_serial/payload.h"
#include "rt_serial/serial_port.h"

namespace simhand {

namespace {

namespace Datalink = Kelohub_Core::RT_Serial::Datalink;
namespace Payload = Kelohub_Core::RT_Serial::Payload;
using Kelohub_Core::RT_Serial::Control::rx_size_parser;
using Kelohub_Core::RT_Serial::Driver::Serial_Port;

std::string hex(const std::uint8_t* data, std::size_t len) {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < len; ++i) {
        // The longest piece is a space and two digits, which with the closing null fills the 4
        // bytes of b.
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", data[i]);
        s += b;
    }
    return s;
}

// The outcome of one transfer, handed to the driver's callbacks through their arg pointer. Each of
// the three callbacks sets done, which ends the wait in run_demo().
struct Exchange {
    bool done = false;
    bool timed_out = false;
    std::vector<std::uint8_t> frame;
};

void on_frame(Serial_Port*, const std::uint8_t* buf, std::uint64_t len, void* arg) {
    auto* x = static_cast<Exchange*>(arg);
    x->frame.assign(buf, buf + len);
    x->done = true;
}
// Leaves frame empty and timed_out false, so exchange() still returns true after a driver error
// and the verdict falls to check().
void on_error(Serial_Port*, const std::uint8_t*, std::uint64_t, void* arg) { static_cast<Exchange*>(arg)->done = true; }
void on_timeout(Serial_Port*, void* arg) {
    auto* x = static_cast<Exchange*>(arg);
    x->timed_out = true;
    x->done = true;
}

// Packs one frame from the hub with the hub's own writers.
std::vector<std::uint8_t> hub_frame(std::uint8_t protocol, const std::vector<std::uint8_t>& data, std::uint16_t quota) {
    std::vector<std::uint8_t> out(Datalink::MAX_FRAME, 0);
    Payload::Payload_Descriptor p;
    p.protocol = protocol;
    p.data = data.data();
    p.data_len = data.size();
    std::size_t payload_len = 0;
    if (p.pack(out.data() + Datalink::HEADER_SIZE, &payload_len) != Payload::PACK_OK) return {};
    Datalink::Raw_Frame f;
    f.payload = out.data() + Datalink::HEADER_SIZE;
    f.source_id = Datalink::HUB_ID;
    f.destination_id = Datalink::HAND_ID;
    f.length = static_cast<std::uint16_t>(payload_len + Datalink::OVERHEAD);
    f.reply_quota = quota;
    if (f.pack(out.data(), true) != Datalink::PACK_OK) return {};
    out.resize(f.length);
    return out;
}

}  // namespace

int run_demo(const Config& config) {
    Config cfg = config;
    Sim_Hand hand(cfg);
    hand.install({{0x5000, 0, Data_Type::UINT32, 0x01050001, true, false, "firmware version"},
                  {0x2001, 3, Data_Type::UINT16, 300, true, true, "F1J2 limit"},
                  {0x2000, 1, Data_Type::INT32, raw_from_int(-1, Data_Type::INT32), true, true, "F1J1 target"}});
    // Gives each joint its own value, 1000 for the first and 2000 for the second, so a shifted or
    // swapped position shows in the printed answer.
    for (std::size_t j = 0; j < JOINTS; ++j) hand.set_position(j, static_cast<std::int32_t>(1000 * (j + 1)));
    try {
        hand.start();
    } catch (const std::exception& e) {
        std::cerr << "demo: cannot open a pseudo-terminal: " << e.what() << "\n";
        return 1;
    }
    std::cout << "demo: simulated hand on " << hand.slave_path() << std::endl;

    boost::asio::io_context io;
    int failures = 0;
    try {
        Serial_Port port(io, hand.slave_path(), 4000000);
        std::cout << "demo: port reports " << port.get_baudrate() << " baud" << std::endl;

        std::array<std::uint8_t, 2048> rx_buf{};
        Exchange x;
        Serial_Port::RX_Config rx;
        rx.buf = rx_buf.data();
        rx.capacity = rx_buf.size();
        rx.cplt_cb = on_frame;
        rx.error_cb = on_error;
        rx.timeout_cb = on_timeout;
        rx.sync[0] = Datalink::SYNC_1;
        rx.sync[1] = Datalink::SYNC_2;
        rx.sync_len = 2;
        rx.header_len = 5;
        rx.size_parser = rx_size_parser;
        // 200 ms, well below the 2 s that exchange() waits for a handler, so a silent hand is
        // normally reported through on_timeout.
        rx.timeout_us = 200000;
        rx.arg = &x;

        auto exchange = [&](const std::vector<std::uint8_t>& frame) -> bool {
            // Assigned in place, because rx.arg keeps pointing to this object; leftovers of the
            // previous answer would otherwise end the wait at once.
            x = Exchange{};
            Serial_Port::TX_Config tx;
            tx.data = frame.data();
            tx.size = static_cast<std::uint16_t>(frame.size());
            std::cout << "demo: hub sends   " << hex(frame.data(), frame.size()) << std::endl;
            const auto status = port.start_transfer(&tx, &rx);
            if (status != 0) {
                std::cout << "demo: start_transfer status " << static_cast<int>(status) << std::endl;
                return false;
            }
            // An io_context that has run out of work stays stopped, and run_one_for() would return
            // 0 at once without this.
            io.restart();
            while (!x.done && io.run_one_for(std::chrono::seconds(2)) != 0) {
            }
            if (!x.done || x.timed_out) {
                std::cout << "demo: no answer" << std::endl;
                return false;
            }
            std::cout << "demo: hand answers " << hex(x.frame.data(), x.frame.size()) << std::endl;
            return true;
        };

        // Reads the frame that the last exchange() left in x, so it must follow a successful one.
        // It accepts only frames from the hand to the hub and fills p with the payload.
        auto check = [&](Payload::Payload_Descriptor& p) -> bool {
            Datalink::Raw_Frame f;
            const Datalink::ID_Filter src{Datalink::HAND_ID};
            const Datalink::ID_Filter dst{Datalink::HUB_ID};
            if (f.unpack(x.frame.data(), x.frame.size(), true, src, dst) != Datalink::Unpack_Result::OK) return false;
            return p.unpack(f.payload, f.payload_size()) == Payload::Unpack_Result::OK;
        };

        // 1. A TPDO request: the answer carries twenty positions.
        Payload::Payload_Descriptor p;
        // Two leading bytes and 20 positions of 4 bytes make the minimum of 82.
        if (exchange(hub_frame(Payload::PROTOCOL_PDO, {0x00, 0x01}, 0x100)) && check(p) && p.data_len >= 82) {
            std::cout << "demo: TPDO answer, id " << int(p.data[1]) << ", positions";
            for (std::size_t j = 0; j < JOINTS; ++j) {
                std::int32_t v = 0;
                // The lowest byte comes first: E8 03 00 00 gives 0xE8 + (0x03 << 8) = 232 + 768 =
                // 1000.
                for (int b = 0; b < 4; ++b)
                    v |= static_cast<std::int32_t>(static_cast<std::uint32_t>(p.data[2 + 4 * j + b]) << (8 * b));
                std::cout << ' ' << v;
            }
            std::cout << std::endl;
        } else {
            ++failures;
        }

        // 2. An RPDO frame: no answer, recorded by the hand.
        {
            std::vector<std::uint8_t> rpdo(86, 0);
            rpdo[0] = 0x01;
            const auto frame = hub_frame(Payload::PROTOCOL_PDO, rpdo, 0);
            Serial_Port::TX_Config tx;
            tx.data = frame.data();
            tx.size = static_cast<std::uint16_t>(frame.size());
            port.start_transfer(&tx, nullptr);
            io.restart();
            io.run_for(std::chrono::milliseconds(50));
            // The 50 ms above drive the sending side only; the hand may record the frame later, so
            // its counter is awaited before the list is read.
            hand.wait_for([](const Counters& c) { return c.rpdo_frames >= 1; }, std::chrono::seconds(1));
            std::cout << "demo: hand recorded " << hand.rpdo_frames().size() << " RPDO frame(s)" << std::endl;
        }

        // 3. An NRT frame with SDO requests (link id 7 in byte 4).
        const std::vector<std::uint8_t> sdo = {
            0x70, 0x50, 0x00, 0x00, 0x07, 0x00,              // read 0x5000/0
            0x62, 0x20, 0x01, 0x03, 0x07, 0x00, 0xF4, 0x01,  // write 500 to 0x2001/3
            0x70, 0x20, 0x01, 0x03, 0x07, 0x00,              // read 0x2001/3
            0x70, 0x77, 0x77, 0x01, 0x07, 0x00,              // read an unknown entry
        };
        if (exchange(hub_frame(Payload::PROTOCOL_NRT, sdo, 256)) && check(p)) {
            std::size_t k = 0;
            // Walks the answers packed back to back; a first byte with its lowest bit clear ends
            // the walk. That byte also selects the length, 6 bytes plus 0, 1, 2, 8 or otherwise 4
            // of data, so an answer 0x77 at offset 10 puts the next one at 18.
            while (k < p.data_len && (p.data[k] & 1)) {
                const std::uint8_t c = p.data[k];
                const std::size_t len = c == 0x61 ? 6 : c == 0x75 ? 7 : c == 0x77 ? 8 : c == 0x7D ? 14 : 10;
                std::cout << "demo: SDO answer  " << hex(p.data + k, len) << std::endl;
                k += len;
            }
        } else {
            ++failures;
        }
        const auto d = port.diagnostic().get_copy();
        std::cout << "demo: driver counted tx_frames " << d.tx_frames << ", rx_frames " << d.rx_frames
                  << ", rx_timeouts " << d.rx_timeouts << ", tx_bytes " << d.tx_bytes << ", rx_bytes " << d.rx_bytes
                  << std::endl;
        port.close();
    } catch (const std::exception& e) {
        std::cerr << "demo: " << e.what() << "\n";
        ++failures;
    }
    // Reached after an exception too, since the catch above only counts it; by then the port has
    // left its scope, so the driver goes before the hand.
    hand.stop();
    std::cout << (failures == 0 ? "demo: done" : "demo: FAILED") << std::endl;
    return failures == 0 ? 0 : 1;
}

}  // namespace simhand
