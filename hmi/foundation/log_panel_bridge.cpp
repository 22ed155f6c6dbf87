/*
 * Shows log records as coloured lines in the log panel. The adapter attaches a sink to the logging
 * platform or a handler to a standard logger, depending on the logger it is given. Either one
 * gives a record a category, a text and a colour and emits them as a Qt signal, which the adapter
 * receives and passes to the operation or the realtime view. Records written through the adapter
 * go to the logger, not straight to the panel. Once the log size limit is exceeded, one warning is
 * emitted and later records are not shown.
 */
#include "foundation/log_panel_bridge.h"

#include <cstdio>

#include "foundation/async_logger.h"
#include "foundation/log_platform.h"

// No adapter, or an exception while asking, counts as not exceeded, so the panel keeps working
// when the limit cannot be read.
bool check_global_size_limit() {
    try {
        auto adapter = get_global_async_adapter();
        return adapter && adapter->size_limit_exceeded();
    } catch (...) {
        return false;
    }
}

// Each threshold is the lower end of a band, so levels between the standard ones take the colour
// below them: 35 gives orange, 25 blue and 5 light gray.
QString colour_for_level(int level) {
    if (level >= 50) return QStringLiteral("red");
    if (level >= 40) return QStringLiteral("darkred");
    if (level >= 30) return QStringLiteral("orange");
    if (level >= 20) return QStringLiteral("blue");
    if (level >= 10) return QStringLiteral("gray");
    return QStringLiteral("lightgray");
}

namespace {

// A "color" value attached to the record overrides the colour of its level.
QString record_colour(const LogRecord& record) {
    const std::string own = record.extra_text("color");
    return own.empty() ? colour_for_level(record.level) : QString::fromStdString(own);
}

}  // namespace

// A known target beats the level: an error aimed at "operation" goes there, and a debug record
// with a target is shown. Without one, levels under 20 give an empty category, which both
// emit_record methods take as "do not show". INFO and OPERATION differ in name only, since
// handle_log_message sends both to the operation view.
QString log_panel_category(const LogRecord& record, bool platform) {
    const std::string target = record.extra_text("log_target");
    if (target == "operation") return QStringLiteral("OPERATION");
    if (target == "realtime") return QStringLiteral("REALTIME");
    if (record.level >= 40) return QStringLiteral("ERROR");
    if (record.level >= 30) return QStringLiteral("WARNING");
    if (record.level >= 20) return platform ? QStringLiteral("INFO") : QStringLiteral("OPERATION");
    return {};
}

// Returns true when the record may be shown. After the limit is exceeded, the first caller to set
// the flag emits the warning, and every blocked call returns false.
bool SizeLimitWarningMixin::check_and_handle_size_limit(LogPanelSignalEmitter& emitter) {
    if (!check_global_size_limit()) return true;
    {
        // The lock covers only the flag and is released before the emit: a directly connected slot
        // runs inside the emit, and if it logged again it would wait for a mutex its own thread
        // holds.
        std::lock_guard lock(warning_lock_);
        if (warning_shown_) return false;
        warning_shown_ = true;
    }
    const std::string stamp = format_local_time(std::chrono::system_clock::now(), "%H:%M:%S");
    emit emitter.log_message(
        QStringLiteral("WARNING"),
        QString::fromStdString("[" + stamp +
                               "] [WARNING] Log file size limit exceeded. LOG PANEL output stopped. New messages "
                               "will not be displayed."),
        QStringLiteral("red"));
    return false;
}

LogPanelHandler::LogPanelHandler(LogPanelManagerInterface* log_panel_manager)
    : emitter_(std::make_unique<LogPanelSignalEmitter>()), manager_(log_panel_manager) {
    set_level(LogLevel::Debug);
}

void LogPanelHandler::set_log_manager(LogPanelManagerInterface* manager) { manager_ = manager; }

void LogPanelHandler::emit_record(const LogRecord& record) {
    try {
        if (!check_and_handle_size_limit(*emitter_)) return;
        const QString category = log_panel_category(record, false);
        if (category.isEmpty()) return;
        std::string file = record.file_path;
        // Keeps the part after the last slash, so "/opt/hmi/axis.cpp" is shown as "axis.cpp"; a
        // path without a slash stays whole.
        if (auto slash = file.find_last_of('/'); slash != std::string::npos) file = file.substr(slash + 1);
        const std::string text = "[" + format_local_millis(std::chrono::system_clock::now(), false) + "] [" +
                                 record.level_text() + "] " + record.message + " (" + file + ":" +
                                 std::to_string(record.line) + ")";
        emit emitter_->log_message(category, QString::fromStdString(text), record_colour(record));
    } catch (const std::exception& e) {
        // Reported on stderr, because logging the failure could lead straight back into this
        // handler.
        std::fprintf(stderr, "--- Logging error ---\n%s\n", e.what());
    }
}

LogPanelSink::LogPanelSink(LogPanelManagerInterface* log_panel_manager)
    : emitter_(std::make_unique<LogPanelSignalEmitter>()), manager_(log_panel_manager) {
    set_level(LogLevel::Debug);
}

void LogPanelSink::emit_record(const LogRecord& record) {
    try {
        if (!check_and_handle_size_limit(*emitter_)) return;
        const QString category = log_panel_category(record, true);
        if (category.isEmpty()) return;
        std::string text;
        // A time equal to the clock's epoch counts as not set, and the line then starts with the
        // level.
        if (record.time.time_since_epoch().count() != 0) {
            text = "[" + format_local_millis(record.time, false) + "] [" + record.level_text() + "] " + record.message;
        } else {
            text = "[" + record.level_text() + "] " + record.message;
        }
        emit emitter_->log_message(category, QString::fromStdString(text), record_colour(record));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error in emit_to_log_panel: %s\n", e.what());
    }
}

