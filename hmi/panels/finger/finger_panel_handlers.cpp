/*
 * Turns the finger panel's signals into commands for one joint at a time. A signal passes the
 * connection check wired up in signal_connect, then its slot looks up the JointCommand row for the
 * operation, writes it with send and hands the same row and value to verify, which starts an
 * operation in the callback manager. Slider setpoints, the error reset and the soft reset go out
 * without that second half. The slider slots and the panel's slider display share one span,
 * computed by slider_ends from the soft limits and the joint model. A factory reset comes back
 * here a second time, once its first write has read back, to ask the operator what to restore.
 */
#include "panels/finger/finger_panel_handlers.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "control/enhanced_base_controller.h"
#include "control/joint_commands.h"
#include "driver/hand.h"
#include "driver/object_mapping.h"
#include "panels/common/slots/dialogs.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/slots/not_connected.h"
#include "panels/common/slots/panel_log.h"
#include "panels/common/slots/slot_guard.h"
#include "panels/finger/finger_panel.h"
#include "panels/finger/finger_panel_managers.h"

namespace {

constexpr std::int64_t kStateRun = 2;  // MotorStatus RUN

// The two origin commands: both write "Set Origin Control" (1: the joint's
// zero becomes its current position; 2: back to the factory zero).
const FingerPanelHandlers::OriginCommand kSetOrigin{"confirm_set_origin_control", "motor set origin control",
                                                    joint_command_type::set_origin_control};
const FingerPanelHandlers::OriginCommand kResetOrigin{"confirm_reset_origin_control", "motor reset origin control",
                                                      joint_command_type::reset_origin_control};

// Values of "Openloop Control": the joint turns while the value is 1 or 2.
constexpr std::int64_t kDragStop = 0;
constexpr std::int64_t kDragCw = 1;
constexpr std::int64_t kDragCcw = 2;

// Values of "User Config Init": 0 starts a factory reset, the second stage
// writes what to restore.
constexpr std::int64_t kFactoryResetFirstStage = 0;
constexpr std::int64_t kResetPartParamsOnly = 1;
constexpr std::int64_t kSaveUserParameters = 5;

// Common tail of the log lines below, so that one device and joint can be searched for across all
// the slots.
std::string who(const std::string& dev_name, const std::string& joint_name) {
    return fmt::format("dev_name: {}, joint_name: {}", dev_name, joint_name);
}

// Reads the status number in the joint model, not the text or the button caption on the panel. A
// status without a value counts as not running, so the slider slots send nothing until one has
// arrived.
bool running(const Joint& joint) {
    const JointValue fsm = joint.get("motor_status");
    return fsm && fsm->as_int() == kStateRun;
}

}  // namespace

// The manager must already have its callback manager, controller and finger pointers, because they
// are copied here once and not looked up again. The panel becomes the QObject parent and so
// deletes this object.
FingerPanelHandlers::FingerPanelHandlers(FingerPanelManagers* manager_, FingerPanel* panel_)
    : QObject(panel_),
      manager(manager_),
      panel(panel_),
      callback_manager(manager_->callback_manager),
      controller(manager_->controller.get()),
      fingers(manager_->fingers) {
    signal_connect();
}

