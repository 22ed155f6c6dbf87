/*
 * A record makes a round trip through spdlog: LogPlatform::log packs its extras as JSON in front
 * of the message, and FanoutSink unpacks that text and gives the rebuilt record to dispatch, which
 * calls the registered sinks. The async and the direct spdlog logger share one FanoutSink, so both
 * routes end in the same place. flush sends a numbered marker down the queue and waits until the
 * worker meets it. One mutex guards the sink map and the queue switch, another the marker
 * counters; records reach the sinks with neither held.
 */
#include "foundation/log_platform.h"

#include <cstdio>
#include <cstdlib>

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

using ojson = nlohmann::ordered_json;

namespace {

// Keys of the carried extras that are the record's own fields.
constexpr const char* kLevelKey =
    "\x01"
    "level";
constexpr const char* kLoggerKey =
    "\x01"
    "logger";
constexpr const char* kExceptionKey =
    "\x01"
    "exception";
constexpr const char* kBarrierKey =
    "\x01"
    "barrier";
// Between the carried extras and the message; JSON text never holds it raw.
constexpr char kSeparator = '\x1e';

// Rounds down to a level spdlog knows, so 25 becomes info and 35 warn; the exact number travels in
// the extras instead.
spdlog::level::level_enum to_spdlog(int level) {
    if (level >= 50) return spdlog::level::critical;
    if (level >= 40) return spdlog::level::err;
    if (level >= 30) return spdlog::level::warn;
    if (level >= 20) return spdlog::level::info;
    if (level >= 10) return spdlog::level::debug;
    return spdlog::level::trace;
}

// spdlog carries each record's text through its queue; the platform puts the
// record's extras, as compact JSON, in front of the message.
std::string carry(const std::string& extras, std::string_view message) {
    std::string text;
    text.reserve(extras.size() + 1 + message.size());
    text += extras;
    text += kSeparator;
    text += message;
    return text;
}

class FanoutSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit FanoutSink(LogPlatform* platform) : platform_(platform) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string_view payload(msg.payload.data(), msg.payload.size());
        std::string_view message = payload;
        ojson carried = ojson::object();
        if (auto sep = payload.find(kSeparator); sep != std::string_view::npos) {
            // With exceptions off, bad JSON gives a discarded value, which the next check turns
            // into an empty object; the record then goes out at level 20.
            carried = ojson::parse(payload.substr(0, sep), nullptr, false);
            if (!carried.is_object()) carried = ojson::object();
            message = payload.substr(sep + 1);
        }
        if (auto b = carried.find(kBarrierKey); b != carried.end()) {
            platform_->barrier_reached(b->get<std::uint64_t>());
            return;
        }
        LogRecord r;
        r.time = msg.time;
        r.message = std::string(message);
        r.level = carried.value(kLevelKey, 20);
        r.logger_name = carried.value(kLoggerKey, std::string());
        r.exception = carried.value(kExceptionKey, std::string());
        carried.erase(kLevelKey);
        carried.erase(kLoggerKey);
        carried.erase(kExceptionKey);
        r.extra = std::move(carried);
        r.file_path = msg.source.filename ? msg.source.filename : "";
        r.function = short_function_name(msg.source.funcname);
        r.line = msg.source.line;
        if (auto slash = r.file_path.find_last_of('/'); slash != std::string::npos) {
            r.module = r.file_path.substr(slash + 1);
        } else {
            r.module = r.file_path;
        }
        if (auto dot = r.module.rfind('.'); dot != std::string::npos) r.module.resize(dot);
        r.thread_id = msg.thread_id;
        r.process_id = static_cast<int>(::getpid());
        platform_->dispatch(r);
    }
    void flush_() override {}

private:
    LogPlatform* platform_;
};

}  // namespace

LogPlatform& LogPlatform::instance() {
    // Never destroyed, so that loggers work until the very end of the process;
    // what is still queued at exit is written first.
    static LogPlatform* platform = [] {
        auto* p = new LogPlatform();
        std::atexit([] { LogPlatform::instance().flush(std::chrono::milliseconds(2000)); });
        return p;
    }();
    return *platform;
}

LogPlatform::LogPlatform() {
    // One worker keeps the records in order; a full queue blocks the caller.
    pool_ = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    auto fanout = std::make_shared<FanoutSink>(this);
    async_ = std::make_shared<spdlog::async_logger>("platform", fanout, pool_, spdlog::async_overflow_policy::block);
    direct_ = std::make_shared<spdlog::logger>("platform", fanout);
    for (auto& l : {async_, direct_}) {
        // spdlog's default level, info, would drop debug records before the sinks' own thresholds
        // are asked.
        l->set_level(spdlog::level::trace);
        l->set_error_handler([](const std::string& e) { std::fprintf(stderr, "logging error: %s\n", e.c_str()); });
    }
}

LogPlatform::~LogPlatform() {
    flush(std::chrono::milliseconds(2000));
    // While the queue drains, the worker still calls dispatch, which needs the sinks and mutex_.
    // So the pool goes first and the lock is taken only afterwards: held during the join, it could
    // block the worker for good.
    async_.reset();
    direct_.reset();
    pool_.reset();  // joins the worker after the queue is drained
    std::lock_guard lock(mutex_);
    for (auto& [id, sink] : sinks_) sink->close();
    sinks_.clear();
}

int LogPlatform::add_sink(LogSinkPtr sink) {
    std::lock_guard lock(mutex_);
    // Ids start at 1 and are not reused, so a stale id cannot remove a later sink, and 0 is never
    // a valid id.
    int id = next_id_++;
    sinks_.emplace(id, std::move(sink));
    return id;
}

