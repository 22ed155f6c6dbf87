// The process logger: which of the two loggers the stack selects when it is
// first used (the asynchronous logger's bridge or the standard logger's
// adapter, logger_adapter.cpp), the bridge with its standard fallback and
// the module-level calls that reach the selected one. Any thread; the
// stack's state is behind its one recursive mutex.
#include "foundation/logger_selection.h"

#include <cstdlib>
#include <system_error>

#include <unistd.h>

#include "foundation/async_logger.h"
#include "foundation/log_formatters.h"
#include "foundation/log_panel_bridge.h"

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSdkVersion = "1.5.1";

std::string now_stamp() { return file_time_stamp(std::chrono::system_clock::now()); }

// The logging stack's own state; never destroyed.
struct Stack {
    // Recursive because select_locked builds an AsyncLoggerBridge while holding it, and that
    // constructor's take_fallback locks it again on the same thread. A plain mutex would deadlock
    // there.
    std::recursive_mutex mutex;
    bool selected = false;
    LoggerPtr global_logger;
    std::shared_ptr<LoggerManager> global_manager;
    std::shared_ptr<AsyncLoggerBridge> bridge;
};

Stack& stack() {
    static auto* s = new Stack();
    return *s;
}

// The caller holds s.mutex. The flag is set before anything is built, so a call that comes back
// here on the same thread returns at once instead of building a second logger.
void select_locked(Stack& s) {
    if (s.selected) return;
    s.selected = true;
    try {
        if (force_standard_logger_requested()) {
            // 10485760 bytes is 10 * 1024 * 1024, with two rotated backups kept beside the current
            // file.
            auto adapter = std::make_shared<LoggerAdapter>("KeloHand", LogLevel::Debug, 10485760, 2);
            s.global_logger = adapter->get_logger();
            s.global_manager = adapter;
            s.global_logger->warning("Using standard logger (async disabled or not available)");
        } else {
            auto bridge = std::make_shared<AsyncLoggerBridge>();
            // The bridge is stored both as the current bridge and, below, as the manager.
            // initialize_default_logger later replaces only the first of these.
            s.bridge = bridge;
            s.global_logger = bridge->get_logger("KeloHand");
            s.global_manager = bridge;
            s.global_logger->info("Async logger initialized as default for KeloHand SDK");
        }
    } catch (const std::exception& e) {
        // Reported with printf because no logger can be relied on at this point.
        std::printf("Failed to initialize default logger, using standard fallback: %s\n", e.what());
        auto adapter = std::make_shared<LoggerAdapter>("KeloHand", LogLevel::Debug, 10485760, 2);
        s.global_logger = adapter->get_logger();
        s.global_manager = adapter;
        s.global_logger->warning("Using standard logger (async disabled or not available)");
    }
}

Stack& selected_stack() {
    auto& s = stack();
    std::lock_guard lock(s.mutex);
    select_locked(s);
    return s;
}

}  // namespace

// Null and empty text give false. The comparison is on the whole text: "YES" becomes "yes" and is
// true, while " yes" with a leading blank is false. The cast to unsigned char is needed because
// std::tolower is undefined for negative char values.
bool env_flag_is_true(const char* value) {
    if (!value) return false;
    std::string v;
    for (const char* p = value; *p; ++p) v.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*p))));
    return v == "true" || v == "1" || v == "yes" || v == "on";
}

// Read from the environment at each call, not cached, so select_locked and a bridge built later
// each ask again.
bool force_standard_logger_requested() { return env_flag_is_true(std::getenv("KELOHAND_FORCE_STANDARD_LOGGER")); }

// ---------------------------------------------------------------------------
// AsyncLoggerBridge

