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
};
