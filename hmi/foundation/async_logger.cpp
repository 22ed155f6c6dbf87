#include "foundation/async_logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "foundation/log_directory.h"
#include "foundation/standard_logger.h"

using ojson = nlohmann::ordered_json;

std::string overflow_strategy_name(OverflowStrategy s) {
    switch (s) {
        case OverflowStrategy::BLOCK: return "block";
        case OverflowStrategy::DROP: return "drop";
        case OverflowStrategy::BATCH: return "batch";
    }
    return "block";
}

namespace {

const char* level_colour(int level) {
    if (level >= 50) return "\033[1;31m";
    if (level >= 40) return "\033[31m";
    if (level >= 30) return "\033[33m";
    if (level >= 20) return "\033[1m";
    return "\033[34m";
}

std::string now_to_second() { return format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S"); }

double limit_mb(const std::optional<std::uintmax_t>& bytes) {
    return bytes ? static_cast<double>(*bytes) / 1048576.0 : 0.0;
}

}  // namespace

std::string format_text_log_line(const LogRecord& r) {
    return fmt::format("{} | {:<8} | {} | {}", format_local_millis(r.time, true), r.level_text(), r.source(),
                       r.message);
}

std::string format_console_log_line(const LogRecord& r) {
    const char* c = level_colour(r.level);
    return fmt::format("\033[32m{}\033[0m | {}{:<8}\033[0m | \033[36m{}\033[0m | {}{}\033[0m",
                       format_local_millis(r.time, true), c, r.level_text(), r.source(), c, r.message);
}

std::string format_json_log_line(const LogRecord& r) {
    ojson record;
    if (r.exception.empty()) {
        record["exception"] = nullptr;
    } else {
        std::string type = r.exception, value;
        if (auto colon = r.exception.find(": "); colon != std::string::npos) {
            type = r.exception.substr(0, colon);
            value = r.exception.substr(colon + 2);
        }
        record["exception"] = {{"type", type}, {"value", value}, {"traceback", false}};
    }
    record["extra"] = r.extra;
    std::string file_name = r.file_path;
    if (auto slash = file_name.find_last_of('/'); slash != std::string::npos) file_name = file_name.substr(slash + 1);
    record["file"] = {{"name", file_name}, {"path", r.file_path}};
    record["function"] = r.function;
    record["level"] = {{"name", r.level_text()}, {"no", r.level}};
    record["line"] = r.line;
    record["message"] = r.message;
    record["module"] = r.module;
    record["name"] = r.logger_name.empty() ? r.module : r.logger_name;
    record["process"] = {{"id", r.process_id}};
    record["thread"] = {{"id", r.thread_id}};
    const double ts = std::chrono::duration<double>(r.time.time_since_epoch()).count();
    record["time"] = {{"repr", format_local_iso(r.time)}, {"timestamp", ts}};
    ojson line = {{"text", r.message + "\n"}, {"record", std::move(record)}};
    return line.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// ---------------------------------------------------------------------------

BaseSizeLimitedHandler::BaseSizeLimitedHandler(std::optional<std::uintmax_t> max_size_bytes,
                                               AsyncLoggerAdapter* adapter, ConsoleStreams streams)
    : max_size_bytes_(max_size_bytes), adapter_(adapter), streams_(streams) {}

bool BaseSizeLimitedHandler::blocked() const { return closed_.load() || (adapter_ && adapter_->size_limit_exceeded()); }

void BaseSizeLimitedHandler::emit_record(const LogRecord& record) { write(format(record) + "\n"); }

void BaseSizeLimitedHandler::show_warning_if_needed(const char* kind) {
    if (warning_shown_.exchange(true)) return;
    std::string what = max_size_bytes_
                           ? fmt::format("{} log file size limit ({:.1f}MB) exceeded.", kind, limit_mb(max_size_bytes_))
                           : std::string("Global log file size limit exceeded.");
    std::fprintf(streams_.out, "[%s] WARNING: %s Discarding new log messages.\n", now_to_second().c_str(),
                 what.c_str());
    std::fflush(streams_.out);
    if (adapter_) adapter_->mark_size_limit_exceeded();
}

SizeLimitedConsoleHandler::SizeLimitedConsoleHandler(AsyncLoggerAdapter* adapter, ConsoleStreams streams, bool colour)
    : BaseSizeLimitedHandler(std::nullopt, adapter, streams), colour_(colour) {}

std::string SizeLimitedConsoleHandler::format(const LogRecord& record) const {
    return colour_ ? format_console_log_line(record) : format_text_log_line(record);
}

std::size_t SizeLimitedConsoleHandler::write(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (closed_.load()) return 0;
    if (adapter_ && adapter_->size_limit_exceeded()) {
        if (!stop_notice_shown_) {
            stop_notice_shown_ = true;
            std::fprintf(streams_.err, "[%s] WARNING: Log file size limit exceeded. Console output stopped.\n",
                         now_to_second().c_str());
            std::fflush(streams_.err);
        }
        return 0;
    }
    std::fwrite(text.data(), 1, text.size(), streams_.out);
    return text.size();
}

void SizeLimitedConsoleHandler::flush() { std::fflush(streams_.out); }

void SizeLimitedConsoleHandler::close() { closed_.store(true); }

SizeLimitedFileBase::SizeLimitedFileBase(std::filesystem::path path, std::uintmax_t max_size_bytes,
                                         AsyncLoggerAdapter* adapter, ConsoleStreams streams, const char* kind)
    : BaseSizeLimitedHandler(max_size_bytes, adapter, streams), path_(std::move(path)), kind_(kind) {
    if (max_size_bytes == 0) throw std::invalid_argument("max_size_bytes must be a positive integer");
    file_ = std::fopen(path_.c_str(), "ab");
    if (!file_) {
        std::fprintf(streams_.out, "Error opening file %s: %s\n", path_.c_str(), std::strerror(errno));
        std::fflush(streams_.out);
        closed_.store(true);
    }
}

SizeLimitedFileBase::~SizeLimitedFileBase() { close(); }

std::size_t SizeLimitedFileBase::write(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (blocked() || !file_) return 0;
    std::error_code ec;
    std::uintmax_t current = std::filesystem::file_size(path_, ec);
    if (ec) current = 0;
    if (current + text.size() > *max_size_bytes_) {
        if (!warning_shown_.load()) {
            const std::string w = warning_line();
            std::fwrite(w.data(), 1, w.size(), file_);
            std::fflush(file_);
        }
        show_warning_if_needed(kind_);
        return 0;
    }
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) return 0;
    std::fflush(file_);
    return text.size();
}

void SizeLimitedFileBase::flush() {
    std::lock_guard lock(mutex_);
    if (file_) std::fflush(file_);
}

void SizeLimitedFileBase::close() {
    std::lock_guard lock(mutex_);
    closed_.store(true);
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

SizeLimitedFileHandler::SizeLimitedFileHandler(std::filesystem::path path, std::uintmax_t max_size_bytes,
                                               AsyncLoggerAdapter* adapter, ConsoleStreams streams)
    : SizeLimitedFileBase(std::move(path), max_size_bytes, adapter, streams, "File") {}

std::string SizeLimitedFileHandler::format(const LogRecord& record) const { return format_text_log_line(record); }

std::string SizeLimitedFileHandler::warning_line() const {
    return fmt::format(
        "[{}] | WARNING  | SizeLimitedFileHandler | [SIZE_LIMIT] File log file size limit ({:.1f}MB) exceeded. "
        "Discarding new log messages.\n",
        format_local_millis(std::chrono::system_clock::now(), true), limit_mb(max_size_bytes_));
}

SizeLimitedJsonHandler::SizeLimitedJsonHandler(std::filesystem::path path, std::uintmax_t max_size_bytes,
                                               AsyncLoggerAdapter* adapter, ConsoleStreams streams)
    : SizeLimitedFileBase(std::move(path), max_size_bytes, adapter, streams, "JSON") {}

std::string SizeLimitedJsonHandler::format(const LogRecord& record) const { return format_json_log_line(record); }

std::string SizeLimitedJsonHandler::warning_line() const {
    ojson w;
    w["timestamp"] = format_local_iso(std::chrono::system_clock::now());
    w["level"] = "WARNING";
    w["message"] =
        fmt::format("[SIZE_LIMIT] JSON log file size limit ({:.1f}MB) exceeded. Discarding new log messages.",
                    limit_mb(max_size_bytes_));
    w["module"] = "SizeLimitedJsonHandler";
    return w.dump() + "\n";
}

PlainFileSink::PlainFileSink(std::filesystem::path path, bool json) : path_(std::move(path)), json_(json) {
    file_ = std::fopen(path_.c_str(), "ab");
    if (!file_) std::fprintf(stdout, "Error opening file %s: %s\n", path_.c_str(), std::strerror(errno));
}

PlainFileSink::~PlainFileSink() { close(); }

void PlainFileSink::emit_record(const LogRecord& record) {
    std::string line = (json_ ? format_json_log_line(record) : format_text_log_line(record)) + "\n";
    std::lock_guard lock(mutex_);
    if (!file_) return;
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
}

void PlainFileSink::flush() {
    std::lock_guard lock(mutex_);
    if (file_) std::fflush(file_);
}

void PlainFileSink::close() {
    std::lock_guard lock(mutex_);
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

// ---------------------------------------------------------------------------

AsyncLoggerAdapter::AsyncLoggerAdapter(std::string name, std::string log_level, std::optional<AsyncConfig> config,
                                       bool structured, Options options)
    : name_(std::move(name)),
      structured_(structured),
      config_(config.value_or(AsyncConfig{})),
      options_(std::move(options)) {
    if (!parse_log_level(log_level)) throw std::invalid_argument("Level '" + log_level + "' does not exist");
    log_level_ = std::string(level_name(*parse_log_level(log_level)));
    std::filesystem::path dir = options_.logs_directory.empty() ? get_logs_directory() : options_.logs_directory;
    const std::string stamp = file_time_stamp(std::chrono::system_clock::now());
    text_path_ = dir / ("kelo_hand_hmi_" + stamp + ".log");
    json_path_ = dir / ("structured_kelohand_" + stamp + ".json");
    std::lock_guard lock(lock_);
    setup_sinks_locked();
}

AsyncLoggerAdapter::~AsyncLoggerAdapter() { close(); }

void AsyncLoggerAdapter::remove_sinks_locked() {
    auto& platform = LogPlatform::instance();
    if (!sink_ids_.empty()) platform.flush();
    for (int id : sink_ids_) platform.remove_sink(id);
    sink_ids_.clear();
    for (auto& s : size_limited_) s->close();
    size_limited_.clear();
}

void AsyncLoggerAdapter::setup_sinks_locked() {
    remove_sinks_locked();
    auto& platform = LogPlatform::instance();
    platform.set_queued(config_.enabled);
    const int level = static_cast<int>(parse_log_level(log_level_).value_or(LogLevel::Debug));
    const bool limited = config_.max_file_size_mb > 0;
    const std::uintmax_t limit = static_cast<std::uintmax_t>(config_.max_file_size_mb) * 1048576u;

    const bool colour =
        options_.console_colour.value_or(options_.streams.out && ::isatty(::fileno(options_.streams.out)));
    const LogLevel file_level = static_cast<LogLevel>(level);
    const int console_level = static_cast<int>(options_.console_level.value_or(console_log_level(file_level)));
    // Console, text file and (when structured) JSON-lines file, in that
    // order; each takes its level, and a size-limited one is kept for
    // closing.
    const auto add = [&](LogSinkPtr sink, int sink_level) {
        if (limited) size_limited_.push_back(sink);
        sink->set_level(sink_level);
        sink_ids_.push_back(platform.add_sink(std::move(sink)));
    };
    if (limited) {
        add(std::make_shared<SizeLimitedConsoleHandler>(this, options_.streams, colour), console_level);
        add(std::make_shared<SizeLimitedFileHandler>(text_path_, limit, this, options_.streams), level);
        if (structured_)
            add(std::make_shared<SizeLimitedJsonHandler>(json_path_, limit, this, options_.streams), level);
    } else {
        add(std::make_shared<StreamHandler>(
                options_.streams.out,
                [colour](const LogRecord& r) { return colour ? format_console_log_line(r) : format_text_log_line(r); }),
            console_level);
        add(std::make_shared<PlainFileSink>(text_path_, false), level);
        if (structured_) add(std::make_shared<PlainFileSink>(json_path_, true), level);
    }
    closed_ = false;
}

std::shared_ptr<PlatformLogger> AsyncLoggerAdapter::get_logger(const std::string& name) const {
    std::lock_guard lock(lock_);
    ojson bound = context_;
    if (!name.empty()) bound["name"] = name;
    return std::make_shared<PlatformLogger>(std::move(bound));
}

void AsyncLoggerAdapter::set_level(const std::string& level) {
    auto parsed = parse_log_level(level);
    if (!parsed) throw std::invalid_argument("Level '" + level + "' does not exist");
    std::lock_guard lock(lock_);
    log_level_ = std::string(level_name(*parsed));
    setup_sinks_locked();
}

void AsyncLoggerAdapter::set_level(int /*level*/) {
    std::lock_guard lock(lock_);
    setup_sinks_locked();
}

void AsyncLoggerAdapter::add_context(const ojson& values) {
    if (!values.is_object()) return;
    std::lock_guard lock(lock_);
    for (auto it = values.begin(); it != values.end(); ++it) context_[it.key()] = it.value();
}

void AsyncLoggerAdapter::configure_file_size_limit(int max_file_size_mb) {
    if (max_file_size_mb < 0) throw std::invalid_argument("max_file_size_mb must be a non-negative integer");
    std::lock_guard lock(lock_);
    config_.max_file_size_mb = max_file_size_mb;
    remove_sinks_locked();
    size_limit_exceeded_.store(false);
    setup_sinks_locked();
}

void AsyncLoggerAdapter::configure_async(std::optional<bool> enabled, std::optional<int> queue_size,
                                         std::optional<int> worker_threads,
                                         std::optional<OverflowStrategy> overflow_strategy) {
    std::lock_guard lock(lock_);
    if (enabled) config_.enabled = *enabled;
    if (queue_size) config_.queue_size = *queue_size;
    if (worker_threads) config_.worker_threads = *worker_threads;
    if (overflow_strategy) config_.overflow_strategy = *overflow_strategy;
    setup_sinks_locked();
}

void AsyncLoggerAdapter::close() {
    std::lock_guard lock(lock_);
    if (closed_) return;
    remove_sinks_locked();
    context_ = ojson::object();
    closed_ = true;
}

void AsyncLoggerAdapter::flush() { LogPlatform::instance().flush(); }

std::string AsyncLoggerAdapter::log_level() const {
    std::lock_guard lock(lock_);
    return log_level_;
}

AsyncConfig AsyncLoggerAdapter::async_config() const {
    std::lock_guard lock(lock_);
    return config_;
}

ojson AsyncLoggerAdapter::context() const {
    std::lock_guard lock(lock_);
    return context_;
}

bool AsyncLoggerAdapter::closed() const {
    std::lock_guard lock(lock_);
    return closed_;
}

std::filesystem::path AsyncLoggerAdapter::text_log_path() const { return text_path_; }
std::filesystem::path AsyncLoggerAdapter::json_log_path() const { return json_path_; }

// ---------------------------------------------------------------------------

namespace {

struct GlobalAsync {
    std::mutex mutex;
    std::shared_ptr<AsyncLoggerAdapter> adapter;
    bool failed = false;
};

// Never destroyed: loggers may be used until the very end of the process.
GlobalAsync& global_async() {
    static auto* g = new GlobalAsync();
    return *g;
}

std::shared_ptr<AsyncLoggerAdapter> build_adapter_locked(GlobalAsync& g) {
    if (!g.adapter && !g.failed) {
        try {
            g.adapter = std::make_shared<AsyncLoggerAdapter>();
        } catch (const std::filesystem::filesystem_error& e) {
            g.failed = true;
            standard_logger("kelohand_async")
                ->error(std::string("Async logger initialization failed due to file system error. "
                                    "Falling back to synchronous logger. Error: ") +
                        e.what());
        } catch (const std::exception& e) {
            g.failed = true;
            standard_logger("kelohand_async")
                ->error(std::string("Async logger initialization failed with unexpected error. "
                                    "Falling back to synchronous logger. Error: ") +
                        e.what());
        }
    }
    return g.adapter;
}

}  // namespace

LoggerPtr get_async_logger(const std::string& name) {
    auto& g = global_async();
    std::shared_ptr<AsyncLoggerAdapter> adapter;
    {
        std::lock_guard lock(g.mutex);
        adapter = build_adapter_locked(g);
    }
    if (!adapter) return standard_logger(name.empty() ? "kelohand_async" : name);
    return adapter->get_logger(name);
}

std::shared_ptr<AsyncLoggerAdapter> get_global_async_adapter() {
    auto& g = global_async();
    std::lock_guard lock(g.mutex);
    return g.adapter;
}

std::shared_ptr<AsyncLoggerAdapter> configure_global_async_logger(const AsyncLoggerSettings& settings) {
    auto& g = global_async();
    std::shared_ptr<AsyncLoggerAdapter> adapter;
    {
        std::lock_guard lock(g.mutex);
        g.failed = false;
        adapter = build_adapter_locked(g);
    }
    if (!adapter) throw std::runtime_error("asynchronous logger not available");
    if (settings.level) adapter->set_level(*settings.level);
    if (settings.async_config) {
        const auto& q = *settings.async_config;
        adapter->configure_async(q.enabled, q.queue_size, q.worker_threads, q.overflow_strategy);
    }
    if (settings.max_file_size_mb) adapter->configure_file_size_limit(*settings.max_file_size_mb);
    if (settings.context) adapter->add_context(*settings.context);
    return adapter;
}

void set_async_log_level(const std::string& level) {
    if (auto a = get_global_async_adapter()) a->set_level(level);
}

void set_async_file_size_limit(int max_file_size_mb) {
    if (max_file_size_mb < 0) throw std::invalid_argument("max_file_size_mb must be a non-negative integer");
    if (auto a = get_global_async_adapter()) a->configure_file_size_limit(max_file_size_mb);
}

void flush_async_logs() {
    if (auto a = get_global_async_adapter()) a->flush();
}

void close_async_logger() {
    std::shared_ptr<AsyncLoggerAdapter> adapter;
    {
        auto& g = global_async();
        std::lock_guard lock(g.mutex);
        adapter.swap(g.adapter);
    }
    if (adapter) {
        try {
            adapter->close();
        } catch (...) {
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}
