/*
 * Turns the axis panel's signals into joint commands and their verification. A batch slot picks
 * its row from the command table and hands it to run_command, which passes a chain of checks,
 * sends to each selected joint and, where the row reads back, starts an operation on
 * callback_manager. The selection is not stored here: the selection slots set the joint buttons,
 * and the checked buttons are read through the manager when a command runs. callback_manager
 * reports back through PanelContract, and a confirmed factory reset returns that way into a choice
 * box, whose answer starts a second operation on the same callback_manager.
 */
#include "panels/axis/axis_panel_handlers.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>

#include <stdexcept>

#include <fmt/format.h>

#include "control/enhanced_base_controller.h"
#include "driver/hand.h"
#include "driver/socket_client.h"
#include "panels/axis/axis_panel.h"
#include "panels/axis/axis_panel_managers.h"
#include "panels/common/slots/dialogs.h"
#include "panels/common/interfaces/finger_controls.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/slots/not_connected.h"
#include "panels/common/slots/panel_log.h"
#include "panels/common/slots/slot_guard.h"

namespace {

namespace T = joint_command_type;

// A row with a field takes that field's text; a row without one is a plain button, and its own
// value, if set, is what gets written. The log text has a second use: run_command cuts it at the
// first comma to name the command in a refusal, so a new row needs its name first, then a comma,
// then the words that lead into the selection list.
std::vector<AxisCommand> make_commands() {
    return {
        {.type = T::enable, .log_text = "multi axis enable, selected axes: "},
        {.type = T::disable, .log_text = "multi axis disable, selected axes: "},
        {.type = T::sine_test, .log_text = "multi axis sine, selected axes: ", .field = &AxisPanel::multi_sine_btn},
        {.type = T::tl_iq_limit,
         .log_text = "multi axis effort limit, selected axes: ",
         .field = &AxisPanel::multi_iq_limit_btn},
        {.type = T::L1_Temp_input,
         .log_text = "multi axis L1 temp, selected axes: ",
         .field = &AxisPanel::multi_l1_temp_btn},
        {.type = T::L2_Temp_input,
         .log_text = "multi axis L2 temp, selected axes: ",
         .field = &AxisPanel::multi_l2_temp_btn},
        {.type = T::Re_Temp_input,
         .log_text = "multi axis Re temp, selected axes: ",
         .field = &AxisPanel::multi_re_temp_btn},
        {.type = T::pos_reset, .log_text = "multi axis pos reset, selected axes: "},
        {.type = T::reset_errorcode, .log_text = "multi axis reset errorcode, selected axes: "},
        {.type = T::switch_mode,
         .log_text = "multi axis switch mode, selected axes: ",
         .field = &AxisPanel::multi_switch_mode_btn},
        {.type = T::soft_reset, .log_text = "multi axis soft reset, selected axes: "},
        {.type = T::factory_reset,
         .value = 0,
         .log_text = "multi axis factory reset, selected axes: ",
         .callback_enable = true},
    };
}

// The buttons of the factory-reset choice box, in the order they are added,
// with the value each one writes.
struct ResetChoice {
    // Key of the button's label in the language table; the label is looked up each time the box is
    // built.
    const char* key;
    int value;
};
constexpr ResetChoice kResetChoices[] = {
    {"button_reset_part_params_only", 1},
    {"button_save_user_parameters", 5},
    {"button_save_factory_parameters", 25},
    {"button_clear_params", 30},
};

// The second stage's retry limit, five times the first stage's 10: with a
// re-send at every fifth 10 ms check, the joints have 2.55 s to report the
// chosen parameter set before the failure is logged.
constexpr int kFactoryResetStageTwoRetries = 50;

}  // namespace

std::string format_selected_axes(const std::vector<SelectedAxis>& axes) {
    std::string out = "[";
    for (std::size_t i = 0; i < axes.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("('{}', '{}')", axes[i].first, axes[i].second);
    }
    return out + "]";
}

// The write-verification manager's view of the axis panel: the manager's
// adapter and controller, the hand's and the client's device names; the
// progress goes into the finger panel's fields, a confirmed factory reset on
// to these handlers' second stage.
class AxisPanelHandlers::PanelContract : public CallbackPanel {
public:
    // Only binds the reference. It is built in the owner's initializer list, while the owner's
    // constructor has not finished, so nothing of the owner may be used here.
    explicit PanelContract(AxisPanelHandlers& owner) : owner_(owner) {}

