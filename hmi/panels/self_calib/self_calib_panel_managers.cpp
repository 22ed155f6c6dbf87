/*
 * Reads calibration values from the object dictionary on a timer and shows them as text in the
 * window's left and right areas. A tick goes through refresh_calib_data, which tests the enable
 * flag and catches errors, to refresh_pass, which sends the requests, reads the values and then
 * draws them. read_value is the common way in to the dictionary and remembers where each name was
 * found. Missing values travel as empty optionals and become text only at the end, so a gap in the
 * data does not stop a pass. Stopping redraws the joint blocks without values.
 */
#include "panels/self_calib/self_calib_panel_managers.h"

#include <QTextEdit>
#include <QTimer>

#include <stdexcept>

#include <fmt/format.h>

#include "control/enhanced_base_controller.h"
#include "control/joint_commands.h"
#include "driver/hand.h"
#include "driver/hand_codes.h"
#include "driver/hand_shape.h"
#include "driver/object_dictionary_adapter.h"
#include "driver/object_mapping.h"
#include "driver/socket_client.h"
#include "panels/common/hand/hand_liveness.h"
#include "panels/common/slots/panel_log.h"
#include "panels/common/slots/slot_guard.h"
#include "panels/self_calib/self_calib_panel_ui.h"

namespace {

// The main board's calibration-state entries, in the order the refresh reads
// them after the finger calibration's own (its joint command's entry). No
// layout row holds them: the shipped device description has none.
constexpr const char* kCloseLoopEnable = "HFSM Close Loop Enable";
constexpr const char* kSystemFault = "HFSM System Fault";
constexpr const char* kWaitingForOvt = "HFSM Waiting for OVT";
constexpr const char* kTimeoutSecCounter = "HFSM Timeout Sec Counter";
constexpr const char* kTimeout10msCounter = "HFSM Timeout 10ms Counter";
constexpr const char* kCurrentState = "HFSM Current State";
constexpr const char* kCurrentEvent = "HFSM Current Event";
// These names are lookup keys handed to the dictionary letter for letter, odd spelling included;
// respelling one would ask for a different entry.
constexpr const char* kProcessSchedule = "HFSM Proccess Schedule";
constexpr const char* kCurrentJointIndex = "HFSM Current Joint Index";
constexpr const char* kDisconnectSkipCounter = "HFSM Disconnect Skip Counter";
constexpr const char* kPollingEnable = "HFSM Polling Enable";
constexpr const char* kProcessEnable = "HFSM Proccess Enable";

// True only for a value that is present and an integer. Callers test this before as_int, so
// neither an empty optional nor a fraction is read as a code.
bool whole(const std::optional<OdValue>& v) { return v && v->is_integer(); }

// Looks the code up in the table of E. If 99 has no name there, the result with "Unknown State" is
// "Unknown State (99)"; a missing value gives "Unknown State (None)".
template <typename E>
std::string table_name(const std::optional<OdValue>& v, const char* unknown) {
    if (whole(v)) {
        if (const auto name = code_table<E>().name_of_value(v->as_int())) return std::string(*name);
    }
    return fmt::format("{} ({})", unknown, SelfCalibPanelManagers::value_text(v));
}

// A joint's calibration state: its name, "Unknown State (n)" for a number
// outside the table, "Unknown (v)" for anything that is no whole number,
// "--" while not known.
template <typename E>
std::string joint_calib_state_text(const std::optional<OdValue>& v) {
    if (!v) return SelfCalibPanelManagers::joint_value_text(v);
    if (!whole(v)) return fmt::format("Unknown ({})", SelfCalibPanelManagers::value_text(v));
    return table_name<E>(v, "Unknown State");
}

}  // namespace

// The window is the Qt parent and deletes this object. Without a client both the controller and
// the adapter stay null: requests are skipped and reads give empty values.
SelfCalibPanelManagers::SelfCalibPanelManagers(SelfCalibPanelUI* ui_, std::shared_ptr<SocketClient> client_,
                                               std::shared_ptr<Hand> hand_)
    : QObject(ui_), ui(ui_), client(std::move(client_)), hand(std::move(hand_)) {
    if (client) {
        controller = std::make_shared<EnhancedBaseController>(client->od(), client, client->config());
        if (client->od()) od_adapter = ObjectDictionaryAdapter::get(client->od());
    }
    // A replaceable function, asked anew on each use. Without a client it answers no, whereas an
    // empty function is taken as live by joint_live and refresh_pass.
    answers_live = [this] { return client && hand_answers_live(*client); };
    refresh_timer = new QTimer(this);
    connect(refresh_timer, &QTimer::timeout, this, guarded([this] { refresh_calib_data(); }));
}

