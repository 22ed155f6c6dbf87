// The standard logging facility: named loggers that write synchronously to
// their own handlers (console streams, a rotating file, the log panel).
//
// `standard_logger(name)` returns the one logger of that name. A logger with
// no handler prints its WARNING and worse messages to standard error, so a
// named logger never reaches the HMI's log files unless a handler is added.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log_record.h"

using RecordFormat = std::function<std::string(const LogRecord&)>;

class StandardLogger : public Logger {
public:
    explicit StandardLogger(std::string name);

    const std::string& name() const { return name_; }

    void set_level(int level);
    void set_level(LogLevel level) { set_level(static_cast<int>(level)); }
    int level() const;

    void add_handler(LogSinkPtr handler);
    void remove_handler(const LogSinkPtr& handler);
    std::vector<LogSinkPtr> handlers() const;
    // Removes and closes every handler.
    void remove_all_handlers();

    void write_record(LogLevel level, std::string_view message, const LogOptions& options, const Where& where,
                      std::string_view exception_text) override;
    bool is_enabled_for(LogLevel level) const override;

    // Hands a ready record to the handlers (used by wrappers that build their own).
    void handle(const LogRecord& record);

private:
    std::string name_;
    mutable std::mutex mutex_;
    int level_ = 0;
    std::vector<LogSinkPtr> handlers_;
};

using StandardLoggerPtr = std::shared_ptr<StandardLogger>;

// The one standard logger of that name, made on first use.
StandardLoggerPtr standard_logger(const std::string& name);

// Writes formatted lines to a C stream (standard output or error).
class StreamHandler : public LogSink {
public:
    StreamHandler(std::FILE* stream, RecordFormat format);
    void emit_record(const LogRecord& record) override;
    void flush() override;

private:
    std::mutex mutex_;
    std::FILE* stream_;
    RecordFormat format_;
};

// A UTF-8 log file that is rotated by size: when a line would take the file
// past `max_bytes`, the file becomes "{name}.1", an older ".1" becomes ".2"
// and so on up to `backup_count`, and a new file is begun.
class RotatingFileHandler : public LogSink {
public:
    RotatingFileHandler(std::filesystem::path path, std::uintmax_t max_bytes, int backup_count, RecordFormat format);
    ~RotatingFileHandler() override;

    void emit_record(const LogRecord& record) override;
    void flush() override;
    void close() override;

    const std::filesystem::path& path() const { return path_; }
    void set_limits(std::uintmax_t max_bytes, int backup_count);

private:
    void open_locked();
    void rotate_locked();

    std::mutex mutex_;
    std::filesystem::path path_;
    std::uintmax_t max_bytes_;
    int backup_count_;
    RecordFormat format_;
    std::FILE* file_ = nullptr;
    std::uintmax_t size_ = 0;
    bool closed_ = false;
};
