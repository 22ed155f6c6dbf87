// The log panel's handlers: the export of the current log file, started
// from either area's context menu. GUI thread.
#pragma once

#include <QObject>

class LogPanel;
class LogPanelManagers;

class LogPanelHandlers : public QObject {
    Q_OBJECT
public:
    // Connects the panel's export request; a child of the panel.
    LogPanelHandlers(LogPanel* panel, LogPanelManagers* manager);

    // Exports the current log file (the one the installed logger writes),
    // reporting the outcome in a box.
    void export_all_content();

    LogPanel* panel;
    LogPanelManagers* manager;
};
