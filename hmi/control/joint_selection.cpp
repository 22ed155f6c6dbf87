/*
 * Maps finger and axis names to joint keys and lists the whole hand's axes, using tables that are
 * built on first use and then shared by reference.
 */
#include "control/joint_selection.h"

#include <stdexcept>

#include "driver/hand_shape.h"
#include "driver/object_mapping.h"

const std::map<std::string, int>& default_finger_map() {
    static const std::map<std::string, int> map = {
        {"thumb", 1}, {"index", 2}, {"middle", 3}, {"ring", 4}, {"pinky", 5}};
    return map;
}

std::string joint_key_of(const SelectedAxis& axis, const std::map<std::string, int>& finger_map) {
    const auto finger = finger_map.find(axis.first);
    if (finger == finger_map.end()) throw std::invalid_argument("unknown finger name: " + axis.first);
    const std::string& a = axis.second;
    // The length check comes first, so a[4] exists; it also rejects "axis12", while the digit
    // range rejects "axis0" and "axis5".
    if (a.size() != 5 || a.compare(0, 4, "axis") != 0 || a[4] < '1' || a[4] > '4')
        throw std::invalid_argument("unknown axis name: " + a);
    return object_mapping::joint_key(finger->second, a[4] - '0');
}

const std::vector<SelectedAxis>& whole_hand_axes() {
    // The lambda runs once, on the first call; C++ makes that initialisation thread-safe.
    static const std::vector<SelectedAxis> axes = [] {
        std::vector<SelectedAxis> out;
        for (const char* finger : {"thumb", "index", "middle", "ring", "pinky"})
            for (int j = 1; j <= GlobalConfig::JOINT_PER_FINGER; ++j)
                out.emplace_back(finger, "axis" + std::to_string(j));
        return out;
    }();
    return axes;
}
