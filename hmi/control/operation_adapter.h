// Operation registry: the fixed tables from which the controller commands of
// EnhancedBaseController are generated. Every joint or main-board operation is
// listed once here, as an X-macro row, and both the run-time tables of
// OperationAdapter and the controller's member functions are made from the
// same rows, so the vocabulary lives in exactly one place. A row's entry (its
// name suffix, or its main-board object) is the name of a constant of
// joint_entry or main_board_entry (driver/object_mapping_rules.h), so that a
// row naming an entry that the hand lacks does not build.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

// X(key, name suffix): the joints' motion parameters (effort limit, modes,
// position loop, CSP stream, filter, ramps, windows, profile, error limits),
// each written ("motor_" + key) and read back ("motor_" + key + "_update"):
// one run of rows in both lists below.
#define KELO_TUNING_PARAMETERS(X)                       \
    X(tl_iq_limit, TL_Iq_Limit)                         \
    X(modes_of_operation, Modes_of_Operation)           \
    X(pl_pos_cmd_source, PL_POS_CMD_Source)             \
    X(pl_pos_arrive_window, PL_POS_Arrive_Window)       \
    X(csp_buffer_threshold, CSP_Buffer_Threshold)       \
    X(csp_sin_level, CSP_Sin_Level)                     \
    X(pos_filter_bandwidth, POS_Filter_Bandwidth)       \
    X(toq_ramp_rate, Torque_Ramp_Rate)                  \
    X(vel_ramp_rate, VEL_Ramp_Rate)                     \
    X(target_vel_window, Target_VEL_Window)             \
    X(target_pos_window, Target_POS_Window)             \
    X(profile_accel, Profile_ACCEL)                     \
    X(profile_decel, Profile_DECEL)                     \
    X(profile_vel_limit, Profile_POS_VEL_Limit)         \
    X(csp_start_pos_error_max, CSP_Start_POS_Error_Max) \
    X(csp_pos_error_max, CSP_POS_Error_Max)             \
    X(mode_select, Mode_Select)

// X(key, name suffix): joint writes, "motor_" + key (device, joint, value).
#define KELO_WRITE_OPERATIONS(X)                          \
    X(cw_pos_limit, POS_Soft_Limit_CW)                    \
    X(ccw_pos_limit, POS_Soft_Limit_CCW)                  \
    X(calibration_current, Openloop_Current_Limit)        \
    X(open_loop_drag, Openloop_Control)                   \
    X(diagnostic_control, RTS_Diagnostic_Control)         \
    X(cogging_current_limit, Cogging_Current_Limit)       \
    X(cogging_compensation, Cogging_Compensation_Control) \
    KELO_TUNING_PARAMETERS(X)                             \
    X(set_origin_control, Set_Origin_Control)             \
    X(factory_reset, User_Config_Init)                    \
    X(l1_temp, Derating_L1_Temperature)                   \
    X(l2_temp, Derating_L2_Temperature)                   \
    X(re_temp, Derating_Recovery_Temperature)

// X(key, name suffix, fixed value): joint control writes, "motor_" + key
// (device, joint). The value is a whole number or a truth value.
#define KELO_CONTROL_OPERATIONS(X)                            \
    X(enable, Control_Word, 1)                                \
    X(disable, Control_Word, 5)                               \
    X(calibration, Motor_Calibration_Control, true)           \
    X(limit_calibration, POS_Limit_Calibration_Control, true) \
    X(backlash_test, POS_Limit_Calibration_Control, 2)        \
    X(soft_reset, Soft_Reset, true)                           \
    X(reset_error, Reset_Error, true)                         \
    X(cogging_calibration, Cogging_Calibration_Control, true)

