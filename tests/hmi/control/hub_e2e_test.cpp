// The HMI's device access against a real kelohub process and the simulated
// hand on a pseudo-terminal: bind, open, SDO link, the ports learned from
// lssdo/lspdo, SDO reads and writes of several data types landing in the
// object-dictionary cache, TPDO feedback stored as the joints' positions and
// datagrams from other senders ignored.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>

#include "control/device_controller.h"
#include "control/user_callback.h"
#include "driver/object_dictionary.h"
#include "driver/object_dictionary_adapter.h"
#include "driver/socket_client_text.h"
#include "fake_hub.h"
#include "hub_session_fixture.h"
#include "simhand/od_file.h"
#include "simhand/sim_hand.h"

using namespace hmi_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct HubEndToEnd : HubSessionFixture {
    // The first readable and writable entry of each type (positions aside).
    std::map<std::string, std::pair<OdKey, OdEntry>> one_entry_per_type() const {
        std::map<std::string, std::pair<OdKey, OdEntry>> out;
        for (const auto& [key, entry] : od->objects()) {
            if (!entry.readable() || !entry.writable() || entry.type == "bool") continue;
            if (entry.name.find("Position") != std::string::npos) continue;
            if (!hand->get(key.index, key.subindex)) continue;
            out.emplace(entry.type, std::make_pair(key, entry));
        }
        return out;
    }
};

TEST_F(HubEndToEnd, BindsOpensAndLearnsThePorts) {
    EXPECT_EQ(client->sdo_remote_port(), hub->sdo_start());      // the mailbox, from lssdo
    EXPECT_EQ(client->sdo_local_port(), values.sdo_local_port);  // our link, from lssdo
    EXPECT_TRUE(log->contains("Successfully bound SDO socket to 127.0.0.1:" + std::to_string(values.sdo_local_port)));
    EXPECT_FALSE(log->contains("Failed to reset SDO"));
    EXPECT_FALSE(log->contains("Failed to reset devices"));
    // The hand's pty is the hand's own USB link for the hub.
    EXPECT_NE(hub->log().find("taken as the hand's USB link"), std::string::npos) << hub->log();
}

TEST_F(HubEndToEnd, ReadsAndWritesEntriesOfSeveralTypes) {
    const auto entries = one_entry_per_type();
    for (const char* type : {"uint8", "int8", "uint16", "uint32", "int32", "float"}) {
        ASSERT_TRUE(entries.count(type)) << "the description has no writable " << type << " entry";
    }
    SDOController sdo(adapter);
    struct Case {
        const char* type;
        SdoValue write;      // what the HMI writes
        std::uint64_t bits;  // what the hand then holds
        OdValue read;        // what the cache holds after the read
    };
    float f = 2.5f;
    std::uint32_t fbits = 0;
    std::memcpy(&fbits, &f, 4);
    const Case cases[] = {
        {"uint8", std::int64_t{200}, 200, OdValue(200)},
        {"int8", std::int64_t{-3}, 0xFD, OdValue(253)},  // 1-byte reads store 0-255
        {"uint16", std::int64_t{300}, 300, OdValue(300)},
        {"uint32", std::int64_t{4000000000LL}, 4000000000ULL, OdValue(std::int64_t{4000000000LL})},
        {"int32", std::int64_t{-123456}, 0xFFFE1DC0ULL, OdValue(-123456)},
        {"float", 2.5, fbits, OdValue(2.5)},
    };
    for (const auto& c : cases) {
        const auto& [key, entry] = entries.at(c.type);
        SCOPED_TRACE(entry.name + " (" + c.type + ")");
        od_adapter->clear_value_by_index(key.index, key.subindex);
        // Written again until the hand holds the value and the write's
        // acknowledgement has reached the client (logged as it arrives).
        const Bytes ack = {
            0x61, static_cast<std::uint8_t>(key.index >> 8), static_cast<std::uint8_t>(key.index), key.subindex, 0, 0};
        ASSERT_TRUE(until_done([&] { sdo.write_sdo(key.index, key.subindex, c.write); },
                               [&] {
                                   return hand->get(key.index, key.subindex)->value == c.bits &&
                                          log->contains(client_text::to_hex_text(ack));
                               }))
            << "hand holds " << hand->get(key.index, key.subindex)->value;
        EXPECT_FALSE(od_adapter->get_value_by_index(key.index, key.subindex));  // a write's reply carries nothing
        ASSERT_TRUE(until_done([&] { sdo.read_sdo(key.index, key.subindex); },
                               [&] { return od_adapter->get_value_by_index(key.index, key.subindex).has_value(); }));
        EXPECT_EQ(*od_adapter->get_value_by_index(key.index, key.subindex), c.read);
    }
    // A value the hand changed itself is read back by name too.
    const auto& [key, entry] = entries.at("uint16");
    hand->set(key.index, key.subindex, 4321);
    EXPECT_TRUE(until_done([&] { sdo.read_sdo(key.index, key.subindex); },
                           [&] { return od_adapter->get_value_by_name(entry.name) == OdValue(4321); }));
}

