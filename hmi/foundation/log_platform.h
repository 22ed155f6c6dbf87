// The logging platform: one process-wide set of sinks that every platform
// logger writes to, fed through spdlog's queue and worker thread.
//
// A record is queued (when queueing is on) with its time, level, message,
// source location and extras; the worker thread hands it to every sink whose
// level it reaches, one sink after the other. Sinks are added and removed by
// id at any time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "foundation/log_record.h"

namespace spdlog {
class logger;
namespace details {
class thread_pool;
}
}  // namespace spdlog

class LogPlatform {
public:
    static LogPlatform& instance();

    LogPlatform();
    ~LogPlatform();
    LogPlatform(const LogPlatform&) = delete;
    LogPlatform& operator=(const LogPlatform&) = delete;

    int add_sink(LogSinkPtr sink);
    // Removes the sink of that id; false when there is none.
    bool remove_sink(int id);
    void remove_all_sinks();
    std::size_t sink_count() const;

    // Queued: records are written on the worker thread; otherwise on the caller's.
    void set_queued(bool queued);
    bool queued() const;

    // Hands a record to the sinks. `where` gives the source location; the
    // record's own time, level, message and extras are kept.
    void log(const LogRecord& record, const std::source_location& where);

    // Waits until every record queued before the call has been written
    // (at most `timeout`), then flushes every sink.
    bool flush(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

    // Worker side: one record from the queue.
    void dispatch(const LogRecord& record);
    void barrier_reached(std::uint64_t number);

private:
    mutable std::mutex mutex_;
    std::map<int, LogSinkPtr> sinks_;
    int next_id_ = 1;
    bool queued_ = true;

    std::mutex barrier_mutex_;
    std::condition_variable barrier_cv_;
    std::uint64_t barrier_posted_ = 0;
    std::uint64_t barrier_done_ = 0;

    std::shared_ptr<spdlog::details::thread_pool> pool_;
    std::shared_ptr<spdlog::logger> async_;
    std::shared_ptr<spdlog::logger> direct_;
};

// A logger of the platform with values bound into every record's extras.
class PlatformLogger : public Logger {
public:
    explicit PlatformLogger(nlohmann::ordered_json bound = nlohmann::ordered_json::object(),
                            LogPlatform* platform = nullptr);

    void write_record(LogLevel level, std::string_view message, const LogOptions& options, const Where& where,
                      std::string_view exception_text) override;

    // A new logger with more values bound.
    std::shared_ptr<PlatformLogger> bind(const nlohmann::ordered_json& values) const;
    const nlohmann::ordered_json& bound() const { return bound_; }

private:
    nlohmann::ordered_json bound_;
    LogPlatform* platform_;
};
