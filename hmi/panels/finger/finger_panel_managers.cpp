/*
 * Keeps the finger panel in step with the joint models and owns the controller and callback
 * manager that the panel's handlers borrow. Repeating timers drive it: status and sliders every
 * 100 ms, motor errors, board bitmaps and position deviation every second. A pass typically has
 * JointFormatter turn each joint into a JSON status and then writes texts, colours and tooltips
 * only where they changed. For a joint that is not live the status pass substitutes a short status
 * marked DISCONN, and missing readings then show as "--". The status pass also records in
 * offers_disable what each enable button offers, which the handlers read on a press, while the
 * slider pass asks the handlers where a joint stands in its span.
 */
#include "panels/finger/finger_panel_managers.h"

#include <QAbstractButton>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QTimer>

#include <array>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "control/enhanced_base_controller.h"
#include "control/joint_formatter.h"
#include "control/universal_callback_manager.h"
#include "driver/hand.h"
#include "driver/hand_shape.h"
#include "driver/object_dictionary_adapter.h"
#include "driver/object_mapping_rules.h"
#include "driver/socket_client.h"
#include "foundation/global_config.h"
#include "panels/common/widgets/error_tooltip_label.h"
#include "panels/common/hand/hand_liveness.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/slots/panel_log.h"
#include "panels/common/slots/slot_guard.h"
#include "panels/common/widgets/tip_label_manager.h"
#include "panels/common/widgets/widget_updates.h"
#include "panels/finger/finger_panel.h"

namespace {

using json = nlohmann::ordered_json;

// A status value as text: strings as they are, numbers as the formatter's
// callers print them, nothing as "None".
std::string value_text(const json& v) {
    // Strings are taken out first because dump() at the end would put them in quotes.
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    if (v.is_number_float()) {
        const double d = v.get<double>();
        std::string s = fmt::format("{}", d);
        // A whole number may be formatted without a decimal point, so 3.0 printed as "3" becomes
        // "3.0" and stays recognisable as a float. Text with an exponent, infinity and NaN are
        // left alone.
        if (std::isfinite(d) && s.find_first_of(".eEn") == std::string::npos) s += ".0";
        return s;
    }
    return v.dump();
}

// A reading with two decimals; one that rounds to zero reads "0.00", never
// "-0.00" (a joint at rest reports a speed and power of either sign).
QString two_decimals(double value) {
    // Compares the rounded text, not the number: -0.004 rounds to "-0.00" and loses its sign,
    // while -0.006 stays "-0.01".
    const QString text = QString::number(value, 'f', 2);
    return text == QStringLiteral("-0.00") ? QStringLiteral("0.00") : text;
}

// The joint formatter's texts for a value not read yet, each with the key of
// what the window shows in its place.
constexpr std::array<std::pair<std::string_view, const char*>, 5> kUnreadTexts = {{
    {"version", "version"},
    {"total range", "total_range"},
    {"v_real", "v_real"},
    {"v_max", "v_max"},
    {"joint_info", "joint_info"},
}};

// A status text as the window shows it: a value not read yet in the
// window's language, any other as it is.
QString shown_text(const std::string& text) {
    // Matches the whole text exactly, so a real reading that merely contains one of these words is
    // not translated.
    for (const auto& [unread, key] : kUnreadTexts)
        if (text == unread) return language_text(key);
    return QString::fromStdString(text);
}

// A missing key gives "--", while a key that is present but null gives "None" through value_text.
// The short status of a joint that is not live relies on the first case.
std::string status_value(const json& status, const char* key) {
    const auto it = status.find(key);
    return it == status.end() ? std::string("--") : value_text(*it);
}

// The status key of each caption/value row's value label, rows 0 to 8.
constexpr std::array<const char*, 9> kStatusRowKeys = {"firmware_version",
                                                       "motor_status",
                                                       "motor_temp",
                                                       "motor_mode",
                                                       "motor_position_feedback_percent",
                                                       "motor_position_reference_percent",
                                                       "system_time",
                                                       "motor_error1",
                                                       "actual_voltage"};

// Gives nothing for a missing key or a placeholder text, so callers can tell "not read" from a
// count of 0. A fractional number is cut towards zero.
std::optional<std::int64_t> count_of(const json& status, const char* key) {
    const auto it = status.find(key);
    if (it == status.end() || !it->is_number()) return std::nullopt;
    return static_cast<std::int64_t>(it->get<double>());
}

// The style of a coloured value label.
QString status_style(const QString& colour) {
    // Each arg() call fills the lowest placeholder still in the string, so the order of the calls
    // matters and the row box text must not contain a placeholder of its own.
    return QStringLiteral("font-size: %1px; %2 color: %3;")
        .arg(FingerPanelManagers::label_font_size)
        .arg(QLatin1String(FingerPanel::kRowLabelBox))
        .arg(colour);
}

// The joint type expected at each place of the hand.
const char* expected_joint_type(int finger, int joint) {
    // Finger 1 differs from the others in its first two joints only. A joint number other than 1
    // to 3 counts as DIP.
    switch (joint) {
        case 1: return finger == 1 ? "CMC1" : "MCP1";
        case 2: return finger == 1 ? "CMC2" : "MCP2";
        case 3: return "PIP";
        default: return "DIP";
    }
}

// Separates a board of a known type in the wrong place, which is shown in red, from a text that is
// no type at all, such as the unread placeholder.
bool is_joint_type(const std::string& t) {
    return t == "MCP1" || t == "MCP2" || t == "PIP" || t == "DIP" || t == "CMC1" || t == "CMC2";
}

// The colour of every coloured value of a frame that is not live: the
// status colour of "DISCONN".
constexpr const char* kNotLiveColour = "#666";

// The status colours of row 1, first match wins.
const char* status_colour(const std::string& status) {
    // A status not listed returns null, and the caller then leaves the label's style as it was.
    if (status == "READY") return "green";
    if (status == "RUN") return "blue";
    if (status == "CALIBRATE") return "#8E24AA";
    if (status == "DISCONN") return kNotLiveColour;
    if (status == "WARNING") return "#D4A574";
    if (status == "ERROR") return "orange";
    if (status == "FATAL") return "red";
    return nullptr;
}

}  // namespace

