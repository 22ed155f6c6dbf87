// Member tables of the hand's code sets.
#include "driver/hand_codes.h"

#include <array>

namespace {

// Each table here pairs an enumerator with its own spelling. The element type and the length of
// the std::array are deduced from the rows, so a new row needs no count to be updated, but every
// row must have the same CodeMember type. A missing row still compiles: name_of then gives an
// empty string for that member and from_value finds none. The arrays have static storage, which
// matters because CodeTable keeps only a span over them and copies nothing.
constexpr std::array kMotorStatusMembers{
    CodeMember<MotorStatus>{MotorStatus::DEFAULT, "DEFAULT"},
    CodeMember<MotorStatus>{MotorStatus::READY, "READY"},
    CodeMember<MotorStatus>{MotorStatus::RUN, "RUN"},
    CodeMember<MotorStatus>{MotorStatus::CALIBRATE, "CALIBRATE"},
    CodeMember<MotorStatus>{MotorStatus::DISCONN, "DISCONN"},
    CodeMember<MotorStatus>{MotorStatus::WARNING, "WARNING"},
    CodeMember<MotorStatus>{MotorStatus::ERROR, "ERROR"},
    CodeMember<MotorStatus>{MotorStatus::FATAL, "FATAL"},
};

// The position of a row is not its value: SIN_Id is the eleventh row but has the value 14. Lookups
// compare values instead of indexing, so a raw 14 gives SIN_Id and a raw 12 gives none.
constexpr std::array kMotorControlModeMembers{
    CodeMember<MotorControlMode>{MotorControlMode::TORQ, "TORQ"},
    CodeMember<MotorControlMode>{MotorControlMode::VEL, "VEL"},
    CodeMember<MotorControlMode>{MotorControlMode::POS, "POS"},
    CodeMember<MotorControlMode>{MotorControlMode::POS_PROFILE, "POS_PROFILE"},
    CodeMember<MotorControlMode>{MotorControlMode::CSP, "CSP"},
    CodeMember<MotorControlMode>{MotorControlMode::CSP_FCL, "CSP_FCL"},
    CodeMember<MotorControlMode>{MotorControlMode::POS_FCL, "POS_FCL"},
    CodeMember<MotorControlMode>{MotorControlMode::PP_FCL, "PP_FCL"},
    CodeMember<MotorControlMode>{MotorControlMode::RT_POS, "RT_POS"},
    CodeMember<MotorControlMode>{MotorControlMode::RT_FCL, "RT_FCL"},
    CodeMember<MotorControlMode>{MotorControlMode::SIN_Id, "SIN_Id"},
    CodeMember<MotorControlMode>{MotorControlMode::SIN_Iq, "SIN_Iq"},
    CodeMember<MotorControlMode>{MotorControlMode::SIN_Vel, "SIN_Vel"},
    CodeMember<MotorControlMode>{MotorControlMode::SIN_Pos, "SIN_Pos"},
    CodeMember<MotorControlMode>{MotorControlMode::SLOW_Pos, "SLOW_Pos"},
    CodeMember<MotorControlMode>{MotorControlMode::SIN_Vd, "SIN_Vd"},
    CodeMember<MotorControlMode>{MotorControlMode::SIN_Vq, "SIN_Vq"},
    CodeMember<MotorControlMode>{MotorControlMode::COGGING_CALIB, "COGGING_CALIB"},
};

// The rows come from the same macro list as the enumeration, so the two cannot drift apart. The
// helper macro has to accept all five columns, though it uses only the first: once as the
// enumerator and once, through #, as text. The first row becomes
// CodeMember<MotorError>{MotorError::ADC_FATAL, "ADC_FATAL"}, and the comma ending each expansion
// separates the rows. The list runs from the lowest bit to the highest, so flags_in reports in
// that order too.
constexpr std::array kMotorErrorMembers{
#define KELO_MOTOR_ERROR_NAME(member, bit, severity, clearable, key) \
    CodeMember<MotorError>{MotorError::member, #member},
    KELO_MOTOR_ERROR_BITS(KELO_MOTOR_ERROR_NAME)
#undef KELO_MOTOR_ERROR_NAME
};

// These are plain codes starting at 31, so a raw 0 matches no row and from_value gives none. They
// must be looked up by value and not with flags_in, because their bit patterns overlap: 35
// contains all the bits of 33 and of 34, for example.
constexpr std::array kLimitErrorMembers{
    CodeMember<LimitError>{LimitError::UNCALIBRATED, "UNCALIBRATED"},
    CodeMember<LimitError>{LimitError::NOT_IDLE_START, "NOT_IDLE_START"},
    CodeMember<LimitError>{LimitError::ENABLE_FAILED, "ENABLE_FAILED"},
    CodeMember<LimitError>{LimitError::CW_RANGE_OUTOF_LIMIT, "CW_RANGE_OUTOF_LIMIT"},
    CodeMember<LimitError>{LimitError::TIMEOUT, "TIMEOUT"},
    CodeMember<LimitError>{LimitError::ABNORMAL_DISABLE, "ABNORMAL_DISABLE"},
    CodeMember<LimitError>{LimitError::RANGE_TOO_LARGE, "RANGE_TOO_LARGE"},
    CodeMember<LimitError>{LimitError::RANGE_TOO_SMALL, "RANGE_TOO_SMALL"},
    CodeMember<LimitError>{LimitError::OUTPUT_RANGE_TOO_SMALL, "OUTPUT_RANGE_TOO_SMALL"},
    CodeMember<LimitError>{LimitError::CCW_RANGE_OUTOF_LIMIT, "CCW_RANGE_OUTOF_LIMIT"},
    CodeMember<LimitError>{LimitError::SAMPLE_RANGE_TOO_LARGE, "SAMPLE_RANGE_TOO_LARGE"},
    CodeMember<LimitError>{LimitError::SAMPLE_RANGE_TOO_SMALL, "SAMPLE_RANGE_TOO_SMALL"},
    CodeMember<LimitError>{LimitError::ENC2_DATA_ERROR, "ENC2_DATA_ERROR"},
    CodeMember<LimitError>{LimitError::CALIBRATE_DATA_ERROR, "CALIBRATE_DATA_ERROR"},
    CodeMember<LimitError>{LimitError::DATA_INSUFFICIENT, "DATA_INSUFFICIENT"},
    CodeMember<LimitError>{LimitError::VERIFY_RANGE_TOO_LARGE, "VERIFY_RANGE_TOO_LARGE"},
    CodeMember<LimitError>{LimitError::VERIFY_RANGE_TOO_SMALL, "VERIFY_RANGE_TOO_SMALL"},
    CodeMember<LimitError>{LimitError::VERIFY_ENC2_DATA_ERROR, "VERIFY_ENC2_DATA_ERROR"},
    CodeMember<LimitError>{LimitError::VERIFY_CALIBRATE_BAD_EFFECT, "VERIFY_CALIBRATE_BAD_EFFECT"},
    CodeMember<LimitError>{LimitError::VERIFY_BACKLASH_ERROR, "VERIFY_BACKLASH_ERROR"},
    CodeMember<LimitError>{LimitError::VERIFY_BACKLASH_TOO_LARGE, "VERIFY_BACKLASH_TOO_LARGE"},
    CodeMember<LimitError>{LimitError::SAVE_FLASH_FAILED, "SAVE_FLASH_FAILED"},
};

// Built like the motor error table, but from the three-column calibration list. CoggingError is an
// alias of CalibrateError, so this one table serves both error words. A word of 0x102 gives
// OVER_TH and CW_AUTORETRY through flags_in, and a bit without a row, such as 0x010, is silently
// left out.
constexpr std::array kCalibrateErrorMembers{
#define KELO_CALIBRATION_ERROR_NAME(member, bit, stem) CodeMember<CalibrateError>{CalibrateError::member, #member},
    KELO_CALIBRATION_ERROR_BITS(KELO_CALIBRATION_ERROR_NAME)
#undef KELO_CALIBRATION_ERROR_NAME
};

// Row order runs from bit 0x01 to bit 0x80, reading across each line and then down. A status of
// 0x11 therefore gives FAULT and then OCP.
constexpr std::array kDriverErrorMembers{
    CodeMember<DriverError>{DriverError::FAULT, "FAULT"},   CodeMember<DriverError>{DriverError::OT, "OT"},
    CodeMember<DriverError>{DriverError::OVP, "OVP"},       CodeMember<DriverError>{DriverError::NPOR, "NPOR"},
    CodeMember<DriverError>{DriverError::OCP, "OCP"},       CodeMember<DriverError>{DriverError::SPI_FLT, "SPI_FLT"},
    CodeMember<DriverError>{DriverError::BK_FLT, "BK_FLT"}, CodeMember<DriverError>{DriverError::RSVD, "RSVD"},
};

// One row per bit of a single byte, lowest bit first, so a raw 0xC0 gives OTS and then OTW.
// from_value would find nothing for such a combined word, as it needs an exact match with one row.
constexpr std::array kDriverRegister1Members{
    CodeMember<DriverRegister1>{DriverRegister1::OCP_LA, "OCP_LA"},
    CodeMember<DriverRegister1>{DriverRegister1::OCP_HA, "OCP_HA"},
    CodeMember<DriverRegister1>{DriverRegister1::OCP_LB, "OCP_LB"},
    CodeMember<DriverRegister1>{DriverRegister1::OCP_HB, "OCP_HB"},
    CodeMember<DriverRegister1>{DriverRegister1::OCP_LC, "OCP_LC"},
    CodeMember<DriverRegister1>{DriverRegister1::OCP_HC, "OCP_HC"},
    CodeMember<DriverRegister1>{DriverRegister1::OTS, "OTS"},
    CodeMember<DriverRegister1>{DriverRegister1::OTW, "OTW"},
};

// RSVD is also a member of DriverError. The enumerations are scoped and the lookups are typed, so
// the two equal names stay apart as long as the caller asks for the right table. A word of 0x30
// gives BUCK_UV and BUCK_OCP.
constexpr std::array kDriverRegister2Members{
    CodeMember<DriverRegister2>{DriverRegister2::SPI_ADDR_FLT, "SPI_ADDR_FLT"},
    CodeMember<DriverRegister2>{DriverRegister2::SPI_SCLK_FLT, "SPI_SCLK_FLT"},
    CodeMember<DriverRegister2>{DriverRegister2::SPI_PARITY, "SPI_PARITY"},
    CodeMember<DriverRegister2>{DriverRegister2::VCP_UV, "VCP_UV"},
    CodeMember<DriverRegister2>{DriverRegister2::BUCK_UV, "BUCK_UV"},
    CodeMember<DriverRegister2>{DriverRegister2::BUCK_OCP, "BUCK_OCP"},
    CodeMember<DriverRegister2>{DriverRegister2::OTP_ERR, "OTP_ERR"},
    CodeMember<DriverRegister2>{DriverRegister2::RSVD, "RSVD"},
};

// Flags and not a ranking: a word of 5 holds ERROR and OT_WARNING together. ERROR and WARNING have
// the values 1 and 2 here but 6 and 5 in MotorStatus, so raw values must not be carried from one
// set to the other.
constexpr std::array kMotorErrorStateReportMembers{
    CodeMember<MotorErrorStateReport>{MotorErrorStateReport::ERROR, "ERROR"},
    CodeMember<MotorErrorStateReport>{MotorErrorStateReport::WARNING, "WARNING"},
    CodeMember<MotorErrorStateReport>{MotorErrorStateReport::OT_WARNING, "OT_WARNING"},
};

// Whole-word codes, to be matched exactly. Testing them as flags would mislead: flags_in on 0x0300
// would return DATA_PTR and INEXISTENCE as well as ACCESS_DENY, since 0x0300 is 0x0100 | 0x0200.
// It would also never return the NONE row, because it skips members whose value is 0, while
// from_value(0) does find it.
constexpr std::array kOBJ_ErrorCodeMembers{
    CodeMember<OBJ_ErrorCode>{OBJ_ErrorCode::OBJ_CLAD_ERR_NONE, "OBJ_CLAD_ERR_NONE"},
    CodeMember<OBJ_ErrorCode>{OBJ_ErrorCode::OBJ_CLAD_ERR_DATA_PTR, "OBJ_CLAD_ERR_DATA_PTR"},
    CodeMember<OBJ_ErrorCode>{OBJ_ErrorCode::OBJ_CLAD_ERR_INEXISTENCE, "OBJ_CLAD_ERR_INEXISTENCE"},
    CodeMember<OBJ_ErrorCode>{OBJ_ErrorCode::OBJ_CLAD_ERR_ACCESS_DENY, "OBJ_CLAD_ERR_ACCESS_DENY"},
    CodeMember<OBJ_ErrorCode>{OBJ_ErrorCode::OBJ_CLAD_ERR_WDATA_SIZE, "OBJ_CLAD_ERR_WDATA_SIZE"},
    CodeMember<OBJ_ErrorCode>{OBJ_ErrorCode::OBJ_CLAD_ERR_RDATA_SIZE, "OBJ_CLAD_ERR_RDATA_SIZE"},
    CodeMember<OBJ_ErrorCode>{OBJ_ErrorCode::OBJ_CLAD_ERR_MEM_TYPE, "OBJ_CLAD_ERR_MEM_TYPE"},
    CodeMember<OBJ_ErrorCode>{OBJ_ErrorCode::OBJ_CLAD_ERR_READ_ONHOLD, "OBJ_CLAD_ERR_READ_ONHOLD"},
    CodeMember<OBJ_ErrorCode>{OBJ_ErrorCode::OBJ_CLAD_ERR_WRITE_ONHOLD, "OBJ_CLAD_ERR_WRITE_ONHOLD"},
    CodeMember<OBJ_ErrorCode>{OBJ_ErrorCode::OBJ_CLAD_ERR_LOCAL_WRITE, "OBJ_CLAD_ERR_LOCAL_WRITE"},
    CodeMember<OBJ_ErrorCode>{OBJ_ErrorCode::OBJ_CLAD_ERR_LOCAL_READ, "OBJ_CLAD_ERR_LOCAL_READ"},
    CodeMember<OBJ_ErrorCode>{OBJ_ErrorCode::OBJ_CLAD_ERR_REMOTE_WRITE, "OBJ_CLAD_ERR_REMOTE_WRITE"},
    CodeMember<OBJ_ErrorCode>{OBJ_ErrorCode::OBJ_CLAD_ERR_REMOTE_READ, "OBJ_CLAD_ERR_REMOTE_READ"},
    CodeMember<OBJ_ErrorCode>{OBJ_ErrorCode::OBJ_CLAD_ERR_WRITE_MUTEX, "OBJ_CLAD_ERR_WRITE_MUTEX"},
};

// The enumerators are numbered implicitly from 0, so inserting one in the header shifts the value
// of each one after it. The final row is found like any other: from_value(13) gives EVT_LAST, and
// 14 gives none.
constexpr std::array kEventMembers{
    CodeMember<Event>{Event::EVT_NULL, "EVT_NULL"},
    CodeMember<Event>{Event::EVT_STEP_NEXT, "EVT_STEP_NEXT"},
    CodeMember<Event>{Event::EVT_STEP_ACK, "EVT_STEP_ACK"},
    CodeMember<Event>{Event::EVT_STEP_TIMEOUT, "EVT_STEP_TIMEOUT"},
    CodeMember<Event>{Event::EVT_DISCONNECT_SKIP, "EVT_DISCONNECT_SKIP"},
    CodeMember<Event>{Event::EVT_OVER_TEMP, "EVT_OVER_TEMP"},
    CodeMember<Event>{Event::EVT_TEMP_OK, "EVT_TEMP_OK"},
    CodeMember<Event>{Event::EVT_SYSTEM_FAULT, "EVT_SYSTEM_FAULT"},
    CodeMember<Event>{Event::EVT_SYSTEM_FAULT_CLEAR, "EVT_SYSTEM_FAULT_CLEAR"},
    CodeMember<Event>{Event::EVT_IRREVERSIBLE_FAULT, "EVT_IRREVERSIBLE_FAULT"},
    CodeMember<Event>{Event::EVT_IRREVERSIBLE_FAULT_CLEAR, "EVT_IRREVERSIBLE_FAULT_CLEAR"},
    CodeMember<Event>{Event::EVT_ALL_DONE, "EVT_ALL_DONE"},
    CodeMember<Event>{Event::EVT_RESET, "EVT_RESET"},
    CodeMember<Event>{Event::EVT_LAST, "EVT_LAST"},
};

// Values run without a gap from 0 for STATE_ID_TOP to 28 for STATE_ID_MAX. STATE_ID_MAX has a row
// too, so a raw 28 is answered with a name instead of none; a caller that wants to exclude it must
// test for it.
constexpr std::array kStateMembers{
    CodeMember<State>{State::STATE_ID_TOP, "STATE_ID_TOP"},
    CodeMember<State>{State::STATE_ID_MASTER, "STATE_ID_MASTER"},
    CodeMember<State>{State::STATE_ID_OBJ_DIC_MUTEX, "STATE_ID_OBJ_DIC_MUTEX"},
    CodeMember<State>{State::STATE_ID_POS_FILTER_RESET, "STATE_ID_POS_FILTER_RESET"},
    CodeMember<State>{State::STATE_ID_POS_FILTER_RESET_ACK, "STATE_ID_POS_FILTER_RESET_ACK"},
    CodeMember<State>{State::STATE_ID_SIN_LEVEL_RESET, "STATE_ID_SIN_LEVEL_RESET"},
    CodeMember<State>{State::STATE_ID_SIN_LEVEL_RESET_ACK, "STATE_ID_SIN_LEVEL_RESET_ACK"},
    CodeMember<State>{State::STATE_ID_DRAG_RESET, "STATE_ID_DRAG_RESET"},
    CodeMember<State>{State::STATE_ID_DRAG_RESET_ACK, "STATE_ID_DRAG_RESET_ACK"},
    CodeMember<State>{State::STATE_ID_IQ_RESET, "STATE_ID_IQ_RESET"},
    CodeMember<State>{State::STATE_ID_IQ_RESET_ACK, "STATE_ID_IQ_RESET_ACK"},
    CodeMember<State>{State::STATE_ID_CHECK_CALIBRATED, "STATE_ID_CHECK_CALIBRATED"},
    CodeMember<State>{State::STATE_ID_CHECK_CALIBRATED_ACK, "STATE_ID_CHECK_CALIBRATED_ACK"},
    CodeMember<State>{State::STATE_ID_MOTOR_ENABLE, "STATE_ID_MOTOR_ENABLE"},
    CodeMember<State>{State::STATE_ID_MOTOR_ENABLE_ACK, "STATE_ID_MOTOR_ENABLE_ACK"},
    CodeMember<State>{State::STATE_ID_ORIGIN_POS, "STATE_ID_ORIGIN_POS"},
    CodeMember<State>{State::STATE_ID_ORIGIN_POS_ACK, "STATE_ID_ORIGIN_POS_ACK"},
    CodeMember<State>{State::STATE_ID_MOTOR_DISABLE, "STATE_ID_MOTOR_DISABLE"},
    CodeMember<State>{State::STATE_ID_MOTOR_DISABLE_ACK, "STATE_ID_MOTOR_DISABLE_ACK"},
    CodeMember<State>{State::STATE_ID_OPENLOOP_ORIGIN_POS, "STATE_ID_OPENLOOP_ORIGIN_POS"},
    CodeMember<State>{State::STATE_ID_OPENLOOP_ORIGIN_POS_ACK, "STATE_ID_OPENLOOP_ORIGIN_POS_ACK"},
    CodeMember<State>{State::STATE_ID_MOTOR_CALIB, "STATE_ID_MOTOR_CALIB"},
    CodeMember<State>{State::STATE_ID_MOTOR_CALIB_ACK, "STATE_ID_MOTOR_CALIB_ACK"},
    CodeMember<State>{State::STATE_ID_LIMIT_CALIB, "STATE_ID_LIMIT_CALIB"},
    CodeMember<State>{State::STATE_ID_LIMIT_CALIB_ACK, "STATE_ID_LIMIT_CALIB_ACK"},
    CodeMember<State>{State::STATE_ID_COGGING_CALIB, "STATE_ID_COGGING_CALIB"},
    CodeMember<State>{State::STATE_ID_COGGING_CALIB_ACK, "STATE_ID_COGGING_CALIB_ACK"},
    CodeMember<State>{State::STATE_ID_READY, "STATE_ID_READY"},
    CodeMember<State>{State::STATE_ID_MAX, "STATE_ID_MAX"},
};

// Values run from 0 to 15, with VALID at 14 before FAIL at 15. The cogging set below ends the
// other way round, with FAIL at 10 before VALID at 11, so the end of one sequence cannot be read
// with the numbers of the other.
constexpr std::array kLimitCalibFSMStateMembers{
    CodeMember<LimitCalibFSMState>{LimitCalibFSMState::ENC2_CALIB_INIT, "ENC2_CALIB_INIT"},
    CodeMember<LimitCalibFSMState>{LimitCalibFSMState::ENC2_CALIB_IDLE, "ENC2_CALIB_IDLE"},
    CodeMember<LimitCalibFSMState>{LimitCalibFSMState::ENC2_WAIT_ENABLE, "ENC2_WAIT_ENABLE"},
    CodeMember<LimitCalibFSMState>{LimitCalibFSMState::ENC2_LIMIT_SEARCH_CW, "ENC2_LIMIT_SEARCH_CW"},
    CodeMember<LimitCalibFSMState>{LimitCalibFSMState::ENC2_LIMIT_SEARCH_CCW, "ENC2_LIMIT_SEARCH_CCW"},
    CodeMember<LimitCalibFSMState>{LimitCalibFSMState::ENC2_SET_ORIGIN, "ENC2_SET_ORIGIN"},
    CodeMember<LimitCalibFSMState>{LimitCalibFSMState::ENC2_WAIT_ORIGIN_CLEAN, "ENC2_WAIT_ORIGIN_CLEAN"},
    CodeMember<LimitCalibFSMState>{LimitCalibFSMState::ENC2_SAMPLE_CW, "ENC2_SAMPLE_CW"},
    CodeMember<LimitCalibFSMState>{LimitCalibFSMState::ENC2_DATA_ANALYSIS, "ENC2_DATA_ANALYSIS"},
    CodeMember<LimitCalibFSMState>{LimitCalibFSMState::ENC2_WAIT_DATA_CLEAN, "ENC2_WAIT_DATA_CLEAN"},
    CodeMember<LimitCalibFSMState>{LimitCalibFSMState::ENC2_VERIFY_CCW, "ENC2_VERIFY_CCW"},
    CodeMember<LimitCalibFSMState>{LimitCalibFSMState::ENC2_RECENTER_SET_ENABLE, "ENC2_RECENTER_SET_ENABLE"},
    CodeMember<LimitCalibFSMState>{LimitCalibFSMState::ENC2_RECENTER, "ENC2_RECENTER"},
    CodeMember<LimitCalibFSMState>{LimitCalibFSMState::ENC2_CALIB_DONE, "ENC2_CALIB_DONE"},
    CodeMember<LimitCalibFSMState>{LimitCalibFSMState::ENC2_CALIB_VALID, "ENC2_CALIB_VALID"},
    CodeMember<LimitCalibFSMState>{LimitCalibFSMState::ENC2_CALIB_FAIL, "ENC2_CALIB_FAIL"},
};

// Values run from 0 to 11. A number means something only together with its set: 9 is M1_DONE here
// but ENC2_WAIT_DATA_CLEAN in the limit calibration.
constexpr std::array kCoggingCalibFSMStateMembers{
    CodeMember<CoggingCalibFSMState>{CoggingCalibFSMState::M1_INIT, "M1_INIT"},
    CodeMember<CoggingCalibFSMState>{CoggingCalibFSMState::M1_IDLE, "M1_IDLE"},
    CodeMember<CoggingCalibFSMState>{CoggingCalibFSMState::M1_RANGE_IDENT_1, "M1_RANGE_IDENT_1"},
    CodeMember<CoggingCalibFSMState>{CoggingCalibFSMState::M1_RANGE_IDENT_2, "M1_RANGE_IDENT_2"},
    CodeMember<CoggingCalibFSMState>{CoggingCalibFSMState::M1_RECENTER, "M1_RECENTER"},
    CodeMember<CoggingCalibFSMState>{CoggingCalibFSMState::M1_SAMPLE_INIT, "M1_SAMPLE_INIT"},
    CodeMember<CoggingCalibFSMState>{CoggingCalibFSMState::M1_SAMPLING, "M1_SAMPLING"},
    CodeMember<CoggingCalibFSMState>{CoggingCalibFSMState::M1_DATA_ANALYSIS, "M1_DATA_ANALYSIS"},
    CodeMember<CoggingCalibFSMState>{CoggingCalibFSMState::M1_VERIFY, "M1_VERIFY"},
    CodeMember<CoggingCalibFSMState>{CoggingCalibFSMState::M1_DONE, "M1_DONE"},
    CodeMember<CoggingCalibFSMState>{CoggingCalibFSMState::M1_FAIL, "M1_FAIL"},
    CodeMember<CoggingCalibFSMState>{CoggingCalibFSMState::M1_VALID, "M1_VALID"},
};

}  // namespace

// The primary template is declared without a body, so each code set needs a specialization like
// this one, declared in the header and defined here. Using code_table or code_name with an
// enumeration that has none compiles but fails to link.
template <>
const CodeTable<MotorStatus>& code_table<MotorStatus>() {
    // A function-local static is initialized once, even when several threads make the first call
    // together, and exists before any caller can see it. Callers may keep the returned reference,
    // as well as the spans and names taken from it, since the arrays and string literals behind
    // them last as long as the program.
    static const CodeTable<MotorStatus> table{kMotorStatusMembers};
    return table;
}

template <>
const CodeTable<MotorControlMode>& code_table<MotorControlMode>() {
    static const CodeTable<MotorControlMode> table{kMotorControlModeMembers};
    return table;
}

template <>
const CodeTable<MotorError>& code_table<MotorError>() {
    static const CodeTable<MotorError> table{kMotorErrorMembers};
    return table;
}

template <>
const CodeTable<LimitError>& code_table<LimitError>() {
    static const CodeTable<LimitError> table{kLimitErrorMembers};
    return table;
}

// This also answers code_table<CoggingError>(), because the alias names the same type. A second
// specialization for CoggingError would be a redefinition.
template <>
const CodeTable<CalibrateError>& code_table<CalibrateError>() {
    static const CodeTable<CalibrateError> table{kCalibrateErrorMembers};
    return table;
}

template <>
const CodeTable<DriverError>& code_table<DriverError>() {
    static const CodeTable<DriverError> table{kDriverErrorMembers};
    return table;
}

template <>
const CodeTable<DriverRegister1>& code_table<DriverRegister1>() {
    static const CodeTable<DriverRegister1> table{kDriverRegister1Members};
    return table;
}

template <>
const CodeTable<DriverRegister2>& code_table<DriverRegister2>() {
    static const CodeTable<DriverRegister2> table{kDriverRegister2Members};
    return table;
}

template <>
const CodeTable<MotorErrorStateReport>& code_table<MotorErrorStateReport>() {
    static const CodeTable<MotorErrorStateReport> table{kMotorErrorStateReportMembers};
    return table;
}

template <>
const CodeTable<OBJ_ErrorCode>& code_table<OBJ_ErrorCode>() {
    static const CodeTable<OBJ_ErrorCode> table{kOBJ_ErrorCodeMembers};
    return table;
}

template <>
const CodeTable<Event>& code_table<Event>() {
    static const CodeTable<Event> table{kEventMembers};
    return table;
}

template <>
const CodeTable<State>& code_table<State>() {
    static const CodeTable<State> table{kStateMembers};
    return table;
}

template <>
const CodeTable<LimitCalibFSMState>& code_table<LimitCalibFSMState>() {
    static const CodeTable<LimitCalibFSMState> table{kLimitCalibFSMStateMembers};
    return table;
}

template <>
const CodeTable<CoggingCalibFSMState>& code_table<CoggingCalibFSMState>() {
    static const CodeTable<CoggingCalibFSMState> table{kCoggingCalibFSMStateMembers};
    return table;
}
namespace {

// What the error list says about one bit besides its name. The rows below fill the fields by
// position, so the order of the fields must match the order used in the macro. The level borrows
// MotorStatus as its scale, and the list uses only WARNING, ERROR and FATAL from it.
struct ErrorBitInfo {
    MotorError bit;
    MotorStatus level;
    bool can_be_cleared;
};

// A second expansion of the same list, this time keeping the severity and clearable columns. The
// severity token is placed after MotorStatus::, so a misspelled one stops compilation. The
// ENC2_NOISE row becomes {MotorError::ENC2_NOISE, MotorStatus::WARNING, true}.
constexpr std::array kErrorBitInfo{
#define KELO_MOTOR_ERROR_INFO(member, bit, severity, clearable, key) \
    ErrorBitInfo{MotorError::member, MotorStatus::severity, clearable},
    KELO_MOTOR_ERROR_BITS(KELO_MOTOR_ERROR_INFO)
#undef KELO_MOTOR_ERROR_INFO
};

// Linear search for one exact bit; the result refers into the constexpr array and stays valid. The
// argument must be a single member and not a whole error word. A value cast from 0 or from two
// bits, such as 0x6, matches no row and falls through to the first one, ADC_FATAL, which reads as
// FATAL and not clearable.
const ErrorBitInfo& error_bit_info(MotorError bit) {
    for (const auto& info : kErrorBitInfo) {
        if (info.bit == bit) return info;
    }
    // Every member of MotorError has a row above.
    return kErrorBitInfo.front();
}

}  // namespace

// Takes a single bit; for a word that may hold several, use motor_error_severity, which also tells
// "no known bit" apart from a real level.
MotorStatus motor_error_level(MotorError bit) { return error_bit_info(bit).level; }

// Clearability has its own column and cannot be derived from the level: ENC2_COMMU_EROR and
// FLASH_WRITE_OVERTIMES are only WARNING, yet they return false, as the FATAL bits do.
bool motor_error_can_be_cleared(MotorError bit) { return error_bit_info(bit).can_be_cleared; }

// Goes through all known bits and keeps the highest level seen. For 0x020004, DRV_FAULT sets the
// result to ERROR (6), and ENC2_NOISE with WARNING (5) then leaves it alone, so ERROR is returned.
// Bits without a row have no influence: 0x800000 alone gives none, just as 0 does.
std::optional<MotorStatus> motor_error_severity(std::uint32_t error_word) {
    std::optional<MotorStatus> worst;
    for (const auto& info : kErrorBitInfo) {
        // A scoped enumeration has no & with an integer, hence code_value. Testing for non-zero is
        // enough because each row holds exactly one bit.
        if ((error_word & code_value(info.bit)) == 0) continue;
        // The empty check must come first, since *worst may not be read before a level is stored.
        // The comparison relies on the numbering WARNING 5, ERROR 6, FATAL 7 in MotorStatus;
        // renumbering those would change which fault wins. Equal levels leave the result as it is,
        // so the order of the rows does not matter.
        if (!worst || code_value(info.level) > code_value(*worst)) worst = info.level;
    }
    return worst;
}
