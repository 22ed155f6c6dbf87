// The axis panel's slots: keeping the joint buttons in step with the check
// boxes, and the batch commands. Each batch command is refused at once while
// the HMI is not connected ("not connected"); else it checks its value, reads
// the selection once, sends one controller command per selected joint in
// selection order, logs one line and, for most commands, starts one
// write-verification operation over the selected joints. The factory reset
// runs in two stages: a verified write of 0, then a choice box whose answer is
// written to the joints of the confirmed first stage and verified in turn (the
// top panel's whole-hand factory reset ends in the same choice box). GUI
// thread.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/joint_commands.h"
#include "control/universal_callback_manager.h"

class QLineEdit;
class SocketClient;
class ObjectDictionaryAdapter;
class EnhancedBaseController;
class Hand;
class FingerControls;
class AxisPanel;
class AxisPanelManagers;

// One batch command of the axis panel: the joint command whose row it runs
// on every selected joint (its field's check, what each joint is sent and
// the verification, none for a row that reads nothing back), and what is the
// axis panel's own.
struct AxisCommand {
    std::string_view type{};  // the row's type: joint_command_type::sine_test
    // What a command without a field writes (the factory reset's first stage: 0).
    std::optional<std::int64_t> value{};
    std::string log_text{};  // followed by the selection list
    bool callback_enable = false;
    // The panel's field whose confirmed text the command takes; null for a
    // button. A refused value is marked on it.
    QLineEdit* AxisPanel::*field = nullptr;
};

class AxisPanelHandlers : public QObject {
    Q_OBJECT

public:
    // Takes the members and connects the panel's signals to the slots.
    AxisPanelHandlers(AxisPanel* axis_panel_ui, AxisPanelManagers* manager, std::shared_ptr<SocketClient> client,
                      FingerControls* fingers_panel, std::shared_ptr<ObjectDictionaryAdapter> od_adapter);
    ~AxisPanelHandlers() override;

    // The twelve batch commands, in the order of the panel's signals.
    static const std::vector<AxisCommand>& commands();
    // The batch command of a joint command's type; std::out_of_range for a
    // type that the panel does not send.
    static const AxisCommand& command(std::string_view type);

    // The checked value of a command's field text, or the warning text: the
    // row's check, with an infinite effort limit out of range.
    static CheckedInput check_value(const AxisCommand& command, const QString& text);

    // Runs one batch command with the field's text (empty for a button).
    void run_command(const AxisCommand& command, const QString& text = {});

    // Selection slots.
    void on_axis_button_clicked(const QString& finger, const QString& axis, bool checked);
    void on_finger_checkbox_changed(const QString& finger, bool checked);
    void on_axis_checkbox_changed(const QString& axis, bool checked);
    void on_all_axes_checkbox_changed(bool checked);

    // Batch command slots.
    void on_multi_axis_enable();
    void on_multi_axis_disable();
    void on_multi_axis_sine(const QString& text);
    void on_multi_axis_iq_limit(const QString& text);
    void on_multi_axis_l1_temp(const QString& text);
    void on_multi_axis_l2_temp(const QString& text);
    void on_multi_axis_re_temp(const QString& text);
    void on_multi_axis_pos_reset();
    void on_multi_axis_reset_errorcode();
    void on_multi_axis_switch_mode(const QString& text);
    void on_multi_axis_soft_reset();
    void on_multi_axis_factory_reset();

    // Second stage of a factory reset, once a multi-joint first stage is
    // confirmed (the axis panel's own, or the top panel's whole-hand one):
    // asks which parameter set to restore and writes the answer to the
    // confirmed joints.
    void on_multi_axis_factory_reset_success_callback(const std::optional<std::string>& dev_name,
                                                      const std::vector<SelectedAxis>& confirmed_axes);

    // "F{finger}J{joint}" of a selected pair.
    std::string joint_key(const SelectedAxis& axis) const;

    AxisPanel* axis_panel_ui = nullptr;
    AxisPanelManagers* manager = nullptr;
    std::map<std::string, int> finger_map;
    std::shared_ptr<EnhancedBaseController> controller;
    std::shared_ptr<Hand> hand;
    std::shared_ptr<SocketClient> client;
    FingerControls* fingers_panel = nullptr;
    std::shared_ptr<ObjectDictionaryAdapter> od_adapter;
    std::unique_ptr<UniversalCallbackManager> callback_manager;

private:
    class PanelContract;
    void connect_signals();
    std::string dev_name() const;
    void log_selection(const std::string& prefix);

    std::unique_ptr<PanelContract> contract_;
};

// "[('thumb', 'axis1'), ('index', 'axis2')]"; "[]" for none.
std::string format_selected_axes(const std::vector<SelectedAxis>& axes);