TEST_F(HubEndToEnd, DatagramsFromOtherSendersAreIgnored) {
    const auto entries = one_entry_per_type();
    const auto& [key, entry] = entries.at("uint8");
    UdpPeer stranger;
    const Bytes forged = {
        0x75, static_cast<std::uint8_t>(key.index >> 8), static_cast<std::uint8_t>(key.index), key.subindex, 0, 0,
        0x42};
    stranger.send_to(client->sdo_local_port(), forged);
    EXPECT_TRUE(log->wait_for("Ignored sdo datagram from 127.0.0.1:" + std::to_string(stranger.port()), 10s));
    EXPECT_FALSE(od_adapter->get_value_by_index(key.index, key.subindex));
    // The hub's own reply still lands.
    hand->set(key.index, key.subindex, 0x17);
    SDOController sdo(adapter);
    EXPECT_TRUE(until_done([&] { sdo.read_sdo(key.index, key.subindex); },
                           [&] { return od_adapter->get_value_by_index(key.index, key.subindex) == OdValue(0x17); }))
        << entry.name << " holds "
        << (od_adapter->get_value_by_index(key.index, key.subindex)
                ? od_adapter->get_value_by_index(key.index, key.subindex)->to_string()
                : std::string("nothing"))
        << "; hand " << hand->get(key.index, key.subindex)->value;
}

TEST_F(HubEndToEnd, TpdoFeedbackBecomesThePositions) {
    std::array<std::int32_t, simhand::JOINTS> positions{};
    for (std::size_t i = 0; i < positions.size(); ++i) {
        positions[i] = static_cast<std::int32_t>((i + 1) * 100000) * (i % 2 ? -1 : 1);
    }
    hand->set_positions(positions);

    // The top panel's PDO button: open, learn the channel, refresh, enable.
    PDOController pdo(adapter);
    pdo.open_pdo_channel(client->device_name(), {client->local_host(), client->pdo_local_port()});
    dev->reset_comm();
    adapter->config_update(config);
    EXPECT_EQ(client->pdo_remote_port(), hub->pdo_start());
    EXPECT_EQ(client->pdo_local_port(), values.pdo_local_port);
    pdo.pdo_enable(client->device_name());
    EXPECT_TRUE(pdo.pdo_enabled);
    EXPECT_EQ(pdo.channel_count, 1);

    auto pos = [&](int f, int j) {
        return od_adapter->get_value_by_name("F" + std::to_string(f) + "J" + std::to_string(j) +
                                             " Position Actual Value");
    };
    ASSERT_TRUE(eventually([&] { return pos(5, 4).has_value(); }, 5s)) << "no TPDO feedback stored";
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(pos(i / 4 + 1, i % 4 + 1), OdValue(positions[static_cast<std::size_t>(i)])) << i;
    }
    EXPECT_LT(client->seconds_since_heart_beat(), 1.0);

    // A position packet of our own reaches the hand's RPDO frames.
    Bytes packet(86, 0);
    packet[0] = 1;  // rpdo_id_csp
    packet[2] = 0x11;
    pdo.write_pdo(client->device_name(), std::span<const std::uint8_t>(packet));
    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& r : hand->rpdo_frames()) {
                if (r.data.size() >= 3 && r.data[0] == 1 && r.data[2] == 0x11) return true;
            }
            return false;
        },
        5s));
    pdo.pdo_disable(client->device_name());
    EXPECT_FALSE(pdo.pdo_enabled);
}

}  // namespace