// The initialisers after the moves read the members, not the emptied parameters, so client must be
// declared before config, and hand before initial_hand_. The controller and callback manager must
// exist before the handlers are built, since those copy the pointers. The timers start last, when
// what their passes use is in place.
FingerPanelManagers::FingerPanelManagers(std::shared_ptr<SocketClient> client_, std::shared_ptr<ObjectDictionary> od_,
                                         std::shared_ptr<Hand> hand_, FingerPanel* panel_)
    : QObject(panel_),
      client(std::move(client_)),
      config(client ? client->config() : nullptr),
      od(std::move(od_)),
      hand(std::move(hand_)),
      panel(panel_),
      finger_controls(panel_->finger_controls),
      initial_hand_(hand) {
    if (hand) {
        // Finger numbers start at 1 and array slots at 0. The handlers copy this array when they
        // are built and reach their joints through it.
        for (int f = 1; f <= GlobalConfig::FINGER_PER_HAND; ++f)
            fingers[static_cast<std::size_t>(f - 1)] = &hand->finger(f);
    }
    controller = std::make_unique<EnhancedBaseController>(od, client, config);
    od_adapter = ObjectDictionaryAdapter::get(od);
    callback_manager = new UniversalCallbackManager(panel, std::nullopt, this);
    // Recorded now so that the first error pass does not take the starting language for a change.
    last_language = global_config().language_formatter().get_current_language();
    // Without a client nothing counts as live, so the frames show as disconnected instead of
    // presenting model values as current.
    answers_live = [this] { return client && hand_answers_live(*client); };

    // After a relabel the captions no longer have to match the recorded offers, so these are
    // dropped until the next status pass sets both again.
    if (panel) connect(panel, &FingerPanel::texts_relabelled, this, guarded([this] { offers_disable.clear(); }));

    status_timer = start_timer(100, &FingerPanelManagers::update_all_status);
    check_pos_err_timer = start_timer(1000, &FingerPanelManagers::check_pos_err);
    log_error_timer = start_timer(1000, &FingerPanelManagers::log_error);
    slider_timer = start_timer(100, &FingerPanelManagers::update_slider_value);
    motor_error_monitor_timer = start_timer(1000, &FingerPanelManagers::monitor_motor_errors);
}

