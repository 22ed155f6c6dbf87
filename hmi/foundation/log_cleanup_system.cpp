// The process-wide clean-up manager and the store's calls: set up from the
// KELOHAND_LOG_* environment variables at start-up (one pass at once, then
// the scheduled ones), its status written into the log, stopped at the end.
// Any thread: the process-wide manager is behind its own mutex.
#include "foundation/log_cleanup.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "foundation/logger_selection.h"
#include "foundation/text_numbers.h"

namespace {

// The mutex guards the pointer and not the manager behind it. Callers leave with their own
// shared_ptr, so a manager replaced by configure_log_cleanup stays alive until its last holder
// lets go.
struct GlobalCleanup {
    std::mutex mutex;
    std::shared_ptr<LogCleanupManager> manager;
};

// Created on first use and never deleted, so the mutex and the pointer stay valid for code that
// runs during static destruction. The price is that the manager held here is not destroyed at
// exit; its scheduled thread has to be ended by an explicit stop.
GlobalCleanup& global_cleanup() {
    static auto* g = new GlobalCleanup();
    return *g;
}

LoggerPtr or_process_logger(LoggerPtr log) {
    if (log) return log;
    if (auto g = global_logger()) return g;
    return cleanup_logger();
}

}  // namespace

// The test and the creation share one lock, so two threads calling first together get the same
// manager. Every wrapper below goes through here, so even a status query or a stop creates a
// default manager when none is configured.
std::shared_ptr<LogCleanupManager> get_global_cleanup_manager() {
    auto& g = global_cleanup();
    std::lock_guard lock(g.mutex);
    if (!g.manager) g.manager = std::make_shared<LogCleanupManager>();
    return g.manager;
}

std::shared_ptr<LogCleanupManager> configure_log_cleanup(LogCleanupConfig config, LogCleanupManager::Options options) {
    // Built before the lock is taken: if construction throws, the previous manager stays in place
    // and keeps its schedule.
    auto manager = std::make_shared<LogCleanupManager>(std::move(config), std::move(options));
    std::shared_ptr<LogCleanupManager> old;
    {
        auto& g = global_cleanup();
        std::lock_guard lock(g.mutex);
        old = g.manager;
        g.manager = manager;
    }
    // Stopped outside the lock, so callers of get_global_cleanup_manager are not held up for as
    // long as the stop takes. The new manager's schedule is not started here; that is left to the
    // caller.
    if (old) old->stop_scheduled_cleanup();
    return manager;
}

CleanupResult perform_startup_cleanup() { return get_global_cleanup_manager()->startup_cleanup(); }
void start_scheduled_cleanup() { get_global_cleanup_manager()->start_scheduled_cleanup(); }
void stop_scheduled_cleanup() { get_global_cleanup_manager()->stop_scheduled_cleanup(); }
CleanupStatus get_cleanup_status() { return get_global_cleanup_manager()->get_cleanup_status(); }

int env_whole_number(const char* variable, int fallback) {
    const char* v = std::getenv(variable);
    if (!v) return fallback;
    const std::string text = v;
    const auto number = parse_whole_number(text, 10);
    // The range is tested before the cast, so a value such as 3000000000 ends in the exception
    // below instead of being narrowed into a 32-bit int.
    if (number && *number >= std::numeric_limits<int>::min() && *number <= std::numeric_limits<int>::max())
        return static_cast<int>(*number);
    throw std::invalid_argument(fmt::format("{} is not a whole number: '{}'", variable, text));
}

