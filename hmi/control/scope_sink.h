// What the data-update thread hands its samples to, and where it learns what
// to sample: the scope window's sample store, or a recording fake in tests.
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "driver/object_dictionary.h"
#include "foundation/global_config.h"

// The object index (`main`) and subindex (`sub`) shown on one scope channel;
// empty until the scope window chooses them.
struct ScopeChannelIndex {
    std::optional<int> main;
    std::optional<int> sub;
    bool operator==(const ScopeChannelIndex&) const = default;
};

using ScopeChannelIndices = std::array<ScopeChannelIndex, GlobalConfig::Scope_Channel_Count>;

// The scope's channel choice: a pair per channel, written on the GUI thread
// when the user enters an index, read by the data-update thread at every
// pass (about every millisecond) and by the scope's read timer. One lock,
// so that a pair is replaced and read whole. Any thread.
class ScopeChannelChoice {
public:
    ScopeChannelIndices all() const {
        std::lock_guard lock(mutex_);
        return channels_;
    }
    // Both throw std::out_of_range for a channel outside 0-3.
    ScopeChannelIndex get(int channel) const {
        const std::size_t c = checked(channel);
        std::lock_guard lock(mutex_);
        return channels_[c];
    }
    void set(int channel, ScopeChannelIndex index) {
        const std::size_t c = checked(channel);
        std::lock_guard lock(mutex_);
        channels_[c] = index;
    }

private:
    static std::size_t checked(int channel) {
        if (channel < 0 || channel >= GlobalConfig::Scope_Channel_Count)
            throw std::out_of_range("scope channel " + std::to_string(channel) + " is not 0 to 3");
        return static_cast<std::size_t>(channel);
    }

    mutable std::mutex mutex_;
    ScopeChannelIndices channels_{};
};

class ScopeSink {
public:
    virtual ~ScopeSink() = default;
    // The entry each channel samples. Called on the data-update thread at
    // every pass; must answer from that thread.
    virtual ScopeChannelIndices channel_indices() const = 0;
    // Appends one sample to channel 0-3. Called on the data-update thread,
    // once per pass for every channel that has a value; must accept samples
    // from that thread.
    virtual void update_plot(int channel, const OdValue& value) = 0;
};
