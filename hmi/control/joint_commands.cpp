/*
 * Builds the constant table of joint commands and turns a row into checked input, a controller
 * call and the options of its verification. Field text is parsed into FieldNumbers,
 * JointCommand::check takes the reading that the row needs, and the resulting value is meant to go
 * both to a send method and to a verify method, so that the target compared is the value written.
 * Each row's sender wraps a controller method behind one signature, which first sends and re-sends
 * share. The table is made on the first call of joint_commands and is constant from then on, so
 * pointers and references to its rows stay valid.
 */
#include "control/joint_commands.h"

#include <cmath>
#include <iterator>
#include <stdexcept>

#include "driver/hand_codes.h"
#include "driver/object_mapping_rules.h"
#include "foundation/text_numbers.h"

namespace {

using C = EnhancedBaseController;
namespace T = joint_command_type;

// The joints' effort limit, amperes.
constexpr double kMaxAmperes = 3.5;

constexpr std::int64_t state_of(MotorStatus s) { return static_cast<std::int64_t>(s); }
// The cast selects the 64-bit integer alternative of CommandValue, the one that verify_value_of
// later turns into the target.
CommandValue mode_of(MotorControlMode m) { return CommandValue(static_cast<std::int64_t>(m)); }

// Throws before the controller is called. The reference points into the caller's optional and must
// not outlive it.
const std::string& require_joint(const std::optional<std::string>& joint) {
    if (!joint) throw std::invalid_argument("no joint to send to");
    return *joint;
}

const CommandValue& require_value(const std::optional<CommandValue>& value) {
    if (!value) throw std::invalid_argument("no target value to send");
    return *value;
}

// A joint write of the value given (or the row's fixed one).
JointSender write(void (C::*cmd)(const std::string&, const std::string&, const CommandValue&)) {
    // Only the method pointer is captured; the controller comes with each call, so the constant
    // rows are tied to no controller instance.
    return {[cmd](C& c, const std::string& dev, const std::optional<std::string>& joint,
                  const std::optional<CommandValue>& value) {
                // Taken in its own statement because C++ leaves the evaluation order of arguments
                // open: with both missing, the joint is the one reported.
                const std::string& key = require_joint(joint);
                (c.*cmd)(dev, key, require_value(value));
            },
            true};
}

// A joint write of one value whatever is given.
JointSender write_fixed(void (C::*cmd)(const std::string&, const std::string&, const CommandValue&),
                        CommandValue fixed) {
    // The wrapped call does not look at fixed_value itself. send_to and resend put it in place of
    // the given value, so calling command.send directly with no value would throw.
    JointSender sender = write(cmd);
    sender.fixed_value = std::move(fixed);
    return sender;
}

// A control write: the command's own value.
JointSender control(void (C::*cmd)(const std::string&, const std::string&)) {
    // The value parameter is dropped, and the false makes target() answer with the row's
    // fixed_target instead of a value that was never written.
    return {[cmd](C& c, const std::string& dev, const std::optional<std::string>& joint,
                  const std::optional<CommandValue>&) { (c.*cmd)(dev, require_joint(joint)); },
            false};
}

// The target position 0.
JointSender zero_position() {
    return {[](C& c, const std::string& dev, const std::optional<std::string>& joint,
               const std::optional<CommandValue>&) { c.motor_setpoint(dev, require_joint(joint), "POS", 0); },
            false};
}

// The main board's finger calibration: its value names the finger, and no
// joint is addressed.
JointSender finger_calibration() {
    // The optional value is passed on as it is, without require_value, because the controller
    // method accepts none.
    return {[](C& c, const std::string& dev, const std::optional<std::string>&,
               const std::optional<CommandValue>& value) { c.spinal_finger_calibration_control(dev, value); },
            true};
}

// The order of the add calls must follow KELO_JOINT_COMMAND_TYPES, or checked_rows throws. Members
// that a row leaves out keep the defaults of JointCommand, such as 20 retries and
// JointInput::None.
std::vector<JointCommand> make_rows() {
    using In = JointInput;
    std::vector<JointCommand> rows;
    auto add = [&rows](JointCommand row) { rows.push_back(std::move(row)); };
    // The state types: confirmed by the joint's FSM state, re-sent at every
    // unmatched check.
    const struct {
        std::string_view type;
        void (C::*cmd)(const std::string&, const std::string&);
        MotorStatus state;
    } states[] = {
        {T::enable, &C::motor_enable, MotorStatus::RUN},
        {T::disable, &C::motor_disable, MotorStatus::READY},
        {T::calibrate, &C::motor_calibration, MotorStatus::CALIBRATE},
    };
    // These rows carry a state and no target: target() returns none for them, and the state is
    // what confirms them, RUN after enable for example.
    for (const auto& st : states)
        add({.type = std::string(st.type),
             .command = control(st.cmd),
             .state = state_of(st.state),
             .parameter_name = joint_entry::FSM_State.name});
    // The parameter types: confirmed by their entry, re-sent at every fifth
    // unmatched check.
    add({.type = std::string(T::sine_test),
         .command = write(&C::motor_csp_sin_level),
         .parameter_name = joint_entry::CSP_Sin_Level.name,
         .display_control_name = "sine_input",
         .input = In::Whole,
         .low = 0,
         .high = 11,
         .range_text = "CSP Sin Level must be between 0 and 11",
         .convert_text = "CSP Sin Level must be an integer"});
    // This row and the next two name no entry to read back. They also take no field text, so check
    // gives no value and the caller must supply one, or the sender throws.
    add({.type = std::string(T::cw_pos_limit), .command = write(&C::motor_cw_pos_limit)});
    add({.type = std::string(T::ccw_pos_limit), .command = write(&C::motor_ccw_pos_limit)});
    add({.type = std::string(T::current_calibrate), .command = write(&C::motor_calibration_current)});
    add({.type = std::string(T::openloop_drag),
         .command = write(&C::motor_open_loop_drag),
         .parameter_name = joint_entry::Openloop_Control.name});
    // low and high stay unset because the Amperes branch of check tests against kMaxAmperes. The
    // value sent and verified is in milliamperes: 3.5 typed gives 3500.
    add({.type = std::string(T::tl_iq_limit),
         .command = write(&C::motor_tl_iq_limit),
         .parameter_name = joint_entry::TL_Iq_Limit.name,
         .display_control_name = "iq_limit_input",
         .input = In::Amperes,
         .range_text = "Effort Limit must be between 0.0 and 3.5",
         .convert_text = "Effort Limit must be a number"});
    // The command writes no value of the caller's, so the target has to be stated here: the entry
    // must read 0.
    add({.type = std::string(T::reset_errorcode),
         .command = control(&C::motor_reset_error),
         .fixed_target = VerifyValue(std::int64_t{0}),
         .parameter_name = joint_entry::Error_Code.name});
    // No low or high: check looks the number up among the MotorControlMode values instead of
    // comparing it with a range.
    add({.type = std::string(T::switch_mode),
         .command = write(&C::motor_mode_select),
         .parameter_name = joint_entry::Mode_Select.name,
         .input = In::ControlMode,
         .range_text = "Mode must be in MotorControlMode",
         .convert_text = "Mode must be an integer"});
    add({.type = std::string(T::compensation_on),
         .command = write_fixed(&C::motor_cogging_compensation, CommandValue(true))});
    add({.type = std::string(T::compensation_off),
         .command = write_fixed(&C::motor_cogging_compensation, CommandValue(false))});
    // 1: the joint's zero becomes its current position; 2: back to the
    // factory zero.
    add({.type = std::string(T::set_origin_control),
         .command = write_fixed(&C::motor_set_origin_control, CommandValue(std::int64_t{1})),
         .parameter_name = joint_entry::Set_Origin_Control.name});
    // Shares the command and the entry with the row above; only the fixed value differs, and as it
    // is also the target, 2 must be read back here and 1 there.
    add({.type = std::string(T::reset_origin_control),
         .command = write_fixed(&C::motor_set_origin_control, CommandValue(std::int64_t{2})),
         .parameter_name = joint_entry::Set_Origin_Control.name});
    // Verified on a main-board entry that no layout row holds (the shipped
    // device description has none): the self-calibration window starts it
    // only where the dictionary has the entry.
    add({.type = std::string(T::auto_calib),
         .command = finger_calibration(),
         .parameter_name = "Finger Calibration Control",
         .collects_failed_joints = false});
    add({.type = std::string(T::factory_reset),
         .command = write(&C::motor_factory_reset),
         .parameter_name = joint_entry::User_Config_Init.name,
         .max_retries = 10});
    add({.type = std::string(T::pos_reset),
         .command = zero_position(),
         .parameter_name = joint_entry::Target_Position.name,
         .reads_back = false});
    const struct {
        std::string_view type;
        MotorControlMode mode;
        bool collects;
    } modes[] = {
        {T::switch_to_pos_mode, MotorControlMode::POS, true},
        {T::switch_to_pos_fcl_mode, MotorControlMode::POS_FCL, true},
        {T::switch_to_rt_pos_mode, MotorControlMode::RT_POS, false},
        {T::switch_to_rt_pos_fcl_mode, MotorControlMode::RT_FCL, false},
        {T::switch_to_csp_mode, MotorControlMode::CSP, true},
        {T::switch_to_csp_fcl_mode, MotorControlMode::CSP_FCL, true},
    };
    // The fixed mode is both what is sent and what the read-back is compared with, so a value
    // passed by the caller changes neither.
    for (const auto& m : modes)
        add({.type = std::string(m.type),
             .command = write_fixed(&C::motor_mode_select, mode_of(m.mode)),
             .parameter_name = joint_entry::Mode_Select.name,
             .collects_failed_joints = m.collects});
    add({.type = std::string(T::soft_reset),
         .command = control(&C::motor_soft_reset),
         .parameter_name = joint_entry::Soft_Reset.name,
         .collects_failed_joints = false,
         .reads_back = false});
    // Derating temperatures, degrees Celsius.
    const struct {
        std::string_view type;
        void (C::*cmd)(const std::string&, const std::string&, const CommandValue&);
        const char* entry;
        const char* name;
    } temperatures[] = {
        {T::L1_Temp_input, &C::motor_l1_temp, joint_entry::Derating_L1_Temperature.name, "L1 Temp"},
        {T::L2_Temp_input, &C::motor_l2_temp, joint_entry::Derating_L2_Temperature.name, "L2 Temp"},
        {T::Re_Temp_input, &C::motor_re_temp, joint_entry::Derating_Recovery_Temperature.name, "Re Temp"},
    };
    // The name completes both warnings, as in "L1 Temp must be between 0 and 150"; 0 and 150
    // themselves are accepted.
    for (const auto& t : temperatures)
        add({.type = std::string(t.type),
             .command = write(t.cmd),
             .parameter_name = t.entry,
             .input = In::Whole,
             .low = 0,
             .high = 150,
             .range_text = std::string(t.name) + " must be between 0 and 150",
             .convert_text = std::string(t.name) + " must be an integer"});
    return rows;
}

// The rows, checked once against the types: one row for each, in their order.
std::vector<JointCommand> checked_rows() {
    static constexpr std::string_view types[] = {
#define KELO_JOINT_COMMAND_TYPE(type) T::type,
        KELO_JOINT_COMMAND_TYPES(KELO_JOINT_COMMAND_TYPE)
#undef KELO_JOINT_COMMAND_TYPE
    };
    std::vector<JointCommand> rows = make_rows();
    // The sizes are compared first, so that the loop below cannot index past the end of types.
    bool same = rows.size() == std::size(types);
    for (std::size_t i = 0; same && i < rows.size(); ++i) same = rows[i].type == types[i];
    // Thrown while the static in joint_commands is being initialised, so no caller gets a
    // misordered table; a later call would build and check it again.
    if (!same) throw std::logic_error("the joint command rows do not follow their types");
    return rows;
}

// Keeps the kind of the value: a written true becomes the target true, not the integer 1.
VerifyValue verify_value_of(const CommandValue& v) {
    if (const auto* b = std::get_if<bool>(&v)) return VerifyValue(*b);
    if (const auto* d = std::get_if<double>(&v)) return VerifyValue(*d);
    return VerifyValue(std::get<std::int64_t>(v));
}

// The inverse of verify_value_of for re-sends: the held kind is kept, and no target stays no
// value.
std::optional<CommandValue> command_value_of(const std::optional<VerifyValue>& v) {
    if (!v) return std::nullopt;
    return std::visit([](auto x) { return CommandValue(x); }, *v);
}

}  // namespace

