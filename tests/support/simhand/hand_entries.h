// Where the simulated hand's model keeps its state in the object dictionary:
// the joint entries by offset from the joint's base index and subindex, the
// main-board entries by index and subindex, as the shipped device description
// (config/kelo_hand.xml) lays them out. The comments give the entry names of
// that file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace simhand {

inline constexpr std::size_t FINGERS = 5;
inline constexpr std::size_t JOINTS_PER_FINGER = 4;

// Joint j (0 = F1J1 ... 19 = F5J4) starts at 0x2000 + finger * 0x800 + joint * 0x100.
constexpr std::uint16_t joint_base(std::size_t j) {
    return static_cast<std::uint16_t>(0x2000 + (j / JOINTS_PER_FINGER) * 0x800 + (j % JOINTS_PER_FINGER) * 0x100);
}

// Joint types of "DRV Joint Info" (its byte 0).
enum Joint_Type : std::uint8_t { MCP1 = 1, MCP2 = 2, PIP = 3, DIP = 4, CMC1 = 5, CMC2 = 6 };

// The type of the board at each place: the thumb's joints 1 and 2 are CMC1
// and CMC2, those of the other fingers MCP1 and MCP2; joint 3 is PIP and
// joint 4 DIP on every finger.
constexpr Joint_Type joint_type_at(std::size_t j) {
    switch (j % JOINTS_PER_FINGER) {
        case 0: return j < JOINTS_PER_FINGER ? CMC1 : MCP1;
        case 1: return j < JOINTS_PER_FINGER ? CMC2 : MCP2;
        case 2: return PIP;
        default: return DIP;
    }
}

struct Joint_Entry {
    std::uint8_t offset;  // added to the joint's base index
    std::uint8_t subindex;
};

struct Board_Entry {
    std::uint16_t index;
    std::uint8_t subindex;
};

namespace joint_entry {
inline constexpr Joint_Entry FIRMWARE_VERSION{0x01, 1};       // DRV Firmware Version
inline constexpr Joint_Entry FIRMWARE_DATE{0x01, 2};          // DRV Firmware Date
inline constexpr Joint_Entry JOINT_INFO{0x01, 3};             // DRV Joint Info (byte 0: the joint type)
inline constexpr Joint_Entry MODE_SELECT{0x02, 1};            // Mode Select
inline constexpr Joint_Entry ENCODER1_OFFSET{0x03, 4};        // Encoder1 Offset
inline constexpr Joint_Entry ENCODER2_POS_FDBK{0x03, 11};     // Encoder2 Pos Fdbk (degrees)
inline constexpr Joint_Entry CSP_SIN_LEVEL{0x05, 8};          // CSP Sin Level
inline constexpr Joint_Entry L1_TEMPERATURE{0x05, 22};        // Derating L1 Temperature
inline constexpr Joint_Entry L2_TEMPERATURE{0x05, 23};        // Derating L2 Temperature
inline constexpr Joint_Entry RE_TEMPERATURE{0x05, 24};        // Derating Recovery Temperature
inline constexpr Joint_Entry POS_SET_VALUE{0x05, 25};         // POS Set Value
inline constexpr Joint_Entry TL_IQ_LIMIT{0x07, 2};            // TL Iq Limit (mA)
inline constexpr Joint_Entry OUTPUT_POS{0x0B, 3};             // Output POS
inline constexpr Joint_Entry MOTOR_SPEED{0x0B, 4};            // Motor Speed (rpm)
inline constexpr Joint_Entry OUTPUT_SPEED{0x0B, 5};           // Output Speed (degrees/s)
inline constexpr Joint_Entry BUS_VOLTAGE{0x0B, 8};            // BUS Voltage (V)
inline constexpr Joint_Entry MCU_TEMPERATURE{0x0B, 9};        // MCU Temperature (degrees C)
inline constexpr Joint_Entry FOC_IQ{0x0B, 12};                // FOC Iq (A)
inline constexpr Joint_Entry FOC_ID{0x0B, 13};                // FOC Id (A)
inline constexpr Joint_Entry IPHASE_A{0x0B, 14};              // Iphase A (A)
inline constexpr Joint_Entry IPHASE_B{0x0B, 15};              // Iphase B (A)
inline constexpr Joint_Entry IPHASE_C{0x0B, 16};              // Iphase C (A)
inline constexpr Joint_Entry OUTPUT_POWER{0x0B, 17};          // Output Power (W)
inline constexpr Joint_Entry SYSTEM_TIME{0x0B, 26};           // System Time (ms)
inline constexpr Joint_Entry USER_CONFIG_INIT{0x0D, 1};       // User Config Init
inline constexpr Joint_Entry MOTOR_CALIBRATION{0x0D, 2};      // Motor Calibration Control
inline constexpr Joint_Entry LIMIT_CALIBRATION{0x0D, 3};      // POS Limit Calibration Control
inline constexpr Joint_Entry RESET_ERROR{0x0D, 4};            // Reset Error
inline constexpr Joint_Entry OPENLOOP_CONTROL{0x0D, 5};       // Openloop Control (1 CW, 2 CCW, 0 stop)
inline constexpr Joint_Entry OPENLOOP_CURRENT{0x0D, 6};       // Openloop Current Limit
inline constexpr Joint_Entry DIAGNOSTIC_CONTROL{0x0D, 7};     // RTS Diagnostic Control
inline constexpr Joint_Entry SOFT_RESET{0x0D, 8};             // Soft Reset
inline constexpr Joint_Entry COGGING_CALIBRATION{0x0D, 9};    // Cogging Calibration Control
inline constexpr Joint_Entry COGGING_CURRENT{0x0D, 10};       // Cogging Current Limit
inline constexpr Joint_Entry COGGING_COMPENSATION{0x0D, 11};  // Cogging Compensation Control
inline constexpr Joint_Entry SET_ORIGIN{0x0D, 12};            // Set Origin Control (1 set, 2 factory zero)
inline constexpr Joint_Entry FSM_STATE{0x0E, 1};              // FSM State
inline constexpr Joint_Entry MOTOR_CALIBRATED{0x0E, 2};       // Motor Calibrated
inline constexpr Joint_Entry MOTOR_CALIB_ERROR{0x0E, 3};      // Motor Calib Error Code
inline constexpr Joint_Entry LIMIT_CALIBRATED{0x0E, 4};       // POS Limit Calibrated
inline constexpr Joint_Entry LIMIT_CALIB_ERROR{0x0E, 5};      // POS Limit Calib Error Code
inline constexpr Joint_Entry OUTPUT_DEG_RANGE{0x0E, 6};       // Output Deg Range (tenths of a degree)
inline constexpr Joint_Entry BACKLASH_DEG{0x0E, 7};           // Backlash Deg (tenths of a degree)
inline constexpr Joint_Entry OUTPUT_SPEED_LPF{0x0E, 8};       // Output Speed LPF (degrees/s)
inline constexpr Joint_Entry COGGING_CALIBRATED{0x0E, 10};    // Cogging Calibrated
inline constexpr Joint_Entry COGGING_CALIB_ERROR{0x0E, 11};   // Cogging Calib Error Code
inline constexpr Joint_Entry FACTORY_CALIB_VALID{0x0E, 12};   // Factory Calib Valid
inline constexpr Joint_Entry LIMIT_CALIB_RUNNING{0x0E, 20};   // Limit Calib Running (limit calibration state)
inline constexpr Joint_Entry COGGING_FSM_STATE{0x0E, 21};     // Cogging FSM State
inline constexpr Joint_Entry ERROR_STATE_REPORT{0x0E, 22};    // Error State Report (1 error, 2 warning)
inline constexpr Joint_Entry COGGING_MAX_VALUE{0x0E, 25};     // Cogging Max Value (A)
inline constexpr Joint_Entry UP_LIMIT{0x0E, 27};              // Postion Up Limit (counts)
inline constexpr Joint_Entry DOWN_LIMIT{0x0E, 28};            // Position Down Limit (counts)
inline constexpr Joint_Entry ZERO_OFFSET{0x0E, 29};           // Position Zero Offset (counts)
inline constexpr std::uint8_t STATISTICS_OFFSET = 0x1F;       // the joint's link statistics, subindex 1-17
inline constexpr Joint_Entry ERROR_CODE{0x3F, 0};             // Error Code
inline constexpr Joint_Entry CONTROL_WORD{0x40, 0};           // Control Word (1 enable, 5 disable)
inline constexpr Joint_Entry POSITION_ACTUAL{0x64, 0};        // Position Actual Value (counts)
inline constexpr Joint_Entry VELOCITY_ACTUAL{0x6C, 0};        // Velocity Actual Value (counts/s)
inline constexpr Joint_Entry TARGET_POSITION{0x7A, 0};        // Target Position (counts)
}  // namespace joint_entry

