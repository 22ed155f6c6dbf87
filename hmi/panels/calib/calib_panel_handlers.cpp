/*
 * Runs the calibration panel: check boxes that select joints, batch calibration commands, and the
 * per-joint fields for calibration current and soft limits. Batch slots go through
 * for_each_selected_joint to a controller that the handlers build for themselves. Reading the
 * currents is spread over time: read_calib_currents notes each joint's reply count and sends the
 * requests, then a timer calls fill_answered_currents until the answers are in or the deadline has
 * passed. A confirmed current is sent to the joint, whereas a soft limit is converted from per
 * cent to a position count and handed to fingers_panel.
 */
#include "panels/calib/calib_panel_handlers.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QTimer>

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "control/enhanced_base_controller.h"
#include "control/joint_commands.h"
#include "driver/hand.h"
#include "driver/hand_shape.h"
#include "driver/object_dictionary.h"
#include "driver/object_mapping.h"
#include "driver/socket_client.h"
#include "panels/calib/calib_panel_managers.h"
#include "panels/calib/calib_panel_ui.h"
#include "panels/common/slots/dialogs.h"
#include "panels/common/interfaces/hand_connection.h"
#include "panels/common/interfaces/joint_soft_limits.h"
#include "panels/common/slots/not_connected.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/text/input_refusals.h"
#include "foundation/text_numbers.h"
#include "panels/common/slots/panel_log.h"
#include "panels/common/interfaces/secondary_window.h"
#include "panels/common/slots/slot_guard.h"

namespace {

// A template, so that it accepts whatever map type the panel's field tables have. An unknown key
// gives null, which the callers pass on or test for.
template <class Map>
QLineEdit* find_field(const Map& fields, const std::string& key) {
    const auto it = fields.find(key);
    return it == fields.end() ? nullptr : it->second;
}

}  // namespace

// The panel is the QObject parent, so the handlers are deleted with it. Building them sends
// nothing; the poll timer is set up here but starts only in read_calib_currents.
CalibPanelHandlers::CalibPanelHandlers(CalibPanelUI* ui_, JointSoftLimits* fingers_panel_,
                                       SecondaryWindow* self_calib_panel, CalibPanelManagers* manager_,
                                       std::shared_ptr<SocketClient> client_, std::shared_ptr<Hand> hand_,
                                       std::shared_ptr<ObjectDictionary> od_,
                                       std::shared_ptr<ObjectDictionaryAdapter> od_adapter_)
    : QObject(ui_),
      ui(ui_),
      fingers_panel(fingers_panel_),
      self_calib_panel_ui(self_calib_panel),
      manager(manager_),
      client(std::move(client_)),
      hand(std::move(hand_)),
      od(std::move(od_)),
      od_adapter(std::move(od_adapter_)) {
    // Uses the client's own dictionary, not the od argument, which here serves only the check of a
    // typed current. Without a client the controller stays null, and the commands that need it
    // test for that.
    if (client) controller = std::make_shared<EnhancedBaseController>(client->od(), client, client->config());
    // A child of the handlers, so Qt deletes it with them and no poll can come afterwards.
    current_fill_timer = new QTimer(this);
    current_fill_timer->setInterval(kCurrentFillPollMs);
    connect(current_fill_timer, &QTimer::timeout, this, guarded([this] { fill_answered_currents(); }));

    connect(ui, &CalibPanelUI::axis_checkbox_changed, this,
            guarded([this](const QString& k, bool on) { on_axis_checkbox_changed(k, on); }));
    connect(ui, &CalibPanelUI::finger_checkbox_changed, this,
            guarded([this](const QString& f, bool on) { on_finger_checkbox_changed(f, on); }));
    connect(ui, &CalibPanelUI::row_checkbox_changed, this,
            guarded([this](int r, bool on) { on_row_checkbox_changed(r, on); }));
    connect(ui, &CalibPanelUI::all_axes_checkbox_changed, this,
            guarded([this](bool on) { on_all_axes_checkbox_changed(on); }));
    connect(ui, &CalibPanelUI::motor_calib_triggered, this, guarded([this] { on_motor_calib_triggered(); }));
    connect(ui, &CalibPanelUI::limit_calib_triggered, this, guarded([this] { on_limit_calib_triggered(); }));
    connect(ui, &CalibPanelUI::cogging_calib_triggered, this, guarded([this] { on_cogging_calib_triggered(); }));
    connect(ui, &CalibPanelUI::compensation_on_triggered, this, guarded([this] { on_compensation_on_triggered(); }));
    connect(ui, &CalibPanelUI::compensation_off_triggered, this, guarded([this] { on_compensation_off_triggered(); }));
    connect(ui, &CalibPanelUI::open_selfcalib_panel_triggered, this,
            guarded([this] { on_open_selfcalib_panel_triggered(); }));
    connect(ui, &CalibPanelUI::calib_current_changed, this,
            guarded([this](const QString& k, const QString& t) { on_calib_current_changed(k, t); }));
    connect(ui, &CalibPanelUI::positive_limit_changed, this,
            guarded([this](const QString& k, const QString& t) { on_positive_limit_changed(k, t); }));
    connect(ui, &CalibPanelUI::negative_limit_changed, this,
            guarded([this](const QString& k, const QString& t) { on_negative_limit_changed(k, t); }));
}

