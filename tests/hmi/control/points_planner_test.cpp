// The planner's steps, the 86-byte position packet and the payload log lines.
#include <gtest/gtest.h>

#include <cmath>

#include "control/points_planner.h"
#include "recording_transport.h"

namespace {

// Checks how a motion between two 20-joint poses becomes intermediate poses, how a pose is packed
// into bytes, and how those bytes are printed as a log line. Positions are fixed-point integers in
// which 2147483647 equals 360 degrees. The planner tests build poses from all zeros and move one
// joint, so the expected counts and values can be worked out by hand.
Pose zeros() { return Pose(20, 0); }

TEST(PointsPlanner, WorkedExampleDownToEachCount) {
    ops_test::install_recording_logger();
    PointsPlanner planner(1.0);
    Pose end = zeros();
    // 10 / 360 * 2147483647 is 59652323.53, and dropping the fraction leaves the distance just
    // under 10 degrees. Rounding up at 1 degree per step then gives 10 steps, or 11 points with
    // the start.
    end[6] = 59652323;  // 10 degrees
    EXPECT_NEAR(planner.calculate_distance(zeros(), end), 10.0, 1e-6);
    EXPECT_LT(planner.calculate_distance(zeros(), end), 10.0);
    const auto plan = planner.plan_trajectory(zeros(), end);
    ASSERT_EQ(plan.size(), 11u);
    const auto steps = planner.get_step_points(zeros(), end);
    // The start pose is left out, and each value is cut, not rounded: step 2 is 11930464.6 and
    // must give 11930464.
    const std::vector<std::int64_t> expected = {5965232,  11930464, 17895696, 23860929, 29826161,
                                                35791393, 41756626, 47721858, 53687090, 59652323};
    ASSERT_EQ(steps.size(), expected.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i][6], expected[i]) << "step " << i;
        for (std::size_t j = 0; j < 20; ++j) {
            if (j != 6) {
                EXPECT_EQ(steps[i][j], 0);
            }
        }
    }
}

TEST(PointsPlanner, SamePoseGivesNoSteps) {
    PointsPlanner planner(1.0);
    Pose p = zeros();
    p[3] = 123456;
    const auto plan = planner.plan_trajectory(p, p);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0], p);
    EXPECT_TRUE(planner.get_step_points(p, p).empty());
}

TEST(PointsPlanner, StepsFollowTheStepAngleAndTheErrors) {
    PointsPlanner planner;  // 0.1 degrees
    EXPECT_DOUBLE_EQ(planner.step_angle_deg, 0.1);
    Pose end = zeros();
    end[0] = static_cast<std::int64_t>(planner.deg_to_fixed_point(1.05));
    EXPECT_EQ(planner.plan_trajectory(zeros(), end).size(), 12u);  // ceil(10.5) + 1
    planner.set_step_angle(4.0);
    // A step angle larger than the 1.05 degree move still yields one step, so the plan is just
    // start and end.
    EXPECT_EQ(planner.plan_trajectory(zeros(), end).size(), 2u);
    EXPECT_DOUBLE_EQ(planner.fixed_point_to_deg(2147483647), 360.0);
    try {
        planner.plan_trajectory(Pose(19, 0), zeros());
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "start and end must be 20 int32_t values");
    }
    // The unused extras.
    planner.set_step_angle(0.1);
    // The limit counts steps, not points: 3 steps plus the start make 4 poses, and the last must
    // still be the full plan's target.
    const auto few = planner.plan_trajectory_with_max_steps(zeros(), end, 3);
    ASSERT_EQ(few.size(), 4u);
    EXPECT_EQ(few.back(), planner.plan_trajectory(zeros(), end).back());
    EXPECT_TRUE(PointsPlanner::validate_trajectory(few));
    EXPECT_FALSE(PointsPlanner::validate_trajectory({}));
    const auto info = planner.get_trajectory_info(zeros(), end);
    EXPECT_EQ(info["num_points"], 12);
    EXPECT_EQ(info["num_steps"], 11);
}

TEST(PositionPacket, BytesAndWrapping) {
    Pose p = zeros();
    p[0] = 1;
    p[1] = -1;
    p[19] = 0x1'2345'6789LL;  // wraps to its low 32 bits
    // The time stamp also keeps its low 32 bits, so 0x100000010 is sent as 0x10.
    const auto packet = pack_step_point_to_pdo(p, {0x21}, {0x00}, 0x1'0000'0010ULL);
    ASSERT_EQ(packet.size(), 86u);
    EXPECT_EQ(packet[0], 0x21);
    EXPECT_EQ(packet[1], 0x00);
    EXPECT_EQ((PdoBytes(packet.begin() + 2, packet.begin() + 6)), (PdoBytes{1, 0, 0, 0}));
    EXPECT_EQ((PdoBytes(packet.begin() + 6, packet.begin() + 10)), (PdoBytes{0xFF, 0xFF, 0xFF, 0xFF}));
    // Joint 19 starts at 2 + 19 * 4 = 78, low byte first; the time stamp fills the last four
    // bytes.
    EXPECT_EQ((PdoBytes(packet.begin() + 78, packet.begin() + 82)), (PdoBytes{0x89, 0x67, 0x45, 0x23}));
    EXPECT_EQ((PdoBytes(packet.begin() + 82, packet.end())), (PdoBytes{0x10, 0, 0, 0}));
    EXPECT_EQ(pack_int32_to_pdo_bytes(-2), (PdoBytes{0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_THROW(pack_step_point_to_pdo(Pose(3, 0), {1}, {0}, 0), std::invalid_argument);

    const auto seq = pack_trajectory_sequence_to_pdo({p, p, p}, {1}, {0}, 500);
    ASSERT_EQ(seq.size(), 3u);
    // Time stamps advance by 10000 per pose, so the third is 20500 (0x5014), whose low byte is
    // 0x14.
    EXPECT_EQ(seq[2][82], static_cast<std::uint8_t>((500 + 20000) & 0xFF));
    EXPECT_EQ(pack_trajectory_point_to_pdo(p, {1}, {0}, 7), pack_step_point_to_pdo(p, {1}, {0}, 7));
}

TEST(PayloadLog, PacketAndMarkerLines) {
    const auto line = payload_log_line(pack_step_point_to_pdo(zeros(), {0x21}, {0x00}, 0));
    EXPECT_EQ(line.substr(0, 6), "21 00 ");
    // Each byte takes two digits plus a separator, and the newline replaces the last separator.
    EXPECT_EQ(line.size(), 86u * 3);
    EXPECT_EQ(line.back(), '\n');
    std::string marker = "FF FF";
    for (int i = 0; i < 84; ++i) marker += " 00";
    EXPECT_EQ(payload_log_line(payload_marker_packet()), marker + "\n");
    EXPECT_EQ(payload_log_line({0xAB, 0x0C}), "AB 0C\n");
}

}  // namespace
