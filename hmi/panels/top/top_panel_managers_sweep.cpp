// The status sweep of the top panel's manager: the fixed lists of joint and
// main-board entries it requests, and the pass that requests them for every
// connected joint and the main board every 20 ms while connected.
#include "panels/top/top_panel_managers.h"

#include <fmt/format.h>

#include "control/enhanced_base_controller.h"
#include "driver/hand.h"
#include "driver/hand_shape.h"
#include "driver/object_mapping.h"
#include "driver/socket_client.h"
#include "foundation/global_config.h"
#include "panels/common/slots/panel_log.h"

namespace {

// clang-format off
#define KELO_SWEEP_JOINT(op) {#op, [](EnhancedBaseController& c, const std::string& d, const std::string& j) { c.op(d, j); }, 1}
// The op name serves both as the entry's text and as the method called, so the two can't drift
// apart. The lambda captures nothing: controller and device arrive with each send, so the table
// holds no state of a connection. gated becomes needs_system_version, which the request count and
// the sweep both test against system_version_enable.
#define KELO_SWEEP_SPINAL(op, gated) {#op, [](EnhancedBaseController& c, const std::string& d) { c.op(d); }, gated}
// clang-format on

// The joint entries every sweep pass requests, in order.
const SweepJointRead kJointReads[] = {
    KELO_SWEEP_JOINT(motor_pos_ref_update),
    KELO_SWEEP_JOINT(motor_position_update),
    KELO_SWEEP_JOINT(motor_voltage_update),
    KELO_SWEEP_JOINT(motor_error_update),
    KELO_SWEEP_JOINT(motor_status_update),
    KELO_SWEEP_JOINT(motor_calibration_status_update),
    KELO_SWEEP_JOINT(motor_limit_calibration_status_update),
    KELO_SWEEP_JOINT(motor_temperature_update),
    KELO_SWEEP_JOINT(motor_csp_sin_level_update),
    KELO_SWEEP_JOINT(motor_cali_current_update),
    KELO_SWEEP_JOINT(motor_limit_error_update),
    KELO_SWEEP_JOINT(motor_openloop_drag_update),
    // IC status, status 1, status 2.
    {"motor_driver_status_update",
     [](EnhancedBaseController& c, const std::string& d, const std::string& j) { c.motor_driver_status_update(d, j); },
     3},
    KELO_SWEEP_JOINT(motor_output_range_update),
    KELO_SWEEP_JOINT(motor_output_backlash_update),
    KELO_SWEEP_JOINT(motor_output_speed_lpf_update),
    KELO_SWEEP_JOINT(motor_system_time_update),
    KELO_SWEEP_JOINT(motor_cw_pos_limit_update),
    KELO_SWEEP_JOINT(motor_ccw_pos_limit_update),
    KELO_SWEEP_JOINT(motor_diagnostic_control_update),
    KELO_SWEEP_JOINT(motor_firmware_date_update),
    KELO_SWEEP_JOINT(motor_firmware_version_update),
    KELO_SWEEP_JOINT(motor_tl_iq_limit_update),
    KELO_SWEEP_JOINT(motor_calibrate_errorcode_update),
    KELO_SWEEP_JOINT(motor_cogging_calibrate_errorcode_update),
    KELO_SWEEP_JOINT(motor_cogging_fsm_state_update),
    KELO_SWEEP_JOINT(motor_cogging_calibrated_update),
    KELO_SWEEP_JOINT(motor_cogging_calibration_update),
    KELO_SWEEP_JOINT(motor_cogging_compensation_update),
    KELO_SWEEP_JOINT(motor_cogging_current_limit_update),
    KELO_SWEEP_JOINT(motor_mode_select_update),
    KELO_SWEEP_JOINT(motor_cogging_max_value_update),
    KELO_SWEEP_JOINT(motor_set_origin_control_update),
    KELO_SWEEP_JOINT(motor_position_up_limit_update),
    KELO_SWEEP_JOINT(motor_position_down_limit_update),
    KELO_SWEEP_JOINT(motor_limit_calib_running_update),
    KELO_SWEEP_JOINT(motor_factory_reset_update),
    KELO_SWEEP_JOINT(motor_encoder2_pos_fdbk_update),
    KELO_SWEEP_JOINT(motor_encoder1_offset_update),
    KELO_SWEEP_JOINT(motor_error_state_report_update),
    KELO_SWEEP_JOINT(motor_position_zero_offset_update),
    KELO_SWEEP_JOINT(motor_output_power_update),
    KELO_SWEEP_JOINT(motor_l1_temp_update),
    KELO_SWEEP_JOINT(motor_l2_temp_update),
    KELO_SWEEP_JOINT(motor_re_temp_update),
    KELO_SWEEP_JOINT(motor_factory_calib_valid_update),
    KELO_SWEEP_JOINT(motor_joint_info_update),
};

// The main-board entries of every pass, in order; the last two only while the
// board reports a system version.
const SweepSpinalRead kSpinalReads[] = {
    KELO_SWEEP_SPINAL(spinal_connection_bitmap_update, false),
    KELO_SWEEP_SPINAL(spinal_system_time_update, false),
    KELO_SWEEP_SPINAL(spinal_diagnostic_control_update, false),
    KELO_SWEEP_SPINAL(spinal_mcu_temperature_update, false),
    KELO_SWEEP_SPINAL(spinal_dc_input_voltage_update, false),
    KELO_SWEEP_SPINAL(spinal_firmware_version_update, false),
    KELO_SWEEP_SPINAL(spinal_firmware_date_update, false),
    KELO_SWEEP_SPINAL(spinal_handedness_update, false),
    KELO_SWEEP_SPINAL(spinal_joints_error_bitmap_update, false),
    KELO_SWEEP_SPINAL(spinal_joints_warning_bitmap_update, false),
    KELO_SWEEP_SPINAL(spinal_joints_pre_error_bitmap_update, false),
    KELO_SWEEP_SPINAL(spinal_pdo_enable_update, false),
    KELO_SWEEP_SPINAL(spinal_csp_sin_level_update, false),
    KELO_SWEEP_SPINAL(spinal_system_version_update, true),
    KELO_SWEEP_SPINAL(spinal_system_version_date_update, true),
};

#undef KELO_SWEEP_JOINT
#undef KELO_SWEEP_SPINAL

}  // namespace

