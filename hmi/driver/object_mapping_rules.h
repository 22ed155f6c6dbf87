// The hand's object layout by rule: the joint block that repeats for every
// joint, the link-statistics block that repeats for every finger, the bus
// statistics and the main-board objects, one row per entry. A row names its
// entry twice, both without a joint key or block prefix: as the name table
// spells it (its constant, TL_Iq_Limit) and as the device description does
// (its name, "TL Iq Limit"); object_mapping::constant_name turns the name
// into the constant, and the build checks that it does for every row.
//
// Three readers take the rows: object_mapping builds its table of named
// (index, subindex) pairs from them; each row is a constant of its block's
// namespace below (joint_entry::TL_Iq_Limit, link_entry::RSVD0,
// bus_entry::SDO_RX_Per_Sec, main_board_entry::PDO_Enable), through which the
// HMI names every entry it reads or writes, so that a misspelled name does
// not build; and tools/gen_kelo_hand_xml.py writes the shipped device
// description config/kelo_hand.xml from them. Keep one row per line in the
// form X(index, subindex, constant, "name").
#pragma once

#include <cstdint>

namespace object_rules {

// One entry of a block.
struct Row {
    // What the number means depends on the block, and the row itself does not record its block, so
    // code that holds a bare Row has to know where it came from. A joint row's value is added to
    // the joint's base; one of 0x100 or more would land in the next joint's block. Link rows carry
    // 0, and the table builder computes their index from the finger number. Bus rows carry the
    // full index, but the builder takes kBusStatIndex instead. Main-board rows are used exactly as
    // written.
    std::uint16_t index;  // offset within a joint block, or the full index
    // An object with a single value sits at subindex 0, as Error_Code does at offset 0x3F; grouped
    // values count from 1. The numbering has gaps, for example from 9 to 17 at joint offset 0x00,
    // so a row's position in its list cannot stand in for its subindex. The type limits it to 255,
    // and a larger literal does not compile inside the braces. The table builder rejects repeated
    // names only, so keeping each index and subindex pair unique is up to whoever edits the rows.
    std::uint8_t subindex;
    // Made by the preprocessor from the identifier in the row, so the text and the C++ constant of
    // the same row cannot differ. It points to a string literal, which lives as long as the
    // program and is not owned by the row. Being an identifier, it has to be unique within its
    // block, but not across blocks: RX_Frame_Per_Sec occurs in the joint, link and bus rows, and
    // the prefixes keep the results apart, as in F1J1_RX_Frame_Per_Sec, S_F1_RX_Frame_Per_Sec and
    // B_S_RX_Frame_Per_Sec.
    const char* constant;  // the name table's spelling: "TL_Iq_Limit"
    // Written out in the row because it cannot be recovered from the constant: an underscore there
    // may stand for a blank, a hyphen or an underscore. "RX Frame Error-SOURCE ID Per Sec" and
    // "SN_Part1" both turn into constants with underscores only. The conversion works in the other
    // direction, and the build tests that one. After a change to this text the constant has to
    // follow, or the static_assert for the block fails. The joint_entry_name overload that takes a
    // Row reads this field and puts the joint key and a blank in front.
    const char* name;      // the device description's: "TL Iq Limit"
};

// Joint block: index = 0x2000 + (finger - 1) * 0x800 + (joint - 1) * 0x100 + offset;
// named "{joint key}_" + constant and "{joint key} " + name.
inline constexpr std::uint16_t kJointBase = 0x2000;
// Distance between the first joints of neighbouring fingers: F1J1 starts at 0x2000, F2J1 at
// 0x2800, F3J1 at 0x3000, F4J1 at 0x3800 and F5J1 at 0x4000. Four joint blocks take 0x400 of it,
// so the upper half of a finger's range holds no joint rows. It must not drop below the number of
// joints times kJointStride. With 0x200, for instance, F2J1 would start at 0x2200, which is also
// the start of F1J3, and the table would still build because the names differ.
inline constexpr std::uint16_t kFingerStride = 0x800;
// Size of one joint's block. Target_Velocity at offset 0xFF uses the last index in it, so a joint
// row cannot have a higher offset unless this grows. The last block, F5J4, covers 0x4300 to 0x43FF
// and ends below the first main-board row at 0x5000. An index can be taken apart with the same
// numbers: 0x3107 less 0x2000 is 0x1107, which holds 0x800 twice (finger 3), then 0x100 once
// (joint 2), and leaves offset 0x07, the one that TL_Iq_Limit has at subindex 2.
inline constexpr std::uint16_t kJointStride = 0x100;

// Link statistics of finger n (1-5): index 0x51D0 + n, subindex 1-47, named
// "S_F{n}_" + constant and "S-F{n} " + name.
inline constexpr std::uint16_t kFingerLinkBase = 0x51D0;

// Bus statistics: index 0x51DA, named "B_S_" + constant and "B-S " + name.
inline constexpr std::uint16_t kBusStatIndex = 0x51DA;

}  // namespace object_rules

