// The command interface through which the panels, the write verification and
// the glove replay act on the hand.
//
// Every command of EnhancedBaseController is generated from one row of the
// operation registry (control/operation_adapter.h): the row's key gives the
// command name ("motor_" + key, "motor_" + key + "_update", "spinal_" + key),
// its name-table name gives the object, and its kind decides whether one SDO
// read request or one SDO write is sent. Four more commands are fixed (set
// point by control mode, angle, read and write by index). Every command
// returns as soon as its datagram is sent; replies reach the object-dictionary
// cache asynchronously. The device name is accepted by every command and used
// by none: requests go to the one device that the socket client serves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "control/operation_adapter.h"
#include "control/pdo_controller.h"
#include "control/sdo_controller.h"
#include "driver/object_mapping.h"

class ObjectDictionary;
class SocketClient;
class UserConfig;

// A value that a command writes (see the SDO codec for how each kind is sized).
using CommandValue = SdoValue;

// The failure of a generated joint command:
// "execute {read|write} operation '{suffix}' failed: {inner failure}".
class ControllerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class BaseController {
public:
    BaseController(std::shared_ptr<ObjectDictionary> od, std::shared_ptr<SocketClient> socket_client,
                   std::shared_ptr<UserConfig> config);
    virtual ~BaseController() = default;

    void add_child(BaseController* child);
    void remove_child(BaseController* child);

    std::shared_ptr<ObjectDictionary> od;  // kept; the commands do not use it
    std::shared_ptr<SocketClient> socket_client;
    std::shared_ptr<UserConfig> config;
    std::vector<BaseController*> children;
};

class EnhancedBaseController : public BaseController {
public:
    // Logs "od is None", "socket_client is None" or "config is None" for each
    // one missing, uses empty settings when none are given, and then throws
    // std::invalid_argument without a socket client. The SDO controller takes
    // the dictionary that the socket client holds now.
    EnhancedBaseController(std::shared_ptr<ObjectDictionary> od, std::shared_ptr<SocketClient> socket_client,
                           std::shared_ptr<UserConfig> config);

    // Joint writes: one SDO write of the value to "{joint}_{suffix}".
#define KELO_DECLARE_WRITE(key, suffix) \
    void motor_##key(const std::string& device_name, const std::string& joint, const CommandValue& value);
    KELO_WRITE_OPERATIONS(KELO_DECLARE_WRITE)
#undef KELO_DECLARE_WRITE

    // Joint control writes: one SDO write of the row's fixed value.
#define KELO_DECLARE_CONTROL(key, suffix, fixed) \
    void motor_##key(const std::string& device_name, const std::string& joint);
    KELO_CONTROL_OPERATIONS(KELO_DECLARE_CONTROL)
#undef KELO_DECLARE_CONTROL

    // Joint reads: one SDO read request of "{joint}_{suffix}".
#define KELO_DECLARE_READ(key, suffix) \
    void motor_##key##_update(const std::string& device_name, const std::string& joint);
    KELO_READ_OPERATIONS(KELO_DECLARE_READ)
#undef KELO_DECLARE_READ

    // Three read requests (IC status, status 1, status 2); never throws. The
    // value is accepted and ignored.
    void motor_driver_status_update(const std::string& device_name, const std::string& joint,
                                    const std::optional<CommandValue>& value = std::nullopt);

    // Main-board reads and writes; a write without a value writes true.
#define KELO_DECLARE_SPINAL_READ(key, object) void spinal_##key(const std::string& device_name);
    KELO_SPINAL_READ_OPERATIONS(KELO_DECLARE_SPINAL_READ)
#undef KELO_DECLARE_SPINAL_READ
#define KELO_DECLARE_SPINAL_WRITE(key, object) \
    void spinal_##key(const std::string& device_name, const std::optional<CommandValue>& value = std::nullopt);
    KELO_SPINAL_WRITE_OPERATIONS(KELO_DECLARE_SPINAL_WRITE)
#undef KELO_DECLARE_SPINAL_WRITE

    // Declared operations that no table generates: they send nothing, log
    // nothing and return nothing (the name table has no objects for them).
    void spinal_finger_calibration_control(const std::string& device_name,
                                           const std::optional<CommandValue>& value = std::nullopt);
    // clang-format off
#define KELO_NOOP_OPERATIONS(X)                                                                     \
    X(finger_calibration_control_update) X(hfsm_close_loop_enable_update) X(hfsm_system_fault_update) \
    X(hfsm_waiting_for_oht_update) X(hfsm_timeout_sec_counter_update)                               \
    X(hfsm_timeout_10ms_counter_update) X(hfsm_current_state_update) X(hfsm_current_event_update)   \
    X(hfsm_proccess_schedule_update) X(hfsm_current_joint_index_update)                             \
    X(hfsm_disconnect_skip_counter_update) X(hfsm_polling_enable_update) X(hfsm_proccess_enable_update)
    // clang-format on
#define KELO_DECLARE_NOOP(key) void spinal_##key(const std::string& device_name);
    KELO_NOOP_OPERATIONS(KELO_DECLARE_NOOP)
#undef KELO_DECLARE_NOOP

    // One SDO write of the set point to the joint's Target_Position ("POS",
    // "POS_PROFILE"), Target_Velocity ("VEL") or Target_Torque ("TORQ");
    // any other mode name throws "Invalid mode: {mode}" before sending.
    void motor_setpoint(const std::string& device_name, const std::string& joint, const std::string& mode,
                        std::int64_t setpoint);
    // motor_setpoint "POS" with angle / 360 * kCountsPerTurn, cut toward zero.
    void motor_set_angle(const std::string& device_name, const std::string& joint, double angle);
    void motor_read_index(const std::string& device_name, std::uint16_t index, std::uint8_t subindex);
    void motor_write_index(const std::string& device_name, std::uint16_t index, std::uint8_t subindex,
                           const CommandValue& value);

    // Replays a packet log ("glove_record.log" in the working directory when
    // no path is given): one PDO datagram per non-blank line of hexadecimal
    // byte pairs, 10 ms apart. Logs and never throws. The RPDO id is accepted
    // and not used (the packets carry their own).
    // `stop_requested`, when given, is asked before every line: true ends the
    // playback there.
    void glove_playback(const std::string& device_name, int rpdo_id,
                        const std::optional<std::filesystem::path>& log_path = std::nullopt,
                        const std::function<bool()>& stop_requested = nullptr);

    std::shared_ptr<TransportAdapter> transport_adapter;
    std::shared_ptr<SDOController> sdo_controller;
    std::shared_ptr<PDOController> pdo_controller;

private:
    // One entry's addresses for the twenty joints, looked up in the name
    // table once (defined in the .cpp).
    class JointAddresses;
    void execute_joint(const OperationConfig& row, const JointAddresses& addresses, const std::string& joint,
                       const std::optional<CommandValue>& value);
    void execute_spinal(const OperationConfig& row, const ObjectAddress& address,
                        const std::optional<CommandValue>& value);
};

// "HH:MM:SS.mmm" in seconds; any other text logs ERROR
// "Error parsing timestamp '{timestamp_str}': {e}" and gives 0.0.
double parse_timestamp_to_seconds(const std::string& timestamp_str);
// (later - earlier) in whole microseconds, cut toward zero.
std::int64_t calculate_timestamp_difference_us(const std::string& earlier, const std::string& later);
