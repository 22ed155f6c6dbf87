// The logging interface of the HMI.
//
// Every HMI module logs through a `Logger`: a message, its level and, as
// optional extras, the log panel view it belongs to (`log_target`,
// "operation" or "realtime") and a colour for the log panel. The source
// location of the call is taken automatically.
//
//   auto log = global_config().logger();
//   log->info("connected to hub");
//   log->warning(fmt::format("port {} lost", port), {.log_target = "realtime"});
//   log->info("done", {.color = "green"});
#pragma once

#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

// Levels by number, as the log files and the log panel rank them.
enum class LogLevel : int {
    Debug = 10,
    Info = 20,
    Warning = 30,
    Error = 40,
    Critical = 50,
};

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view level_name(LogLevel level);
// The level of a name, any case ("info", "WARNING"); "WARN" and "FATAL" too.
std::optional<LogLevel> parse_log_level(std::string_view name);

// The environment variable that lowers (or raises) the console's threshold.
inline constexpr const char* kConsoleLogLevelVariable = "KELOHAND_CONSOLE_LOG_LEVEL";
// The console's threshold for a logger at `floor`: the level that
// KELOHAND_CONSOLE_LOG_LEVEL names (e.g. DEBUG), INFO when it is unset or
// names no level, and never below `floor`. The log files keep `floor`: the
// debug lines of every connect go to the files, not to the terminal.
LogLevel console_log_level(LogLevel floor);

// Extras of one record; empty strings mean "not given".
struct LogOptions {
    std::string log_target{};  // "operation" or "realtime"
    std::string color{};       // a colour name for the log panel
};

class Logger {
public:
    virtual ~Logger() = default;

    using Where = std::source_location;

    void debug(std::string_view message, const LogOptions& options = {}, const Where& where = Where::current()) {
        write_record(LogLevel::Debug, message, options, where, {});
    }
    void info(std::string_view message, const LogOptions& options = {}, const Where& where = Where::current()) {
        write_record(LogLevel::Info, message, options, where, {});
    }
    void warning(std::string_view message, const LogOptions& options = {}, const Where& where = Where::current()) {
        write_record(LogLevel::Warning, message, options, where, {});
    }
    void error(std::string_view message, const LogOptions& options = {}, const Where& where = Where::current()) {
        write_record(LogLevel::Error, message, options, where, {});
    }
    void critical(std::string_view message, const LogOptions& options = {}, const Where& where = Where::current()) {
        write_record(LogLevel::Critical, message, options, where, {});
    }
    // ERROR with the text of the exception being handled (call it in a catch block).
    void exception(std::string_view message, const LogOptions& options = {}, const Where& where = Where::current());
    // At any level, without extras.
    void log(LogLevel level, std::string_view message, const Where& where = Where::current()) {
        write_record(level, message, {}, where, {});
    }

    // The one entry point of every logger; `exception_text` is empty unless
    // the record carries an exception.
    virtual void write_record(LogLevel level, std::string_view message, const LogOptions& options, const Where& where,
                              std::string_view exception_text) = 0;

    // Whether records of this level would be written at all.
    virtual bool is_enabled_for(LogLevel /*level*/) const { return true; }
};

using LoggerPtr = std::shared_ptr<Logger>;

// The text of the exception being handled: "Type: what()" style, or empty.
std::string current_exception_text();
