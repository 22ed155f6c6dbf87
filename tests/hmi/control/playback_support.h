// Helpers of the hand-model, data-update and playback tests: a small
// dictionary holding the joints' entries, a recording scope sink and a
// playback host whose connection flag the test sets.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "control/data_update_thread.h"
#include "control/playback_host.h"
#include "control/scope_sink.h"
#include "driver/object_dictionary.h"
#include "driver/object_dictionary_adapter.h"

namespace playback_test {

// Index of the k-th copied entry of a joint (0-based joint number 0-19).
inline std::uint16_t joint_entry_index(int joint_number, int k) {
    return static_cast<std::uint16_t>(0x3000 + joint_number * 0x40 + k);
}
inline constexpr std::uint16_t kBitmapIndex = 0x2010;
inline constexpr std::uint16_t kPositionIndexBase = 0x3600;  // + joint number

// A dictionary with the 31 copied entries of every joint, each joint's
// "Position Actual Value" and "Joints Connection Bitmap"; all empty.
inline std::shared_ptr<ObjectDictionary> make_joint_dictionary() {
    auto od = std::make_shared<ObjectDictionary>();
    od->add_object(kBitmapIndex, 0, "Joints Connection Bitmap", "uint32", "ro");
    for (int f = 1; f <= 5; ++f) {
        for (int j = 1; j <= 4; ++j) {
            const int n = (f - 1) * 4 + (j - 1);
            const std::string key = fmt::format("F{}J{}", f, j);
            const auto& rows = DataAdapter::update_configs();
            for (std::size_t k = 0; k < rows.size(); ++k) {
                if (rows[k].entry == "Position Actual Value") continue;
                od->add_object(joint_entry_index(n, static_cast<int>(k)), 0, key + " " + rows[k].entry, "int32", "rw");
            }
            od->add_object(static_cast<std::uint16_t>(kPositionIndexBase + n), 0, key + " Position Actual Value",
                           "int32", "rw");
        }
    }
    return od;
}

// Stores the twenty positions (packet order) as the TPDO feedback does.
inline void set_positions(ObjectDictionaryAdapter& od, const std::vector<std::int64_t>& positions) {
    for (std::size_t n = 0; n < positions.size(); ++n)
        od.set_value_by_index(static_cast<std::uint16_t>(kPositionIndexBase + n), 0, OdValue(positions[n]));
}

class RecordingScope : public ScopeSink {
public:
    // The channels it asks for (all unset at first).
    ScopeChannelChoice channels;
    ScopeChannelIndices channel_indices() const override { return channels.all(); }
    void update_plot(int channel, const OdValue& value) override {
        std::lock_guard lock(mutex_);
        samples_.emplace_back(channel, value);
    }
    std::vector<std::pair<int, OdValue>> samples() const {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        samples_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int, OdValue>> samples_;
};

class FakeHost : public PlaybackHost {
public:
    explicit FakeHost(bool connected = true) : connected_(connected) {}
    bool connected() const override {
        ++reads;
        if (disconnect_after > 0 && reads.load() > disconnect_after) return false;
        return connected_.load();
    }
    void set_connected(bool on) { connected_ = on; }
    // When > 0: reports a lost connection from this many reads on.
    int disconnect_after = 0;
    mutable std::atomic<int> reads{0};

private:
    std::atomic<bool> connected_;
};

}  // namespace playback_test
