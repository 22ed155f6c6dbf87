// The joints that a command or a write verification acts on, named as the
// axis panel and the whole-hand commands name them: (finger name, axis name)
// pairs such as ("index", "axis2"), and the joint key "F{f}J{j}" of each.
// Constants and pure functions: any thread.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

// (finger name, axis name), for example ("index", "axis2").
using SelectedAxis = std::pair<std::string, std::string>;

// Finger names to finger numbers: thumb 1, index 2, middle 3, ring 4, pinky 5.
const std::map<std::string, int>& default_finger_map();

// "F{finger}J{joint}" of a (finger name, "axis{j}") pair, j 1-4; throws
// std::invalid_argument for a finger name outside the map or another axis
// name.
std::string joint_key_of(const SelectedAxis& axis, const std::map<std::string, int>& finger_map = default_finger_map());

// The twenty joints in joint order, F1J1, F1J2, ..., F5J4:
// ("thumb", "axis1") ... ("pinky", "axis4").
const std::vector<SelectedAxis>& whole_hand_axes();
