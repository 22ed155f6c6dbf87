// What the logging stack needs of the log panel: its two append operations.
//
// The log panel's manager implements this interface. Both operations touch
// widgets and are called on the GUI thread only; the logging stack queues
// every call from another thread to the manager's thread.
#pragma once

#include <QObject>
#include <QString>

class LogPanelManagerInterface : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~LogPanelManagerInterface() override = default;

    // Append `text` as a new line at the end of the operation view, in
    // `color` (a colour name) when one is given, and scroll to the end.
    virtual void add_operation_content(const QString& text, const QString& color = QString()) = 0;
    // The same for the realtime view.
    virtual void add_realtime_content(const QString& text, const QString& color = QString()) = 0;
};

// Appends to the operation view (realtime = false) or the realtime view of
// `manager` on the manager's thread: directly when called there, queued
// otherwise. A manager deleted before a queued call runs is skipped.
void deliver_to_log_panel(LogPanelManagerInterface* manager, bool realtime, const QString& text, const QString& color);
