// The hand's shape and its joint position unit, for every loop over the
// joints and every conversion of a position: fingers 1 to FINGER_PER_HAND,
// each with joints 1 to JOINT_PER_FINGER (both held by GlobalConfig), and the
// counts in which the hand gives a joint's position, set point and limits.
#pragma once

#include "foundation/global_config.h"

// The joints of the whole hand, F1J1 ... F5J4.
inline constexpr int kHandJoints = GlobalConfig::FINGER_PER_HAND * GlobalConfig::JOINT_PER_FINGER;

// The joint position unit: the firmware counts one turn (360 degrees) as
// 2147483647, the largest signed 32-bit count.
inline constexpr double kCountsPerTurn = 2147483647.0;
inline constexpr double kCountsPerDegree = kCountsPerTurn / 360.0;

// A joint's place in hand order (F1J1 = 0 ... F5J4 = 19): its slot in every
// table of the twenty joints and its bit in "Joints Connection Bitmap".
constexpr int joint_index(int finger, int joint) { return (finger - 1) * GlobalConfig::JOINT_PER_FINGER + (joint - 1); }