void FingerPanelHandlers::signal_connect() {
    // Every command of a joint frame needs the hand: while not connected it
    // is refused at once, before its question or value check. What follows
    // a refused press without the operator asking again (the release of an
    // open-loop button, each move of a dragged slider) is refused without a
    // word of its own.
    using P = FingerPanel;
    enum class Refusal { Box, Quiet };
    // Returns true when the slot must not run. The connection is read from the panel at each call,
    // not captured when the signals are connected, so a later connect or disconnect takes effect
    // at the next press.
    const auto refused = [this](std::string_view command, const QString& joint, Refusal refusal) {
        const std::string what = fmt::format("{} of {}", command, joint.toStdString());
        return refusal == Refusal::Box ? refused_while_disconnected(panel->hand_connection, what, panel)
                                       : quietly_refused_while_disconnected(panel->hand_connection, what);
    };
    // Adapter for signals that carry only device and joint. The inner lambda outlives
    // signal_connect, so it captures everything by value. The command is a string_view, which
    // copies no characters: pass string literals only, as a temporary string would be gone by the
    // time the signal fires.
    auto two = [this, refused](void (P::*signal)(const QString&, const QString&),
                               void (FingerPanelHandlers::*slot)(const std::string&, const std::string&),
                               std::string_view command, Refusal refusal = Refusal::Box) {
        // With this object as the context, Qt drops the connection when the handlers are
        // destroyed, so the captured pointer is not used after that.
        connect(panel, signal, this,
                guarded([this, slot, refused, command, refusal](const QString& dev, const QString& joint) {
                    if (refused(command, joint, refusal)) return;
                    (this->*slot)(dev.toStdString(), joint.toStdString());
                }));
    };
    // Same adapter for signals that carry typed text. It has no quiet form: each of its signals is
    // an entry the operator has just made, so a refusal is shown.
    auto with_text = [this, refused](
                         void (P::*signal)(const QString&, const QString&, const QString&),
                         void (FingerPanelHandlers::*slot)(const std::string&, const std::string&, const std::string&),
                         std::string_view command) {
        connect(panel, signal, this,
                guarded([this, slot, refused, command](const QString& dev, const QString& joint, const QString& text) {
                    if (refused(command, joint, Refusal::Box)) return;
                    (this->*slot)(dev.toStdString(), joint.toStdString(), text.toStdString());
                }));
    };
    // Same adapter for signals that carry an int. It is quiet throughout, since one drag emits
    // many moves and a box for each would bury the panel.
    auto with_number = [this, refused](void (P::*signal)(const QString&, const QString&, int),
                                       void (FingerPanelHandlers::*slot)(const std::string&, const std::string&, int),
                                       std::string_view command) {
        connect(panel, signal, this,
                guarded([this, slot, refused, command](const QString& dev, const QString& joint, int number) {
                    if (refused(command, joint, Refusal::Quiet)) return;
                    (this->*slot)(dev.toStdString(), joint.toStdString(), number);
                }));
    };
    two(&P::motor_enable, &FingerPanelHandlers::on_motor_enable_disable_switch, "motor enable");
    with_number(&P::slider_changed, &FingerPanelHandlers::on_slider_changed, "slider move");
    with_number(&P::slider_stepped, &FingerPanelHandlers::on_slider_stepped, "slider step");
    // This one shows the box although the moves and steps above stay quiet, so pressing the slider
    // while disconnected still tells the operator why nothing happens.
    two(&P::slider_clicked, &FingerPanelHandlers::on_slider_clicked, "slider");
    two(&P::motor_reset_errorcode, &FingerPanelHandlers::on_motor_reset_errorcode, "motor reset errorcode");
    with_text(&P::sine_test, &FingerPanelHandlers::on_sine_test, "sine test");
    two(&P::motor_factory_reset, &FingerPanelHandlers::on_motor_factory_reset, "motor factory reset");
    two(&P::motor_soft_reset, &FingerPanelHandlers::on_motor_soft_reset, "motor soft reset");
    with_text(&P::tl_iq_limit, &FingerPanelHandlers::on_tl_iq_limit, "effort limit");
    two(&P::openloop_cw_pressed, &FingerPanelHandlers::on_openloop_cw_pressed, "openloop cw");
    // Both release signals share one slot because the stop value is the same for either direction.
    two(&P::openloop_cw_released, &FingerPanelHandlers::on_openloop_released, "openloop release", Refusal::Quiet);
    two(&P::openloop_ccw_pressed, &FingerPanelHandlers::on_openloop_ccw_pressed, "openloop ccw");
    two(&P::openloop_ccw_released, &FingerPanelHandlers::on_openloop_released, "openloop release", Refusal::Quiet);
    two(&P::motor_set_origin_control, &FingerPanelHandlers::on_motor_set_origin_control, "motor set origin control");
    two(&P::motor_reset_origin_control, &FingerPanelHandlers::on_motor_reset_origin_control,
        "motor reset origin control");
}

// Finger numbers in a key start at 1 and the array at 0, so "F2J3" gives fingers[1]->joint(3). The
// index is not range-checked here, so the parser must return only fingers that exist. A finger
// without a model ends in the same exception as a key that does not parse.
Joint& FingerPanelHandlers::joint_of(const std::string& joint_name) const {
    const auto numbers = object_mapping::parse_joint_key(joint_name);
    if (numbers && fingers[static_cast<std::size_t>(numbers->finger - 1)])
        return fingers[static_cast<std::size_t>(numbers->finger - 1)]->joint(numbers->joint);
    throw std::invalid_argument("unknown joint: " + joint_name);
}

// Leaving out the value, as the enable and origin commands do, leaves it to the command's row to
// decide what is written.
void FingerPanelHandlers::send(const JointCommand& command, const std::string& dev_name, const std::string& joint_name,
                               std::optional<std::int64_t> value) {
    command.send_to(*controller, dev_name, joint_name, value);
}

