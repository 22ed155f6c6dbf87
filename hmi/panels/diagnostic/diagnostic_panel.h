// The diagnostics window: the link statistics that the hand keeps, for one
// finger at a time (the main board's counters of its link to that finger,
// the main board's own counters and the finger's four joints' counters), as
// one plain-text readout refreshed automatically or by hand, cleared and
// copied to the clipboard.
//
// The widget class of the window's three: it builds the widgets, declares
// the signals and builds DiagnosticPanelManagers (timers, reads, the
// readout) and DiagnosticPanelHandlers (the slots). The top panel builds it
// through its window factory and opens it and starts and stops its reads as
// a SecondaryWindow. GUI thread.
#pragma once

#include <QString>

#include <map>
#include <memory>

#include "panels/common/widgets/panel_window.h"
#include "panels/common/interfaces/secondary_window.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class SocketClient;
class Hand;
class DiagnosticPanelManagers;
class DiagnosticPanelHandlers;

class DiagnosticPanel : public PanelWindow, public SecondaryWindow {
    Q_OBJECT
public:
    DiagnosticPanel(std::shared_ptr<SocketClient> client, std::shared_ptr<Hand> hand, QWidget* parent = nullptr);
    ~DiagnosticPanel() override;

    // Replaces the readout; a reader at the end (within 10 steps) follows
    // the end, anyone else keeps their place.
    void set_diagnostic_content(const QString& text);
    // Empties the readout (its placeholder shows again).
    void clear_content();
    // Copies the whole readout to the clipboard, leaving nothing selected.
    void copy_content();

    std::shared_ptr<SocketClient> client;
    std::shared_ptr<Hand> hand;
    QString current_finger = QStringLiteral("F1");
    int diagnostic_timer_interval = 250;  // ms, the read pass

    std::map<QString, QPushButton*> finger_buttons;
    QLabel* current_finger_label = nullptr;
    QLabel* refresh_label = nullptr;
    QPushButton* auto_refresh_btn = nullptr;
    QPlainTextEdit* diagnostic_text = nullptr;
    QPushButton* refresh_btn = nullptr;
    QPushButton* clear_btn = nullptr;
    QPushButton* copy_btn = nullptr;
    QPushButton* close_btn = nullptr;

    DiagnosticPanelManagers* manager = nullptr;
    DiagnosticPanelHandlers* handler = nullptr;

    // The top panel's button opens the window, the main window's close
    // closes it; the connection starts and stops the read timer
    // (diagnostic_timer).
    void open_window() override { show(); }
    void close_window() override { close(); }
    void start_refresh() override;
    void stop_refresh() override;

signals:
    void finger_selected(const QString& finger);
    void auto_refresh_toggled(bool checked);
    void refresh_requested();
    void clear_requested();
    void copy_requested();

protected:
    // Every show renders the readout once.
    void on_shown() override;
    // Closing (Escape too) ends the reads and the rendering; a running
    // handshake goes on.
    void on_closed() override;

private:
    void build_widgets();
};
