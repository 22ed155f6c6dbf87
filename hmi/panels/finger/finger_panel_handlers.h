// The finger panel's slots: each acts on one joint. It checks the user's
// input, sends one controller command through the data manager's controller
// and, for most commands, starts a write verification that reads the entry
// back and re-sends the command until it matches. Also keeps the per-joint
// soft limits of the position slider, which the calibration window writes,
// and finishes a single joint's factory reset once its first stage reads
// back. While the HMI is not connected every command is refused at once,
// before its question or value check ("not connected", signal_connect).
//
// GUI thread only.
#pragma once

#include <QObject>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "control/universal_callback_manager.h"
#include "foundation/global_config.h"

class FingerPanel;
class FingerPanelManagers;
struct JointCommand;
class EnhancedBaseController;
class Finger;
class Joint;

class FingerPanelHandlers : public QObject {
    Q_OBJECT

public:
    // Takes its members from the manager and connects the panel's signals.
    FingerPanelHandlers(FingerPanelManagers* manager, FingerPanel* panel);

    // Connects the panel's fourteen signals to the slots below, each behind
    // the panel's connection (FingerPanel::hand_connection).
    void signal_connect();

    // Slots: (device name, joint key[, value]); the device name goes
    // unchanged into the controller command.
    void on_motor_enable_disable_switch(const std::string& dev_name, const std::string& joint_name);
    // 0-100 % of the joint's travel (or of its soft limits); sends only
    // while the joint runs.
    void on_slider_changed(const std::string& dev_name, const std::string& joint_name, int value);
    // One slider step (1 % of the same span) up (direction 1) or down (-1)
    // from the joint's position, never past the span's end; sends only while
    // the joint runs, and nothing when the joint is at or beyond that end.
    void on_slider_stepped(const std::string& dev_name, const std::string& joint_name, int direction);
    // The slider's 0 % and 100 % ends in position counts: the soft limits
    // where set, else the travel limits as read from the hand; none while an
    // end is not known.
    struct SliderEnds {
        std::int64_t low;
        std::int64_t high;
    };
    std::optional<SliderEnds> slider_ends(const std::string& joint_name) const;
    // Where the joint is on its slider, in per cent of the span (below 0 or
    // above 100 outside it); none while the ends are not known or equal.
    std::optional<double> slider_percent(const std::string& joint_name) const;
    void on_slider_clicked(const std::string& dev_name, const std::string& joint_name);
    void on_motor_reset_errorcode(const std::string& dev_name, const std::string& joint_name);
    // A level 0-11.
    void on_sine_test(const std::string& dev_name, const std::string& joint_name, const std::string& text);
    // First stage of a factory reset: writes 0; the second follows the read-back.
    void on_motor_factory_reset(const std::string& dev_name, const std::string& joint_name);
    void on_motor_soft_reset(const std::string& dev_name, const std::string& joint_name);
    // Amperes 0.0-3.5, written in milliamperes.
    void on_tl_iq_limit(const std::string& dev_name, const std::string& joint_name, const std::string& text);
    void on_openloop_cw_pressed(const std::string& dev_name, const std::string& joint_name);
    void on_openloop_ccw_pressed(const std::string& dev_name, const std::string& joint_name);
    void on_openloop_released(const std::string& dev_name, const std::string& joint_name);
    void on_motor_set_origin_control(const std::string& dev_name, const std::string& joint_name);
    void on_motor_reset_origin_control(const std::string& dev_name, const std::string& joint_name);

    // Called from the write verification's check, through the panel, once
    // the first stage has read back 0. The choice box is opened from the
    // event loop right after, not inside the check, so no verification waits
    // on the user.
    void on_motor_factory_reset_success_callback(const std::string& dev_name, const std::string& joint_name);
    // The second stage: asks which reset to perform (1 part parameters only,
    // 5 save the user parameters, or cancel) and writes and verifies it.
    void choose_factory_reset(const std::string& dev_name, const std::string& joint_name);

    FingerPanelManagers* manager;
    FingerPanel* panel;
    UniversalCallbackManager* callback_manager;
    EnhancedBaseController* controller;
    std::array<Finger*, GlobalConfig::FINGER_PER_HAND> fingers;

    // Joint key -> position count that replaces the joint's down limit (the
    // slider's 0 % end) / up limit (its 100 % end). Written by the
    // calibration window; never removed.
    std::map<std::string, std::int64_t> cw_limit;
    std::map<std::string, std::int64_t> ccw_limit;

    // One of the two origin commands: the question asked first, the log
    // line's start and the verification's type (whose row writes the value).
    struct OriginCommand {
        const char* question_key;
        const char* log_text;
        std::string_view operation_type;
    };

private:
    // Asks, then writes and verifies an origin command.
    void origin_control(const std::string& dev_name, const std::string& joint_name, const OriginCommand& command);
    // The joint model of a key "F{f}J{j}"; std::invalid_argument otherwise.
    Joint& joint_of(const std::string& joint_name) const;
    // A joint command's write to the joint, and the verification of it that
    // follows (the log line of a slot goes between the two).
    void send(const JointCommand& command, const std::string& dev_name, const std::string& joint_name,
              std::optional<std::int64_t> value = std::nullopt);
    void verify(const JointCommand& command, const std::string& joint_name,
                std::optional<std::int64_t> value = std::nullopt, bool callback_enable = false);
    // Writes and verifies an open-loop drag value (0 stop, 1 CW, 2 CCW).
    void open_loop_drag(const std::string& dev_name, const std::string& joint_name, std::int64_t value);
};