// Call it after send and with the same value, since the verification compares the joint's entry
// with what it is given here. The callback flag is set after the row has filled in the options, so
// it overrides whatever the row put there.
void FingerPanelHandlers::verify(const JointCommand& command, const std::string& joint_name,
                                 std::optional<std::int64_t> value, bool callback_enable) {
    OperationOptions options = command.verify_joint(joint_name, value);
    options.callback_enable = callback_enable;
    callback_manager->start_operation(command.type, options);
}

// Stopping goes through the same verification as starting, so a stop that did not take effect is
// sent again instead of leaving the joint turning.
void FingerPanelHandlers::open_loop_drag(const std::string& dev_name, const std::string& joint_name,
                                         std::int64_t value) {
    const JointCommand& command = joint_command(joint_command_type::openloop_drag);
    send(command, dev_name, joint_name, value);
    verify(command, joint_name, value);
}

void FingerPanelHandlers::on_motor_enable_disable_switch(const std::string& dev_name, const std::string& joint_name) {
    // A joint without an enable button has no offer to act on, so the press is dropped before
    // anything is sent.
    if (!panel->control<QAbstractButton>(FingerPanel::control_key(joint_name, "enable"))) return;
    // What the button offers, kept beside its caption (never read from it).
    const auto offer = manager->offers_disable.find(joint_name);
    // A missing entry means enable. That is the case before the first status pass and after a
    // relabel, which empties the map until the next pass fills it. Using find keeps this lookup
    // from adding entries.
    const bool disable = offer != manager->offers_disable.end() && offer->second;
    const JointCommand& command = joint_command(disable ? joint_command_type::disable : joint_command_type::enable);
    send(command, dev_name, joint_name);
    verify(command, joint_name);
}

// Each end is resolved separately, so a soft limit on one side combines with the hand's limit on
// the other. With cw_limit at 1000, no ccw_limit entry and an up limit of 9000, the span is 1000
// to 9000. Nothing here requires low to be below high.
std::optional<FingerPanelHandlers::SliderEnds> FingerPanelHandlers::slider_ends(const std::string& joint_name) const {
    const Joint& joint = joint_of(joint_name);
    // The soft limits replace the travel limits read from the hand (as read:
    // a 0 limit stays 0 here).
    std::optional<std::int64_t> low;
    std::optional<std::int64_t> high;
    if (const auto it = cw_limit.find(joint_name); it != cw_limit.end()) {
        low = it->second;
    } else if (const JointValue v = joint.get("position_down_limit")) {
        low = v->as_int();
    }
    if (const auto it = ccw_limit.find(joint_name); it != ccw_limit.end()) {
        high = it->second;
    } else if (const JointValue v = joint.get("position_up_limit")) {
        high = v->as_int();
    }
    // One known end is not enough to scale a percentage, so the result is empty until both are
    // there.
    if (!low || !high) return std::nullopt;
    return SliderEnds{*low, *high};
}

// Inverse of the mapping the slider slots use. With a span of 1000 to 9000, position 3000 gives
// 2000 / 8000 * 100 = 25, and position 500 gives -6.25. Equal ends are ruled out first because
// they would divide by zero. The result is not clamped; callers do that where they need it.
std::optional<double> FingerPanelHandlers::slider_percent(const std::string& joint_name) const {
    const auto ends = slider_ends(joint_name);
    const JointValue at = joint_of(joint_name).get("motor_position");
    if (!ends || !at || ends->high == ends->low) return std::nullopt;
    return (at->as_double() - static_cast<double>(ends->low)) / static_cast<double>(ends->high - ends->low) * 100.0;
}

// Receives each move of a drag and turns it into an absolute position setpoint. No verification is
// started for a setpoint.
void FingerPanelHandlers::on_slider_changed(const std::string& dev_name, const std::string& joint_name, int value) {
    Joint& joint = joint_of(joint_name);
    if (!running(joint)) return;  // commands go out only while the joint runs
    const auto ends = slider_ends(joint_name);
    if (!ends) {
        log_error("position limit none");
        return;
    }
    // Dividing by 100.0 keeps the fraction; integer division would turn each value below 100 into
    // 0. A value of 25 on a span of 1000 to 9000 gives 0.25 * 8000 + 1000 = 3000.
    const std::int64_t target = FingerPanelManagers::linear_map(value / 100.0, ends->low, ends->high);
    controller->motor_setpoint(dev_name, joint_name, "POS", target);
}

