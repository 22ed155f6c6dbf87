// The process logger: which logger the HMI uses and the module-level calls
// through which modules get a logger (where log files live:
// log_directory.h, included here for the callers of both).
//
// When the stack is first loaded it picks the asynchronous logger (through an
// `AsyncLoggerBridge`) or, when KELOHAND_FORCE_STANDARD_LOGGER is "true", "1",
// "yes" or "on" (any case), the rotating-file `LoggerAdapter`. With the
// standard logger forced the whole HMI logs through it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/log_directory.h"
#include "foundation/logger.h"
#include "foundation/standard_logger.h"

class LogPanelManagerInterface;
class LogPanelAdapter;
class AsyncLoggerAdapter;

// Object that owns the process logger (AsyncLoggerBridge or LoggerAdapter).
class LoggerManager {
public:
    virtual ~LoggerManager() = default;
    virtual LoggerPtr get_logger(const std::string& name = {}) = 0;
    virtual void set_level(LogLevel level) = 0;
    virtual void set_size_limit(std::uintmax_t max_bytes, int backup_count) = 0;
    virtual std::filesystem::path file_path() const = 0;
    virtual void flush() {}
    virtual void close() = 0;
};

// The standard logger over a console and a rotating log file.
class LoggerAdapter : public LoggerManager {
public:
    explicit LoggerAdapter(std::string name = "KeloHand", LogLevel level = LogLevel::Info,
                           std::uintmax_t max_bytes = 1048576, int backup_count = 2);
    ~LoggerAdapter() override;

    LoggerPtr get_logger(const std::string& name = {}) override;
    void set_level(LogLevel level) override;
    void set_size_limit(std::uintmax_t max_bytes, int backup_count) override;
    std::filesystem::path file_path() const override;
    void flush() override;
    void remove_all_handlers();
    void close() override;

    const std::string& name() const { return name_; }
    std::uintmax_t max_bytes() const { return max_bytes_; }
    int backup_count() const { return backup_count_; }
    StandardLoggerPtr standard() const;

private:
    void add_file_handler_locked();

    mutable std::mutex mutex_;
    std::string name_;
    LogLevel level_;
    std::uintmax_t max_bytes_;
    int backup_count_;
    StandardLoggerPtr logger_;
    LogSinkPtr console_handler_;
    LogSinkPtr file_handler_;
    std::filesystem::path file_path_;
};

// The asynchronous logger with a standard fallback.
class AsyncLoggerBridge : public LoggerManager {
public:
    explicit AsyncLoggerBridge(LogPanelManagerInterface* log_panel_manager = nullptr);
    ~AsyncLoggerBridge() override;

    LoggerPtr get_logger(const std::string& name = {}) override;
    void set_level(LogLevel level) override;
    void add_context(const nlohmann::ordered_json& values);
    void set_size_limit(std::uintmax_t max_bytes, int backup_count) override;
    bool is_using_async() const;
    // async_enabled, async_available, logger_type, sdk_version, component
    nlohmann::ordered_json get_logger_info() const;
    void flush() override;
    // The log panel facade over this bridge's logger (cached after the first call).
    std::shared_ptr<LogPanelAdapter> integrate_log_panel(LogPanelManagerInterface* log_panel_manager);
    std::filesystem::path file_path() const override;
    void close() override;

private:
    void take_fallback();

    mutable std::mutex mutex_;
    LogPanelManagerInterface* log_panel_manager_ = nullptr;
    std::shared_ptr<AsyncLoggerAdapter> async_logger_;
    LoggerPtr fallback_logger_;
    bool use_async_ = false;
    std::shared_ptr<LogPanelAdapter> log_panel_facade_;
    std::filesystem::path file_path_;
};

// The process logger and its manager, chosen when the stack is first used.
LoggerPtr global_logger();
std::shared_ptr<LoggerManager> global_logger_manager();

// Without a name the process logger; with a name a plain standard logger of
// that name that does not reach the HMI's log files.
LoggerPtr get_logger(const std::string& name = {});

// The stack's current bridge.
std::shared_ptr<AsyncLoggerBridge> initialize_default_logger(LogPanelManagerInterface* log_panel_manager = nullptr);
LoggerPtr get_default_logger(const std::string& name = {});
void add_default_context(const nlohmann::ordered_json& values);
nlohmann::ordered_json get_logger_info();
void set_default_log_level(LogLevel level);
void flush_default_logs();
std::shared_ptr<LogPanelAdapter> integrate_gui_log_panel(LogPanelManagerInterface* log_panel_manager);
void close_default_logger();

// Further ways to reach the stack, offered for callers that choose for themselves.
// mode "async": the asynchronous logger; "standard": a plain standard logger; otherwise the default logger.
LoggerPtr enhanced_get_logger(const std::string& name = {}, const std::string& mode = "auto");
void set_log_level(LogLevel level);  // the stack manager's level
void set_log_size_limit(std::uintmax_t max_bytes, int backup_count);
LoggerPtr get_logger_with_async_fallback(const std::string& name = {});
std::shared_ptr<LogPanelAdapter> initialize_gui_log_panel(LogPanelManagerInterface* log_panel_manager);
LoggerPtr get_logger_for_gui(LogPanelManagerInterface* log_panel_manager);
// KELOHAND_ASYNC_LOGGER "true"/"1"/"yes"/"on" or "false"/"0"/"no"/"off"; otherwise
// true (KELOHAND_DEV_MODE, or the asynchronous logger being available).
bool should_enable_async_logger();
// False when KELOHAND_LOGGER_MIGRATION_WARNINGS is "false"/"0"/"no"/"off";
// otherwise whether KELOHAND_DEV_MODE is "true"/"1"/"yes".
bool should_show_migration_warnings();

// Whether KELOHAND_FORCE_STANDARD_LOGGER asks for the standard logger.
bool force_standard_logger_requested();
// "true", "1", "yes", "on" in any case.
bool env_flag_is_true(const char* value);

// The store's initialisation: a second bridge, the HMI's context and the
// store's logger bound to "Kelo-Hand-HMI". Returns whether it succeeded.
struct LoggerSystemResult {
    bool ok = false;
    LoggerPtr logger;
};
LoggerSystemResult initialize_async_logger_system();
void log_system_info(Logger& log);

// The log files this run is writing (the clean-up never deletes them).
std::vector<std::filesystem::path> active_log_files();

// Ends the logging stack of this process (tests; the start-up closes the
// store's manager instead). Later use builds it again.
void reset_logging_stack_for_tests();
