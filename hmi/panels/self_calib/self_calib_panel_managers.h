// The self-calibration window's data manager: the refresh that, while it is
// on, asks for the main board's calibration-state entries and rewrites both
// text areas, the progress bar and the start button's text from the cache.
//
// The refresh runs every 5 ms. Entry names are looked up in the dictionary
// once each: the main-board calibration entries are not in the device
// description, and a lookup that logged its miss at every tick would fill the
// log (and, at its size limit, stop all logging) within seconds; a missing
// name is logged once.
//
// A joint value that is not live (no cached value, a hand that does not
// answer, a joint reported disconnected) reads "--", and while the hand does
// not answer, or once the refresh has stopped, both areas are grey: nothing
// the hand did not say, or no longer says, passes for a fact. GUI thread.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "driver/object_dictionary.h"

class QTimer;
class SocketClient;
class ObjectDictionaryAdapter;
class EnhancedBaseController;
class Hand;
class SelfCalibPanelUI;

class SelfCalibPanelManagers : public QObject {
    Q_OBJECT

public:
    static constexpr int kDefaultRefreshMs = 5;

    SelfCalibPanelManagers(SelfCalibPanelUI* ui, std::shared_ptr<SocketClient> client, std::shared_ptr<Hand> hand);
    ~SelfCalibPanelManagers() override;

    // Turns the refresh on at the interval and logs it.
    void start_auto_refresh(int interval_ms = kDefaultRefreshMs);
    // Turns the refresh off; the disconnect and the close call it. The
    // areas then take the not-live look and the joints' values read "--".
    void stop_auto_refresh();
    void on_finger_selected(const QString& finger);
    // One refresh pass; nothing while the refresh is off.
    void refresh_calib_data();

    // The cached value of an entry by its name; none for a name that the
    // dictionary lacks (logged the first time only) or an entry not read yet.
    std::optional<OdValue> read_value(const std::string& name);

    // Texts of the refresh, also used by the tests.
    static std::string joint_text(const std::optional<OdValue>& index);
    static std::string state_text(const std::optional<OdValue>& state);
    static std::string event_text(const std::optional<OdValue>& event);
    static std::string limit_calib_text(const std::optional<OdValue>& state);
    static std::string cogging_calib_text(const std::optional<OdValue>& state);
    static std::string value_text(const std::optional<OdValue>& value);
    // A joint's value: "--" while not known.
    static std::string joint_value_text(const std::optional<OdValue>& value);
    // The right area's four blocks of the finger ("F2"); with `live` false,
    // every value reads "--".
    std::string joint_blocks(const std::string& finger, bool live);

    // Whether the hand answers (connected, its datagrams fresh): the finger
    // panel's rule; replaceable for tests.
    std::function<bool()> answers_live;

    SelfCalibPanelUI* ui = nullptr;
    std::shared_ptr<SocketClient> client;
    std::shared_ptr<Hand> hand;
    bool calib_enable = false;
    std::string last_state;
    std::string last_event;
    std::shared_ptr<EnhancedBaseController> controller;
    std::shared_ptr<ObjectDictionaryAdapter> od_adapter;
    QTimer* refresh_timer = nullptr;

private:
    void refresh_pass();
    bool joint_live(const std::string& joint) const;

    // Name -> its key, or none when the dictionary lacks it; each name is
    // looked up once.
    std::map<std::string, std::optional<OdKey>, std::less<>> lookups_;
};
