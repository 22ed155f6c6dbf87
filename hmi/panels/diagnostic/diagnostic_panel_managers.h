// The diagnostics window's data manager: the read pass (SDO read requests of
// every diagnostic entry of the selected finger, every 250 ms while
// connected and enabled), the enable handshake (switches the hand's
// real-time diagnostics on for the finger's joints and the main board, every
// 100 ms until they report on) and the render pass (the readout from the
// cache, every 100 ms while auto refresh is on). GUI thread.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/object_dictionary.h"

class SocketClient;
class Hand;
class EnhancedBaseController;
class DiagnosticPanel;

class DiagnosticPanelManagers : public QObject {
    Q_OBJECT
public:
    static constexpr int kFingers = 5;
    static constexpr int kJoints = 4;
    // The sum of the five switches' read-backs that ends the handshake.
    static constexpr std::int64_t kHandshakeSum = 6;

    // The entry names after "S-F{n} " (45), the main board's own (22,
    // complete) and after "F{f}J{j} " (17), in readout order.
    static const std::vector<std::string>& finger_link_names();
    static const std::vector<std::string>& board_link_names();
    static const std::vector<std::string>& joint_link_names();

    // The value text of one readout line: "N/A" without a value, else by the
    // first rule that matches the name ("Bit Rate", "Per Sec", "Rate",
    // "Freq").
    static std::string format_value(std::string_view full_name, const std::optional<OdValue>& value);
    // The full entry names of finger 1-5 in read and readout order: its 45
    // link entries ("S-F{n} ..."), the 22 board entries, then 17 per joint
    // J1-J4 ("F{n}J{j} ..."): 135 names.
    static std::vector<std::string> full_names(int finger);
    // The readout of one finger's names (144 lines joined by "\n": section
    // titles, one line per entry, separators), the values taken from
    // `value_of`; a lookup or format failure gives that line `failed_text`.
    static std::string render_text(const std::vector<std::string>& names,
                                   const std::function<std::optional<OdValue>(const std::string&)>& value_of,
                                   const std::string& failed_text);

    DiagnosticPanelManagers(DiagnosticPanel* panel, std::shared_ptr<SocketClient> client, std::shared_ptr<Hand> hand);

    // The render pass: the readout of the window's current finger.
    void refresh_diagnostic_data();
    // One step of the enable handshake.
    void update_diagnostic_control();
    // The read pass.
    void update_diagnostic_status();

    // Writes 1 to the current finger's four joint switches (J1 to J4) and
    // then to the main board's.
    void write_diagnostic_switches();

    // full_names(finger), built once.
    const std::vector<std::string>& entry_names(int finger) const;
    // The finger number of a key "F1"-"F5" (1 for anything else).
    static int finger_number(const QString& key);

    DiagnosticPanel* const panel;
    std::shared_ptr<SocketClient> client;
    std::shared_ptr<Hand> hand;
    std::shared_ptr<EnhancedBaseController> controller;

    bool diagnostic_enable = false;
    int diagnostic_ctrl_retry_count = 0;
    int diagnostic_ctrl_retry_max = 20;
    QTimer* refresh_timer = nullptr;
    QTimer* diagnostic_ctrl_timer = nullptr;
    QTimer* diagnostic_timer = nullptr;

private:
    std::string device_name() const;

    std::array<std::vector<std::string>, kFingers> entry_names_;
};