// The joint block, by offset.
// BEGIN joint_rows
#define KELO_JOINT_ENTRIES(X)                                                                   \
    X(0x00, 1, MOT_Rated_Voltage, "MOT Rated Voltage")                                          \
    X(0x00, 2, MOT_Rated_Power, "MOT Rated Power")                                              \
    X(0x00, 3, MOT_Rated_Current, "MOT Rated Current")                                          \
    X(0x00, 4, MOT_Max_Current, "MOT Max Current")                                              \
    X(0x00, 5, MOT_Rated_Torque, "MOT Rated Torque")                                            \
    X(0x00, 6, MOT_Max_Torque, "MOT Max Torque")                                                \
    X(0x00, 7, MOT_Rated_RPM, "MOT Rated RPM")                                                  \
    X(0x00, 8, MOT_Max_RPM, "MOT Max RPM")                                                      \
    X(0x00, 9, MOT_Pole_Pairs, "MOT Pole Pairs")                                                \
    X(0x00, 17, MOT_Inertia, "MOT Inertia")                                                     \
    X(0x00, 18, MOT_Torque_Constant, "MOT Torque Constant")                                     \
    X(0x00, 19, MOT_Phase_Resistance, "MOT Phase Resistance")                                   \
    X(0x00, 20, MOT_Phase_Inductance, "MOT Phase Inductance")                                   \
    X(0x01, 1, DRV_Firmware_Version, "DRV Firmware Version")                                    \
    X(0x01, 2, DRV_Firmware_Date, "DRV Firmware Date")                                          \
    X(0x01, 3, DRV_Joint_Info, "DRV Joint Info")                                                \
    X(0x01, 9, DRV_Voltage_Class, "DRV Voltage Class")                                          \
    X(0x01, 10, DRV_Rated_Output_Power, "DRV Rated Output Power")                               \
    X(0x01, 11, DRV_Max_Output_Power, "DRV Max Output Power")                                   \
    X(0x01, 12, DRV_Rated_Output_Current, "DRV Rated Output Current")                           \
    X(0x01, 13, DRV_Max_Output_Current, "DRV Max Output Current")                               \
    X(0x02, 1, Mode_Select, "Mode Select")                                                      \
    X(0x02, 2, Direction_Select, "Direction Select")                                            \
    X(0x03, 1, Encoder1_Dir, "Encoder1 Dir")                                                    \
    X(0x03, 2, Encoder2_Dir, "Encoder2 Dir")                                                    \
    X(0x03, 3, Encoder3_Dir, "Encoder3 Dir")                                                    \
    X(0x03, 4, Encoder1_Offset, "Encoder1 Offset")                                              \
    X(0x03, 5, Encoder2_Offset, "Encoder2 Offset")                                              \
    X(0x03, 6, Encoder3_Offset, "Encoder3 Offset")                                              \
    X(0x03, 7, Encoder1_Raw, "Encoder1 Raw")                                                    \
    X(0x03, 8, Encoder2_Raw, "Encoder2 Raw")                                                    \
    X(0x03, 9, Encoder3_Raw, "Encoder3 Raw")                                                    \
    X(0x03, 10, Encoder1_Pos_Fdbk, "Encoder1 Pos Fdbk")                                         \
    X(0x03, 11, Encoder2_Pos_Fdbk, "Encoder2 Pos Fdbk")                                         \
    X(0x03, 12, Encoder3_Pos_Fdbk, "Encoder3 Pos Fdbk")                                         \
    X(0x04, 1, Gear_Ratio, "Gear Ratio")                                                        \
    X(0x05, 1, PL_POS_CMD_Source, "PL POS CMD Source")                                          \
    X(0x05, 2, PL_POS_Arrive_Window, "PL POS Arrive Window")                                    \
    X(0x05, 3, RSVD1, "RSVD1")                                                                  \
    X(0x05, 4, RSVD2, "RSVD2")                                                                  \
    X(0x05, 5, RSVD3, "RSVD3")                                                                  \
    X(0x05, 6, RSVD4, "RSVD4")                                                                  \
    X(0x05, 7, CSP_Buffer_Threshold, "CSP Buffer Threshold")                                    \
    X(0x05, 8, CSP_Sin_Level, "CSP Sin Level")                                                  \
    X(0x05, 9, POS_Filter_Bandwidth, "POS Filter Bandwidth")                                    \
    X(0x05, 10, Torque_Ramp_Rate, "Torque Ramp Rate")                                           \
    X(0x05, 11, VEL_Ramp_Rate, "VEL Ramp Rate")                                                 \
    X(0x05, 12, Target_VEL_Window, "Target VEL Window")                                         \
    X(0x05, 13, Target_POS_Window, "Target POS Window")                                         \
    X(0x05, 14, Profile_ACCEL, "Profile ACCEL")                                                 \
    X(0x05, 15, Profile_DECEL, "Profile DECEL")                                                 \
    X(0x05, 16, Profile_POS_VEL_Limit, "Profile POS VEL Limit")                                 \
    X(0x05, 17, CSP_Start_POS_Error_Max, "CSP Start POS Error Max")                             \
    X(0x05, 18, CSP_POS_Error_Max, "CSP POS Error Max")                                         \
    X(0x05, 19, RT_POS_User_Filter_Cutoff_Freq, "RT POS User Filter Cutoff Freq")               \
    X(0x05, 20, Torque_Slew_Rate, "Torque Slew Rate")                                           \
    X(0x05, 21, RSVD5, "RSVD5")                                                                 \
    X(0x05, 22, Derating_L1_Temperature, "Derating L1 Temperature")                             \
    X(0x05, 23, Derating_L2_Temperature, "Derating L2 Temperature")                             \
    X(0x05, 24, Derating_Recovery_Temperature, "Derating Recovery Temperature")                 \
    X(0x05, 25, POS_Set_Value, "POS Set Value")                                                 \
    X(0x05, 26, RSVD6, "RSVD6")                                                                 \
    X(0x05, 27, RSVD7, "RSVD7")                                                                 \
    X(0x05, 28, RSVD8, "RSVD8")                                                                 \
    X(0x05, 29, RSVD9, "RSVD9")                                                                 \
    X(0x05, 30, RSVD10, "RSVD10")                                                               \
    X(0x05, 31, RSVD11, "RSVD11")                                                               \
    X(0x05, 32, RSVD12, "RSVD12")                                                               \
    X(0x05, 33, RSVD13, "RSVD13")                                                               \
    X(0x05, 34, RSVD14, "RSVD14")                                                               \
    X(0x05, 35, RSVD15, "RSVD15")                                                               \
    X(0x05, 36, RSVD16, "RSVD16")                                                               \
    X(0x05, 37, RSVD17, "RSVD17")                                                               \
    X(0x05, 38, RSVD18, "RSVD18")                                                               \
    X(0x05, 39, RSVD19, "RSVD19")                                                               \
    X(0x05, 40, RSVD20, "RSVD20")                                                               \
    X(0x06, 1, VL_VEL_CMD_Source, "VL VEL CMD Source")                                          \
    X(0x07, 1, TL_Torque_CMD_Source, "TL Torque CMD Source")                                    \
    X(0x07, 2, TL_Iq_Limit, "TL Iq Limit")                                                      \
    X(0x08, 1, VL_Kp, "VL Kp")                                                                  \
    X(0x08, 2, VL_Ti, "VL Ti")                                                                  \
    X(0x08, 3, PL_Kp, "PL Kp")                                                                  \
    X(0x08, 9, Carrier_Wave_Freq, "Carrier Wave Freq")                                          \
    X(0x08, 10, CL_Iq_Kp, "CL Iq Kp")                                                           \
    X(0x08, 11, CL_Iq_Ki, "CL Iq Ki")                                                           \
    X(0x09, 1, Auto_Adjust_Mode, "Auto Adjust Mode")                                            \
    X(0x09, 2, Rigidity_Level, "Rigidity Level")                                                \
    X(0x09, 3, Inertia_Identification_Mode, "Inertia Identification Mode")                      \
    X(0x0A, 1, POS_Soft_Limit_CW, "POS Soft Limit CW")                                          \
    X(0x0A, 2, POS_Soft_Limit_CCW, "POS Soft Limit CCW")                                        \
    X(0x0A, 3, RPM_Limit, "RPM Limit")                                                          \
    X(0x0A, 4, Overspeed_Threshold, "Overspeed Threshold")                                      \
    X(0x0A, 5, Driver_OTP, "Driver OTP")                                                        \
    X(0x0A, 6, Motor_OTP, "Motor OTP")                                                          \
    X(0x0A, 7, BUS_OVP, "BUS OVP")                                                              \
    X(0x0A, 8, BUS_UVP, "BUS UVP")                                                              \
    X(0x0A, 9, Driver_OCP, "Driver OCP")                                                        \
    X(0x0A, 10, Driver_LCP, "Driver LCP")                                                       \
    X(0x0B, 1, Single_Turn_POS, "Single Turn POS")                                              \
    X(0x0B, 2, Multi_Turn_POS, "Multi Turn POS")                                                \
    X(0x0B, 3, Output_POS, "Output POS")                                                        \
    X(0x0B, 4, Motor_Speed, "Motor Speed")                                                      \
    X(0x0B, 5, Output_Speed, "Output Speed")                                                    \
    X(0x0B, 6, Mechanical_Angle, "Mechanical Angle")                                            \
    X(0x0B, 7, Electrical_Angle, "Electrical Angle")                                            \
    X(0x0B, 8, BUS_Voltage, "BUS Voltage")                                                      \
    X(0x0B, 9, MCU_Temperature, "MCU Temperature")                                              \
    X(0x0B, 10, REF_Voltage, "REF Voltage")                                                     \
    X(0x0B, 11, Load_AVG, "Load AVG")                                                           \
    X(0x0B, 12, FOC_Iq, "FOC Iq")                                                               \
    X(0x0B, 13, FOC_Id, "FOC Id")                                                               \
    X(0x0B, 14, Iphase_A, "Iphase A")                                                           \
    X(0x0B, 15, Iphase_B, "Iphase B")                                                           \
    X(0x0B, 16, Iphase_C, "Iphase C")                                                           \
    X(0x0B, 17, Output_Power, "Output Power")                                                   \
    X(0x0B, 25, FOC_DT, "FOC DT")                                                               \
    X(0x0B, 26, System_Time, "System Time")                                                     \
    X(0x0C, 1, COMMU_ID, "COMMU ID")                                                            \
    X(0x0D, 1, User_Config_Init, "User Config Init")                                            \
    X(0x0D, 2, Motor_Calibration_Control, "Motor Calibration Control")                          \
    X(0x0D, 3, POS_Limit_Calibration_Control, "POS Limit Calibration Control")                  \
    X(0x0D, 4, Reset_Error, "Reset Error")                                                      \
    X(0x0D, 5, Openloop_Control, "Openloop Control")                                            \
    X(0x0D, 6, Openloop_Current_Limit, "Openloop Current Limit")                                \
    X(0x0D, 7, RTS_Diagnostic_Control, "RTS Diagnostic Control")                                \
    X(0x0D, 8, Soft_Reset, "Soft Reset")                                                        \
    X(0x0D, 9, Cogging_Calibration_Control, "Cogging Calibration Control")                      \
    X(0x0D, 10, Cogging_Current_Limit, "Cogging Current Limit")                                 \
    X(0x0D, 11, Cogging_Compensation_Control, "Cogging Compensation Control")                   \
    X(0x0D, 12, Set_Origin_Control, "Set Origin Control")                                       \
    X(0x0E, 1, FSM_State, "FSM State")                                                          \
    X(0x0E, 2, Motor_Calibrated, "Motor Calibrated")                                            \
    X(0x0E, 3, Motor_Calib_Error_Code, "Motor Calib Error Code")                                \
    X(0x0E, 4, POS_Limit_Calibrated, "POS Limit Calibrated")                                    \
    X(0x0E, 5, POS_Limit_Calib_Error_Code, "POS Limit Calib Error Code")                        \
    X(0x0E, 6, Output_Deg_Range, "Output Deg Range")                                            \
    X(0x0E, 7, Backlash_Deg, "Backlash Deg")                                                    \
    X(0x0E, 8, Output_Speed_LPF, "Output Speed LPF")                                            \
    X(0x0E, 9, Output_Torque_LPF, "Output Torque LPF")                                          \
    X(0x0E, 10, Cogging_Calibrated, "Cogging Calibrated")                                       \
    X(0x0E, 11, Cogging_Calib_Error_Code, "Cogging Calib Error Code")                           \
    X(0x0E, 12, Factory_Calib_Valid, "Factory Calib Valid")                                     \
    X(0x0E, 17, DRV_IC_Status, "DRV IC Status")                                                 \
    X(0x0E, 18, DRV_Status1, "DRV Status1")                                                     \
    X(0x0E, 19, DRV_Status2, "DRV Status2")                                                     \
    X(0x0E, 20, Limit_Calib_Running, "Limit Calib Running")                                     \
    X(0x0E, 21, Cogging_FSM_State, "Cogging FSM State")                                         \
    X(0x0E, 22, Error_State_Report, "Error State Report")                                       \
    X(0x0E, 25, Cogging_Max_Value, "Cogging Max Value")                                         \
    X(0x0E, 26, Cogging_Optimize_Ratio, "Cogging Optimize Ratio")                               \
    X(0x0E, 27, Postion_Up_Limit, "Postion Up Limit")                                           \
    X(0x0E, 28, Position_Down_Limit, "Position Down Limit")                                     \
    X(0x0E, 29, Position_Zero_Offset, "Position Zero Offset")                                   \
    X(0x1A, 1, PWM_CCR1, "PWM CCR1")                                                            \
    X(0x1A, 2, PWM_CCR2, "PWM CCR2")                                                            \
    X(0x1A, 3, PWM_CCR3, "PWM CCR3")                                                            \
    X(0x1A, 4, PWM_CCR4, "PWM CCR4")                                                            \
    X(0x1F, 1, TX_Frame_Per_Sec, "TX Frame Per Sec")                                            \
    X(0x1F, 2, RX_Frame_Per_Sec, "RX Frame Per Sec")                                            \
    X(0x1F, 3, RX_Frame_OK_Rate, "RX Frame OK Rate")                                            \
    X(0x1F, 4, TX_Bit_Rate, "TX Bit Rate")                                                      \
    X(0x1F, 5, RX_Bit_Rate, "RX Bit Rate")                                                      \
    X(0x1F, 6, Unpack_OK_Rate, "Unpack OK Rate")                                                \
    X(0x1F, 7, RX_Frame_Error_NONE_Per_Sec, "RX Frame Error-NONE Per Sec")                      \
    X(0x1F, 8, RX_Frame_Error_HEADER_Per_Sec, "RX Frame Error-HEADER Per Sec")                  \
    X(0x1F, 9, RX_Frame_Error_SOURCE_ID_Per_Sec, "RX Frame Error-SOURCE ID Per Sec")            \
    X(0x1F, 10, RX_Frame_Error_DESTINATION_ID_Per_Sec, "RX Frame Error-DESTINATION ID Per Sec") \
    X(0x1F, 11, RX_Frame_Error_LENGTH_Per_Sec, "RX Frame Error-LENGTH Per Sec")                 \
    X(0x1F, 12, RX_Frame_Error_CRC_Per_Sec, "RX Frame Error-CRC Per Sec")                       \
    X(0x1F, 13, RX_Frame_Error_PAYLOAD_Per_Sec, "RX Frame Error-PAYLOAD Per Sec")               \
    X(0x1F, 14, Real_RPDO_Freq, "Real RPDO Freq")                                               \
    X(0x1F, 15, Real_TPDO_Freq, "Real TPDO Freq")                                               \
    X(0x1F, 16, NRT_TX_Per_Sec, "NRT TX Per Sec")                                               \
    X(0x1F, 17, NRT_RX_Per_Sec, "NRT RX Per Sec")                                               \
    X(0x2D, 1, RPDO_ID, "RPDO ID")                                                              \
    X(0x2E, 1, TPDO_ID, "TPDO ID")                                                              \
    X(0x3F, 0, Error_Code, "Error Code")                                                        \
    X(0x40, 0, Control_Word, "Control Word")                                                    \
    X(0x41, 0, Status_Word, "Status Word")                                                      \
    X(0x60, 0, Modes_of_Operation, "Modes of Operation")                                        \
    X(0x61, 0, Modes_of_Operation_Display, "Modes of Operation Display")                        \
    X(0x64, 0, Position_Actual_Value, "Position Actual Value")                                  \
    X(0x6C, 0, Velocity_Actual_Value, "Velocity Actual Value")                                  \
    X(0x71, 0, Target_Torque, "Target Torque")                                                  \
    X(0x74, 0, Torque_Actual_Value, "Torque Actual Value")                                      \
    X(0x77, 0, Torque_Actual_Value_Percent, "Torque Actual Value Percent")                      \
    X(0x7A, 0, Target_Position, "Target Position")                                              \
    X(0xFF, 0, Target_Velocity, "Target Velocity")
