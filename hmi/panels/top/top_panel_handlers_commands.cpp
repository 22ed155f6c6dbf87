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
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "control/enhanced_base_controller.h"
#include "control/universal_callback_manager.h"
#include "driver/hand.h"
#include "driver/hand_codes.h"
#include "panels/common/slots/dialogs.h"
#include "panels/common/text/number_text.h"
#include "panels/common/slots/panel_log.h"
#include "panels/top/top_panel.h"
#include "panels/top/top_panel_handlers.h"
#include "panels/top/top_panel_managers.h"

namespace {

using JointSend = std::function<void(EnhancedBaseController&, const std::string& dev, const std::string& joint)>;

// One whole-hand command: what each joint gets, the verification that
// follows and the line logged once the writes are out.
struct WholeHandCommand {
    JointSend send;
    std::string operation_type;
    std::optional<std::string> parameter_name{};  // none: the FSM state of enable and disable
    std::optional<VerifyValue> target{};          // none: the entry is not polled, its empty value matches
    int max_retries = 20;
    bool callback_enable = false;
    std::string done_log{};
};

constexpr int kEffortLimitRetries = 20;
constexpr int kModeRetries = 20;
constexpr double kEffortLimitMax = 3.5;  // amperes

const WholeHandCommand kEnable{
    [](EnhancedBaseController& c, const std::string& dev, const std::string& joint) { c.motor_enable(dev, joint); },
    "enable",
    std::nullopt,
    std::nullopt,
    20,
    false,
    "enable hand"};
const WholeHandCommand kDisable{
    [](EnhancedBaseController& c, const std::string& dev, const std::string& joint) { c.motor_disable(dev, joint); },
    "disable",
    std::nullopt,
    std::nullopt,
    20,
    false,
    "disable hand"};
const WholeHandCommand kClearFault{[](EnhancedBaseController& c, const std::string& dev, const std::string& joint) {
                                       c.motor_reset_error(dev, joint);
                                   },
                                   "reset_errorcode",
                                   "Error Code",
                                   VerifyValue(std::int64_t{0}),
                                   20,
                                   false,
                                   "clear fault hand"};
const WholeHandCommand kZeroPosition{[](EnhancedBaseController& c, const std::string& dev, const std::string& joint) {
                                         c.motor_setpoint(dev, joint, "POS", 0);
                                     },
                                     "pos_reset",
                                     "Target Position",
                                     std::nullopt,
                                     20,
                                     false,
                                     "zero position hand"};
const WholeHandCommand kSoftReset{
    [](EnhancedBaseController& c, const std::string& dev, const std::string& joint) { c.motor_soft_reset(dev, joint); },
    "soft_reset",
    "Soft Reset",
    std::nullopt,
    20,
    false,
    "soft reset hand"};
// The first stage of the factory reset; once all twenty joints read 0 the
// verification hands the twenty joints to the axis panel's second stage (the
// choice of the parameter set to restore).
const WholeHandCommand kFactoryReset{[](EnhancedBaseController& c, const std::string& dev, const std::string& joint) {
                                         c.motor_factory_reset(dev, joint, CommandValue(std::int64_t{0}));
                                     },
                                     "factory_reset",
                                     "User Config Init",
                                     VerifyValue(std::int64_t{0}),
                                     10,
                                     true,
                                     "factory reset hand"};

// The verification type of a whole-hand mode switch.
std::string mode_operation_type(int mode) {
    switch (static_cast<MotorControlMode>(mode)) {
        case MotorControlMode::RT_FCL: return "switch_to_rt_pos_fcl_mode";
        case MotorControlMode::POS_FCL: return "switch_to_pos_fcl_mode";
        case MotorControlMode::CSP_FCL: return "switch_to_csp_fcl_mode";
        default: break;
    }
    throw std::invalid_argument(fmt::format("no whole-hand switch to control mode {}", mode));
}

// Sends the command to the twenty joints in joint order, then starts its one
// verification over them (replacing a running one of the same type).
void run_whole_hand(TopPanelHandlers& h, const WholeHandCommand& command) {
    const std::string dev = h.hand->dev_name();
    for (const auto& axis : whole_hand_axes()) command.send(*h.controller, dev, joint_key_of(axis));
    OperationOptions options;
    options.selected_axes = whole_hand_axes();
    options.parameter_name = command.parameter_name;
    options.target_value = command.target;
    options.max_retries = command.max_retries;
    options.callback_enable = command.callback_enable;
    h.callback_manager->start_operation(command.operation_type, options);
    if (!command.done_log.empty()) log_info(command.done_log);
}

}  // namespace

void TopPanelHandlers::on_enable_triggered() { on_motor_state_callback(true); }

void TopPanelHandlers::on_disable_triggered() { on_motor_state_callback(false); }

void TopPanelHandlers::on_motor_state_callback(bool on) { run_whole_hand(*this, on ? kEnable : kDisable); }

void TopPanelHandlers::on_clear_fault_triggered() {
    log_info("clear fault triggered");
    run_whole_hand(*this, kClearFault);
}

void TopPanelHandlers::on_zero_position_triggered() {
    log_info("zero position triggered");
    run_whole_hand(*this, kZeroPosition);
}

void TopPanelHandlers::on_soft_reset_triggered() {
    log_info("soft reset triggered");
    run_whole_hand(*this, kSoftReset);
}

void TopPanelHandlers::on_factory_reset_triggered() {
    log_info("factory reset triggered");
    run_whole_hand(*this, kFactoryReset);
}

void TopPanelHandlers::on_pos_mode_triggered() {
    log_info("pos mode triggered");
    // RT_FCL once the firmware check found every joint's firmware new enough.
    const bool rt = manager && manager->should_use_rt_pos_fcl;
    on_mode_callback(static_cast<int>(rt ? MotorControlMode::RT_FCL : MotorControlMode::POS_FCL));
}

void TopPanelHandlers::on_mode_callback(int mode) {
    const std::string type = mode_operation_type(mode);  // before anything is sent
    const WholeHandCommand command{[mode](EnhancedBaseController& c, const std::string& dev, const std::string& joint) {
                                       c.motor_mode_select(dev, joint, CommandValue(std::int64_t{mode}));
                                   },
                                   type, "Mode Select", VerifyValue(std::int64_t{mode}), kModeRetries};
    run_whole_hand(*this, command);
}

void TopPanelHandlers::on_iq_limit_triggered(const QString& text) {
    log_info("effort limit triggered with value: " + text.toStdString());
    const std::optional<double> amperes = parse_float_text(text);
    if (!amperes || !std::isfinite(*amperes)) {
        show_warning(top_panel, QStringLiteral("Warning"), QStringLiteral("Effort Limit must be a number"));
        return;
    }
    if (*amperes < 0.0 || *amperes > kEffortLimitMax) {
        show_warning(top_panel, QStringLiteral("Warning"), QStringLiteral("Effort Limit must be between 0.0 and 3.5"));
        return;
    }
    // Cut, not rounded: 2.01 A is 2009.999... in double precision, sent as 2009 mA.
    const auto milliamperes = static_cast<std::int64_t>(std::trunc(*amperes * 1000.0));
    const WholeHandCommand command{
        [milliamperes](EnhancedBaseController& c, const std::string& dev, const std::string& joint) {
            c.motor_tl_iq_limit(dev, joint, CommandValue(milliamperes));
        },
        "tl_iq_limit", "TL Iq Limit", VerifyValue(milliamperes), kEffortLimitRetries};
    run_whole_hand(*this, command);
}
