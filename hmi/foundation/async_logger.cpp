// The asynchronous logger's adapter: it sets up the logging platform's
// sinks (console, text file and, when structured, the JSON-lines file; size
// limited or plain, async_logger_sinks.cpp) for one run's pair of log files
// and changes them when the level, the limit or the queueing changes; and
// the process-wide adapter that the module-level calls reach. Any thread:
// the adapter's calls take its lock, the process-wide one its own mutex.
#include "foundation/async_logger.h"

#include <unistd.h>

#include <stdexcept>

#include "foundation/log_directory.h"
#include "foundation/standard_logger.h"

using ojson = nlohmann::ordered_json;

// A value outside the three enumerators leaves the switch and reads as "block", the name of the
// default strategy.
std::string overflow_strategy_name(OverflowStrategy s) {
    switch (s) {
        case OverflowStrategy::BLOCK: return "block";
        case OverflowStrategy::DROP: return "drop";
        case OverflowStrategy::BATCH: return "batch";
    }
    return "block";
}

AsyncLoggerAdapter::AsyncLoggerAdapter(std::string name, std::string log_level, std::optional<AsyncConfig> config,
                                       bool structured, Options options)
    : name_(std::move(name)),
      structured_(structured),
      config_(config.value_or(AsyncConfig{})),
      options_(std::move(options)) {
    // The level is checked before the paths are built and the sinks are set up, so an unknown name
    // throws with nothing registered at the platform.
    if (!parse_log_level(log_level)) throw std::invalid_argument("Level '" + log_level + "' does not exist");
    log_level_ = std::string(level_name(*parse_log_level(log_level)));
    std::filesystem::path dir = options_.logs_directory.empty() ? get_logs_directory() : options_.logs_directory;
    // One time stamp serves both names, so the text and JSON files of a run can be matched. The
    // paths are set only here; each later sink setup uses the same two.
    const std::string stamp = file_time_stamp(std::chrono::system_clock::now());
    text_path_ = dir / ("kelo_hand_hmi_" + stamp + ".log");
    json_path_ = dir / ("structured_kelohand_" + stamp + ".json");
    std::lock_guard lock(lock_);
    setup_sinks_locked();
}

// After an explicit close() this does nothing. Otherwise it takes the sinks off the platform
// before the adapter goes, which matters because the size-limited ones hold a bare pointer to it.
AsyncLoggerAdapter::~AsyncLoggerAdapter() { close(); }

// The caller holds lock_. Queued records are flushed while the sinks are still registered, then
// the sinks are removed, and only then are the size-limited ones closed; closing earlier would
// lose records still in the queue. With both lists empty it does nothing, so a repeated call is
// harmless.
void AsyncLoggerAdapter::remove_sinks_locked() {
    auto& platform = LogPlatform::instance();
    if (!sink_ids_.empty()) platform.flush();
    for (int id : sink_ids_) platform.remove_sink(id);
    sink_ids_.clear();
    for (auto& s : size_limited_) s->close();
    size_limited_.clear();
}

// The caller holds lock_. Builds the whole set of sinks afresh from config_, log_level_ and
// options_, so a setting takes effect by being stored first and this being called after.
void AsyncLoggerAdapter::setup_sinks_locked() {
    remove_sinks_locked();
    auto& platform = LogPlatform::instance();
    platform.set_queued(config_.enabled);
    const int level = static_cast<int>(parse_log_level(log_level_).value_or(LogLevel::Debug));
    const bool limited = config_.max_file_size_mb > 0;
    // Widened before multiplying: 1 gives 1048576 bytes, and 4096 gives 4294967296, which would
    // wrap to 0 in 32 bits. With 0 the plain sinks are used and the limit is not read.
    const std::uintmax_t limit = static_cast<std::uintmax_t>(config_.max_file_size_mb) * 1048576u;

    // An explicit option wins. Otherwise the stream must exist and be a terminal; the null test
    // comes first because fileno needs a valid stream.
    const bool colour =
        options_.console_colour.value_or(options_.streams.out && ::isatty(::fileno(options_.streams.out)));
    const LogLevel file_level = static_cast<LogLevel>(level);
    const int console_level = static_cast<int>(options_.console_level.value_or(console_log_level(file_level)));
    // Console, text file and (when structured) JSON-lines file, in that
    // order; each takes its level, and a size-limited one is kept for
    // closing.
    const auto add = [&](LogSinkPtr sink, int sink_level) {
        // Copied before the move below, which leaves `sink` empty. The level is set before the
        // platform gets the sink, so no record meets it with another threshold.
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
    // Any setup opens the adapter again, so changing the level, limit or queueing after close()
    // brings the sinks back.
    closed_ = false;
}

// The logger gets its own copy of the context: a later add_context reaches only loggers fetched
// after it. A given name replaces a "name" key of the context.
std::shared_ptr<PlatformLogger> AsyncLoggerAdapter::get_logger(const std::string& name) const {
    std::lock_guard lock(lock_);
    ojson bound = context_;
    if (!name.empty()) bound["name"] = name;
    return std::make_shared<PlatformLogger>(std::move(bound));
}

// An unknown name throws before anything changes. The sinks are rebuilt because the file and
// console thresholds both derive from the level; a size limit already marked as exceeded stays
// marked.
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

// Merges top-level keys: {"a":1,"b":2} with {"b":3} becomes {"a":1,"b":3}. A nested object is
// replaced whole, and a value that is not an object is ignored.
void AsyncLoggerAdapter::add_context(const ojson& values) {
    if (!values.is_object()) return;
    std::lock_guard lock(lock_);
    for (auto it = values.begin(); it != values.end(); ++it) context_[it.key()] = it.value();
}

void AsyncLoggerAdapter::configure_file_size_limit(int max_file_size_mb) {
    if (max_file_size_mb < 0) throw std::invalid_argument("max_file_size_mb must be a non-negative integer");
    std::lock_guard lock(lock_);
    config_.max_file_size_mb = max_file_size_mb;
    // The old sinks go first because their final flush can still reach the old limit and set the
    // flag. Clearing it afterwards lets the new sinks start unblocked; the removal inside the
    // setup then finds nothing to do.
    remove_sinks_locked();
    size_limit_exceeded_.store(false);
    setup_sinks_locked();
}

// An empty argument keeps the current value. The sinks are rebuilt even when all are empty.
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
    // Loggers fetched after closing carry no earlier context, even if a later setup opens the
    // sinks again.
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

// The mutex guards both fields. `failed` remembers an unsuccessful build, so later calls go
// straight to the fallback instead of trying and reporting again.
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

// The caller holds g.mutex, so only one thread builds. Errors of the constructor end here as one
// logged line and a null result.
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

// Builds the adapter on first use. The local pointer keeps it alive after the mutex is released,
// even if close_async_logger runs meanwhile.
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

// Never builds: the result is null before first use, after a failed build and after closing, and
// the calls below then do nothing.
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
        // Allows a new attempt after an earlier failure. If that fails too, this function throws,
        // where get_async_logger would fall back.
        g.failed = false;
        adapter = build_adapter_locked(g);
    }
    if (!adapter) throw std::runtime_error("asynchronous logger not available");
    // Settings are applied one by one, so a negative size throws with the level and queueing
    // already changed.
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
    // Checked here as well, so a negative size throws even when there is no adapter to refuse it.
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
        // Taken out under the mutex but closed outside it, so other threads are not held up by the
        // final flush. The next get_async_logger call builds a new adapter.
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