    // This and the next method read the manager's pointers at every call, whereas the handlers
    // keep a copy of the controller taken at construction.
    ObjectDictionaryAdapter* od_adapter() override { return owner_.manager->od_adapter.get(); }
    EnhancedBaseController* controller() override { return owner_.manager->controller.get(); }
    std::string hand_dev_name() override { return owner_.dev_name(); }
    std::optional<std::string> client_device_name() override {
        // The name comes from the panel's own client pointer, not from the handlers' member, and
        // no client gives no name rather than an empty one.
        if (!owner_.axis_panel_ui->client) return std::nullopt;
        return owner_.axis_panel_ui->client->device_name();
    }
    void show_progress(const std::string& joint, const std::string& field, const std::string& text) override {
        // Without a finger panel the progress is dropped; the operation itself goes on.
        FingerControls* fingers = owner_.axis_panel_ui->fingers_panel;
        if (!fingers) return;
        // The control's key is the joint, an underscore and the field name. qobject_cast gives
        // null for a missing control and for one that is not a line edit, so progress for such a
        // key is skipped.
        if (auto* input = qobject_cast<QLineEdit*>(fingers->registered_control(joint + "_" + field)))
            input->setText(QString::fromStdString(text));
    }
    // The type is not looked at: whatever arrives here is treated as a factory reset's first
    // stage. In the command table only the factory reset sets callback_enable, and another row
    // that set it would need this method to tell the types apart.
    void selected_joints_confirmed(const std::string& /*type*/, const std::optional<std::string>& device_name,
                                   const std::vector<SelectedAxis>& joints) override {
        owner_.on_multi_axis_factory_reset_success_callback(device_name, joints);
    }

private:
    AxisPanelHandlers& owner_;
};

// Built at the first call and kept until the program ends, so references that command() hands out
// stay valid.
const std::vector<AxisCommand>& AxisPanelHandlers::commands() {
    static const std::vector<AxisCommand> rows = make_commands();
    return rows;
}

// A linear search that returns the first row of the type; a second row with the same type would
// never be reached.
const AxisCommand& AxisPanelHandlers::command(std::string_view type) {
    for (const auto& row : commands())
        if (row.type == type) return row;
    throw std::out_of_range("no axis panel command " + std::string(type));
}

// The manager must not be null, since its finger map, controller and hand are copied in the
// initializer list. They are copies from that moment: a controller or hand given to the manager
// later is not seen here. The panel becomes the QObject parent and so deletes the handlers with
// itself.
AxisPanelHandlers::AxisPanelHandlers(AxisPanel* axis_panel_ui_, AxisPanelManagers* manager_,
                                     std::shared_ptr<SocketClient> client_, FingerControls* fingers_panel_,
                                     std::shared_ptr<ObjectDictionaryAdapter> od_adapter_)
    : QObject(axis_panel_ui_),
      axis_panel_ui(axis_panel_ui_),
      manager(manager_),
      finger_map(manager_->finger_map),
      controller(manager_->controller),
      hand(manager_->hand),
      client(std::move(client_)),
      fingers_panel(fingers_panel_),
      od_adapter(std::move(od_adapter_)),
      contract_(std::make_unique<PanelContract>(*this)) {
    // The contract has to exist first, because the callback manager is given its raw pointer. The
    // signals are connected last, so that no slot can run before callback_manager is set.
    callback_manager = std::make_unique<UniversalCallbackManager>(contract_.get());
    connect_signals();
}

// contract_ is declared after callback_manager, and members are destroyed in reverse order, so by
// default the contract would go first and leave the callback manager with a dangling pointer.
// Resetting it here ends it while the contract still lives.
AxisPanelHandlers::~AxisPanelHandlers() { callback_manager.reset(); }

