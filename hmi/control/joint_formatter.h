// Formatting of one joint record for display, and the process-wide axis
// manager slot.
//
// JointFormatter turns a joint's record into the 35-key status dictionary
// that the top panel, the finger panels and the calibration window show. It
// is made per call on the GUI thread and keeps nothing but the joint's running
// speed maximum, which it writes back into the joint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "driver/hand.h"

class JointFormatter {
public:
    explicit JointFormatter(Joint& joint) : joint_(joint) {}

    // The status dictionary (keys in display order; null for "none").
    nlohmann::ordered_json format_status_dict();

    // Set motor_firmware_version / motor_firmware_date from a raw word.
    void format_firmware_version(const JointValue& word);
    void format_firmware_date(const JointValue& word);
    // The joint type text of a "DRV Joint Info" word.
    static std::string format_joint_info(const JointValue& word);
    // The severity name of an error word: the most severe state among the
    // severities of its known bits; "ERROR" for a non-zero word without a
    // known bit; "DEFAULT" for 0.
    static std::string format_motor_errorcode_level(std::uint32_t error_word);

    std::string motor_firmware_version;
    std::string motor_firmware_date;

private:
    Joint& joint_;
};

// The connection bit of a joint: bit joint_index(finger, joint).
struct DataFormatter {
    static bool _format_connection_status(std::uint64_t bitmap, int finger, int joint);
};

// The axis panel's manager, stored for the whole process; no formatting
// depends on it. Null until set.
class QObject;
void set_global_axis_manager(QObject* manager);
QObject* get_global_axis_manager();
