/*
 * Delivers log records to a changeable set of handlers and provides two of them, one for an open
 * stream and one for a file that rotates by size. A record passes the logger's level, then each
 * handler's own accepts test, and is formatted by the handler. Loggers come from a process-wide
 * registry by name, so level and handlers are shared by all who ask for the same name. The logger
 * and each handler have their own mutex, and the logger releases its mutex before it calls a
 * handler.
 */
#include "foundation/standard_logger.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include <fmt/format.h>

StandardLogger::StandardLogger(std::string name) : name_(std::move(name)) {}

void StandardLogger::set_level(int level) {
    std::lock_guard lock(mutex_);
    level_ = level;
}

int StandardLogger::level() const {
    std::lock_guard lock(mutex_);
    return level_;
}

// Null is ignored, and a handler already present is not added again, since it would write each
// record twice.
void StandardLogger::add_handler(LogSinkPtr handler) {
    if (!handler) return;
    std::lock_guard lock(mutex_);
    if (std::find(handlers_.begin(), handlers_.end(), handler) == handlers_.end())
        handlers_.push_back(std::move(handler));
}

// Only detaches; closing the handler is left to the caller, unlike remove_all_handlers.
void StandardLogger::remove_handler(const LogSinkPtr& handler) {
    std::lock_guard lock(mutex_);
    handlers_.erase(std::remove(handlers_.begin(), handlers_.end(), handler), handlers_.end());
}

// Returns a copy, so callers can loop over it while other threads add or remove handlers.
std::vector<LogSinkPtr> StandardLogger::handlers() const {
    std::lock_guard lock(mutex_);
    return handlers_;
}

void StandardLogger::remove_all_handlers() {
    std::vector<LogSinkPtr> old;
    {
        std::lock_guard lock(mutex_);
        old.swap(handlers_);
    }
    // Closed outside the lock, so that waiting for a handler's file does not block other users of
    // the logger.
    for (auto& h : old) h->close();
}

bool StandardLogger::is_enabled_for(LogLevel level) const { return static_cast<int>(level) >= this->level(); }

void StandardLogger::write_record(LogLevel level, std::string_view message, const LogOptions& options,
                                  const Where& where, std::string_view exception_text) {
    // Checked before the record is built to keep disabled calls cheap. handle() checks again
    // because it can also be given a record directly.
    if (!is_enabled_for(level)) return;
    LogRecord r = LogRecord::make(level, message, where, name_);
    if (!options.log_target.empty()) r.extra["log_target"] = options.log_target;
    if (!options.color.empty()) r.extra["color"] = options.color;
    r.exception = std::string(exception_text);
    handle(r);
}

void StandardLogger::handle(const LogRecord& record) {
    std::vector<LogSinkPtr> hs;
    {
        std::lock_guard lock(mutex_);
        if (record.level < level_) return;
        // The handlers run on a copy without the lock. One may therefore be closed before its
        // turn; RotatingFileHandler then drops the record.
        hs = handlers_;
    }
    if (hs.empty()) {
        // As the standard facility's last resort: WARNING and worse go to standard error.
        if (record.level >= static_cast<int>(LogLevel::Warning)) {
            std::fprintf(stderr, "%s\n", record.message.c_str());
        }
        return;
    }
    for (auto& h : hs) {
        if (!h->accepts(record)) continue;
        // Caught for each handler separately, so one that fails does not keep the record from the
        // rest.
        try {
            h->emit_record(record);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "--- Logging error ---\n%s\n", e.what());
        }
    }
}

// Creates the logger on the first request and keeps it for the life of the process. The map is not
// destroyed, so it still works during static destruction.
StandardLoggerPtr standard_logger(const std::string& name) {
    static std::mutex registry_mutex;
    static auto* registry = new std::map<std::string, StandardLoggerPtr>();
    std::lock_guard lock(registry_mutex);
    auto& slot = (*registry)[name];
    if (!slot) slot = std::make_shared<StandardLogger>(name);
    return slot;
}

StreamHandler::StreamHandler(std::FILE* stream, RecordFormat format) : stream_(stream), format_(std::move(format)) {}

void StreamHandler::emit_record(const LogRecord& record) {
    std::string line = format_(record);
    // Formatting is done before locking. The lock covers text and newline together, so lines from
    // several threads do not mix within this handler.
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fputc('\n', stream_);
    std::fflush(stream_);
}

void StreamHandler::flush() {
    std::lock_guard lock(mutex_);
    std::fflush(stream_);
}

RotatingFileHandler::RotatingFileHandler(std::filesystem::path path, std::uintmax_t max_bytes, int backup_count,
                                         RecordFormat format)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count), format_(std::move(format)) {
    std::lock_guard lock(mutex_);
    open_locked();
}

RotatingFileHandler::~RotatingFileHandler() { close(); }

// Append mode keeps what the file already holds, and size_ starts from its real size so that old
// content counts towards the limit. A failed open leaves file_ null and does not throw;
// emit_record tries again with the next record.
void RotatingFileHandler::open_locked() {
    file_ = std::fopen(path_.c_str(), "ab");
    if (!file_) {
        std::fprintf(stderr, "Error opening file %s: %s\n", path_.c_str(), std::strerror(errno));
        return;
    }
    std::error_code ec;
    auto sz = std::filesystem::file_size(path_, ec);
    size_ = ec ? 0 : sz;
}

void RotatingFileHandler::rotate_locked() {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    std::error_code ec;
    if (backup_count_ > 0) {
        auto name = [&](int i) { return std::filesystem::path(path_.string() + "." + std::to_string(i)); };
        std::filesystem::remove(name(backup_count_), ec);
        // Works from the highest number down so that no backup overwrites one not yet moved. With
        // two backups, ".2" is deleted, ".1" becomes ".2" and the current file becomes ".1".
        // Errors land in ec; if the last rename fails, the old file is reopened for appending.
        for (int i = backup_count_ - 1; i >= 1; --i) {
            if (std::filesystem::exists(name(i), ec)) std::filesystem::rename(name(i), name(i + 1), ec);
        }
        std::filesystem::rename(path_, name(1), ec);
    } else {
        // No backups: the file is begun anew.
        std::filesystem::remove(path_, ec);
    }
    open_locked();
}

void RotatingFileHandler::emit_record(const LogRecord& record) {
    std::string line = format_(record);
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    // Without this a thread still holding the handler would reopen the file after close().
    if (closed_) return;
    if (!file_) {
        open_locked();
        if (!file_) return;
    }
    // Rotates before a write that would pass the limit: with a limit of 100, 80 + 20 still fits,
    // while 90 + 20 rotates first. A limit of 0 turns rotation off. An empty file is not rotated,
    // so a line longer than the limit is written whole.
    if (max_bytes_ > 0 && size_ > 0 && size_ + line.size() > max_bytes_) rotate_locked();
    if (!file_) return;
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
    size_ += line.size();
}

void RotatingFileHandler::flush() {
    std::lock_guard lock(mutex_);
    if (file_) std::fflush(file_);
}

// May be called repeatedly; the destructor calls it again.
void RotatingFileHandler::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

// Takes effect with the next record. Lowering the count from 3 to 1 leaves existing ".2" and ".3"
// files in place, as rotation then touches only ".1".
void RotatingFileHandler::set_limits(std::uintmax_t max_bytes, int backup_count) {
    std::lock_guard lock(mutex_);
    max_bytes_ = max_bytes;
    backup_count_ = backup_count;
}
