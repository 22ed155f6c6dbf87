// What the finger panel offers the other windows of its widget registry
// (`finger_controls`): the widget registered under "{joint}_{suffix}"
// ("F1J1_target_pos"), found by key. GUI thread.
#pragma once

#include <string>

class QWidget;

class FingerControls {
public:
    virtual ~FingerControls() = default;

    // The widget registered under `key`, or null.
    virtual QWidget* registered_control(const std::string& key) const = 0;
    // The value label of the joint's ("F1J1") firmware line, which the top
    // panel's manager hides while the main board's firmware is not known and
    // shows for a board without a system version; null when the panel has
    // none.
    virtual QWidget* firmware_value_label(const std::string& joint) const = 0;
};
