// The HMI's default logging: three sinks of the logging platform (console,
// text log file, JSON-lines log file) written by the platform's worker thread.
//
// Every log file has a byte limit. The first file that reaches it stops all
// log output of the process (files, console and log panel) until the limit is
// configured again; the files are never rotated.
#pragma once

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/log_platform.h"
#include "foundation/log_record.h"

enum class OverflowStrategy { BLOCK, DROP, BATCH };
// "block", "drop", "batch"
std::string overflow_strategy_name(OverflowStrategy s);

struct AsyncConfig {
    bool enabled = true;  // queued writing on the worker thread
    int queue_size = 1000;
    int worker_threads = 2;
    OverflowStrategy overflow_strategy = OverflowStrategy::BLOCK;
    int batch_size = 100;
    double flush_interval = 1.0;
    int max_file_size_mb = 1;  // 0: no limit
};

class AsyncLoggerAdapter;

// Where the console sinks write; tests replace the streams.
struct ConsoleStreams {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
};

// The shape of every size-limited sink.
class BaseSizeLimitedHandler : public LogSink {
public:
    BaseSizeLimitedHandler(std::optional<std::uintmax_t> max_size_bytes, AsyncLoggerAdapter* adapter,
                           ConsoleStreams streams);
    // Characters written; 0 when blocked or refused.
    virtual std::size_t write(const std::string& text) = 0;
    void emit_record(const LogRecord& record) override;
    virtual std::string format(const LogRecord& record) const = 0;

    bool blocked() const;
    bool closed() const { return closed_.load(); }
    bool warning_shown() const { return warning_shown_.load(); }
    std::optional<std::uintmax_t> max_size_bytes() const { return max_size_bytes_; }

protected:
    // Prints the limit warning once and stops every size-limited sink.
    void show_warning_if_needed(const char* kind);

    std::optional<std::uintmax_t> max_size_bytes_;
    AsyncLoggerAdapter* adapter_;
    ConsoleStreams streams_;
    std::atomic<bool> warning_shown_{false};
    std::atomic<bool> closed_{false};
};

class SizeLimitedConsoleHandler : public BaseSizeLimitedHandler {
public:
    SizeLimitedConsoleHandler(AsyncLoggerAdapter* adapter, ConsoleStreams streams, bool colour);
    std::size_t write(const std::string& text) override;
    std::string format(const LogRecord& record) const override;
    void flush() override;
    void close() override;

private:
    std::mutex mutex_;
    bool colour_;
    bool stop_notice_shown_ = false;
};

// Shared by the text and the JSON file sinks.
class SizeLimitedFileBase : public BaseSizeLimitedHandler {
public:
    SizeLimitedFileBase(std::filesystem::path path, std::uintmax_t max_size_bytes, AsyncLoggerAdapter* adapter,
                        ConsoleStreams streams, const char* kind);
    ~SizeLimitedFileBase() override;
    std::size_t write(const std::string& text) override;
    void flush() override;
    void close() override;
    const std::filesystem::path& path() const { return path_; }

protected:
    virtual std::string warning_line() const = 0;

private:
    std::mutex mutex_;
    std::filesystem::path path_;
    const char* kind_;
    std::FILE* file_ = nullptr;
};

class SizeLimitedFileHandler : public SizeLimitedFileBase {
public:
    SizeLimitedFileHandler(std::filesystem::path path, std::uintmax_t max_size_bytes, AsyncLoggerAdapter* adapter,
                           ConsoleStreams streams = {});
    std::string format(const LogRecord& record) const override;

protected:
    std::string warning_line() const override;
};

class SizeLimitedJsonHandler : public SizeLimitedFileBase {
public:
    SizeLimitedJsonHandler(std::filesystem::path path, std::uintmax_t max_size_bytes, AsyncLoggerAdapter* adapter,
                           ConsoleStreams streams = {});
    std::string format(const LogRecord& record) const override;

protected:
    std::string warning_line() const override;
};

// Without a limit: the plain file sink (text or JSON lines).
class PlainFileSink : public LogSink {
public:
    PlainFileSink(std::filesystem::path path, bool json);
    ~PlainFileSink() override;
    void emit_record(const LogRecord& record) override;
    void flush() override;
    void close() override;

private:
    std::mutex mutex_;
    std::filesystem::path path_;
    bool json_;
    std::FILE* file_ = nullptr;
};