// Goes through per cent so that a step has the same size as one slider mark. On a span of 1000 to
// 9000 a joint at 3000 stands at 25, one step up makes 26, and the target is 3080.
void FingerPanelHandlers::on_slider_stepped(const std::string& dev_name, const std::string& joint_name, int direction) {
    if (!running(joint_of(joint_name))) return;
    const auto ends = slider_ends(joint_name);
    if (!ends) {
        log_error("position limit none");
        return;
    }
    // Still empty with both ends known if the position has not been read or the ends are equal.
    // Without a starting point there is nothing to step from.
    const auto at = slider_percent(joint_name);
    if (!at) return;
    // From where the joint is, not from where the slider was: the slider
    // may still show an older position.
    if (direction == 0 || (direction > 0 ? *at >= 100.0 : *at <= 0.0)) return;
    // Only the end in the direction of travel is clamped: 99.6 steps up to 100, not 100.6. A joint
    // below the span at -6.25 steps up to -5.25, so it returns one step at a time instead of
    // jumping to the end.
    const double to = direction > 0 ? std::min(*at + 1.0, 100.0) : std::max(*at - 1.0, 0.0);
    const std::int64_t target = FingerPanelManagers::linear_map(to / 100.0, ends->low, ends->high);
    log_debug(fmt::format("slider step, {}, target: {}", who(dev_name, joint_name), target));
    controller->motor_setpoint(dev_name, joint_name, "POS", target);
}

// Sends nothing. The move and step slots drop their input silently when the joint is not running,
// so this press is the one place where the operator learns the reason.
void FingerPanelHandlers::on_slider_clicked(const std::string& dev_name, const std::string& joint_name) {
    log_debug(fmt::format("slider clicked, {}", who(dev_name, joint_name)));
    if (!running(joint_of(joint_name)))
        show_warning(panel, language_text("warning"), language_text("motor_not_running"));
}

// A single write with no verification, so the log line records that it was sent, not that the
// error has cleared.
void FingerPanelHandlers::on_motor_reset_errorcode(const std::string& dev_name, const std::string& joint_name) {
    send(joint_command(joint_command_type::reset_errorcode), dev_name, joint_name);
    log_info(fmt::format("motor reset errorcode, {}", who(dev_name, joint_name)));
}

// Also written once without verification.
void FingerPanelHandlers::on_motor_soft_reset(const std::string& dev_name, const std::string& joint_name) {
    send(joint_command(joint_command_type::soft_reset), dev_name, joint_name);
    log_info(fmt::format("motor soft reset, {}", who(dev_name, joint_name)));
}

void FingerPanelHandlers::on_sine_test(const std::string& dev_name, const std::string& joint_name,
                                       const std::string& text) {
    const JointCommand& command = joint_command(joint_command_type::sine_test);
    const CheckedInput level = command.check(field_numbers(QString::fromStdString(text)));
    // The refusal must be handled first: the log line below dereferences the value without testing
    // it again.
    if (level.refused()) {
        show_warning(panel, "Warning", QString::fromStdString(level.warning));
        return;
    }
    send(command, dev_name, joint_name, level.value);
    log_info(fmt::format("sine test, {}, value: {}", who(dev_name, joint_name), *level.value));
    verify(command, joint_name, level.value);
}

void FingerPanelHandlers::on_tl_iq_limit(const std::string& dev_name, const std::string& joint_name,
                                         const std::string& text) {
    // Typed in amperes, written in whole milliamperes.
    const JointCommand& command = joint_command(joint_command_type::tl_iq_limit);
    // The result is already converted, so 1.5 typed here becomes 1500. The last argument chooses
    // how the check reports an infinite entry.
    const CheckedInput milliamperes =
        command.check(field_numbers(QString::fromStdString(text)), InfiniteAmperes::NotANumber);
    if (milliamperes.refused()) {
        show_warning(panel, "Warning", QString::fromStdString(milliamperes.warning));
        return;
    }
    send(command, dev_name, joint_name, milliamperes.value);
    // Logs the text as typed, in amperes, while the write and the verification use the converted
    // milliamperes.
    log_info(fmt::format("effort limit, {}, value: {}", who(dev_name, joint_name), text));
    verify(command, joint_name, milliamperes.value);
}

void FingerPanelHandlers::on_motor_set_origin_control(const std::string& dev_name, const std::string& joint_name) {
    origin_control(dev_name, joint_name, kSetOrigin);
}

void FingerPanelHandlers::on_motor_reset_origin_control(const std::string& dev_name, const std::string& joint_name) {
    origin_control(dev_name, joint_name, kResetOrigin);
}

