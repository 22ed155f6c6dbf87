/*
 * Cuts a straight joint-space move between two 20-joint poses into small steps, and turns poses
 * into PDO packets and log text. plan_trajectory does the planning: get_step_points,
 * plan_trajectory_with_max_steps and get_trajectory_info start from its full plan and trim, thin
 * or summarise it. The packing functions are separate and take a pose as it is, so a caller joins
 * the two halves by passing planned points on. Poses stay in counts; degrees are used inside the
 * planner for distance and interpolation.
 */
#include "control/points_planner.h"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

#include "foundation/global_config.h"

PdoBytes pack_int32_to_pdo_bytes(std::int64_t value) {
    // Going through the unsigned type makes the cut to 32 bits well defined for negative values:
    // -2 becomes 0xFFFFFFFE and leaves as FE FF FF FF. A value outside 32 bits wraps without an
    // error.
    const auto v = static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) & 0xFFFFFFFFu);
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

PdoBytes pack_step_point_to_pdo(const Pose& positions, const PdoBytes& rpdo_id, const PdoBytes& tpdo_id,
                                std::uint64_t timestamp_us) {
    // The pose length is checked, the id lengths are not: an id of two bytes moves everything
    // behind it by one. One-byte ids give 1 + 1 + 4 * 20 + 4 = 86 bytes.
    if (positions.size() != kPoseJoints)
        throw std::invalid_argument(fmt::format("expected 20 positions, got {}", positions.size()));
    PdoBytes out;
    out.reserve(rpdo_id.size() + tpdo_id.size() + 4 * kPoseJoints + 4);
    out.insert(out.end(), rpdo_id.begin(), rpdo_id.end());
    out.insert(out.end(), tpdo_id.begin(), tpdo_id.end());
    for (const auto p : positions) {
        const auto b = pack_int32_to_pdo_bytes(p);
        out.insert(out.end(), b.begin(), b.end());
    }
    // Wraps to 0 after 2^32 microseconds, about 71.6 minutes.
    const auto t = pack_int32_to_pdo_bytes(static_cast<std::int64_t>(timestamp_us & 0xFFFFFFFFu));
    out.insert(out.end(), t.begin(), t.end());
    return out;
}

PdoBytes pack_trajectory_point_to_pdo(const Pose& positions, const PdoBytes& rpdo_id, const PdoBytes& tpdo_id,
                                      std::uint64_t timestamp_us) {
    return pack_step_point_to_pdo(positions, rpdo_id, tpdo_id, timestamp_us);
}

std::vector<PdoBytes> pack_trajectory_sequence_to_pdo(const std::vector<Pose>& points, const PdoBytes& rpdo_id,
                                                      const PdoBytes& tpdo_id, std::uint64_t start_timestamp_us,
                                                      std::uint64_t interval_us) {
    std::vector<PdoBytes> out;
    out.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i)
        out.push_back(pack_step_point_to_pdo(points[i], rpdo_id, tpdo_id, start_timestamp_us + i * interval_us));
    return out;
}

std::string payload_log_line(const PdoBytes& packet) {
    std::string line;
    line.reserve(packet.size() * 3);
    for (std::size_t i = 0; i < packet.size(); ++i) {
        // A blank goes before each byte but the first; with the final newline that makes the 3
        // characters per byte reserved above.
        if (i) line += ' ';
        line += fmt::format("{:02X}", packet[i]);
    }
    line += '\n';
    return line;
}

PdoBytes payload_marker_packet() {
    PdoBytes p(kPositionPacketSize, 0);
    p[0] = 0xFF;
    p[1] = 0xFF;
    return p;
}

double PointsPlanner::deg_to_fixed_point(double degrees) const { return std::trunc(degrees * fixed_point_scale); }

double PointsPlanner::fixed_point_to_deg(std::int64_t counts) const {
    return static_cast<double>(counts) / fixed_point_scale;
}

namespace {
void check_poses(const Pose& start, const Pose& end) {
    if (start.size() != kPoseJoints || end.size() != kPoseJoints)
        throw std::invalid_argument("start and end must be 20 int32_t values");
}
}  // namespace