CalibPanelHandlers::~CalibPanelHandlers() = default;

std::string CalibPanelHandlers::dev_name() const { return hand ? hand->dev_name() : std::string(); }

bool CalibPanelHandlers::refused_while_disconnected(std::string_view command) const {
    // The leading :: picks the free function. Without it the name would find this member, which
    // hides the free one.
    return ::refused_while_disconnected(ui->hand_connection, command, ui);
}

// ---- selection ----

void CalibPanelHandlers::on_axis_checkbox_changed(const QString&, bool) {}

void CalibPanelHandlers::on_finger_checkbox_changed(const QString& finger, bool checked) {
    log_at(LogLevel::Info, fmt::format("finger checkbox changed, finger_name: {}, checked: {}", finger.toStdString(),
                                       flag_text(checked)));
    // Drops the first character and reads the rest as the number: "F3" gives 3. Text that is no
    // number gives 0, while fingers count from 1; keys without a check box are skipped in the
    // loop.
    const int f = static_cast<int>(parse_int_text(finger.mid(1)).value_or(0));
    for (int j = 1; j <= GlobalConfig::JOINT_PER_FINGER; ++j) {
        const auto it = ui->axis_checkboxes.find(CalibPanelUI::calib_key(f, j));
        if (it != ui->axis_checkboxes.end()) it->second->setChecked(checked);
    }
}

void CalibPanelHandlers::on_row_checkbox_changed(int row, bool checked) {
    log_at(LogLevel::Info, fmt::format("row checkbox changed, row_idx: {}, checked: {}", row, flag_text(checked)));
    for (int f = 1; f <= GlobalConfig::FINGER_PER_HAND; ++f) {
        // Rows count from 0 and joints from 1, so row 0 stands for joint 1 of each finger.
        const auto it = ui->axis_checkboxes.find(CalibPanelUI::calib_key(f, row + 1));
        if (it != ui->axis_checkboxes.end()) it->second->setChecked(checked);
    }
}

void CalibPanelHandlers::on_all_axes_checkbox_changed(bool checked) {
    log_at(LogLevel::Info, fmt::format("all axes checkbox changed, checked: {}", flag_text(checked)));
    for (const auto& [key, box] : ui->axis_checkboxes) box->setChecked(checked);
}

// ---- joint commands ----

template <class Send>
void CalibPanelHandlers::for_each_selected_joint(Send send) {
    // The selection is copied before the first send. An empty one is the operator's mistake and
    // only logs an error; a missing controller is thrown as an exception to the guarded wrapper
    // around the slot. Being a template defined in this source file, the method can be used only
    // here, and below this point.
    const std::vector<std::string> selected = ui->get_selected_axes();
    if (selected.empty()) {
        log_at(LogLevel::Error, "please select the axis to calibrate");
        return;
    }
    if (!controller) throw std::runtime_error("communication not initialized");
    const std::string dev = dev_name();
    for (const auto& key : selected) send(*controller, dev, CalibPanelUI::joint_key_of(key));
}

// For commands that have a row in the joint command table and take no value. Capturing the row by
// reference is fine because the loop has finished before this method returns.
void CalibPanelHandlers::send_to_selected_joints(const JointCommand& command) {
    for_each_selected_joint([&command](EnhancedBaseController& c, const std::string& dev, const std::string& joint) {
        command.send_to(c, dev, joint);
    });
}

void CalibPanelHandlers::on_motor_calib_triggered() {
    if (refused_while_disconnected("motor calib")) return;
    // Logged before the selection is looked at, so the line tells that the button was pressed, not
    // that a joint was sent anything. The other batch slots keep the same order: connection, log
    // line, selection.
    log_at(LogLevel::Info, "motor calib triggered");
    send_to_selected_joints(joint_command(joint_command_type::calibrate));
}