// Stops the passes first, so that none of them runs while the object is being taken down.
FingerPanelManagers::~FingerPanelManagers() {
    for (QTimer* t : {status_timer, check_pos_err_timer, log_error_timer, slider_timer, motor_error_monitor_timer}) {
        if (t) t->stop();
    }
    // Deleted here while the other members still exist; leaving it to QObject's child cleanup
    // would run its destructor after they are gone. The handlers hold their own copy of this
    // pointer, so they must not use it from here on.
    delete callback_manager;  // its verifications reach the panel
    callback_manager = nullptr;
}

// Takes the pass as a member pointer so that each one runs inside guarded(). The timer repeats and
// is a child of this object, which deletes it.
QTimer* FingerPanelManagers::start_timer(int interval_ms, void (FingerPanelManagers::*pass)()) {
    auto* timer = new QTimer(this);
    timer->setInterval(interval_ms);
    connect(timer, &QTimer::timeout, this, guarded([this, pass] { (this->*pass)(); }));
    timer->start();
    return timer;
}

// Changes only the hand that the timer passes read; the finger pointers filled in the constructor
// stay as they are. With a null hand, the passes that walk the joints return at once.
void FingerPanelManagers::set_hand(std::shared_ptr<Hand> hand_) { hand = std::move(hand_); }

// The span points at a constant with static storage, so callers may keep it.
std::span<const char* const> FingerPanelManagers::status_row_keys() { return kStatusRowKeys; }

// Looks the key up first and translates second, so "--" passes through unchanged and only the
// formatter's unread texts change with the language.
QString FingerPanelManagers::status_text(const json& status, const char* key) {
    return shown_text(status_value(status, key));
}

// Formats each joint whether or not it is live, so a visitor that displays readings has to ask
// joint_live itself, as the slider pass does. The hand must not be null; callers check that
// beforehand. Joints are visited in order, finger by finger.
template <class Visit>
void FingerPanelManagers::for_each_joint(Visit&& visit) {
    for (int f = 1; f <= GlobalConfig::FINGER_PER_HAND; ++f) {
        for (int j = 1; j <= GlobalConfig::JOINT_PER_FINGER; ++j) {
            Joint& model = hand->finger(f).joint(j);
            const json status = JointFormatter(model).format_status_dict();
            visit(f, j, model, status);
        }
    }
}

// Does not clamp: a fraction outside 0 to 1 gives a count outside the range. The result is cut
// towards zero, not rounded down, so 0.5 over -101 to 100 works out as -0.5 and returns 0.
std::int64_t FingerPanelManagers::linear_map(double fraction, std::int64_t out_min, std::int64_t out_max) {
    const double v = fraction * static_cast<double>(out_max - out_min) + static_cast<double>(out_min);
    return static_cast<std::int64_t>(std::trunc(v));
}

// Converts the angle into position counts, the unit in which feedback and target are compared.
double FingerPanelManagers::position_error_threshold() const {
    return position_error_threshold_angle * kCountsPerDegree;
}

// Needs both the hand answering and this joint connected. An unset answers_live function counts as
// answering, which leaves the joint's own flag to decide.
bool FingerPanelManagers::joint_live(const Joint& model) const {
    return (!answers_live || answers_live()) && model.connected();
}

// Liveness is evaluated once and also handed out through the pointer, so the caller's colours
// agree with the texts chosen here. The pointer may be null. A joint can report "connected" and
// still show DISCONN, when the hand as a whole has stopped answering.
json FingerPanelManagers::shown_status(Joint& model, bool* live) const {
    const bool fresh = joint_live(model);
    if (live) *live = fresh;
    if (fresh) return JointFormatter(model).format_status_dict();
    // Only the status: every reading then shows "--" (or its placeholder).
    return json{{"node_name", model.name()},
                {"connection_status", language_string(model.connected() ? "connected" : "disconnected")},
                {"motor_status", "DISCONN"}};
}