bool LogPlatform::remove_sink(int id) {
    std::lock_guard lock(mutex_);
    // A dispatch that has already copied its targets keeps the sink alive and may still write to
    // it after this returns.
    return sinks_.erase(id) > 0;
}

void LogPlatform::remove_all_sinks() {
    std::lock_guard lock(mutex_);
    sinks_.clear();
}

std::size_t LogPlatform::sink_count() const {
    std::lock_guard lock(mutex_);
    return sinks_.size();
}

void LogPlatform::set_queued(bool queued) {
    std::lock_guard lock(mutex_);
    queued_ = queued;
}

bool LogPlatform::queued() const {
    std::lock_guard lock(mutex_);
    return queued_;
}

void LogPlatform::log(const LogRecord& record, const std::source_location& where) {
    ojson carried = record.extra.is_object() ? record.extra : ojson::object();
    carried[kLevelKey] = record.level;
    if (!record.logger_name.empty()) carried[kLoggerKey] = record.logger_name;
    if (!record.exception.empty()) carried[kExceptionKey] = record.exception;
    // Invalid UTF-8 in the extras or exception text becomes the replacement character instead of
    // throwing; the message stays outside the JSON and keeps its bytes.
    const std::string text = carried.dump(-1, ' ', false, ojson::error_handler_t::replace);
    spdlog::source_loc loc(where.file_name(), static_cast<int>(where.line()), where.function_name());
    std::shared_ptr<spdlog::logger> target;
    bool queued;
    {
        // Only the choice is made under the lock. Logging with it held would hang: the direct
        // route takes mutex_ again in dispatch, and the async one can wait on a full queue that
        // the worker cannot empty without mutex_.
        std::lock_guard lock(mutex_);
        queued = queued_;
        target = queued ? async_ : direct_;
    }
    if (!target) return;
    try {
        const std::string payload = carry(text, record.message);
        target->log(record.time, loc, to_spdlog(record.level), spdlog::string_view_t(payload.data(), payload.size()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "logging error: %s\n", e.what());
    }
}

void LogPlatform::dispatch(const LogRecord& record) {
    std::vector<LogSinkPtr> targets;
    {
        std::lock_guard lock(mutex_);
        targets.reserve(sinks_.size());
        // Copying lets a sink add or remove sinks while it runs; the map's order calls them in the
        // order they were added.
        for (auto& [id, sink] : sinks_) targets.push_back(sink);
    }
    for (auto& sink : targets) {
        if (!sink->accepts(record)) continue;
        try {
            sink->emit_record(record);
        } catch (const std::exception& e) {
            // A failing sink must not stop the others.
            std::fprintf(stderr, "logging sink error: %s\n", e.what());
        }
    }
}

void LogPlatform::barrier_reached(std::uint64_t number) {
    {
        std::lock_guard lock(barrier_mutex_);
        // Two flushes may queue their markers out of order. If 2 arrives before 1, the count stays
        // at 2, which also releases the waiter for 1: its records were queued before number 1 was
        // drawn.
        if (number > barrier_done_) barrier_done_ = number;
    }
    barrier_cv_.notify_all();
}

bool LogPlatform::flush(std::chrono::milliseconds timeout) {
    bool done = true;
    std::shared_ptr<spdlog::logger> target;
    {
        std::lock_guard lock(mutex_);
        // A direct record is written by the time log() returns, so a marker is posted only while
        // queueing is on.
        if (queued_) target = async_;
    }
    if (target) {
        std::uint64_t number;
        {
            std::lock_guard lock(barrier_mutex_);
            number = ++barrier_posted_;
        }
        ojson carried = {{kBarrierKey, number}};
        const std::string text = carried.dump();
        const std::string payload = carry(text, {});
        target->log(std::chrono::system_clock::now(), spdlog::source_loc{}, spdlog::level::critical,
                    spdlog::string_view_t(payload.data(), payload.size()));
        std::unique_lock lock(barrier_mutex_);
        // Called from a sink on the worker thread, this would wait out its timeout, since the
        // marker sits behind the record being written. After a timeout the sinks are flushed all
        // the same and the result is false.
        done = barrier_cv_.wait_for(lock, timeout, [&] { return barrier_done_ >= number; });
    }
    std::vector<LogSinkPtr> targets;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, sink] : sinks_) targets.push_back(sink);
    }
    for (auto& sink : targets) sink->flush();
    return done;
}

// The platform is kept as a bare pointer, so one passed in must outlive this logger and those
// bound from it.
PlatformLogger::PlatformLogger(ojson bound, LogPlatform* platform)
    : bound_(bound.is_object() ? std::move(bound) : ojson::object()),
      platform_(platform ? platform : &LogPlatform::instance()) {}

void PlatformLogger::write_record(LogLevel level, std::string_view message, const LogOptions& options,
                                  const Where& where, std::string_view exception_text) {
    LogRecord r;
    r.time = std::chrono::system_clock::now();
    r.level = static_cast<int>(level);
    r.message = std::string(message);
    r.extra = bound_;
    if (!options.log_target.empty()) r.extra["log_target"] = options.log_target;
    if (!options.color.empty()) r.extra["color"] = options.color;
    r.exception = std::string(exception_text);
    platform_->log(r, where);
}

std::shared_ptr<PlatformLogger> PlatformLogger::bind(const ojson& values) const {
    // Works on a copy: {a: 1} bound with {a: 2, b: 3} gives {a: 2, b: 3}, while this logger keeps
    // {a: 1}.
    ojson merged = bound_;
    if (values.is_object())
        for (auto it = values.begin(); it != values.end(); ++it) merged[it.key()] = it.value();
    return std::make_shared<PlatformLogger>(std::move(merged), platform_);
}
