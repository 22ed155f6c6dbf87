// Names of the hand's state, mode and fault codes.
//
// The hand reports its states, modes and faults as small integers and bit
// words in object-dictionary entries. Each set below is a scoped enumeration
// with a fixed table of members (value and name) so decoders, formatters and
// panels can look members up by value or by name and test a bit word for
// every flag it holds, in member order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

// The joint state machine's state (entry "FSM State").
enum class MotorStatus : std::uint32_t {
    DEFAULT = 0,
    READY = 1,
    RUN = 2,
    CALIBRATE = 3,
    DISCONN = 4,
    WARNING = 5,
    ERROR = 6,
    FATAL = 7,
};

// The joint's control mode (entry "Mode Select"); 10-13 are not used.
enum class MotorControlMode : std::uint32_t {
    TORQ = 0,
    VEL = 1,
    POS = 2,
    POS_PROFILE = 3,
    CSP = 4,
    CSP_FCL = 5,
    POS_FCL = 6,
    PP_FCL = 7,
    RT_POS = 8,
    RT_FCL = 9,
    SIN_Id = 14,
    SIN_Iq = 15,
    SIN_Vel = 16,
    SIN_Pos = 17,
    SLOW_Pos = 18,
    SIN_Vd = 19,
    SIN_Vq = 20,
    COGGING_CALIB = 21,
};

// The bits of the joint error word (entry "Error Code"), one row each:
// X(member, bit, severity, whether it can be cleared, language key of its
// text in the error tooltip). The enumeration, its member table, the
// severities and the tooltip's texts are all made from these rows. The
// spellings OPT_MOTOR and ENC2_COMMU_EROR are the firmware's own.
#define KELO_MOTOR_ERROR_BITS(X)                                                   \
    X(ADC_FATAL, 0x000001, FATAL, false, "adc_fatal_error")                        \
    X(DRV_COMMU_ERROR, 0x000002, ERROR, true, "drv_commu_error")                   \
    X(DRV_FAULT, 0x000004, ERROR, true, "drv_fault")                               \
    X(ENC1_COMMU_ERROR, 0x000008, FATAL, false, "enc1_commu_error")                \
    X(ENC1_NOISE, 0x000010, ERROR, true, "enc1_noise")                             \
    X(OVP_BUS, 0x000020, ERROR, true, "ovp_bus")                                   \
    X(UVP_BUS, 0x000040, ERROR, true, "uvp_bus")                                   \
    X(SLIPPED, 0x000080, FATAL, false, "slipped_error")                            \
    X(OCP_BUS, 0x000100, ERROR, true, "ocp_bus")                                   \
    X(OCP_PHASE, 0x000200, ERROR, true, "ocp_phase")                               \
    X(OCP_PHASE_LEAK, 0x000400, ERROR, true, "ocp_phase_leak")                     \
    X(OVERLOAD, 0x000800, ERROR, true, "overload")                                 \
    X(OTP_POWER_MOS, 0x001000, ERROR, true, "otp_power_mos")                       \
    X(OPT_MOTOR, 0x002000, ERROR, true, "otp_motor")                               \
    X(OTP_MCU, 0x004000, ERROR, true, "otp_mcu")                                   \
    X(BOARD_INFO_ERROR, 0x008000, FATAL, false, "board_info_error")                \
    X(ENC2_COMMU_EROR, 0x010000, WARNING, false, "enc2_commu_eror")                \
    X(ENC2_NOISE, 0x020000, WARNING, true, "enc2_noise")                           \
    X(FLASH_ERASE_ERROR, 0x040000, WARNING, true, "flash_erase_error")             \
    X(FLASH_VERIFY_ERROR, 0x080000, WARNING, true, "flash_verify_error")           \
    X(FLASH_WRITE_ERROR, 0x100000, WARNING, true, "flash_write_error")             \
    X(USERCONFIG_VERIFY_ERROR, 0x200000, WARNING, true, "userconfig_verify_error") \
    X(FLASH_WRITE_OVERTIMES, 0x400000, WARNING, false, "flash_write_overtimes")

