// The language switch of the top panel: after each press of the language
// button every re-labelled widget of the top panel, the log panel, the finger
// panel, the axis panel and the calibration window shows the text of its
// language key in the new language (looked up here through the formatter);
// the connect and demo buttons keep their state; a code without a language
// table shows the failure box and changes nothing.
#include <QAbstractButton>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>

#include <functional>
#include <string>
#include <vector>

#include "panels/axis/axis_panel_managers.h"
#include "panels/common/widgets/error_tooltip_label.h"
#include "top_panel_fixture.h"

namespace top_test {
namespace {

// Checks the language switch from tables: builder functions list widgets of the panels, each row
// pairing a way to reach the widget with the text it must show. The fixture's check walks the
// joined table after a press of the language button, reads each widget through shown() and
// compares it with a lookup through the one global formatter. Because widgets and expected texts
// depend on that shared current language, the switch must come before the check. The remaining
// tests cover states the table does not fit, such as a running demo, an open connection, a refused
// language code and a failing widget.
QString tr_text(const std::string& key) {
    return QString::fromStdString(global_config().language_formatter().get_text(key));
}

std::string current_language() { return global_config().language_formatter().get_current_language(); }

// The role is part of a row, so one widget can have several rows: demo_btn is listed once for its
// caption and once for its tooltip.
enum class Shows { Text, Tooltip, Placeholder, Title };

// What a widget shows in that role.
QString shown(QWidget* w, Shows what) {
    // There is no default case: each enumerator has its own branch, and a new role needs one here
    // too.
    switch (what) {
        case Shows::Tooltip: return w->toolTip();
        // Requires a QLineEdit: for another widget the cast gives null and this line dereferences
        // it. Use Placeholder only in rows whose widget is a line edit.
        case Shows::Placeholder: return qobject_cast<QLineEdit*>(w)->placeholderText();
        // A group box has its own title property; a widget that is none, such as the calibration
        // window, is read by its window title.
        case Shows::Title:
            if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title();
            return w->windowTitle();
        case Shows::Text:
            // The casts are tried in turn and the first that fits answers. A widget of none of
            // these kinds, such as a slider, yields an empty string, which is why the slider's
            // rows check its tooltip. The group box branch lets the unknown-code test collect
            // titles through the Text role as well.
            if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
            if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
            if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
            if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title();
            return {};
    }
    // Reached only by a value outside the enumerators; it gives the function a result on that
    // path.
    return {};
}

// One re-labelled widget: where it is, what it shows, and the text it must
// show (made from language keys in the current language).
struct Relabel {
    // Only identifies the row in failure messages; the lookup of the widget does not use it.
    std::string name;
    // Run at check time with the panel under test. Some rows ignore the argument and return a
    // pointer captured while the table was built, so a table must not outlive the panel's widgets.
    std::function<QWidget*(TopPanel&)> widget;
    Shows what;
    // A function rather than a string, so the text is made in the language current when the row is
    // checked, not when the table is built.
    std::function<QString()> text;
};

// The key is captured by value, since the returned function outlives the argument; the lookup
// happens on each call.
std::function<QString()> key(const std::string& k) {
    return [k] { return tr_text(k); };
}

// Language keys joined by single blanks.
std::function<QString()> keys(std::vector<std::string> ks, QString suffix = {}) {
    // The suffix is appended once after the join and without a blank: keys({"iq_limit"}, ":")
    // gives the iq_limit text directly followed by a colon.
    return [ks, suffix] {
        QStringList parts;
        for (const auto& k : ks) parts << tr_text(k);
        return parts.join(' ') + suffix;
    };
}

// Each of these macros expands to two initialisers, the name and the widget getter, so a row in
// braces needs only the role and the text after it. The name is the member's own spelling, so
// renaming a member renames its row. The getter captures nothing and reads the member at check
// time.
#define TOP(member) #member, [](TopPanel & t) -> QWidget* { return t.member; }
#define AXIS(member) "axis." #member, [](TopPanel& t) -> QWidget* { return axis_of(t).member; }
#define CALIB(member) "calib." #member, [](TopPanel& t) -> QWidget* { return calib_of(t).member; }

// Thumb first, so a loop counting fingers from 0 indexes with f and one counting from 1 with f -
// 1. Despite their ending, these keys are looked up in whichever language is current.
const char* const kFingerKeys[] = {"thumb_zh", "index_zh", "middle_zh", "ring_zh", "pinky_zh"};

// 24 rows, 22 of the top panel and 2 of the log panel. The connect and demo rows expect "connect"
// and "demo", so the table fits only a disconnected panel with no demo running; the tests of those
// states check the buttons on their own.
std::vector<Relabel> top_and_log_rows() {
    return {
        {TOP(help_btn), Shows::Text, key("help")},
        {TOP(enable_btn), Shows::Text, key("enable")},
        {TOP(disable_btn), Shows::Text, key("disable")},
        {TOP(clear_fault_btn), Shows::Text, key("reset_errorcode")},
        {TOP(zero_position_btn), Shows::Text, key("pos_reset")},
        {TOP(pos_mode_btn), Shows::Text, key("position_mode")},
        {TOP(soft_reset_btn), Shows::Text, key("motor_soft_reset")},
        {TOP(language_btn), Shows::Text, key("change_language")},
        {TOP(connect_btn), Shows::Text, key("connect")},
        {TOP(demo_btn), Shows::Text, key("demo")},
        {TOP(demo_btn), Shows::Tooltip, key("demo_tooltip")},
        {TOP(demo_speed_label), Shows::Text, key("demo_speed")},
        {TOP(demo_speed_slider), Shows::Tooltip, key("demo_speed_tooltip")},
        {TOP(iq_limit_label), Shows::Text, keys({"iq_limit"}, ":")},
        {TOP(iq_limit_btn), Shows::Text, key("Set_Iq_Limit")},
        {TOP(iq_limit_input), Shows::Tooltip, key("iq_limit_input_tooltip")},
        {TOP(visible_status_label), Shows::Text, keys({"left_right", "version", "time"})},
        {TOP(status_label), Shows::Text, keys({"system_time", "temperature", "voltage"})},
        {TOP(object_index_label), Shows::Text, key("index_value")},
        {TOP(glove_btn), Shows::Text, key("glove_pose")},
        // The index and value fields keep "id/subid" and "val in" in both
        // languages (the scope's main-index and subindex hints name other
        // inputs).
        {TOP(object_index_input), Shows::Placeholder, [] { return QStringLiteral("id/subid"); }},
        {TOP(object_value_input), Shows::Placeholder, [] { return QStringLiteral("val in"); }},
        {"log.realtime_group", [](TopPanel& t) -> QWidget* { return log_of(t).realtime_group; }, Shows::Title,
         key("realtime_log")},
        {"log.operation_group", [](TopPanel& t) -> QWidget* { return log_of(t).operation_group; }, Shows::Title,
         key("operation_log")},
    };
}

// The fixed rows are 17, the finger boxes add 5 and the axis boxes 4. The expected total of 46
// therefore needs 20 entries in the manager's button map.
std::vector<Relabel> axis_rows(TopPanel& top) {
    std::vector<Relabel> rows = {
        {AXIS(multi_function_btn), Shows::Text, key("enable")},
        {AXIS(multi_disable_btn), Shows::Text, key("disable")},
        {AXIS(multi_iq_limit_btn), Shows::Text, key("iq_limit")},
        {AXIS(multi_iq_limit_btn), Shows::Tooltip, key("iq_limit_input_tooltip")},
        {AXIS(multi_sine_btn), Shows::Text, key("sine")},
        {AXIS(multi_sine_btn), Shows::Tooltip, key("sin_input_tooltip")},
        {AXIS(multi_pos_reset_btn), Shows::Text, key("pos_reset")},
        {AXIS(multi_reset_errorcode_btn), Shows::Text, key("reset_errorcode")},
        {AXIS(multi_switch_mode_btn), Shows::Text, key("switch_mode")},
        {AXIS(multi_switch_mode_btn), Shows::Tooltip, key("switch_mode_input_tooltip")},
        {AXIS(multi_soft_reset_btn), Shows::Text, key("soft_reset")},
        {AXIS(multi_factory_reset_btn), Shows::Text, key("factory_reset")},
        {AXIS(multi_factory_reset_btn), Shows::Tooltip, key("factory_reset_input_tooltip")},
        {AXIS(multi_l1_temp_btn), Shows::Tooltip, key("L1_Temp_input_tooltip")},
        {AXIS(multi_l2_temp_btn), Shows::Tooltip, key("L2_Temp_input_tooltip")},
        {AXIS(multi_re_temp_btn), Shows::Tooltip, key("Re_Temp_input_tooltip")},
        {AXIS(all_axes_checkbox), Shows::Text, key("all_axes_selected")},
    };
    for (int f = 0; f < 5; ++f)
        rows.push_back({"axis.finger_checkboxes." + std::to_string(f),
                        [f](TopPanel& t) -> QWidget* { return axis_of(t).finger_checkboxes.at(f); }, Shows::Text,
                        key(kFingerKeys[f])});
    // The name and the caption count axes from 1 while the container counts from 0, hence i - 1.
    // The caption is three pieces put together without blanks: the axis text, the number and the
    // all_axes_selected text.
    for (int i = 1; i <= 4; ++i)
        rows.push_back({"axis.axis_checkboxes." + std::to_string(i),
                        [i](TopPanel& t) -> QWidget* { return axis_of(t).axis_checkboxes.at(i - 1); }, Shows::Text,
                        [i] { return tr_text("axis") + QString::number(i) + tr_text("all_axes_selected"); }});
    // Here the map itself supplies the rows, so a missing button would only shorten the table; the
    // total count in the fixture catches that.
    for (const auto& [button_key, button] : axis_of(top).manager->axis_buttons) {
        // The axis number is the last character of the key, which must be a single digit: a key
        // ending in '3' gives '3' - '0' = 3 and expects the axis text followed by 3.
        const int j = button_key.back() - '0';
        rows.push_back({"axis." + button_key, [b = button](TopPanel&) -> QWidget* { return b; }, Shows::Text,
                        [j] { return tr_text("axis") + QString::number(j); }});
    }
    return rows;
}

// 8 fixed rows, 2 for each of 5 fingers and 6 label maps of 20 joints make 8 + 10 + 120 = 138. The
// expected 142 leaves 4 rows for the row check boxes.
std::vector<Relabel> calib_rows(TopPanel& top) {
    std::vector<Relabel> rows = {
        {"calib.window", [](TopPanel& t) -> QWidget* { return &calib_of(t); }, Shows::Title, key("calib_panel")},
        {CALIB(motor_calib_btn), Shows::Text, key("motor_calibrate")},
        {CALIB(limit_calib_btn), Shows::Text, key("limit_calibrate")},
        {CALIB(cogging_calib_btn), Shows::Text, key("cogging_calibrate")},
        {CALIB(open_level3_btn), Shows::Text, key("selfcalib_panel")},
        {CALIB(compensation_on_btn), Shows::Text, key("compensation_on")},
        {CALIB(compensation_off_btn), Shows::Text, key("compensation_off")},
        {CALIB(all_axes_checkbox), Shows::Text, key("all_axes_selected")},
    };
    // Needed while building, as the loops below take widget pointers straight from the window's
    // maps.
    CalibPanelUI& c = calib_of(top);
    for (int f = 1; f <= 5; ++f) {
        const std::string finger = "F" + std::to_string(f);
        // The group's title comes from the key "F1" to "F5", whereas the check box of the same
        // finger below takes the finger's name. The at() throws if the window has no entry for a
        // finger, which ends the test instead of skipping the row.
        rows.push_back({"calib.finger_status_groups." + finger,
                        [g = c.finger_status_groups.at(finger)](TopPanel&) -> QWidget* { return g; }, Shows::Title,
                        key(finger)});
        rows.push_back({"calib.finger_checkboxes." + finger,
                        [b = c.finger_checkboxes.at(finger)](TopPanel&) -> QWidget* { return b; }, Shows::Text,
                        key(kFingerKeys[f - 1])});
    }
    // These captions are their map keys, without a lookup, so the same text is expected in both
    // languages.
    for (const auto& [row_key, box] : c.row_checkboxes)
        rows.push_back({"calib.row_checkboxes." + row_key, [b = box](TopPanel&) -> QWidget* { return b; }, Shows::Text,
                        [k = row_key] { return QString::fromStdString(k); }});
    // Takes the map as auto because the maps need not hold the same widget type; the cast below
    // brings their pointers to QWidget*. One key serves a whole map, so the joints in it share one
    // expected text.
    auto each = [&](const auto& map, const std::string& name, Shows what, const std::string& k) {
        for (const auto& [joint, w] : map)
            rows.push_back({"calib." + name + "." + joint,
                            [w = static_cast<QWidget*>(w)](TopPanel&) -> QWidget* { return w; }, what, key(k)});
    };
    each(c.joint_types_labels, "joint_types_labels", Shows::Text, "merged_motor_calibrate");
    each(c.joint_calib_current_labels, "joint_calib_current_labels", Shows::Text, "calib_current");
    each(c.joint_positive_limit_labels, "joint_positive_limit_labels", Shows::Text, "positive_limit");
    each(c.joint_negative_limit_labels, "joint_negative_limit_labels", Shows::Text, "negative_limit");
    each(c.joint_error_labels, "joint_error_labels", Shows::Text, "merged_error_code");
    each(c.joint_limit_labels, "joint_limit_labels", Shows::Tooltip, "limit_up_down");
    // An empty label map would add no rows and fail nothing by itself. EXPECT is used because
    // ASSERT returns without a value and so cannot stand in a function that returns one.
    EXPECT_EQ(c.joint_error_labels.size(), 20u);
    return rows;
}

// Every joint frame's re-labelled widgets by key suffix.
std::vector<Relabel> finger_rows(TopPanel& top) {
    struct Suffix {
        std::string suffix;
        Shows what;
        std::string key;
    };
    // Builds the registry suffix from the panel's own line constants, so the table follows if a
    // caption moves to another line.
    auto label = [](int line) { return "label_" + std::to_string(line); };
    using F = FingerPanel;
    // 41 entries, many suffixes appearing twice for text and tooltip. With the joint's title row
    // this makes the 42 rows per joint that the fixture counts.
    const std::vector<Suffix> suffixes = {
        {label(F::motor_status_line), Shows::Text, "motor_status"},
        {label(F::motor_status_line), Shows::Tooltip, "motor_status_tooltip"},
        {label(F::motor_temp_line), Shows::Text, "motor_temp"},
        {label(F::motor_temp_line), Shows::Tooltip, "motor_temp_tooltip"},
        {label(F::motor_mode_line), Shows::Text, "current_mode"},
        {label(F::motor_mode_line), Shows::Tooltip, "motor_mode_tooltip"},
        {label(F::motor_position_feedback_line), Shows::Text, "motor_position"},
        {label(F::motor_position_feedback_line), Shows::Tooltip, "motor_position_feedback_tooltip"},
        {label(F::motor_position_reference_line), Shows::Text, "position_reference"},
        {label(F::motor_position_reference_line), Shows::Tooltip, "motor_position_reference_tooltip"},
        {label(F::system_time_line), Shows::Text, "running_time"},
        {label(F::motor_error1_line), Shows::Text, "motor_error1"},
        {label(F::actual_voltage_line), Shows::Text, "actual_voltage"},
        {"electrical_angle2_label", Shows::Text, "electrical_angle2"},
        {"electrical_angle2_label", Shows::Tooltip, "output_angle_tooltip"},
        {"electrical_angle1_label", Shows::Tooltip, "electrical_angle1_tooltip"},
        {"outrange_label", Shows::Text, "total_range"},
        {"outrange_label", Shows::Tooltip, "output_range_angle_tooltip"},
        {"cogging_label", Shows::Tooltip, "cogging_max_tooltip"},
        {"velocity_real_label", Shows::Text, "v_real"},
        {"velocity_real_label", Shows::Tooltip, "velocity_real_tooltip"},
        {"enable", Shows::Text, "motor_enable"},
        {"reset_errorcode", Shows::Text, "motor_reset_errorcode"},
        {"factory_reset", Shows::Text, "motor_flash_operation"},
        {"factory_reset", Shows::Tooltip, "factory_reset_tooltip"},
        {"soft_reset", Shows::Text, "motor_soft_reset"},
        {"openloop_cw", Shows::Text, "openloop_cw"},
        {"openloop_cw", Shows::Tooltip, "drag_to_move"},
        {"openloop_ccw", Shows::Text, "openloop_ccw"},
        {"openloop_ccw", Shows::Tooltip, "drag_to_move"},
        {"set_origin_control", Shows::Text, "set_origin_control"},
        {"set_origin_control", Shows::Tooltip, "set_origin_control_tooltip"},
        {"reset_origin_control", Shows::Text, "reset_origin_control"},
        {"reset_origin_control", Shows::Tooltip, "reset_origin_control_tooltip"},
        {"sine_input", Shows::Placeholder, "sin_test"},
        {"sine_input", Shows::Tooltip, "sin_input_tooltip"},
        {"iq_limit_input", Shows::Placeholder, "iq_limit"},
        {"iq_limit_input", Shows::Tooltip, "iq_limit_input_tooltip"},
        {"slider_label", Shows::Text, "pos_ctrl"},
        {"slider_label", Shows::Tooltip, "pos_ctrl_tooltip"},
        {"slider", Shows::Tooltip, "fdb/targ"},
    };
    std::vector<Relabel> rows;
    FingerPanel& p = fingers_of(top);
    // Five rows counted from 0, unlike the joint loops below, which count fingers from 1 because
    // the joint keys do.
    for (int f = 0; f < 5; ++f)
        rows.push_back({"finger_groups." + std::to_string(f),
                        [g = p.finger_groups.at(f)](TopPanel&) -> QWidget* { return g; }, Shows::Title,
                        key(kFingerKeys[f])});
    for (int f = 1; f <= 5; ++f)
        for (int j = 1; j <= 4; ++j) {
            const std::string joint = FingerPanel::joint_key(f, j);
            // The title is the joint's name rather than a language key, so it must be the same in
            // both languages. The name function counts from 0: F2J1 asks for (1, 0) and expects
            // "MCP1".
            rows.push_back({joint + "_label_0",
                            [&p, joint](TopPanel&) { return p.control<QWidget>(joint + "_label_0"); }, Shows::Text,
                            [f, j] { return TopPanelHandlers::_get_joint_node_name(f - 1, j - 1); }});
            for (const auto& s : suffixes) {
                // The full registry key also serves as the row's name. An unregistered key is
                // meant to surface as a null widget at the check, where that name is printed.
                const std::string k = FingerPanel::control_key(joint, s.suffix);
                rows.push_back({k, [&p, k](TopPanel&) { return p.control<QWidget>(k); }, s.what, key(s.key)});
            }
        }
    return rows;
}

std::vector<Relabel> every_relabelled_widget(TopPanel& top) {
    std::vector<Relabel> all = top_and_log_rows();
    // The three builders share one signature, so their addresses fit one list. The top and log
    // rows stand apart because that builder takes no panel.
    for (auto* part : {&axis_rows, &calib_rows, &finger_rows}) {
        auto rows = (*part)(top);
        all.insert(all.end(), rows.begin(), rows.end());
    }
    return all;
}

struct LanguageSwitchTest : TopPanelFixture {
    // Every widget shows its key's text in the current language.
    void expect_every_widget_relabelled(const std::string& when) {
        // Counts the rows compared, so a builder that yields fewer rows than expected cannot pass
        // unnoticed. The sum below is 24 + 46 + 142 + 5 + 840 = 1057.
        std::size_t checked = 0;
        // The table is built anew on each call, so the pointers captured in it belong to the
        // widgets as they are now.
        for (const auto& r : every_relabelled_widget(*top)) {
            QWidget* w = r.widget(*top);
            // Must stop here, as shown() uses the pointer. ASSERT leaves only this helper: the
            // calling test goes on, already marked as failed.
            ASSERT_NE(w, nullptr) << r.name;
            // Not fatal, so one run reports each widget with a wrong text. The strings are
            // converted so that a failure prints them readably.
            EXPECT_EQ(shown(w, r.what).toStdString(), r.text().toStdString()) << r.name << " " << when;
            ++checked;
        }
        // 24 of the top and log panels, 46 of the axis panel, 142 of the
        // calibration window, 5 + 20 * 42 of the finger panel.
        EXPECT_EQ(checked, 24u + 46u + 142u + 5u + 20u * 42u);
    }