// END joint_rows

// The link statistics of a finger (the index column is not used).
// BEGIN finger_link_rows
#define KELO_FINGER_LINK_ENTRIES(X)                                                               \
    X(0x0000, 1, TX_OK_Frame_Per_Sec, "TX OK Frame Per Sec")                                      \
    X(0x0000, 2, RX_Frame_Per_Sec, "RX Frame Per Sec")                                            \
    X(0x0000, 3, RX_Frame_OK_Rate, "RX Frame OK Rate")                                            \
    X(0x0000, 4, TX_RX_Timeout_Rate, "TX-RX Timeout Rate")                                        \
    X(0x0000, 5, TX_Bit_Rate, "TX Bit Rate")                                                      \
    X(0x0000, 6, RX_Bit_Rate, "RX Bit Rate")                                                      \
    X(0x0000, 7, Unpack_OK_Rate, "Unpack OK Rate")                                                \
    X(0x0000, 8, RX_Frame_Error_NONE_Per_Sec, "RX Frame Error-NONE Per Sec")                      \
    X(0x0000, 9, RX_Frame_Error_HEADER_Per_Sec, "RX Frame Error-HEADER Per Sec")                  \
    X(0x0000, 10, RX_Frame_Error_SOURCE_ID_Per_Sec, "RX Frame Error-SOURCE ID Per Sec")           \
    X(0x0000, 11, RX_Frame_Error_DESTINATION_ID_Per_Sec, "RX Frame Error-DESTINATION ID Per Sec") \
    X(0x0000, 12, RX_Frame_Error_LENGTH_Per_Sec, "RX Frame Error-LENGTH Per Sec")                 \
    X(0x0000, 13, RX_Frame_Error_CRC_Per_Sec, "RX Frame Error-CRC Per Sec")                       \
    X(0x0000, 14, RX_Frame_Error_PAYLOAD_Per_Sec, "RX Frame Error-PAYLOAD Per Sec")               \
    X(0x0000, 15, Real_RPDO_Freq, "Real RPDO Freq")                                               \
    X(0x0000, 16, Real_TPDO_Freq_Joint1, "Real TPDO Freq-Joint1")                                 \
    X(0x0000, 17, Real_TPDO_Freq_Joint2, "Real TPDO Freq-Joint2")                                 \
    X(0x0000, 18, Real_TPDO_Freq_Joint3, "Real TPDO Freq-Joint3")                                 \
    X(0x0000, 19, Real_TPDO_Freq_Joint4, "Real TPDO Freq-Joint4")                                 \
    X(0x0000, 20, TPDO_RX_OK_Rate_Joint1, "TPDO RX OK Rate-Joint1")                               \
    X(0x0000, 21, TPDO_RX_OK_Rate_Joint2, "TPDO RX OK Rate-Joint2")                               \
    X(0x0000, 22, TPDO_RX_OK_Rate_Joint3, "TPDO RX OK Rate-Joint3")                               \
    X(0x0000, 23, TPDO_RX_OK_Rate_Joint4, "TPDO RX OK Rate-Joint4")                               \
    X(0x0000, 24, TPDO_RX_Timeout_Per_Sec_Joint1, "TPDO RX Timeout Per Sec-Joint1")               \
    X(0x0000, 25, TPDO_RX_Timeout_Per_Sec_Joint2, "TPDO RX Timeout Per Sec-Joint2")               \
    X(0x0000, 26, TPDO_RX_Timeout_Per_Sec_Joint3, "TPDO RX Timeout Per Sec-Joint3")               \
    X(0x0000, 27, TPDO_RX_Timeout_Per_Sec_Joint4, "TPDO RX Timeout Per Sec-Joint4")               \
    X(0x0000, 28, TPDO_Unpack_OK_Rate_Joint1, "TPDO Unpack OK Rate-Joint1")                       \
    X(0x0000, 29, TPDO_Unpack_OK_Rate_Joint2, "TPDO Unpack OK Rate-Joint2")                       \
    X(0x0000, 30, TPDO_Unpack_OK_Rate_Joint3, "TPDO Unpack OK Rate-Joint3")                       \
    X(0x0000, 31, TPDO_Unpack_OK_Rate_Joint4, "TPDO Unpack OK Rate-Joint4")                       \
    X(0x0000, 32, SDO_TX_Per_Sec_Joint1, "SDO TX Per Sec-Joint1")                                 \
    X(0x0000, 33, SDO_TX_Per_Sec_Joint2, "SDO TX Per Sec-Joint2")                                 \
    X(0x0000, 34, SDO_TX_Per_Sec_Joint3, "SDO TX Per Sec-Joint3")                                 \
    X(0x0000, 35, SDO_TX_Per_Sec_Joint4, "SDO TX Per Sec-Joint4")                                 \
    X(0x0000, 36, SDO_RX_OK_Rate_Joint1, "SDO RX OK Rate-Joint1")                                 \
    X(0x0000, 37, SDO_RX_OK_Rate_Joint2, "SDO RX OK Rate-Joint2")                                 \
    X(0x0000, 38, SDO_RX_OK_Rate_Joint3, "SDO RX OK Rate-Joint3")                                 \
    X(0x0000, 39, SDO_RX_OK_Rate_Joint4, "SDO RX OK Rate-Joint4")                                 \
    X(0x0000, 40, SDO_RX_Timeout_Per_Sec_Joint1, "SDO RX Timeout Per Sec-Joint1")                 \
    X(0x0000, 41, SDO_RX_Timeout_Per_Sec_Joint2, "SDO RX Timeout Per Sec-Joint2")                 \
    X(0x0000, 42, SDO_RX_Timeout_Per_Sec_Joint3, "SDO RX Timeout Per Sec-Joint3")                 \
    X(0x0000, 43, SDO_RX_Timeout_Per_Sec_Joint4, "SDO RX Timeout Per Sec-Joint4")                 \
    X(0x0000, 44, RPDO_Mapped_Per_Sec, "RPDO Mapped Per Sec")                                     \
    X(0x0000, 45, RPDO_TX_Timeout_Per_Sec, "RPDO TX Timeout Per Sec")                             \
    X(0x0000, 46, RSVD0, "RSVD0")                                                                 \
    X(0x0000, 47, RSVD1, "RSVD1")
