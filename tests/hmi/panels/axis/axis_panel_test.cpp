// The axis panel: the selection and its copies, every batch command's value
// check, joint order, log line and verification, and the factory reset's
// second stage with each answer of its choice box.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/global_config.h"
#include "hand_panel_fixture.h"
#include "panel_test_support.h"
#include "panels/axis/axis_panel.h"
#include "panels/axis/axis_panel_handlers.h"
#include "panels/axis/axis_panel_managers.h"
#include "panels/finger/finger_panel.h"

namespace {

using panel_test::SentSdo;
using panel_test::write_of;
using Axes = std::vector<SelectedAxis>;

// Drives a real AxisPanel through its widgets and judges each command by four traces: the message
// boxes, the writes sent to the hand, the log lines and the operation record kept by the handler's
// callback manager. A typical test marks joints, presses a button or confirms a field, compares
// the traces at once, then feeds replies and waits for the verification to end. The traces pile up
// across steps, so a test empties them before the action it wants to judge; reading the writes
// also takes them away. The factory reset runs through two such rounds, joined by a choice box
// whose answer must be queued beforehand.
struct AxisPanelTest : panel_test::HandPanelFixture {
    std::unique_ptr<AxisPanel> panel;
    panel_test::ScriptedDialogs boxes;

    void SetUp() override {
        HandPanelFixture::SetUp();
        // The panel is built from objects that belong to the fixture, so the fixture's own set-up
        // has to run first.
        panel = std::make_unique<AxisPanel>(od, hand, client, nullptr, nullptr, od_adapter);
        // The connection is not a constructor argument. A test that builds a second panel has to
        // set it in the same way.
        panel->hand_connection = &connection;
        // Starting with an empty log keeps lines written during construction out of the exact
        // counts below.
        log->clear();
    }
    void TearDown() override {
        // The panel was given the fixture's od, hand and client, so it is destroyed before the
        // fixture takes its own parts down.
        panel.reset();
        HandPanelFixture::TearDown();
    }