// The three readings are independent, and check decides which one counts. "2.01" has no whole
// number, but has the floating value 2.01 and 2010 thousandths; the 3 is the number of decimal
// places kept.
FieldNumbers field_numbers(const QString& text) {
    return {parse_int_text(text), parse_float_text(text), parse_decimal_text(text, 3)};
}

CheckedInput JointCommand::check(const FieldNumbers& text, InfiniteAmperes infinite) const {
    switch (input) {
        case JointInput::None: return {};
        case JointInput::Whole:
            // Text of the wrong kind is refused before the range is looked at: in the sine field
            // "1.5" gets convert_text and "12" gets range_text, while 0 and 11 pass.
            if (!text.whole) return {std::nullopt, convert_text};
            if (*text.whole < low || *text.whole > high) return {std::nullopt, range_text};
            return {*text.whole, {}};
        case JointInput::ControlMode:
            if (!text.whole) return {std::nullopt, convert_text};
            if (!code_table<MotorControlMode>().from_value(*text.whole)) return {std::nullopt, range_text};
            return {*text.whole, {}};
        case JointInput::Amperes: {
            const std::optional<double> a = text.floating;
            // NaN must be caught here, since both comparisons of the range test below are false
            // for it and would let it through.
            if (!a || std::isnan(*a)) return {std::nullopt, convert_text};
            // With OutOfRange an infinite number passes this line and is refused by the range test
            // below, which changes only the warning shown.
            if (std::isinf(*a) && infinite == InfiniteAmperes::NotANumber) return {std::nullopt, convert_text};
            // The range is tested on the number as typed, before the cut to whole milliamperes:
            // 3.5004 is refused although it would be cut to 3500.
            if (*a < 0.0 || *a > kMaxAmperes) return {std::nullopt, range_text};
            // The entry takes milliamperes, counted on the digits typed: 2.01 A
            // is 2010 mA (2.01 x 1000 in double precision is 2009.99...). The
            // fraction of a milliampere is cut off, not rounded.
            if (!text.thousandths) return {std::nullopt, convert_text};
            return {*text.thousandths, {}};
        }
    }
    // Reached only if input holds none of the enumerators; the text is then refused rather than
    // sent.
    return {std::nullopt, convert_text};
}