SelfCalibPanelManagers::~SelfCalibPanelManagers() = default;

void SelfCalibPanelManagers::start_auto_refresh(int interval_ms) {
    try {
        calib_enable = true;
        // Starting a timer that already runs restarts it with the new interval, so repeated starts
        // do not add up. The first pass comes one interval later, not at once.
        refresh_timer->start(interval_ms);
        log_at(LogLevel::Info, fmt::format("start auto refresh, interval: {}ms", interval_ms));
    } catch (const std::exception& e) {
        log_at(LogLevel::Error, fmt::format("start auto refresh error: {}", e.what()));
    }
}

void SelfCalibPanelManagers::stop_auto_refresh() {
    try {
        // The flag and the timer go off first, so if a window call below throws, the refresh has
        // still ended.
        calib_enable = false;
        refresh_timer->stop();
        // What the areas show is no longer refreshed, and no calibration is
        // being watched: the window is idle again.
        ui->set_calib_live(false);
        ui->set_auto_calib_button_text(SelfCalibPanelUI::start_text());
        const std::string finger = ui->get_selected_finger();
        // The blocks are redrawn as not live, which turns their values into "--" so that old
        // readings do not pass for current ones. An area that is still empty is left so.
        if (!finger.empty() && !ui->calib_text_right->toPlainText().isEmpty())
            ui->set_calib_content(QString::fromStdString(joint_blocks(finger, false)), QStringLiteral("right"));
        log_at(LogLevel::Info, "stop auto refresh");
    } catch (const std::exception& e) {
        log_at(LogLevel::Error, fmt::format("stop auto refresh error: {}", e.what()));
    }
}

void SelfCalibPanelManagers::on_finger_selected(const QString& finger) {
    log_at(LogLevel::Info, fmt::format("finger {} selected", finger.toStdString()));
}

std::optional<OdValue> SelfCalibPanelManagers::read_value(const std::string& name) {
    if (!od_adapter || !od_adapter->od()) return std::nullopt;
    // Remembers the result of the first lookup for each name, failures included as an empty key.
    // The dictionary is thus searched once per name, and a missing entry is logged once instead of
    // at every tick. An entry that turns up later under a name that failed is not noticed.
    auto it = lookups_.find(name);
    if (it == lookups_.end()) {
        std::optional<OdKey> key = od_adapter->od()->index_of(name);
        if (key) {
            const auto entry = od_adapter->od()->get_object(key->index, key->subindex);
            if (!entry || !entry->readable()) key.reset();
        }
        if (!key) log_at(LogLevel::Info, fmt::format("Object {} not found or not readable", name));
        it = lookups_.emplace(name, key).first;
    }
    if (!it->second) return std::nullopt;
    // Only the key is remembered; the value is fetched again on each call.
    return od_adapter->get_value_by_index(it->second->index, it->second->subindex);
}

std::string SelfCalibPanelManagers::value_text(const std::optional<OdValue>& value) {
    return value ? value->to_string() : std::string("None");
}

// The joint blocks show "--" for a missing value, where value_text, used for the main board's
// lines, shows "None".
std::string SelfCalibPanelManagers::joint_value_text(const std::optional<OdValue>& value) {
    return value ? value->to_string() : std::string("--");
}

// A joint counts as live only if the hand answers, the hand model knows the joint and that joint
// is connected. With no hand the answer is no.
bool SelfCalibPanelManagers::joint_live(const std::string& joint) const {
    if (answers_live && !answers_live()) return false;
    const Joint* model = hand ? hand->find_joint(joint) : nullptr;
    return model && model->connected();
}