AsyncLoggerBridge::AsyncLoggerBridge(LogPanelManagerInterface* log_panel_manager)
    : log_panel_manager_(log_panel_manager) {
    // A second bridge built by initialize_default_logger in a forced run comes through here and
    // takes over the logger that select_locked has already made.
    if (force_standard_logger_requested()) {
        take_fallback();
        return;
    }
    try {
        AsyncLoggerSettings settings;
        settings.level = "DEBUG";
        settings.async_config = AsyncLoggerSettings::Queueing{true, 2000, 4, OverflowStrategy::BLOCK};
        settings.max_file_size_mb = 10;
        auto adapter = configure_global_async_logger(settings);
        add_global_context({{"sdk_version", kSdkVersion},
                            {"component", "kelohand-sdk"},
                            {"architecture", "async-default"},
                            {"logger_type", "structured"}});
        // Set only after configuring and adding the context have succeeded, so a throw before this
        // line leaves the members at their defaults.
        async_logger_ = adapter;
        use_async_ = true;
        // The file the asynchronous logger really writes.
        file_path_ = adapter->text_log_path();
        adapter->get_logger()->info("Async logger initialized successfully as default");
    } catch (const std::exception& e) {
        std::printf("Failed to initialize async logger, falling back to standard logger: %s\n", e.what());
        // The exception may come from the log call that ends the try block, when the asynchronous
        // members are already set. They are undone before the fallback is chosen, and
        // take_fallback then replaces file_path_.
        async_logger_.reset();
        use_async_ = false;
        take_fallback();
    }
}

AsyncLoggerBridge::~AsyncLoggerBridge() = default;

// Chooses fallback_logger_ and file_path_. If the process already has a logger, the bridge shares
// it. During the first selection the stack's pointers are still null, because select_locked
// assigns them after this constructor returns, so the bridge makes its own "kelohand_fallback"
// logger, which select_locked then adopts as the process logger.
void AsyncLoggerBridge::take_fallback() {
    LoggerPtr existing;
    std::shared_ptr<LoggerManager> manager;
    {
        auto& s = stack();
        // The lock covers just the two copies; the shared pointers keep the objects alive once it
        // is released.
        std::lock_guard lock(s.mutex);
        existing = s.global_logger;
        manager = s.global_manager;
    }
    try {
        if (existing) {
            fallback_logger_ = existing;
        } else {
            auto fallback = standard_logger("kelohand_fallback");
            fallback->set_level(LogLevel::Info);
            // The registry returns the same object for this name each time, so a second bridge may
            // find the handler already there. Adding another would print each record twice.
            if (fallback->handlers().empty()) {
                auto h = std::make_shared<StreamHandler>(
                    stderr, [](const LogRecord& r) { return r.level_text() + " - " + r.message; });
                fallback->add_handler(h);
            }
            fallback_logger_ = fallback;
        }
    } catch (const std::exception& e) {
        std::printf("Failed to initialize fallback logger: %s\n", e.what());
        // No handler is added to this one, so StandardLogger::handle sends it to standard error,
        // from WARNING upwards.
        fallback_logger_ = standard_logger("kelohand_emergency_fallback");
    }
    use_async_ = false;
    // The manager's path is the file the shared logger writes to. It can be empty, as after
    // LoggerAdapter::close, and then a stamped name in the logs folder is used instead.
    fs::path manager_path = (manager && manager.get() != this) ? manager->file_path() : fs::path();
    file_path_ = !manager_path.empty() ? manager_path
                                       : get_logs_directory() / ("kelo_hand_hmi_fallback_" + now_stamp() + ".log");
    if (fallback_logger_) fallback_logger_->warning("Using fallback standard logger (async not available)");
}

// The name matters only in asynchronous mode; the fallback is one logger for all names.
LoggerPtr AsyncLoggerBridge::get_logger(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (use_async_ && async_logger_) return async_logger_->get_logger(name);
    if (fallback_logger_) return fallback_logger_;
    // The leading :: is required. Without it the call would find this member again and try to lock
    // mutex_ a second time.
    return ::get_logger(name);
}

// Failures are swallowed, so a level change cannot throw into the caller. The cast gives null for
// a missing fallback or one that is not a StandardLogger, and that part is then skipped. All
// handlers of the fallback get the same level, the console's included.
void AsyncLoggerBridge::set_level(LogLevel level) {
    std::lock_guard lock(mutex_);
    try {
        if (use_async_ && async_logger_) async_logger_->set_level(std::string(level_name(level)));
        if (auto standard = std::dynamic_pointer_cast<StandardLogger>(fallback_logger_)) {
            standard->set_level(level);
            for (auto& h : standard->handlers()) h->set_level(level);
        }
    } catch (...) {
    }
}