// X(key, name suffix): joint reads, "motor_" + key + "_update" (device, joint).
#define KELO_READ_OPERATIONS(X)                               \
    X(diagnostic_control, RTS_Diagnostic_Control)             \
    X(cogging_current_limit, Cogging_Current_Limit)           \
    X(cogging_compensation, Cogging_Compensation_Control)     \
    X(set_origin_control, Set_Origin_Control)                 \
    X(cw_pos_limit, POS_Soft_Limit_CW)                        \
    X(ccw_pos_limit, POS_Soft_Limit_CCW)                      \
    KELO_TUNING_PARAMETERS(X)                                 \
    X(factory_reset, User_Config_Init)                        \
    X(l1_temp, Derating_L1_Temperature)                       \
    X(l2_temp, Derating_L2_Temperature)                       \
    X(re_temp, Derating_Recovery_Temperature)                 \
    X(status, FSM_State)                                      \
    X(calibration_status, Motor_Calibrated)                   \
    X(limit_calibration_status, POS_Limit_Calibrated)         \
    X(limit_error, POS_Limit_Calib_Error_Code)                \
    X(output_range, Output_Deg_Range)                         \
    X(output_backlash, Backlash_Deg)                          \
    X(calibrate_errorcode, Motor_Calib_Error_Code)            \
    X(drv_status1, DRV_Status1)                               \
    X(drv_status2, DRV_Status2)                               \
    X(cogging_calibrated, Cogging_Calibrated)                 \
    X(cogging_calibrate_errorcode, Cogging_Calib_Error_Code)  \
    X(cogging_fsm_state, Cogging_FSM_State)                   \
    X(cogging_max_value, Cogging_Max_Value)                   \
    X(cogging_optimize_ratio, Cogging_Optimize_Ratio)         \
    X(temperature, MCU_Temperature)                           \
    X(voltage, BUS_Voltage)                                   \
    X(mturnpos, Multi_Turn_POS)                               \
    X(output_speed_lpf, Output_Speed_LPF)                     \
    X(system_time, System_Time)                               \
    X(error, Error_Code)                                      \
    X(position, Position_Actual_Value)                        \
    X(pos_ref, POS_Set_Value)                                 \
    X(vel_ref, Target_Velocity)                               \
    X(tor_ref, Target_Torque)                                 \
    X(cali_current, Openloop_Current_Limit)                   \
    X(openloop_drag, Openloop_Control)                        \
    X(cogging_calibration, Cogging_Calibration_Control)       \
    X(position_up_limit, Postion_Up_Limit)                    \
    X(position_down_limit, Position_Down_Limit)               \
    X(firmware_version, DRV_Firmware_Version)                 \
    X(firmware_date, DRV_Firmware_Date)                       \
    X(modes_of_operation_display, Modes_of_Operation_Display) \
    X(limit_calib_running, Limit_Calib_Running)               \
    X(encoder1_pos_fdbk, Encoder1_Pos_Fdbk)                   \
    X(encoder2_pos_fdbk, Encoder2_Pos_Fdbk)                   \
    X(encoder3_pos_fdbk, Encoder3_Pos_Fdbk)                   \
    X(encoder1_offset, Encoder1_Offset)                       \
    X(error_state_report, Error_State_Report)                 \
    X(position_zero_offset, Position_Zero_Offset)             \
    X(output_power, Output_Power)                             \
    X(factory_calib_valid, Factory_Calib_Valid)               \
    X(joint_info, DRV_Joint_Info)

// X(key, main-board object name): main-board reads, "spinal_" + key (device).
#define KELO_SPINAL_READ_OPERATIONS(X)                             \
    X(diagnostic_control_update, RTS_Diagnostic_Control)           \
    X(system_time_update, System_Time)                             \
    X(mcu_temperature_update, MCU_Temperature)                     \
    X(dc_input_voltage_update, DC_Input_Voltage)                   \
    X(connection_bitmap_update, Joints_Connection_Bitmap)          \
    X(firmware_version_update, Firmware_Version)                   \
    X(firmware_date_update, Firmware_Date)                         \
    X(system_version_update, System_Version)                       \
    X(system_version_date_update, System_Version_Date)             \
    X(sn_part1_update, SN_Part1)                                   \
    X(sn_part2_update, SN_Part2)                                   \
    X(sn_part3_update, SN_Part3)                                   \
    X(sn_part4_update, SN_Part4)                                   \
    X(sn_part5_update, SN_Part5)                                   \
    X(sn_part6_update, SN_Part6)                                   \
    X(sn_last_error_update, LastError)                             \
    X(joints_mask_bitmap_update, Joints_Mask_Bitmap)               \
    X(csp_sin_level_update, CSP_Sin_Level)                         \
    X(global_rpdo_id_update, Global_RPDO_ID)                       \
    X(global_tpdo_id_update, Global_TPDO_ID)                       \
    X(joint_pdo_cycle_update, Joint_PDO_Cycle)                     \
    X(joint_rpdo_trigger_offset_update, Joint_RPDO_Trigger_Offset) \
    X(joint_tpdo_trigger_offset_update, Joint_TPDO_Trigger_Offset) \
    X(sdo_fast_response_update, SDO_Fast_Response)                 \
    X(sdo_auto_request_update, SDO_Auto_Request)                   \
    X(rpdo_direct_distribution_update, RPDO_Direct_Distribution)   \
    X(tpdo_actively_report_update, TPDO_Actively_Report)           \
    X(pdo_enable_update, PDO_Enable)                               \
    X(handedness_update, Handedness)                               \
    X(joints_error_bitmap_update, Joints_Error_Bitmap)             \
    X(joints_warning_bitmap_update, Joints_Warning_Bitmap)         \
    X(joints_pre_error_bitmap_update, Joints_Pre_Error_Bitmap)