bool initialize_log_cleanup_system(LoggerPtr log, LogCleanupManager::Options options) {
    log = or_process_logger(log);
    try {
        const char* enabled = std::getenv("KELOHAND_LOG_CLEANUP_ENABLED");
        if (enabled) {
            std::string e = enabled;
            for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Compared after lower-casing, so "FALSE" and "Off" disable the clean-up too. Any
            // other text, the empty one included, leaves it enabled.
            if (e == "false" || e == "0" || e == "no" || e == "off") {
                log->info("Log cleanup disabled by environment variable");
                return false;
            }
        }
        LogCleanupConfig config;
        // A malformed variable throws here, before configure_log_cleanup, so the manager already
        // in place is left untouched and the call returns false.
        config.max_age_days = env_whole_number("KELOHAND_LOG_MAX_AGE_DAYS", 7);
        config.max_total_size_mb = env_whole_number("KELOHAND_LOG_MAX_SIZE_MB", 100);
        config.max_file_count = env_whole_number("KELOHAND_LOG_MAX_FILES", 50);
        config.cleanup_interval_hours = env_whole_number("KELOHAND_LOG_CLEANUP_INTERVAL_HOURS", 24);
        config.cleanup_on_startup = true;
        config.dry_run = false;
        // `config` is passed as a copy because its values are still needed for the log lines
        // below.
        auto manager = configure_log_cleanup(config, std::move(options));
        log->info(fmt::format("Performing startup log cleanup (max age: {} days, max size: {}MB, max files: {})",
                              config.max_age_days, config.max_total_size_mb, config.max_file_count));
        CleanupResult r = manager->startup_cleanup();
        if (r.success) {
            if (r.files_deleted_count > 0) {
                log->info(fmt::format("Startup cleanup completed: {} files deleted, {:.2f}MB freed",
                                      r.files_deleted_count, r.total_size_freed_mb));
            } else {
                log->info("Startup cleanup completed: no files needed cleanup");
            }
        } else {
            // Errors in the first pass do not end the set-up: the schedule is still started and
            // the call returns true.
            log->warning("Startup cleanup completed with errors");
        }
        manager->start_scheduled_cleanup();
        log->info(fmt::format("Log cleanup system initialized (max age: {} days, max size: {}MB, interval: {}h)",
                              config.max_age_days, config.max_total_size_mb, config.cleanup_interval_hours));
        return true;
    } catch (const std::exception& e) {
        log->error(std::string("Failed to initialize log cleanup system: ") + e.what());
        return false;
    }
}

// Does not pass a std::exception on; the caller must look at `error` before using the other
// fields, which then hold their defaults.
CleanupStatus get_log_cleanup_status(LoggerPtr log) {
    try {
        return get_cleanup_status();
    } catch (const std::exception& e) {
        CleanupStatus s;
        s.error = std::string("Failed to get cleanup status: ") + e.what();
        or_process_logger(log)->error(s.error);
        return s;
    }
}

void log_cleanup_info(LoggerPtr log) {
    log = or_process_logger(log);
    try {
        CleanupStatus s = get_log_cleanup_status(log);
        if (!s.error.empty()) {
            log->warning("Log cleanup status unavailable: " + s.error);
            return;
        }
        log->info("Log cleanup system status:");
        log->info(fmt::format("  Max age: {} days", s.config.max_age_days));
        log->info(fmt::format("  Max total size: {} MB", s.config.max_total_size_mb));
        log->info(fmt::format("  Max file count: {}", s.config.max_file_count));
        log->info(fmt::format("  Current log files: {}", s.current_status.total_files));
        log->info(fmt::format("  Current total size: {:.2f} MB", s.current_status.total_size_mb));
        log->info(fmt::format("  Files pending cleanup: {}", s.files_pending_cleanup));
        log->info(fmt::format("  Scheduled cleanup active: {}", s.scheduled_cleanup_active ? "True" : "False"));
        if (s.current_status.needs_cleanup) {
            std::string reasons;
            // The separator is added once the text is non-empty, so two reasons "a" and "b" give
            // "a, b".
            for (const auto& r : s.current_status.reasons) reasons += (reasons.empty() ? "" : ", ") + r;
            log->warning("Cleanup needed: " + reasons);
        }
    } catch (const std::exception& e) {
        log->warning(std::string("Failed to log cleanup info: ") + e.what());
    }
}

// The manager stays registered after the stop, so its status can still be asked for.
bool stop_log_cleanup_system(LoggerPtr log) {
    log = or_process_logger(log);
    try {
        stop_scheduled_cleanup();
        log->info("Log cleanup system stopped");
        return true;
    } catch (const std::exception& e) {
        log->error(std::string("Failed to stop log cleanup system: ") + e.what());
        return false;
    }
}