void JointCommand::send_to(EnhancedBaseController& controller, const std::string& device_name, const std::string& joint,
                           std::optional<std::int64_t> value) const {
    // The row's fixed value wins over the caller's. With neither, none is passed on: control rows
    // ignore that, value-writing rows throw.
    std::optional<CommandValue> written = command.fixed_value;
    if (!written && value) written = CommandValue(*value);
    command.send(controller, device_name, joint, written);
}

void JointCommand::send_to_main_board(EnhancedBaseController& controller, const std::string& device_name,
                                      std::int64_t value) const {
    // Without a joint, every sender that calls require_joint throws, so this works only for the
    // finger calibration row. fixed_value is not consulted here.
    command.send(controller, device_name, std::nullopt, CommandValue(value));
}

void JointCommand::resend(EnhancedBaseController& controller, const std::string& device_name,
                          const std::optional<std::string>& joint,
                          const std::optional<VerifyValue>& target_value) const {
    // The target doubles as the value to write, which holds because target() returns what was
    // sent. For reset_errorcode the target 0 is passed too, but its sender drops it.
    command.send(controller, device_name, joint,
                 command.fixed_value ? command.fixed_value : command_value_of(target_value));
}

std::optional<VerifyValue> JointCommand::target(std::optional<std::int64_t> value) const {
    if (is_state()) return std::nullopt;  // the manager compares the FSM state
    // Tested before the caller's value, so a value given to a control row never becomes a target
    // that the hand was not sent.
    if (!command.writes_value) return fixed_target;
    if (command.fixed_value) return verify_value_of(*command.fixed_value);
    if (value) return VerifyValue(*value);
    return std::nullopt;
}

