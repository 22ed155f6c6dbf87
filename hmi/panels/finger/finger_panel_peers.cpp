// What the finger panel offers the other windows: the write verification's
// view of it (adapter, controller, device names, progress into the joint's
// display field, the factory reset's second stage), its registry, the soft
// limits for the calibration window, and the top panel's refresh start and
// stop and the engineering view. GUI thread.
#include "panels/finger/finger_panel.h"

#include <QLineEdit>
#include <QTimer>

#include "driver/hand.h"
#include "driver/hand_shape.h"
#include "driver/object_dictionary_adapter.h"
#include "driver/socket_client.h"
#include "panels/common/widgets/widget_updates.h"

// The manager keeps ownership, so the pointer is valid only while the manager lives; it is null
// while the panel has no manager.
ObjectDictionaryAdapter* FingerPanel::od_adapter() { return manager_ ? manager_->od_adapter.get() : nullptr; }

EnhancedBaseController* FingerPanel::controller() { return manager_ ? manager_->controller.get() : nullptr; }

std::string FingerPanel::hand_dev_name() { return hand ? hand->dev_name() : std::string(); }

// An empty optional means there is no client at all, which callers can tell apart from whatever
// name an existing client reports.
std::optional<std::string> FingerPanel::client_device_name() {
    if (!client) return std::nullopt;
    return client->device_name();
}

QLineEdit* FingerPanel::finger_control(const std::string& key) { return control<QLineEdit>(key); }

// Progress replaces the field's text; a joint and field pair with no line edit in the registry is
// ignored.
void FingerPanel::show_progress(const std::string& joint, const std::string& field, const std::string& text) {
    if (QLineEdit* input = finger_control(control_key(joint, field))) input->setText(QString::fromStdString(text));
}

void FingerPanel::joint_factory_reset_confirmed(const std::string& device_name, const std::string& joint) {
    if (handler_) handler_->on_motor_factory_reset_success_callback(device_name, joint);
}

// The manager must exist here. The reference is to its live map, so later status passes change
// what the caller sees, and an entry without a value is a limit not read yet.
const JointSoftLimits::Bounds& FingerPanel::min_positions() const { return manager_->min_pos; }
const JointSoftLimits::Bounds& FingerPanel::max_positions() const { return manager_->max_pos; }
// Stores the count for the joint, replacing an earlier one; the handler must already exist.
void FingerPanel::set_cw_limit(const std::string& joint, std::int64_t count) { handler_->cw_limit[joint] = count; }
void FingerPanel::set_ccw_limit(const std::string& joint, std::int64_t count) { handler_->ccw_limit[joint] = count; }

namespace {

// Looks up with find, not operator[], so that asking never adds an entry: a joint with no stored
// limit gives nothing, while a stored 0 comes back as 0.
std::optional<std::int64_t> limit_in(const std::map<std::string, std::int64_t>& limits, const std::string& joint) {
    const auto it = limits.find(joint);
    if (it == limits.end()) return std::nullopt;
    return it->second;
}

}  // namespace

std::optional<std::int64_t> FingerPanel::cw_limit_of(const std::string& joint) const {
    return limit_in(handler_->cw_limit, joint);
}

std::optional<std::int64_t> FingerPanel::ccw_limit_of(const std::string& joint) const {
    return limit_in(handler_->ccw_limit, joint);
}

// Restarts just the two 100 ms timers; the three 1000 ms timers are not touched by start or stop.
void FingerPanel::start_refresh() {
    if (!manager_) return;
    manager_->status_timer->start();
    manager_->slider_timer->start();
}

void FingerPanel::stop_refresh() {
    if (!manager_) return;
    manager_->status_timer->stop();
    manager_->slider_timer->stop();
    // With the timers stopped no further tick would redraw the frames, so each pass runs once more
    // by hand; otherwise the last live readings would stay on screen.
    manager_->update_all_status();
    manager_->update_slider_value();
}

QWidget* FingerPanel::firmware_value_label(const std::string& joint) const {
    return control<QWidget>(control_key(joint, "status_" + std::to_string(motor_firmware_line)));
}

void FingerPanel::show_engineering_view(bool engineering) {
    // Both counts start at 1 to match the registry keys, F1J1 to F5J4.
    for (int f = 1; f <= GlobalConfig::FINGER_PER_HAND; ++f) {
        for (int j = 1; j <= GlobalConfig::JOINT_PER_FINGER; ++j) {
            const std::string joint = joint_key(f, j);
            for (const auto& row : control_rows()) {
                // Rows of other views keep their visibility in both modes.
                if (row.view != FingerView::Engineering) continue;
                // A widget the panel does not have is skipped.
                set_shown_if_changed(control<QWidget>(control_key(joint, row.suffix)), engineering);
            }
        }
    }
}
