/*
 * Pins the numeric values and names of the driver's code enums, so that renumbering, renaming,
 * adding or dropping a member breaks a test. The tests read the table that code_table returns for
 * an enum, either by lookup on a value or name, or by walking members(), whose order counts
 * because several loops compare a member's index with its value. For flag enums they also check
 * how a word is split into members, and for MotorError how a bit maps to a level and a whole word
 * to one severity. No test leaves state behind for another, so their order is free.
 */
#include "driver/hand_codes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(HandCodes, MotorStatusNamesAndValues) {
    const auto& t = code_table<MotorStatus>();
    ASSERT_EQ(t.members().size(), 8u);
    const char* names[] = {"DEFAULT", "READY", "RUN", "CALIBRATE", "DISCONN", "WARNING", "ERROR", "FATAL"};
    for (std::uint32_t v = 0; v < 8; ++v) {
        auto m = t.from_value(v);
        // This has to be an ASSERT because m is dereferenced on the next lines, which is undefined
        // for an empty result.
        ASSERT_TRUE(m) << v;
        EXPECT_EQ(code_value(*m), v);
        EXPECT_EQ(code_name(*m), names[v]);
        EXPECT_EQ(t.from_name(names[v]), m);
    }
    // 8 is one past FATAL and -1 lies below the first value; both must give an empty result. Name
    // lookup is case-sensitive: "READY" is found, "ready" is not.
    EXPECT_FALSE(t.from_value(8));
    EXPECT_FALSE(t.from_value(-1));
    EXPECT_FALSE(t.from_name("ready"));
}

TEST(HandCodes, MotorControlModeHasNoMembersForTenToThirteen) {
    const auto& t = code_table<MotorControlMode>();
    EXPECT_EQ(t.members().size(), 18u);
    // Values 0 to 21 less the gap 10 to 13 leave the 18 members counted above, and 22 is one past
    // the end. With the gap, a member's position in the table can't stand in for its value.
    for (int v : {10, 11, 12, 13, 22}) EXPECT_FALSE(t.from_value(v)) << v;
    EXPECT_EQ(t.name_of_value(9), "RT_FCL");
    EXPECT_EQ(t.name_of_value(14), "SIN_Id");
    EXPECT_EQ(t.name_of_value(21), "COGGING_CALIB");
    EXPECT_EQ(t.from_name("CSP_FCL"), MotorControlMode::CSP_FCL);
    EXPECT_EQ(code_value(MotorControlMode::CSP_FCL), 5u);
}

TEST(HandCodes, MotorErrorBitsAreSingleBitsInOrder) {
    const auto& t = code_table<MotorError>();
    ASSERT_EQ(t.members().size(), 23u);
    for (std::size_t i = 0; i < t.members().size(); ++i) {
        // Member i must hold bit i: index 0 is 0x1 and index 22 is 0x400000, the value checked for
        // FLASH_WRITE_OVERTIMES below.
        EXPECT_EQ(t.members()[i].raw(), 1u << i) << t.members()[i].name;
    }
    EXPECT_EQ(code_name(MotorError::OPT_MOTOR), "OPT_MOTOR");
    EXPECT_EQ(code_name(MotorError::ENC2_COMMU_EROR), "ENC2_COMMU_EROR");
    EXPECT_EQ(code_value(MotorError::FLASH_WRITE_OVERTIMES), 0x400000u);
}

// One expected row per error bit. Level and clearability are separate facts: WARNING occurs below
// both with true and with false, so neither can be derived from the other.
struct LevelCase {
    MotorError bit;
    MotorStatus level;
    bool clearable;
};