// END finger_link_rows

// The bus statistics.
// BEGIN bus_rows
#define KELO_BUS_ENTRIES(X)                                                                       \
    X(0x51DA, 1, TX_OK_Frame_Per_Sec, "TX OK Frame Per Sec")                                      \
    X(0x51DA, 2, RX_Frame_Per_Sec, "RX Frame Per Sec")                                            \
    X(0x51DA, 3, RX_Frame_OK_Rate, "RX Frame OK Rate")                                            \
    X(0x51DA, 4, TX_Bit_Rate, "TX Bit Rate")                                                      \
    X(0x51DA, 5, RX_Bit_Rate, "RX Bit Rate")                                                      \
    X(0x51DA, 6, Unpack_OK_Rate, "Unpack OK Rate")                                                \
    X(0x51DA, 7, RX_Frame_Error_NONE_Per_Sec, "RX Frame Error-NONE Per Sec")                      \
    X(0x51DA, 8, RX_Frame_Error_HEADER_Per_Sec, "RX Frame Error-HEADER Per Sec")                  \
    X(0x51DA, 9, RX_Frame_Error_SOURCE_ID_Per_Sec, "RX Frame Error-SOURCE ID Per Sec")            \
    X(0x51DA, 10, RX_Frame_Error_DESTINATION_ID_Per_Sec, "RX Frame Error-DESTINATION ID Per Sec") \
    X(0x51DA, 11, RX_Frame_Error_LENGTH_Per_Sec, "RX Frame Error-LENGTH Per Sec")                 \
    X(0x51DA, 12, RX_Frame_Error_CRC_Per_Sec, "RX Frame Error-CRC Per Sec")                       \
    X(0x51DA, 13, RX_Frame_Error_PAYLOAD_Per_Sec, "RX Frame Error-PAYLOAD Per Sec")               \
    X(0x51DA, 14, Real_RPDO_Freq, "Real RPDO Freq")                                               \
    X(0x51DA, 15, Real_TPDO_Freq, "Real TPDO Freq")                                               \
    X(0x51DA, 16, SDO_TX_Per_Sec, "SDO TX Per Sec")                                               \
    X(0x51DA, 17, SDO_RX_Per_Sec, "SDO RX Per Sec")                                               \
    X(0x51DA, 18, TX_Timeout_Frame_Per_Sec, "TX Timeout Frame Per Sec")                           \
    X(0x51DA, 19, RPDO_RX_Per_Sec, "RPDO RX Per Sec")                                             \
    X(0x51DA, 20, TPDO_REQ_Per_Sec, "TPDO REQ Per Sec")                                           \
    X(0x51DA, 21, TPDO_TX_Timeout_Per_Sec, "TPDO TX Timeout Per Sec")                             \
    X(0x51DA, 22, SDO_TX_Timeout_Per_Sec, "SDO TX Timeout Per Sec")
