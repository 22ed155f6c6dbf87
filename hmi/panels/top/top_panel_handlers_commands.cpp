// The top panel's whole-hand commands: enable, disable, clear fault, zero
// position, position mode, soft reset, factory reset and the effort limit.
// Each one sends its controller command to all twenty joints in joint order
// (F1J1, F1J2, ..., F5J4) and then starts one write-verification operation
// over the twenty joints, which re-sends the write while the polled entry
// differs from the target. GUI thread.
//
// No command checks the connection: pressed while disconnected, the writes go
// out and the operation fails after its retries. A per-joint command that
// fails raises out of the slot; the writes sent before it stay sent and no
// operation starts.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "control/enhanced_base_controller.h"
#include "control/joint_commands.h"
#include "control/universal_callback_manager.h"
#include "driver/hand.h"
#include "driver/hand_codes.h"
#include "panels/common/slots/dialogs.h"
#include "panels/common/slots/panel_log.h"
#include "panels/top/top_panel.h"
#include "panels/top/top_panel_handlers.h"
#include "panels/top/top_panel_managers.h"

namespace {

namespace T = joint_command_type;

// One whole-hand command: the joint command that every joint gets, with its
// verification over the twenty, and the lines logged when it is pressed and
// once the writes are out.
struct WholeHandCommand {
    std::string_view type;
    std::optional<std::int64_t> value{};  // what a command without a field writes
    bool callback_enable = false;
    const char* pressed_log = nullptr;
    const char* done_log = nullptr;
};

const WholeHandCommand kEnable{T::enable, std::nullopt, false, nullptr, "enable hand"};
const WholeHandCommand kDisable{T::disable, std::nullopt, false, nullptr, "disable hand"};
const WholeHandCommand kClearFault{T::reset_errorcode, std::nullopt, false, "clear fault triggered",
                                   "clear fault hand"};
const WholeHandCommand kZeroPosition{T::pos_reset, std::nullopt, false, "zero position triggered",
                                     "zero position hand"};
const WholeHandCommand kSoftReset{T::soft_reset, std::nullopt, false, "soft reset triggered", "soft reset hand"};
// The first stage of the factory reset; once all twenty joints read 0 the
// verification hands the twenty joints to the axis panel's second stage (the
// choice of the parameter set to restore).
const WholeHandCommand kFactoryReset{T::factory_reset, std::int64_t{0}, true, "factory reset triggered",
                                     "factory reset hand"};

// The verification type of a whole-hand mode switch, whose row writes the mode.
std::string_view mode_operation_type(int mode) {
    switch (static_cast<MotorControlMode>(mode)) {
        case MotorControlMode::RT_FCL: return T::switch_to_rt_pos_fcl_mode;
        case MotorControlMode::POS_FCL: return T::switch_to_pos_fcl_mode;
        case MotorControlMode::CSP_FCL: return T::switch_to_csp_fcl_mode;
        default: break;
    }
    throw std::invalid_argument(fmt::format("no whole-hand switch to control mode {}", mode));
}

// Sends the command to the twenty joints in joint order, then starts its one
// verification over them (replacing a running one of the same type).
void run_whole_hand(TopPanelHandlers& h, const JointCommand& row, std::optional<std::int64_t> value = std::nullopt,
                    bool callback_enable = false) {
    const std::string dev = h.device_name();
    for (const auto& axis : whole_hand_axes()) row.send_to(*h.controller, dev, joint_key_of(axis), value);
    OperationOptions options = row.verify_axes(whole_hand_axes(), value);
    options.display_control_name.reset();  // the finger panel's fields show no whole-hand progress
    options.callback_enable = callback_enable;
    h.callback_manager->start_operation(row.type, options);
}

void run_whole_hand(TopPanelHandlers& h, const WholeHandCommand& command) {
    if (command.pressed_log) log_info(command.pressed_log);
    run_whole_hand(h, joint_command(command.type), command.value, command.callback_enable);
    if (command.done_log) log_info(command.done_log);
}

}  // namespace

void TopPanelHandlers::on_enable_triggered() { on_motor_state_callback(true); }

void TopPanelHandlers::on_disable_triggered() { on_motor_state_callback(false); }

void TopPanelHandlers::on_motor_state_callback(bool on) { run_whole_hand(*this, on ? kEnable : kDisable); }

void TopPanelHandlers::on_clear_fault_triggered() { run_whole_hand(*this, kClearFault); }

void TopPanelHandlers::on_zero_position_triggered() { run_whole_hand(*this, kZeroPosition); }

void TopPanelHandlers::on_soft_reset_triggered() { run_whole_hand(*this, kSoftReset); }

void TopPanelHandlers::on_factory_reset_triggered() { run_whole_hand(*this, kFactoryReset); }

void TopPanelHandlers::on_pos_mode_triggered() {
    log_info("pos mode triggered");
    // RT_FCL once the firmware check found every joint's firmware new enough.
    const bool rt = manager && manager->should_use_rt_pos_fcl;
    on_mode_callback(static_cast<int>(rt ? MotorControlMode::RT_FCL : MotorControlMode::POS_FCL));
}

void TopPanelHandlers::on_mode_callback(int mode) {
    run_whole_hand(*this, joint_command(mode_operation_type(mode)));  // the type before anything is sent
}

void TopPanelHandlers::on_iq_limit_triggered(const QString& text) {
    log_info("effort limit triggered with value: " + text.toStdString());
    // Typed in amperes, written in whole milliamperes.
    const JointCommand& row = joint_command(T::tl_iq_limit);
    const CheckedInput milliamperes = row.check(field_numbers(text), InfiniteAmperes::NotANumber);
    if (milliamperes.refused()) {
        show_warning(top_panel, QStringLiteral("Warning"), QString::fromStdString(milliamperes.warning));
        return;
    }
    run_whole_hand(*this, row, milliamperes.value);
}