// Line formats of the three sinks.
// "2025-03-01 08:15:42.123 | WARNING  | module:function:line | message"
std::string format_text_log_line(const LogRecord& record);
// The same with the time in green, level and message in the level's colour
// and the source location in cyan.
std::string format_console_log_line(const LogRecord& record);
// One JSON object: "text" (the message) and "record" (its fields).
std::string format_json_log_line(const LogRecord& record);

struct AsyncLoggerOptions {
    std::filesystem::path logs_directory;  // empty: get_logs_directory()
    ConsoleStreams streams;
    // Colour codes on the console; none: only when its stream is a terminal
    // (never into a pipe or a file).
    std::optional<bool> console_colour;
    // The console's threshold; none: console_log_level(the adapter's level).
    std::optional<LogLevel> console_level;
};

class AsyncLoggerAdapter : public std::enable_shared_from_this<AsyncLoggerAdapter> {
public:
    using Options = AsyncLoggerOptions;

    AsyncLoggerAdapter(std::string name = "KeloHandAsync", std::string log_level = "DEBUG",
                       std::optional<AsyncConfig> config = std::nullopt, bool structured = true,
                       Options options = Options());
    ~AsyncLoggerAdapter();
    AsyncLoggerAdapter(const AsyncLoggerAdapter&) = delete;
    AsyncLoggerAdapter& operator=(const AsyncLoggerAdapter&) = delete;

    // A platform logger with the context and, when given, `name` bound.
    std::shared_ptr<PlatformLogger> get_logger(const std::string& name = {}) const;
    // A level as text becomes the new level in upper case; unknown names throw
    // std::invalid_argument. Then the sinks are set up again.
    void set_level(const std::string& level);
    // A level as a number leaves the level as it is.
    void set_level(int level);
    void add_context(const nlohmann::ordered_json& values);
    // Throws std::invalid_argument("max_file_size_mb must be a non-negative integer").
    void configure_file_size_limit(int max_file_size_mb);
    void configure_async(std::optional<bool> enabled = {}, std::optional<int> queue_size = {},
                         std::optional<int> worker_threads = {},
                         std::optional<OverflowStrategy> overflow_strategy = {});
    void close();
    // Waits until queued records are written and flushes the files.
    void flush();

    bool size_limit_exceeded() const { return size_limit_exceeded_.load(); }
    void mark_size_limit_exceeded() { size_limit_exceeded_.store(true); }

    const std::string& name() const { return name_; }
    std::string log_level() const;
    AsyncConfig async_config() const;
    nlohmann::ordered_json context() const;
    bool structured() const { return structured_; }
    bool closed() const;
    std::filesystem::path text_log_path() const;
    std::filesystem::path json_log_path() const;

private:
    void setup_sinks_locked();
    void remove_sinks_locked();

    mutable std::mutex lock_;
    std::string name_;
    std::string log_level_;
    bool structured_;
    AsyncConfig config_;
    Options options_;
    nlohmann::ordered_json context_ = nlohmann::ordered_json::object();
    std::vector<int> sink_ids_;  // console, file, json
    std::vector<std::shared_ptr<LogSink>> size_limited_;
    std::atomic<bool> size_limit_exceeded_{false};
    bool closed_ = false;
    std::filesystem::path text_path_;
    std::filesystem::path json_path_;
};

// The process-wide adapter.
LoggerPtr get_async_logger(const std::string& name = {});
std::shared_ptr<AsyncLoggerAdapter> get_global_async_adapter();

struct AsyncLoggerSettings {
    std::optional<std::string> level;
    struct Queueing {
        std::optional<bool> enabled;
        std::optional<int> queue_size;
        std::optional<int> worker_threads;
        std::optional<OverflowStrategy> overflow_strategy;
    };
    std::optional<Queueing> async_config;
    std::optional<int> max_file_size_mb;
    std::optional<nlohmann::ordered_json> context;
};
std::shared_ptr<AsyncLoggerAdapter> configure_global_async_logger(const AsyncLoggerSettings& settings);
void set_async_log_level(const std::string& level);
void set_async_file_size_limit(int max_file_size_mb);
void flush_async_logs();
void close_async_logger();
