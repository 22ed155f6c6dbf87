// Every generated controller command against a recording transport: the SDO
// bytes of each row of the five operation tables, the fixed commands, the
// operations that send nothing, and the wrapped error texts.
#include "recording_transport.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "control/enhanced_base_controller.h"
#include "control/operation_adapter.h"
#include "driver/object_mapping.h"

using namespace ops_test;

namespace {

// Joint or Board decides how a row's index is turned into the full one, Write or Read which
// request is expected.
enum class Kind { JointWrite, JointRead, BoardWrite, BoardRead };

// What each generated command must send, from the operation tables as the
// hand's object layout gives them: joint rows by index offset within the
// joint block, main-board rows by full index. Written values: 7 for the
// value-taking writes, the fixed value for the control writes.
struct Expected {
    // The method's full name including its "motor_" or "spinal_" prefix; it has to match a key of
    // generated_calls().
    const char* command;
    Kind kind;
    std::uint16_t index;  // offset within the joint block, or the full index
    std::uint8_t subindex;
    // Since 0 stands for "use the given value", a command with a fixed value of 0 could not be
    // described by this table.
    int fixed;  // the control rows' fixed value; 0 = the given value (7)
};

// Written out in full and not built from the operation lists, so that a wrong row in those lists
// is noticed. An operation added there needs a row here, as the covered names are compared with
// the generated ones. Example for F2J3, whose block starts at 0x2A00: motor_cw_pos_limit writes
// 0x2A0A, subindex 1.
const Expected kExpected[] = {
    {"motor_cw_pos_limit", Kind::JointWrite, 0x0A, 1, 0},
    {"motor_ccw_pos_limit", Kind::JointWrite, 0x0A, 2, 0},
    {"motor_calibration_current", Kind::JointWrite, 0x0D, 6, 0},
    {"motor_open_loop_drag", Kind::JointWrite, 0x0D, 5, 0},
    {"motor_diagnostic_control", Kind::JointWrite, 0x0D, 7, 0},
    {"motor_cogging_current_limit", Kind::JointWrite, 0x0D, 10, 0},
    {"motor_cogging_compensation", Kind::JointWrite, 0x0D, 11, 0},
    {"motor_tl_iq_limit", Kind::JointWrite, 0x07, 2, 0},
    {"motor_modes_of_operation", Kind::JointWrite, 0x60, 0, 0},
    {"motor_pl_pos_cmd_source", Kind::JointWrite, 0x05, 1, 0},
    {"motor_pl_pos_arrive_window", Kind::JointWrite, 0x05, 2, 0},
    {"motor_csp_buffer_threshold", Kind::JointWrite, 0x05, 7, 0},
    {"motor_csp_sin_level", Kind::JointWrite, 0x05, 8, 0},
    {"motor_pos_filter_bandwidth", Kind::JointWrite, 0x05, 9, 0},
    {"motor_toq_ramp_rate", Kind::JointWrite, 0x05, 10, 0},
    {"motor_vel_ramp_rate", Kind::JointWrite, 0x05, 11, 0},
    {"motor_target_vel_window", Kind::JointWrite, 0x05, 12, 0},
    {"motor_target_pos_window", Kind::JointWrite, 0x05, 13, 0},
    {"motor_profile_accel", Kind::JointWrite, 0x05, 14, 0},
    {"motor_profile_decel", Kind::JointWrite, 0x05, 15, 0},
    {"motor_profile_vel_limit", Kind::JointWrite, 0x05, 16, 0},
    {"motor_csp_start_pos_error_max", Kind::JointWrite, 0x05, 17, 0},
    {"motor_csp_pos_error_max", Kind::JointWrite, 0x05, 18, 0},
    {"motor_mode_select", Kind::JointWrite, 0x02, 1, 0},
    {"motor_set_origin_control", Kind::JointWrite, 0x0D, 12, 0},
    {"motor_factory_reset", Kind::JointWrite, 0x0D, 1, 0},
    {"motor_l1_temp", Kind::JointWrite, 0x05, 22, 0},
    {"motor_l2_temp", Kind::JointWrite, 0x05, 23, 0},
    {"motor_re_temp", Kind::JointWrite, 0x05, 24, 0},
    {"motor_enable", Kind::JointWrite, 0x40, 0, 1},
    {"motor_disable", Kind::JointWrite, 0x40, 0, 5},
    {"motor_calibration", Kind::JointWrite, 0x0D, 2, 1},
    {"motor_limit_calibration", Kind::JointWrite, 0x0D, 3, 1},
    {"motor_backlash_test", Kind::JointWrite, 0x0D, 3, 2},
    {"motor_soft_reset", Kind::JointWrite, 0x0D, 8, 1},
    {"motor_reset_error", Kind::JointWrite, 0x0D, 4, 1},
    {"motor_cogging_calibration", Kind::JointWrite, 0x0D, 9, 1},
    {"motor_diagnostic_control_update", Kind::JointRead, 0x0D, 7, 0},
    {"motor_cogging_current_limit_update", Kind::JointRead, 0x0D, 10, 0},
    {"motor_cogging_compensation_update", Kind::JointRead, 0x0D, 11, 0},
    {"motor_set_origin_control_update", Kind::JointRead, 0x0D, 12, 0},
    {"motor_cw_pos_limit_update", Kind::JointRead, 0x0A, 1, 0},
    {"motor_ccw_pos_limit_update", Kind::JointRead, 0x0A, 2, 0},
    {"motor_tl_iq_limit_update", Kind::JointRead, 0x07, 2, 0},
    {"motor_modes_of_operation_update", Kind::JointRead, 0x60, 0, 0},
    {"motor_pl_pos_cmd_source_update", Kind::JointRead, 0x05, 1, 0},
    {"motor_pl_pos_arrive_window_update", Kind::JointRead, 0x05, 2, 0},
    {"motor_csp_buffer_threshold_update", Kind::JointRead, 0x05, 7, 0},
    {"motor_csp_sin_level_update", Kind::JointRead, 0x05, 8, 0},
    {"motor_pos_filter_bandwidth_update", Kind::JointRead, 0x05, 9, 0},
    {"motor_toq_ramp_rate_update", Kind::JointRead, 0x05, 10, 0},
    {"motor_vel_ramp_rate_update", Kind::JointRead, 0x05, 11, 0},
    {"motor_target_vel_window_update", Kind::JointRead, 0x05, 12, 0},
    {"motor_target_pos_window_update", Kind::JointRead, 0x05, 13, 0},
    {"motor_profile_accel_update", Kind::JointRead, 0x05, 14, 0},
    {"motor_profile_decel_update", Kind::JointRead, 0x05, 15, 0},
    {"motor_profile_vel_limit_update", Kind::JointRead, 0x05, 16, 0},
    {"motor_csp_start_pos_error_max_update", Kind::JointRead, 0x05, 17, 0},
    {"motor_csp_pos_error_max_update", Kind::JointRead, 0x05, 18, 0},
    {"motor_mode_select_update", Kind::JointRead, 0x02, 1, 0},
    {"motor_factory_reset_update", Kind::JointRead, 0x0D, 1, 0},
    {"motor_l1_temp_update", Kind::JointRead, 0x05, 22, 0},
    {"motor_l2_temp_update", Kind::JointRead, 0x05, 23, 0},
    {"motor_re_temp_update", Kind::JointRead, 0x05, 24, 0},
    {"motor_status_update", Kind::JointRead, 0x0E, 1, 0},
    {"motor_calibration_status_update", Kind::JointRead, 0x0E, 2, 0},
    {"motor_limit_calibration_status_update", Kind::JointRead, 0x0E, 4, 0},
    {"motor_limit_error_update", Kind::JointRead, 0x0E, 5, 0},
    {"motor_output_range_update", Kind::JointRead, 0x0E, 6, 0},
    {"motor_output_backlash_update", Kind::JointRead, 0x0E, 7, 0},
    {"motor_calibrate_errorcode_update", Kind::JointRead, 0x0E, 3, 0},
    {"motor_drv_status1_update", Kind::JointRead, 0x0E, 18, 0},
    {"motor_drv_status2_update", Kind::JointRead, 0x0E, 19, 0},
    {"motor_cogging_calibrated_update", Kind::JointRead, 0x0E, 10, 0},
    {"motor_cogging_calibrate_errorcode_update", Kind::JointRead, 0x0E, 11, 0},
    {"motor_cogging_fsm_state_update", Kind::JointRead, 0x0E, 21, 0},
    {"motor_cogging_max_value_update", Kind::JointRead, 0x0E, 25, 0},
    {"motor_cogging_optimize_ratio_update", Kind::JointRead, 0x0E, 26, 0},
    {"motor_temperature_update", Kind::JointRead, 0x0B, 9, 0},
    {"motor_voltage_update", Kind::JointRead, 0x0B, 8, 0},
    {"motor_mturnpos_update", Kind::JointRead, 0x0B, 2, 0},
    {"motor_output_speed_lpf_update", Kind::JointRead, 0x0E, 8, 0},
    {"motor_system_time_update", Kind::JointRead, 0x0B, 26, 0},
    {"motor_error_update", Kind::JointRead, 0x3F, 0, 0},
    {"motor_position_update", Kind::JointRead, 0x64, 0, 0},
    {"motor_pos_ref_update", Kind::JointRead, 0x05, 25, 0},
    {"motor_vel_ref_update", Kind::JointRead, 0xFF, 0, 0},
    {"motor_tor_ref_update", Kind::JointRead, 0x71, 0, 0},
    {"motor_cali_current_update", Kind::JointRead, 0x0D, 6, 0},
    {"motor_openloop_drag_update", Kind::JointRead, 0x0D, 5, 0},
    {"motor_cogging_calibration_update", Kind::JointRead, 0x0D, 9, 0},
    {"motor_position_up_limit_update", Kind::JointRead, 0x0E, 27, 0},
    {"motor_position_down_limit_update", Kind::JointRead, 0x0E, 28, 0},
    {"motor_firmware_version_update", Kind::JointRead, 0x01, 1, 0},
    {"motor_firmware_date_update", Kind::JointRead, 0x01, 2, 0},
    {"motor_modes_of_operation_display_update", Kind::JointRead, 0x61, 0, 0},
    {"motor_limit_calib_running_update", Kind::JointRead, 0x0E, 20, 0},
    {"motor_encoder1_pos_fdbk_update", Kind::JointRead, 0x03, 10, 0},
    {"motor_encoder2_pos_fdbk_update", Kind::JointRead, 0x03, 11, 0},
    {"motor_encoder3_pos_fdbk_update", Kind::JointRead, 0x03, 12, 0},
    {"motor_encoder1_offset_update", Kind::JointRead, 0x03, 4, 0},
    {"motor_error_state_report_update", Kind::JointRead, 0x0E, 22, 0},
    {"motor_position_zero_offset_update", Kind::JointRead, 0x0E, 29, 0},
    {"motor_output_power_update", Kind::JointRead, 0x0B, 17, 0},
    {"motor_factory_calib_valid_update", Kind::JointRead, 0x0E, 12, 0},
    {"motor_joint_info_update", Kind::JointRead, 0x01, 3, 0},
    {"spinal_diagnostic_control", Kind::BoardWrite, 0x51D0, 0, 0},
    {"spinal_diagnostic_control_update", Kind::BoardRead, 0x51D0, 0, 0},
    {"spinal_system_time_update", Kind::BoardRead, 0x520A, 1, 0},
    {"spinal_mcu_temperature_update", Kind::BoardRead, 0x520A, 9, 0},
    {"spinal_dc_input_voltage_update", Kind::BoardRead, 0x520A, 10, 0},
    {"spinal_connection_bitmap_update", Kind::BoardRead, 0x5100, 0, 0},
    {"spinal_firmware_version_update", Kind::BoardRead, 0x5201, 1, 0},
    {"spinal_firmware_date_update", Kind::BoardRead, 0x5201, 2, 0},
    {"spinal_system_version_update", Kind::BoardRead, 0x5201, 3, 0},
    {"spinal_system_version_date_update", Kind::BoardRead, 0x5201, 4, 0},
    {"spinal_sn_part1", Kind::BoardWrite, 0x5202, 1, 0},
    {"spinal_sn_part1_update", Kind::BoardRead, 0x5202, 1, 0},
    {"spinal_sn_part2", Kind::BoardWrite, 0x5202, 2, 0},
    {"spinal_sn_part2_update", Kind::BoardRead, 0x5202, 2, 0},
    {"spinal_sn_part3", Kind::BoardWrite, 0x5202, 3, 0},
    {"spinal_sn_part3_update", Kind::BoardRead, 0x5202, 3, 0},
    {"spinal_sn_part4", Kind::BoardWrite, 0x5202, 4, 0},
    {"spinal_sn_part4_update", Kind::BoardRead, 0x5202, 4, 0},
    {"spinal_sn_part5", Kind::BoardWrite, 0x5202, 5, 0},
    {"spinal_sn_part5_update", Kind::BoardRead, 0x5202, 5, 0},
    {"spinal_sn_part6", Kind::BoardWrite, 0x5202, 6, 0},
    {"spinal_sn_part6_update", Kind::BoardRead, 0x5202, 6, 0},
    {"spinal_sn_write_control", Kind::BoardWrite, 0x5202, 7, 0},
    {"spinal_sn_last_error", Kind::BoardWrite, 0x5202, 8, 0},
    {"spinal_sn_last_error_update", Kind::BoardRead, 0x5202, 8, 0},
    {"spinal_joints_mask_bitmap", Kind::BoardWrite, 0x5101, 0, 0},
    {"spinal_joints_mask_bitmap_update", Kind::BoardRead, 0x5101, 0, 0},
    {"spinal_csp_sin_level", Kind::BoardWrite, 0x51B0, 1, 0},
    {"spinal_csp_sin_level_update", Kind::BoardRead, 0x51B0, 1, 0},
    {"spinal_global_rpdo_id", Kind::BoardWrite, 0x52A4, 1, 0},
    {"spinal_global_rpdo_id_update", Kind::BoardRead, 0x52A4, 1, 0},
    {"spinal_global_tpdo_id", Kind::BoardWrite, 0x52A4, 2, 0},
    {"spinal_global_tpdo_id_update", Kind::BoardRead, 0x52A4, 2, 0},
    {"spinal_joint_pdo_cycle", Kind::BoardWrite, 0x52A4, 5, 0},
    {"spinal_joint_pdo_cycle_update", Kind::BoardRead, 0x52A4, 5, 0},
    {"spinal_joint_rpdo_trigger_offset", Kind::BoardWrite, 0x52A4, 6, 0},
    {"spinal_joint_rpdo_trigger_offset_update", Kind::BoardRead, 0x52A4, 6, 0},
    {"spinal_joint_tpdo_trigger_offset", Kind::BoardWrite, 0x52A4, 7, 0},
    {"spinal_joint_tpdo_trigger_offset_update", Kind::BoardRead, 0x52A4, 7, 0},
    {"spinal_sdo_fast_response", Kind::BoardWrite, 0x52A0, 1, 0},
    {"spinal_sdo_fast_response_update", Kind::BoardRead, 0x52A0, 1, 0},
    {"spinal_sdo_auto_request", Kind::BoardWrite, 0x52A0, 2, 0},
    {"spinal_sdo_auto_request_update", Kind::BoardRead, 0x52A0, 2, 0},
    {"spinal_rpdo_direct_distribution", Kind::BoardWrite, 0x52A0, 3, 0},
    {"spinal_rpdo_direct_distribution_update", Kind::BoardRead, 0x52A0, 3, 0},
    {"spinal_tpdo_actively_report", Kind::BoardWrite, 0x52A0, 4, 0},
    {"spinal_tpdo_actively_report_update", Kind::BoardRead, 0x52A0, 4, 0},
    {"spinal_pdo_enable", Kind::BoardWrite, 0x52A0, 5, 0},
    {"spinal_pdo_enable_update", Kind::BoardRead, 0x52A0, 5, 0},
    {"spinal_handedness_update", Kind::BoardRead, 0x5090, 0, 0},
    {"spinal_joints_error_bitmap_update", Kind::BoardRead, 0x510A, 1, 0},
    {"spinal_joints_warning_bitmap_update", Kind::BoardRead, 0x510A, 2, 0},
    {"spinal_joints_pre_error_bitmap_update", Kind::BoardRead, 0x510A, 3, 0},
};

// The generated commands by name, each called for joint F2J3 with the value 7.
std::map<std::string, std::function<void(EnhancedBaseController&)>> generated_calls() {
    // Keyed by command name, so that the rows of kExpected can find their call by text.
    std::map<std::string, std::function<void(EnhancedBaseController&)>> calls;
    const CommandValue seven(std::int64_t{7});
// The operation lists are macros that apply the macro they are given to each of their rows. From a
// key this one makes both the map's text (#key) and the method called (motor_##key), so the two
// cannot drift apart. The suffix goes unused but must be accepted, since the list passes it. Motor
// reads get "_update" added below, while for the main-board reads it is already part of the key.
// Each helper is undefined after use, which lets a later test define KELO_CALL_READ differently.
#define KELO_CALL_WRITE(key, suffix) \
    calls["motor_" #key] = [seven](EnhancedBaseController& c) { c.motor_##key("hand", "F2J3", seven); };
    KELO_WRITE_OPERATIONS(KELO_CALL_WRITE)
#undef KELO_CALL_WRITE
#define KELO_CALL_CONTROL(key, suffix, fixed) \
    calls["motor_" #key] = [](EnhancedBaseController& c) { c.motor_##key("hand", "F2J3"); };
    KELO_CONTROL_OPERATIONS(KELO_CALL_CONTROL)
#undef KELO_CALL_CONTROL
#define KELO_CALL_READ(key, suffix) \
    calls["motor_" #key "_update"] = [](EnhancedBaseController& c) { c.motor_##key##_update("hand", "F2J3"); };
    KELO_READ_OPERATIONS(KELO_CALL_READ)
#undef KELO_CALL_READ
#define KELO_CALL_SPINAL_READ(key, object) \
    calls["spinal_" #key] = [](EnhancedBaseController& c) { c.spinal_##key("hand"); };
    KELO_SPINAL_READ_OPERATIONS(KELO_CALL_SPINAL_READ)
#undef KELO_CALL_SPINAL_READ
#define KELO_CALL_SPINAL_WRITE(key, object) \
    calls["spinal_" #key] = [seven](EnhancedBaseController& c) { c.spinal_##key("hand", seven); };
    KELO_SPINAL_WRITE_OPERATIONS(KELO_CALL_SPINAL_WRITE)
#undef KELO_CALL_SPINAL_WRITE
    return calls;
}

// Finger 2 lies one finger step of 0x800 above 0x2000 and joint 3 two joint steps of 0x100 further
// on, which gives 0x2A00. Spelled out as numbers, so it does not depend on object_mapping.
constexpr std::uint16_t kF2J3 = 0x2000 + 0x800 + 0x200;

// Turns a name of the mapping into a dictionary entry name, for example "F1J1_Soft_Reset" into
// "F1J1 Soft Reset". It works on a copy, so the mapping keeps its own spelling.
std::string entry_name_of(const std::string& constant) {
    std::string name = constant;
    for (auto& c : name)
        if (c == '_') c = ' ';
    return name;
}

// Fixture with a full object dictionary, a transport that records what is sent, and a controller
// on top of both. The tests call a controller method and then take the next datagram from the
// recorder. The logger is installed first, so it also catches what construction logs; tests that
// check the log clear it before they begin.
class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        qt_app();
        log = install_recording_logger();
        od = std::make_shared<ObjectDictionary>();
        // Every object of the name table, as 2-byte entries; the set point
        // targets as 4-byte signed entries and F1J1's soft reset as a truth value.
        for (const auto& e : object_mapping::entries()) {
            // Two bytes is the default, which is why the table test can expect a 16-bit write for
            // each write row, whatever the object is.
            std::string type = "uint16";
            // Four bytes are needed for the positions: the tests of motor_set_angle() and
            // motor_setpoint() expect 32-bit values, negative ones among them.
            if (e.name.ends_with("_Target_Position")) type = "int32";
            // This one entry gets a type that cannot be written, for the test of wrapped failures.
            // F2J3, the joint used by the table test, keeps a writable soft reset.
            if (e.name == "F1J1_Soft_Reset") type = "bool";
            od->add_object(e.address.index, e.address.subindex, entry_name_of(e.name), type, "rw");
        }
        hub = std::make_unique<RecordingTransport>(od);
        controller = std::make_unique<EnhancedBaseController>(od, hub->client(), hub->config());
    }

    // The next datagram must be the marker read that this sends, i.e. nothing
    // was sent before it.
    void expect_nothing_sent_before_marker() {
        // Datagrams are taken in the order sent, so all requests expected earlier must already
        // have been taken by the test. A stray one would come out here in place of the marker. The
        // marker is a read, which needs no dictionary entry.
        controller->motor_read_index("hand", 0x5100, 0);
        EXPECT_EQ(hex(hub->next_sdo()), hex(read_request(0x5100, 0)));
    }

    std::shared_ptr<RecordingLogger> log;
    std::shared_ptr<ObjectDictionary> od;
    // The controller is built on this transport's client and settings. Being declared before the
    // controller, the transport is destroyed after it.
    std::unique_ptr<RecordingTransport> hub;
    std::unique_ptr<EnhancedBaseController> controller;
};

TEST_F(ControllerTest, EveryGeneratedCommandSendsItsRowsRequest) {
    auto calls = generated_calls();
    std::set<std::string> covered;
    for (const auto& row : kExpected) {
        SCOPED_TRACE(row.command);
        // Has to stop the test: the lookup with [] further down would insert an empty function for
        // an unknown name, and calling that throws.
        ASSERT_TRUE(calls.count(row.command)) << "not generated: " << row.command;
        covered.insert(row.command);
        const bool joint = row.kind == Kind::JointWrite || row.kind == Kind::JointRead;
        // Joint rows are moved into the block of F2J3, so offset 0x0D becomes 0x2A0D. Main-board
        // rows already hold the full index, such as 0x52A0.
        const std::uint16_t index = joint ? static_cast<std::uint16_t>(kF2J3 + row.index) : row.index;
        Bytes want;
        if (row.kind == Kind::JointRead || row.kind == Kind::BoardRead)
            want = read_request(index, row.subindex);
        else
            want = write_u16_request(index, row.subindex, static_cast<std::uint16_t>(row.fixed ? row.fixed : 7));
        // One call and then one datagram: taking the request right away keeps rows and datagrams
        // in step.
        calls[row.command](*controller);
        EXPECT_EQ(hex(hub->next_sdo()), hex(want));
    }
    // The special row reads its three objects in order.
    controller->motor_driver_status_update("hand", "F2J3");
    // One command, three requests: subindexes 17, 18 and 19 of 0x2A0E. This does not fit a table
    // row, which describes a single request, so the command is checked and added to the covered
    // names by hand.
    for (std::uint8_t sub : {17, 18, 19}) EXPECT_EQ(hex(hub->next_sdo()), hex(read_request(kF2J3 + 0x0E, sub)));
    covered.insert("motor_driver_status_update");

    const auto names = OperationAdapter::generated_command_names();
    // Comparing the sets works both ways: a generated command without a row fails, and so does a
    // row whose command is no longer in the list.
    EXPECT_EQ(covered, std::set<std::string>(names.begin(), names.end()));
    // The fixed number notices a command that vanishes from the lists and from the table together.
    // It has to be raised along with them when an operation is added.
    EXPECT_EQ(covered.size(), 160u);
}

// Each joint's command addresses that joint's own entry, for every joint
// F1J1 .. F5J4 and every read row (the addresses are looked up once per row).
TEST_F(ControllerTest, EveryJointsReadAddressesItsOwnEntry) {
    // A map of its own, because generated_calls() binds its joint commands to F2J3 and here the
    // joint is an argument.
    std::map<std::string, std::function<void(EnhancedBaseController&, const std::string&)>> reads;
#define KELO_CALL_READ(key, suffix)                                                            \
    reads["motor_" #key "_update"] = [](EnhancedBaseController& c, const std::string& joint) { \
        c.motor_##key##_update("hand", joint);                                                 \
    };
    KELO_READ_OPERATIONS(KELO_CALL_READ)
#undef KELO_CALL_READ
    for (int f = 1; f <= 5; ++f) {
        for (int j = 1; j <= 4; ++j) {
            const std::string joint = object_mapping::joint_key(f, j);
            // The start of this joint's block, to which the row's offset is added: 0x2000 for
            // F1J1, so its position read goes to 0x2064.
            const std::uint16_t base = object_mapping::joint_base_index(f, j);
            for (const auto& row : kExpected) {
                if (row.kind != Kind::JointRead) continue;
                SCOPED_TRACE(std::string(row.command) + " " + joint);
                // The same command runs for joint after joint. If an address looked up for F1J1
                // were kept for the following joints, their requests would show the wrong index
                // here. A command without a generated call makes at() throw.
                reads.at(row.command)(*controller, joint);
                EXPECT_EQ(hex(hub->next_sdo()),
                          hex(read_request(static_cast<std::uint16_t>(base + row.index), row.subindex)));
            }
            controller->motor_driver_status_update("hand", joint);
            for (std::uint8_t sub : {17, 18, 19})
                EXPECT_EQ(hex(hub->next_sdo()), hex(read_request(static_cast<std::uint16_t>(base + 0x0E), sub)));
        }
    }
}

// Enable and disable share 0x2040 and differ only by the values 1 and 5; backlash test and limit
// calibration share 0x200D, subindex 3, with 2 and 1. A mix-up of two such rows shows in the value
// alone.
TEST_F(ControllerTest, ControlWritesOfTheSameObjectDifferInValue) {
    controller->motor_enable("hand", "F1J1");
    EXPECT_EQ(hex(hub->next_sdo()), hex(write_u16_request(0x2040, 0, 1)));
    controller->motor_disable("hand", "F1J1");
    EXPECT_EQ(hex(hub->next_sdo()), hex(write_u16_request(0x2040, 0, 5)));
    controller->motor_backlash_test("hand", "F1J1");
    EXPECT_EQ(hex(hub->next_sdo()), hex(write_u16_request(0x200D, 3, 2)));
    controller->motor_limit_calibration("hand", "F1J1");
    EXPECT_EQ(hex(hub->next_sdo()), hex(write_u16_request(0x200D, 3, 1)));
    controller->motor_status_update("hand", "F5J4");
    // The last joint: 0x2000 plus four finger steps of 0x800 and three joint steps of 0x100 is
    // 0x4300, and the status offset 0x0E makes it 0x430E.
    EXPECT_EQ(hex(hub->next_sdo()), hex(read_request(0x430E, 1)));
}

TEST_F(ControllerTest, MainBoardWriteWithoutValueWritesTrue) {
    // The value is optional for the main-board writes; left out, it counts as true and goes into
    // the two-byte entry as 1.
    controller->spinal_pdo_enable("hand");
    EXPECT_EQ(hex(hub->next_sdo()), hex(write_u16_request(0x52A0, 5, 1)));
    // A given 0 is a value like any other and must not be taken for "no value", which would send
    // 1.
    controller->spinal_pdo_enable("hand", CommandValue(std::int64_t{0}));
    EXPECT_EQ(hex(hub->next_sdo()), hex(write_u16_request(0x52A0, 5, 0)));
    controller->spinal_pdo_enable_update("hand");
    EXPECT_EQ(hex(hub->next_sdo()), hex(read_request(0x52A0, 5)));
}

// 90 degrees is a quarter of 2147483647, that is 536870911.75. Cutting gives 0x1FFFFFFF, low byte
// first FF FF FF 1F; rounding would give 0x20000000. The negative case tells cutting from rounding
// down, which would end in 0xE0000000. Four-byte writes begin with 0x64, two-byte ones with 0x62.
TEST_F(ControllerTest, SetAngleCutsTowardZero) {
    controller->motor_set_angle("hand", "F1J1", 90.0);  // 536870911.75
    EXPECT_EQ(hex(hub->next_sdo()), hex(Bytes{0x64, 0x20, 0x7A, 0x00, 0, 0, 0xFF, 0xFF, 0xFF, 0x1F}));
    controller->motor_set_angle("hand", "F1J1", -90.0);  // -536870911 = 0xE0000001
    EXPECT_EQ(hex(hub->next_sdo()), hex(Bytes{0x64, 0x20, 0x7A, 0x00, 0, 0, 0x01, 0x00, 0x00, 0xE0}));
}

// For F1J2, POS_PROFILE writes four bytes to 0x217A, VEL two bytes to 0x21FF and TORQ two bytes to
// 0x2171. The value is passed on without scaling: -1 arrives as four FF bytes.
TEST_F(ControllerTest, SetpointChoosesTheObjectByModeAndRefusesOthers) {
    controller->motor_setpoint("hand", "F1J2", "POS_PROFILE", -1);
    EXPECT_EQ(hex(hub->next_sdo()), hex(Bytes{0x64, 0x21, 0x7A, 0x00, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
    controller->motor_setpoint("hand", "F1J2", "VEL", 300);
    EXPECT_EQ(hex(hub->next_sdo()), hex(write_u16_request(0x21FF, 0, 300)));
    controller->motor_setpoint("hand", "F1J2", "TORQ", 3);
    EXPECT_EQ(hex(hub->next_sdo()), hex(write_u16_request(0x2171, 0, 3)));
    try {
        controller->motor_setpoint("hand", "F1J1", "CSP", 0);
        FAIL() << "no error";
    } catch (const std::exception& e) {
        // The whole text is compared, so a mode error must reach the caller without the "execute
        // ... failed" text that table commands put in front.
        EXPECT_STREQ(e.what(), "Invalid mode: CSP");
    }
    expect_nothing_sent_before_marker();
}

TEST_F(ControllerTest, ByIndexCommandsPassTheirNumbersStraight) {
    controller->motor_read_index("hand", 0x2001, 3);
    EXPECT_EQ(hex(hub->next_sdo()), hex(Bytes{0x70, 0x20, 0x01, 0x03, 0x00, 0x00}));
    // This index belongs to F1J2: block 0x2100 plus offset 0x07. The entry has two bytes, so 300,
    // which is 0x012C, goes out as 2C 01.
    controller->motor_write_index("hand", 0x2107, 2, CommandValue(std::int64_t{300}));
    EXPECT_EQ(hex(hub->next_sdo()), hex(Bytes{0x62, 0x21, 0x07, 0x02, 0x00, 0x00, 0x2C, 0x01}));
    // No entry there: the codec refuses, nothing is sent.
    EXPECT_ANY_THROW(controller->motor_write_index("hand", 0x1000, 0, CommandValue(std::int64_t{1})));
    expect_nothing_sent_before_marker();
}

TEST_F(ControllerTest, DeclaredOperationsWithoutTableRowsSendNothing) {
    log->clear();
    // Called with and without a value, as both forms are declared and neither may send anything.
    controller->spinal_finger_calibration_control("hand", CommandValue(std::int64_t{1}));
    controller->spinal_finger_calibration_control("hand");
// Expands to one plain call for each operation in the list, so an operation added there is tested
// without a change here.
#define KELO_CALL_NOOP(key) controller->spinal_##key("hand");
    KELO_NOOP_OPERATIONS(KELO_CALL_NOOP)
#undef KELO_CALL_NOOP
    expect_nothing_sent_before_marker();
    // The log must stay empty too, so these calls are silent and raise no error; the marker read
    // logs nothing either.
    EXPECT_TRUE(log->lines().empty());
}

TEST_F(ControllerTest, JointCommandFailuresAreWrapped) {
    try {
        // There is no finger 6, so the name lookup fails. The error names the operation's suffix,
        // 'FSM_State', and not the method called. Only the start of the text is compared, the part
        // that the wrapping adds.
        controller->motor_status_update("hand", "F6J1");
        FAIL() << "no error";
    } catch (const ControllerError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("execute read operation 'FSM_State' failed: ", 0), 0u) << e.what();
    }
    try {
        controller->motor_soft_reset("hand", "F1J1");  // a truth-value entry cannot be written
        FAIL() << "no error";
    } catch (const ControllerError& e) {
        // Here the full text is fixed: the wrapping in front and the encoder's own message,
        // unchanged, after it.
        EXPECT_EQ(std::string(e.what()), "execute write operation 'Soft_Reset' failed: Invalid object type: bool");
    }
    try {
        // 70000 is above 65535, the largest value of a two-byte entry. It has to be refused, not
        // cut down to its lower 16 bits.
        controller->motor_tl_iq_limit("hand", "F1J1", CommandValue(std::int64_t{70000}));  // beyond 2 bytes
        FAIL() << "no error";
    } catch (const ControllerError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("execute write operation 'TL_Iq_Limit' failed: ", 0), 0u) << e.what();
    }
    expect_nothing_sent_before_marker();
}

TEST_F(ControllerTest, MainBoardFailuresReachTheCallerUnwrapped) {
    auto bare = std::make_shared<ObjectDictionary>();  // no entries: writes cannot be encoded
    // A transport of its own, so that its datagrams do not mix with those of the fixture's hub.
    RecordingTransport other(bare);
    EnhancedBaseController c(bare, other.client(), other.config());
    try {
        c.spinal_pdo_enable("hand");
        FAIL() << "no error";
    } catch (const ControllerError&) {
        // The handler for ControllerError stands first because handlers are tried in order; behind
        // the one for std::exception it would not be reached for errors derived from that class.
        FAIL() << "main-board failures are not wrapped";
    } catch (const std::exception&) {
    }
    c.spinal_pdo_enable_update("hand");  // reads need no entry
    EXPECT_EQ(hex(other.next_sdo()), hex(read_request(0x52A0, 5)));
}

TEST_F(ControllerTest, DriverStatusLogsMissingNamesAndNeverThrows) {
    log->clear();
    // The name F6J1 makes motor_status_update() throw, but this command only warns. It gives one
    // warning for each of the three names, so it does not stop at the first one it cannot find.
    EXPECT_NO_THROW(controller->motor_driver_status_update("hand", "F6J1"));
    for (const char* suffix : {"DRV_IC_Status", "DRV_Status1", "DRV_Status2"})
        EXPECT_EQ(log->count(LogLevel::Warning, fmt::format("Warning: F6J1_{} not found in object_mapping", suffix)),
                  1);
    expect_nothing_sent_before_marker();
}

TEST_F(ControllerTest, ConstructionNeedsASocketClient) {
    log->clear();
    // Three null arguments leave three log lines, so each argument is checked and reported before
    // the exception is thrown.
    EXPECT_THROW(EnhancedBaseController(nullptr, nullptr, nullptr), std::invalid_argument);
    EXPECT_EQ(log->count(LogLevel::Error, "od is None"), 1);
    EXPECT_EQ(log->count(LogLevel::Error, "socket_client is None"), 1);
    EXPECT_EQ(log->count(LogLevel::Error, "config is None"), 1);
    // Without settings it goes on with empty ones.
    EnhancedBaseController c(od, hub->client(), nullptr);
    EXPECT_TRUE(c.config != nullptr);
}

TEST_F(ControllerTest, GlovePlaybackSendsLinesUntilABadOne) {
    // The process id in the name keeps test runs that happen at the same time from sharing the
    // file.
    const auto path = std::filesystem::temp_directory_path() / ("kelo_glove_" + std::to_string(::getpid()) + ".log");
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before playback opens it. It holds a good line, an empty one, one of blanks, a bad one and
    // another good one.
    std::ofstream(path) << "01 00 0a ff\n\n   \nzz 00\n02 00\n";
    log->clear();
    controller->glove_playback("hand", 1, path);
    EXPECT_EQ(hex(hub->next_pdo()), hex(Bytes{0x01, 0x00, 0x0a, 0xff}));
    // The empty line and the blanks send nothing, and "zz 00" ends the playback, so the good line
    // "02 00" behind it must not arrive.
    EXPECT_FALSE(hub->next_pdo(std::chrono::milliseconds(50)).has_value());
    const auto lines = log->lines();
    // Stops the test on a short log, because front() and back() are undefined on an empty list.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front().message, "glove playback started, log_path: " + path.string());
    EXPECT_TRUE(log->contains("Error during playback: "));
    // The closing message is logged after an error as well, and below even when the file could not
    // be opened.
    EXPECT_EQ(lines.back().message, "glove playback finished");
    std::filesystem::remove(path);

    log->clear();
    controller->glove_playback("hand", 1, path);  // gone now
    EXPECT_EQ(log->count(LogLevel::Error, "Log file not found: " + path.string()), 1);
    EXPECT_EQ(log->lines().back().message, "glove playback finished");
}

TEST(TimestampHelpers, ParseAndDifference) {
    install_recording_logger();
    // One hour, two minutes and 3.5 seconds: 3600 + 120 + 3.5 = 3723.5.
    EXPECT_DOUBLE_EQ(parse_timestamp_to_seconds("01:02:03.500"), 3723.5);
    EXPECT_EQ(calculate_timestamp_difference_us("00:00:01.000", "00:00:02.250"), 1250000);
    // A text that is no timestamp gives 0 and does not throw, so a caller cannot tell it from
    // midnight by the result.
    EXPECT_DOUBLE_EQ(parse_timestamp_to_seconds("garbage"), 0.0);
}

// The difference in whole microseconds is counted on the digits of the
// seconds: exact where seconds of double precision fall a microsecond short.
TEST(TimestampHelpers, DifferencesAreCountedOnTheDigits) {
    auto log = install_recording_logger();
    // The result is later minus earlier and may be negative; 2.25 s to 1 s gives -1250000, with no
    // wrap to the next day. Both times are cut before subtracting: 1.9 and 3.1 microseconds become
    // 1 and 3, so the result is 2, where cutting the difference of 1.2 would give 1. A bad text
    // counts as 0, so "garbage" to 1.5 s gives 1500000.
    const struct {
        const char* earlier;
        const char* later;
        std::int64_t microseconds;
        bool logged;  // a text that is no timestamp counts as 0 and is logged
    } cases[] = {
        {"01:02:03.500", "01:02:04.100", 600000, false},    {"12:34:56.789", "12:34:57.001", 212000, false},
        {"00:00:00.000", "00:00:00.290", 290000, false},    {"00:59:59.999999", "01:00:00.000001", 2, false},
        {"00:00:00.0000019", "00:00:00.0000031", 2, false},  // cut to whole microseconds first
        {"00:00:02.250", "00:00:01.000", -1250000, false},  {"garbage", "00:00:01.5", 1500000, true},
        {"00:00:01.5", "00:00:xx", -1500000, true},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so that the errors counted below belong to this one alone.
        log->clear();
        EXPECT_EQ(calculate_timestamp_difference_us(c.earlier, c.later), c.microseconds)
            << c.earlier << " -> " << c.later;
        const auto lines = log->lines();
        const auto errors = std::count_if(lines.begin(), lines.end(), [](const LogLine& l) {
            return l.level == LogLevel::Error && l.message.starts_with("Error parsing timestamp '");
        });
        // A bad text must be reported exactly once, and good texts, including those with more than
        // six decimals, must log no error.
        EXPECT_EQ(errors, c.logged ? 1 : 0) << c.earlier << " -> " << c.later;
    }
}

}  // namespace