// One try block covers the whole pass, so an exception skips the remaining joints until the next
// tick, 100 ms later.
void FingerPanelManagers::update_all_status() {
    if (!hand) return;
    try {
        for (int f = 1; f <= GlobalConfig::FINGER_PER_HAND; ++f) {
            for (int j = 1; j <= GlobalConfig::JOINT_PER_FINGER; ++j) {
                bool live = false;
                const json status = shown_status(hand->finger(f).joint(j), &live);
                update_motor_status(f, j, status, live);
                update_tooltip_driver_error(f, j, status);

                const std::string key = FingerPanel::joint_key(f, j);
                // Taken from the status as shown, so a joint that is not live counts as not
                // running: its button offers enable, and the open-loop buttons below are enabled.
                const bool running = status.value("motor_status", std::string()) == "RUN";
                // Stored in the same pass as the caption, so that a press does what the button
                // says.
                offers_disable[key] = running;
                auto* enable = panel->control<QAbstractButton>(FingerPanel::control_key(key, "enable"));
                set_text_if_changed(enable, language_text(running ? "motor_disable" : "motor_enable"));
                // Open-loop turning is offered only while the joint is not in RUN.
                for (const char* suffix : {"openloop_cw", "openloop_ccw"}) {
                    if (auto* b = panel->control<QAbstractButton>(FingerPanel::control_key(key, suffix)))
                        b->setEnabled(!running);
                }
                // The origin buttons stay available in every state, including RUN; the handlers
                // ask for confirmation before writing.
                for (const char* suffix : {"set_origin_control", "reset_origin_control"}) {
                    if (auto* b = panel->control<QAbstractButton>(FingerPanel::control_key(key, suffix)))
                        b->setEnabled(true);
                }
            }
        }
    } catch (const std::exception& e) {
        log_at(LogLevel::Error, fmt::format("update status error: {}", e.what()));
    }
}

// The label displays motor_error1, but its tooltip is fed from motor_error3, so the two can
// differ.
void FingerPanelManagers::update_tooltip_driver_error(int finger, int joint, const json& status) {
    const std::string key = FingerPanel::joint_key(finger, joint);
    auto* label = panel->control<ErrorTooltipLabel>(
        FingerPanel::control_key(key, "status_" + std::to_string(FingerPanel::motor_error1_line)));
    if (label) label->manager->driver_error_update(status_value(status, "motor_error3"));
}