    // Joints count from 1: "thumb" and 1 give the key "thumb_axis1".
    QPushButton* button(const std::string& finger, int joint) {
        return panel->manager->axis_button(finger + "_axis" + std::to_string(joint));
    }
    // Only adds to the selection; joints already marked stay marked. A test that needs an exact
    // selection unchecks all the buttons first. The axis part already carries its prefix, so
    // {"ring", "axis4"} becomes "ring_axis4".
    void select(const Axes& axes) {
        for (const auto& [finger, axis] : axes) panel->manager->axis_button(finger + "_" + axis)->setChecked(true);
    }
    UniversalCallbackManager& verification() { return *panel->handler->callback_manager; }
    // Operations are filed under the command's type with a prefix, so "tl_iq_limit" is looked up
    // as "multi_tl_iq_limit". The result is null when none is running, which is how tests notice
    // that a verification has ended. Look the record up again after a new stage starts instead of
    // keeping the pointer.
    const UniversalCallbackManager::OperationRecord* operation(const std::string& type) {
        return verification().operation("multi_" + type);
    }
};

TEST_F(AxisPanelTest, SelectionIsInButtonOrderAndACopy) {
    EXPECT_TRUE(panel->manager->get_selected_axes().empty());

    std::vector<std::string> clicked;
    QObject::connect(panel.get(), &AxisPanel::axis_clicked, panel.get(),
                     [&](const QString& f, const QString& a, bool on) {
                         clicked.push_back(f.toStdString() + " " + a.toStdString() + (on ? " on" : " off"));
                     });
    // click() acts as a user's press and leads to axis_clicked, unlike setChecked() further down.
    // Pinky is pressed before thumb on purpose: the selection must still list thumb first.
    button("pinky", 4)->click();
    button("thumb", 1)->click();
    EXPECT_EQ(clicked, (std::vector<std::string>{"pinky axis4 on", "thumb axis1 on"}));
    EXPECT_EQ(log_count("axis button clicked, dev_name: pinky, joint_name: axis4, status: True"), 1u);

    Axes first = panel->manager->get_selected_axes();
    EXPECT_EQ(first, (Axes{{"thumb", "axis1"}, {"pinky", "axis4"}}));
    // The extra joint goes into the returned list alone; the next query must not contain it.
    first.emplace_back("ring", "axis2");
    EXPECT_EQ(panel->manager->get_selected_axes(), (Axes{{"thumb", "axis1"}, {"pinky", "axis4"}}));

    const Axes before = panel->manager->get_selected_axes();
    button("thumb", 1)->click();   // off
    EXPECT_EQ(before.size(), 2u);  // a returned list does not follow the buttons
    EXPECT_EQ(panel->manager->get_selected_axes(), (Axes{{"pinky", "axis4"}}));

    // A button set by program emits nothing.
    clicked.clear();
    button("index", 2)->setChecked(true);
    EXPECT_TRUE(clicked.empty());
}

TEST_F(AxisPanelTest, CheckBoxesSetTheButtonsAndDoNotFollowThem) {
    panel->finger_checkboxes[1]->setChecked(true);  // index finger
    EXPECT_EQ(panel->manager->get_selected_axes(),
              (Axes{{"index", "axis1"}, {"index", "axis2"}, {"index", "axis3"}, {"index", "axis4"}}));
    EXPECT_EQ(log_count("finger checkbox changed, finger: index, state: True"), 1u);
    EXPECT_EQ(log_count("multi axis selected, selected axes: [('index', 'axis1'), ('index', 'axis2'), "
                        "('index', 'axis3'), ('index', 'axis4')]"),
              1u);
    // Taking one joint out leaves three of the four, while the finger's box stays checked: boxes
    // drive buttons, and buttons do not drive boxes back.
    button("index", 3)->click();
    EXPECT_TRUE(panel->finger_checkboxes[1]->isChecked());
    EXPECT_EQ(panel->manager->get_selected_axes().size(), 3u);

    panel->axis_checkboxes[0]->setChecked(true);  // joint 1 of every finger
    EXPECT_EQ(log_count("axis checkbox changed, axis: axis1, state: True"), 1u);
    // Index still has joints 1, 2 and 4. Joint 1 of all five fingers adds four more, because index
    // joint 1 was already on: 3 + 4 = 7.
    EXPECT_EQ(panel->manager->get_selected_axes().size(), 7u);

    // The lines counted below must come from the all-axes box alone. They concern joint 2 and
    // ring, whose boxes were still off; a box that is already checked does not change and so gives
    // no signal.
    log->clear();
    panel->all_axes_checkbox->setChecked(true);
    EXPECT_EQ(panel->manager->get_selected_axes().size(), 20u);
    for (auto* box : panel->finger_checkboxes) EXPECT_TRUE(box->isChecked());
    for (auto* box : panel->axis_checkboxes) EXPECT_TRUE(box->isChecked());
    EXPECT_EQ(log_count("all axes checkbox changed, state: True"), 1u);
    EXPECT_EQ(log_count("all axes checkbox toggled, state: True"), 1u);
    // Each joint and finger box is announced once.
    EXPECT_EQ(log_count("axis checkbox changed, axis: axis2, state: True"), 1u);
    EXPECT_EQ(log_count("finger checkbox changed, finger: ring, state: True"), 1u);

    // One joint on each of five fingers goes off: 20 - 5 = 15.
    panel->axis_checkboxes[1]->setChecked(false);  // joint 2 off on every finger
    EXPECT_EQ(panel->manager->get_selected_axes().size(), 15u);
}

TEST_F(AxisPanelTest, TheLayoutFollowsTheGrid) {
    EXPECT_EQ(panel->multi_function_btn->text().toStdString(), global_config().language_formatter().get_text("enable"));
    // The fields start with their label as content, not as a placeholder.
    EXPECT_EQ(panel->multi_sine_btn->text().toStdString(), global_config().language_formatter().get_text("sine"));
    EXPECT_EQ(panel->multi_l1_temp_btn->toolTip().toStdString(),
              global_config().language_formatter().get_text("L1_Temp_input_tooltip"));
    // The vector counts from 0 and the caption from 1, so entry 2 is labelled with a 3.
    EXPECT_EQ(panel->axis_checkboxes[2]->text().toStdString(),
              global_config().language_formatter().get_text("axis") + "3" +
                  global_config().language_formatter().get_text("all_axes_selected"));
    EXPECT_EQ(button("middle", 4)->text().toStdString(), global_config().language_formatter().get_text("axis") + "4");
    // The order of this list, thumb to pinky and joint 1 to 4, is also the order of the selection
    // and of the writes, so moving a button in it changes what is sent first.
    EXPECT_EQ(panel->manager->axis_buttons.front().first, "thumb_axis1");
    EXPECT_EQ(panel->manager->axis_buttons.back().first, "pinky_axis4");
    // The language rows name their widgets by string, which the compiler cannot check. A renamed
    // widget or a mistyped key shows up here as a null pointer.
    for (const auto& row : AxisPanel::language_rows())
        EXPECT_NE(panel->widget_by_key(row.widget_key), nullptr) << row.widget_key;
}

// ---- the batch commands ----

enum class Input { Button, Field };

// One row of the command table. The rows are filled by position, so the order of the members
// matters, and a new one belongs at the end with a default. A short row leaves the rest at the
// defaults: "sine 12" stops after its warning and thereby expects no writes and no verification.
struct CommandCase {
    std::string name{};
    std::string slot{};
    std::string text{};  // the field's text; unused for a button
    Axes selection{};
    std::string warning{};  // expected warning box text; empty: none
    // Compared as a whole and in order; an empty list means that nothing may be sent.
    std::vector<SentSdo> writes{};
    std::string log_line{};  // expected info line; empty: none
    // Expected verification; empty type: none started.
    std::string type{};
    // Empty for enable and disable, whose verification names no single parameter.
    std::optional<std::string> parameter{};
    // An empty target is an expectation too: the record must then hold no target value.
    std::optional<std::int64_t> target{};
    // The first stage of the factory reset is the row that departs from this, with 10.
    int retries = 20;
    // The ending of the finger panel field that shows the progress: "iq_limit_input" stands for
    // F1J1_iq_limit_input on thumb joint 1.
    std::optional<std::string> display{};
    // True for the factory reset's first stage, whose success has to lead on to the choice box.
    bool callback = false;
};

// Thumb joint 2 must turn into F1J2, so swapping finger and joint numbers would be noticed, and
// two joints on different fingers make the order of the writes visible.
const Axes kThumb2Ring4 = {{"thumb", "axis2"}, {"ring", "axis4"}};
// The same selection as the log prints it; change it together with the list above.
const std::string kThumb2Ring4Text = "[('thumb', 'axis2'), ('ring', 'axis4')]";

// The same value for both joints of kThumb2Ring4, finger number first and in button order. It fits
// no other selection.
std::vector<SentSdo> both(const std::string& entry, std::int64_t value) {
    return {write_of("F1J2 " + entry, value), write_of("F4J4 " + entry, value)};
}

// Limits are tried from both sides: 11 passes and 12 is refused for sine, 150 and 151 for the
// temperatures. Modes are a set and not a range, since 9 and 21 pass while 10 between them is
// refused. Clearing an error writes one entry and verifies another: it sends 1 to "Reset Error"
// and waits for "Error Code" to read 0. Position reset and soft reset write without any
// verification.
std::vector<CommandCase> command_cases() {
    const std::string sel = kThumb2Ring4Text;
    const Axes s = kThumb2Ring4;
    // The effort limit is typed in amperes and sent in thousandths, so 3.5 goes out as 3500. The
    // row with 1.001 guards the conversion: in binary floating point 1.001 * 1000 comes out just
    // below 1001, and cutting off the fraction would send 1000.
    return {
        {"enable", "on_multi_axis_enable", "", s, "", both("Control Word", 1),
         "multi axis enable, selected axes: " + sel, "enable"},
        {"disable", "on_multi_axis_disable", "", s, "", both("Control Word", 5),
         "multi axis disable, selected axes: " + sel, "disable"},
        {"sine", "on_multi_axis_sine", "3", s, "", both("CSP Sin Level", 3), "multi axis sine, selected axes: " + sel,
         "sine_test", "CSP Sin Level", 3, 20, "sine_input"},
        {"sine with blanks and sign", "on_multi_axis_sine", " +11 ", s, "", both("CSP Sin Level", 11),
         "multi axis sine, selected axes: " + sel, "sine_test", "CSP Sin Level", 11, 20, "sine_input"},
        {"sine 12", "on_multi_axis_sine", "12", s, "CSP Sin Level must be between 0 and 11"},
        {"sine abc", "on_multi_axis_sine", "abc", s, "CSP Sin Level must be an integer"},
        {"sine 5.5", "on_multi_axis_sine", "5.5", s, "CSP Sin Level must be an integer"},
        {"sine 5.0", "on_multi_axis_sine", "5.0", s, "CSP Sin Level must be an integer"},
        {"sine label text", "on_multi_axis_sine", "正弦", s, "CSP Sin Level must be an integer"},
        {"effort 3.5", "on_multi_axis_iq_limit", "3.5", s, "", both("TL Iq Limit", 3500),
         "multi axis effort limit, selected axes: " + sel, "tl_iq_limit", "TL Iq Limit", 3500, 20, "iq_limit_input"},
        {"effort 1.001 on its digits", "on_multi_axis_iq_limit", "1.001", s, "", both("TL Iq Limit", 1001),
         "multi axis effort limit, selected axes: " + sel, "tl_iq_limit", "TL Iq Limit", 1001, 20, "iq_limit_input"},
        {"effort 0", "on_multi_axis_iq_limit", "0", s, "", both("TL Iq Limit", 0),
         "multi axis effort limit, selected axes: " + sel, "tl_iq_limit", "TL Iq Limit", 0, 20, "iq_limit_input"},
        {"effort 3.6", "on_multi_axis_iq_limit", "3.6", s, "Effort Limit must be between 0.0 and 3.5"},
        {"effort -0.1", "on_multi_axis_iq_limit", "-0.1", s, "Effort Limit must be between 0.0 and 3.5"},
        {"effort inf", "on_multi_axis_iq_limit", "inf", s, "Effort Limit must be between 0.0 and 3.5"},
        {"effort nan", "on_multi_axis_iq_limit", "nan", s, "Effort Limit must be a number"},
        {"effort abc", "on_multi_axis_iq_limit", "abc", s, "Effort Limit must be a number"},
        {"effort hex", "on_multi_axis_iq_limit", "0x1", s, "Effort Limit must be a number"},
        {"L1 150", "on_multi_axis_l1_temp", "150", s, "", both("Derating L1 Temperature", 150),
         "multi axis L1 temp, selected axes: " + sel, "L1_Temp_input", "Derating L1 Temperature", 150},
        {"L1 151", "on_multi_axis_l1_temp", "151", s, "L1 Temp must be between 0 and 150"},
        {"L1 -1", "on_multi_axis_l1_temp", "-1", s, "L1 Temp must be between 0 and 150"},
        {"L1 text", "on_multi_axis_l1_temp", "hot", s, "L1 Temp must be an integer"},
        {"L2 0", "on_multi_axis_l2_temp", "0", s, "", both("Derating L2 Temperature", 0),
         "multi axis L2 temp, selected axes: " + sel, "L2_Temp_input", "Derating L2 Temperature", 0},
        {"L2 151", "on_multi_axis_l2_temp", "151", s, "L2 Temp must be between 0 and 150"},
        {"Re 80", "on_multi_axis_re_temp", "80", s, "", both("Derating Recovery Temperature", 80),
         "multi axis Re temp, selected axes: " + sel, "Re_Temp_input", "Derating Recovery Temperature", 80},
        {"Re -1", "on_multi_axis_re_temp", "-1", s, "Re Temp must be between 0 and 150"},
        {"Re 1.5", "on_multi_axis_re_temp", "1.5", s, "Re Temp must be an integer"},
        {"position reset", "on_multi_axis_pos_reset", "", s, "", both("Target Position", 0),
         "multi axis pos reset, selected axes: " + sel},
        {"clear error", "on_multi_axis_reset_errorcode", "", s, "", both("Reset Error", 1),
         "multi axis reset errorcode, selected axes: " + sel, "reset_errorcode", "Error Code", 0},
        {"mode 21", "on_multi_axis_switch_mode", "21", s, "", both("Mode Select", 21),
         "multi axis switch mode, selected axes: " + sel, "switch_mode", "Mode Select", 21},
        {"mode 9", "on_multi_axis_switch_mode", "9", s, "", both("Mode Select", 9),
         "multi axis switch mode, selected axes: " + sel, "switch_mode", "Mode Select", 9},
        {"mode 10", "on_multi_axis_switch_mode", "10", s, "Mode must be in MotorControlMode"},
        {"mode 22", "on_multi_axis_switch_mode", "22", s, "Mode must be in MotorControlMode"},
        {"mode text", "on_multi_axis_switch_mode", "pos", s, "Mode must be an integer"},
        {"soft reset", "on_multi_axis_soft_reset", "", s, "", both("Soft Reset", 1),
         "multi axis soft reset, selected axes: " + sel},
        {"factory reset", "on_multi_axis_factory_reset", "", s, "", both("User Config Init", 0),
         "multi axis factory reset, selected axes: " + sel, "factory_reset", "User Config Init", 0, 10, std::nullopt,
         true},
        // The value check comes before the selection.
        {"bad value, nothing selected", "on_multi_axis_sine", "12", {}, "CSP Sin Level must be between 0 and 11"},
        {"good value, nothing selected", "on_multi_axis_sine", "3", {}, "", {}, ""},
        {"button, nothing selected", "on_multi_axis_enable", "", {}, "", {}, ""},
    };
}

// Presses the widget that emits the command's signal.
// The field whose confirmed text a command takes, or null.
QLineEdit* field_of(AxisPanel& panel, const std::string& slot) {
    // Built on each call because it holds the fields of the panel passed in, and some tests use a
    // panel of their own.
    const std::pair<const char*, QLineEdit*> fields[] = {
        {"on_multi_axis_sine", panel.multi_sine_btn},
        {"on_multi_axis_iq_limit", panel.multi_iq_limit_btn},
        {"on_multi_axis_switch_mode", panel.multi_switch_mode_btn},
        {"on_multi_axis_l1_temp", panel.multi_l1_temp_btn},
        {"on_multi_axis_l2_temp", panel.multi_l2_temp_btn},
        {"on_multi_axis_re_temp", panel.multi_re_temp_btn},
    };
    for (const auto& [name, f] : fields)
        if (slot == name) return f;
    // Null means that the command belongs to a button or is unknown; press() turns the unknown
    // case into a failure.
    return nullptr;
}

// Acts on the widget and not on the handler, so the connection between the two is tested as well.
// Buttons are looked up first and ignore the text.
void press(AxisPanel& panel, const std::string& slot, const std::string& text) {
    const std::pair<const char*, QPushButton*> buttons[] = {
        {"on_multi_axis_enable", panel.multi_function_btn},
        {"on_multi_axis_disable", panel.multi_disable_btn},
        {"on_multi_axis_pos_reset", panel.multi_pos_reset_btn},
        {"on_multi_axis_reset_errorcode", panel.multi_reset_errorcode_btn},
        {"on_multi_axis_soft_reset", panel.multi_soft_reset_btn},
        {"on_multi_axis_factory_reset", panel.multi_factory_reset_btn},
    };
    for (const auto& [name, b] : buttons) {
        if (slot == name) {
            b->click();
            return;
        }
    }
    if (QLineEdit* f = field_of(panel, slot)) {
        f->setText(QString::fromStdString(text));
        // Must follow setText(), which resets the modified flag.
        f->setModified(true);     // as typing leaves it
        emit f->returnPressed();  // Return pressed
        return;
    }
    // A mistyped slot name would otherwise press nothing, and a row that expects no writes would
    // pass. FAIL() leaves this function only; the calling test goes on.
    FAIL() << "no widget for " << slot;
}

// All rows share one panel, so each round first removes what the previous row left: its
// verification, its selection, its writes, its log lines and its boxes.
TEST_F(AxisPanelTest, EveryCommandChecksSendsLogsAndVerifiesAsItsRowSays) {
    for (const auto& c : command_cases()) {
        SCOPED_TRACE(c.name);
        // A verification still running from the row before would spoil the count of zero that
        // later rows expect, and could re-send its write into their traces.
        verification().stop_all_operations();
        for (const auto& [key, b] : panel->manager->axis_buttons) b->setChecked(false);
        select(c.selection);
        // Called for its effect: it takes away the writes recorded so far, and the result is
        // dropped.
        sent();
        log->clear();
        boxes.messages.clear();

        press(*panel, c.slot, c.text);

        if (c.warning.empty()) {
            EXPECT_TRUE(boxes.messages.empty());
        } else {
            // An assertion that ends the test, because the next lines index the first message.
            ASSERT_EQ(boxes.messages.size(), 1u);
            EXPECT_EQ(boxes.messages[0].title.toStdString(), "Warning");
            EXPECT_EQ(boxes.messages[0].text.toStdString(), c.warning);
            EXPECT_EQ(boxes.messages[0].icon, QMessageBox::Warning);
            EXPECT_EQ(boxes.messages[0].parent, panel.get());
        }
        // Checked for refused rows too, where the expected list is empty: a warning must come
        // before any joint is written.
        EXPECT_EQ(writes(), c.writes);
        if (!c.log_line.empty()) {
            EXPECT_EQ(log_count(c.log_line), 1u);
        }
        // The hint about the missing selection is due only when the value passed. With 12 typed
        // and nothing selected, the range warning comes instead.
        if (c.warning.empty() && c.selection.empty()) {
            EXPECT_EQ(log_count("please select the axis to control"), 1u);
        }
        // Covers refused values, missing selections and the two commands that send without
        // verifying.
        if (c.type.empty()) {
            EXPECT_EQ(verification().running_count(), 0u);
            continue;
        }
        const auto* op = operation(c.type);
        ASSERT_NE(op, nullptr);
        // The record must hold its own list of joints, as verification goes on after the command
        // has returned.
        EXPECT_EQ(op->selected_axes, std::optional<Axes>(c.selection));
        EXPECT_EQ(op->parameter_name, c.parameter);
        // The row's plain integer is wrapped into the record's value type first; a row without a
        // target is compared as an empty value.
        EXPECT_TRUE(verify_values_equal(
            op->target_value, c.target ? std::optional<VerifyValue>(*c.target) : std::optional<VerifyValue>()));
        EXPECT_EQ(op->max_retries, c.retries);
        EXPECT_EQ(op->display_control_name, c.display);
        EXPECT_EQ(op->callback_enable, c.callback);
    }
    verification().stop_all_operations();
}

// Every field of the panel with the texts an operator may leave in it: each
// is refused with its warning box (conversion or range, as the field says)
// and on the field itself (red frame, the warning as its tooltip) before
// anything is sent, and nothing reaches the uncaught-error handler. A value
// the field takes gives it its own look and tooltip back.
TEST_F(AxisPanelTest, EveryFieldRefusesBadTextsInItsBoxBeforeSending) {
    struct Field {
        const char* slot;
        const char* name;  // the warnings' subject
        // Completes the sentence "<name> must be ...", so it has to match the warning word for
        // word.
        const char* range;
        bool amperes;  // a number field, else whole numbers
    };
    const Field fields[] = {
        {"on_multi_axis_sine", "CSP Sin Level", "between 0 and 11", false},
        {"on_multi_axis_iq_limit", "Effort Limit", "between 0.0 and 3.5", true},
        {"on_multi_axis_switch_mode", "Mode", "in MotorControlMode", false},
        {"on_multi_axis_l1_temp", "L1 Temp", "between 0 and 150", false},
        {"on_multi_axis_l2_temp", "L2 Temp", "between 0 and 150", false},
        {"on_multi_axis_re_temp", "Re Temp", "between 0 and 150", false},
    };
    // The two ways to be refused: the text is no number of the field's kind, or it is one but lies
    // outside what the field allows.
    enum Kind { Convert, Range };
    struct Bad {
        const char* text;
        Kind whole;   // in a whole-number field
        Kind number;  // in the effort field
    };
    // Two columns are needed because "inf" is no whole number but is a number, and so fails on
    // range in the effort field, while "nan" fails to convert in both. 99999999999 does not fit 32
    // bits and still has to be reported as out of range, not as unreadable. The escaped text is a
    // full-width 1 and 0, which must not be read as ten.
    const Bad bad[] = {
        {"", Convert, Convert},
        {"abc", Convert, Convert},
        {"1.5", Convert, Range},
        {"0x10", Convert, Convert},
        {"\uff11\uff10", Convert, Convert},
        {"-5", Range, Range},
        {"99999999999", Range, Range},
        {"70000", Range, Range},
        {"nan", Convert, Convert},
        {"inf", Convert, Range},
    };
    // With joints selected, the value check is the one thing left that can hold a write back.
    select(kThumb2Ring4);
    for (const auto& f : fields) {
        QLineEdit* field = field_of(*panel, f.slot);
        ASSERT_NE(field, nullptr);
        // Tooltip and style are saved before the first refusal, because a refusal replaces both.
        const QString own_tooltip = field->toolTip();
        const QString own_style = field->styleSheet();
        for (const auto& b : bad) {
            SCOPED_TRACE(std::string(f.slot) + " <- '" + b.text + "'");
            if (f.amperes && std::string(b.text) == "1.5") continue;  // 1.5 A is an effort limit
            sent();
            log->clear();
            boxes.messages.clear();
            press(*panel, f.slot, b.text);
            const Kind kind = f.amperes ? b.number : b.whole;
            // Gives, for example, "Mode must be in MotorControlMode" for a range refusal and
            // "Effort Limit must be a number" for a failed conversion.
            const std::string want =
                std::string(f.name) + " must be " + (kind == Range ? f.range : (f.amperes ? "a number" : "an integer"));
            ASSERT_EQ(boxes.messages.size(), 1u);
            EXPECT_EQ(boxes.messages[0].text.toStdString(), want);
            EXPECT_EQ(boxes.messages[0].icon, QMessageBox::Warning);
            EXPECT_EQ(field->toolTip().toStdString(), want);
            EXPECT_TRUE(field->styleSheet().contains("#ff0000"));
            EXPECT_TRUE(writes().empty());
            EXPECT_EQ(verification().running_count(), 0u);
            // rfind() from position 0 matches at the start of the line only. A refusal has to be
            // handled by the command itself and not escape from it as an exception.
            for (const auto& m : log->messages()) EXPECT_EQ(m.rfind("Uncaught exception", 0), std::string::npos) << m;
        }
        // The operator's next keystroke takes the mark away, sending nothing.
        QTest::keyClick(field, Qt::Key_Backspace);
        // The key press turned the last bad text, "inf", into "in". Comparing with the values
        // saved before the loop also shows that repeated refusals do not stack: a field that saved
        // its look while already marked would come back red.
        EXPECT_EQ(field->toolTip(), own_tooltip) << f.slot;
        EXPECT_EQ(field->styleSheet(), own_style) << f.slot;
        EXPECT_TRUE(writes().empty());
        // Marks the field once more, so that the second way out, an accepted value, has something
        // to clear.
        press(*panel, f.slot, "abc");
        ASSERT_TRUE(field->styleSheet().contains("#ff0000"));
        boxes.messages.clear();
        // 1 is a value that all six fields accept.
        press(*panel, f.slot, "1");
        EXPECT_TRUE(boxes.messages.empty()) << f.slot;
        EXPECT_EQ(field->toolTip(), own_tooltip) << f.slot;
        EXPECT_EQ(field->styleSheet(), own_style) << f.slot;
        // The accepted value started a verification and sent writes. Both must be gone before the
        // next field, whose checks expect none.
        verification().stop_all_operations();
        sent();
    }
}

// A language switch keeps the mark of a refused field that still shows the
// refused text (the temperature fields keep their text) and takes it from a
// field whose text the switch sets back to its caption (the sine field); the
// tooltips underneath are the new language's.
TEST_F(AxisPanelTest, ALanguageSwitchKeepsTheMarkOfAFieldThatKeepsItsText) {
    select(kThumb2Ring4);
    press(*panel, "on_multi_axis_l1_temp", "abc");
    press(*panel, "on_multi_axis_sine", "abc");
    ASSERT_TRUE(panel->multi_l1_temp_btn->styleSheet().contains("#ff0000"));
    ASSERT_TRUE(panel->multi_sine_btn->styleSheet().contains("#ff0000"));
    // The formatter is shared by the whole program, so the old language is put back at the end.
    // Between the switch and that point there are only EXPECT checks; an ASSERT would leave early
    // and hand the changed language to later tests.
    auto& language = global_config().language_formatter();
    const std::string before = language.get_current_language();
    // Picks whichever of the two languages is not in use, so the test holds for either starting
    // language.
    language.set_language(before == "en_US" ? "zh_CN" : "en_US");
    panel->relabel_after_language_switch();
    EXPECT_EQ(panel->multi_l1_temp_btn->text(), "abc");
    EXPECT_TRUE(panel->multi_l1_temp_btn->styleSheet().contains("#ff0000"));
    // The warning stays in English whichever language the switch chose.
    EXPECT_EQ(panel->multi_l1_temp_btn->toolTip().toStdString(), "L1 Temp must be an integer");
    EXPECT_EQ(panel->multi_sine_btn->text().toStdString(), language.get_text("sine"));
    EXPECT_FALSE(panel->multi_sine_btn->styleSheet().contains("#ff0000"));
    EXPECT_EQ(panel->multi_sine_btn->toolTip().toStdString(), language.get_text("sin_input_tooltip"));
    // Once the mark goes, the field's own tooltip is the new language's.
    QTest::keyClick(panel->multi_l1_temp_btn, Qt::Key_Backspace);
    // The switch happened while the warning covered the tooltip, so the text kept underneath must
    // have been replaced as well; otherwise the old language would return here.
    EXPECT_EQ(panel->multi_l1_temp_btn->toolTip().toStdString(), language.get_text("L1_Temp_input_tooltip"));
    language.set_language(before);
    panel->relabel_after_language_switch();
}

// Fixes the order of the checks: the client comes before the value. 12 would raise a range warning
// on a connected panel, but here it gives a log line and no box.
TEST_F(AxisPanelTest, WithoutAClientNothingIsChecked) {
    AxisPanel lonely(od, hand, nullptr, nullptr, nullptr, od_adapter);
    lonely.hand_connection = &connection;
    // With a joint selected, the early end cannot be put down to an empty selection.
    lonely.manager->axis_buttons.front().second->setChecked(true);
    log->clear();
    press(lonely, "on_multi_axis_sine", "12");
    EXPECT_EQ(log_count("communication not initialized"), 1u);
    EXPECT_TRUE(boxes.messages.empty());
    EXPECT_TRUE(writes().empty());
}

TEST_F(AxisPanelTest, AFailingJointEndsTheCommandBeforeItsLogLine) {
    // The index finger's joints are made to name entries that do not exist,
    // so the command for the second selected joint raises.
    panel->handler->finger_map["index"] = 9;
    select({{"thumb", "axis1"}, {"index", "axis1"}, {"pinky", "axis1"}});
    panel->multi_function_btn->click();
    // Joints are written one after another and nothing is taken back: the thumb's write stands,
    // index raises, and pinky is never reached.
    EXPECT_EQ(writes(), (std::vector<SentSdo>{write_of("F1J1 Control Word", 1)}));
    EXPECT_EQ(log_count("multi axis enable, selected axes: [('thumb', 'axis1'), ('index', 'axis1'), "
                        "('pinky', 'axis1')]"),
              0u);
    EXPECT_EQ(verification().running_count(), 0u);
    // The command does not catch the exception itself, so it has to appear in the log as an
    // uncaught one.
    bool uncaught = false;
    for (const auto& m : log->messages())
        if (m.rfind("Uncaught exception:", 0) == 0) uncaught = true;
    EXPECT_TRUE(uncaught);
}

TEST_F(AxisPanelTest, ProgressIsWrittenIntoTheFingerPanelsFields) {
    // Declared before the axis panel that points to it, so it is destroyed after it.
    FingerPanel fingers(client, od, hand, config);
    AxisPanel with_fingers(od, hand, client, &fingers, nullptr, od_adapter);
    with_fingers.hand_connection = &connection;
    for (const auto& [finger, axis] : Axes{{"thumb", "axis1"}, {"middle", "axis2"}})
        with_fingers.manager->axis_button(finger + "_" + axis)->setChecked(true);
    press(with_fingers, "on_multi_axis_iq_limit", "1.2");
    // This panel has its own handler and callback manager; the fixture's verification() would look
    // at the wrong one.
    auto& m = *with_fingers.handler->callback_manager;
    ASSERT_NE(m.operation("multi_tl_iq_limit"), nullptr);
    // Every selected joint's field follows at each check, also behind a
    // joint that does not match yet.
    reply("F1J1 TL Iq Limit", 7);
    // 1.2 A is sent as 1200, so the middle finger now matches while the thumb still reads 7. The
    // fields show the value read, a slash and the target.
    reply("F3J2 TL Iq Limit", 1200);
    ASSERT_TRUE(panel_test::wait_until(
        [&] { return fingers.control<QLineEdit>("F3J2_iq_limit_input")->text().toStdString() == "1200/1200"; }));
    EXPECT_EQ(fingers.control<QLineEdit>("F1J1_iq_limit_input")->text().toStdString(), "7/1200");
    // One matching joint is not enough; the operation runs until both have reached the target.
    EXPECT_NE(m.operation("multi_tl_iq_limit"), nullptr);
    // The effort fields are expert rows: shown for the picture.
    for (const char* field : {"F1J1_iq_limit_input", "F3J2_iq_limit_input"}) fingers.control<QLineEdit>(field)->show();
    fingers.show();
    QCoreApplication::processEvents();
    // The events are processed first so that the rows just shown count in the size hint.
    fingers.resize(fingers.sizeHint());
    QCoreApplication::processEvents();
    panel_test::save_screenshot(&fingers, "finger-axis-progress");
    reply("F1J1 TL Iq Limit", 1200);
    ASSERT_TRUE(panel_test::wait_until([&] { return m.operation("multi_tl_iq_limit") == nullptr; }));
    EXPECT_EQ(fingers.control<QLineEdit>("F1J1_iq_limit_input")->text().toStdString(), "1200/1200");
}

// ---- factory reset, second stage ----

// Answers the choice box by clicking the button with the text of `key`; an
// empty key closes the box without a button.
std::function<int(QDialog&)> click_answer(const std::string& key, std::vector<std::string>* seen = nullptr) {
    // The key is copied into the answer, but `seen` is kept as a pointer, so the vector has to
    // outlive the moment the box opens.
    return [key, seen](QDialog& dialog) {
        auto& box = dynamic_cast<QMessageBox&>(dialog);
        // Entries 0 to 2 are the title, the text and the informative text, then come the buttons,
        // and the default button is last. With five buttons that makes nine, and the tests index
        // by these positions.
        if (seen) {
            seen->push_back(box.windowTitle().toStdString());
            seen->push_back(box.text().toStdString());
            seen->push_back(box.informativeText().toStdString());
            for (auto* b : box.buttons()) seen->push_back(b->text().toStdString());
            seen->push_back("default: " + (box.defaultButton() ? box.defaultButton()->text().toStdString() : ""));
        }
        if (key.empty()) return static_cast<int>(QDialog::Rejected);
        // Looked up when the box opens, so it follows the language in use at that time.
        const QString text = QString::fromStdString(global_config().language_formatter().get_text(key));
        for (auto* b : box.buttons()) {
            if (b->text() == text) {
                b->click();
                return box.result();
            }
        }
        // ADD_FAILURE() is used because FAIL() returns without a value and cannot stand in a
        // function that returns one.
        ADD_FAILURE() << "no button " << key;
        return static_cast<int>(QDialog::Rejected);
    };
}

struct StageTwoCase {
    std::string button;  // language key of the clicked button; empty: closed
    // Written to each confirmed joint in the second stage; empty when the choice must end the
    // reset without a write.
    std::optional<int> value;
};

TEST_F(AxisPanelTest, StageTwoWritesTheChosenValueToTheConfirmedJoints) {
    const StageTwoCase cases[] = {
        {"button_reset_part_params_only", 1},   {"button_save_user_parameters", 5},
        {"button_save_factory_parameters", 25}, {"button_clear_params", 30},
        {"button_cancel", std::nullopt},        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button.empty() ? "closed" : c.button);
        // After a case with a value, the second-stage verification is still waiting for replies
        // that never came, so it is stopped here.
        verification().stop_all_operations();
        for (const auto& [key, b] : panel->manager->axis_buttons) b->setChecked(false);
        select(kThumb2Ring4);
        boxes.dialog_titles.clear();
        std::vector<std::string> seen;
        // Queued before the reset begins, because the box opens later from within the wait and
        // needs its answer at that moment.
        boxes.dialog_answers.push_back(click_answer(c.button, &seen));

        panel->multi_factory_reset_btn->click();
        ASSERT_NE(operation("factory_reset"), nullptr);
        // Reading also removes the first stage's writes, so the next comparison sees the second
        // stage alone.
        EXPECT_EQ(writes(), both("User Config Init", 0));
        // The selection changes while the first stage runs: the second stage
        // still goes to the joints of the first.
        for (const auto& [key, b] : panel->manager->axis_buttons) b->setChecked(false);
        select({{"pinky", "axis1"}});
        log->clear();
        // Each joint has to read 0 before the first stage succeeds and the box opens.
        reply("F1J2 User Config Init", 0);
        reply("F4J4 User Config Init", 0);
        ASSERT_TRUE(panel_test::wait_until([&] { return boxes.dialog_titles.size() == 1; }));

        const auto& t = global_config().language_formatter();
        ASSERT_EQ(seen.size(), 9u);
        EXPECT_EQ(seen[0], t.get_text("confirm_restore_factory_settings"));
        EXPECT_EQ(seen[1], t.get_text("confirm_restore_factory_settings_message") + ": kelohand");
        EXPECT_EQ(seen[2], t.get_text("choose_operation"));
        EXPECT_EQ(seen[8], "default: " + t.get_text("button_cancel"));

        if (c.value) {
            EXPECT_EQ(writes(), both("User Config Init", *c.value));
            // Looked up anew: the second stage is a separate record under the same name, with the
            // chosen value as its target, 50 retries instead of 10, and no callback, so its
            // success does not open the box again.
            const auto* op = operation("factory_reset");
            ASSERT_NE(op, nullptr);
            EXPECT_EQ(op->selected_axes, std::optional<Axes>(kThumb2Ring4));
            EXPECT_TRUE(verify_values_equal(op->target_value, VerifyValue(std::int64_t{*c.value})));
            EXPECT_EQ(op->max_retries, 50);
            EXPECT_FALSE(op->callback_enable);
            EXPECT_EQ(op->parameter_name, std::optional<std::string>("User Config Init"));
            EXPECT_EQ(log_count("reset_part_params motor factory reset, dev_name: kelohand, joint_name: F4J4"), 1u);
        } else {
            EXPECT_TRUE(writes().empty());
            // The first stage has ended and no second one may have started.
            EXPECT_EQ(verification().running_count(), 0u);
            EXPECT_EQ(log_count("motor factory reset cancelled, dev_name: kelohand, joint_name: F1J2"), 1u);
            EXPECT_EQ(log_count("motor factory reset cancelled, dev_name: kelohand, joint_name: F4J4"), 1u);
        }
    }
}

