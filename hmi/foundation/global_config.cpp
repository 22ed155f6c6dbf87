/*
 * Builds the process-wide store at its first use and decides the language it starts in. The
 * constructor's order matters: the locale gives the language, the early logger stands in until the
 * asynchronous system supplies its own, and the log clean-up starts only when logging came up.
 * After that the logger, its manager, the panel manager and the scope flag are reached under one
 * mutex. A replacement locale reader affects the store's start-up language only if it is set
 * before the first global_config() call.
 */
#include "foundation/global_config.h"

#include <cstdlib>
#include <stdexcept>

#include "foundation/log_cleanup.h"
#include "foundation/logger_selection.h"

namespace {

// Allocated once and never freed, so it stays usable while other statics are being destroyed.
std::mutex& reader_mutex() {
    static auto* m = new std::mutex();
    return *m;
}
LocaleReader& reader_override() {
    static auto* r = new LocaleReader();
    return *r;
}

// The caller's reader goes first, then the override, then the platform's. A copy is returned so
// that the reader runs after the lock is released.
LocaleReader active_reader(const LocaleReader& given) {
    if (given) return given;
    std::lock_guard lock(reader_mutex());
    if (reader_override()) return reader_override();
    return read_system_locale;
}

}  // namespace

SystemLocale read_system_locale() {
    SystemLocale locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"}) {
        const char* v = std::getenv(name);
        if (v && *v) {
            std::string text = v;
            if (std::string_view(name) == "LANGUAGE") text = text.substr(0, text.find(':'));
            // These name no language, so the search goes on: LC_ALL=C with LANG=zh_CN.UTF-8 gives
            // "zh_CN.UTF-8".
            if (text == "C" || text == "POSIX" || text.starts_with("C.")) continue;
            locale.name = text;
            break;
        }
    }
    return locale;
}

void set_locale_reader(LocaleReader reader) {
    std::lock_guard lock(reader_mutex());
    reader_override() = std::move(reader);
}

std::string get_system_language(const LocaleReader& reader, Logger* log) {
    try {
        const SystemLocale locale = active_reader(reader)();
        if (locale.name && !locale.name->empty()) return locale.name->starts_with("zh") ? "zh_CN" : "en_US";
        if (locale.windows_lcid) return *locale.windows_lcid == 2052 ? "zh_CN" : "en_US";
        return "en_US";
    } catch (const std::exception& e) {
        if (log) log->error(std::string("Failed to detect system language: ") + e.what());
        return "en_US";
    }
}

std::string get_default_language(const LocaleReader& reader, Logger* log) {
    const std::string language = get_system_language(reader, log);
    return (language == "zh_CN" || language == "en_US") ? language : "zh_CN";
}

// Nothing called from here may use global_config() or hmi_log(): that would re-enter the
// initialisation of the static that is still being built.
GlobalConfig::GlobalConfig() {
    // 1. the constants are set by their declarations.
    // 2. the language texts in the start-up language.
    LoggerPtr early = global_logger();
    default_language_ = get_default_language({}, early.get());
    language_formatter_.set_language(default_language_);
    // 3. the process logger and its manager.
    logger_ = early;
    logger_manager_ = global_logger_manager();
    // 4. the logging system.
    LoggerSystemResult logging = initialize_async_logger_system();
    logger_system_initialized_ = logging.ok;
    if (logging.ok && logging.logger) {
        logger_ = logging.logger;
        log_system_info(*logger_);
    }
    // 5. the log clean-up.
    if (logger_system_initialized_) {
        log_cleanup_system_initialized_ = initialize_log_cleanup_system();
        if (log_cleanup_system_initialized_) log_cleanup_info();
    }
}

LoggerPtr GlobalConfig::logger() const {
    std::lock_guard lock(mutex_);
    return logger_;
}

void GlobalConfig::update_global_logger(LoggerPtr logger) {
    std::lock_guard lock(mutex_);
    logger_ = std::move(logger);
}

std::shared_ptr<LoggerManager> GlobalConfig::logger_manager() const {
    std::lock_guard lock(mutex_);
    return logger_manager_;
}

void GlobalConfig::set_ui_log_manager(LogPanelManagerInterface* manager) {
    std::lock_guard lock(mutex_);
    ui_log_manager_ = manager;
}

// The QPointer turns null when the panel manager is destroyed, so callers must test the result at
// each use.
LogPanelManagerInterface* GlobalConfig::get_ui_log_manager() const {
    std::lock_guard lock(mutex_);
    return ui_log_manager_.data();
}

bool GlobalConfig::Scope_start() const {
    std::lock_guard lock(mutex_);
    return scope_start_;
}

void GlobalConfig::set_Scope_start(bool on) {
    std::lock_guard lock(mutex_);
    scope_start_ = on;
}

GlobalConfig& global_config() {
    // Never destroyed: modules may log until the very end of the process.
    static GlobalConfig* store = new GlobalConfig();
    return *store;
}

LoggerPtr hmi_log() { return global_config().logger(); }