// Both origin commands run through here and differ only in question, log text and command type;
// the type's row supplies the value. No is the default button, and an answer other than Yes, such
// as closing the box, returns before anything is written.
void FingerPanelHandlers::origin_control(const std::string& dev_name, const std::string& joint_name,
                                         const OriginCommand& command) {
    if (ask_question(panel, language_text("confirm_origin_control"), language_text(command.question_key),
                     QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    const JointCommand& row = joint_command(command.operation_type);
    send(row, dev_name, joint_name);
    log_info(fmt::format("{}, {}", command.log_text, who(dev_name, joint_name)));
    verify(row, joint_name);
}

// Starts motion that lasts until the release slot writes the stop value. The status pass in the
// manager disables this button while the joint shows RUN.
void FingerPanelHandlers::on_openloop_cw_pressed(const std::string& dev_name, const std::string& joint_name) {
    open_loop_drag(dev_name, joint_name, kDragCw);
    log_info(fmt::format("openloop cw pressed, {}", who(dev_name, joint_name)));
}

void FingerPanelHandlers::on_openloop_ccw_pressed(const std::string& dev_name, const std::string& joint_name) {
    open_loop_drag(dev_name, joint_name, kDragCcw);
    log_info(fmt::format("openloop ccw pressed, {}", who(dev_name, joint_name)));
}

// Serves both directions. It writes the stop whether or not the press before it got through.
void FingerPanelHandlers::on_openloop_released(const std::string& dev_name, const std::string& joint_name) {
    open_loop_drag(dev_name, joint_name, kDragStop);
    log_info(fmt::format("openloop released, {}", who(dev_name, joint_name)));
}

// Starts at once without a question; the operator chooses or cancels only in the second stage.
void FingerPanelHandlers::on_motor_factory_reset(const std::string& dev_name, const std::string& joint_name) {
    const JointCommand& command = joint_command(joint_command_type::factory_reset);
    send(command, dev_name, joint_name, kFactoryResetFirstStage);
    log_info(fmt::format("motor factory reset, {}", who(dev_name, joint_name)));
    // The true flag is what leads to on_motor_factory_reset_success_callback after the read-back.
    // The second stage leaves it false, so its own read-back does not open the choice again.
    verify(command, joint_name, kFactoryResetFirstStage, true);
}

// The names are captured by value because the caller's strings may be gone when the queued call
// runs. Qt discards the call if this object is destroyed first.
void FingerPanelHandlers::on_motor_factory_reset_success_callback(const std::string& dev_name,
                                                                  const std::string& joint_name) {
    // Out of the verification's timer slot: the box waits for the user while
    // the other verifications and the panel's timers go on.
    QMetaObject::invokeMethod(this,
                              guarded([this, dev_name, joint_name] { choose_factory_reset(dev_name, joint_name); }),
                              Qt::QueuedConnection);
}

// Runs from the event loop after the first stage has read back. Cancelling only leaves out the
// second write; the 0 of the first stage has already gone to the joint.
void FingerPanelHandlers::choose_factory_reset(const std::string& dev_name, const std::string& joint_name) {
    QMessageBox box(panel);
    box.setWindowTitle(language_text("confirm_restore_factory_settings"));
    box.setText(language_text("confirm_restore_factory_settings_message") + ": " + QString::fromStdString(joint_name));
    box.setInformativeText(language_text("choose_operation"));
    QPushButton* cancel = box.addButton(language_text("button_cancel"), QMessageBox::RejectRole);
    QPushButton* part = box.addButton(language_text("button_reset_part_params_only"), QMessageBox::ActionRole);
    QPushButton* save = box.addButton(language_text("button_save_user_parameters"), QMessageBox::ActionRole);
    for (QPushButton* b : {cancel, part, save}) b->setStyleSheet("min-width: 120px; margin: 0px 10px 0px 10px;");
    // Pressing Enter without reading therefore cancels.
    box.setDefaultButton(cancel);
    dialogs().exec(box);

    // Zero can mean "nothing chosen" because both real choices are non-zero. Cancel, Escape and
    // closing the box match neither button below and leave it at 0.
    std::int64_t choice = 0;
    if (box.clickedButton() == part)
        choice = kResetPartParamsOnly;
    else if (box.clickedButton() == save)
        choice = kSaveUserParameters;
    if (choice == 0) {
        log_info(fmt::format("motor factory reset cancelled, {}", who(dev_name, joint_name)));
        return;
    }
    const JointCommand& command = joint_command(joint_command_type::factory_reset);
    send(command, dev_name, joint_name, choice);
    verify(command, joint_name, choice);
    log_info(fmt::format("reset_part_params motor factory reset, {}", who(dev_name, joint_name)));
}