TEST_F(AxisPanelTest, TheButtonsOfTheChoiceBoxComeInOrder) {
    std::vector<std::string> seen;
    boxes.dialog_answers.push_back(click_answer("", &seen));
    // Calls the success step directly, which shows the box without running a first stage.
    panel->handler->on_multi_axis_factory_reset_success_callback(std::string("kelohand"), {{"index", "axis3"}});
    const auto& t = global_config().language_formatter();
    ASSERT_EQ(seen.size(), 9u);
    EXPECT_EQ(
        (std::vector<std::string>(seen.begin() + 3, seen.begin() + 8)),
        (std::vector<std::string>{t.get_text("button_cancel"), t.get_text("button_reset_part_params_only"),
                                  t.get_text("button_save_user_parameters"),
                                  t.get_text("button_save_factory_parameters"), t.get_text("button_clear_params")}));
}

TEST_F(AxisPanelTest, TheWholeHandsStageTwoGoesToItsTwentyJoints) {
    // The top panel's whole-hand first stage ends here with all twenty
    // joints, whatever the axis panel has selected.
    select({{"thumb", "axis1"}});
    // Fingers in the outer loop and joints in the inner one give the order F1J1 to F5J4 on which
    // the first and last write below depend.
    Axes all;
    for (const auto& f : AxisPanel::finger_names())
        for (const auto& a : AxisPanel::axis_names()) all.emplace_back(f, a);
    boxes.dialog_answers.push_back(click_answer("button_clear_params"));
    panel->handler->on_multi_axis_factory_reset_success_callback(std::string("kelohand"), all);
    // Kept in a variable because reading takes the writes away, and three checks need them.
    const auto w = writes();
    ASSERT_EQ(w.size(), 20u);
    EXPECT_EQ(w.front(), write_of("F1J1 User Config Init", 30));
    EXPECT_EQ(w.back(), write_of("F5J4 User Config Init", 30));
    ASSERT_NE(operation("factory_reset"), nullptr);
    EXPECT_EQ(operation("factory_reset")->max_retries, 50);

    // No joints: nothing written, no operation.
    verification().stop_all_operations();
    // The answer is again one that writes, so it is the empty list of joints and not a cancel that
    // keeps the hand untouched.
    boxes.dialog_answers.push_back(click_answer("button_clear_params"));
    panel->handler->on_multi_axis_factory_reset_success_callback(std::string("kelohand"), {});
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(verification().running_count(), 0u);
}

