// The standard logger's manager, LoggerAdapter: one named standard logger
// writing to the console and to a rotating file in the logs folder, for a
// run that forces the standard logger or whose asynchronous logger failed.
// Any thread: its calls take the adapter's mutex.
#include "foundation/logger_selection.h"

#include <chrono>

#include "foundation/log_formatters.h"

namespace fs = std::filesystem;

namespace {

// The formatter is captured by value because the handler keeps the lambda long after this function
// has returned.
LogSinkPtr make_console_handler(LogLevel level) {
    LoggerFormatter formatter;
    auto h = std::make_shared<StreamHandler>(stdout, [formatter](const LogRecord& r) { return formatter.format(r); });
    h->set_level(level);
    return h;
}

}  // namespace

LoggerAdapter::LoggerAdapter(std::string name, LogLevel level, std::uintmax_t max_bytes, int backup_count)
    : name_(std::move(name)), level_(level), max_bytes_(max_bytes), backup_count_(backup_count) {
    std::lock_guard lock(mutex_);
    logger_ = standard_logger(name_);
    logger_->set_level(level_);
    // standard_logger returns one shared object per name, so handlers of an earlier adapter with
    // this name may still be attached. Without this each record would also go to them.
    logger_->remove_all_handlers();
    console_handler_ = make_console_handler(console_log_level(level_));
    logger_->add_handler(console_handler_);
    add_file_handler_locked();
}

LoggerAdapter::~LoggerAdapter() = default;

void LoggerAdapter::add_file_handler_locked() {
    file_path_ = get_logs_directory() / ("kelo_hand_hmi_" + file_time_stamp(std::chrono::system_clock::now()) + ".log");
    LoggerFormatter formatter;
    file_handler_ = std::make_shared<RotatingFileHandler>(
        file_path_, max_bytes_, backup_count_, [formatter](const LogRecord& r) { return formatter.format(r); });
    file_handler_->set_level(level_);
    logger_->add_handler(file_handler_);
}

// The name is ignored: each caller gets the one logger. After close() the result is null.
LoggerPtr LoggerAdapter::get_logger(const std::string& /*name*/) {
    std::lock_guard lock(mutex_);
    return logger_;
}

StandardLoggerPtr LoggerAdapter::standard() const {
    std::lock_guard lock(mutex_);
    return logger_;
}

void LoggerAdapter::set_level(LogLevel level) {
    std::lock_guard lock(mutex_);
    level_ = level;
    if (!logger_) return;
    logger_->set_level(level);
    // The console handler is recognised by identity and gets its own threshold from
    // console_log_level; the others take the level as given.
    for (auto& h : logger_->handlers()) h->set_level(h == console_handler_ ? console_log_level(level) : level);
}

void LoggerAdapter::set_size_limit(std::uintmax_t max_bytes, int backup_count) {
    std::lock_guard lock(mutex_);
    max_bytes_ = max_bytes;
    backup_count_ = backup_count;
    if (!logger_) return;
    if (file_handler_) {
        // Detach first, then close, since remove_handler does not close. A thread that copied the
        // handler list earlier finds the handler closed and its record is dropped. The new handler
        // gets a freshly stamped path, so file_path_ can change here.
        logger_->remove_handler(file_handler_);
        file_handler_->close();
    }
    add_file_handler_locked();
}

fs::path LoggerAdapter::file_path() const {
    std::lock_guard lock(mutex_);
    return file_path_;
}

void LoggerAdapter::flush() {
    std::lock_guard lock(mutex_);
    if (!logger_) return;
    for (auto& h : logger_->handlers()) h->flush();
}

void LoggerAdapter::remove_all_handlers() {
    std::lock_guard lock(mutex_);
    if (logger_) logger_->remove_all_handlers();
}

// The registry still holds the logger object, so pointers given out earlier stay valid but have no
// handlers. Later calls see the null logger_ and leave the handlers alone.
void LoggerAdapter::close() {
    std::lock_guard lock(mutex_);
    if (logger_) logger_->remove_all_handlers();
    logger_.reset();
    console_handler_.reset();
    file_handler_.reset();
    file_path_.clear();
}
