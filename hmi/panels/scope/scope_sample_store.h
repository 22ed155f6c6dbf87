// The scope window's sample store: the rows of one capture, shared between
// the data-update thread (which appends a row per sample) and the GUI thread
// (which plots the new rows and saves them all).
//
// A row is one sample's time (seconds since the capture's time base) and the
// four channels' values: the new value in its own channel and the previous
// values repeated in the other three (none before a channel's first sample:
// a value never sampled is not made up). Rows are kept from Start until the
// next Start or Clear, up to `max_rows`; beyond that the oldest are dropped
// and counted, so that a save can tell what it no longer holds. Plotting
// reads the rows through a cursor and never removes them, so everything the
// store holds can still be saved.
//
// The store also holds the channel choice that the data-update thread
// samples (`channels`, with a lock of its own). Every member function takes
// the store's one mutex; none calls out while holding it. Safe from any
// thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "control/scope_sink.h"
#include "foundation/global_config.h"

struct ScopeRow {
    double time = 0.0;
    // Empty for a channel not sampled since the capture began.
    std::array<std::optional<OdValue>, GlobalConfig::Scope_Channel_Count> values{};
};

// What the store holds of a capture: its rows, oldest first, and how many
// older rows the bound has dropped since the capture (or the last Clear)
// began.
struct ScopeCapture {
    std::vector<ScopeRow> rows;
    std::uint64_t dropped = 0;
};

// Rows handed to the plot refresh.
struct ScopeBatch {
    std::vector<ScopeRow> rows;       // the rows to plot, oldest first
    std::optional<double> last_time;  // the newest time the store holds
    bool any_new = false;             // rows arrived since the cursor
};

class ScopeSampleStore : public ScopeSink {
public:
    using Clock = std::chrono::steady_clock;
    // About eight minutes of one channel at one row per millisecond
    // (some 36 MB when full).
    static constexpr std::size_t kDefaultMaxRows = 500000;

    explicit ScopeSampleStore(std::size_t max_rows = kDefaultMaxRows, std::function<Clock::time_point()> now = {});

    // The entries the channels sample: set by the window's index inputs,
    // read by its read timer and by the data-update thread.
    ScopeChannelChoice channels;
    ScopeChannelIndices channel_indices() const override { return channels.all(); }

    // Appends one row while a capture runs; a channel outside 0-3 and any
    // sample outside a capture add nothing. Data-update thread.
    void update_plot(int channel, const OdValue& value) override;

    // Empties the rows, sets the time base to now and takes samples.
    void start();
    // Stops taking samples and empties the time base; the rows stay.
    void stop();
    // Empties the rows; the time base and the capture state stay.
    void clear();
    bool capturing() const;

    // The rows appended since `cursor` (every row held when `all` is set),
    // at most the newest `limit`, and the newest time held; moves `cursor`
    // past the newest row. A cursor of rows already dropped starts at the
    // oldest row held.
    ScopeBatch take_new_rows(std::uint64_t& cursor, bool all, std::size_t limit) const;
    // A copy of every row held, oldest first.
    std::vector<ScopeRow> snapshot() const;
    // The same, with the count of rows dropped before the oldest one.
    ScopeCapture capture() const;
    std::size_t size() const;
    // The sequence number the next row will get (rows are numbered from 0
    // for the store's life).
    std::uint64_t end_sequence() const;
    std::size_t max_rows() const;
    // Replaces the clock that stamps the rows (tests).
    void set_clock(std::function<Clock::time_point()> now);
    // Replaces the bound (at least 1), so that a test fills it without a
    // capture of many minutes; the rows beyond a smaller bound are dropped.
    void set_max_rows(std::size_t max_rows);

private:
    void clear_locked();
    void drop_beyond_bound_locked();

    std::size_t max_rows_;
    mutable std::mutex mutex_;
    std::function<Clock::time_point()> now_;
    std::deque<ScopeRow> rows_;
    std::uint64_t first_sequence_ = 0;  // sequence number of rows_.front()
    std::uint64_t dropped_ = 0;         // rows dropped by the bound since Start or Clear
    std::optional<Clock::time_point> start_time_;
    bool capturing_ = false;
};
