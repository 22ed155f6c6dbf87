// The hub's one process-wide logger: one line per call on standard output,
//   [HH:MM:SS.mmm] [LEVEL] message
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace Kelohub_Core::Utility {

enum class Log_Level : std::uint8_t { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3, FATAL = 4 };

class Logger {
public:
    // The process's logger, made on first use: threshold INFO, standard output.
    static Logger& instance();

    // The level's five-character text: "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL".
    static std::string_view level_to_string(Log_Level level);

    // The line prefix "[HH:MM:SS.mmm] [LEVEL] " for a time point, in local time.
    static std::string prefix(Log_Level level, std::chrono::system_clock::time_point when);

    Log_Level threshold() const { return static_cast<Log_Level>(threshold_.load(std::memory_order_relaxed)); }
    void set_threshold(Log_Level level) {
        threshold_.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
    }
    bool enabled(Log_Level level) const {
        return static_cast<std::uint8_t>(level) >= threshold_.load(std::memory_order_relaxed);
    }

    // One line at `level`; file and line name the call site and are not printed.
    template <typename... Parts>
    void log(Log_Level level, const char* file, int line, Parts&&... parts) {
        (void)file;
        (void)line;
        if (!enabled(level)) return;
        write_line(level, compose(std::forward<Parts>(parts)...));
    }

    // One line at ERROR; file, line and function are not printed.
    template <typename... Parts>
    void log_error(const char* file, int line, const char* function, Parts&&... parts) {
        (void)file;
        (void)line;
        (void)function;
        if (!enabled(Log_Level::ERROR)) return;
        write_line(Log_Level::ERROR, compose(std::forward<Parts>(parts)...));
    }

    // Writes one complete line (prefix, message, newline) with a single write
    // and flushes, so lines of different threads never mix and nothing stays
    // buffered when the output is a pipe.
    void write_line(Log_Level level, std::string_view message);

    // Redirects the output (tests); nullptr restores standard output.
    void set_output(std::ostream* out);

private:
    Logger();

    template <typename... Parts>
    static std::string compose(Parts&&... parts) {
        std::ostringstream s;
        s << std::dec;
        (s << ... << printable(std::forward<Parts>(parts)));
        return std::move(s).str();
    }

    // Byte-sized integers are numbers here, not characters.
    template <typename T>
    static decltype(auto) printable(T&& v) {
        using U = std::remove_cv_t<std::remove_reference_t<T>>;
        if constexpr (std::is_same_v<U, std::uint8_t> || std::is_same_v<U, std::int8_t>)
            return static_cast<int>(v);
        else
            return std::forward<T>(v);
    }

    std::atomic<std::uint8_t> threshold_{static_cast<std::uint8_t>(Log_Level::INFO)};
    std::ostream* out_;
    std::mutex write_mutex_;
};

// Sets the threshold of the process's logger.
void set_log_level(Log_Level level);

}  // namespace Kelohub_Core::Utility

// Call-site helpers: KELO_LOG(Log_Level::INFO, "Serial port [", name, "] opened!")
#define KELO_LOG(level, ...) ::Kelohub_Core::Utility::Logger::instance().log((level), __FILE__, __LINE__, __VA_ARGS__)
#define KELO_LOG_ERROR(...) \
    ::Kelohub_Core::Utility::Logger::instance().log_error(__FILE__, __LINE__, __func__, __VA_ARGS__)