void CalibPanelHandlers::on_limit_calib_triggered() {
    if (refused_while_disconnected("limit calib")) return;
    log_at(LogLevel::Info, "limit calib triggered");
    // Calls the controller directly instead of going through a joint command row, as the cogging
    // calibration does too.
    for_each_selected_joint([](EnhancedBaseController& c, const std::string& dev, const std::string& joint) {
        c.motor_limit_calibration(dev, joint);
    });
}

void CalibPanelHandlers::on_cogging_calib_triggered() {
    if (refused_while_disconnected("cogging calib")) return;
    log_at(LogLevel::Info, "cogging calib triggered");
    for_each_selected_joint([](EnhancedBaseController& c, const std::string& dev, const std::string& joint) {
        c.motor_cogging_calibration(dev, joint);
    });
}

void CalibPanelHandlers::on_compensation_on_triggered() {
    if (refused_while_disconnected("compensation on")) return;
    log_at(LogLevel::Info, "compensation on triggered");
    send_to_selected_joints(joint_command(joint_command_type::compensation_on));
}

void CalibPanelHandlers::on_compensation_off_triggered() {
    if (refused_while_disconnected("compensation off")) return;
    log_at(LogLevel::Info, "compensation off triggered");
    send_to_selected_joints(joint_command(joint_command_type::compensation_off));
}

void CalibPanelHandlers::on_open_selfcalib_panel_triggered() {
    log_at(LogLevel::Info, "open selfcalib panel triggered");
    // The window is optional; without one the click is only logged.
    if (self_calib_panel_ui) self_calib_panel_ui->open_window();
}

// ---- per-joint fields ----

void CalibPanelHandlers::refuse_on_field(QLineEdit* field, const RefusalText& reason, const std::string& log_line) {
    // An empty reason clears the field's mark and logs nothing, so one call serves for both
    // refusing and accepting. A reason is a function that makes its text when called. The
    // functions passed in capture by value, so they can still be called after the slot that made
    // them has returned.
    ui->show_field_refusal(field, reason);
    if (reason) log_at(LogLevel::Warning, log_line);
}

namespace {

// The replies counted for and the value cached of a joint's calibration
// current (none without a cache).
struct CachedCurrent {
    std::uint64_t replies = 0;
    std::optional<OdValue> value;
};

// No result means that the client has no dictionary. If the visit does not reach the entry, the
// result is 0 replies and no value, which a caller sees as not answered yet. Count and value are
// copied out, so the callers work on the copy and not on the live entry.
std::optional<CachedCurrent> cached_current(const SocketClient& client, const std::string& joint) {
    const auto cache = client.od();
    if (!cache) return std::nullopt;
    CachedCurrent out;
    cache->visit(object_mapping::joint_entry_name(joint, joint_entry::Openloop_Current_Limit), [&out](OdEntry& e) {
        out.replies = e.reply_count;
        out.value = e.value;
    });
    return out;
}

}  // namespace

void CalibPanelHandlers::read_calib_currents() {
    // A new read replaces one still under way: its timer and counts go first, even if the checks
    // below then end this call.
    current_fill_timer->stop();
    current_fill_baselines_.clear();
    if (!client || !controller || !ui->hand_connection || !ui->hand_connection->connected()) return;
    const std::string dev = dev_name();
    for (const auto& key : CalibPanelUI::calib_keys()) {
        const std::string joint = CalibPanelUI::joint_key_of(key);
        const auto cached = cached_current(*client, joint);
        // Leaves without starting the timer; counts noted so far are cleared by the next read.
        if (!cached) return;
        // The count has to be taken before the request goes out. Taken afterwards, it could
        // already include a quick reply, and the joint would then seem unanswered until the
        // deadline.
        current_fill_baselines_[key] = cached->replies;
        controller->motor_cali_current_update(dev, joint);
    }
    // The wait starts after the last request. The steady clock keeps a change of the system time
    // from stretching or cutting it.
    current_fill_deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCurrentFillWaitMs);
    current_fill_timer->start();
}

