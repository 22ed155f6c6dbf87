/*
 * Turns level numbers, exceptions, source locations and times into the texts that records carry
 * and sinks can print. LogRecord::make fills a record for the calling thread and shortens the
 * function name; Logger::exception reads the exception being handled and passes its text to the
 * logger's own write_record. The time helpers share one conversion to local time, and those that
 * show fractions of a second compute them apart, since standard strftime has none.
 */
#include "foundation/log_record.h"

#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>
#include <typeinfo>

#include <cxxabi.h>
#include <fmt/format.h>
#include <unistd.h>

std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Info: return "INFO";
        case LogLevel::Warning: return "WARNING";
        case LogLevel::Error: return "ERROR";
        case LogLevel::Critical: return "CRITICAL";
    }
    // Reached by a number cast to LogLevel that names no level, such as 25.
    return "INFO";
}

// The match is exact after upper-casing: "warn" is found, while " info" with its leading space
// gives nullopt.
std::optional<LogLevel> parse_log_level(std::string_view name) {
    std::string up;
    for (char c : name) up.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (up == "DEBUG") return LogLevel::Debug;
    if (up == "INFO") return LogLevel::Info;
    if (up == "WARNING" || up == "WARN") return LogLevel::Warning;
    if (up == "ERROR") return LogLevel::Error;
    if (up == "CRITICAL" || up == "FATAL") return LogLevel::Critical;
    return std::nullopt;
}

LogLevel console_log_level(LogLevel floor) {
    LogLevel level = LogLevel::Info;
    if (const char* asked = std::getenv(kConsoleLogLevelVariable)) {
        if (const auto named = parse_log_level(asked)) level = *named;
    }
    // With a floor of WARNING (30), DEBUG in the variable gives 10 and the floor wins; with a
    // floor of DEBUG and no variable, INFO (20) stands.
    return static_cast<int>(level) < static_cast<int>(floor) ? floor : level;
}

std::string current_exception_text() {
    auto ep = std::current_exception();
    if (!ep) return {};
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        int status = 0;
        // typeid on a reference to a polymorphic type gives the type actually thrown, so a
        // std::runtime_error is named as such and not as std::exception.
        const char* mangled = typeid(e).name();
        char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
        std::string type = (status == 0 && demangled) ? demangled : mangled;
        std::free(demangled);
        return type + ": " + e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void Logger::exception(std::string_view message, const LogOptions& options, const Where& where) {
    // Outside a catch block this text is empty and the record is a plain ERROR.
    const std::string text = current_exception_text();
    write_record(LogLevel::Error, message, options, where, text);
}

// "void Kelo::Foo::bar(int) const" -> "Foo::bar"
std::string short_function_name(const char* full) {
    std::string_view f = full ? full : "";
    std::string owned;
    // This must come before the cut at '(', which would otherwise end the name at "(anonymous
    // namespace)".
    for (std::string_view anon : {"{anonymous}::", "(anonymous namespace)::"}) {
        for (auto pos = std::string_view(f).find(anon); pos != std::string_view::npos; pos = f.find(anon)) {
            // f may already view owned, so the new text is built in full before it replaces the
            // old.
            owned = std::string(f.substr(0, pos)) + std::string(f.substr(pos + anon.size()));
            f = owned;
        }
    }
    if (auto paren = f.find('('); paren != std::string_view::npos) f = f.substr(0, paren);
    if (auto space = f.rfind(' '); space != std::string_view::npos) f = f.substr(space + 1);
    // Keep at most the class and the function.
    auto last = f.rfind("::");
    // For "Kelo::Foo::bar", last is 9 and the search back from 8 finds 4, so the name starts at 6:
    // "Foo::bar". The test for 0 keeps last - 1 from wrapping.
    if (last != std::string_view::npos && last > 0) {
        auto before = f.rfind("::", last - 1);
        if (before != std::string_view::npos) f = f.substr(before + 2);
    }
    return std::string(f);
}

namespace {

std::tm local_tm(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm;
}

int millis_of(std::chrono::system_clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    // The remainder keeps the sign for times before the epoch: -250 becomes 750, within the three
    // digits printed.
    if (ms < 0) ms += 1000;
    return static_cast<int>(ms);
}

}  // namespace

std::string LogRecord::source() const { return fmt::format("{}:{}:{}", module, function, line); }

std::string LogRecord::level_text() const {
    switch (level) {
        case 10:
        case 20:
        case 30:
        case 40:
        case 50: return std::string(level_name(static_cast<LogLevel>(level)));
        default: return fmt::format("Level {}", level);
    }
}

std::string LogRecord::extra_text(const char* key) const {
    auto it = extra.find(key);
    if (it == extra.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

LogRecord LogRecord::make(LogLevel level, std::string_view message, const std::source_location& where,
                          std::string_view logger_name) {
    LogRecord r;
    r.time = std::chrono::system_clock::now();
    r.level = static_cast<int>(level);
    r.message = std::string(message);
    r.logger_name = std::string(logger_name);
    r.file_path = where.file_name() ? where.file_name() : "";
    r.module = std::filesystem::path(r.file_path).stem().string();
    r.function = short_function_name(where.function_name());
    r.line = static_cast<int>(where.line());
    // A hash of the standard thread id; records that come through the platform carry spdlog's own
    // thread number, so the two do not compare.
    r.thread_id = std::hash<std::thread::id>{}(std::this_thread::get_id());
    r.process_id = static_cast<int>(::getpid());
    return r;
}

double epoch_seconds_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string format_local_time(std::chrono::system_clock::time_point t, const char* strftime_format) {
    std::tm tm = local_tm(t);
    char buf[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // strftime returns 0 when the text does not fit and leaves buf undefined, so n decides what is
    // copied.
    std::size_t n = std::strftime(buf, sizeof buf, strftime_format, &tm);
#pragma GCC diagnostic pop
    return std::string(buf, n);
}

std::string format_local_millis(std::chrono::system_clock::time_point t, bool with_date) {
    return fmt::format("{}.{:03d}", format_local_time(t, with_date ? "%Y-%m-%d %H:%M:%S" : "%H:%M:%S"), millis_of(t));
}

std::string format_local_iso(std::chrono::system_clock::time_point t) {
    std::tm tm = local_tm(t);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
    if (us < 0) us += 1000000;
    char date[64];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    // The sign is printed apart, so both parts must be positive: -12600 seconds gives '-', 3 and
    // 30, hence "-03:30".
    if (off < 0) off = -off;
    return fmt::format("{}.{:06d}{}{:02d}:{:02d}", date, us, sign, off / 3600, (off % 3600) / 60);
}

std::string file_time_stamp(std::chrono::system_clock::time_point t) { return format_local_time(t, "%Y%m%d_%H%M%S"); }