enum class MotorError : std::uint32_t {
#define KELO_MOTOR_ERROR_MEMBER(member, bit, severity, clearable, key) member = bit,
    KELO_MOTOR_ERROR_BITS(KELO_MOTOR_ERROR_MEMBER)
#undef KELO_MOTOR_ERROR_MEMBER
};

// The limit-calibration error code (entry "POS Limit Calib Error Code");
// a plain code, not bits.
enum class LimitError : std::uint32_t {
    UNCALIBRATED = 31,
    NOT_IDLE_START = 32,
    ENABLE_FAILED = 33,
    CW_RANGE_OUTOF_LIMIT = 34,
    TIMEOUT = 35,
    ABNORMAL_DISABLE = 36,
    RANGE_TOO_LARGE = 37,
    RANGE_TOO_SMALL = 38,
    OUTPUT_RANGE_TOO_SMALL = 39,
    CCW_RANGE_OUTOF_LIMIT = 40,
    SAMPLE_RANGE_TOO_LARGE = 41,
    SAMPLE_RANGE_TOO_SMALL = 42,
    ENC2_DATA_ERROR = 43,
    CALIBRATE_DATA_ERROR = 44,
    DATA_INSUFFICIENT = 45,
    VERIFY_RANGE_TOO_LARGE = 46,
    VERIFY_RANGE_TOO_SMALL = 47,
    VERIFY_ENC2_DATA_ERROR = 48,
    VERIFY_CALIBRATE_BAD_EFFECT = 49,
    VERIFY_BACKLASH_ERROR = 50,
    VERIFY_BACKLASH_TOO_LARGE = 51,
    SAVE_FLASH_FAILED = 52,
};

// The bit flags of the two calibration error words, "Motor Calib Error Code"
// (CalibrateError) and "Cogging Calib Error Code" (CoggingError): the hand
// sets the same bits in both, so both names stand for one set.
// X(member, bit, stem of the tooltip's language keys, after "calibrate_" or
// "cogging_").
#define KELO_CALIBRATION_ERROR_BITS(X)     \
    X(FAULT, 0x001, "fault")               \
    X(OVER_TH, 0x002, "over_threshold")    \
    X(OVER_TIMES, 0x004, "over_times")     \
    X(FLASH_ERR, 0x008, "flash_error")     \
    X(CW_AUTORETRY, 0x100, "cw_autoretry") \
    X(CCW_AUTORETRY, 0x200, "ccw_autoretry")

enum class CalibrateError : std::uint32_t {
#define KELO_CALIBRATION_ERROR_MEMBER(member, bit, stem) member = bit,
    KELO_CALIBRATION_ERROR_BITS(KELO_CALIBRATION_ERROR_MEMBER)
#undef KELO_CALIBRATION_ERROR_MEMBER
};
using CoggingError = CalibrateError;

// Bit flags of "DRV IC Status".
enum class DriverError : std::uint32_t {
    FAULT = 0x01,
    OT = 0x02,
    OVP = 0x04,
    NPOR = 0x08,
    OCP = 0x10,
    SPI_FLT = 0x20,
    BK_FLT = 0x40,
    RSVD = 0x80,
};

// Bit flags of "DRV Status1".
enum class DriverRegister1 : std::uint32_t {
    OCP_LA = 0x01,
    OCP_HA = 0x02,
    OCP_LB = 0x04,
    OCP_HB = 0x08,
    OCP_LC = 0x10,
    OCP_HC = 0x20,
    OTS = 0x40,
    OTW = 0x80,
};

// Bit flags of "DRV Status2".
enum class DriverRegister2 : std::uint32_t {
    SPI_ADDR_FLT = 0x01,
    SPI_SCLK_FLT = 0x02,
    SPI_PARITY = 0x04,
    VCP_UV = 0x08,
    BUCK_UV = 0x10,
    BUCK_OCP = 0x20,
    OTP_ERR = 0x40,
    RSVD = 0x80,
};

// Bit flags of "Error State Report".
enum class MotorErrorStateReport : std::uint32_t {
    ERROR = 1,
    WARNING = 2,
    OT_WARNING = 4,
};

