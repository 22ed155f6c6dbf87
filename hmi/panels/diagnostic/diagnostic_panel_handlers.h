// The diagnostics window's slots: finger selection, the auto-refresh
// button, manual refresh, clear and copy. GUI thread.
#pragma once

#include <QObject>
#include <QString>

#include <memory>

class SocketClient;
class Hand;
class DiagnosticPanel;
class DiagnosticPanelManagers;

class DiagnosticPanelHandlers : public QObject {
    Q_OBJECT
public:
    // Connects the slots and renders the readout once.
    DiagnosticPanelHandlers(DiagnosticPanel* panel, DiagnosticPanelManagers* manager,
                            std::shared_ptr<SocketClient> client, std::shared_ptr<Hand> hand);

    void on_finger_selected(const QString& finger);
    void toggle_auto_refresh();
    void refresh_diagnostic_data();
    void clear_content();
    void copy_content();

private:
    DiagnosticPanel* panel_;
    DiagnosticPanelManagers* manager_;
    std::shared_ptr<SocketClient> client_;
    std::shared_ptr<Hand> hand_;
};
