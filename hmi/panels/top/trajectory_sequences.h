// The motions of the top panel's trajectory dialog and glove pose as lists of
// trajectory files: which files each mode plays, in which order and with
// which step angle, and the combined, renumbered list of their actions.
//
// Any thread; nothing here keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "panels/top/trajectory_files.h"

class UserConfig;

// The single trajectory's finger choice (at most one is set; none plays the
// index finger's pinch).
struct FingerChoice {
    bool index = false;
    bool middle = false;
    bool ring = false;
    bool pinky = false;
};

// The files of one mode, in playing order, and its step angle in degrees.
struct SequencePlan {
    std::vector<std::string> files;
    double step_angle_deg = 1.0;
};

// "full", "single" or "glove" (with the handedness the main board reported:
// "Left" or "Right"). std::invalid_argument for a glove pose without a known
// handedness and for any other mode.
SequencePlan trajectory_sequence_plan(const std::string& mode, const FingerChoice& fingers,
                                      const std::optional<std::string>& handedness);

// Finds and loads every file in order and numbers the actions 0, 1, 2, ...
// across the whole sequence (logging each file and action as it is added).
// Throws what the search and the loader throw.
std::vector<TrajectoryAction> load_trajectory_sequence(const std::vector<std::string>& files,
                                                       const ResourceLayout& layout);

// The RPDO id byte of the position packets: `comm` `rpdo_id_csp`;
// std::out_of_range when it is no byte, ConfigError when it is missing.
std::uint8_t rpdo_id_byte(const UserConfig& config);
