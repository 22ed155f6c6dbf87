// The asynchronous logger's sinks and their line formats: the console, text
// file and JSON-lines file sinks that hold the byte limit (the first to reach
// it stops all log output until the limit is configured again) and the plain
// file sink for a run without a limit. They run on the logging platform's
// worker thread, or on the thread that logs while queueing is off.
#include "foundation/async_logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

using ojson = nlohmann::ordered_json;

namespace {

// The thresholds are tested from the highest down, so the first match wins: 45 gets plain red, 50
// and above bold red, and a level below 20 blue.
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

// The level is padded to eight columns, so "INFO" gets four blanks and the fields after it line
// up. The result has no line feed; whoever writes the line adds it.
std::string format_text_log_line(const LogRecord& r) {
    return fmt::format("{} | {:<8} | {} | {}", format_local_millis(r.time, true), r.level_text(), r.source(),
                       r.message);
}

// The same columns as the text line. The level's colour is used for both the level and the
// message, and every coloured piece ends with a reset so that no colour runs into the separators
// or the next line.
std::string format_console_log_line(const LogRecord& r) {
    const char* c = level_colour(r.level);
    return fmt::format("\033[32m{}\033[0m | {}{:<8}\033[0m | \033[36m{}\033[0m | {}{}\033[0m",
                       format_local_millis(r.time, true), c, r.level_text(), r.source(), c, r.message);
}

std::string format_json_log_line(const LogRecord& r) {
    // The ordered type writes keys in the order of insertion, so moving an assignment below
    // changes the layout of the output line.
    ojson record;
    if (r.exception.empty()) {
        record["exception"] = nullptr;
    } else {
        std::string type = r.exception, value;
        // Only the first ": " splits: "ValueError: bad: x" gives type "ValueError" and value "bad:
        // x". Without the separator the whole text is the type and the value stays empty.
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
    // The line feed inside "text" is escaped by the dump, so the record still takes a single line
    // of the file.
    ojson line = {{"text", r.message + "\n"}, {"record", std::move(record)}};
    // An indent of -1 gives the compact one-line form that a JSON-lines file needs. With the
    // replace handler, invalid UTF-8 in a message becomes the replacement character; the default
    // handler would throw and the line would be lost.
    return line.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

BaseSizeLimitedHandler::BaseSizeLimitedHandler(std::optional<std::uintmax_t> max_size_bytes,
                                               AsyncLoggerAdapter* adapter, ConsoleStreams streams)
    : max_size_bytes_(max_size_bytes), adapter_(adapter), streams_(streams) {}

// A sink stops for its own closing or for the flag on the adapter, which another sink may have
// raised. The adapter may be null, and then only the sink's own state counts.
bool BaseSizeLimitedHandler::blocked() const { return closed_.load() || (adapter_ && adapter_->size_limit_exceeded()); }

// The line feed is added before the write, so it counts towards the byte limit. Formatting happens
// before write() takes the mutex.
void BaseSizeLimitedHandler::emit_record(const LogRecord& record) { write(format(record) + "\n"); }

void BaseSizeLimitedHandler::show_warning_if_needed(const char* kind) {
    // The exchange tests and sets in one step, so the notice is printed once even when several
    // threads get here together.
    if (warning_shown_.exchange(true)) return;
    std::string what = max_size_bytes_
                           ? fmt::format("{} log file size limit ({:.1f}MB) exceeded.", kind, limit_mb(max_size_bytes_))
                           : std::string("Global log file size limit exceeded.");
    std::fprintf(streams_.out, "[%s] WARNING: %s Discarding new log messages.\n", now_to_second().c_str(),
                 what.c_str());
    std::fflush(streams_.out);
    // Raising the adapter's flag is what turns one file's limit into a stop for the other sinks,
    // which read it through the same adapter.
    if (adapter_) adapter_->mark_size_limit_exceeded();
}

// The console has no limit of its own, hence the nullopt; it obeys the flag that the file sinks
// raise.
SizeLimitedConsoleHandler::SizeLimitedConsoleHandler(AsyncLoggerAdapter* adapter, ConsoleStreams streams, bool colour)
    : BaseSizeLimitedHandler(std::nullopt, adapter, streams), colour_(colour) {}

std::string SizeLimitedConsoleHandler::format(const LogRecord& record) const {
    return colour_ ? format_console_log_line(record) : format_text_log_line(record);
}

// Returns the number of bytes taken, or 0 when the text is dropped because the sink is closed or
// the limit was reached.
std::size_t SizeLimitedConsoleHandler::write(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (closed_.load()) return 0;
    if (adapter_ && adapter_->size_limit_exceeded()) {
        // Tested and set under the mutex, so the error stream gets one notice however many records
        // are dropped afterwards.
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

// Only marks the sink as closed. The streams were handed in by the caller and stay open.
void SizeLimitedConsoleHandler::close() { closed_.store(true); }

SizeLimitedFileBase::SizeLimitedFileBase(std::filesystem::path path, std::uintmax_t max_size_bytes,
                                         AsyncLoggerAdapter* adapter, ConsoleStreams streams, const char* kind)
    : BaseSizeLimitedHandler(max_size_bytes, adapter, streams), path_(std::move(path)), kind_(kind) {
    // Thrown before the file is opened, so a refused limit creates no file and leaves no handle
    // behind.
    if (max_size_bytes == 0) throw std::invalid_argument("max_size_bytes must be a positive integer");
    // Append mode keeps what an earlier run wrote, and those bytes count towards the limit because
    // write() measures the file itself.
    file_ = std::fopen(path_.c_str(), "ab");
    if (!file_) {
        std::fprintf(streams_.out, "Error opening file %s: %s\n", path_.c_str(), std::strerror(errno));
        std::fflush(streams_.out);
        // After a failed open the object still exists, but blocked() is true and each write
        // returns 0.
        closed_.store(true);
    }
}

// Closing a second time here, after an explicit close(), does nothing because file_ is null by
// then.
SizeLimitedFileBase::~SizeLimitedFileBase() { close(); }

std::size_t SizeLimitedFileBase::write(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (blocked() || !file_) return 0;
    std::error_code ec;
    // The size is read from the disk for each record. That is exact only because every accepted
    // write ends with a flush; without it, bytes still in the stream's buffer would be missed. If
    // the size can't be read, the file counts as empty and logging goes on.
    std::uintmax_t current = std::filesystem::file_size(path_, ec);
    if (ec) current = 0;
    // A record is taken whole or not at all. With a limit of 1000 and 950 bytes present, 50 more
    // bytes fit exactly and 51 are refused.
    if (current + text.size() > *max_size_bytes_) {
        // The file's own warning must come before the console one, which sets warning_shown_. It
        // is written past the limit, so the file may end slightly larger than configured.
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
    // The lock lets a write in progress finish before the stream is closed, and the null pointer
    // keeps later calls away from it.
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

// Brings its own line feed because it is written straight to the file, without passing through
// emit_record().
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

// This object is flatter than a record line: "level" is a plain string and there is no "record"
// object, so a reader of the file must accept both shapes.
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
    // A failed open is reported once here; file_ stays null and later records are dropped.
    if (!file_) std::fprintf(stdout, "Error opening file %s: %s\n", path_.c_str(), std::strerror(errno));
}

PlainFileSink::~PlainFileSink() { close(); }

void PlainFileSink::emit_record(const LogRecord& record) {
    // Formatted outside the lock, so the mutex is held only for the write and its flush.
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