// Passing this as the context object makes Qt drop the connections when the handlers are
// destroyed, so the lambdas cannot run on a dead pointer. A new slot should be wrapped in guarded
// like the others, and its signal needs the same arguments as the lambda.
void AxisPanelHandlers::connect_signals() {
    AxisPanel* p = axis_panel_ui;
    connect(p, &AxisPanel::axis_clicked, this,
            guarded([this](const QString& f, const QString& a, bool on) { on_axis_button_clicked(f, a, on); }));
    connect(p, &AxisPanel::finger_checkbox_changed, this,
            guarded([this](const QString& f, bool on) { on_finger_checkbox_changed(f, on); }));
    connect(p, &AxisPanel::axis_checkbox_changed, this,
            guarded([this](const QString& a, bool on) { on_axis_checkbox_changed(a, on); }));
    connect(p, &AxisPanel::all_axes_checkbox_changed, this,
            guarded([this](bool on) { on_all_axes_checkbox_changed(on); }));
    // The panel's multi_function signal is the enable command.
    connect(p, &AxisPanel::multi_function, this, guarded([this] { on_multi_axis_enable(); }));
    connect(p, &AxisPanel::multi_disable, this, guarded([this] { on_multi_axis_disable(); }));
    connect(p, &AxisPanel::multi_sine, this, guarded([this](const QString& t) { on_multi_axis_sine(t); }));
    connect(p, &AxisPanel::multi_iq_limit, this, guarded([this](const QString& t) { on_multi_axis_iq_limit(t); }));
    connect(p, &AxisPanel::multi_l1_temp, this, guarded([this](const QString& t) { on_multi_axis_l1_temp(t); }));
    connect(p, &AxisPanel::multi_l2_temp, this, guarded([this](const QString& t) { on_multi_axis_l2_temp(t); }));
    connect(p, &AxisPanel::multi_re_temp, this, guarded([this](const QString& t) { on_multi_axis_re_temp(t); }));
    connect(p, &AxisPanel::multi_pos_reset, this, guarded([this] { on_multi_axis_pos_reset(); }));
    connect(p, &AxisPanel::multi_reset_errorcode, this, guarded([this] { on_multi_axis_reset_errorcode(); }));
    connect(p, &AxisPanel::multi_switch_mode, this,
            guarded([this](const QString& t) { on_multi_axis_switch_mode(t); }));
    connect(p, &AxisPanel::multi_soft_reset, this, guarded([this] { on_multi_axis_soft_reset(); }));
    connect(p, &AxisPanel::multi_factory_reset, this, guarded([this] { on_multi_axis_factory_reset(); }));
}

// Empty without a hand; run_command then sends under an empty device name.
std::string AxisPanelHandlers::dev_name() const { return hand ? hand->dev_name() : std::string(); }

std::string AxisPanelHandlers::joint_key(const SelectedAxis& axis) const { return joint_key_of(axis, finger_map); }

// Reads the buttons again, so it has to be called after they were changed to log the new
// selection.
void AxisPanelHandlers::log_selection(const std::string& prefix) {
    log_info(prefix + format_selected_axes(manager->get_selected_axes()));
}

// ---- selection ----

void AxisPanelHandlers::on_axis_button_clicked(const QString& finger, const QString& axis, bool checked) {
    // Only logs. The button carries its own checked state, which get_selected_axes reads, so there
    // is nothing to store.
    log_info(fmt::format("axis button clicked, dev_name: {}, joint_name: {}, status: {}", finger.toStdString(),
                         axis.toStdString(), flag_text(checked)));
}

void AxisPanelHandlers::on_finger_checkbox_changed(const QString& finger, bool checked) {
    log_info(fmt::format("finger checkbox changed, finger: {}, state: {}", finger.toStdString(), flag_text(checked)));
    for (const auto& axis : AxisPanel::axis_names()) {
        // The key has the form that add_axis_button enters, such as "thumb_axis1". A joint that
        // has no button gives null and is passed over.
        if (QPushButton* b = manager->axis_button(finger.toStdString() + "_" + axis)) b->setChecked(checked);
    }
    log_selection("multi axis selected, selected axes: ");
}

void AxisPanelHandlers::on_axis_checkbox_changed(const QString& axis, bool checked) {
    log_info(fmt::format("axis checkbox changed, axis: {}, state: {}", axis.toStdString(), flag_text(checked)));
    for (const auto& finger : AxisPanel::finger_names()) {
        // The same key seen from the other side: the axis is fixed and the finger runs.
        if (QPushButton* b = manager->axis_button(finger + "_" + axis.toStdString())) b->setChecked(checked);
    }
    log_selection("multi axis selected, selected axes: ");
}

