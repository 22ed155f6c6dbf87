/*
 * Keeps the state of every joint in memory and gives access to it by field name or by joint
 * number. A Hand builds its fingers, each Finger builds its joints, and all of them share one
 * dictionary and one socket client. Access by name goes through a table that maps the name to a
 * member of JointState, and the joint's own mutex then guards the read or write. Resets run down
 * the same tree, one joint at a time.
 */
#include "driver/hand.h"

#include <fmt/format.h>

#include <utility>

#include "driver/object_mapping.h"
#include "foundation/global_config.h"

namespace {

struct FieldRef {
    std::string_view name;
    JointValue JointState::*member;
};

// Name and member come from the same token, so the two cannot drift apart.
#define KELO_JOINT_FIELD(f) \
    FieldRef { #f, &JointState::f }
// A field added to JointState needs a row here and a larger array size, or access by name throws
// for it. A size larger than the number of rows would leave entries with an empty name and a null
// member pointer.
const std::array<FieldRef, 34> kFields = {{
    KELO_JOINT_FIELD(connection_status),
    KELO_JOINT_FIELD(system_time),
    KELO_JOINT_FIELD(motor_status),
    KELO_JOINT_FIELD(motor_position),
    KELO_JOINT_FIELD(position_reference),
    KELO_JOINT_FIELD(motor_error),
    KELO_JOINT_FIELD(motor_limit_error),
    KELO_JOINT_FIELD(motor_cogging_error),
    KELO_JOINT_FIELD(motor_driver_error),
    KELO_JOINT_FIELD(motor_calibrate_error),
    KELO_JOINT_FIELD(driver_register1),
    KELO_JOINT_FIELD(driver_register2),
    KELO_JOINT_FIELD(actual_voltage),
    KELO_JOINT_FIELD(motor_temp),
    KELO_JOINT_FIELD(electrical_angle),
    KELO_JOINT_FIELD(calibrate_status),
    KELO_JOINT_FIELD(limit_calibration_status),
    KELO_JOINT_FIELD(cogging_calibration_status),
    KELO_JOINT_FIELD(calibrate_errorcode),
    KELO_JOINT_FIELD(mode_selected),
    KELO_JOINT_FIELD(velocity_real),
    KELO_JOINT_FIELD(velocity_max),
    KELO_JOINT_FIELD(position_zero_offset),
    KELO_JOINT_FIELD(output_power),
    KELO_JOINT_FIELD(factory_calib_valid),
    KELO_JOINT_FIELD(joint_info),
    KELO_JOINT_FIELD(outrange),
    KELO_JOINT_FIELD(backlash),
    KELO_JOINT_FIELD(cogging_max),
    KELO_JOINT_FIELD(position_up_limit),
    KELO_JOINT_FIELD(position_down_limit),
    KELO_JOINT_FIELD(encoder2_pos_fdbk),
    KELO_JOINT_FIELD(firmware_version),
    KELO_JOINT_FIELD(firmware_date),
}};
#undef KELO_JOINT_FIELD

// Throws instead of returning null, so callers can apply the result without a test.
JointValue JointState::*find_field(std::string_view name) {
    for (const auto& f : kFields)
        if (f.name == name) return f.member;
    throw std::invalid_argument(fmt::format("Attribute {} not found in Joint", name));
}

}  // namespace

const std::vector<std::string_view>& joint_field_names() {
    // Built on the first call, which the language makes thread-safe for a local static. The views
    // stay valid because they refer to string literals.
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (const auto& f : kFields) out.push_back(f.name);
        return out;
    }();
    return names;
}

Joint::Joint(LoggerPtr logger, std::shared_ptr<ObjectDictionary> od, std::shared_ptr<SocketClient> socket_client,
             std::string name)
    : logger_(std::move(logger)), od_(std::move(od)), socket_client_(std::move(socket_client)), name_(std::move(name)) {
    // The parameters have been moved from by now, so the checks must look at the members.
    if (logger_) {
        if (!od_) logger_->error("od is None");
        if (!socket_client_) logger_->error("socket_client is None");
    }
}

