// The joint commands: one row for every command that the panels send to one
// joint (the finger panel), to the selected joints (the axis panel) or to all
// twenty (the top panel) and then verify by read-back. A row says what the
// text of its field must be (range, unit), which controller command a joint
// is sent and with which value, and what the write verification reads back
// (entry, target, display field, retry limit); the manager's re-sends and
// its failure reports read the same row (one row is the main board's: the
// finger calibration, which the self-calibration window verifies). The rows
// are constants; sending and verifying run on the GUI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QString>

#include "control/enhanced_base_controller.h"
#include "control/joint_selection.h"
#include "control/verification_options.h"

// X(type): every row's verification type, once, in row order. Each is a
// constant of joint_command_type (joint_command_type::tl_iq_limit), through
// which the windows and the write verification name the row they send or
// re-send, so that a misspelled type does not build; the rows are made with
// the same constants, and joint_commands() holds exactly one row per type.
#define KELO_JOINT_COMMAND_TYPES(X) \
    X(enable)                       \
    X(disable)                      \
    X(calibrate)                    \
    X(sine_test)                    \
    X(cw_pos_limit)                 \
    X(ccw_pos_limit)                \
    X(current_calibrate)            \
    X(openloop_drag)                \
    X(tl_iq_limit)                  \
    X(reset_errorcode)              \
    X(switch_mode)                  \
    X(compensation_on)              \
    X(compensation_off)             \
    X(set_origin_control)           \
    X(reset_origin_control)         \
    X(auto_calib)                   \
    X(factory_reset)                \
    X(pos_reset)                    \
    X(switch_to_pos_mode)           \
    X(switch_to_pos_fcl_mode)       \
    X(switch_to_rt_pos_mode)        \
    X(switch_to_rt_pos_fcl_mode)    \
    X(switch_to_csp_mode)           \
    X(switch_to_csp_fcl_mode)       \
    X(soft_reset)                   \
    X(L1_Temp_input)                \
    X(L2_Temp_input)                \
    X(Re_Temp_input)

namespace joint_command_type {
#define KELO_JOINT_COMMAND_TYPE(type) inline constexpr std::string_view type = #type;
KELO_JOINT_COMMAND_TYPES(KELO_JOINT_COMMAND_TYPE)
#undef KELO_JOINT_COMMAND_TYPE
}  // namespace joint_command_type

// How a row reads the text of its field.
enum class JointInput {
    None,         // the row takes no text
    Whole,        // a decimal whole number in [low, high]
    ControlMode,  // a decimal whole number that is a MotorControlMode value
    Amperes,      // a floating number of amperes in [0.0, 3.5], written in whole milliamperes
};

// Where an infinite number of amperes is refused: the finger and top panels
// call it no number, the axis panel a value out of range.
enum class InfiniteAmperes { NotANumber, OutOfRange };

// A field's text read as the windows read numbers: as a decimal whole number,
// as a floating number and, on its decimal digits, as a whole number of
// thousandths (what a field in amperes writes in milliamperes), each none
// where the text is no such number.
struct FieldNumbers {
    std::optional<std::int64_t> whole;
    std::optional<double> floating;
    std::optional<std::int64_t> thousandths;
};

// The numbers of a field's text as typed (the blanks around it go).
FieldNumbers field_numbers(const QString& text);

// What a row makes of a field's text.
struct CheckedInput {
    std::optional<std::int64_t> value;  // what is written; none for a row that takes no text
    std::string warning;                // why the text is refused; empty when it is not
    bool refused() const { return !warning.empty(); }
};

// What a row sends one joint: the controller, the device name, the joint key
// (none for the main board) and the value given (none where there is none).
using JointSend =
    std::function<void(EnhancedBaseController&, const std::string& device_name, const std::optional<std::string>& joint,
                       const std::optional<CommandValue>& value)>;

// A row's controller command and the value it writes.
struct JointSender {
    JointSend send;
    // False for a command that writes no value of its own choosing (a control
    // write, the zero set point): it ignores the value given.
    bool writes_value = true;
    // The value written whatever is given (a mode switch's mode).
    std::optional<CommandValue> fixed_value{};
};

struct JointCommand {
    std::string type;  // the verification type, the row's key: "tl_iq_limit"
    JointSender command;
    // The target of a command that writes no value ("Error Code" reads 0
    // after an error reset); none: the empty entry matches.
    std::optional<VerifyValue> fixed_target{};
    // State types: the FSM state that confirms them (MotorStatus).
    std::optional<std::int64_t> state{};
    // The entry read back, without the joint key ("TL Iq Limit"; a main-board
    // row's entry as it stands), and the finger panel's field that shows
    // "{read}/{target}" at every check.
    std::optional<std::string> parameter_name{};
    std::optional<std::string> display_control_name{};
    int max_retries = 20;
    // A failure lists the joints still found wrong.
    bool collects_failed_joints = true;
    // False for a row whose entry no poll reads (the zero set point, the
    // soft-reset switch): its cached value never changes, so nothing of the
    // hand's can be compared. The windows send it once and verify nothing;
    // an operation started on it all the same ends at its first check and
    // logs that nothing was read back.
    bool reads_back = true;

    JointInput input = JointInput::None;
    std::int64_t low = 0;
    std::int64_t high = 0;
    std::string range_text{};    // the warning for a value out of range
    std::string convert_text{};  // the warning for text that is no value of the kind

    bool is_state() const { return state.has_value(); }

    // The value that a field's text gives, or the warning that refuses it.
    CheckedInput check(const FieldNumbers& text, InfiniteAmperes infinite = InfiniteAmperes::NotANumber) const;

    // Sends the row's command to one joint: the checked value, or for a row
    // without a field what the caller writes (none for a command that
    // writes none or a fixed value). Raises what the controller raises.
    void send_to(EnhancedBaseController& controller, const std::string& device_name, const std::string& joint,
                 std::optional<std::int64_t> value = std::nullopt) const;
    // Sends the row's command to the main board (the finger calibration):
    // no joint is addressed.
    void send_to_main_board(EnhancedBaseController& controller, const std::string& device_name,
                            std::int64_t value) const;

    // A re-send of the write verification: to the joint, or to none for a
    // main-board operation, with the operation's target as the value given.
    void resend(EnhancedBaseController& controller, const std::string& device_name,
                const std::optional<std::string>& joint, const std::optional<VerifyValue>& target) const;

    // What a verification compares with after `value` was sent.
    std::optional<VerifyValue> target(std::optional<std::int64_t> value = std::nullopt) const;

    // The verification of the row's write of `value`, on one joint or on the
    // selected joints: entry, target, display field and retry limit. On
    // selected joints a state type passes the joints alone (the manager
    // reads their FSM state itself).
    OperationOptions verify_joint(const std::string& joint, std::optional<std::int64_t> value = std::nullopt) const;
    OperationOptions verify_axes(const std::vector<SelectedAxis>& axes,
                                 std::optional<std::int64_t> value = std::nullopt) const;
    // The verification of the row's write of `value` to the main board, on
    // the row's main-board entry.
    OperationOptions verify_main_board(std::int64_t value) const;
};

// Every row, one per verification type, in the order of the types.
const std::vector<JointCommand>& joint_commands();
// The row of a verification type; null for a type without one (the main
// board's "pdo_enable", say), which is verified but never re-sent.
const JointCommand* find_joint_command(std::string_view type);
// The row of a type that has one; std::out_of_range otherwise.
const JointCommand& joint_command(std::string_view type);