LogPanelAdapter::LogPanelAdapter(LoggerPtr logger, std::filesystem::path log_file_path,
                                 LogPanelManagerInterface* log_manager)
    : logger_(std::move(logger)), log_file_path_(std::move(log_file_path)), log_manager_(log_manager) {
    is_platform_ = std::dynamic_pointer_cast<PlatformLogger>(logger_) != nullptr;
    // Without a manager or a logger nothing is attached, but write_record still forwards to a
    // logger that is present.
    if (!log_manager || !logger_) return;
    // As the context object of the connections, it makes the slot run in the thread that
    // constructed the adapter. A record logged on another thread is queued until that thread's
    // event loop runs, so build the adapter on the GUI thread.
    receiver_ = std::make_unique<QObject>();
    auto on_message = [this](const QString& category, const QString& text, const QString& color) {
        handle_log_message(category, text, color);
    };
    if (is_platform_) {
        log_panel_sink_ = std::make_shared<LogPanelSink>(log_manager);
        // Connected before the sink is registered, so no record can be emitted while nobody
        // listens.
        QObject::connect(&log_panel_sink_->emitter(), &LogPanelSignalEmitter::log_message, receiver_.get(), on_message);
        try {
            sink_id_ = LogPlatform::instance().add_sink(log_panel_sink_);
            log_panel_sink_->sink_id = sink_id_;
        } catch (...) {
            // Dropping the sink makes attached() answer false; the adapter still forwards records
            // to the logger.
            log_panel_sink_.reset();
        }
    } else if (auto standard = std::dynamic_pointer_cast<StandardLogger>(logger_)) {
        log_panel_handler_ = std::make_shared<LogPanelHandler>(log_manager);
        QObject::connect(&log_panel_handler_->emitter(), &LogPanelSignalEmitter::log_message, receiver_.get(),
                         on_message);
        standard->add_handler(log_panel_handler_);
    }
}

LogPanelAdapter::~LogPanelAdapter() { remove_log_panel_handler(); }

void LogPanelAdapter::write_record(LogLevel level, std::string_view message, const LogOptions& options,
                                   const Where& where, std::string_view exception_text) {
    // A shared pointer copied under the lock keeps the logger alive for this call even if close()
    // runs meanwhile.
    LoggerPtr target = logger();
    if (!target) return;
    LogOptions o = options;
    if (!o.log_target.empty()) {
        const bool known = o.log_target == "operation" || o.log_target == "realtime";
        // Only a target that is given but unknown is replaced: "foo" becomes "operation" at Info
        // and "realtime" at Warning or Error. Other levels keep it, and an empty target stays
        // empty so that the level decides.
        if (level == LogLevel::Info && !known) o.log_target = "operation";
        if ((level == LogLevel::Warning || level == LogLevel::Error) && !known) o.log_target = "realtime";
    }
    target->write_record(level, message, o, where, exception_text);
}

// Lines are delivered through log_manager_, so the change also applies to output from the sink. It
// attaches nothing: an adapter built without a manager stays detached.
void LogPanelAdapter::set_log_manager(LogPanelManagerInterface* manager) {
    std::lock_guard lock(mutex_);
    log_manager_ = manager;
    if (log_panel_handler_) log_panel_handler_->set_log_manager(manager);
}

void LogPanelAdapter::remove_log_panel_handler() {
    std::shared_ptr<LogPanelHandler> handler;
    std::shared_ptr<LogPanelSink> sink;
    LoggerPtr logger;
    int id = 0;
    {
        std::lock_guard lock(mutex_);
        // The members are emptied under the lock and the detaching is done on the local copies. A
        // second call, such as the destructor's after close(), finds nothing left to do.
        handler.swap(log_panel_handler_);
        sink.swap(log_panel_sink_);
        id = sink_id_;
        sink_id_ = 0;
        logger = logger_;
    }
    if (sink && id) {
        try {
            // Flushed while the sink is still registered, so that it can receive what the flush
            // delivers.
            LogPlatform::instance().flush();
            LogPlatform::instance().remove_sink(id);
        } catch (...) {
        }
    }
    if (handler) {
        if (auto standard = std::dynamic_pointer_cast<StandardLogger>(logger)) standard->remove_handler(handler);
        handler->close();
    }
}

void LogPanelAdapter::close() {
    // Must come first: detaching the handler needs logger_, which is cleared below, and the call
    // takes mutex_ itself, so it cannot run under the lock.
    remove_log_panel_handler();
    std::lock_guard lock(mutex_);
    logger_.reset();
    log_manager_ = nullptr;
    log_file_path_.clear();
}

LoggerPtr LogPanelAdapter::logger() const {
    std::lock_guard lock(mutex_);
    return logger_;
}

bool LogPanelAdapter::attached() const {
    std::lock_guard lock(mutex_);
    return log_panel_handler_ != nullptr || log_panel_sink_ != nullptr;
}

void LogPanelAdapter::handle_log_message(const QString& category, const QString& text, const QString& color) {
    LogPanelManagerInterface* manager = log_manager_;
    // A line that was queued before close() or before the manager was set to null is dropped here.
    if (!manager) return;
    if (category == QLatin1String("OPERATION") || category == QLatin1String("INFO")) {
        manager->add_operation_content(text, color);
    } else if (category == QLatin1String("REALTIME") || category == QLatin1String("ERROR") ||
               category == QLatin1String("WARNING")) {
        manager->add_realtime_content(text, color);
    }
}
