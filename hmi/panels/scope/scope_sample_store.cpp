/*
 * Keeps a bounded queue of captured rows under one mutex and numbers them, so that readers can
 * follow the capture without removing anything. New rows enter at the back while a capture runs,
 * and old ones leave at the front once the bound is passed. first_sequence_ moves up by one for
 * each row that leaves, so the end number, first_sequence_ plus the row count, never goes back and
 * a reader's cursor stays comparable. The functions ending in _locked expect the caller to hold
 * the mutex.
 */
#include "panels/scope/scope_sample_store.h"

#include <algorithm>

ScopeSampleStore::ScopeSampleStore(std::size_t max_rows, std::function<Clock::time_point()> now)
    : max_rows_(std::max<std::size_t>(1, max_rows)),
      now_(now ? std::move(now) : std::function<Clock::time_point()>([] { return Clock::now(); })) {}

void ScopeSampleStore::set_clock(std::function<Clock::time_point()> now) {
    std::lock_guard lock(mutex_);
    if (now) now_ = std::move(now);
}

void ScopeSampleStore::update_plot(int channel, const OdValue& value) {
    if (channel < 0 || channel >= GlobalConfig::Scope_Channel_Count) return;
    std::lock_guard lock(mutex_);
    if (!capturing_) return;
    const auto now = now_();
    if (!start_time_) start_time_ = now;
    ScopeRow row;
    // Copying the newest row carries the other channels forward: after channel 0 gets 5 and
    // channel 2 gets 7, the second row holds 5, none, 7, none. The bound is at least 1, so
    // trimming never removes this source row.
    if (!rows_.empty()) row.values = rows_.back().values;
    row.time = std::chrono::duration<double>(now - *start_time_).count();
    row.values[static_cast<std::size_t>(channel)] = value;
    rows_.push_back(row);
    drop_beyond_bound_locked();
}

void ScopeSampleStore::drop_beyond_bound_locked() {
    while (rows_.size() > max_rows_) {
        rows_.pop_front();
        ++first_sequence_;
        ++dropped_;
    }
}

void ScopeSampleStore::set_max_rows(std::size_t max_rows) {
    std::lock_guard lock(mutex_);
    max_rows_ = std::max<std::size_t>(1, max_rows);
    drop_beyond_bound_locked();
}

std::size_t ScopeSampleStore::max_rows() const {
    std::lock_guard lock(mutex_);
    return max_rows_;
}

void ScopeSampleStore::start() {
    std::lock_guard lock(mutex_);
    clear_locked();
    start_time_ = now_();
    capturing_ = true;
}

void ScopeSampleStore::stop() {
    std::lock_guard lock(mutex_);
    capturing_ = false;
    start_time_.reset();
}

void ScopeSampleStore::clear() {
    std::lock_guard lock(mutex_);
    clear_locked();
}

void ScopeSampleStore::clear_locked() {
    // Counts the emptied rows as passed: with first_sequence_ 100 and 20 rows it becomes 120, and
    // a cursor at 120 sees nothing new until the next append.
    first_sequence_ += rows_.size();
    rows_.clear();
    dropped_ = 0;
}

bool ScopeSampleStore::capturing() const {
    std::lock_guard lock(mutex_);
    return capturing_;
}

ScopeBatch ScopeSampleStore::take_new_rows(std::uint64_t& cursor, bool all, std::size_t limit) const {
    std::lock_guard lock(mutex_);
    ScopeBatch batch;
    const std::uint64_t end = first_sequence_ + rows_.size();
    if (!rows_.empty()) batch.last_time = rows_.back().time;
    const std::uint64_t from = all ? first_sequence_ : std::max(cursor, first_sequence_);
    batch.any_new = end > std::max(cursor, first_sequence_);
    std::uint64_t begin = from;
    // Keeps the newest rows when there are too many: rows 100 to 149, cursor 90 and limit 20 give
    // begin 130, so offset 30. The skipped rows are not offered again, since the cursor moves to
    // 150.
    if (end > begin && end - begin > limit) begin = end - limit;
    if (end > begin) {
        const auto offset = static_cast<std::ptrdiff_t>(begin - first_sequence_);
        batch.rows.assign(rows_.begin() + offset, rows_.end());
    }
    cursor = end;
    return batch;
}

std::vector<ScopeRow> ScopeSampleStore::snapshot() const {
    std::lock_guard lock(mutex_);
    return {rows_.begin(), rows_.end()};
}

ScopeCapture ScopeSampleStore::capture() const {
    std::lock_guard lock(mutex_);
    return {{rows_.begin(), rows_.end()}, dropped_};
}

std::size_t ScopeSampleStore::size() const {
    std::lock_guard lock(mutex_);
    return rows_.size();
}

std::uint64_t ScopeSampleStore::end_sequence() const {
    std::lock_guard lock(mutex_);
    return first_sequence_ + rows_.size();
}
