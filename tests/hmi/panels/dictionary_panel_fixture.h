// A window test's setting without a hub: the shipped device description
// loaded into a dictionary, a socket client whose SDO and PDO datagrams go
// to a recording stand-in of the hub's mailbox and channel, a hand model, a
// controller and a recording process logger. The hand's answers are played
// by storing values in the cache.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/enhanced_base_controller.h"
#include "control/recording_transport.h"
#include "driver/hand.h"
#include "driver/object_dictionary.h"
#include "driver/object_dictionary_adapter.h"
#include "driver/object_mapping.h"
#include "panel_test_support.h"

namespace panel_test {

// A dictionary filled from config/kelo_hand.xml.
inline std::shared_ptr<ObjectDictionary> shipped_dictionary() {
    auto od = std::make_shared<ObjectDictionary>();
    auto adapter = ObjectDictionaryAdapter::get(od);
    adapter->set_description_file(std::string(KELO_SOURCE_DIR) + "/config/kelo_hand.xml");
    adapter->od_formatter().parse();
    adapter->xml_to_od();
    return od;
}

// One SDO request as the hand gets it: command, index, subindex and the
// value bytes of a write (little-endian).
struct SdoRequest {
    std::uint8_t command = 0;
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    std::int64_t value = 0;  // writes only

    bool is_read() const { return command == 0x70; }
    bool is_write() const { return command == 0x60 || command == 0x62 || command == 0x64; }
};

inline SdoRequest decode_request(const ops_test::Bytes& d) {
    SdoRequest r;
    if (d.size() < 4) return r;
    r.command = d[0];
    r.index = static_cast<std::uint16_t>(d[1] << 8 | d[2]);
    r.subindex = d[3];
    const std::size_t size = r.command == 0x60 ? 1 : r.command == 0x62 ? 2 : r.command == 0x64 ? 4 : 0;
    for (std::size_t i = 0; i < size && 6 + i < d.size(); ++i) r.value |= std::int64_t{d[6 + i]} << (8 * i);
    return r;
}

struct DictionaryPanelFixture : ::testing::Test {
    std::shared_ptr<ops_test::RecordingLogger> log = ops_test::install_recording_logger();
    std::shared_ptr<ObjectDictionary> od = shipped_dictionary();
    std::shared_ptr<ObjectDictionaryAdapter> od_adapter = ObjectDictionaryAdapter::get(od);
    ops_test::RecordingTransport transport{od};
    std::shared_ptr<SocketClient> client = transport.client();
    std::shared_ptr<Hand> hand = std::make_shared<Hand>(od, client, "hand");
    std::shared_ptr<EnhancedBaseController> controller =
        std::make_shared<EnhancedBaseController>(od, client, transport.config());
    ScriptedDialogs boxes;

    // The requests that have reached the mailbox so far.
    std::vector<SdoRequest> sent() {
        std::vector<SdoRequest> out;
        for (const auto& d : transport.drain_sdo()) out.push_back(decode_request(d));
        return out;
    }

    // The address of a name-table constant ("F1J1_RTS_Diagnostic_Control").
    static ObjectAddress address(const std::string& constant) {
        const auto a = object_mapping::find(constant);
        EXPECT_TRUE(a) << constant;
        return a.value_or(ObjectAddress{});
    }

    // Stores a value as a read reply would.
    void reply(const std::string& name, const OdValue& value) {
        const auto key = od->index_of(name);
        ASSERT_TRUE(key) << name;
        od_adapter->set_value_by_index(key->index, key->subindex, value);
    }
};

}  // namespace panel_test