// Writes the texts first and the colours last. The live flag must come from the same shown_status
// call as the status, otherwise grey styles could be paired with current readings or the reverse.
void FingerPanelManagers::update_motor_status(int finger, int joint, const json& status, bool live) {
    const std::string key = FingerPanel::joint_key(finger, joint);
    auto label_at = [&](const std::string& suffix) {
        return panel->control<QLabel>(FingerPanel::control_key(key, suffix));
    };
    // Goes through the translated form, which is for display only. Comparisons further down use
    // status_value, whose text does not depend on the window's language.
    auto value = [&](const char* k) { return status_text(status, k); };

    // 1. The joint title's tooltip: the expert readouts in one place.
    static const std::array<std::pair<const char*, const char*>, 9> kTitleLines = {{
        {"total_range", "outrange"},
        {"electrical_angle1_tooltip", "electrical_angle"},
        {"cogging_max_tooltip", "cogging_max"},
        {"velocity_real_tooltip", "velocity_real"},
        {"velocity_max_tooltip", "velocity_max"},
        {"output_angle_tooltip", "encoder2_pos_fdbk"},
        {"running_time", "system_time"},
        {"actual_voltage", "actual_voltage"},
        {"motor_errorcode", "motor_error1"},
    }};
    if (QLabel* title = label_at("label_0")) {
        QStringList lines;
        for (const auto& [caption, k] : kTitleLines) lines << language_text(caption) + ": " + value(k);
        title->setToolTipDuration(0);
        set_tooltip_if_changed(title, lines.join("\r\n"));
    }

    // 2. The travel limits, as shown (0 limits replaced by +-2^30).
    min_pos[key] = count_of(status, "position_down_limit");
    max_pos[key] = count_of(status, "position_up_limit");

    // 3. Expert readouts.
    set_text_if_changed(label_at("electrical_angle2_label"), value("encoder2_pos_fdbk"));
    set_text_if_changed(label_at("outrange_label"), value("outrange"));
    {
        // A missing key yields null here. That shows the caption in place of a number and also
        // passes its key to show_readout; an actual reading passes an empty key.
        const json offset = status.value("position_zero_offset", json());
        QString text = language_text("zero_offset");
        if (offset.is_number_float())
            text = two_decimals(offset.get<double>());
        else if (!offset.is_null())
            text = QString::fromStdString(value_text(offset));
        FingerPanel::show_readout(label_at("position_zero_offset_label"), text, offset.is_null() ? "zero_offset" : "");
    }
    {
        // Without a value the readout is blank, with no unit left standing alone. The unit is
        // added only to a float; other values appear as they come.
        const json power = status.value("output_power", json());
        QString text;
        if (power.is_number_float())
            text = two_decimals(power.get<double>()) + " W";
        else if (!power.is_null())
            text = QString::fromStdString(value_text(power));
        FingerPanel::show_readout(label_at("output_power_label"), text);
    }
    set_text_if_changed(label_at("cogging_label"), value("cogging_max"));
    set_text_if_changed(label_at("electrical_angle1_label"), value("electrical_angle"));
    {
        // Two decimals, as the readouts beside it; the unread text as it is.
        const json speed = status.value("velocity_real", json());
        set_text_if_changed(label_at("velocity_real_label"),
                            speed.is_number() ? two_decimals(speed.get<double>()) : value("velocity_real"));
    }

    // 4. A board fitted at the wrong joint shows its type in red.
    if (QLabel* info = label_at("joint_info_label")) {
        // Kept untranslated because it is compared with the type names below; only the text handed
        // to the label is translated.
        const std::string type = status_value(status, "joint_info");
        // Black remains for a live joint whose text is not a joint type, such as the unread
        // placeholder. A board reporting PIP at finger 2, joint 1 turns red: MCP1 is expected
        // there, and PIP is a known type.
        const char* colour = "#000000";
        if (!live)
            colour = kNotLiveColour;
        else if (type == expected_joint_type(finger, joint))
            colour = "green";
        else if (is_joint_type(type))
            colour = "red";
        FingerPanel::show_readout(info, shown_text(type), type == "joint_info" ? "joint_info" : "");
        set_style_if_changed(
            info, QStringLiteral("font-size: %1px; padding: 2px; color: %2;").arg(label_font_size).arg(colour));
    }

    // 5. The value labels of the status rows.
    std::array<QLabel*, kStatusRowKeys.size()> rows{};
    // The labels are kept for the colouring below, where FingerPanel's line constants index this
    // array. Those constants must therefore follow the order of kStatusRowKeys; a row moved in one
    // place only would colour the wrong label.
    for (std::size_t r = 0; r < rows.size(); ++r) {
        rows[r] = label_at("status_" + std::to_string(r));
        set_text_if_changed(rows[r], value(kStatusRowKeys[r]));
    }

    // 6. Colours: a frame that is not live shows no green, red or black
    // reading, only the disconnected grey.
    const std::string motor_status = status_value(status, "motor_status");
    // Returning here also keeps the checks below from judging absent values: a missing error word,
    // for example, would otherwise turn red.
    if (!live) {
        for (int row : {FingerPanel::motor_status_line, FingerPanel::motor_error1_line, FingerPanel::motor_temp_line,
                        FingerPanel::motor_position_feedback_line, FingerPanel::motor_position_reference_line})
            set_style_if_changed(rows[static_cast<std::size_t>(row)], status_style(kNotLiveColour));
        return;
    }
    if (const char* colour = status_colour(motor_status))
        set_style_if_changed(rows[FingerPanel::motor_status_line], status_style(colour));
    // Only the exact text "0" is green. Anything else is red, including "--".
    set_style_if_changed(rows[FingerPanel::motor_error1_line],
                         status_style(status_value(status, "motor_error1") == "0" ? "green" : "red"));
    {
        // One bitmap covers the whole hand, with a joint's bit at joint_index: for index 5 the
        // value 0x20 marks the joint. The cast to unsigned keeps the shift from copying a sign
        // bit. While the bitmap has not been read the row stays green.
        bool pre_error = false;
        if (const auto bitmap = od_adapter->get_value_by_name(main_board_entry::Joints_Pre_Error_Bitmap.name))
            pre_error = (static_cast<std::uint64_t>(bitmap->as_int()) >> joint_index(finger, joint)) & 1u;
        set_style_if_changed(rows[FingerPanel::motor_temp_line], status_style(pre_error ? "red" : "green"));
    }
    {
        // Deviation counts only in RUN and only with both positions known. It uses the same
        // threshold as check_pos_err, and exactly the threshold is still accepted in both.
        // Feedback and reference share the colour, since the fault lies in their difference.
        bool far = false;
        const auto fdb = count_of(status, "pos_fdb_int32");
        const auto targ = count_of(status, "pos_targ_int32");
        if (motor_status == "RUN" && fdb && targ)
            far = std::fabs(static_cast<double>(*fdb - *targ)) > position_error_threshold();
        const QString style = status_style(far ? "red" : "#000000");
        set_style_if_changed(rows[FingerPanel::motor_position_feedback_line], style);
        set_style_if_changed(rows[FingerPanel::motor_position_reference_line], style);
    }
}