void CalibPanelHandlers::fill_answered_currents() {
    // The loop header does not advance the iterator, because an answered joint is erased on the
    // way: the waiting branch steps on, and the erase returns the next position.
    for (auto it = current_fill_baselines_.begin(); it != current_fill_baselines_.end();) {
        const auto cached = client ? cached_current(*client, CalibPanelUI::joint_key_of(it->first)) : std::nullopt;
        // Only a reply newer than the noted count will do. With 7 noted, a count of 7 keeps
        // waiting and 8 fills the field, so a value cached from before the request is not taken
        // for the answer.
        if (!cached || cached->replies <= it->second) {
            ++it;
            continue;
        }
        QLineEdit* field = find_field(ui->joint_calib_current_edits, it->first);
        // A field the operator has begun to edit is left to the operator.
        if (field && !field->isModified() && cached->value) {
            // setText also clears the edit's modified flag, so a value filled in here does not
            // block the next read, while typing by the operator does.
            field->setText(QString::number(cached->value->as_int()));
            refuse_on_field(field, {}, {});
        }
        // The joint is finished even if its field was left alone; otherwise the poll would run on
        // to the deadline for it.
        it = current_fill_baselines_.erase(it);
    }
    // At the deadline the joints still waiting are given up without a message, and their fields
    // keep the text they had.
    if (current_fill_baselines_.empty() || std::chrono::steady_clock::now() >= current_fill_deadline_) {
        current_fill_timer->stop();
        current_fill_baselines_.clear();
    }
}

void CalibPanelHandlers::on_calib_current_changed(const QString& key, const QString& text) {
    // Taken when the operator confirms the field: a whole number that the
    // entry can take is written once; anything else is refused on the
    // field itself and sends nothing. An empty field sends nothing.
    const std::string k = key.toStdString();
    // May be null for a key without a field; the checks and the sending below do not depend on it.
    QLineEdit* field = find_field(ui->joint_calib_current_edits, k);
    const std::string joint = CalibPanelUI::joint_key_of(k);
    const auto refused = [&](const RefusalText& reason, const std::string& detail) {
        refuse_on_field(field, reason, fmt::format("calibration current of {} not sent: {}", joint, detail));
    };
    // Clearing the field also takes an earlier refusal off it, and this works without a
    // connection.
    if (text.trimmed().isEmpty()) {
        refuse_on_field(field, {}, {});
        return;
    }
    // Comes before the text is parsed, so while disconnected the operator hears about the
    // connection first, whatever was typed.
    if (refused_while_disconnected("calibration current of " + joint)) return;
    const auto value = parse_int_text(text);
    if (!value) {
        refused([text] { return not_whole_number_text(text); },
                fmt::format("'{}' is not a whole number", text.toStdString()));
        return;
    }
    // Both are needed from here on: od for the entry's check, the controller for the write.
    if (!controller || !od) {
        refused([] { return language_text("input_error") + ": communication not initialized"; },
                "communication not initialized");
        return;
    }
    std::string detail;
    const std::string entry = object_mapping::joint_entry_name(joint, joint_entry::Openloop_Current_Limit);
    // Any text returned means that the entry cannot take the value; the detail filled in beside it
    // is for the log line only.
    if (entry_refusal_text(*od, entry, static_cast<double>(*value), text, &detail)) {
        // The shared dictionary pointer is copied into the function, so it can repeat the check
        // later. Should the entry accept the value by then, the text is simply empty.
        refused([od = od, entry, v = static_cast<double>(*value),
                 text] { return entry_refusal_text(*od, entry, v, text).value_or(QString()); },
                detail);
        return;
    }
    refuse_on_field(field, {}, {});
    log_at(LogLevel::Info, fmt::format("calibration current changed, joint_key: {}, value: {}", k, text.toStdString()));
    // Sends the parsed number, not the text, and to this one joint whether or not its check box is
    // set.
    joint_command(joint_command_type::current_calibrate).send_to(*controller, dev_name(), joint, *value);
}

// Takes the given per cent of the way from min to max: -200 to 1000 at 25 gives 12 * 25 - 200 =
// 100. The fraction is cut towards zero, so 0 to 150 at 25 gives 37 from 37.5, and -150 to 0 at 25
// gives -112 from -112.5. Working in double keeps max - min from overflowing the integer type.
std::int64_t CalibPanelHandlers::soft_limit_count(std::int64_t min, std::int64_t max, std::int64_t percent) {
    const double count = (static_cast<double>(max) - static_cast<double>(min)) / 100.0 * static_cast<double>(percent) +
                         static_cast<double>(min);
    return static_cast<std::int64_t>(std::trunc(count));
}