// END bus_rows

// The main-board objects, by full index.
// BEGIN main_board_rows
#define KELO_MAIN_BOARD_ENTRIES(X)                                       \
    X(0x5000, 0, Test_Index_5000, "Test_Index_5000")                     \
    X(0x5001, 0, Test_Index_5001, "Test_Index_5001")                     \
    X(0x5002, 0, Test_Index_5002, "Test_Index_5002")                     \
    X(0x5003, 0, Test_Index_5003, "Test_Index_5003")                     \
    X(0x5006, 1, Test_Index_5006_01, "Test_Index_5006_01")               \
    X(0x5006, 2, Test_Index_5006_02, "Test_Index_5006_02")               \
    X(0x5006, 3, Test_Index_5006_03, "Test_Index_5006_03")               \
    X(0x500A, 0, Test_Index_500A, "Test_Index_500A")                     \
    X(0x500B, 0, Test_Index_500B, "Test_Index_500B")                     \
    X(0x5010, 0, Test_Index_5010, "Test_Index_5010")                     \
    X(0x5090, 0, Handedness, "Handedness")                               \
    X(0x50A0, 1, Host_Timeout_Counter, "Host Timeout Counter")           \
    X(0x50A0, 2, Host_Timeout_Config, "Host Timeout Config")             \
    X(0x5100, 0, Joints_Connection_Bitmap, "Joints Connection Bitmap")   \
    X(0x5101, 0, Joints_Mask_Bitmap, "Joints Mask Bitmap")               \
    X(0x510A, 1, Joints_Error_Bitmap, "Joints Error Bitmap")             \
    X(0x510A, 2, Joints_Warning_Bitmap, "Joints Warning Bitmap")         \
    X(0x510A, 3, Joints_Pre_Error_Bitmap, "Joints Pre-Error Bitmap")     \
    X(0x51B0, 1, CSP_Sin_Level, "CSP Sin Level")                         \
    X(0x51D0, 0, RTS_Diagnostic_Control, "RTS Diagnostic Control")       \
    X(0x5201, 1, Firmware_Version, "Firmware Version")                   \
    X(0x5201, 2, Firmware_Date, "Firmware Date")                         \
    X(0x5201, 3, System_Version, "System Version")                       \
    X(0x5201, 4, System_Version_Date, "System Version Date")             \
    X(0x5202, 1, SN_Part1, "SN_Part1")                                   \
    X(0x5202, 2, SN_Part2, "SN_Part2")                                   \
    X(0x5202, 3, SN_Part3, "SN_Part3")                                   \
    X(0x5202, 4, SN_Part4, "SN_Part4")                                   \
    X(0x5202, 5, SN_Part5, "SN_Part5")                                   \
    X(0x5202, 6, SN_Part6, "SN_Part6")                                   \
    X(0x5202, 7, WriteControl, "WriteControl")                           \
    X(0x5202, 8, LastError, "LastError")                                 \
    X(0x520A, 1, System_Time, "System Time")                             \
    X(0x520A, 9, MCU_Temperature, "MCU Temperature")                     \
    X(0x520A, 10, DC_Input_Voltage, "DC Input Voltage")                  \
    X(0x52A0, 1, SDO_Fast_Response, "SDO Fast Response")                 \
    X(0x52A0, 2, SDO_Auto_Request, "SDO Auto Request")                   \
    X(0x52A0, 3, RPDO_Direct_Distribution, "RPDO Direct Distribution")   \
    X(0x52A0, 4, TPDO_Actively_Report, "TPDO Actively Report")           \
    X(0x52A0, 5, PDO_Enable, "PDO Enable")                               \
    X(0x52A4, 1, Global_RPDO_ID, "Global RPDO ID")                       \
    X(0x52A4, 2, Global_TPDO_ID, "Global TPDO ID")                       \
    X(0x52A4, 5, Joint_PDO_Cycle, "Joint PDO Cycle")                     \
    X(0x52A4, 6, Joint_RPDO_Trigger_Offset, "Joint RPDO Trigger Offset") \
    X(0x52A4, 7, Joint_TPDO_Trigger_Offset, "Joint TPDO Trigger Offset")