double PointsPlanner::calculate_distance(const Pose& start, const Pose& end) const {
    check_poses(start, end);
    double sum = 0.0;
    for (std::size_t i = 0; i < kPoseJoints; ++i) {
        // Converted before subtracting, so the difference of two far-apart counts cannot overflow
        // the integer type.
        const double d = fixed_point_to_deg(end[i]) - fixed_point_to_deg(start[i]);
        sum += d * d;
    }
    return std::sqrt(sum);
}

std::vector<Pose> PointsPlanner::plan_trajectory(const Pose& start, const Pose& end) const {
    check_poses(start, end);
    const double distance = calculate_distance(start, end);
    // Written as a negation so that NaN is refused along with zero and negative angles.
    if (!(step_angle_deg > 0.0)) throw std::invalid_argument("step angle must be positive");
    // Rounded up to keep steps within the set angle: 5 degrees at a step of 2 give 2.5, hence 3
    // steps of about 1.67 degrees and 4 points.
    const auto steps = static_cast<std::int64_t>(std::ceil(distance / step_angle_deg));
    // Equal poses end here, which also keeps the division by steps below from being 0 / 0.
    if (steps <= 0) return {start};
    std::vector<double> s(kPoseJoints), e(kPoseJoints);
    for (std::size_t j = 0; j < kPoseJoints; ++j) {
        s[j] = fixed_point_to_deg(start[j]);
        e[j] = fixed_point_to_deg(end[j]);
    }
    std::vector<Pose> plan;
    plan.reserve(static_cast<std::size_t>(steps) + 1);
    for (std::int64_t i = 0; i <= steps; ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(steps);
        Pose p(kPoseJoints);
        for (std::size_t j = 0; j < kPoseJoints; ++j) {
            // One t for the whole pose makes the joints start and arrive together.
            const double deg = s[j] + t * (e[j] - s[j]);
            p[j] = static_cast<std::int64_t>(deg_to_fixed_point(deg));
        }
        plan.push_back(std::move(p));
    }
    return plan;
}

std::vector<Pose> PointsPlanner::get_step_points(const Pose& start, const Pose& end) const {
    auto plan = plan_trajectory(start, end);
    global_config().logger()->info(fmt::format("trajectory steps number: {}", plan.size()));
    if (plan.size() <= 1) return {};
    plan.erase(plan.begin());
    return plan;
}

std::vector<Pose> PointsPlanner::plan_trajectory_with_max_steps(const Pose& start, const Pose& end,
                                                                int max_steps) const {
    auto plan = plan_trajectory(start, end);
    // A limit of zero or less means no thinning.
    if (max_steps <= 0 || plan.size() <= static_cast<std::size_t>(max_steps) + 1) return plan;
    const double last = static_cast<double>(plan.size() - 1);
    std::vector<Pose> out;
    out.reserve(static_cast<std::size_t>(max_steps) + 1);
    for (int k = 0; k <= max_steps; ++k) {
        // Picks plan indices by cutting last * k / max_steps: for 11 points and 4 steps 0, 2, 5,
        // 7, 10. The last k lands on the end point, and since last exceeds max_steps here no index
        // repeats.
        const double at = last * static_cast<double>(k) / static_cast<double>(max_steps);
        out.push_back(plan[static_cast<std::size_t>(at)]);
    }
    return out;
}

bool PointsPlanner::validate_trajectory(const std::vector<Pose>& points) {
    if (points.empty()) return false;
    for (const auto& p : points)
        if (p.size() != kPoseJoints) return false;
    return true;
}

nlohmann::ordered_json PointsPlanner::get_trajectory_info(const Pose& start, const Pose& end) const {
    const auto plan = plan_trajectory(start, end);
    nlohmann::ordered_json info;
    info["total_distance_deg"] = calculate_distance(start, end);
    info["step_angle_deg"] = step_angle_deg;
    // Cannot wrap below zero: a plan holds at least the start.
    info["num_steps"] = plan.size() - 1;
    info["num_points"] = plan.size();
    info["start_point"] = plan.front();
    info["end_point"] = plan.back();
    return info;
}
