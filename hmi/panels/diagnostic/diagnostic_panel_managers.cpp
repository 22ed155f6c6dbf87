/*
 * Gathers and shows the selected finger's link statistics in three timer-driven passes. The
 * handshake writes the diagnostic switches until their read-backs reach the expected sum or the
 * tries run out, and sets diagnostic_enable, which lets the read pass send its requests. The
 * render pass only formats what the dictionary holds, so it needs no connection. Each pass asks
 * the window for its current finger, so a new selection takes effect at the next tick. The timers
 * are created here but started by the window and its handler.
 */
#include "panels/diagnostic/diagnostic_panel_managers.h"

#include <fmt/format.h>

#include "control/enhanced_base_controller.h"
#include "driver/hand.h"
#include "driver/object_dictionary_adapter.h"
#include "driver/object_mapping.h"
#include "driver/socket_client.h"
#include "foundation/global_config.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/slots/slot_guard.h"
#include "panels/diagnostic/diagnostic_panel.h"

namespace {

const std::string kSeparator(32, '-');

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The dictionary names of the rows that `keep` takes, in row order.
template <std::size_t N, class Keep>
std::vector<std::string> row_names(const object_rules::Row (&rows)[N], Keep keep) {
    std::vector<std::string> names;
    for (const auto& row : rows)
        if (keep(row)) names.emplace_back(row.name);
    return names;
}

}  // namespace

// Each end of a link shows its statistics in the order of its block's rows:
// a finger link all but its two reserved entries, the bus all, a joint the
// rows of its own frame counters.
const std::vector<std::string>& DiagnosticPanelManagers::finger_link_names() {
    // Built at the first call and kept for the program's life, so callers may hold the reference.
    // The reserved rows are recognised by subindex, not by name.
    static const std::vector<std::string> kNames = row_names(object_rules::kFingerLinkRows, [](const auto& row) {
        return row.subindex != link_entry::RSVD0.subindex && row.subindex != link_entry::RSVD1.subindex;
    });
    return kNames;
}

const std::vector<std::string>& DiagnosticPanelManagers::board_link_names() {
    static const std::vector<std::string> kNames = [] {
        std::vector<std::string> names;
        for (const auto& row : object_rules::kBusRows) names.push_back(object_mapping::bus_entry_name(row.name));
        return names;
    }();
    return kNames;
}

const std::vector<std::string>& DiagnosticPanelManagers::joint_link_names() {
    // Rows are taken by their index: whatever shares that of TX_Frame_Per_Sec counts as part of
    // the block, so a row added there lands in the readout as well.
    static const std::vector<std::string> kNames = row_names(
        object_rules::kJointRows, [](const auto& row) { return row.index == joint_entry::TX_Frame_Per_Sec.index; });
    return kNames;
}

std::string DiagnosticPanelManagers::format_value(std::string_view name, const std::optional<OdValue>& value) {
    if (!value) return "N/A";
    const OdValue& v = *value;
    // "Bit Rate" has to be tested before "Rate", which it contains; otherwise a bit rate would be
    // shown as a percentage. A value of 5000000 gives "5.00Mbps".
    if (contains(name, "Bit Rate")) return fmt::format("{:.2f}Mbps", v.as_double() / 1000000.0);
    if (contains(name, "Per Sec")) return v.to_string() + "/s";
    if (contains(name, "Rate")) {
        // A float is taken as a fraction and any other value as a percentage already: 0.5 gives
        // "50.00%" and an integer 50 gives "50%".
        return v.is_float() ? fmt::format("{:.2f}%", v.as_double() * 100.0) : v.to_string() + "%";
    }
    if (contains(name, "Freq")) {
        return v.is_float() ? fmt::format("{:.2f}Hz", v.as_double()) : v.to_string() + "Hz";
    }
    return v.to_string();
}

// The order is a contract with render_text, which finds its sections by position alone: a new
// block or a changed order has to be made in both.
std::vector<std::string> DiagnosticPanelManagers::full_names(int finger) {
    std::vector<std::string> names;
    for (const auto& n : finger_link_names()) names.push_back(object_mapping::link_entry_name(finger, n));
    for (const auto& n : board_link_names()) names.push_back(n);
    for (int j = 1; j <= kJoints; ++j) {
        const std::string joint = object_mapping::joint_key(finger, j);
        for (const auto& n : joint_link_names()) names.push_back(object_mapping::joint_entry_name(joint, n));
    }
    return names;
}

std::string DiagnosticPanelManagers::render_text(
    const std::vector<std::string>& names, const std::function<std::optional<OdValue>(const std::string&)>& value_of,
    const std::string& failed_text) {
    // With 45 link and 22 board names, the board section begins at index 45 and the joints at 67.
    const std::size_t finger_end = finger_link_names().size();
    const std::size_t board_end = finger_end + board_link_names().size();
    const std::size_t per_joint = joint_link_names().size();
    std::string out = "----------Spinal Main----------";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i == finger_end) out += "\n" + kSeparator + "\n----------Spinal Slave----------";
        if (i == board_end) out += "\n" + kSeparator + "\n----------Joint Slave----------";
        std::string text;
        // Caught line by line, so one failing entry does not cost the rest of the readout. A
        // missing value is no failure: it comes out as "N/A".
        try {
            text = format_value(names[i], value_of(names[i]));
        } catch (const std::exception&) {
            text = failed_text;
        }
        out += "\n  " + names[i] + ": " + text;
        // Closes each joint's block: with 17 names per joint the separator follows indexes 83,
        // 100, 117 and 134.
        if (i >= board_end && (i - board_end + 1) % per_joint == 0) out += "\n" + kSeparator;
    }
    return out;
}