void AxisPanelHandlers::on_all_axes_checkbox_changed(bool checked) {
    log_info(fmt::format("all axes checkbox changed, state: {}", flag_text(checked)));
    // Each box is set quietly and its change announced once, whether or not
    // its state changed.
    for (std::size_t j = 0; j < axis_panel_ui->axis_checkboxes.size(); ++j) {
        // Box j belongs to axis_names()[j], so the boxes must be kept in the order of the names
        // and must not outnumber them. The finger boxes below rely on the same pairing.
        QCheckBox* box = axis_panel_ui->axis_checkboxes[j];
        {
            // Silences the box alone, not the panel. Without it a box that does change would send
            // its own signal in addition to the one emitted below.
            const QSignalBlocker quiet(box);
            box->setChecked(checked);
        }
        // Sent from the panel, this reaches on_axis_checkbox_changed, which sets that axis on
        // every finger and logs the selection. The lists logged on the way therefore show the
        // selection growing or shrinking step by step.
        emit axis_panel_ui->axis_checkbox_changed(QString::fromStdString(AxisPanel::axis_names()[j]), checked);
    }
    // This pass sets the joint buttons to the state that the axis pass gave them; what it adds is
    // the finger boxes' own state and their announcement.
    for (std::size_t f = 0; f < axis_panel_ui->finger_checkboxes.size(); ++f) {
        QCheckBox* box = axis_panel_ui->finger_checkboxes[f];
        {
            const QSignalBlocker quiet(box);
            box->setChecked(checked);
        }
        emit axis_panel_ui->finger_checkbox_changed(QString::fromStdString(AxisPanel::finger_names()[f]), checked);
    }
    log_info(fmt::format("all axes checkbox toggled, state: {}", flag_text(checked)));
}

// ---- batch commands ----

CheckedInput AxisPanelHandlers::check_value(const AxisCommand& command, const QString& text) {
    return joint_command(command.type).check(field_numbers(text), InfiniteAmperes::OutOfRange);
}

// The checks run in a fixed order, connection, client, value, selection, and each one returns
// before anything is sent, so a command goes to all selected joints or to none. The name for a
// refusal is the log text up to its first comma: "multi axis sine, selected axes: " has it at
// index 15 and gives "multi axis sine". It is a view into the row, which must outlive the call.
void AxisPanelHandlers::run_command(const AxisCommand& command, const QString& text) {
    // Named in the refusal's log line as its log line names it when sent.
    const std::string_view name = std::string_view(command.log_text).substr(0, command.log_text.find(','));
    if (refused_while_disconnected(axis_panel_ui->hand_connection, name, axis_panel_ui)) return;
    // The manager builds its controller only when it has a client. With the same client given to
    // both, this check also keeps the null controller from being dereferenced in the send loop.
    if (!client) {
        log_error("communication not initialized");
        return;
    }
    const JointCommand& row = joint_command(command.type);
    // A button passes empty text through the same check as a field.
    const CheckedInput checked = check_value(command, text);
    // The refusal shows on the field itself as well as in the box, and
    // stays there until the field takes a value or is edited.
    QLineEdit* field = command.field ? axis_panel_ui->*command.field : nullptr;
    if (checked.refused()) {
        axis_panel_ui->show_field_refusal(field, QString::fromStdString(checked.warning));
        show_warning(axis_panel_ui, QStringLiteral("Warning"), QString::fromStdString(checked.warning));
        return;
    }
    // Clears an earlier refusal as soon as the value is accepted, even if the command then stops
    // because no joint is selected.
    axis_panel_ui->show_field_refusal(field, {});
    // This one list serves the sends, the log line and the verification, so the three cannot
    // disagree if a button changes in between.
    const std::vector<SelectedAxis> selected = manager->get_selected_axes();
    if (selected.empty()) {
        log_error("please select the axis to control");
        return;
    }
    // A value from the field wins over the row's own. The factory reset has no field and falls
    // back to its 0; a row with neither sends no value, which is not the same as sending 0.
    const std::optional<std::int64_t> value = checked.value ? checked.value : command.value;
    const std::string dev = dev_name();
    for (const auto& axis : selected) row.send_to(*controller, dev, joint_key(axis), value);
    log_info(command.log_text + format_selected_axes(selected));
    if (!row.reads_back) return;  // nothing to verify

    // The verification gets the same joints and value as the sends. The callback flag is the axis
    // panel's own setting and is laid over the options that the joint command's row returned.
    OperationOptions options = row.verify_axes(selected, value);
    options.callback_enable = command.callback_enable;
    callback_manager->start_operation(row.type, options);
}

