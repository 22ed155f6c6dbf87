// The calibration window: the calibration state of all twenty joints at once
// (motor, limit and cogging calibration and the factory calibration in one
// coloured line, the three calibration error words, the two position limits
// as angles), and below it a selection grid with buttons that start a motor,
// limit or cogging calibration or switch cogging compensation on or off for
// every selected joint, and per joint the calibration current and the two
// soft limits (per cent of the travel) that the finger panel's slider keeps
// to.
//
// The window builds the widgets and declares its signals; its data manager
// CalibPanelManagers refreshes the status area every 100 ms; its handlers
// CalibPanelHandlers answer the signals. Inside the window a joint is keyed
// "F{f}_joint_{j}" (calibration widget key), not "F{f}J{j}". A separate
// top-level window owned by the main window; closing it only hides it. It
// offers the top panel its opening, its re-labelling and the
// self-calibration window's refresh (CalibPanelPeer). GUI thread.
#pragma once

#include <QMainWindow>
#include <QString>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "panels/common/widgets/field_refusal.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/interfaces/top_panel_peers.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSplitter;
class ErrorTooltipLabel;
class SocketClient;
class ObjectDictionary;
class ObjectDictionaryAdapter;
class Hand;
class HandConnection;
class JointSoftLimits;
class SecondaryWindow;
class CalibPanelManagers;
class CalibPanelHandlers;

class CalibPanelUI : public QMainWindow, public CalibPanelPeer {
    Q_OBJECT

public:
    CalibPanelUI(SecondaryWindow* self_calib_panel, std::shared_ptr<SocketClient> client, std::shared_ptr<Hand> hand,
                 std::shared_ptr<ObjectDictionary> od, std::shared_ptr<ObjectDictionaryAdapter> od_adapter,
                 JointSoftLimits* fingers_panel, QWidget* parent = nullptr);
    ~CalibPanelUI() override;

    // "F{f}_joint_{j}", both counted from 1.
    static std::string calib_key(int finger, int joint);
    // The twenty keys, F1 J1 first, F5 J4 last (the order of every map).
    static const std::vector<std::string>& calib_keys();
    // "F2J3" of "F2_joint_3".
    static std::string joint_key_of(const std::string& calib_key);

    // The keys whose grid check box is checked, in key order.
    std::vector<std::string> get_selected_axes() const;
    // Sets a joint's position-limit label; an unknown key is ignored.
    void set_limit_label_text(const std::string& key, const QString& text);
    // Gives the joint frames the height their content needs, at least the
    // fixed 180 pixels (whose room to spare takes a second merged line), the
    // same for all twenty, and lays the window out with them at once.
    void fit_joint_frames();
    static constexpr int kJointFrameHeight = 180;

    // Marks an input field whose number could not be used: a red frame and
    // the reason as its tooltip, made again in the new language at a
    // language switch; no reason gives the field its plain look back.
    void show_field_refusal(QLineEdit* field, const RefusalText& reason);

    // The language texts of the window's widgets (keys as widget_by_key
    // takes them: "window", the member names, and "{member}.{key}" for an
    // entry of a widget map).
    static const std::vector<LanguageRow>& language_rows();
    QWidget* widget_by_key(const std::string& key) const;
    // Labels the widgets of language_rows() that the pass sets, in the
    // current language; the row check boxes keep their keys ("J1" ... "J4").
    // At a switch an error label or limit tooltip that fails is logged and
    // the next one follows; any other failure ends it.
    void apply_language_texts(LabelPass pass = LabelPass::Build);
    // Widens the small widgets whose text needs more than their width (after
    // the language switch has re-labelled them row by row) and lays the
    // window out with the new widths at once.
    void fit_widths();

    // What the window opens and reaches of its neighbours: the
    // self-calibration window (its button opens it) and the finger panel's
    // soft limits (the limit inputs set them).
    SecondaryWindow* self_calib_panel_ui = nullptr;
    std::shared_ptr<SocketClient> client;
    std::shared_ptr<Hand> hand;
    std::shared_ptr<ObjectDictionary> od;
    std::shared_ptr<ObjectDictionaryAdapter> od_adapter;
    JointSoftLimits* fingers_panel = nullptr;
    // Asked before every command to the hand and the reads at opening
    // (none: not connected); the main window hands in the top panel's
    // handlers once it has built them.
    HandConnection* hand_connection = nullptr;

    // Per joint, keyed by the calibration widget key.
    std::map<std::string, QLabel*> joint_types_labels;
    std::map<std::string, QLabel*> joint_calib_status_labels;
    std::map<std::string, ErrorTooltipLabel*> joint_error_labels;
    std::map<std::string, QLabel*> joint_limit_labels;
    std::map<std::string, QLabel*> joint_calib_current_labels;
    std::map<std::string, QLineEdit*> joint_calib_current_edits;
    std::map<std::string, QLabel*> joint_positive_limit_labels;
    std::map<std::string, QLineEdit*> joint_positive_limit_edits;
    std::map<std::string, QLabel*> joint_negative_limit_labels;
    std::map<std::string, QLineEdit*> joint_negative_limit_edits;

    std::map<std::string, QGroupBox*> finger_status_groups;  // "F1".."F5"
    QCheckBox* all_axes_checkbox = nullptr;
    std::map<std::string, QCheckBox*> finger_checkboxes;  // "F1".."F5"
    std::map<std::string, QCheckBox*> row_checkboxes;     // "J1".."J4"
    std::map<std::string, QCheckBox*> axis_checkboxes;    // calibration widget key
    QPushButton* motor_calib_btn = nullptr;
    QPushButton* limit_calib_btn = nullptr;
    QPushButton* cogging_calib_btn = nullptr;
    QPushButton* open_level3_btn = nullptr;  // opens the self-calibration window; hidden
    QPushButton* compensation_on_btn = nullptr;
    QPushButton* compensation_off_btn = nullptr;

    CalibPanelManagers* manager = nullptr;
    CalibPanelHandlers* handler = nullptr;

    // The top panel's calibration button opens the window; the language
    // switch re-labels it; the disconnect stops the self-calibration
    // window's refresh.
    void open_window() override { show(); }
    void close_window() override { close(); }
    void relabel_after_language_switch() override;
    ConnectionRefresh* self_calib_refresh() const override;

signals:
    void axis_checkbox_changed(const QString& key, bool checked);
    void finger_checkbox_changed(const QString& finger, bool checked);
    void row_checkbox_changed(int row, bool checked);
    void all_axes_checkbox_changed(bool checked);
    void motor_calib_triggered();
    void limit_calib_triggered();
    void cogging_calib_triggered();
    void open_selfcalib_panel_triggered();
    void compensation_on_triggered();
    void compensation_off_triggered();
    // A joint's field confirmed (Enter, or left for another field of the
    // window after a change), with its text.
    void calib_current_changed(const QString& key, const QString& text);
    void positive_limit_changed(const QString& key, const QString& text);
    void negative_limit_changed(const QString& key, const QString& text);

protected:
    // Opens within the screen (a window larger than it scrolls).
    void showEvent(QShowEvent* event) override;

private:
    void build_widgets();
    // The status area scrolls on its own, so that the control grid below
    // it stays in the window at the window's smallest height.
    QWidget* build_status_area();
    QWidget* build_joint_frame(int finger, int joint, QWidget* parent);
    QWidget* build_control_grid();
    QPushButton* make_button(QWidget* parent, bool green = false);
};