// X(key, main-board object name): main-board writes, "spinal_" + key
// (device, optional value; true when no value is given).
#define KELO_SPINAL_WRITE_OPERATIONS(X)                     \
    X(diagnostic_control, RTS_Diagnostic_Control)           \
    X(sn_part1, SN_Part1)                                   \
    X(sn_part2, SN_Part2)                                   \
    X(sn_part3, SN_Part3)                                   \
    X(sn_part4, SN_Part4)                                   \
    X(sn_part5, SN_Part5)                                   \
    X(sn_part6, SN_Part6)                                   \
    X(sn_write_control, WriteControl)                       \
    X(sn_last_error, LastError)                             \
    X(joints_mask_bitmap, Joints_Mask_Bitmap)               \
    X(csp_sin_level, CSP_Sin_Level)                         \
    X(global_rpdo_id, Global_RPDO_ID)                       \
    X(global_tpdo_id, Global_TPDO_ID)                       \
    X(joint_pdo_cycle, Joint_PDO_Cycle)                     \
    X(joint_rpdo_trigger_offset, Joint_RPDO_Trigger_Offset) \
    X(joint_tpdo_trigger_offset, Joint_TPDO_Trigger_Offset) \
    X(sdo_fast_response, SDO_Fast_Response)                 \
    X(sdo_auto_request, SDO_Auto_Request)                   \
    X(rpdo_direct_distribution, RPDO_Direct_Distribution)   \
    X(tpdo_actively_report, TPDO_Actively_Report)           \
    X(pdo_enable, PDO_Enable)

// The one special row: X(key, name suffixes read in order).
#define KELO_SPECIAL_OPERATIONS(X) X(driver_status, DRV_IC_Status, DRV_Status1, DRV_Status2)

// The fixed value of a control operation: a whole number or a truth value.
using ControlValue = std::variant<bool, std::int64_t>;

// One joint or main-board operation.
struct OperationConfig {
    std::string name;         // the operation's name (used for naming only)
    std::string index;        // name-table name, or the suffix after "{joint}_"
    std::string description;  // one-line description
    bool is_read = true;      // true: SDO read request; false: SDO write
    bool is_special = false;  // kept for the record form; never set
};

// One control operation: a write of a fixed value.
struct ControlConfig {
    std::string name;
    std::string index;
    std::map<std::string, ControlValue> control_values;  // exactly one pair
    std::string description;

    // The value that the command writes: the one value of control_values.
    ControlValue value() const { return control_values.begin()->second; }
};

// The special row: several joint objects that are all read.
struct SpecialConfig {
    std::string name;
    std::string description;
    std::vector<std::string> indexes;
};

class OperationAdapter {
public:
    using OperationTable = std::unordered_map<std::string, OperationConfig>;
    using ControlTable = std::unordered_map<std::string, ControlConfig>;
    using SpecialTable = std::unordered_map<std::string, SpecialConfig>;

    static const OperationTable WRITE_OPERATIONS;   // 29 rows
    static const ControlTable CONTROL_OPERATIONS;   // 8 rows
    static const OperationTable READ_OPERATIONS;    // 69 rows
    static const SpecialTable SPECIAL_OPERATIONS;   // 1 row
    static const OperationTable SPINAL_OPERATIONS;  // 53 rows

    // Every command name that the five tables generate, in table order:
    // "motor_" + key, "motor_" + key + "_update", "spinal_" + key.
    static std::vector<std::string> generated_command_names();
};

class BaseController;

// Holds one controller and hands it back; kept for the registry's users.
class BaseAdapter {
public:
    explicit BaseAdapter(BaseController* controller) : controller_(controller) {}
    BaseController* adapt_get_base_controller() const { return controller_; }

private:
    BaseController* controller_;
};
