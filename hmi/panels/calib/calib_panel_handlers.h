// The calibration window's slots: keeping the joint check boxes in step with
// the finger, row and select-all boxes; the motor, limit and cogging
// calibration and the cogging compensation of every selected joint; the
// calibration current of a joint; and the soft limits that the finger
// panel's slider keeps to. Every command is sent once, without
// verification: its effect shows in the status refresh. The fields act when
// the operator confirms them (Enter, or moving on to another field after a
// change; closing the window confirms nothing): a whole number that can be
// used is taken once; anything else is refused on the field itself (red
// frame, the reason as its tooltip until the field is edited again, a log
// line) and nothing is sent or stored; a soft limit outside 0-100 also gets
// a box, and one that would put the slider's 0 % end (the positive limit)
// at or beyond its 100 % end (the negative limit) is refused. Every command
// to the hand is refused at once while the HMI is not connected ("not
// connected"); the soft limits, which live in the HMI, are not. At every
// opening the calibration current fields are filled with what the hand
// holds. A failed command reaches the uncaught-error handler. GUI thread.
#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "panels/common/widgets/field_refusal.h"

class QLineEdit;
class QTimer;
class SocketClient;
class ObjectDictionary;
class ObjectDictionaryAdapter;
class EnhancedBaseController;
class Hand;
class JointSoftLimits;
class SecondaryWindow;
class CalibPanelUI;
class CalibPanelManagers;
struct JointCommand;

class CalibPanelHandlers : public QObject {
    Q_OBJECT

public:
    // Takes the members, builds its own controller and connects the window's
    // signals to the slots.
    CalibPanelHandlers(CalibPanelUI* ui, JointSoftLimits* fingers_panel, SecondaryWindow* self_calib_panel,
                       CalibPanelManagers* manager, std::shared_ptr<SocketClient> client, std::shared_ptr<Hand> hand,
                       std::shared_ptr<ObjectDictionary> od, std::shared_ptr<ObjectDictionaryAdapter> od_adapter);
    ~CalibPanelHandlers() override;

    // Does nothing: a joint's own box already holds its selection. The slot
    // stays so that every selection signal of the window has its slot.
    void on_axis_checkbox_changed(const QString& key, bool checked);
    void on_finger_checkbox_changed(const QString& finger, bool checked);
    void on_row_checkbox_changed(int row, bool checked);
    void on_all_axes_checkbox_changed(bool checked);
    void on_motor_calib_triggered();
    void on_limit_calib_triggered();
    void on_cogging_calib_triggered();
    void on_compensation_on_triggered();
    void on_compensation_off_triggered();
    void on_open_selfcalib_panel_triggered();
    void on_calib_current_changed(const QString& key, const QString& text);
    void on_positive_limit_changed(const QString& key, const QString& text);
    void on_negative_limit_changed(const QString& key, const QString& text);

    // At every opening of the window, while connected: reads the twenty
    // joints' calibration currents, and each field that the operator does
    // not edit meanwhile shows its joint's answer as it comes (its refusal
    // mark taken away), within kCurrentFillWaitMs. Not connected, nothing is
    // read and the fields stay as they are.
    void read_calib_currents();
    QTimer* current_fill_timer = nullptr;
    static constexpr int kCurrentFillPollMs = 50;
    static constexpr int kCurrentFillWaitMs = 5000;

    // (max - min) / 100 * percent + min, in floating point, cut toward zero.
    static std::int64_t soft_limit_count(std::int64_t min, std::int64_t max, std::int64_t percent);

    CalibPanelUI* ui = nullptr;
    JointSoftLimits* fingers_panel = nullptr;
    SecondaryWindow* self_calib_panel_ui = nullptr;
    CalibPanelManagers* manager = nullptr;
    std::shared_ptr<SocketClient> client;
    std::shared_ptr<Hand> hand;
    std::shared_ptr<ObjectDictionary> od;
    std::shared_ptr<ObjectDictionaryAdapter> od_adapter;
    std::shared_ptr<EnhancedBaseController> controller;

private:
    enum class SoftLimit { Positive, Negative };
    // Sends `send(device, joint key)` to every selected joint, F1 J1 first.
    template <class Send>
    void for_each_selected_joint(Send send);
    // A joint command's row, sent to every selected joint without a value
    // of the window's own.
    void send_to_selected_joints(const JointCommand& command);
    void set_soft_limit(SoftLimit which, const QString& key, const QString& text);
    // Marks `field` with `reason` and logs `log_line`; an empty reason takes
    // the mark away.
    void refuse_on_field(QLineEdit* field, const RefusalText& reason, const std::string& log_line);
    std::string dev_name() const;
    // The window's command `command` while not connected: refused with the
    // "not connected" box (true).
    bool refused_while_disconnected(std::string_view command) const;
    // One poll of current_fill_timer.
    void fill_answered_currents();

    // Per calibration widget key, the replies its joint's calibration
    // current had counted when its read went out.
    std::map<std::string, std::uint64_t> current_fill_baselines_;
    std::chrono::steady_clock::time_point current_fill_deadline_{};
};