std::string SelfCalibPanelManagers::joint_blocks(const std::string& finger, bool live) {
    // One block per joint of the finger; the first replaces the area, the
    // others follow it line by line.
    std::string right;
    for (int j = 1; j <= GlobalConfig::JOINT_PER_FINGER; ++j) {
        const std::string joint = fmt::format("{}J{}", finger, j);
        // Decided once per joint, so the liveness test cannot change between one block's values.
        // If it fails, nothing is read and the lines show "--", even where the dictionary still
        // holds an older value.
        const bool fresh = live && joint_live(joint);
        auto value = [&](const object_rules::Row& entry) {
            return fresh ? read_value(object_mapping::joint_entry_name(joint, entry)) : std::nullopt;
        };
        const auto up = value(joint_entry::Postion_Up_Limit);
        const auto down = value(joint_entry::Position_Down_Limit);
        const auto actual = value(joint_entry::Position_Actual_Value);
        const auto reference = value(joint_entry::POS_Set_Value);
        const auto limit_state = value(joint_entry::Limit_Calib_Running);
        const auto cogging_state = value(joint_entry::Cogging_FSM_State);
        // The line break goes before every block but the first, so the text ends with a dash line
        // and no empty line.
        if (j > 1) right += "\n";
        right += "joint name: " + joint + "\n";
        right += "position up limit: " + joint_value_text(up) + "\n";
        right += "position down limit: " + joint_value_text(down) + "\n";
        right += "position actual value: " + joint_value_text(actual) + "\n";
        right += "position reference: " + joint_value_text(reference) + "\n";
        right += "limit calib fsm state: " + limit_calib_text(limit_state) + "\n";
        right += "cogging calib fsm state: " + cogging_calib_text(cogging_state) + "\n";
        right += std::string(40, '-');
    }
    return right;
}

// Splits a zero-based index over all joints into finger and joint numbers from 1. If
// JOINT_PER_FINGER were 4, index 6 would give finger 6 / 4 + 1 = 2 and joint 6 % 4 + 1 = 3.
std::string SelfCalibPanelManagers::joint_text(const std::optional<OdValue>& index) {
    if (!whole(index)) return fmt::format("Unknown Joint ({})", value_text(index));
    const std::int64_t n = index->as_int();
    // Negative numbers must be caught before the division, which rounds towards zero: with 4
    // joints per finger, -1 would give finger 1 and joint 0.
    if (n < 0) return fmt::format("Unknown Joint ({})", value_text(index));
    // An integer entry holds at most 32 bits, so both numbers fit an int.
    return object_mapping::joint_key(static_cast<int>(n / GlobalConfig::JOINT_PER_FINGER + 1),
                                     static_cast<int>(n % GlobalConfig::JOINT_PER_FINGER + 1));
}

std::string SelfCalibPanelManagers::state_text(const std::optional<OdValue>& state) {
    return table_name<State>(state, "Unknown State");
}

std::string SelfCalibPanelManagers::event_text(const std::optional<OdValue>& event) {
    return table_name<Event>(event, "Unknown Event");
}

std::string SelfCalibPanelManagers::limit_calib_text(const std::optional<OdValue>& state) {
    return joint_calib_state_text<LimitCalibFSMState>(state);
}

std::string SelfCalibPanelManagers::cogging_calib_text(const std::optional<OdValue>& state) {
    return joint_calib_state_text<CoggingCalibFSMState>(state);
}

void SelfCalibPanelManagers::refresh_calib_data() {
    if (!calib_enable) return;
    try {
        // An error ends this pass only; the timer runs on and the next tick tries again.
        refresh_pass();
    } catch (const std::exception& e) {
        log_at(LogLevel::Error, fmt::format("refresh calibration data error: {}", e.what()));
    }
}