// Moves the sliders to where the joints are, independently of the status pass, so the order in
// which the two timers fire does not matter.
void FingerPanelManagers::update_slider_value() {
    if (!hand) return;
    try {
        for_each_joint([this](int f, int j, Joint& model, const json& status) {
            auto* slider = panel->control<QSlider>(FingerPanel::control_key(FingerPanel::joint_key(f, j), "slider"));
            // A slider whose joint is not live stays where it was, greyed and
            // without the last counts, so its position does not pass for the
            // joint's; it cannot be dragged until the joint answers again.
            const bool live = joint_live(model);
            // Touches the widget only when the state changes.
            if (slider && slider->isEnabled() != live) slider->setEnabled(live);
            if (!live) {
                if (slider) set_tooltip_if_changed(slider, language_text("fdb/targ"));
                return;
            }
            if (!slider || status.value("motor_position", std::string()).empty()) return;  // limits not read yet
            set_tooltip_if_changed(slider, QString::fromStdString(status_value(status, "pos_fdb_int32") + "/" +
                                                                  status_value(status, "pos_targ_int32")));
            // The slider shows where its joint is, running or not, in the
            // span its commands map onto (the soft limits where set), so that
            // a step taken from it starts at the joint. The operator's drag
            // is left alone. Set quietly: the pass commands nothing.
            const auto percent = panel->handler() ? panel->handler()->slider_percent(model.name()) : std::nullopt;
            // Empty while the panel has no handlers yet, or while an end or the position is
            // unknown; the slider then keeps its place.
            if (!percent || slider->isSliderDown()) return;
            // Clamped because a joint may stand outside its soft limits: 103.2 shows as 100 and
            // -6.25 as 0. The rounding is for display only; a step starts from the exact
            // percentage.
            const int shown = static_cast<int>(std::lround(std::clamp(*percent, 0.0, 100.0)));
            if (slider->value() == shown) return;
            // An unblocked setValue emits valueChanged, and a running joint could then be sent a
            // setpoint made from its own rounded position. The block ends with this visit.
            const QSignalBlocker quiet(slider);
            slider->setValue(shown);
        });
    } catch (const std::exception& e) {
        log_at(LogLevel::Error, fmt::format("update slider value error: {}", e.what()));
    }
}

// Rows are tested as bit masks, so one code can yield several descriptions, in the order of the
// rows. A set bit without a row adds nothing.
std::vector<std::string> FingerPanelManagers::_parse_motor_error(std::uint64_t code) const {
    std::vector<std::string> out;
    for (const auto& row : motor_error_rows()) {
        if (code & row.value) out.push_back(language_string(row.key));
    }
    return out;
}