namespace board_entry {
inline constexpr Board_Entry HANDEDNESS{0x5090, 0};           // Handedness (1 left)
inline constexpr Board_Entry CONNECTION_BITMAP{0x5100, 0};    // Joints Connection Bitmap
inline constexpr Board_Entry ERROR_BITMAP{0x510A, 1};         // Joints Error Bitmap
inline constexpr Board_Entry WARNING_BITMAP{0x510A, 2};       // Joints Warning Bitmap
inline constexpr Board_Entry DIAGNOSTIC_CONTROL{0x51D0, 0};   // RTS Diagnostic Control
inline constexpr std::uint16_t FINGER_STATISTICS = 0x51D0;    // + finger number (1-5): the board's link to it
inline constexpr std::uint16_t BUS_STATISTICS = 0x51DA;       // the board's own link
inline constexpr Board_Entry FIRMWARE_VERSION{0x5201, 1};     // Firmware Version
inline constexpr Board_Entry FIRMWARE_DATE{0x5201, 2};        // Firmware Date
inline constexpr Board_Entry SYSTEM_VERSION{0x5201, 3};       // System Version
inline constexpr Board_Entry SYSTEM_VERSION_DATE{0x5201, 4};  // System Version Date
inline constexpr std::uint16_t SN_INDEX = 0x5202;             // SN_Part1..6 at subindex 1-6
inline constexpr Board_Entry WRITE_CONTROL{0x5202, 7};        // WriteControl (1 stores the SN parts)
inline constexpr Board_Entry LAST_ERROR{0x5202, 8};           // LastError
inline constexpr Board_Entry SYSTEM_TIME{0x520A, 1};          // System Time (ms)
inline constexpr Board_Entry MCU_TEMPERATURE{0x520A, 9};      // MCU Temperature
inline constexpr Board_Entry DC_INPUT_VOLTAGE{0x520A, 10};    // DC Input Voltage
inline constexpr Board_Entry PDO_ENABLE{0x52A0, 5};           // PDO Enable
inline constexpr Board_Entry GLOBAL_RPDO_ID{0x52A4, 1};       // Global RPDO ID
inline constexpr Board_Entry JOINT_PDO_CYCLE{0x52A4, 5};      // Joint PDO Cycle (microseconds)
}  // namespace board_entry

}  // namespace simhand
