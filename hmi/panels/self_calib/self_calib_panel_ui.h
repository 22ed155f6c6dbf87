// The self-calibration window: pick a finger, ask the hand's main board to
// calibrate it, and watch the main board's calibration state machine (left)
// and the finger's joints' limit and cogging calibration data (right).
//
// The window builds the widgets and declares its signals; its data manager
// SelfCalibPanelManagers owns the refresh and writes the texts; its handlers
// SelfCalibPanelHandlers answer the signals. The start command and the
// main-board reads are controller operations that send nothing (the hand's
// main-board calibration entries are not part of the device description), so
// the left side stays empty unless other code fills those entries; the
// joints' values on the right are live. A separate top-level window owned by
// the main window; closing it only hides it. GUI thread.
#pragma once

#include <QMainWindow>
#include <QString>

#include <map>
#include <memory>
#include <string>

#include "panels/common/interfaces/secondary_window.h"

class QButtonGroup;
class QLabel;
class QProgressBar;
class QPushButton;
class QSplitter;
class QTextEdit;
class SocketClient;
class ObjectDictionaryAdapter;
class Hand;
class HandConnection;
class SelfCalibPanelManagers;
class SelfCalibPanelHandlers;

class SelfCalibPanelUI : public QMainWindow, public SecondaryWindow {
    Q_OBJECT

public:
    SelfCalibPanelUI(std::shared_ptr<SocketClient> client, std::shared_ptr<Hand> hand, QWidget* parent = nullptr);
    ~SelfCalibPanelUI() override;

    // "F1" to "F5" of the checked finger button; empty before the first choice.
    std::string get_selected_finger() const { return selected_finger; }

    // Replaces the text of "left" or "right"; the view stays at the bottom
    // when it was within 10 of it, else where it was. Nothing changes when the
    // text is the same.
    void set_calib_content(const QString& text, const QString& side = QStringLiteral("left"));
    // Appends a line (no line break before the first one); follows the end
    // when the view was within 10 of it.
    void add_calib_info(const QString& text, const QString& side = QStringLiteral("left"));
    void clear_content();
    // Both areas in black while what they show is live, grey otherwise.
    void set_calib_live(bool live);
    // Copies the whole left area to the clipboard.
    void copy_content();
    // The auto-calibration button's text while no calibration runs ("start
    // auto calib"); the handlers put it back when a calibration ends.
    static const QString& start_text();
    void set_auto_calib_button_text(const QString& text);
    void set_auto_calib_button_enabled(bool enabled);
    void set_progress_text(int value);
    void close_panel();

    std::shared_ptr<SocketClient> client;
    std::shared_ptr<Hand> hand;
    std::string selected_finger;
    std::shared_ptr<ObjectDictionaryAdapter> od_adapter;
    // Asked before an auto calibration starts (none: not connected); the
    // main window hands in the top panel's handlers once it has built them.
    HandConnection* hand_connection = nullptr;

    QButtonGroup* finger_button_group = nullptr;
    std::map<std::string, QPushButton*> finger_buttons;  // "F1".."F5"
    QLabel* selected_finger_label = nullptr;
    QPushButton* auto_calib_btn = nullptr;
    QProgressBar* progress_bar = nullptr;
    QSplitter* calib_splitter = nullptr;
    QTextEdit* calib_text_left = nullptr;
    QTextEdit* calib_text_right = nullptr;
    QPushButton* clear_btn = nullptr;
    QPushButton* copy_btn = nullptr;
    QPushButton* close_btn = nullptr;

    SelfCalibPanelManagers* manager = nullptr;
    SelfCalibPanelHandlers* handler = nullptr;

    // The calibration window's button shows the window; the disconnect stops
    // its refresh, which only its own button starts.
    void open_window() override;
    void close_window() override { close(); }
    void start_refresh() override {}
    void stop_refresh() override;

signals:
    void finger_selected(const QString& finger);
    void auto_calib_requested();
    void clear_requested();
    void copy_requested();
    void close_requested();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void build_widgets();
    QTextEdit* area(const QString& side) const;
};
