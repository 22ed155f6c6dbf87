// The log panel's data manager: the entry of every log line. The logging
// stack calls its two append operations from any thread; a call on the GUI
// thread is performed at once, a call from another thread is queued to the
// GUI thread and performed there in the order that thread made its calls.
// It also copies the current log file to a file the user picks.
#pragma once

#include <QString>

#include "foundation/log_panel_manager.h"

class LogPanel;

class LogPanelManagers : public LogPanelManagerInterface {
    Q_OBJECT
public:
    // The outcome of an export: success, and the written path (success) or
    // the source path (most failures; empty when there was nothing to copy
    // or the user cancelled).
    struct ExportResult {
        bool ok = false;
        QString path;
    };

    // Lives on the panel's (the GUI) thread, as the panel's child.
    explicit LogPanelManagers(LogPanel* panel);

    // Any thread.
    void add_realtime_content(const QString& text, const QString& color = QString()) override;
    void add_operation_content(const QString& text, const QString& color = QString()) override;

    // GUI thread.
    QString get_realtime_content() const;
    QString get_operation_content() const;
    // Asks for a target file and writes a three-line header, an empty line
    // and the text of `file_path` there (UTF-8, no byte-order mark).
    ExportResult export_log_file(const QString& file_path);

    LogPanel* panel;

private:
    // Performs `add` on the panel now (GUI thread) or queues it there (any other thread).
    void append(void (LogPanel::*add)(const QString&, const QString&), const QString& text, const QString& color);
};