void SelfCalibPanelManagers::refresh_pass() {
    // Read requests of the main board's state machine; these operations
    // send nothing in this system.
    if (controller) {
        const std::string dev = hand ? hand->dev_name() : std::string();
        controller->spinal_hfsm_close_loop_enable_update(dev);
        controller->spinal_hfsm_system_fault_update(dev);
        controller->spinal_hfsm_waiting_for_oht_update(dev);
        controller->spinal_hfsm_timeout_sec_counter_update(dev);
        controller->spinal_hfsm_timeout_10ms_counter_update(dev);
        controller->spinal_hfsm_current_state_update(dev);
        controller->spinal_hfsm_current_event_update(dev);
        controller->spinal_hfsm_proccess_schedule_update(dev);
        controller->spinal_hfsm_current_joint_index_update(dev);
        controller->spinal_hfsm_disconnect_skip_counter_update(dev);
        controller->spinal_hfsm_polling_enable_update(dev);
        controller->spinal_hfsm_proccess_enable_update(dev);
    }

    // All main-board values are read before the window is touched, so an exception here leaves the
    // display as it was.
    const auto finger_control = read_value(joint_command(joint_command_type::auto_calib).parameter_name.value());
    const auto close_loop = read_value(kCloseLoopEnable);
    const auto system_fault = read_value(kSystemFault);
    const auto waiting_ovt = read_value(kWaitingForOvt);
    const auto timeout_sec = read_value(kTimeoutSecCounter);
    const auto timeout_10ms = read_value(kTimeout10msCounter);
    const auto state = read_value(kCurrentState);
    const auto event = read_value(kCurrentEvent);
    const auto schedule = read_value(kProcessSchedule);
    const auto joint_index = read_value(kCurrentJointIndex);
    const auto skip_counter = read_value(kDisconnectSkipCounter);
    const auto polling = read_value(kPollingEnable);
    const auto process = read_value(kProcessEnable);

    const std::string current_joint = joint_text(joint_index);

    if (whole(schedule)) {
        const std::int64_t s = schedule->as_int();
        // A whole number outside 0 to 100 leaves the progress as last shown, so 40 is displayed
        // but 150 changes nothing. A missing or fractional value sets it to 0 instead.
        if (s >= 0 && s <= 100) ui->set_progress_text(static_cast<int>(s));
    } else {
        ui->set_progress_text(0);
    }

    const std::string state_name = state_text(state);
    const std::string event_name = event_text(event);
    // Logs only when the state or event text differs from the last pass, which keeps a steady
    // state from filling the log at every tick.
    if (state_name != last_state || event_name != last_event) {
        last_state = state_name;
        last_event = event_name;
        log_at(LogLevel::Info,
               fmt::format("hfsm current state: [{}], hfsm current event: [{}]", state_name, event_name));
    }

    // Compares names, not codes, so these strings must match the code tables exactly. An unknown
    // state does not count as idle by itself. The text set here is what start_auto_calib checks:
    // while it is not the start text, a click sends nothing. Being idle does not stop the timer.
    const bool idle = state_name == "STATE_ID_READY" || state_name == "STATE_ID_MASTER" ||
                      event_name == "EVT_SYSTEM_FAULT" || event_name == "EVT_IRREVERSIBLE_FAULT";
    ui->set_auto_calib_button_text(idle ? SelfCalibPanelUI::start_text() : QStringLiteral("auto calibing"));

    std::string left;
    left += "finger calibration control: " + value_text(finger_control) + "\n";
    left += "hfsm close loop enable: " + value_text(close_loop) + "\n";
    left += "hfsm system fault: " + value_text(system_fault) + "\n";
    left += "hfsm waiting for ovt: " + value_text(waiting_ovt) + "\n";
    left += "hfsm timeout sec counter: " + value_text(timeout_sec) + "\n";
    left += "hfsm timeout 10ms counter: " + value_text(timeout_10ms) + "\n";
    left += "hfsm disconnect skip counter: " + value_text(skip_counter) + "\n";
    left += "hfsm current state: " + state_name + "\n";
    left += "hfsm current event: " + event_name + "\n";
    left += "hfsm current joint index: " + current_joint + "\n";
    left += "hfsm polling enable: " + value_text(polling) + "\n";
    left += "hfsm proccess enable: " + value_text(process) + "\n";
    ui->set_calib_content(QString::fromStdString(left), QStringLiteral("left"));

    // Asked once for the whole pass, so the live mark and the joint blocks start from the same
    // answer; joint_live then checks each joint on top of it.
    const bool answering = !answers_live || answers_live();
    ui->set_calib_live(answering);
    const std::string finger = ui->get_selected_finger();
    // Without a chosen finger the right area keeps its text; the left area, the button and the
    // live mark are already up to date.
    if (finger.empty()) return;
    ui->set_calib_content(QString::fromStdString(joint_blocks(finger, answering)), QStringLiteral("right"));
}
