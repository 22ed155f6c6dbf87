// The PDO position packet and the planner that cuts a move between two hand
// poses into small straight steps.
//
// Packet (86 bytes when each id is one byte), little-endian:
//   [0] RPDO id, [1] TPDO id, [2..81] twenty signed 32-bit joint positions
//   (kCountsPerTurn per turn, F1J1 ... F5J4), [82..85] time stamp in
//   microseconds. Positions and time stamp are reduced to their low 32 bits.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/hand_shape.h"

using PdoBytes = std::vector<std::uint8_t>;
using Pose = std::vector<std::int64_t>;

inline constexpr std::size_t kPoseJoints = kHandJoints;
inline constexpr std::size_t kPositionPacketSize = 86;

// The low 32 bits of the value as 4 little-endian bytes.
PdoBytes pack_int32_to_pdo_bytes(std::int64_t value);
// The ids as given, then the twenty positions and the time stamp.
// std::invalid_argument for a pose that does not hold 20 values.
PdoBytes pack_step_point_to_pdo(const Pose& positions, const PdoBytes& rpdo_id, const PdoBytes& tpdo_id,
                                std::uint64_t timestamp_us);
PdoBytes pack_trajectory_point_to_pdo(const Pose& positions, const PdoBytes& rpdo_id, const PdoBytes& tpdo_id,
                                      std::uint64_t timestamp_us);
// One packet per point, time stamps start + i * interval.
std::vector<PdoBytes> pack_trajectory_sequence_to_pdo(const std::vector<Pose>& points, const PdoBytes& rpdo_id,
                                                      const PdoBytes& tpdo_id, std::uint64_t start_timestamp_us,
                                                      std::uint64_t interval_us = 10000);

// One line of the payload log: each byte as two upper-case hex digits,
// separated by blanks, ended by "\n".
std::string payload_log_line(const PdoBytes& packet);
// The marker written after each action: FF FF and 84 zero bytes.
PdoBytes payload_marker_packet();

class PointsPlanner {
public:
    static constexpr double kFixedPointScale = kCountsPerDegree;

    explicit PointsPlanner(double step_angle_deg = 0.1) : step_angle_deg(step_angle_deg) {}

    void set_step_angle(double degrees) { step_angle_deg = degrees; }
    double deg_to_fixed_point(double degrees) const;  // cut toward zero
    double fixed_point_to_deg(std::int64_t counts) const;
    // Euclidean distance in degrees over the 20 joints.
    double calculate_distance(const Pose& start, const Pose& end) const;
    // steps + 1 points from start to end (the start alone when the distance
    // is 0). std::invalid_argument "start and end must be 20 int32_t values".
    std::vector<Pose> plan_trajectory(const Pose& start, const Pose& end) const;
    // The plan without its first point; logs "trajectory steps number: {n}".
    std::vector<Pose> get_step_points(const Pose& start, const Pose& end) const;
    // At most max_steps + 1 evenly spaced points of the plan (max_steps > 0).
    std::vector<Pose> plan_trajectory_with_max_steps(const Pose& start, const Pose& end, int max_steps) const;
    static bool validate_trajectory(const std::vector<Pose>& points);
    nlohmann::ordered_json get_trajectory_info(const Pose& start, const Pose& end) const;

    double step_angle_deg;
    double fixed_point_scale = kFixedPointScale;
};