void AsyncLoggerBridge::add_context(const ojson& values) {
    std::lock_guard lock(mutex_);
    if (use_async_) add_global_context(values);
}

// Has no effect in asynchronous mode. In fallback mode the stack's manager does the work if it is
// another object, which for a LoggerAdapter means a new file handler. The comparison with this
// matters: calling itself would lock mutex_ twice. Otherwise the limits are changed in place on
// the rotating handlers.
void AsyncLoggerBridge::set_size_limit(std::uintmax_t max_bytes, int backup_count) {
    std::lock_guard lock(mutex_);
    if (use_async_) return;
    auto manager = global_logger_manager();
    if (manager && manager.get() != this) {
        manager->set_size_limit(max_bytes, backup_count);
        return;
    }
    if (auto standard = std::dynamic_pointer_cast<StandardLogger>(fallback_logger_)) {
        for (auto& h : standard->handlers())
            if (auto r = std::dynamic_pointer_cast<RotatingFileHandler>(h)) r->set_limits(max_bytes, backup_count);
    }
}

bool AsyncLoggerBridge::is_using_async() const {
    std::lock_guard lock(mutex_);
    return use_async_;
}

ojson AsyncLoggerBridge::get_logger_info() const {
    std::lock_guard lock(mutex_);
    return ojson{{"async_enabled", use_async_},
                 {"async_available", true},
                 {"logger_type", use_async_ ? "async" : "standard"},
                 {"sdk_version", kSdkVersion},
                 {"component", "kelohand-sdk"}};
}

// The pointers are copied under the lock and flushed outside it, so a slow flush does not hold up
// get_logger on other threads.
void AsyncLoggerBridge::flush() {
    std::shared_ptr<AsyncLoggerAdapter> adapter;
    LoggerPtr fallback;
    {
        std::lock_guard lock(mutex_);
        adapter = use_async_ ? async_logger_ : nullptr;
        fallback = fallback_logger_;
    }
    if (adapter) adapter->flush();
    if (auto standard = std::dynamic_pointer_cast<StandardLogger>(fallback))
        for (auto& h : standard->handlers()) h->flush();
}

// The first non-null panel manager is kept, and once a facade exists a later call returns it
// whatever manager is passed. Null means there is no logger or the facade could not be built. That
// failure is not cached, so the next call tries again.
std::shared_ptr<LogPanelAdapter> AsyncLoggerBridge::integrate_log_panel(LogPanelManagerInterface* log_panel_manager) {
    std::lock_guard lock(mutex_);
    if (!log_panel_manager_) log_panel_manager_ = log_panel_manager;
    if (log_panel_facade_) return log_panel_facade_;
    // The explicit LoggerPtr gives both branches of the conditional the same type.
    LoggerPtr logger = (use_async_ && async_logger_) ? LoggerPtr(async_logger_->get_logger()) : fallback_logger_;
    if (!logger) return nullptr;
    try {
        fs::path path = file_path_;
        if (path.empty()) path = get_logs_directory() / ("kelo_hand_hmi_" + now_stamp() + ".log");
        log_panel_facade_ = std::make_shared<LogPanelAdapter>(logger, path, log_panel_manager_);
    } catch (...) {
        return nullptr;
    }
    return log_panel_facade_;
}

fs::path AsyncLoggerBridge::file_path() const {
    std::lock_guard lock(mutex_);
    return file_path_;
}