// END main_board_rows

// Each row as a constant of its block's namespace.
#define KELO_ENTRY_CONSTANT(index, subindex, constant, name) \
    inline constexpr object_rules::Row constant{index, subindex, #constant, name};
namespace joint_entry {
// The row for TL_Iq_Limit becomes an object_rules::Row constant of that name holding 0x07, 2,
// "TL_Iq_Limit" and "TL Iq Limit". The macro supplies its own semicolon, which is why none follows
// here. One constant serves the same entry of all twenty joints, so its index is an offset and not
// yet an address: for F3J2, joint_base_index(3, 2) gives 0x3100, and adding 0x07 gives 0x3107. To
// name the entry, pass the constant with a joint key to joint_entry_name; to look it up, pass its
// constant text to joint_constant_name and then to find.
KELO_JOINT_ENTRIES(KELO_ENTRY_CONSTANT)
}  // namespace joint_entry
namespace link_entry {
// The index in these constants is 0 and must not be used as an address; the finger supplies it.
// RSVD0 of finger 2 is at 0x51D0 + 2 = 0x51D2, subindex 46, and link_entry_name(2,
// link_entry::RSVD0.name) spells it "S-F2 RSVD0". Names that end in a joint number come in runs of
// four with rising subindexes, so the subindex is that of the Joint1 row plus the joint number
// less one: TPDO_RX_OK_Rate_Joint3 is 20 + 3 - 1 = 22. A row put inside such a run would break
// that relation.
KELO_FINGER_LINK_ENTRIES(KELO_ENTRY_CONSTANT)
}  // namespace link_entry
namespace bus_entry {
// Names shared with the link block do not share subindexes. TX_Bit_Rate is 5 there and 4 here,
// because the link rows have TX_RX_Timeout_Rate at 4 and the bus rows do not. Take the constant
// from the namespace of the block that is being read. These constants do carry a full index,
// 0x51DA, equal to kBusStatIndex; a move of the block has to change both, since the name table
// follows kBusStatIndex and a user of the constant follows the row. SDO_RX_Per_Sec is
// B_S_SDO_RX_Per_Sec in the name table, at [0x51DA, 17].
KELO_BUS_ENTRIES(KELO_ENTRY_CONSTANT)
}  // namespace bus_entry
namespace main_board_entry {
// These entries exist once and have no prefix, so a constant is already the complete address and
// the complete name: find("PDO_Enable") gives [0x52A0, 5]. The highest index, 0x52A4, is also
// kIndexEnd of ObjectDictionaryFormatter. A row above it would enter the name table, but the
// loader would leave its record out until that limit and the matching GlobalConfig value are
// raised together. RTS_Diagnostic_Control at 0x51D0, subindex 0, sits directly below the link
// blocks, which begin at 0x51D1 for finger 1, so the two do not collide.
KELO_MAIN_BOARD_ENTRIES(KELO_ENTRY_CONSTANT)
}  // namespace main_board_entry
#undef KELO_ENTRY_CONSTANT

// Each block's rows, in row order.
namespace object_rules {
// Expands the same lists a second time, now as array elements, so the arrays and the named
// constants cannot drift apart: a row added to a list appears in both. The comma at the end
// separates the elements, and the one after the last row is allowed in a braced list. Row needs no
// qualification because the arrays are in its namespace. An array element and the constant of the
// same row are separate objects with equal contents, so compare their fields and not their
// addresses to find out whether they describe the same entry.
#define KELO_ENTRY_ROW(index, subindex, constant, name) Row{index, subindex, #constant, name},
// Holds 188 rows, and the table builder goes through them once per joint, so they give 20 * 188 =
// 3760 of the table's entries. The length comes from the list, and spellings_agree takes the array
// by reference to deduce it, so no count has to be kept by hand. The rows stand in rising order of
// offset and subindex, but the name table does not depend on that, since it is sorted after all
// blocks have been added. A new row adds one entry for every joint, twenty in all.
inline constexpr Row kJointRows[] = {KELO_JOINT_ENTRIES(KELO_ENTRY_ROW)};
// Holds 47 rows, used once per finger, which gives 5 * 47 = 235 entries at 0x51D1 to 0x51D5. The
// builder reads only the constant and the subindex and forms the index from kFingerLinkBase and
// the finger number, so a value put into the index column would not move an entry in the name
// table. The fingers count from 1 here: a loop from 0 would put the first block at 0x51D0, the
// index of the main board's RTS_Diagnostic_Control.
inline constexpr Row kFingerLinkRows[] = {KELO_FINGER_LINK_ENTRIES(KELO_ENTRY_ROW)};
// Holds 22 rows, added once, with subindexes 1 to 22 and no gaps. As all of them share one index,
// the subindex alone decides their order in the sorted table, where they follow the link entries
// of finger 5 at 0x51D5 and come before Firmware_Version at 0x5201. The array and bus_entry come
// from the same list, so a row taken out here also removes its constant, and code that still names
// it stops compiling instead of failing in a lookup at run time.
inline constexpr Row kBusRows[] = {KELO_BUS_ENTRIES(KELO_ENTRY_ROW)};
// Holds 45 rows, added once and under their own names. With them the table reaches 3760 + 235 + 22
// + 45 = 4062 entries, the number that kExpectedSize states in object_mapping.h. That constant has
// to move with the rows: a new joint row raises the sum by 20 to 4082, a link row by 5, and a bus
// or main-board row by 1. Without a prefix these names share one space with the finished names of
// the other blocks, so a constant such as F1J1_RPM_Limit here would make build_table throw.
inline constexpr Row kMainBoardRows[] = {KELO_MAIN_BOARD_ENTRIES(KELO_ENTRY_ROW)};
#undef KELO_ENTRY_ROW
}  // namespace object_rules