// Rebuilds a joint's error tooltip and logs its errors only when the code or the language has
// changed, not on each one-second tick.
void FingerPanelManagers::monitor_motor_errors() {
    if (!hand) return;
    try {
        const std::string language = global_config().language_formatter().get_current_language();
        const bool language_changed = language != last_language;
        if (language_changed) {
            last_language = language;
            // Forgets the codes already shown, because the tooltips were built from texts in the
            // old language. Errors still present are logged once more as a result.
            for (auto& [key, code] : last_motor_errors) code = -2;
        }
        for_each_joint([&](int f, int j, Joint&, const json& status) {
            const std::string joint = FingerPanel::joint_key(f, j);
            // A text that does not parse, such as a missing value's "--", counts as code 0.
            const auto code =
                static_cast<std::int64_t>(parse_hex_word(status_value(status, "motor_error1")).value_or(0));
            // The starting value -1 differs from 0, so a joint without errors also gets its
            // tooltip on the first pass.
            auto [entry, inserted] = last_motor_errors.try_emplace(joint + "_motor_error", -1);
            if (entry->second == code && !language_changed) return;
            entry->second = code;

            // The code is printed in hexadecimal, so 26 appears as 0x1A.
            std::string tip = fmt::format("{}: 0x{:X}\n", language_string("motor_errorcode"), code);
            const auto descriptions = _parse_motor_error(static_cast<std::uint64_t>(code));
            // A non-zero code without a known description also lands here: the tooltip still shows
            // the number, but nothing is logged.
            if (code == 0 || descriptions.empty()) {
                tip += language_string("error_none");
            } else {
                tip += language_string("error") + ":\n";
                for (std::size_t i = 0; i < descriptions.size(); ++i)
                    tip += fmt::format("  {}. {}\n", i + 1, descriptions[i]);
                log_at(LogLevel::Error, fmt::format("{}: {} (0x{:X}) - {}", joint, language_string("motor_error"), code,
                                                    fmt::join(descriptions, ", ")));
            }
            // This tooltip sits on the motor status row; the error row's tooltip belongs to
            // update_tooltip_driver_error.
            if (auto* label = panel->control<QLabel>(
                    FingerPanel::control_key(joint, "status_" + std::to_string(FingerPanel::motor_status_line)))) {
                label->setToolTipDuration(0);
                set_tooltip_if_changed(label, QString::fromStdString(tip));
            }
        });
    } catch (const std::exception& e) {
        log_at(LogLevel::Error, fmt::format("{}: {}", language_string("error"), e.what()));
    }
}

// Works on the board's bitmaps, not on the joint models, and so needs no hand.
void FingerPanelManagers::log_error() {
    struct Bitmap {
        const char* entry;
        // Points at the member that remembers the previous value, so that one loop can serve both
        // bitmaps and update each in place.
        std::int64_t* last;
        const char* what;
    };
    const Bitmap bitmaps[] = {
        {main_board_entry::Joints_Warning_Bitmap.name, &last_joints_warning_bitmap, "warning"},
        {main_board_entry::Joints_Pre_Error_Bitmap.name, &last_joints_pre_error_bitmap, "pre error"},
    };
    for (const auto& b : bitmaps) {
        const auto value = od_adapter->get_value_by_name(b.entry);
        // An unread bitmap leaves the remembered value alone, so a gap in the readings does not
        // cause the same joints to be logged again.
        if (!value) continue;
        const std::int64_t bits = value->as_int();
        // Compares the whole bitmap, so a change logs every joint whose bit is set, not just the
        // new one: going from 0x1 to 0x3 names both joints. A cleared bit is not reported by
        // itself.
        if (bits == *b.last) continue;
        *b.last = bits;
        for (int f = 1; f <= GlobalConfig::FINGER_PER_HAND; ++f) {
            for (int j = 1; j <= GlobalConfig::JOINT_PER_FINGER; ++j) {
                if ((static_cast<std::uint64_t>(bits) >> joint_index(f, j)) & 1u) {
                    log_warning(fmt::format("{} {}", FingerPanel::joint_key(f, j), b.what));
                }
            }
        }
    }
}

// Logs again on each one-second tick for as long as the deviation lasts, unlike the error passes,
// which wait for a change. It has no try block of its own, so an exception goes up to the
// guarded() wrapper in start_timer.
void FingerPanelManagers::check_pos_err() {
    if (!hand) return;
    const double threshold = position_error_threshold();
    for_each_joint([threshold](int f, int j, Joint&, const json& status) {
        // Outside RUN the joint is not expected to follow its target, so a gap between the two is
        // not an error.
        if (status.value("motor_status", std::string()) != "RUN") return;
        const auto fdb = count_of(status, "pos_fdb_int32");
        const auto targ = count_of(status, "pos_targ_int32");
        if (!fdb || !targ) return;
        const std::int64_t difference = std::llabs(*fdb - *targ);
        if (static_cast<double>(difference) <= threshold) return;
        // The logger may be absent, and then nothing is reported. The warning gives the deviation
        // in degrees, the debug line the raw counts beside the threshold they were compared with.
        if (auto log = hmi_log()) {
            const std::string joint = FingerPanel::joint_key(f, j);
            log->warning(
                fmt::format("{}, angle error: {:.3f}", joint, static_cast<double>(difference) / kCountsPerDegree));
            log->debug(fmt::format("{}, position error: {}, threshold: {}", joint, difference, threshold));
        }
    });
}