void Joint::general_single_update(std::string_view field, JointValue value) {
    // The table never changes, so the search needs no lock, and an unknown name throws before the
    // record is touched.
    const auto member = find_field(field);
    std::lock_guard lock(mutex_);
    state_.*member = std::move(value);
}

JointValue Joint::get(std::string_view field) const {
    const auto member = find_field(field);
    std::lock_guard lock(mutex_);
    return state_.*member;
}

JointState Joint::snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void Joint::reset_joint() {
    std::lock_guard lock(mutex_);
    // The two kept values are copied into a fresh record that then replaces the old one. This
    // happens under one lock, so no reader of this joint sees a half-reset record.
    JointState fresh;
    fresh.joint_info = state_.joint_info;
    fresh.encoder2_pos_fdbk = state_.encoder2_pos_fdbk;
    state_ = std::move(fresh);
}

bool Joint::connected() const {
    std::lock_guard lock(mutex_);
    // An unknown status counts as not connected; any number other than 0 counts as connected.
    return state_.connection_status && state_.connection_status->as_double() != 0.0;
}

Finger::Finger(std::shared_ptr<ObjectDictionary> od, std::shared_ptr<SocketClient> socket_client, int finger_id)
    : finger_id_(finger_id) {
    if (finger_id < 1 || finger_id > GlobalConfig::FINGER_PER_HAND)
        throw std::invalid_argument("finger_id must be between 1 and 5");
    // Joint would only log a missing dictionary or client, so this is where construction stops.
    if (!od) throw std::invalid_argument("od is None");
    if (!socket_client) throw std::invalid_argument("socket_client is None");
    const LoggerPtr logger = global_config().logger();
    // Ids count from 1 and positions from 0: joint 3 of finger 2 is stored at position 2.
    for (int j = 1; j <= GlobalConfig::JOINT_PER_FINGER; ++j)
        joints_[j - 1] = std::make_unique<Joint>(logger, od, socket_client, object_mapping::joint_key(finger_id, j));
}

Joint& Finger::joint(int joint_id) const {
    if (joint_id < 1 || joint_id > GlobalConfig::JOINT_PER_FINGER)
        throw std::out_of_range("joint_id must be between 1 and 4");
    return *joints_[joint_id - 1];
}

void Finger::reset_joints() {
    // Each joint is locked separately, so a reader on another thread can find some joints reset
    // and others not yet.
    for (auto& j : joints_) j->reset_joint();
}

Hand::Hand(std::shared_ptr<ObjectDictionary> od, std::shared_ptr<SocketClient> socket_client, std::string dev_name)
    : dev_name_(std::move(dev_name)) {
    // Both pointers are copied, not moved, because every finger needs them. If one is null, the
    // first Finger throws and no Hand comes into being.
    for (int f = 1; f <= GlobalConfig::FINGER_PER_HAND; ++f)
        fingers_[f - 1] = std::make_unique<Finger>(od, socket_client, f);
}

Finger& Hand::finger(int finger_id) const {
    if (finger_id < 1 || finger_id > GlobalConfig::FINGER_PER_HAND)
        throw std::out_of_range("finger_id must be between 1 and 5");
    return *fingers_[finger_id - 1];
}

Joint* Hand::find_joint(std::string_view key) const {
    const auto numbers = object_mapping::parse_joint_key(key);
    if (!numbers) return nullptr;
    // Neither index is checked here, so this relies on parse_joint_key accepting only existing
    // fingers and joints. "F2J3" leads to positions 1 and 2.
    return fingers_[numbers->finger - 1]->joints()[numbers->joint - 1].get();
}

void Hand::reset_fingers() {
    for (auto& f : fingers_) f->reset_joints();
}

// A bad id throws invalid_argument here but out_of_range in Finger::joint, which matters to
// callers that catch by type.
Joint& FingerAdapter::adapt_get_joint(int joint_id) const {
    if (joint_id < 1 || joint_id > GlobalConfig::JOINT_PER_FINGER)
        throw std::invalid_argument("joint_id must be between 1 and 4");
    return *finger_.joints()[joint_id - 1];
}
