// The finger panel's data manager: keeps the twenty joint frames current.
//
// On the GUI thread its timers read the hand model (which the data-update
// thread fills from the cache) and the object-dictionary cache, and write
// the texts, colours, tooltips and enabled states of the frames' widgets,
// always through the panel's registry and only when a value changed. It logs
// joint warnings, position errors and motor errors, keeps the joints' travel
// limits for the calibration window (`min_pos`, `max_pos`) and owns what the
// handlers and the write verification share: a controller, a dictionary
// adapter and the panel's UniversalCallbackManager. It sends no requests:
// the top panel's status sweep asks for the values shown here, so a frame
// whose values the sweep no longer refreshes (disconnected, a silent hand, a
// joint the hand reports disconnected) takes the disconnected look instead.
//
// GUI thread only.
#pragma once

#include <QObject>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/global_config.h"

class QTimer;
class FingerPanel;
class SocketClient;
class ObjectDictionary;
class ObjectDictionaryAdapter;
class EnhancedBaseController;
class UniversalCallbackManager;
class UserConfig;
class Hand;
class Finger;
class Joint;

class FingerPanelManagers : public QObject {
    Q_OBJECT

public:
    // Builds the controller, the adapter and the verification manager over
    // `panel`, and creates and starts the five timers (their first ticks come
    // from the event loop, after the panel has filled its registry).
    FingerPanelManagers(std::shared_ptr<SocketClient> client, std::shared_ptr<ObjectDictionary> od,
                        std::shared_ptr<Hand> hand, FingerPanel* panel);
    ~FingerPanelManagers() override;

    // The hand model that later passes read.
    void set_hand(std::shared_ptr<Hand> hand);

    // fraction * (out_max - out_min) + out_min, truncated toward zero.
    static std::int64_t linear_map(double fraction, std::int64_t out_min, std::int64_t out_max);

    // The status key shown by the value label of each caption/value row
    // (rows 0 to 8; row 0 is the firmware version).
    static std::span<const char* const> status_row_keys();
    // A status value as the value labels show it: texts as they are (the
    // formatter's texts for a value not read yet in the window's language),
    // numbers as text, an unread value as "None", a missing key as "--".
    static QString status_text(const nlohmann::ordered_json& status, const char* key);

    // The passes (each runs inside its timer's guard; callable directly).
    void update_all_status();     // every 100 ms
    void update_slider_value();   // every 100 ms
    void monitor_motor_errors();  // every 1000 ms
    void log_error();             // every 1000 ms
    void check_pos_err();         // every 1000 ms

    // Fills one joint frame from its status record. A frame that is not live
    // (`live` false) shows every coloured value in the disconnected grey.
    void update_motor_status(int finger, int joint, const nlohmann::ordered_json& status, bool live = true);
    // The status record a frame shows: the joint's own while the hand
    // answers and the joint is connected, else only the status "DISCONN"
    // (the disconnected look: every reading "--", in grey).
    nlohmann::ordered_json shown_status(Joint& model, bool* live = nullptr) const;
    // Hands the driver words to the joint's motor-error label.
    void update_tooltip_driver_error(int finger, int joint, const nlohmann::ordered_json& status);
    // The texts of the motor error flags set in `code`, in bit order, in the
    // current language.
    std::vector<std::string> _parse_motor_error(std::uint64_t code) const;

    std::shared_ptr<SocketClient> client;
    std::shared_ptr<UserConfig> config;
    std::shared_ptr<ObjectDictionary> od;
    std::shared_ptr<Hand> hand;
    // The fingers of the hand given at construction; the handlers take their
    // joint models from here.
    std::array<Finger*, GlobalConfig::FINGER_PER_HAND> fingers{};
    std::unique_ptr<EnhancedBaseController> controller;
    std::shared_ptr<ObjectDictionaryAdapter> od_adapter;
    FingerPanel* panel;
    UniversalCallbackManager* callback_manager = nullptr;  // child of this object
    std::map<std::string, QObject*>& finger_controls;      // the panel's registry
    static constexpr int label_font_size = 12;

    // Joint key -> down / up travel limit as last shown, in position counts
    // (both +-2^30 while either limit reads 0); no value while not read.
    std::map<std::string, std::optional<std::int64_t>> min_pos;
    std::map<std::string, std::optional<std::int64_t>> max_pos;
    // Joint key -> whether its enable button offers to disable the joint, as
    // its caption shows it: set by each status pass (running: disable), and
    // back to enable by the language switch, which relabels every caption
    // "enable". A press does what the button offers (absent: enable).
    std::map<std::string, bool> offers_disable;

    double position_error_threshold_angle = 25;  // degrees
    std::int64_t last_joints_warning_bitmap = 0;
    std::int64_t last_joints_pre_error_bitmap = 0;
    // "{joint}_motor_error" -> last code handled (-1: not seen, -2: language changed).
    std::map<std::string, std::int64_t> last_motor_errors;
    std::string last_language;

    // Whether the hand's values are live (connected, answering); replaceable
    // for tests. Values that are not are never shown as if they were.
    std::function<bool()> answers_live;

    QTimer* status_timer = nullptr;               // 100 ms; started on connect, stopped on disconnect
    QTimer* check_pos_err_timer = nullptr;        // 1000 ms
    QTimer* log_error_timer = nullptr;            // 1000 ms
    QTimer* slider_timer = nullptr;               // 100 ms; started on connect, stopped on disconnect
    QTimer* motor_error_monitor_timer = nullptr;  // 1000 ms

private:
    QTimer* start_timer(int interval_ms, void (FingerPanelManagers::*pass)());
    // The hand answers and the joint is connected.
    bool joint_live(const Joint& model) const;
    // Runs `visit(finger, joint, model, status)` for F1J1 to F5J4 in order,
    // with a freshly formatted status of each joint.
    template <class Visit>
    void for_each_joint(Visit&& visit);
    double position_error_threshold() const;
    std::shared_ptr<Hand> initial_hand_;  // keeps the construction hand's fingers alive
};