// The span points into a constant table with static storage, so it stays valid for the whole run
// and shows the entries in the order update_motor_status sends them.
std::span<const SweepJointRead> sweep_joint_reads() { return kJointReads; }
// Returned unfiltered: the gated entries are included even while the board reports no system
// version, so a caller that wants the real pass must test needs_system_version itself.
std::span<const SweepSpinalRead> sweep_spinal_reads() { return kSpinalReads; }

// Counts what one pass of update_motor_status would request, without sending and without looking
// at background_query_enable. The joint filter and the version gate repeat that method's
// conditions, so a change there needs the same change here. With two joint bits set, 46 single
// reads and one of three make 49 per joint, so 2 * 49 + 13 = 111 requests, or 113 with the two
// gated entries.
int TopPanelManagers::sweep_request_count() const {
    std::optional<std::int64_t> bitmap;
    // Without an object dictionary the bitmap stays empty, which the loop below takes as every
    // joint connected; a bitmap of 0 counts none.
    if (client->od()) bitmap = cached_int(main_board_entry::Joints_Connection_Bitmap.name);
    int joints = 0;
    for (int bit = 0; bit < kHandJoints; ++bit)
        if (!bitmap || ((*bitmap >> bit) & 1)) ++joints;
    int per_joint = 0;
    // Sums requests, not entries, since motor_driver_status_update alone stands for three.
    for (const auto& r : kJointReads) per_joint += r.requests;
    int spinal = 0;
    for (const auto& r : kSpinalReads)
        if (!r.needs_system_version || system_version_enable) ++spinal;
    return joints * per_joint + spinal;
}

// Status sweep, every 20 ms while connected.
void TopPanelManagers::update_motor_status() {
    // Also halts the main board's reads, as they are part of this same pass.
    if (!GlobalConfig::background_query_enable) return;
    std::optional<std::int64_t> bitmap;
    // While the bitmap is unknown every joint is asked. The main board's reads below request the
    // bitmap itself, so later passes can narrow to the connected joints once it is cached.
    if (client->od()) bitmap = cached_int(main_board_entry::Joints_Connection_Bitmap.name);
    const std::string& device = hand->dev_name();
    // Each joint's reads (and then the main board's) leave together, in as
    // few system calls as the system allows; a send failure still ends the
    // pass at the joint where it happens.
    SocketClient::SdoSendHold hold(*client);
    for (int f = 1; f <= GlobalConfig::FINGER_PER_HAND; ++f) {
        for (int j = 1; j <= GlobalConfig::JOINT_PER_FINGER; ++j) {
            const int bit = joint_index(f, j);
            // With bitmap 0b101 the joint at bit 1 is skipped, as (5 >> 1) & 1 is 0, while bits 0
            // and 2 are requested.
            if (bitmap && !((*bitmap >> bit) & 1)) continue;
            const std::string joint = object_mapping::joint_key(f, j);
            try {
                for (const auto& read : kJointReads) read.send(*controller, device, joint);
                // Flushed per joint and inside the try, so a failure that shows only when the held
                // requests go out is still logged under this joint's name.
                hold.flush();
            } catch (const ControllerError& e) {
                hmi_log()->debug(fmt::format("Failed to update motor status for {}: {}", joint, e.what()));
                // Leaves the whole pass, so the remaining joints and the main board's entries are
                // skipped too; no position is kept, and the next pass begins at the first joint
                // again.
                return;
            } catch (const ConnectionError& e) {
                hmi_log()->debug(fmt::format("Failed to update motor status for {}: {}", joint, e.what()));
                return;
            }
        }
    }
    try {
        for (const auto& read : kSpinalReads) {
            // update_spinal_status sets this flag from the main-board firmware version, whose read
            // is an ungated entry of the same table. That read must stay ungated, or the sweep
            // would no longer fetch the value that opens the gate.
            if (read.needs_system_version && !system_version_enable) continue;
            read.send(*controller, device);
        }
        hold.flush();
    } catch (const ControllerError& e) {
        // No return is needed after the last step. The joints' requests were flushed before this
        // block, so a failure here doesn't hold them back.
        hmi_log()->debug(fmt::format("Failed to update spinal status: {}", e.what()));
    } catch (const ConnectionError& e) {
        hmi_log()->debug(fmt::format("Failed to update spinal status: {}", e.what()));
    }
}