    void press_language() {
        // Cleared before the click, so what a test then finds in the log comes from this press and
        // not from setup or an earlier one.
        log->clear();
        top->language_btn->click();
    }
};

TEST_F(LanguageSwitchTest, EveryWidgetFollowsBothWays) {
    // The expected codes below depend on this start, since the button goes to the other language
    // and not to a fixed one.
    ASSERT_EQ(current_language(), "en_US");
    press_language();
    EXPECT_EQ(current_language(), "zh_CN");
    expect_every_widget_relabelled("after the switch to Chinese");
    EXPECT_TRUE(log->contains("language triggered", LogLevel::Info));
    EXPECT_TRUE(log->contains("Language switched to: zh_CN", LogLevel::Info));
    EXPECT_TRUE(log->contains("UI components refreshed after language change", LogLevel::Info));

    // The way back is checked in full too: a widget that was re-labelled once but not again would
    // still show Chinese here.
    press_language();
    EXPECT_EQ(current_language(), "en_US");
    expect_every_widget_relabelled("after the switch back to English");
    EXPECT_TRUE(log->contains("Language switched to: en_US", LogLevel::Info));
    EXPECT_TRUE(boxes.messages.empty());
}

TEST_F(LanguageSwitchTest, TwoPressesReturnToTheFirstLanguage) {
    for (const std::string first : {"en_US", "zh_CN"}) {
        // Sets the formatter alone, without the button, so the panel's texts are not refreshed by
        // this line. The presses that follow must bring the widgets in line.
        global_config().language_formatter().set_language(first);
        // Read before the first press, while the lookup still answers in the first language; after
        // one press it would give the other language's caption.
        const QString caption = tr_text("change_language");
        press_language();
        EXPECT_NE(current_language(), first);
        press_language();
        EXPECT_EQ(current_language(), first);
        EXPECT_EQ(top->language_btn->text(), caption);
    }
}

// Fills widgets with texts other than their captions and then switches, to pin which of them
// survive: a readout set through show_readout does, plain text on the buttons and on the velocity
// label does not.
TEST_F(LanguageSwitchTest, KeptQuirksOfTheRelabel) {
    FingerPanel& p = fingers_of(*top);
    auto* enable = p.control<QPushButton>("F2J3_enable");
    auto* velocity = p.control<QLabel>("F2J3_velocity_real_label");
    auto* offset = p.control<QLabel>("F2J3_position_zero_offset_label");
    auto* power = p.control<QLabel>("F2J4_output_power_label");
    // Checked together up front because the lines below use the pointers directly.
    ASSERT_TRUE(enable && velocity && offset && power);
    // Puts the button in the state it offers once a motor is enabled, so the switch has something
    // to overwrite.
    enable->setText(tr_text("motor_disable"));
    velocity->setText("0.25");
    // Goes through show_readout and not setText, unlike the velocity label above. The zero offset
    // label is left without a value on purpose, as the counterpart that must show its caption.
    FingerPanel::show_readout(power, "1.50 W");
    axis_of(*top).multi_iq_limit_btn->setText("1.25");
    axis_of(*top).multi_sine_btn->setText("30");
    press_language();
    // The enable button offers to enable again; the velocity label says what
    // it is for until the next value update.
    EXPECT_EQ(enable->text(), tr_text("motor_enable"));
    EXPECT_EQ(velocity->text(), tr_text("v_real"));
    // A readout keeps its value, and one without says what it is for in the
    // new language.
    EXPECT_EQ(power->text(), "1.50 W");
    EXPECT_EQ(offset->text(), tr_text("zero_offset"));
    // The axis panel's fields lose what the user typed to their label.
    EXPECT_EQ(axis_of(*top).multi_iq_limit_btn->text(), tr_text("iq_limit"));
    EXPECT_EQ(axis_of(*top).multi_sine_btn->text(), tr_text("sine"));
}

TEST_F(LanguageSwitchTest, RunningDemoKeepsItsStopText) {
    // Flag and button are set by hand, so no playback is started. Both are needed: the first is
    // the state the handler keeps, the second the button's stop caption and running style.
    top->handler->demo_running = true;
    top->handler->_set_demo_button_state(true);
    // Two presses cover both languages, Chinese after the first and English after the second.
    for (int press = 0; press < 2; ++press) {
        press_language();
        EXPECT_EQ(top->demo_btn->text(), tr_text("demo_stop")) << current_language();
        EXPECT_EQ(top->demo_btn->toolTip(), tr_text("demo_stop_tooltip")) << current_language();
        EXPECT_EQ(top->demo_btn->styleSheet(), top->demo_btn_running_style);
    }
    // Put back because no playback stands behind the flag when the fixture is torn down.
    top->handler->demo_running = false;
}

TEST_F(LanguageSwitchTest, ConnectedButtonKeepsDisconnect) {
    press_connect();
    // Fatal, since without a connection the button would rightly read "connect" and the checks
    // below would mean nothing.
    ASSERT_TRUE(top->handler->connected());
    press_language();
    EXPECT_EQ(top->connect_btn->text(), tr_text("disconnect"));
    // The next press disconnects.
    top->connect_btn->click();
    // Shows that the switch changed only the caption and not what the press does; the caption
    // after it is then looked up in the new language.
    EXPECT_FALSE(top->handler->connected());
    EXPECT_EQ(top->connect_btn->text(), tr_text("connect"));
}

TEST_F(LanguageSwitchTest, CalibrationWindowFifthFingerBoxGetsTheFingerName) {
    QCheckBox* pinky = calib_of(*top).finger_checkboxes.at("F5");
    // The box starts with the text of the key "F5" and takes the finger's name only at the first
    // switch. The table for the calibration window therefore holds after a press, not for a
    // freshly built window.
    EXPECT_EQ(pinky->text(), tr_text("F5"));
    press_language();
    EXPECT_EQ(pinky->text(), tr_text("pinky_zh"));
}

TEST_F(LanguageSwitchTest, UnknownCodeShowsTheFailureBoxAndChangesNothing) {
    // Everything the window shows before.
    auto texts = [&] {
        // Text and tooltip of each widget are joined into one entry, so a change in either shows
        // in the comparison. Placeholders are not part of it.
        std::vector<QString> out;
        for (QWidget* w : host->window->findChildren<QWidget*>())
            out.push_back(shown(w, Shows::Text) + "|" + w->toolTip());
        // The calibration window's widgets are gathered in a pass of their own. findChildren
        // returns descendants but not the object it is called on, hence the separate window title
        // below.
        for (QWidget* w : calib_of(*top).findChildren<QWidget*>())
            out.push_back(shown(w, Shows::Text) + "|" + w->toolTip());
        out.push_back(calib_of(*top).windowTitle());
        return out;
    };
    const auto before = texts();
    // Called directly because the button only moves between the two known languages and could not
    // ask for this code.
    top->handler->_switch_language("de_DE");
    EXPECT_EQ(current_language(), "en_US");
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_EQ(boxes.messages[0].icon, QMessageBox::Critical);
    EXPECT_EQ(boxes.messages[0].title, tr_text("error_with_english"));
    // The language must still be English when these texts are looked up, as the box was made
    // before any switch took effect. The part after the colon is the error's own text and is not
    // translated.
    EXPECT_EQ(boxes.messages[0].text, tr_text("language_switch_failed") + ": Unsupported language: de_DE");
    EXPECT_TRUE(log->contains("Failed to switch language: Unsupported language: de_DE", LogLevel::Error));
    EXPECT_FALSE(logged("UI components refreshed"));
    // The two lists compare entry by entry in the order of the widget trees, so a widget added or
    // removed in between would fail this as well as a changed text.
    EXPECT_EQ(texts(), before);
}

TEST_F(LanguageSwitchTest, FailingFingerWidgetIsLoggedAndTheNextOneFollows) {
    // A registry entry of a joint the hand does not have: its title fails.
    FingerPanel& p = fingers_of(*top);
    // The panel is its parent and deletes it, so the test does not.
    auto* stray = new QLabel(&p);
    // The key counts from 1 and the title lookup from 0, so F1J7 becomes finger 0, joint 6, the
    // numbers in the warning expected below.
    p.finger_controls["F1J7_label_0"] = stray;
    press_language();
    // Taken out right after the press, so that nothing later in the test or in the teardown meets
    // the entry in the registry.
    p.finger_controls.erase("F1J7_label_0");
    EXPECT_TRUE(log->contains("Failed to refresh component F1J7_label_0: no joint 6 on finger 0", LogLevel::Warning));
    // The joints after it in the registry are re-labelled all the same.
    EXPECT_EQ(p.control<QLabel>("F5J4_label_1")->text(), tr_text("motor_status"));
    // A title row on another finger, showing that the failure of one title does not stop the
    // others.
    EXPECT_EQ(p.control<QLabel>("F2J1_label_0")->text(), "MCP1");
    EXPECT_TRUE(log->contains("UI components refreshed after language change", LogLevel::Info));
}

TEST_F(LanguageSwitchTest, FingerFramesAreAsWideAsThoseBuiltInTheNewLanguage) {
    // Built in English, switched to Chinese: the captions and buttons narrow
    // again to the Chinese texts, as in a panel built in Chinese.
    press_language();
    ASSERT_EQ(current_language(), "zh_CN");
    // Built while Chinese is current, so its widths come from Chinese texts alone. It shares the
    // fixture's client, dictionary, hand and config, which leaves the language history as the
    // difference between the two panels.
    FingerPanel fresh(client, od, hand, config);
    for (int f = 1; f <= 5; ++f)
        for (int j = 1; j <= 4; ++j)
            for (const auto& row : FingerPanel::control_rows()) {
                const std::string k = FingerPanel::control_key(FingerPanel::joint_key(f, j), row.suffix);
                auto* switched = fingers_of(*top).control<QWidget>(k);
                auto* built = fresh.control<QWidget>(k);
                ASSERT_TRUE(switched && built) << k;
                // Both limits are compared: a minimum left over from English would keep the frame
                // too wide, and a leftover maximum could hold a caption to the wrong width.
                EXPECT_EQ(switched->minimumWidth(), built->minimumWidth()) << k;
                EXPECT_EQ(switched->maximumWidth(), built->maximumWidth()) << k;
            }
}

// Needs no fixture, as the name function is static and is called here without a panel.
TEST(JointNodeName, TitlesOfEveryJointAndNoneOutsideTheHand) {
    // Only the first two joints differ between the thumb and the other fingers; the last two share
    // their names.
    const std::vector<std::string> thumb = {"CMC1", "CMC2", "PIP", "DIP"};
    const std::vector<std::string> other = {"MCP1", "MCP2", "PIP", "DIP"};
    for (int f = 0; f < 5; ++f)
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(TopPanelHandlers::_get_joint_node_name(f, j).toStdString(), (f == 0 ? thumb : other)[j]);
    // Each pair steps just outside one range, fingers 0 to 4 or joints 0 to 3, while the other
    // number stays valid, so each of the four bounds is tested on its own.
    for (const auto& [f, j] : std::vector<std::pair<int, int>>{{-1, 0}, {5, 0}, {0, 4}, {2, -1}})
        EXPECT_THROW(TopPanelHandlers::_get_joint_node_name(f, j), std::out_of_range) << f << "," << j;
}

}  // namespace
}  // namespace top_test