OperationOptions JointCommand::verify_joint(const std::string& joint, std::optional<std::int64_t> value) const {
    return {.joint_name = joint,
            .target_value = target(value),
            .max_retries = max_retries,
            .parameter_name = parameter_name,
            .display_control_name = display_control_name};
}

OperationOptions JointCommand::verify_axes(const std::vector<SelectedAxis>& axes,
                                           std::optional<std::int64_t> value) const {
    // Entry, target and retry limit are left as OperationOptions initialises them, unlike in
    // verify_joint, which passes the FSM state entry and the row's limit for state types too.
    if (is_state()) return {.selected_axes = axes};
    return {.target_value = target(value),
            .max_retries = max_retries,
            .parameter_name = parameter_name,
            .selected_axes = axes,
            .display_control_name = display_control_name};
}

// No joint name is set; spinal_oper marks the operation as one on the main board, and
// parameter_name is used without a joint key.
OperationOptions JointCommand::verify_main_board(std::int64_t value) const {
    return {.target_value = target(value),
            .max_retries = max_retries,
            .parameter_name = parameter_name,
            .spinal_oper = true};
}

const std::vector<JointCommand>& joint_commands() {
    // A function-local static is initialised once, on first use, which also avoids depending on
    // the initialisation order of other source files.
    static const std::vector<JointCommand> rows = checked_rows();
    return rows;
}

// The comparison is exact and case-sensitive. The pointer refers to the static table, so callers
// may keep it but must not delete it.
const JointCommand* find_joint_command(std::string_view type) {
    for (const auto& row : joint_commands())
        if (row.type == type) return &row;
    return nullptr;
}

const JointCommand& joint_command(std::string_view type) {
    if (const JointCommand* row = find_joint_command(type)) return *row;
    throw std::out_of_range("no joint command " + std::string(type));
}