TEST_F(AxisPanelTest, AnUnconfirmedFirstStageNeverOpensTheBox) {
    select({{"thumb", "axis1"}});
    panel->multi_factory_reset_btn->click();
    reply("F1J1 User Config Init", 3);  // never 0
    // Waits longer than the default, since all the retries must run out before the operation gives
    // up.
    ASSERT_TRUE(panel_test::wait_until([&] { return operation("factory_reset") == nullptr; }, 20000));
    EXPECT_TRUE(boxes.dialog_titles.empty());
    EXPECT_EQ(log_count("Operation factory_reset failed for ['F1J1']"), 1u);
    // The first write and ten re-sends.
    EXPECT_EQ(writes().size(), 11u);
}

}  // namespace

namespace {

// The selection as the saved picture shows it: the thumb's four joints and
// ring joint 3 marked, every other joint plain.
TEST_F(AxisPanelTest, TheSavedPictureMarksTheSelectedJoints) {
    panel->finger_checkboxes[0]->setChecked(true);
    button("ring", 3)->setChecked(true);
    panel->resize(900, 170);
    panel->show();
    const QImage picture(panel_test::save_screenshot(panel.get(), "axis-selection"));
    // A file that could not be read gives a null image, which has no pixels to look at.
    ASSERT_FALSE(picture.isNull());
    // The sizes must agree because the colours are read at widget coordinates; a scaled picture
    // would be sampled in the wrong places.
    EXPECT_EQ(picture.size(), panel->size());
    EXPECT_EQ(
        panel->manager->get_selected_axes(),
        (Axes{{"thumb", "axis1"}, {"thumb", "axis2"}, {"thumb", "axis3"}, {"thumb", "axis4"}, {"ring", "axis3"}}));
    // A button's face just inside its left edge, clear of its text.
    const auto face = [&](QPushButton* b) {
        // The point is given within the button and mapped to the panel, whose coordinates are
        // those of the picture.
        return picture.pixelColor(b->mapTo(panel.get(), QPoint(4, b->height() / 2)));
    };
    const QColor marked = face(button("thumb", 1));
    const QColor plain = face(button("index", 1));
    // One known marked and one known plain button serve as references. If their colours were
    // equal, the comparison of all twenty joints below would prove nothing.
    EXPECT_NE(marked, plain);
    for (const char* finger : {"thumb", "index", "middle", "ring", "pinky"}) {
        for (int joint = 1; joint <= 4; ++joint) {
            const bool selected = std::string(finger) == "thumb" || (std::string(finger) == "ring" && joint == 3);
            EXPECT_EQ(face(button(finger, joint)), selected ? marked : plain) << finger << " " << joint;
        }
    }
}

}  // namespace