// Object-access error words of SDO error replies.
enum class OBJ_ErrorCode : std::uint32_t {
    OBJ_CLAD_ERR_NONE = 0x0000,
    OBJ_CLAD_ERR_DATA_PTR = 0x0100,
    OBJ_CLAD_ERR_INEXISTENCE = 0x0200,
    OBJ_CLAD_ERR_ACCESS_DENY = 0x0300,
    OBJ_CLAD_ERR_WDATA_SIZE = 0x0400,
    OBJ_CLAD_ERR_RDATA_SIZE = 0x0500,
    OBJ_CLAD_ERR_MEM_TYPE = 0x1000,
    OBJ_CLAD_ERR_READ_ONHOLD = 0x1100,
    OBJ_CLAD_ERR_WRITE_ONHOLD = 0x1200,
    OBJ_CLAD_ERR_LOCAL_WRITE = 0xD000,
    OBJ_CLAD_ERR_LOCAL_READ = 0xD100,
    OBJ_CLAD_ERR_REMOTE_WRITE = 0xE000,
    OBJ_CLAD_ERR_REMOTE_READ = 0xE100,
    OBJ_CLAD_ERR_WRITE_MUTEX = 0xF000,
};

// Events of the main board's calibration state machine.
enum class Event : std::uint32_t {
    EVT_NULL = 0,
    EVT_STEP_NEXT,
    EVT_STEP_ACK,
    EVT_STEP_TIMEOUT,
    EVT_DISCONNECT_SKIP,
    EVT_OVER_TEMP,
    EVT_TEMP_OK,
    EVT_SYSTEM_FAULT,
    EVT_SYSTEM_FAULT_CLEAR,
    EVT_IRREVERSIBLE_FAULT,
    EVT_IRREVERSIBLE_FAULT_CLEAR,
    EVT_ALL_DONE,
    EVT_RESET,
    EVT_LAST,
};

// States of the main board's calibration state machine.
enum class State : std::uint32_t {
    STATE_ID_TOP = 0,
    STATE_ID_MASTER,
    STATE_ID_OBJ_DIC_MUTEX,
    STATE_ID_POS_FILTER_RESET,
    STATE_ID_POS_FILTER_RESET_ACK,
    STATE_ID_SIN_LEVEL_RESET,
    STATE_ID_SIN_LEVEL_RESET_ACK,
    STATE_ID_DRAG_RESET,
    STATE_ID_DRAG_RESET_ACK,
    STATE_ID_IQ_RESET,
    STATE_ID_IQ_RESET_ACK,
    STATE_ID_CHECK_CALIBRATED,
    STATE_ID_CHECK_CALIBRATED_ACK,
    STATE_ID_MOTOR_ENABLE,
    STATE_ID_MOTOR_ENABLE_ACK,
    STATE_ID_ORIGIN_POS,
    STATE_ID_ORIGIN_POS_ACK,
    STATE_ID_MOTOR_DISABLE,
    STATE_ID_MOTOR_DISABLE_ACK,
    STATE_ID_OPENLOOP_ORIGIN_POS,
    STATE_ID_OPENLOOP_ORIGIN_POS_ACK,
    STATE_ID_MOTOR_CALIB,
    STATE_ID_MOTOR_CALIB_ACK,
    STATE_ID_LIMIT_CALIB,
    STATE_ID_LIMIT_CALIB_ACK,
    STATE_ID_COGGING_CALIB,
    STATE_ID_COGGING_CALIB_ACK,
    STATE_ID_READY,
    STATE_ID_MAX,
};

// States of a joint's limit calibration.
enum class LimitCalibFSMState : std::uint32_t {
    ENC2_CALIB_INIT = 0,
    ENC2_CALIB_IDLE,
    ENC2_WAIT_ENABLE,
    ENC2_LIMIT_SEARCH_CW,
    ENC2_LIMIT_SEARCH_CCW,
    ENC2_SET_ORIGIN,
    ENC2_WAIT_ORIGIN_CLEAN,
    ENC2_SAMPLE_CW,
    ENC2_DATA_ANALYSIS,
    ENC2_WAIT_DATA_CLEAN,
    ENC2_VERIFY_CCW,
    ENC2_RECENTER_SET_ENABLE,
    ENC2_RECENTER,
    ENC2_CALIB_DONE,
    ENC2_CALIB_VALID,
    ENC2_CALIB_FAIL,
};

