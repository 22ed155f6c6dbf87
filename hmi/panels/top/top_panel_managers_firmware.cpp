// The firmware check of the top panel's manager: after every connect, once
// every joint has reported its firmware version, the versions are logged and
// all joints switch to the RT_FCL control mode when every one is new enough.
#include "panels/top/top_panel_managers.h"

#include <QTimer>

#include <fmt/format.h>

#include "control/enhanced_base_controller.h"
#include "control/joint_formatter.h"
#include "control/joint_commands.h"
#include "control/universal_callback_manager.h"
#include "driver/firmware_words.h"
#include "driver/hand.h"
#include "driver/hand_shape.h"
#include "panels/common/slots/panel_log.h"

// Decides whether the whole hand may use the RT_FCL mode, and switches it if so. The timer pass
// collects one version text per joint, has each judged by the version test, and combines the
// results so that a single failing joint keeps all joints from switching. A tick that meets a
// joint without a version gives up and leaves the earlier verdict in place. Once every joint has
// answered, the pass logs the versions, sends the mode commands if allowed, hands their
// verification to the callback manager and stops its own timer.
bool joint_firmware_supports_rt_fcl(const std::string& version_text, bool* parsed) {
    const auto version = is_plain_firmware_version(version_text) ? parse_firmware_version(version_text) : std::nullopt;
    if (parsed) *parsed = version.has_value();
    return version && *version >= FirmwareVersion{6, 4, 0, "L"};
}

// Firmware check, every second from connect until every joint has reported.
void TopPanelManagers::update_firmware_log() {
    bool verdict = true;
    std::vector<std::string> versions;
    for (const auto& finger : hand->fingers()) {
        for (const auto& joint : finger->joints()) {
            const JointValue word = joint->get("firmware_version");
            // Leaves the timer running and drops the versions gathered so far, so the next tick
            // starts again from the first joint and logs the earlier ones once more.
            if (!word) return;  // not reported yet: the next tick tries again
            JointFormatter formatter(*joint);
            formatter.format_firmware_version(word);
            const std::string& version = formatter.motor_firmware_version;
            versions.push_back(version);
            bool parsed = false;
            // A text that does not parse also gives false, so one unreadable version blocks the
            // switch just as an old one does.
            const bool ok = joint_firmware_supports_rt_fcl(version, &parsed);
            if (!parsed) hmi_log()->warning("Cannot parse firmware version: " + version);
            hmi_log()->debug(fmt::format("Checking motor firmware version {} (original: {}): {}", version,
                                         word->as_int(), ok ? "OK" : "TOO OLD"));
            // The loop goes on after a failure, so that each joint is logged and the list below is
            // complete.
            if (!ok) {
                verdict = false;
                hmi_log()->debug(
                    fmt::format("Disabling RT_POS_FCL mode: motor firmware version {} < 6.4.0-L", version));
            }
        }
    }
    // Every joint has reported: only now does the verdict change.
    should_use_rt_pos_fcl = verdict;

    // The initial text "version" marks a system version that has not been read; the main board's
    // firmware version and the joints' versions are logged instead.
    if (system_firmware_version != "version") {
        hmi_log()->info("System Version: " + system_firmware_version);
    } else {
        hmi_log()->info("Spinal Firmware Version: " + spinal_firmware_version);
        constexpr std::size_t fingers = GlobalConfig::FINGER_PER_HAND;
        constexpr std::size_t joints_per_finger = GlobalConfig::JOINT_PER_FINGER;
        for (std::size_t f = 0; f < fingers; ++f) {
            std::string line = fmt::format("4 Joints in Finger {} Firmware Versions:", f + 1);
            // The versions lie in one flat list, finger after finger: with four joints per finger,
            // the second finger (f = 1) takes entries 4 to 7. The size check ends the line early
            // when the hand has fewer joints.
            for (std::size_t j = 0; j < joints_per_finger && f * joints_per_finger + j < versions.size(); ++j)
                line += " " + versions[f * joints_per_finger + j];
            hmi_log()->info(line);
        }
    }

    if (should_use_rt_pos_fcl) {
        hmi_log()->debug("All motor firmware versions >= 6.4.0-L, setting all joints to RT_POS_FCL mode");
        const std::string& device = hand->dev_name();
        const JointCommand& rt_fcl = joint_command(joint_command_type::switch_to_rt_pos_fcl_mode);
        for (const auto& axis : whole_hand_axes()) {
            const std::string joint = joint_key_of(axis);
            rt_fcl.send_to(*controller, device, joint);
            hmi_log()->debug("Set " + joint + " to RT_POS_FCL mode");
        }
        // One verification covers all axes and starts after the last command has been sent.
        // Without a manager the commands have still gone out; only the check is missing.
        if (callback_manager) {
            callback_manager->start_operation(rt_fcl.type, rt_fcl.verify_axes(whole_hand_axes()));
        } else {
            hmi_log()->warning("callback_manager not available, cannot verify mode switch");
        }
    } else {
        hmi_log()->debug("Some motor firmware versions < 6.4.0-L, not using RT_POS_FCL mode");
    }
    // Reached with either verdict, so the check ends after one complete pass until the timer is
    // started again.
    firmware_log_timer->stop();
}
