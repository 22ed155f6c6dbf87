// The joint commands' rows: what a field's text gives, what a joint is sent
// (checked on the wire of the recording transport) and what the write
// verification is started with.
#include "control/joint_commands.h"

#include <set>

#include "test_panels.h"

using namespace ops_test;

namespace {

// The index of an entry of joint F2J3 at its offset in the joint block.
constexpr std::uint16_t f2j3(std::uint16_t offset) { return static_cast<std::uint16_t>(0x2A00 + offset); }

// Each row runs one typed text through field_numbers and the command's check, then compares the
// value, the warning and the refusal. The limits are probed on both sides: 11 does not appear but
// 12 is refused for the sine level, 150 is taken and 151 refused for a temperature. For
// switch_mode a range is not enough, since 9 and 21 are taken while 10 between them is refused.
TEST(JointCommands, FieldTextsGiveTheirValueOrTheirWarning) {
    const struct {
        const char* type;
        // For tl_iq_limit the text is in amperes and the value in milliamperes, so "3.5" gives
        // 3500. The digits matter because 1.005 has no exact binary form: as a double times 1000
        // it comes out just below 1005, and cutting off the fraction would give 1004.
        const char* text;  // as typed into the field
        // Decides which warning an infinite ampere text gets: "inf" is "must be a number" with
        // NotANumber and "must be between 0.0 and 3.5" with OutOfRange. "nan" stays "must be a
        // number" even with OutOfRange.
        InfiniteAmperes infinite;
        // Empty in two different situations: the text was refused, or the command takes no value
        // from a field, as with enable and factory_reset. The warning tells them apart.
        std::optional<std::int64_t> value;
        // An empty string here means the row must not be refused, so it must not be a null
        // pointer: the loop reads its first character.
        const char* warning;
    } cases[] = {
        {"sine_test", "7", InfiniteAmperes::NotANumber, 7, ""},
        {"sine_test", "0", InfiniteAmperes::NotANumber, 0, ""},
        {"sine_test", "12", InfiniteAmperes::NotANumber, std::nullopt, "CSP Sin Level must be between 0 and 11"},
        {"sine_test", "3.5", InfiniteAmperes::NotANumber, std::nullopt, "CSP Sin Level must be an integer"},
        {"tl_iq_limit", "3.5", InfiniteAmperes::NotANumber, 3500, ""},
        {"tl_iq_limit", "0", InfiniteAmperes::NotANumber, 0, ""},
        // Milliamperes counted on the digits typed; the fraction of one cut
        // off, not rounded.
        {"tl_iq_limit", "1.2345", InfiniteAmperes::NotANumber, 1234, ""},
        {"tl_iq_limit", "2.01", InfiniteAmperes::NotANumber, 2010, ""},
        {"tl_iq_limit", "0.29", InfiniteAmperes::NotANumber, 290, ""},
        {"tl_iq_limit", "1.005", InfiniteAmperes::NotANumber, 1005, ""},
        {"tl_iq_limit", "1e-3", InfiniteAmperes::NotANumber, 1, ""},
        {"tl_iq_limit", "-0.0", InfiniteAmperes::NotANumber, 0, ""},
        {"tl_iq_limit", "1.001", InfiniteAmperes::OutOfRange, 1001, ""},
        {"tl_iq_limit", "3.6", InfiniteAmperes::NotANumber, std::nullopt, "Effort Limit must be between 0.0 and 3.5"},
        {"tl_iq_limit", "3.5001", InfiniteAmperes::NotANumber, std::nullopt,
         "Effort Limit must be between 0.0 and 3.5"},
        {"tl_iq_limit", "-0.1", InfiniteAmperes::OutOfRange, std::nullopt, "Effort Limit must be between 0.0 and 3.5"},
        {"tl_iq_limit", "abc", InfiniteAmperes::NotANumber, std::nullopt, "Effort Limit must be a number"},
        {"tl_iq_limit", "", InfiniteAmperes::NotANumber, std::nullopt, "Effort Limit must be a number"},
        {"tl_iq_limit", "nan", InfiniteAmperes::OutOfRange, std::nullopt, "Effort Limit must be a number"},
        {"tl_iq_limit", "inf", InfiniteAmperes::NotANumber, std::nullopt, "Effort Limit must be a number"},
        {"tl_iq_limit", "inf", InfiniteAmperes::OutOfRange, std::nullopt, "Effort Limit must be between 0.0 and 3.5"},
        {"tl_iq_limit", "-inf", InfiniteAmperes::OutOfRange, std::nullopt, "Effort Limit must be between 0.0 and 3.5"},
        {"switch_mode", "21", InfiniteAmperes::NotANumber, 21, ""},
        {"switch_mode", "9", InfiniteAmperes::NotANumber, 9, ""},
        {"switch_mode", "10", InfiniteAmperes::NotANumber, std::nullopt, "Mode must be in MotorControlMode"},
        {"switch_mode", "5.0", InfiniteAmperes::NotANumber, std::nullopt, "Mode must be an integer"},
        {"L1_Temp_input", "150", InfiniteAmperes::NotANumber, 150, ""},
        {"L1_Temp_input", "151", InfiniteAmperes::NotANumber, std::nullopt, "L1 Temp must be between 0 and 150"},
        {"L2_Temp_input", "-1", InfiniteAmperes::NotANumber, std::nullopt, "L2 Temp must be between 0 and 150"},
        {"Re_Temp_input", "abc", InfiniteAmperes::NotANumber, std::nullopt, "Re Temp must be an integer"},
        {"enable", "", InfiniteAmperes::NotANumber, std::nullopt, ""},
        {"factory_reset", "", InfiniteAmperes::NotANumber, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const CheckedInput got = joint_command(c.type).check(field_numbers(QString::fromUtf8(c.text)), c.infinite);
        const std::string what = std::string(c.type) + " '" + c.text + "'";
        EXPECT_EQ(got.value, c.value) << what;
        EXPECT_EQ(got.warning, c.warning) << what;
        // Refusal follows the warning and not the missing value. The enable row gives no value and
        // no warning, and must still count as accepted.
        EXPECT_EQ(got.refused(), *c.warning != '\0') << what;
    }
}

// What each verification type re-sends to a joint, as the write
// verification's re-send table gives it: its command, with the operation's
// target or the row's own value.
TEST(JointCommands, EveryResendRowWritesItsEntry) {
    qt_app();
    HandContext hand;
    // Whatever setting up the hand has queued is thrown away first. A leftover request would be
    // taken as the first case's write and shift every later comparison by one.
    hand.hub.drain_sdo();
    // Wraps a plain number so that the table can hold it next to std::nullopt, which stands for a
    // verification without a target.
    const auto target = [](std::int64_t v) { return std::optional<VerifyValue>(VerifyValue(v)); };
    const struct {
        const char* type;
        std::optional<VerifyValue> target;
        // Relative to the joint block, so 0x40 for enable becomes index 0x2A40 on F2J3.
        std::uint16_t offset;
        std::uint8_t subindex;
        // The word expected on the wire, which need not equal the target. reset_errorcode waits
        // for 0 but writes 1, and switch_to_pos_mode writes its own 2 even when it is handed 99.
        std::uint16_t value;
    } cases[] = {
        {"enable", std::nullopt, 0x40, 0, 1},
        {"disable", std::nullopt, 0x40, 0, 5},
        {"calibrate", std::nullopt, 0x0D, 2, 1},
        {"sine_test", target(7), 0x05, 8, 7},
        {"cw_pos_limit", target(40), 0x0A, 1, 40},
        {"ccw_pos_limit", target(60), 0x0A, 2, 60},
        {"current_calibrate", target(800), 0x0D, 6, 800},
        {"openloop_drag", target(2), 0x0D, 5, 2},
        {"tl_iq_limit", target(1500), 0x07, 2, 1500},
        {"reset_errorcode", target(0), 0x0D, 4, 1},
        {"switch_mode", target(21), 0x02, 1, 21},
        {"compensation_on", std::nullopt, 0x0D, 11, 1},
        {"compensation_off", std::nullopt, 0x0D, 11, 0},
        {"set_origin_control", target(1), 0x0D, 12, 1},
        {"reset_origin_control", target(2), 0x0D, 12, 2},
        {"factory_reset", target(25), 0x0D, 1, 25},
        {"pos_reset", std::nullopt, 0x7A, 0, 0},
        {"switch_to_pos_mode", target(99), 0x02, 1, 2},
        {"switch_to_pos_fcl_mode", std::nullopt, 0x02, 1, 6},
        {"switch_to_rt_pos_mode", std::nullopt, 0x02, 1, 8},
        {"switch_to_rt_pos_fcl_mode", std::nullopt, 0x02, 1, 9},
        {"switch_to_csp_mode", std::nullopt, 0x02, 1, 4},
        {"switch_to_csp_fcl_mode", std::nullopt, 0x02, 1, 5},
        {"soft_reset", std::nullopt, 0x0D, 8, 1},
        {"L1_Temp_input", target(90), 0x05, 22, 90},
        {"L2_Temp_input", target(100), 0x05, 23, 100},
        {"Re_Temp_input", target(80), 0x05, 24, 80},
    };
    // Gathers the types exercised, so that the checks after the loop can tell whether a command
    // was added to the table without a case here.
    std::set<std::string> seen;
    for (const auto& c : cases) {
        joint_command(c.type).resend(*hand.controller, "hand", "F2J3", c.target);
        // One request is taken per case, so the order of requests must match the order of cases.
        // The comparison is made on hex text, which shows the differing bytes when it fails.
        EXPECT_EQ(hex(hand.hub.next_sdo()), hex(write_u16_request(f2j3(c.offset), c.subindex, c.value))) << c.type;
        seen.insert(c.type);
    }
    // The main board's finger calibration sends nothing (no object has its
    // name); every other row is one of the cases.
    joint_command("auto_calib").resend(*hand.controller, "hand", std::nullopt, target(2));
    // Entered by hand because it has no row in the table above; without this the coverage checks
    // below would fail.
    seen.insert("auto_calib");
    // Covers two things at once: auto_calib sent nothing, and no case in the loop sent a second
    // request beyond the one taken for it.
    EXPECT_TRUE(hand.hub.drain_sdo().empty());
    for (const auto& row : joint_commands()) EXPECT_TRUE(seen.count(row.type)) << row.type;
    // The loop above shows that each command has a case. Equal sizes add the other direction: seen
    // is a set, so a type listed twice among the commands would make the two counts differ.
    EXPECT_EQ(seen.size(), joint_commands().size());
    EXPECT_EQ(find_joint_command("pdo_enable"), nullptr);
    // The two lookups differ on an unknown type: find_joint_command returns a null pointer that
    // the caller has to test, while joint_command throws.
    EXPECT_THROW(joint_command("pdo_enable"), std::out_of_range);

    // A row that writes the target has none to write without one, and a
    // joint row no joint: the re-send raises and sends nothing.
    EXPECT_THROW(joint_command("tl_iq_limit").resend(*hand.controller, "hand", "F2J3", std::nullopt),
                 std::invalid_argument);
    // This row needs no target, so the missing joint alone must be enough to raise.
    EXPECT_THROW(joint_command("soft_reset").resend(*hand.controller, "hand", std::nullopt, std::nullopt),
                 std::invalid_argument);
    // Checked after both throws, since a request queued before the exception would still reach the
    // joint.
    EXPECT_TRUE(hand.hub.drain_sdo().empty());
}

// Builds the options for one joint and for a selection from the same row and value. Both must
// agree on the target, entry, field and retries, and differ in how they name the joints.
TEST(JointCommands, VerificationsCarryTheRowsEntryTargetFieldAndRetries) {
    const std::vector<SelectedAxis> two = {{"thumb", "axis1"}, {"index", "axis2"}};
    // An expected std::nullopt demands that there be no target at all, so a target of 0, as for
    // openloop_drag, is not mistaken for a missing one.
    const auto same = [](const std::optional<VerifyValue>& a, std::optional<std::int64_t> b) {
        return b ? verify_values_equal(a, VerifyValue(*b)) : !a.has_value();
    };
    const struct {
        const char* type;
        // What the caller passes in. It becomes the target for rows such as tl_iq_limit, but a row
        // with its own value ignores it: reset_origin_control is given 1 and still verifies 2.
        std::optional<std::int64_t> value;
        // What the verification must wait for. It can be present without a passed value, as in
        // set_origin_control, where the row supplies 1, and absent altogether, as in pos_reset.
        std::optional<std::int64_t> target;
        const char* entry;
        // A null pointer means that the options name no field. It has to be turned into an empty
        // optional before comparing, because building a std::string from null is undefined.
        const char* display;
        int retries;
    } cases[] = {
        {"tl_iq_limit", 500, 500, "TL Iq Limit", "iq_limit_input", 20},
        {"sine_test", 7, 7, "CSP Sin Level", "sine_input", 20},
        {"openloop_drag", 0, 0, "Openloop Control", nullptr, 20},
        {"set_origin_control", std::nullopt, 1, "Set Origin Control", nullptr, 20},
        {"reset_origin_control", 1, 2, "Set Origin Control", nullptr, 20},  // its own value
        {"reset_errorcode", std::nullopt, 0, "Error Code", nullptr, 20},
        {"factory_reset", 0, 0, "User Config Init", nullptr, 10},
        {"switch_to_rt_pos_fcl_mode", std::nullopt, 9, "Mode Select", nullptr, 20},
        {"L2_Temp_input", 120, 120, "Derating L2 Temperature", nullptr, 20},
        {"pos_reset", std::nullopt, std::nullopt, "Target Position", nullptr, 20},
        {"soft_reset", std::nullopt, std::nullopt, "Soft Reset", nullptr, 20},
    };
    for (const auto& c : cases) {
        const JointCommand& row = joint_command(c.type);
        const OperationOptions one = row.verify_joint("F1J1", c.value);
        const OperationOptions many = row.verify_axes(two, c.value);
        for (const OperationOptions* o : {&one, &many}) {
            EXPECT_TRUE(same(o->target_value, c.target)) << c.type;
            EXPECT_EQ(o->parameter_name, std::optional<std::string>(c.entry)) << c.type;
            EXPECT_EQ(o->display_control_name,
                      c.display ? std::optional<std::string>(c.display) : std::optional<std::string>())
                << c.type;
            EXPECT_EQ(o->max_retries, c.retries) << c.type;
            EXPECT_FALSE(o->callback_enable) << c.type;
        }
        // Exactly one of joint_name and selected_axes is set, depending on the function that built
        // the options.
        EXPECT_EQ(one.joint_name, std::optional<std::string>("F1J1")) << c.type;
        EXPECT_FALSE(one.selected_axes.has_value()) << c.type;
        EXPECT_EQ(many.selected_axes, std::optional<std::vector<SelectedAxis>>(two)) << c.type;
        EXPECT_FALSE(many.joint_name.has_value()) << c.type;
    }
    // A state type names its FSM State on one joint; on selected joints it
    // passes the joints alone.
    const OperationOptions enable_one = joint_command("enable").verify_joint("F1J1");
    EXPECT_EQ(enable_one.parameter_name, std::optional<std::string>("FSM State"));
    EXPECT_FALSE(enable_one.target_value.has_value());
    // No value is passed for a state type. Unlike the parameter rows above, the options for a
    // selection then carry neither entry nor target.
    const OperationOptions enable_many = joint_command("disable").verify_axes(two);
    EXPECT_FALSE(enable_many.parameter_name.has_value());
    EXPECT_FALSE(enable_many.target_value.has_value());
    EXPECT_EQ(enable_many.selected_axes, std::optional<std::vector<SelectedAxis>>(two));
}

// The main board's finger calibration is verified on the main board's own
// entry: the finger's index as the target, no joint, no finger panel field.
TEST(JointCommands, TheFingerCalibrationIsVerifiedOnItsMainBoardEntry) {
    // Index 0 is included because it is a real finger: it must arrive as a target of 0 and not as
    // no target.
    const struct { std::int64_t finger_index; } cases[] = {{0}, {2}, {4}};
    for (const auto& c : cases) {
        const OperationOptions o = joint_command("auto_calib").verify_main_board(c.finger_index);
        // Marks the operation as one on the main board; the absent joint and axes below go with
        // it.
        EXPECT_TRUE(o.spinal_oper) << c.finger_index;
        EXPECT_EQ(o.parameter_name, std::optional<std::string>("Finger Calibration Control")) << c.finger_index;
        EXPECT_TRUE(verify_values_equal(o.target_value, VerifyValue(c.finger_index))) << c.finger_index;
        EXPECT_EQ(o.max_retries, 20) << c.finger_index;
        EXPECT_FALSE(o.joint_name.has_value()) << c.finger_index;
        EXPECT_FALSE(o.selected_axes.has_value()) << c.finger_index;
        EXPECT_FALSE(o.display_control_name.has_value()) << c.finger_index;
        EXPECT_FALSE(o.callback_enable) << c.finger_index;
    }
}

// The types whose failure lists the joints still wrong: the three state
// types and 21 parameter types.
TEST(JointCommands, FailuresListTheWrongJointsOfTwentyFourTypes) {
    // Four commands are left out on purpose of this list: soft_reset, switch_to_rt_pos_mode,
    // switch_to_rt_pos_fcl_mode and auto_calib. A new command that collects failed joints must be
    // added here.
    const std::set<std::string> expected = {"enable",
                                            "disable",
                                            "calibrate",
                                            "sine_test",
                                            "cw_pos_limit",
                                            "ccw_pos_limit",
                                            "current_calibrate",
                                            "openloop_drag",
                                            "tl_iq_limit",
                                            "reset_errorcode",
                                            "switch_mode",
                                            "compensation_on",
                                            "compensation_off",
                                            "set_origin_control",
                                            "reset_origin_control",
                                            "factory_reset",
                                            "pos_reset",
                                            "switch_to_pos_mode",
                                            "L1_Temp_input",
                                            "L2_Temp_input",
                                            "Re_Temp_input",
                                            "switch_to_pos_fcl_mode",
                                            "switch_to_csp_mode",
                                            "switch_to_csp_fcl_mode"};
    std::set<std::string> collecting;
    for (const auto& row : joint_commands())
        if (row.collects_failed_joints) collecting.insert(row.type);
    EXPECT_EQ(collecting, expected);
    // Each state is joined to its type in one string, so a swapped pair fails as well as a missing
    // one. These numbers are the states to be reached, not the words sent: enable writes 1 and is
    // verified as state 2, disable writes 5 and is verified as state 1.
    std::set<std::string> states;
    for (const auto& row : joint_commands())
        if (row.is_state()) states.insert(row.type + "=" + std::to_string(*row.state));
    EXPECT_EQ(states, (std::set<std::string>{"enable=2", "disable=1", "calibrate=3"}));
}

}  // namespace