TEST(HandCodes, MotorErrorLevelsAndClearability) {
    const LevelCase cases[] = {
        {MotorError::ADC_FATAL, MotorStatus::FATAL, false},
        {MotorError::DRV_COMMU_ERROR, MotorStatus::ERROR, true},
        {MotorError::ENC1_COMMU_ERROR, MotorStatus::FATAL, false},
        {MotorError::SLIPPED, MotorStatus::FATAL, false},
        {MotorError::OTP_MCU, MotorStatus::ERROR, true},
        {MotorError::BOARD_INFO_ERROR, MotorStatus::FATAL, false},
        {MotorError::ENC2_COMMU_EROR, MotorStatus::WARNING, false},
        {MotorError::ENC2_NOISE, MotorStatus::WARNING, true},
        {MotorError::USERCONFIG_VERIFY_ERROR, MotorStatus::WARNING, true},
        {MotorError::FLASH_WRITE_OVERTIMES, MotorStatus::WARNING, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(motor_error_level(c.bit), c.level) << code_name(c.bit);
        EXPECT_EQ(motor_error_can_be_cleared(c.bit), c.clearable) << code_name(c.bit);
    }
    // Every bit has exactly one of the three error levels.
    std::set<MotorStatus> levels;
    // The set drops repeats, so the comparison fails if a bit has some other level and also if no
    // bit uses one of the three any more.
    for (const auto& m : code_table<MotorError>().members()) levels.insert(motor_error_level(m.value));
    EXPECT_EQ(levels, (std::set<MotorStatus>{MotorStatus::WARNING, MotorStatus::ERROR, MotorStatus::FATAL}));
}

TEST(HandCodes, ErrorWordSeverityIsTheMostSevereBit) {
    EXPECT_EQ(motor_error_severity(0x000081), MotorStatus::FATAL);    // ADC_FATAL + SLIPPED
    // 0x010010 has bits 4 and 16 set; bit 16 alone is a WARNING, so ERROR must win although it
    // comes from the lower bit.
    EXPECT_EQ(motor_error_severity(0x010010), MotorStatus::ERROR);    // ENC1_NOISE + ENC2_COMMU_EROR
    EXPECT_EQ(motor_error_severity(0x400000), MotorStatus::WARNING);  // FLASH_WRITE_OVERTIMES
    // Bits 0, 16 and 22: one FATAL outweighs two WARNING bits.
    EXPECT_EQ(motor_error_severity(0x410001), MotorStatus::FATAL);
    EXPECT_FALSE(motor_error_severity(0));
    // 0x800000 is bit 23, one past the 23 known bits, so the result is empty, just as for a word
    // of zero.
    EXPECT_FALSE(motor_error_severity(0x800000));  // no known bit
}

TEST(HandCodes, FlagsInWordInMemberOrder) {
    // 0x010081 is bits 0, 7 and 16. The vector comparison also fixes the order of the result,
    // which follows the table and not the severity.
    const auto flags = code_table<MotorError>().flags_in(0x010081);
    EXPECT_EQ(flags,
              (std::vector<MotorError>{MotorError::ADC_FATAL, MotorError::SLIPPED, MotorError::ENC2_COMMU_EROR}));
    EXPECT_TRUE(code_table<DriverRegister2>().flags_in(0).empty());
    // 0x301 is 0x001 + 0x100 + 0x200, so the set bits need not be adjacent.
    EXPECT_EQ(code_table<CalibrateError>().flags_in(0x301),
              (std::vector<CalibrateError>{CalibrateError::FAULT, CalibrateError::CW_AUTORETRY,
                                           CalibrateError::CCW_AUTORETRY}));
}

TEST(HandCodes, DriverFlagSetsAreEightBits) {
    const char* error[] = {"FAULT", "OT", "OVP", "NPOR", "OCP", "SPI_FLT", "BK_FLT", "RSVD"};
    const char* reg1[] = {"OCP_LA", "OCP_HA", "OCP_LB", "OCP_HB", "OCP_LC", "OCP_HC", "OTS", "OTW"};
    const char* reg2[] = {"SPI_ADDR_FLT", "SPI_SCLK_FLT", "SPI_PARITY", "VCP_UV",
                          "BUCK_UV",      "BUCK_OCP",     "OTP_ERR",    "RSVD"};
    // The index in each array is the bit position, so the shift runs from 0x01 for the first name
    // to 0x80 for the last.
    for (int bit = 0; bit < 8; ++bit) {
        EXPECT_EQ(code_table<DriverError>().name_of_value(1 << bit), error[bit]);
        EXPECT_EQ(code_table<DriverRegister1>().name_of_value(1 << bit), reg1[bit]);
        EXPECT_EQ(code_table<DriverRegister2>().name_of_value(1 << bit), reg2[bit]);
    }
    EXPECT_EQ(code_value(DriverRegister2::RSVD), 0x80u);  // cleared before the word is shown
}

TEST(HandCodes, CalibrationAndCoggingErrorsShareMembers) {
    const auto& a = code_table<CalibrateError>().members();
    const auto& b = code_table<CoggingError>().members();
    ASSERT_EQ(a.size(), 6u);
    // Equal sizes must hold before the loop, which indexes b with the length of a.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The two enums are distinct types, so their members are compared through name and raw
        // value.
        EXPECT_EQ(a[i].name, b[i].name);
        EXPECT_EQ(a[i].raw(), b[i].raw());
    }
    EXPECT_EQ(code_value(CoggingError::CCW_AUTORETRY), 0x200u);
}

