// The main-board window's data manager: the read tick (twelve SDO read
// requests every 500 ms while auto refresh is on), the display tick (value
// labels and realtime area from the cache), the two text areas, and where
// each input's value comes from. The inputs show the hand's values once they
// are read: when the window opens, at the refresh button (auto refresh on or
// off) and when the display tick first has them; an input the operator has
// edited is left alone. GUI thread.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "panels/spinal_comm/spinal_comm_settings.h"

class SocketClient;
class EnhancedBaseController;
class ObjectDictionaryAdapter;
class HandLink;
class SpinalCommCtrlPanel;

class SpinalCommCtrlPanelManagers : public QObject {
    Q_OBJECT
public:
    static constexpr int kIntervalMs = 500;

    SpinalCommCtrlPanelManagers(std::shared_ptr<EnhancedBaseController> controller,
                                std::shared_ptr<SocketClient> client, std::shared_ptr<HandLink> window_app,
                                SpinalCommCtrlPanel* panel);

    // Display tick: labels and realtime area from the cache, and the inputs
    // that hold no value of the hand or the operator yet (auto refresh on
    // only).
    void refresh_spinal_comm_data();
    // Reads the twelve entries from the hand now, auto refresh on or off
    // (while not connected nothing is sent and this is a display tick).
    // Each input that the operator does not edit meanwhile takes its
    // entry's answer as it comes, within kFillWaitMs; the labels and the
    // realtime area follow.
    void read_into_inputs();
    // Where an input's value comes from: the window's default (neither read
    // nor edited), the hand (read), or the operator (edited).
    enum class InputSource { Default, Read, Edited };
    std::array<InputSource, kSpinalSettingCount> input_sources{};
    // Whether every input of the group holds the hand's value or the
    // operator's: only such a group is written.
    bool group_known(SpinalGroup group) const;
    // The operator changed input `i` (the window's signal).
    void input_edited(int i);
    // The hand is gone: the values read from it are not known any more.
    void forget_reads();
    // Read tick: the twelve read requests (auto refresh on, a dictionary loaded).
    void update_spinal_comm_ctrl_status();
    // The realtime area's lines (ten "{text}: {value}\n" lines).
    std::string get_spinal_comm_info() const;
    // Replaces the realtime area, keeping a reader's place unless at the end.
    void set_spinal_comm_content(const QString& text);
    // Appends a record to the operation area.
    void add_spinal_comm_info(const QString& text);

    // The owner's cache adapter (the dictionary's one adapter) and device name.
    std::shared_ptr<ObjectDictionaryAdapter> od_adapter() const;
    std::string device_name() const;

    std::shared_ptr<EnhancedBaseController> controller;
    std::shared_ptr<SocketClient> client;
    std::shared_ptr<HandLink> window_app;
    SpinalCommCtrlPanel* panel;

    bool spinal_comm_ctrl_enable = false;
    QTimer* refresh_timer = nullptr;
    QTimer* spinal_comm_ctrl_timer = nullptr;
    // Takes the answers of read_into_inputs as they come.
    QTimer* fill_timer = nullptr;
    static constexpr int kFillPollMs = 50;
    static constexpr int kFillWaitMs = 5000;
    // The clock of the fill's wait: steady time (tests move it).
    std::function<std::chrono::steady_clock::time_point()> fill_clock = [] { return std::chrono::steady_clock::now(); };

private:
    // Labels and realtime area from the cache.
    void show_cache();
    // One poll of fill_timer.
    void fill_answered_inputs();
    // Puts the cached value of setting `i` into its input (quietly); false
    // when there is none or the input cannot show it.
    bool fill_input(std::size_t i);
    // The Write buttons of groups that are not known say why, in the
    // language shown (the window has no language switch of its own: the
    // tooltips follow at its next read, fill or display tick).
    void update_write_tooltips();
    std::optional<std::uint64_t> reply_count(std::size_t i) const;

    // Replies of each entry counted when its read went out; none: no fill
    // waits for it.
    std::array<std::optional<std::uint64_t>, kSpinalSettingCount> fill_baselines_{};
    std::chrono::steady_clock::time_point fill_deadline_{};
    bool filling_ = false;  // inputs set by the window, not by the operator
};
