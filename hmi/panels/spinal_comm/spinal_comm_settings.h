// The twelve main-board communication settings of the main-board window, as
// one table read by every part of the window: the widgets, the read tick,
// the display tick, the realtime text and the Write handlers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "control/enhanced_base_controller.h"
#include "driver/object_dictionary.h"
#include "driver/object_mapping_rules.h"

enum class SpinalValueFormat {
    Decimal,  // 42
    Hex,      // 0x2A
    Hex2,     // 0x2A, at least two digits
    Hex4,     // 0x002A, at least four digits
};

// The four Write groups.
enum class SpinalGroup { JointMask, Csp, Pdo, Rts };

struct SpinalCommSetting {
    const char* value_label;  // the form row of the value label
    const char* input_label;  // the form row of the input
    const char* cache_name;   // the entry's name in the device description
    const char* record_name;  // the fixed text of the PDO and RTS write records
    int input_max;
    int input_default;
    bool hex_input;  // the spin box shows "0x" and hexadecimal
    SpinalValueFormat label_format;
    const char* realtime_key;  // the language key of its realtime line, or none
    SpinalValueFormat realtime_format;
    SpinalGroup group;
    void (EnhancedBaseController::*read)(const std::string& device_name);
    void (EnhancedBaseController::*write)(const std::string& device_name, const std::optional<CommandValue>& value);
};

inline constexpr int kSpinalSettingCount = 12;
inline constexpr int kSpinalIntMax = 2147483647;

// In the window's order: read, shown and written in this order.
inline const std::array<SpinalCommSetting, kSpinalSettingCount>& spinal_comm_settings() {
    using C = EnhancedBaseController;
    using F = SpinalValueFormat;
    using G = SpinalGroup;
    // clang-format off
    static const std::array<SpinalCommSetting, kSpinalSettingCount> kSettings{{
        {"Joint Mask Value", "Joint Mask Input",
         main_board_entry::Joints_Mask_Bitmap.name, "Joint Mask",
         kSpinalIntMax, 0, true, F::Hex4, "joints_mask_bitmap", F::Hex2, G::JointMask,
         &C::spinal_joints_mask_bitmap_update, &C::spinal_joints_mask_bitmap},
        {"CSP sin level Value", "CSP sin level Input",
         main_board_entry::CSP_Sin_Level.name, "CSP Sin Level",
         255, 0, false, F::Decimal, "csp_simulation", F::Decimal, G::Csp,
         &C::spinal_csp_sin_level_update, &C::spinal_csp_sin_level},
        {"RPDO ID Value", "RPDO ID Input",
         main_board_entry::Global_RPDO_ID.name, "Global RPDO ID",
         255, 1, true, F::Hex, "global_rpdo_id", F::Hex, G::Pdo,
         &C::spinal_global_rpdo_id_update, &C::spinal_global_rpdo_id},
        {"TPDO ID Value", "TPDO ID Input",
         main_board_entry::Global_TPDO_ID.name, "Global TPDO ID",
         255, 1, true, F::Hex, "global_tpdo_id", F::Hex, G::Pdo,
         &C::spinal_global_tpdo_id_update, &C::spinal_global_tpdo_id},
        {"PDO Cycle Value", "PDO Cycle Input",
         main_board_entry::Joint_PDO_Cycle.name, "Joint PDO Cycle",
         kSpinalIntMax, 10000, false, F::Decimal, "joint_pdo_cycle", F::Decimal, G::Pdo,
         &C::spinal_joint_pdo_cycle_update, &C::spinal_joint_pdo_cycle},
        {"RPDO Offset Value", "RPDO Offset Input",
         main_board_entry::Joint_RPDO_Trigger_Offset.name, "Joint RPDO Offset",
         kSpinalIntMax, 0, false, F::Decimal, "joint_rpdo_trigger_offset", F::Decimal, G::Pdo,
         &C::spinal_joint_rpdo_trigger_offset_update, &C::spinal_joint_rpdo_trigger_offset},
        {"TPDO Offset Value", "TPDO Offset Input",
         main_board_entry::Joint_TPDO_Trigger_Offset.name, "Joint TPDO Offset",
         kSpinalIntMax, 4000, false, F::Decimal, "joint_tpdo_trigger_offset", F::Decimal, G::Pdo,
         &C::spinal_joint_tpdo_trigger_offset_update, &C::spinal_joint_tpdo_trigger_offset},
        {"SDO Fast Resp Value", "SDO Fast Resp Input",
         main_board_entry::SDO_Fast_Response.name, "SDO Fast Response",
         kSpinalIntMax, 0, false, F::Decimal, "sdo_fast_response", F::Decimal, G::Rts,
         &C::spinal_sdo_fast_response_update, &C::spinal_sdo_fast_response},
        {"SDO Auto Req Value", "SDO Auto Req Input",
         main_board_entry::SDO_Auto_Request.name, "SDO Auto Request",
         kSpinalIntMax, 1, false, F::Decimal, "sdo_auto_request", F::Decimal, G::Rts,
         &C::spinal_sdo_auto_request_update, &C::spinal_sdo_auto_request},
        {"RPDO Direct Dist Value", "RPDO Direct Dist Input",
         main_board_entry::RPDO_Direct_Distribution.name, "RPDO Direct Distribution",
         kSpinalIntMax, 0, false, F::Decimal, nullptr, F::Decimal, G::Rts,
         &C::spinal_rpdo_direct_distribution_update, &C::spinal_rpdo_direct_distribution},
        {"TPDO Active Rpt Value", "TPDO Active Rpt Input",
         main_board_entry::TPDO_Actively_Report.name, "TPDO Actively Report",
         kSpinalIntMax, 0, false, F::Decimal, nullptr, F::Decimal, G::Rts,
         &C::spinal_tpdo_actively_report_update, &C::spinal_tpdo_actively_report},
        {"PDO Enable Value", "PDO Enable Input",
         main_board_entry::PDO_Enable.name, "PDO Enable",
         kSpinalIntMax, 0, false, F::Decimal, "pdo_enable", F::Decimal, G::Rts,
         &C::spinal_pdo_enable_update, &C::spinal_pdo_enable},
    }};
    // clang-format on
    return kSettings;
}

// The value in the format ("None" without a value).
std::string format_spinal_value(const std::optional<OdValue>& value, SpinalValueFormat format);
std::string format_spinal_value(std::int64_t value, SpinalValueFormat format);