// The facade is swapped out, so a second call finds none and integrate_log_panel can build a new
// one. The panel handler is removed while the asynchronous logger is still open. The fallback
// logger is left alone because it may be the process logger, which the stack's manager closes.
void AsyncLoggerBridge::close() {
    std::shared_ptr<LogPanelAdapter> facade;
    std::shared_ptr<AsyncLoggerAdapter> adapter;
    {
        std::lock_guard lock(mutex_);
        facade.swap(log_panel_facade_);
        if (use_async_) adapter = async_logger_;
    }
    try {
        if (facade) facade->remove_log_panel_handler();
        if (adapter) adapter->close();
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------
// Module-level calls

LoggerPtr global_logger() { return selected_stack().global_logger; }

// Selects the logger on first use, so merely asking for the manager can create log files.
std::shared_ptr<LoggerManager> global_logger_manager() { return selected_stack().global_manager; }

LoggerPtr get_logger(const std::string& name) {
    if (name.empty()) return global_logger();
    // One object per name: "KeloHand" gives the very logger that LoggerAdapter writes through when
    // that adapter was selected.
    return standard_logger(name);
}

// The selection must come first, so that a bridge that has to fall back finds the process logger
// and its file path. Only s.bridge is replaced; global_manager stays the one first selected. From
// then on set_default_log_level and set_log_level act on different objects.
std::shared_ptr<AsyncLoggerBridge> initialize_default_logger(LogPanelManagerInterface* log_panel_manager) {
    selected_stack();
    auto bridge = std::make_shared<AsyncLoggerBridge>(log_panel_manager);
    auto& s = stack();
    std::lock_guard lock(s.mutex);
    s.bridge = bridge;
    return bridge;
}

namespace {
// Does not trigger the selection. Null before the first use, and in a forced standard run until
// initialize_default_logger has been called.
std::shared_ptr<AsyncLoggerBridge> current_bridge() {
    auto& s = stack();
    std::lock_guard lock(s.mutex);
    return s.bridge;
}
}  // namespace

LoggerPtr get_default_logger(const std::string& name) {
    auto bridge = current_bridge();
    // On a fresh asynchronous process this builds two bridges: selected_stack makes the first,
    // which remains the manager, and initialize_default_logger makes the second, which becomes the
    // current one.
    if (!bridge) bridge = initialize_default_logger();
    return bridge->get_logger(name);
}

// Does nothing without a bridge or when the bridge is on its fallback.
void add_default_context(const ojson& values) {
    if (auto bridge = current_bridge()) bridge->add_context(values);
}

ojson get_logger_info() {
    if (auto bridge = current_bridge()) return bridge->get_logger_info();
    return ojson{{"async_enabled", false}, {"logger_type", "not_initialized"}};
}

void set_default_log_level(LogLevel level) {
    if (auto bridge = current_bridge()) bridge->set_level(level);
}

void flush_default_logs() {
    if (auto bridge = current_bridge()) bridge->flush();
}

std::shared_ptr<LogPanelAdapter> integrate_gui_log_panel(LogPanelManagerInterface* log_panel_manager) {
    auto bridge = current_bridge();
    return bridge ? bridge->integrate_log_panel(log_panel_manager) : nullptr;
}

// The closed bridge stays in the stack and is still returned by later calls.
void close_default_logger() {
    if (auto bridge = current_bridge()) bridge->close();
}

LoggerPtr enhanced_get_logger(const std::string& name, const std::string& mode) {
    if (mode == "async") return get_async_logger(name);
    // An empty name is replaced because get_logger would otherwise return the process logger, not
    // a named one.
    if (mode == "standard") return get_logger(name.empty() ? "KeloHand" : name);
    return get_default_logger(name);
}

// Goes to the stack's manager and selects it if necessary, whereas set_default_log_level acts on
// the current bridge and does nothing without one.
void set_log_level(LogLevel level) {
    if (auto manager = global_logger_manager()) manager->set_level(level);
}

void set_log_size_limit(std::uintmax_t max_bytes, int backup_count) {
    if (auto manager = global_logger_manager()) manager->set_size_limit(max_bytes, backup_count);
}

LoggerPtr get_logger_with_async_fallback(const std::string& name) {
    try {
        return get_default_logger(name);
    } catch (const std::exception&) {
        return get_logger(name);
    }
}

// The panel manager is passed twice without harm: a bridge built here already has it and ignores
// the second.
std::shared_ptr<LogPanelAdapter> initialize_gui_log_panel(LogPanelManagerInterface* log_panel_manager) {
    if (!current_bridge()) initialize_default_logger(log_panel_manager);
    return integrate_gui_log_panel(log_panel_manager);
}

LoggerPtr get_logger_for_gui(LogPanelManagerInterface* log_panel_manager) {
    if (auto facade = initialize_gui_log_panel(log_panel_manager)) return facade;
    return global_logger();
}

namespace {
// An unset variable and an empty one both give "", which is neither a true nor a false word, so
// the caller's default applies.
std::string lower_env(const char* name) {
    const char* v = std::getenv(name);
    std::string out = v ? v : "";
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}
bool is_false_word(const std::string& v) { return v == "false" || v == "0" || v == "no" || v == "off"; }
// Unlike the other switches, "on" is not accepted here.
bool dev_mode() {
    const std::string v = lower_env("KELOHAND_DEV_MODE");
    return v == "true" || v == "1" || v == "yes";
}
}  // namespace

// Only a false word turns this off: "OFF" gives false, while an unset variable or a text such as
// "maybe" gives true.
bool should_enable_async_logger() {
    const std::string v = lower_env("KELOHAND_ASYNC_LOGGER");
    if (v == "true" || v == "1" || v == "yes" || v == "on") return true;
    if (is_false_word(v)) return false;
    return dev_mode() || true;  // the asynchronous logger is always built in
}

bool should_show_migration_warnings() {
    if (is_false_word(lower_env("KELOHAND_LOGGER_MIGRATION_WARNINGS"))) return false;
    return dev_mode();
}

LoggerSystemResult initialize_async_logger_system() {
    LoggerSystemResult result;
    try {
        auto bridge = initialize_default_logger();
        // The context is added before the first message through this logger is written.
        add_default_context(
            {{"sdk_version", kSdkVersion}, {"component", "Kelo-Hand-HMI"}, {"architecture", "async-default-logger"}});
        // On the fallback the name is ignored and this is the shared logger.
        result.logger = bridge->get_logger("Kelo-Hand-HMI");
        result.logger->info("Default logger system initialized successfully");
        result.logger->info("Logger system info: " + get_logger_info().dump());
        result.ok = true;
    } catch (const std::exception& e) {
        const std::string text = std::string("Failed to initialize default logger: ") + e.what();
        if (auto log = global_logger()) {
            log->error(text);
        } else {
            std::printf("%s\n", text.c_str());
        }
        // The logger may already be set when a later step throws, so callers must test ok and not
        // the pointer.
        result.ok = false;
    }
    return result;
}

void log_system_info(Logger& log) {
    try {
        auto bridge = current_bridge();
        if (bridge && bridge->is_using_async()) {
            log.info("Async logger is active and working as default");
        } else if (bridge) {
            log.info("Async logger available but not in use");
        } else {
            log.info("Using standard logger (async not available)");
        }
    } catch (const std::exception& e) {
        log.warning(std::string("Failed to log system info: ") + e.what());
    }
}

// Reads stack() directly, so asking for the files does not create a logger. A path can appear more
// than once: when the manager is also the current bridge, its path is added twice, and the
// asynchronous adapter's text log may repeat it. Empty paths, as from a closed LoggerAdapter, are
// removed at the end.
std::vector<fs::path> active_log_files() {
    std::vector<fs::path> files;
    auto& s = stack();
    std::shared_ptr<LoggerManager> manager;
    std::shared_ptr<AsyncLoggerBridge> bridge;
    {
        std::lock_guard lock(s.mutex);
        manager = s.global_manager;
        bridge = s.bridge;
    }
    if (manager) files.push_back(manager->file_path());
    if (bridge) files.push_back(bridge->file_path());
    if (auto adapter = get_global_async_adapter(); adapter && !adapter->closed()) {
        files.push_back(adapter->text_log_path());
        files.push_back(adapter->json_log_path());
    }
    std::erase_if(files, [](const fs::path& p) { return p.empty(); });
    return files;
}

// The pointers are taken out under the lock and closed outside it. Clearing selected makes the
// next use build a new logger. Bridge and manager may be the same object, which is then closed
// twice; the second time its facade is already gone.
void reset_logging_stack_for_tests() {
    auto& s = stack();
    std::shared_ptr<LoggerManager> manager;
    std::shared_ptr<AsyncLoggerBridge> bridge;
    {
        std::lock_guard lock(s.mutex);
        manager.swap(s.global_manager);
        bridge.swap(s.bridge);
        s.global_logger.reset();
        s.selected = false;
    }
    if (bridge) bridge->close();
    if (manager) manager->close();
    close_async_logger();
}
