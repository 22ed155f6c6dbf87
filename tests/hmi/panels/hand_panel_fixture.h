// A hand's worth of HMI state for the windows' unit tests, without a hub: the
// object dictionary loaded from the shipped device description, a socket
// client whose SDO datagrams go to a UDP peer on loopback that records them,
// the hand model, a recording process logger and a connection that the
// windows built over them are handed (connected unless a test says not).
// Read replies are stored into the cache as the SDO receive thread stores
// them.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "driver/hand.h"
#include "driver/object_dictionary.h"
#include "driver/object_dictionary_adapter.h"
#include "driver/socket_client.h"
#include "driver/user_config.h"
#include "fake_hub.h"
#include "foundation/global_config.h"
#include "panel_test_support.h"

namespace panel_test {

// One SDO request as the hand would see it.
struct SentSdo {
    std::string name;  // the entry's name ("F1J2 Control Word"), or "0x2140/0" when unknown
    bool write = false;
    std::optional<std::int64_t> value;  // of a write, as a signed whole number of its size

    bool operator==(const SentSdo&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const SentSdo& s) {
    os << (s.write ? "write " : "read ") << s.name;
    if (s.value) os << " = " << *s.value;
    return os;
}

inline SentSdo write_of(const std::string& name, std::int64_t value) { return {name, true, value}; }

struct HandPanelFixture : ::testing::Test {
    std::shared_ptr<hmi_test::RecordingLogger> log = std::make_shared<hmi_test::RecordingLogger>();
    LoggerPtr previous_logger;
    hmi_test::TempDir dir;
    std::unique_ptr<hmi_test::UdpPeer> mailbox;
    std::shared_ptr<UserConfig> config;
    std::shared_ptr<SocketClient> client;
    std::shared_ptr<ObjectDictionary> od;
    std::shared_ptr<ObjectDictionaryAdapter> od_adapter;
    std::shared_ptr<Hand> hand;
    HandConnectionStub connection;

    void SetUp() override {
        previous_logger = global_config().logger();
        global_config().update_global_logger(log);
        global_config().language_formatter().set_language("zh_CN");

        od = std::make_shared<ObjectDictionary>();
        od_adapter = ObjectDictionaryAdapter::get(od);
        od_adapter->set_description_file(std::string(KELO_SOURCE_DIR) + "/config/kelo_hand.xml");
        od_adapter->od_formatter().parse();
        od_adapter->xml_to_od();

        mailbox = std::make_unique<hmi_test::UdpPeer>();
        hmi_test::SettingsValues values;
        values.sdo_remote_port = mailbox->port();
        values.pdo_remote_port = mailbox->port();
        values.sdo_local_port = hmi_test::free_udp_port();
        do {
            values.pdo_local_port = hmi_test::free_udp_port();
        } while (values.pdo_local_port == values.sdo_local_port);
        const auto file = dir.path() / "user_params.yaml";
        hmi_test::write_file(file, hmi_test::settings_yaml(values));
        config = std::make_shared<UserConfig>(log, file.string());
        config->load_from_file();
        client = std::make_shared<SocketClient>(config, log);
        client->set_od(od);
        client->start_udp();
        hand = std::make_shared<Hand>(od, client, client->device_name());
        log->clear();
    }

    void TearDown() override {
        if (client) client->stop();
        global_config().update_global_logger(previous_logger);
    }

    // A read reply for the named entry, stored as the SDO receive thread does.
    void reply(const std::string& name, const OdValue& value) {
        const auto key = od->index_of(name);
        ASSERT_TRUE(key.has_value()) << name;
        od_adapter->set_value_by_index(key->index, key->subindex, value);
    }

    // Every SDO request that has reached the mailbox so far, in order (a
    // loopback datagram has arrived when its send returns).
    std::vector<SentSdo> sent() {
        std::vector<SentSdo> out;
        while (auto d = mailbox->receive(std::chrono::milliseconds(0))) out.push_back(decode(*d));
        return out;
    }

    // Only the writes among sent().
    std::vector<SentSdo> writes() {
        std::vector<SentSdo> out;
        for (auto& s : sent())
            if (s.write) out.push_back(s);
        return out;
    }

    SentSdo decode(const hmi_test::Bytes& d) const {
        SentSdo s;
        if (d.size() < 6) return {"(short datagram)", false, std::nullopt};
        const std::uint16_t index = static_cast<std::uint16_t>(d[1] << 8 | d[2]);
        const std::uint8_t sub = d[3];
        const auto entry = od->get_object(index, sub);
        s.name = entry ? entry->name : fmt::format("0x{:04X}/{}", index, sub);
        const std::uint8_t cmd = d[0];
        s.write = cmd == 0x60 || cmd == 0x62 || cmd == 0x64;
        if (s.write) {
            const std::size_t n = cmd == 0x60 ? 1 : cmd == 0x62 ? 2 : 4;
            std::uint64_t raw = 0;
            for (std::size_t i = 0; i < n && 6 + i < d.size(); ++i) raw |= std::uint64_t{d[6 + i]} << (8 * i);
            std::int64_t v = static_cast<std::int64_t>(raw);
            const bool is_signed = entry && entry->type.rfind("int", 0) == 0;
            if (is_signed && (raw >> (8 * n - 1)) & 1) v -= std::int64_t{1} << (8 * n);
            s.value = v;
        }
        return s;
    }

    // Log lines that are exactly the text.
    std::size_t log_count(const std::string& text) const { return log->count(text); }
};

}  // namespace panel_test