TEST(HandCodes, LimitErrorCodesRunFrom31To52) {
    const auto& t = code_table<LimitError>();
    ASSERT_EQ(t.members().size(), 22u);
    // Codes start at 31, not 0: index 4 is 35 (TIMEOUT) and index 21 is 52 (SAVE_FLASH_FAILED).
    for (std::size_t i = 0; i < t.members().size(); ++i) EXPECT_EQ(t.members()[i].raw(), 31 + i);
    EXPECT_EQ(t.name_of_value(35), "TIMEOUT");
    EXPECT_EQ(t.name_of_value(52), "SAVE_FLASH_FAILED");
    EXPECT_FALSE(t.from_value(30));
}

TEST(HandCodes, ObjectAccessErrorWords) {
    const auto& t = code_table<OBJ_ErrorCode>();
    ASSERT_EQ(t.members().size(), 14u);
    for (const auto& m : t.members()) {
        // These codes occupy the high byte only; a member with anything in its low byte fails
        // here.
        EXPECT_EQ(m.raw() & 0xFF, 0u) << m.name;
        EXPECT_EQ(m.name.substr(0, 13), "OBJ_CLAD_ERR_");
    }
    EXPECT_EQ(t.name_of_value(0x0200), "OBJ_CLAD_ERR_INEXISTENCE");
    EXPECT_EQ(t.name_of_value(0x0300), "OBJ_CLAD_ERR_ACCESS_DENY");
    EXPECT_EQ(t.name_of_value(0xE100), "OBJ_CLAD_ERR_REMOTE_READ");
    EXPECT_EQ(t.name_of_value(0xF000), "OBJ_CLAD_ERR_WRITE_MUTEX");
    // 0x7700 has the right shape, with a zero low byte, but no member, so lookup must go by the
    // listed values.
    EXPECT_FALSE(t.from_value(0x7700));
}

TEST(HandCodes, StateMachineNameTables) {
    EXPECT_EQ(code_table<Event>().members().size(), 14u);
    EXPECT_EQ(code_table<Event>().name_of_value(0), "EVT_NULL");
    EXPECT_EQ(code_table<Event>().name_of_value(13), "EVT_LAST");
    EXPECT_EQ(code_table<State>().members().size(), 29u);
    EXPECT_EQ(code_table<State>().name_of_value(27), "STATE_ID_READY");
    EXPECT_EQ(code_table<State>().name_of_value(28), "STATE_ID_MAX");
    EXPECT_EQ(code_table<LimitCalibFSMState>().members().size(), 16u);
    EXPECT_EQ(code_table<LimitCalibFSMState>().name_of_value(15), "ENC2_CALIB_FAIL");
    EXPECT_EQ(code_table<CoggingCalibFSMState>().members().size(), 12u);
    EXPECT_EQ(code_table<CoggingCalibFSMState>().name_of_value(11), "M1_VALID");
    EXPECT_FALSE(code_table<CoggingCalibFSMState>().name_of_value(12));
    // Values of each table run 0..n-1 in order.
    auto dense = [](const auto& table) {
        // A gap, swap or repeated value makes some member differ from its index. An empty table
        // would pass, which is why the member counts are checked separately above.
        for (std::size_t i = 0; i < table.members().size(); ++i) {
            if (table.members()[i].raw() != i) return false;
        }
        return true;
    };
    EXPECT_TRUE(dense(code_table<Event>()));
    EXPECT_TRUE(dense(code_table<State>()));
    EXPECT_TRUE(dense(code_table<LimitCalibFSMState>()));
    EXPECT_TRUE(dense(code_table<CoggingCalibFSMState>()));
}

TEST(HandCodes, ErrorStateReportFlags) {
    // 6 is 2 + 4, two set bits, so exactly two flags come back.
    EXPECT_EQ(code_table<MotorErrorStateReport>().flags_in(6),
              (std::vector<MotorErrorStateReport>{MotorErrorStateReport::WARNING, MotorErrorStateReport::OT_WARNING}));
}

}  // namespace