// States of a joint's cogging calibration.
enum class CoggingCalibFSMState : std::uint32_t {
    M1_INIT = 0,
    M1_IDLE,
    M1_RANGE_IDENT_1,
    M1_RANGE_IDENT_2,
    M1_RECENTER,
    M1_SAMPLE_INIT,
    M1_SAMPLING,
    M1_DATA_ANALYSIS,
    M1_VERIFY,
    M1_DONE,
    M1_FAIL,
    M1_VALID,
};

template <typename E>
struct CodeMember {
    E value;
    std::string_view name;
    constexpr std::uint32_t raw() const { return static_cast<std::uint32_t>(value); }
};

// The members of one code set, in declaration order.
template <typename E>
class CodeTable {
public:
    constexpr explicit CodeTable(std::span<const CodeMember<E>> members) : members_(members) {}

    std::span<const CodeMember<E>> members() const { return members_; }

    // The member with this value, or none. Values outside 32 bits find none.
    std::optional<E> from_value(std::int64_t value) const {
        for (const auto& m : members_) {
            if (static_cast<std::int64_t>(m.raw()) == value) return m.value;
        }
        return std::nullopt;
    }

    // The member with this name (exact, case-sensitive), or none.
    std::optional<E> from_name(std::string_view name) const {
        for (const auto& m : members_) {
            if (m.name == name) return m.value;
        }
        return std::nullopt;
    }

    // The member's name; empty for a value that is no member.
    std::string_view name_of(E value) const {
        for (const auto& m : members_) {
            if (m.value == value) return m.name;
        }
        return {};
    }

    // The name for a raw value, or none.
    std::optional<std::string_view> name_of_value(std::int64_t value) const {
        auto m = from_value(value);
        if (!m) return std::nullopt;
        return name_of(*m);
    }

    // For bit-flag sets: the members whose bits are all set in the word, in
    // member order.
    std::vector<E> flags_in(std::uint32_t word) const {
        std::vector<E> out;
        for (const auto& m : members_) {
            if (m.raw() != 0 && (word & m.raw()) == m.raw()) out.push_back(m.value);
        }
        return out;
    }

private:
    std::span<const CodeMember<E>> members_;
};

// The table of each code set: code_table<MotorStatus>() and so on.
template <typename E>
const CodeTable<E>& code_table();
template <>
const CodeTable<MotorStatus>& code_table<MotorStatus>();
template <>
const CodeTable<MotorControlMode>& code_table<MotorControlMode>();
template <>
const CodeTable<MotorError>& code_table<MotorError>();
template <>
const CodeTable<LimitError>& code_table<LimitError>();
template <>
const CodeTable<CalibrateError>& code_table<CalibrateError>();
template <>
const CodeTable<DriverError>& code_table<DriverError>();
template <>
const CodeTable<DriverRegister1>& code_table<DriverRegister1>();
template <>
const CodeTable<DriverRegister2>& code_table<DriverRegister2>();
template <>
const CodeTable<MotorErrorStateReport>& code_table<MotorErrorStateReport>();
template <>
const CodeTable<OBJ_ErrorCode>& code_table<OBJ_ErrorCode>();
template <>
const CodeTable<Event>& code_table<Event>();
template <>
const CodeTable<State>& code_table<State>();
template <>
const CodeTable<LimitCalibFSMState>& code_table<LimitCalibFSMState>();
template <>
const CodeTable<CoggingCalibFSMState>& code_table<CoggingCalibFSMState>();

template <typename E>
std::string_view code_name(E value) {
    return code_table<E>().name_of(value);
}

template <typename E>
constexpr std::uint32_t code_value(E value) {
    return static_cast<std::uint32_t>(value);
}

// The severity of one MotorError bit (motor_error_level_dict).
MotorStatus motor_error_level(MotorError bit);

// Whether a MotorError bit can be cleared (motor_error_canbe_clear_dict).
bool motor_error_can_be_cleared(MotorError bit);

// The most severe MotorStatus among the severities of the MotorError bits
// set in the word (FATAL above ERROR above WARNING); none when the word holds
// no known bit.
std::optional<MotorStatus> motor_error_severity(std::uint32_t error_word);
