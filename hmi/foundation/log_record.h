// One log record as the sinks see it, and the sink interface shared by the
// standard loggers and the logging platform.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/logger.h"

struct LogRecord {
    std::chrono::system_clock::time_point time{};
    int level = static_cast<int>(LogLevel::Info);  // 10 DEBUG ... 50 CRITICAL
    std::string message;
    std::string logger_name;
    std::string module;     // the file name of the call without its extension
    std::string function;   // the function of the call, without parameters
    std::string file_path;  // the file of the call as the compiler named it
    int line = 0;
    std::uint64_t thread_id = 0;
    int process_id = 0;
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();  // bound values, log_target, color
    std::string exception;                                            // empty when the record carries none

    // "module:function:line"
    std::string source() const;
    // The level's name; "Level {n}" for a number that names none.
    std::string level_text() const;
    // An extra as text, or empty.
    std::string extra_text(const char* key) const;

    // A record of the current time and thread for a call at `where`.
    static LogRecord make(LogLevel level, std::string_view message, const std::source_location& where,
                          std::string_view logger_name = {});
};

// Where a logger or the logging platform sends its records.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void emit_record(const LogRecord& record) = 0;
    virtual void flush() {}
    virtual void close() {}

    void set_level(int level) { level_.store(level); }
    void set_level(LogLevel level) { set_level(static_cast<int>(level)); }
    int level() const { return level_.load(); }
    bool accepts(const LogRecord& record) const { return record.level >= level_.load(); }

private:
    std::atomic<int> level_{0};
};

using LogSinkPtr = std::shared_ptr<LogSink>;

// "void Foo::bar(int) const" -> "Foo::bar": at most the class and the function.
std::string short_function_name(const char* full_name);

// The wall clock as seconds since the epoch (the form of the clocks that the
// de-duplication and the clean-up take).
double epoch_seconds_now();

// Time texts in local time.
std::string format_local_time(std::chrono::system_clock::time_point t, const char* strftime_format);
// "HH:MM:SS.mmm" (or with a date: "YYYY-mm-dd HH:MM:SS.mmm").
std::string format_local_millis(std::chrono::system_clock::time_point t, bool with_date);
// ISO 8601 local time with microseconds and offset, "2025-03-01T08:15:42.123456+01:00".
std::string format_local_iso(std::chrono::system_clock::time_point t);
// "YYYYmmdd_HHMMSS", the time stamp in log file names.
std::string file_time_stamp(std::chrono::system_clock::time_point t);
