// The finger panel over the real device description, a recording hub
// stand-in (every SDO datagram the panel sends is recorded) and a hand model
// whose fields the tests set, connected unless a test says not, with every
// box answered by a script.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "control/recording_transport.h"
#include "driver/hand.h"
#include "driver/object_dictionary.h"
#include "driver/object_dictionary_adapter.h"
#include "panel_test_support.h"
#include "panels/finger/finger_panel.h"

namespace finger_test {

// The dictionary as the main window loads it, once per test program; each
// test starts with an empty cache.
inline std::shared_ptr<ObjectDictionary> shared_dictionary() {
    static std::shared_ptr<ObjectDictionary> od = [] {
        auto d = std::make_shared<ObjectDictionary>();
        auto adapter = ObjectDictionaryAdapter::get(d);
        adapter->set_description_file(std::string(KELO_SOURCE_DIR) + "/config/kelo_hand.xml");
        adapter->od_formatter().parse();
        adapter->xml_to_od();
        return d;
    }();
    ObjectDictionaryAdapter::get(od)->clear();
    return od;
}

// One SDO write request as the hub would receive it.
struct Write {
    OdKey key;
    std::int64_t value;
};

struct FingerPanelFixture : ::testing::Test {
    std::shared_ptr<ops_test::RecordingLogger> log = ops_test::install_recording_logger();
    std::shared_ptr<ObjectDictionary> od = shared_dictionary();
    std::shared_ptr<ObjectDictionaryAdapter> adapter = ObjectDictionaryAdapter::get(od);
    std::unique_ptr<ops_test::RecordingTransport> hub = std::make_unique<ops_test::RecordingTransport>(od);
    std::shared_ptr<Hand> hand = std::make_shared<Hand>(od, hub->client());
    panel_test::ScriptedDialogs boxes;
    std::unique_ptr<FingerPanel> panel;
    bool hand_answers = true;
    panel_test::HandConnectionStub connection;

    void SetUp() override {
        panel = std::make_unique<FingerPanel>(hub->client(), od, hand, hub->config());
        panel->hand_connection = &connection;
        panel->manager()->set_hand(hand);
        // The hand answers (no connection here): a test says when it does not.
        panel->manager()->answers_live = [this] { return hand_answers; };
        // The tests run the passes themselves.
        stop_timers();
        hub->drain_sdo();
        log->clear();
    }

    void TearDown() override { panel.reset(); }

    void stop_timers() {
        auto* m = panel->manager();
        for (QTimer* t : {m->status_timer, m->check_pos_err_timer, m->log_error_timer, m->slider_timer,
                          m->motor_error_monitor_timer})
            t->stop();
    }

    template <class T = QWidget>
    T* w(const std::string& joint, const std::string& suffix) const {
        T* widget = panel->control<T>(FingerPanel::control_key(joint, suffix));
        EXPECT_NE(widget, nullptr) << joint << "_" << suffix;
        return widget;
    }

    Joint& joint(const std::string& key) const { return *hand->find_joint(key); }
    void set(const std::string& key, const char* field, OdValue value) const {
        joint(key).general_single_update(field, value);
    }

    OdKey key_of(const std::string& name) const {
        const auto k = od->index_of(name);
        EXPECT_TRUE(k.has_value()) << name;
        return k.value_or(OdKey{});
    }

    // A read reply stored as the SDO receive thread stores it.
    void reply(const std::string& name, OdValue value) const {
        const OdKey k = key_of(name);
        adapter->set_value_by_index(k.index, k.subindex, value);
    }

    // The SDO writes sent since the last call, decoded by their size.
    std::vector<Write> writes() const {
        std::vector<Write> out;
        for (const auto& d : hub->drain_sdo()) {
            if (d.size() < 7 || (d[0] != 0x60 && d[0] != 0x62 && d[0] != 0x64)) continue;
            const OdKey key{static_cast<std::uint16_t>((d[1] << 8) | d[2]), d[3]};
            std::uint64_t raw = 0;
            for (std::size_t i = 6; i < d.size(); ++i) raw |= std::uint64_t{d[i]} << (8 * (i - 6));
            std::int64_t value = static_cast<std::int64_t>(raw);
            if (d.size() == 10) value = static_cast<std::int32_t>(raw);
            out.push_back({key, value});
        }
        return out;
    }

    // The writes sent since the last call, as (entry name, value) checks.
    ::testing::AssertionResult wrote(const std::vector<std::pair<std::string, std::int64_t>>& expected) const {
        const auto got = writes();
        std::string detail;
        bool same = got.size() == expected.size();
        for (std::size_t i = 0; i < std::max(got.size(), expected.size()); ++i) {
            if (i < got.size())
                detail += fmt::format(" got {:04X}:{}={}", got[i].key.index, got[i].key.subindex, got[i].value);
            if (i < expected.size()) {
                const OdKey k = key_of(expected[i].first);
                detail += fmt::format(" want {}={}", expected[i].first, expected[i].second);
                if (i < got.size() && (!(got[i].key == k) || got[i].value != expected[i].second)) same = false;
            }
        }
        if (same) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << detail;
    }

    const UniversalCallbackManager::OperationRecord* operation(const std::string& id) const {
        return panel->manager()->callback_manager->operation(id);
    }
};

inline std::string t(std::string_view key) { return global_config().language_formatter().get_text(key); }
inline QString qt(std::string_view key) { return QString::fromStdString(t(key)); }

}  // namespace finger_test