// Shared by both limit slots. The checks go from cheap to dependent: text, range, travel limits,
// then the other end, and the first that fails ends the call with the stored limits unchanged.
// Unlike the calibration current, it does not ask for a connection.
void CalibPanelHandlers::set_soft_limit(SoftLimit which, const QString& key, const QString& text) {
    // Taken when the operator confirms the field, like the calibration
    // current; a refusal is shown on the field and stores nothing.
    const char* name = which == SoftLimit::Positive ? "positive" : "negative";
    const std::string k = key.toStdString();
    QLineEdit* field =
        find_field(which == SoftLimit::Positive ? ui->joint_positive_limit_edits : ui->joint_negative_limit_edits, k);
    const std::string joint = CalibPanelUI::joint_key_of(k);
    const auto refused = [&](const RefusalText& reason, const std::string& detail) {
        refuse_on_field(field, reason, fmt::format("{} limit of {} not stored: {}", name, joint, detail));
    };
    if (text.trimmed().isEmpty()) {
        refuse_on_field(field, {}, {});
        return;
    }
    const auto percent = parse_int_text(text);
    if (!percent) {
        refused([text] { return not_whole_number_text(text); },
                fmt::format("'{}' is not a whole number", text.toStdString()));
        return;
    }
    // Both ends are allowed here, but the order check below may still turn them down. This refusal
    // bypasses the shared helper because it also opens a box and logs an error instead of a
    // warning.
    if (*percent < 0 || *percent > 100) {
        ui->show_field_refusal(field, [text] { return language_text("input_limit_error") + ": " + text.trimmed(); });
        show_warning(ui, language_text("input_error"), language_text("input_limit_error") + ": " + text);
        log_at(LogLevel::Error, fmt::format("{} limit must be between 0 and 100", name));
        return;
    }
    // Without the joint's travel limits there is nothing to take a per cent
    // of: shown on the field until they are read.
    const auto bound = [&](const JointSoftLimits::Bounds& bounds) -> std::optional<std::int64_t> {
        const auto it = bounds.find(joint);
        if (it == bounds.end()) return std::nullopt;
        return it->second;
    };
    // If there is no finger panel, or it holds no soft limits, both bounds stay empty and the next
    // check returns. The code after that check can therefore use fingers_panel without testing it
    // again.
    const bool panel = fingers_panel && fingers_panel->holds_soft_limits();
    const auto max = panel ? bound(fingers_panel->max_positions()) : std::nullopt;
    const auto min = panel ? bound(fingers_panel->min_positions()) : std::nullopt;
    if (!max || !min) {
        refused([] { return language_text("soft_limit_travel_unknown"); },
                "the joint's travel limits are not known yet");
        return;
    }
    const std::int64_t count = soft_limit_count(*min, *max, *percent);
    // The positive limit is the slider's 0 % end, the negative its 100 %
    // end. Ends that met or crossed would have the slider drive the joint
    // against its own direction, or nowhere: the 0 % end stays below the
    // other end, the other soft limit where set, else the travel's end.
    const bool positive = which == SoftLimit::Positive;
    // The new count takes its own end and the other end comes from what is stored. With a travel
    // of 0 to 1000 and a negative limit at 600, a positive limit of 40 per cent compares 400 with
    // 600 and is stored.
    const std::int64_t low = positive ? count : fingers_panel->cw_limit_of(joint).value_or(*min);
    const std::int64_t high = positive ? fingers_panel->ccw_limit_of(joint).value_or(*max) : count;
    // Equal ends are refused too: in the same travel with no negative limit set, a positive limit
    // of 100 per cent gives 1000 against 1000. A negative limit of 0 per cent likewise fails
    // against the minimum.
    if (low >= high) {
        refused([] { return language_text("soft_limit_crossed"); },
                fmt::format("the slider's 0 % end ({}) would not lie below its 100 % end ({})", low, high));
        return;
    }
    refuse_on_field(field, {}, {});
    // Positive is stored as the cw limit and negative as the ccw limit. The lookups of the
    // opposite end above use the same pairing, so the two must be changed together.
    if (which == SoftLimit::Positive)
        fingers_panel->set_cw_limit(joint, count);
    else
        fingers_panel->set_ccw_limit(joint, count);
    // The value logged is the per cent as typed, not the count that was stored.
    log_at(LogLevel::Info, fmt::format("{} limit changed, joint_key: {}, value: {}", name, k, text.toStdString()));
}

void CalibPanelHandlers::on_positive_limit_changed(const QString& key, const QString& text) {
    set_soft_limit(SoftLimit::Positive, key, text);
}

void CalibPanelHandlers::on_negative_limit_changed(const QString& key, const QString& text) {
    set_soft_limit(SoftLimit::Negative, key, text);
}
