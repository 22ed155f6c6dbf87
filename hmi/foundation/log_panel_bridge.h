// Carries log records from any thread to the log panel's two views.
//
// `LogPanelAdapter` is the logging facade that the main window builds over the
// process logger once the log panel exists. It attaches a panel sink to the
// logging platform (or a handler to a standard logger), which turns each
// record into a category, a line and a colour and emits them as a Qt signal;
// the signal is delivered on the GUI thread, where the facade hands the line
// to the log panel's manager.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include <QObject>
#include <QPointer>
#include <QString>

#include "foundation/log_panel_manager.h"
#include "foundation/log_record.h"
#include "foundation/standard_logger.h"

// True when the process-wide asynchronous logger has hit its size limit.
bool check_global_size_limit();

// Colour name of a level number: 50+ "red", 40+ "darkred", 30+ "orange",
// 20+ "blue", 10+ "gray", below "lightgray".
QString colour_for_level(int level);

class LogPanelSignalEmitter : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void log_message(const QString& category, const QString& text, const QString& color);
};

// The size-limit warning of one panel handler, shown once.
class SizeLimitWarningMixin {
protected:
    // False when the record must be dropped; shows the warning the first time.
    bool check_and_handle_size_limit(LogPanelSignalEmitter& emitter);

private:
    std::mutex warning_lock_;
    bool warning_shown_ = false;
};

// A handler of the standard logging facility that feeds the log panel.
class LogPanelHandler : public LogSink, public SizeLimitWarningMixin {
public:
    explicit LogPanelHandler(LogPanelManagerInterface* log_panel_manager = nullptr);
    void emit_record(const LogRecord& record) override;
    LogPanelSignalEmitter& emitter() { return *emitter_; }
    void set_log_manager(LogPanelManagerInterface* manager);

private:
    std::unique_ptr<LogPanelSignalEmitter> emitter_;
    QPointer<LogPanelManagerInterface> manager_;
};

// A sink of the logging platform that feeds the log panel.
class LogPanelSink : public LogSink, public SizeLimitWarningMixin {
public:
    explicit LogPanelSink(LogPanelManagerInterface* log_panel_manager = nullptr);
    void emit_record(const LogRecord& record) override;
    LogPanelSignalEmitter& emitter() { return *emitter_; }
    int sink_id = 0;

private:
    std::unique_ptr<LogPanelSignalEmitter> emitter_;
    QPointer<LogPanelManagerInterface> manager_;
};

// Category of a record for the panel, or empty when it is not shown.
// `platform`: levels 20-29 give "INFO" (the platform sink), else "OPERATION".
QString log_panel_category(const LogRecord& record, bool platform);

class LogPanelAdapter : public Logger {
public:
    LogPanelAdapter(LoggerPtr logger, std::filesystem::path log_file_path,
                    LogPanelManagerInterface* log_manager = nullptr);
    ~LogPanelAdapter() override;

    // Applies the rules of the view names and logs through the wrapped logger:
    // `info` with a target other than "operation"/"realtime" goes to
    // "operation", `warning` and `error` with such a target to "realtime".
    void write_record(LogLevel level, std::string_view message, const LogOptions& options, const Where& where,
                      std::string_view exception_text) override;

    void set_log_manager(LogPanelManagerInterface* manager);
    LogPanelManagerInterface* log_manager() const { return log_manager_; }
    void remove_log_panel_handler();
    void close();

    LoggerPtr logger() const;
    const std::filesystem::path& log_file_path() const { return log_file_path_; }
    bool attached() const;
    bool wraps_platform_logger() const { return is_platform_; }

    // The GUI-thread end: routes a line to the manager's operation or realtime view.
    void handle_log_message(const QString& category, const QString& text, const QString& color);

private:
    mutable std::mutex mutex_;
    LoggerPtr logger_;
    std::filesystem::path log_file_path_;
    QPointer<LogPanelManagerInterface> log_manager_;
    std::unique_ptr<QObject> receiver_;
    std::shared_ptr<LogPanelHandler> log_panel_handler_;
    std::shared_ptr<LogPanelSink> log_panel_sink_;
    int sink_id_ = 0;
    bool is_platform_ = false;
};