DiagnosticPanelManagers::DiagnosticPanelManagers(DiagnosticPanel* panel_, std::shared_ptr<SocketClient> client_,
                                                 std::shared_ptr<Hand> hand_)
    : QObject(panel_), panel(panel_), client(std::move(client_)), hand(std::move(hand_)) {
    controller = std::make_shared<EnhancedBaseController>(client ? client->od() : nullptr, client,
                                                          client ? client->config() : nullptr);
    // The names depend on the finger alone, so the passes reuse these lists instead of building
    // 135 strings on each tick.
    for (int f = 1; f <= kFingers; ++f) entry_names_[static_cast<std::size_t>(f - 1)] = full_names(f);
    refresh_timer = new QTimer(this);
    refresh_timer->setInterval(100);
    connect(refresh_timer, &QTimer::timeout, this, guarded([this] { refresh_diagnostic_data(); }));
    diagnostic_ctrl_timer = new QTimer(this);
    diagnostic_ctrl_timer->setInterval(100);
    connect(diagnostic_ctrl_timer, &QTimer::timeout, this, guarded([this] { update_diagnostic_control(); }));
    diagnostic_timer = new QTimer(this);
    diagnostic_timer->setInterval(panel ? panel->diagnostic_timer_interval : 250);
    connect(diagnostic_timer, &QTimer::timeout, this, guarded([this] { update_diagnostic_status(); }));
}

const std::vector<std::string>& DiagnosticPanelManagers::entry_names(int finger) const {
    // Finger 1 is at index 0; a number outside 1 to 5 makes at() throw std::out_of_range, 0
    // included, since -1 turns into a huge index.
    return entry_names_.at(static_cast<std::size_t>(finger - 1));
}

int DiagnosticPanelManagers::finger_number(const QString& key) {
    // "F3" gives 3, while "F6", "F12" and an empty key fall back to 1, so the result is a valid
    // argument for entry_names.
    if (key.size() == 2 && key[0] == 'F' && key[1] >= '1' && key[1] <= '5') return key[1].digitValue();
    return 1;
}

std::string DiagnosticPanelManagers::device_name() const {
    if (hand) return hand->dev_name();
    return client ? client->device_name() : std::string();
}

void DiagnosticPanelManagers::refresh_diagnostic_data() {
    const auto od = client ? client->od() : nullptr;
    const auto adapter = od ? ObjectDictionaryAdapter::get(od) : nullptr;
    const auto value_of = [&adapter](const std::string& name) -> std::optional<OdValue> {
        // Without a client or a dictionary the readout is still drawn in full, with "N/A" on each
        // entry line.
        if (!adapter) return std::nullopt;
        return adapter->get_value_by_name(name);
    };
    const std::string text =
        render_text(entry_names(finger_number(panel->current_finger)), value_of, language_string("get_failed"));
    panel->set_diagnostic_content(QString::fromStdString(text));
}

void DiagnosticPanelManagers::write_diagnostic_switches() {
    const int finger = finger_number(panel->current_finger);
    const std::string device = device_name();
    for (int j = 1; j <= kJoints; ++j) {
        controller->motor_diagnostic_control(device, object_mapping::joint_key(finger, j),
                                             CommandValue(std::int64_t{1}));
    }
    controller->spinal_diagnostic_control(device, CommandValue(std::int64_t{1}));
}

void DiagnosticPanelManagers::update_diagnostic_control() {
    const int finger = finger_number(panel->current_finger);
    const auto od = client ? client->od() : nullptr;
    const auto adapter = od ? ObjectDictionaryAdapter::get(od) : nullptr;
    auto switch_value = [&adapter](const std::string& name) -> std::int64_t {
        // A switch without a value adds nothing; with no dictionary at all the sum is 0 and the
        // step goes on to the retry branch.
        if (!adapter) return 0;
        const auto v = adapter->get_value_by_name(name);
        return v ? v->as_int() : 0;
    };
    std::int64_t sum = switch_value(main_board_entry::RTS_Diagnostic_Control.name);
    for (int j = 1; j <= kJoints; ++j)
        sum += switch_value(object_mapping::joint_entry_name(object_mapping::joint_key(finger, j),
                                                             joint_entry::RTS_Diagnostic_Control));

    if (sum == kHandshakeSum) {
        diagnostic_enable = true;
        diagnostic_ctrl_retry_count = 0;
        diagnostic_ctrl_timer->stop();
    } else if (diagnostic_ctrl_retry_count < diagnostic_ctrl_retry_max) {
        // A failed write leaves the try uncounted: the step is repeated.
        write_diagnostic_switches();
        ++diagnostic_ctrl_retry_count;
        // Holds the read pass back while the switches are not confirmed.
        diagnostic_enable = false;
    } else {
        // With the maximum at 20, twenty steps write and the twenty-first gives up, about 2.1
        // seconds at 100 ms a step. Reads are let through all the same, and the count is ready for
        // the next handshake.
        diagnostic_ctrl_retry_count = 0;
        diagnostic_ctrl_timer->stop();
        diagnostic_enable = true;
    }
}

void DiagnosticPanelManagers::update_diagnostic_status() {
    // Either flag skips the pass while the timer runs on, so reading resumes at the first tick
    // after both are set.
    if (!GlobalConfig::background_query_enable || !diagnostic_enable) return;
    const auto od = client ? client->od() : nullptr;
    if (!od) return;
    const std::string device = device_name();
    for (const std::string& name : entry_names(finger_number(panel->current_finger))) {
        // Names the dictionary does not know are passed over. If it knows all 135, a pass every
        // 250 ms makes 540 requests a second.
        const auto key = od->index_of(name);
        if (!key) continue;
        controller->motor_read_index(device, key->index, key->subindex);
    }
}
