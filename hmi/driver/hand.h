// The HMI's picture of the hand: five fingers of four joints, each joint a
// flat record of the state and settings that the panels show.
//
// The records are filled from the object-dictionary cache by the data-update
// thread and read by the panels on the GUI thread. Each joint guards its
// record with a mutex of its own, so every single read or write of a field
// (and every snapshot of the whole record) is safe across threads. The model
// holds no logic and sends nothing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "driver/hand_shape.h"
#include "driver/object_dictionary.h"
#include "foundation/logger.h"

class SocketClient;

// A field value: a whole number, a floating value or a flag (stored as 0/1),
// as the cache decoded it; empty while not yet known.
using JointValue = std::optional<OdValue>;

// The 34 state fields of one joint, with their start values. The
// calibration state (the three flags, the factory flag and the three
// calibration error words) starts unknown, not false or 0: the calibration
// windows show what the hand reported, and a 0 that no hand sent would read
// as "not calibrated".
struct JointState {
    JointValue connection_status = OdValue(false);
    JointValue system_time = OdValue(0);
    JointValue motor_status = OdValue(0);
    JointValue motor_position = OdValue(0);
    JointValue position_reference = OdValue(0);
    JointValue motor_error = OdValue(0);
    JointValue motor_limit_error;
    JointValue motor_cogging_error;
    JointValue motor_driver_error = OdValue(0);
    JointValue motor_calibrate_error;
    JointValue driver_register1 = OdValue(0);
    JointValue driver_register2 = OdValue(0);
    JointValue actual_voltage = OdValue(0.0);
    JointValue motor_temp = OdValue(0.0);
    JointValue electrical_angle;
    JointValue calibrate_status;
    JointValue limit_calibration_status;
    JointValue cogging_calibration_status;
    JointValue calibrate_errorcode = OdValue(0);
    JointValue mode_selected = OdValue(0);
    JointValue velocity_real;
    JointValue velocity_max;
    JointValue position_zero_offset;
    JointValue output_power;
    JointValue factory_calib_valid;
    JointValue joint_info;
    JointValue outrange;
    JointValue backlash;
    JointValue cogging_max;
    JointValue position_up_limit;
    JointValue position_down_limit;
    JointValue encoder2_pos_fdbk;
    JointValue firmware_version;
    JointValue firmware_date;
};

// The field names of JointState, in declaration order.
const std::vector<std::string_view>& joint_field_names();

class Joint {
public:
    // Logs ERROR "od is None" / "socket_client is None" for a missing one
    // and is built all the same.
    Joint(LoggerPtr logger, std::shared_ptr<ObjectDictionary> od, std::shared_ptr<SocketClient> socket_client,
          std::string name);
    Joint(const Joint&) = delete;
    Joint& operator=(const Joint&) = delete;

    // The joint key, "F{finger}J{joint}".
    const std::string& name() const { return name_; }
    const std::shared_ptr<ObjectDictionary>& od() const { return od_; }
    const std::shared_ptr<SocketClient>& socket_client() const { return socket_client_; }
    const LoggerPtr& logger() const { return logger_; }

    // Sets the named field; std::invalid_argument
    // "Attribute {name} not found in Joint" for a name that is no field.
    void general_single_update(std::string_view field, JointValue value);
    // The named field (same error for an unknown name).
    JointValue get(std::string_view field) const;
    // A copy of the whole record, taken under the joint's lock.
    JointState snapshot() const;
    // Runs f(record) under the joint's lock (for a read-modify-write).
    template <typename F>
    auto with_state(F&& f) {
        std::lock_guard lock(mutex_);
        return f(state_);
    }

    // Puts 32 of the 34 fields back to their start values; joint_info and
    // encoder2_pos_fdbk keep their last values.
    void reset_joint();

    // Convenience: connection_status as a flag.
    bool connected() const;

private:
    LoggerPtr logger_;
    std::shared_ptr<ObjectDictionary> od_;
    std::shared_ptr<SocketClient> socket_client_;
    std::string name_;
    mutable std::mutex mutex_;
    JointState state_;
};

class Finger {
public:
    // std::invalid_argument "finger_id must be between 1 and 5",
    // "od is None" or "socket_client is None".
    Finger(std::shared_ptr<ObjectDictionary> od, std::shared_ptr<SocketClient> socket_client, int finger_id);
    Finger(const Finger&) = delete;
    Finger& operator=(const Finger&) = delete;

    int finger_id() const { return finger_id_; }
    // Joints 1-4 at positions 0-3.
    const std::array<std::unique_ptr<Joint>, GlobalConfig::JOINT_PER_FINGER>& joints() const { return joints_; }
    Joint& joint(int joint_id) const;  // 1-4; std::out_of_range otherwise
    void reset_joints();

private:
    int finger_id_;
    std::array<std::unique_ptr<Joint>, GlobalConfig::JOINT_PER_FINGER> joints_;
};

class Hand {
public:
    // Builds fingers 1-5 (thumb, index, middle, ring, pinky); throws as
    // Finger does without a dictionary or a socket client.
    Hand(std::shared_ptr<ObjectDictionary> od, std::shared_ptr<SocketClient> socket_client,
         std::string dev_name = "hand");
    Hand(const Hand&) = delete;
    Hand& operator=(const Hand&) = delete;

    const std::string& dev_name() const { return dev_name_; }
    const std::array<std::unique_ptr<Finger>, GlobalConfig::FINGER_PER_HAND>& fingers() const { return fingers_; }
    Finger& finger(int finger_id) const;  // 1-5; std::out_of_range otherwise
    // The joint of a key "F{f}J{j}", or null.
    Joint* find_joint(std::string_view key) const;
    void reset_fingers();

    // Main-board time, a member of the hand model that keeps its start value:
    // nothing writes or reads it (the top panel shows the running time from
    // its own read of "System Time").
    std::int64_t spinal_system_time = 0;

private:
    std::string dev_name_;
    std::array<std::unique_ptr<Finger>, GlobalConfig::FINGER_PER_HAND> fingers_;
};

// Wraps one finger for the finger panels: a joint by its number, with the
// range checked. The finger panels of this build index the finger's joints
// themselves; the adapter stays as the hand model's named way to one joint.
class FingerAdapter {
public:
    explicit FingerAdapter(Finger& finger) : finger_(finger) {}
    Finger& finger() const { return finger_; }
    // The finger's joint 1-4; std::invalid_argument
    // "joint_id must be between 1 and 4" for another id.
    Joint& adapt_get_joint(int joint_id) const;

private:
    Finger& finger_;
};
