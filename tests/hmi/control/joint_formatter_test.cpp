// The joint status dictionary: keys and order, the status and error texts,
// limits and percentages, raw word formatting and the running speed maximum.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "control/joint_formatter.h"
#include "playback_support.h"
#include "recording_transport.h"

namespace {

using json = nlohmann::ordered_json;

// Gives each test a fresh dictionary, transport and hand. The member order matters, since members
// are initialised in the order declared: the transport needs the dictionary, the hand needs both,
// and joint refers into the hand.
struct JointFormatterTest : ::testing::Test {
    std::shared_ptr<ops_test::RecordingLogger> log = ops_test::install_recording_logger();
    std::shared_ptr<ObjectDictionary> od = std::make_shared<ObjectDictionary>();
    ops_test::RecordingTransport transport{od};
    Hand hand{od, transport.client()};
    // Finger 2, joint 3 is the joint that reports itself as F2J3. This is a reference, so it is
    // valid as long as the hand keeps its joints in place.
    Joint& joint = hand.finger(2).joint(3);

    // The connection text comes from the global language setting. Fixing it here keeps expected
    // texts such as "connect" independent of what an earlier test selected.
    void SetUp() override { global_config().language_formatter().set_language("en_US"); }
    // Stores a field by name, the way the tests feed in values; std::nullopt stands for a field
    // without a value.
    void set(const char* field, JointValue v) { joint.general_single_update(field, std::move(v)); }
    // A new formatter is built on every call, so anything that must last from one status to the
    // next, such as the speed maximum, has to be kept in the joint.
    json status() { return JointFormatter(joint).format_status_dict(); }
};

// Pins the dictionary of a joint that has received nothing. The keys are compared as a sequence,
// which works because ordered_json keeps them in the order of insertion.
TEST_F(JointFormatterTest, ThirtyFiveKeysInOrderAtStart) {
    const json d = status();
    const std::vector<std::string> keys = {"node_name",
                                           "connection_status",
                                           "system_time",
                                           "motor_status",
                                           "motor_error1",
                                           "motor_error2",
                                           "motor_error3",
                                           "motor_position",
                                           "actual_voltage",
                                           "motor_temp",
                                           "calibrate_status",
                                           "outrange",
                                           "backlash",
                                           "firmware_version",
                                           "firmware_date",
                                           "calibrate_errorcode",
                                           "drv_status1",
                                           "drv_status2",
                                           "motor_mode",
                                           "cogging_max",
                                           "velocity_real",
                                           "velocity_max",
                                           "position_up_limit",
                                           "position_down_limit",
                                           "angle",
                                           "encoder2_pos_fdbk",
                                           "electrical_angle",
                                           "pos_fdb_int32",
                                           "pos_targ_int32",
                                           "motor_position_feedback_percent",
                                           "motor_position_reference_percent",
                                           "position_zero_offset",
                                           "output_power",
                                           "joint_info",
                                           "factory_calib_valid"};
    std::vector<std::string> got;
    for (const auto& [k, v] : d.items()) got.push_back(k);
    EXPECT_EQ(got, keys);
    EXPECT_EQ(d["node_name"], "F2J3");
    EXPECT_EQ(d["connection_status"], global_config().language_formatter().get_text("disconnected"));
    EXPECT_EQ(d["system_time"], "0m0s");
    EXPECT_EQ(d["motor_status"], "DISCONN");
    EXPECT_EQ(d["motor_error1"], "0");
    EXPECT_EQ(d["motor_error2"], "//");  // the calibration error words are not known yet
    // Blank at the start, although the separate feedback percentage further down already reads
    // 0.00%.
    EXPECT_EQ(d["motor_position"], "");
    EXPECT_EQ(d["actual_voltage"], "0.00V");
    EXPECT_EQ(d["motor_temp"], "0.00℃");
    EXPECT_EQ(d["calibrate_status"], "0/0/0");
    // Fields without a value yet show a fixed text in place of a number, here and for the
    // backlash, firmware and velocity entries.
    EXPECT_EQ(d["outrange"], "total range");
    EXPECT_EQ(d["backlash"], "total backlash");
    EXPECT_EQ(d["firmware_version"], "version");
    EXPECT_EQ(d["firmware_date"], "fw date");
    EXPECT_EQ(d["motor_mode"], "TORQ");
    EXPECT_EQ(d["cogging_max"], "");
    EXPECT_EQ(d["velocity_real"], "v_real");
    EXPECT_EQ(d["velocity_max"], "v_max");
    // The limits and the output power have no such text: they are null until a value is known, so
    // a reader of the dictionary must accept null.
    EXPECT_TRUE(d["position_up_limit"].is_null());
    // A number and not a text, unlike the voltage and temperature, which carry their unit.
    EXPECT_EQ(d["angle"], 0);
    EXPECT_EQ(d["motor_position_feedback_percent"], "0.00%");
    EXPECT_TRUE(d["output_power"].is_null());
    EXPECT_EQ(d["joint_info"], "joint_info");
    EXPECT_EQ(d["factory_calib_valid"], "0");
}

struct Case {
    const char* what;
    // Puts the joint into the state under test. std::function is needed because the plain lambda
    // and the ones returned by with have different types.
    std::function<void(Joint&)> setup;
    const char* key;
    // Held as JSON so that the type is compared too: drv_status2 must be the number 1, while
    // motor_error1 must be the text "20800".
    json expected;
};

TEST_F(JointFormatterTest, TableOfCases) {
    auto connected = [](Joint& j) { j.general_single_update("connection_status", OdValue(true)); };
    // Makes a setup that sets the connection first and then the given fields. The joint is
    // connected unless told otherwise, because a disconnected one shows DISCONN even with error
    // bits set.
    auto with = [](std::initializer_list<std::pair<const char*, JointValue>> fields, bool conn = true) {
        // The fields are copied into a vector that the lambda owns. The array behind an
        // initializer_list is gone once the call ends, long before the setup runs.
        std::vector<std::pair<const char*, JointValue>> copy(fields);
        return [copy, conn](Joint& j) {
            j.general_single_update("connection_status", OdValue(conn));
            for (const auto& [f, v] : copy) j.general_single_update(f, v);
        };
    };
    // Percentages place a position between the limits: with -1000 and 1000, position 500 gives
    // (500 + 1000) / 2000 = 75% and reference -500 gives 25%. A limit of 0 makes the formatter use
    // substitutes around 2^30, so position 0 lands at 50%. Equal limits would divide by zero and
    // give a blank text. Error bits outrank the motor status: 0x800000 shows ERROR although status
    // 2 alone would show RUN. outrange and backlash count tenths of a degree, so 905 reads 90.5°.
    const std::vector<Case> cases = {
        {"connected text", connected, "connection_status", "connect"},
        {"59999 ms", with({{"system_time", OdValue(59999)}}), "system_time", "0m59s"},
        {"60000 ms", with({{"system_time", OdValue(60000)}}), "system_time", "1m0s"},
        {"125000 ms", with({{"system_time", OdValue(125000)}}), "system_time", "2m5s"},
        {"no time", with({{"system_time", std::nullopt}}), "system_time", "00m00s"},
        {"status 4", with({{"motor_status", OdValue(4)}}), "motor_status", "DISCONNECT"},
        {"status 2", with({{"motor_status", OdValue(2)}}), "motor_status", "RUN"},
        {"status 9", with({{"motor_status", OdValue(9)}}), "motor_status", "DEFAULT"},
        {"overload+enc2 noise", with({{"motor_error", OdValue(0x020800)}}), "motor_status", "ERROR"},
        {"overload+enc2 noise, disconnected", with({{"motor_error", OdValue(0x020800)}}, false), "motor_status",
         "DISCONN"},
        {"fatal bits", with({{"motor_error", OdValue(0x000081)}}), "motor_status", "FATAL"},
        {"warning bit", with({{"motor_error", OdValue(0x400000)}}), "motor_status", "WARNING"},
        {"unknown bits only", with({{"motor_error", OdValue(0x800000)}, {"motor_status", OdValue(2)}}), "motor_status",
         "ERROR"},
        {"error1 hex", with({{"motor_error", OdValue(0x020800)}}), "motor_error1", "20800"},
        {"error2",
         with({{"motor_calibrate_error", OdValue(0x101)},
               {"motor_limit_error", OdValue(42)},
               {"motor_cogging_error", OdValue(0x200)}}),
         "motor_error2", "101/2A/200"},
        {"error3 drops RSVD",
         with({{"motor_driver_error", OdValue(0x11)},
               {"driver_register1", OdValue(0xC0)},
               {"driver_register2", OdValue(0x81)}}),
         "motor_error3", "11/C0/1"},
        {"drv_status2 drops RSVD", with({{"driver_register2", OdValue(0x81)}}), "drv_status2", 1},
        {"voltage", with({{"actual_voltage", OdValue(24.456)}}), "actual_voltage", "24.46V"},
        {"temperature", with({{"motor_temp", OdValue(31.5)}}), "motor_temp", "31.50℃"},
        {"calibrated flags", with({{"calibrate_status", OdValue(true)}, {"cogging_calibration_status", OdValue(1)}}),
         "calibrate_status", "1/0/1"},
        {"outrange 900", with({{"outrange", OdValue(900)}}), "outrange", "90.0°"},
        {"outrange 905", with({{"outrange", OdValue(905)}}), "outrange", "90.5°"},
        {"backlash 3", with({{"backlash", OdValue(3)}}), "backlash", "0.3°"},
        {"version word", with({{"firmware_version", OdValue(0x41030201)}}), "firmware_version", "1.2.3-A"},
        {"date word", with({{"firmware_date", OdValue(0x100CE907)}}), "firmware_date", "2025-12-16"},
        {"mode CSP", with({{"mode_selected", OdValue(4)}}), "motor_mode", "CSP"},
        {"mode 12 has no member", with({{"mode_selected", OdValue(12)}}), "motor_mode", "DEFAULT"},
        {"cogging max", with({{"cogging_max", OdValue(1.005)}}), "cogging_max", "1.00A"},
        {"encoder2", with({{"encoder2_pos_fdbk", OdValue(12.345)}}), "encoder2_pos_fdbk", "12.35°"},
        {"electrical angle", with({{"electrical_angle", OdValue(7)}}), "electrical_angle", "7.00"},
        {"joint info PIP", with({{"joint_info", OdValue(0x04030203)}}), "joint_info", "PIP"},
        {"joint info 9", with({{"joint_info", OdValue(9)}}), "joint_info", "Unknown(9)"},
        {"factory valid", with({{"factory_calib_valid", OdValue(true)}}), "factory_calib_valid", "1"},
        {"limits 0/1000 use 2^30", with({{"position_up_limit", OdValue(1000)}, {"position_down_limit", OdValue(0)}}),
         "motor_position_feedback_percent", "50.00%"},
        {"substituted up limit", with({{"position_up_limit", OdValue(0)}, {"position_down_limit", OdValue(-5)}}),
         "position_up_limit", 1073741823},
        {"limits +-1000",
         with({{"position_up_limit", OdValue(1000)},
               {"position_down_limit", OdValue(-1000)},
               {"motor_position", OdValue(500)},
               {"position_reference", OdValue(-500)}}),
         "motor_position", "75%/25%"},
        {"limits +-1000 feedback",
         with({{"position_up_limit", OdValue(1000)},
               {"position_down_limit", OdValue(-1000)},
               {"motor_position", OdValue(500)},
               {"position_reference", OdValue(-500)}}),
         "motor_position_reference_percent", "25.00%"},
        {"equal limits: no percentages",
         with({{"position_up_limit", OdValue(7)}, {"position_down_limit", OdValue(7)}, {"motor_position", OdValue(7)}}),
         "motor_position", ""},
        {"velocity", with({{"velocity_real", OdValue(2.5)}}), "velocity_real", 2.5},
    };
    for (const auto& c : cases) {
        // Clears what the previous case stored; otherwise limits or error bits would leak into the
        // next one. The test goes on using the same joint reference, so the reset must empty the
        // joints and not replace them.
        hand.reset_fingers();
        c.setup(joint);
        const json d = status();
        // The dictionary is const, so the key has to be one that exists: reading a missing key
        // this way is undefined and would not simply yield null.
        EXPECT_EQ(d[c.key], c.expected) << c.what;
    }
}

// Worked examples: 2147483647 counts are one turn of 360 degrees, once the
// limits are known.
TEST_F(JointFormatterTest, AngleAgainstTheLimits) {
    set("position_up_limit", OdValue(1000));
    set("position_down_limit", OdValue(-1000));
    // The angle is counts * 360 / 2147483647. 536870912 is 2^29, a quarter of 2^31, and gives
    // slightly more than 90 because the divisor is one less than 2^31. Most of these positions lie
    // far outside the limits of ±1000, which shows that the limits neither clamp nor scale the
    // angle.
    const struct {
        std::int64_t counts;
        double degrees;
    } cases[] = {
        {500, 8.381903175442434e-05},
        {536870912, 90.00000004190952},
        {-1073741824, -180.00000008381903},
        {2147483647, 360.0},
        {0, 0.0},
    };
    for (const auto& c : cases) {
        set("motor_position", OdValue(c.counts));
        // The tolerance is absolute. It is tight enough that the smallest angle, about 8.4e-05, is
        // still checked to some seven digits.
        EXPECT_NEAR(status()["angle"].get<double>(), c.degrees, 1e-12) << c.counts;
    }
}

// Status is read after each new speed, so the maximum is followed through a rise, a fall and a
// higher rise.
TEST_F(JointFormatterTest, RunningSpeedMaximumLastsUntilReset) {
    set("velocity_real", OdValue(3.0));
    EXPECT_EQ(status()["velocity_max"], 3.0);
    set("velocity_real", OdValue(1.0));
    // The lower speed of 1.0 must leave the maximum at 3.0.
    EXPECT_EQ(status()["velocity_max"], 3.0);
    set("velocity_real", OdValue(4.5));
    EXPECT_EQ(status()["velocity_max"], 4.5);
    // The maximum is also a field of the joint, which is how it outlives the formatter that
    // status() discards.
    EXPECT_EQ(joint.get("velocity_max"), OdValue(4.5));
    joint.reset_joint();
    // After the reset the entry is back to its starting text, not to 0 and not to the old 4.5.
    EXPECT_EQ(status()["velocity_max"], "v_max");
}

// Uses one formatter directly, since here the result is read from its members and not from the
// dictionary.
TEST_F(JointFormatterTest, FormatterKeepsTheFirmwareTexts) {
    JointFormatter f(joint);
    // Read from the lowest byte up, 0x41030201 is 1, 2, 3 and 0x41, the character A, which gives
    // 1.2.3-A.
    f.format_firmware_version(OdValue(0x41030201));
    // The year sits in the low two bytes with its high byte first: 07 E9 is 2025. The next byte,
    // 0C, is month 12 and the top byte, 10, is day 16.
    f.format_firmware_date(OdValue(0x100CE907));
    EXPECT_EQ(f.motor_firmware_version, "1.2.3-A");
    EXPECT_EQ(f.motor_firmware_date, "2025-12-16");
    // A missing value must overwrite the text kept from the call before, so that an old version is
    // not shown as current.
    f.format_firmware_version(std::nullopt);
    EXPECT_EQ(f.motor_firmware_version, "version");
}

// Calls the severity function on bare error words, with no joint or connection involved.
TEST_F(JointFormatterTest, SeverityOfErrorWords) {
    EXPECT_EQ(JointFormatter::format_motor_errorcode_level(0x000081), "FATAL");
    EXPECT_EQ(JointFormatter::format_motor_errorcode_level(0x010010), "ERROR");
    EXPECT_EQ(JointFormatter::format_motor_errorcode_level(0x400000), "WARNING");
    // The top bit of a 32-bit word must come out as ERROR and not be lost or read as a sign.
    EXPECT_EQ(JointFormatter::format_motor_errorcode_level(0x80000000u), "ERROR");
}

// The bit tested is (first - 1) * 4 + (second - 1) for the two numbers after the word: 5, 4 gives
// bit 19 and 2, 3 gives bit 6. Swapping the two would look at bit 9 for the last pair.
TEST_F(JointFormatterTest, ConnectionBits) {
    EXPECT_TRUE(DataFormatter::_format_connection_status(0x1, 1, 1));
    // The same word with the neighbouring position: bit 1 is clear, so a set bit 0 must not count
    // for it.
    EXPECT_FALSE(DataFormatter::_format_connection_status(0x1, 1, 2));
    EXPECT_TRUE(DataFormatter::_format_connection_status(1u << 19, 5, 4));
    EXPECT_TRUE(DataFormatter::_format_connection_status(1u << 6, 2, 3));
}

}  // namespace