// The batch slots only choose a row. Those with a text argument pass the field's text on; the
// others leave it at its empty default.
void AxisPanelHandlers::on_multi_axis_enable() { run_command(command(T::enable)); }
void AxisPanelHandlers::on_multi_axis_disable() { run_command(command(T::disable)); }
void AxisPanelHandlers::on_multi_axis_sine(const QString& text) { run_command(command(T::sine_test), text); }
void AxisPanelHandlers::on_multi_axis_iq_limit(const QString& text) { run_command(command(T::tl_iq_limit), text); }
void AxisPanelHandlers::on_multi_axis_l1_temp(const QString& text) { run_command(command(T::L1_Temp_input), text); }
void AxisPanelHandlers::on_multi_axis_l2_temp(const QString& text) { run_command(command(T::L2_Temp_input), text); }
void AxisPanelHandlers::on_multi_axis_re_temp(const QString& text) { run_command(command(T::Re_Temp_input), text); }
void AxisPanelHandlers::on_multi_axis_pos_reset() { run_command(command(T::pos_reset)); }
void AxisPanelHandlers::on_multi_axis_reset_errorcode() { run_command(command(T::reset_errorcode)); }
void AxisPanelHandlers::on_multi_axis_switch_mode(const QString& text) { run_command(command(T::switch_mode), text); }
void AxisPanelHandlers::on_multi_axis_soft_reset() { run_command(command(T::soft_reset)); }
// Starts stage one only. The choice box opens later, when the contract's selected_joints_confirmed
// is called.
void AxisPanelHandlers::on_multi_axis_factory_reset() { run_command(command(T::factory_reset)); }

// ---- factory reset, second stage ----

void AxisPanelHandlers::on_multi_axis_factory_reset_success_callback(const std::optional<std::string>& dev_name_,
                                                                     const std::vector<SelectedAxis>& confirmed_axes) {
    const std::string dev = dev_name_.value_or("None");

    QMessageBox box(axis_panel_ui);
    box.setWindowTitle(language_text("confirm_restore_factory_settings"));
    box.setText(language_text("confirm_restore_factory_settings_message") + ": " + QString::fromStdString(dev));
    box.setInformativeText(language_text("choose_operation"));
    QPushButton* cancel = box.addButton(language_text("button_cancel"), QMessageBox::RejectRole);
    // The buttons belong to the box, so these pointers are good only while it is in scope. They
    // are kept to find the clicked button's value by comparing pointers.
    std::vector<std::pair<QPushButton*, int>> choices;
    for (const auto& choice : kResetChoices)
        choices.emplace_back(box.addButton(language_text(choice.key), QMessageBox::ActionRole), choice.value);
    // Enter and Escape both lead to cancel, as does closing the window, so a parameter set is
    // written only after one of the choice buttons was pressed.
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    dialogs().exec(box);

    // Stays empty unless a choice button was clicked: "button_save_user_parameters" gives 5,
    // cancel gives nothing.
    std::optional<int> value;
    for (const auto& [button, v] : choices)
        if (box.clickedButton() == button) value = v;

    // The joints whose first stage was just confirmed; the selection may
    // have changed while the first stage ran or the box was open.
    const std::vector<SelectedAxis>& joints = confirmed_axes;
    const JointCommand& reset = joint_command(T::factory_reset);
    // Runs after a cancel too, to log one line for each joint whose reset ends here.
    for (const auto& axis : joints) {
        const std::string key = joint_key(axis);
        if (value)
            reset.send_to(*controller, dev, key, *value);
        else
            log_info(fmt::format("motor factory reset cancelled, dev_name: {}, joint_name: {}", dev, key));
    }
    // An empty list stops here as well, which the later joints.back() depends on.
    if (!value || joints.empty()) return;
    OperationOptions options = reset.verify_axes(joints, *value);
    // Set after verify_axes, which returns fresh options and would otherwise overwrite it.
    options.max_retries = kFactoryResetStageTwoRetries;
    callback_manager->start_operation(reset.type, options);
    // One line stands for the whole batch: it names the last joint only and reads the same for
    // each of the choices.
    log_info(fmt::format("reset_part_params motor factory reset, dev_name: {}, joint_name: {}", dev,
                         joint_key(joints.back())));
}
