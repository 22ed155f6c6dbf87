// The finger panel offscreen: its registry and views, its signals (the
// slider's steps among them), one data pass over joint fields set in the
// hand model, and the passes that log.
#include <QApplication>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include <functional>

#include <set>

#include "finger_panel_fixture.h"
#include "driver/hand_shape.h"
#include "panels/common/widgets/error_tooltip_label.h"

namespace finger_test {
namespace {

// Lists the twenty joint keys finger by finger, F1J1 to F1J4 first and F5J4 last. The keys come
// from FingerPanel::joint_key, so these tests follow the panel's own naming and do not spell it a
// second time.
std::vector<std::string> all_joints() {
    std::vector<std::string> out;
    for (int f = 1; f <= 5; ++f)
        for (int j = 1; j <= 4; ++j) out.push_back(FingerPanel::joint_key(f, j));
    return out;
}

using FingerPanelView = FingerPanelFixture;

// Checks the registry from both sides: each row of the table must be found for each joint, and the
// total must leave no room for an entry that no row explains. The counts 38 and 39 have to be
// changed here when a row is added to or removed from the table.
TEST_F(FingerPanelView, RegistryHoldsEveryWidgetOfEveryJoint) {
    const auto rows = FingerPanel::control_rows();
    EXPECT_EQ(rows.size(), 38u);
    std::set<std::string_view> suffixes;
    for (const auto& row : rows) suffixes.insert(row.suffix);
    // A set drops duplicates, so equal sizes prove that no suffix appears twice. The control key
    // is built from joint and suffix, so two rows with one suffix would claim the same key.
    EXPECT_EQ(suffixes.size(), rows.size()) << "one row per suffix";
    for (int r = 0; r < FingerPanel::label_line_count; ++r) {
        EXPECT_TRUE(suffixes.count("label_" + std::to_string(r)));
        EXPECT_TRUE(suffixes.count("status_" + std::to_string(r)));
    }
    for (const auto& joint : all_joints()) {
        for (const auto& row : rows)
            EXPECT_TRUE(panel->finger_controls.count(FingerPanel::control_key(joint, row.suffix)));
        // Beside its widgets a joint has one layout entry in the same map, which is why the total
        // below counts 39 per joint and not 38.
        EXPECT_TRUE(panel->finger_controls.count(FingerPanel::layout_key(joint)));
        // The numbered rows end at 8; index 9 probes for a row too many.
        EXPECT_FALSE(panel->finger_controls.count(joint + "_label_9"));
        EXPECT_FALSE(panel->finger_controls.count(joint + "_status_9"));
    }
    // 20 joints with 38 widgets and one layout make 780 entries. The lookups above would not
    // notice a surplus key, this total does.
    EXPECT_EQ(panel->finger_controls.size(), 20u * 39u);
    // The error row needs the derived label type: the status test below reads the driver words
    // through its manager member, which a plain QLabel does not have.
    EXPECT_NE(dynamic_cast<ErrorTooltipLabel*>(w<QLabel>("F3J2", "status_7")), nullptr);
    EXPECT_NE(panel->finger_control("F5J4_sine_input"), nullptr);
    // The slider is registered and control<QSlider> finds it, yet finger_control returns null for
    // it. The two lookups are not interchangeable.
    EXPECT_EQ(panel->finger_control("F5J4_slider"), nullptr) << "only inputs are display fields";

    // An ASSERT, because finger_groups[4] is indexed just below and would be out of range with
    // fewer groups.
    ASSERT_EQ(panel->finger_groups.size(), 5u);
    EXPECT_EQ(panel->findChildren<QGroupBox*>().size(), 5);
    EXPECT_EQ(panel->finger_groups[4]->title(), qt("pinky_zh"));
    // The title depends on the finger as well as on the joint number: joint 2 is CMC2 on finger 1
    // but MCP2 on finger 2.
    EXPECT_EQ(w<QLabel>("F1J2", "label_0")->text(), "CMC2");
    EXPECT_EQ(w<QLabel>("F2J2", "label_0")->text(), "MCP2");
    EXPECT_EQ(w<QLabel>("F4J3", "label_0")->text(), "PIP");
    EXPECT_EQ(w<QLabel>("F4J3", "label_0")->toolTip(), "");
    EXPECT_EQ(w<QLabel>("F1J1", "label_1")->text(), qt("motor_status"));
    EXPECT_EQ(w<QLabel>("F1J1", "label_1")->toolTip(), qt("motor_status_tooltip"));
    EXPECT_EQ(w<QLineEdit>("F1J1", "iq_limit_input")->placeholderText(), qt("iq_limit"));
    // Readouts not read yet say what they are for, in the window's language.
    EXPECT_EQ(w<QLabel>("F1J1", "velocity_real_label")->text(), qt("v_real"));
    EXPECT_EQ(w<QLabel>("F1J1", "position_zero_offset_label")->text(), qt("zero_offset"));
    EXPECT_EQ(w<QLabel>("F1J1", "output_power_label")->text(), qt("output_power"));
    EXPECT_EQ(w<QLabel>("F1J1", "joint_info_label")->text(), qt("joint_info"));
    EXPECT_EQ(w<QLabel>("F1J1", "joint_info_label")->toolTip(), qt("joint_info"));
    EXPECT_EQ(w<QSlider>("F1J1", "slider")->maximum(), 100);
    EXPECT_EQ(w<QSlider>("F1J1", "slider")->toolTip(), qt("fdb/targ"));
    // The first fill, before any pass: as the status pass shows a hand that
    // is not connected (the disconnected look, no readings).
    EXPECT_EQ(w<QLabel>("F2J3", "status_0")->text(), qt("disconnected"));
    // SetUp stopped the timers before any event loop ran, so these texts can only come from the
    // construction of the panel, not from a status pass.
    EXPECT_EQ(w<QLabel>("F2J3", "status_1")->text(), "DISCONN");
    EXPECT_EQ(w<QLabel>("F2J3", "status_2")->text(), "--");
    EXPECT_EQ(w<QLabel>("F2J3", "status_7")->text(), "--");
}

// Goes through the row table, so a row whose view is changed there is checked against its new view
// without an edit here. The counts per joint then pin how many rows of a kind the user view holds.
TEST_F(FingerPanelView, StartsInTheUserViewWithTheExpertWidgetsPlacedButHidden) {
    for (const auto& joint : all_joints()) {
        int captions = 0, values = 0, buttons = 0;
        for (const auto& row : FingerPanel::control_rows()) {
            auto* widget = w(joint, std::string(row.suffix));
            // isVisibleTo asks whether the widget would appear if the panel were shown. The panel
            // has not been shown at this point, so isVisible would be false for all rows and the
            // comparison would say nothing.
            const bool shown = widget->isVisibleTo(panel.get());
            EXPECT_EQ(shown, row.view == FingerView::User) << joint << "_" << row.suffix;
            EXPECT_NE(widget->parentWidget(), nullptr);
            if (!shown) continue;
            // The comparison yields 0 or 1, so each counter grows by one just for rows of its own
            // kind. Hidden rows were skipped above and do not count.
            captions += row.kind == FingerWidgetKind::Caption;
            values += row.kind == FingerWidgetKind::Value;
            buttons += row.kind == FingerWidgetKind::Button;
        }
        EXPECT_EQ(captions, 6) << joint;
        EXPECT_EQ(values, 5) << joint;
        EXPECT_EQ(buttons, 5) << joint;
    }
    panel->resize(panel->sizeHint());
    panel_test::save_screenshot(panel.get(), "finger-user-view");
    // The engineering view shows every expert row of every joint.
    for (const auto& joint : all_joints())
        for (const auto& row : FingerPanel::control_rows())
            if (row.view == FingerView::Engineering) w(joint, std::string(row.suffix))->show();
    EXPECT_TRUE(w("F5J4", "status_8")->isVisibleTo(panel.get()));
    EXPECT_TRUE(w("F5J4", "iq_limit_input")->isVisibleTo(panel.get()));
    // Shown, so that the frames lay out their newly shown rows before the picture.
    panel->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
    // Showing the rows posts layout requests. They have to be handled before sizeHint is read, or
    // the size would still be that of the smaller user view; the second call lets the resize
    // itself settle before the picture is taken.
    QCoreApplication::processEvents();
    panel->resize(panel->sizeHint());
    QCoreApplication::processEvents();
    panel_test::save_screenshot(panel.get(), "finger-engineering-view");
}

// The narrowest that a layout short of room makes a widget, as Qt's layouts
// take it: a set minimum width wins, else the minimum size hint (or the size
// hint, for a widget that may not shrink).
int narrowest_width(QWidget* widget) {
    // A minimum width of 0 is Qt's value for "not set", so only a positive one overrides the
    // hints.
    if (widget->minimumWidth() > 0) return widget->minimumWidth();
    // Policies such as Preferred carry the shrink flag and may go down to the minimum size hint.
    // Fixed and Minimum do not carry it and stop at the size hint: with hints of 60 and a minimum
    // of 40, such a widget is never made narrower than 60.
    if (widget->sizePolicy().horizontalPolicy() & QSizePolicy::ShrinkFlag) return widget->minimumSizeHint().width();
    return std::max(widget->sizeHint().width(), widget->minimumSizeHint().width());
}

// Every caption, button and readout label is at least as wide as its text
// (a caption that wraps onto a second line as its longest word), in each
// language, also after the texts are re-applied in the other language (as
// the language switch does): no text is cut when room is short.
TEST_F(FingerPanelView, NoTextIsCutInEitherLanguage) {
    // The language belongs to the global configuration that all tests of the program share, so the
    // one found here is kept and put back at the end.
    auto& lang = global_config().language_formatter();
    const std::string before = lang.get_current_language();
    // The ASSERT in this lambda leaves the lambda, not the test, so the loop over the languages
    // goes on and the original language is still restored after a missing widget.
    auto check = [](FingerPanel& p, const std::string& when) {
        for (const auto& row : FingerPanel::control_rows()) {
            if (row.kind == FingerWidgetKind::Value || row.kind == FingerWidgetKind::ErrorValue ||
                row.kind == FingerWidgetKind::Input || row.kind == FingerWidgetKind::Slider)
                continue;  // values wrap or change; inputs and the slider show no text of their own
            // The first and the last joint stand for the others, which keeps the measuring short
            // while still covering two fingers with different titles.
            for (const auto& joint : {"F1J1", "F5J4"}) {
                auto* widget = p.control<QWidget>(FingerPanel::control_key(joint, row.suffix));
                ASSERT_NE(widget, nullptr);
                // Qt applies the style sheet's font and padding when a widget is polished, which
                // otherwise happens at its first show. These widgets have not been shown, so their
                // hints would be measured in the wrong style without this call.
                widget->ensurePolished();
                // A caption that wraps: its longest word whole.
                if (auto* label = qobject_cast<QLabel*>(widget); label && label->wordWrap()) {
                    // The longest word is chosen by its width in pixels, not by its number of
                    // characters, since in a proportional font a shorter word can be the wider
                    // one.
                    QString longest;
                    const QFontMetrics metrics(label->font());
                    for (const QString& word : label->text().split(QLatin1Char(' '), Qt::SkipEmptyParts))
                        if (metrics.horizontalAdvance(word) > metrics.horizontalAdvance(longest)) longest = word;
                    // A label holding just this word, without wrapping, gives through its size
                    // hint the width including padding and margins. The bare text advance would
                    // leave those out and let a caption pass that is a few pixels too narrow.
                    QLabel alone(longest);
                    alone.setStyleSheet(label->styleSheet());
                    // This label has no parent to inherit a font from, so the measured label's
                    // font is copied explicitly.
                    alone.setFont(label->font());
                    alone.ensurePolished();
                    EXPECT_GE(narrowest_width(widget), alone.sizeHint().width())
                        << when << " " << joint << "_" << row.suffix << " \"" << label->text().toStdString() << "\"";
                    continue;
                }
                // Without wrapping, the size hint is the width of the whole text, so the narrowest
                // width must not fall below it.
                EXPECT_GE(narrowest_width(widget), widget->sizeHint().width())
                    << when << " " << joint << "_" << row.suffix << " \""
                    << widget->property("text").toString().toStdString() << "\"";
            }
        }
    };
    // Both directions are needed: a minimum width fixed from the texts of the first language could
    // be too small for the longer texts of the second, and which language is the longer one
    // differs from caption to caption.
    const std::pair<const char*, const char*> languages[] = {{"zh_CN", "en_US"}, {"en_US", "zh_CN"}};
    for (const auto& [first, then] : languages) {
        lang.set_language(first);
        // The texts are set while the panel is built, so the language has to be set first, and the
        // fixture's panel, built earlier in another language perhaps, cannot be used.
        FingerPanel fresh(hub->client(), od, hand, hub->config());
        check(fresh, std::string("built in ") + first);
        fresh.resize(fresh.sizeHint());
        panel_test::save_screenshot(&fresh, QStringLiteral("finger-start-") + first);

        lang.set_language(then);
        // Re-applies the texts of all rows on the existing widgets, so the second check measures
        // widgets that still carry whatever the first language left on them.
        for (int f = 1; f <= 5; ++f)
            for (int j = 1; j <= 4; ++j)
                for (const auto& row : FingerPanel::control_rows())
                    FingerPanel::apply_row_texts(
                        row,
                        fresh.finger_controls.at(FingerPanel::control_key(FingerPanel::joint_key(f, j), row.suffix)), f,
                        j, false);
        check(fresh, std::string("switched to ") + then);
    }
    lang.set_language(before);
}

// Covers the panel's outgoing signals: each must carry the device name and the joint key, followed
// by the value where there is one. The spies are attached before the first click, since a spy
// records just what is emitted after it was made.
TEST_F(FingerPanelView, ButtonsInputsAndTheSliderEmitWithTheDeviceNameOfTheMoment) {
    panel->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
    QSignalSpy enable(panel.get(), &FingerPanel::motor_enable);
    QSignalSpy reset_error(panel.get(), &FingerPanel::motor_reset_errorcode);
    QSignalSpy soft_reset(panel.get(), &FingerPanel::motor_soft_reset);
    QSignalSpy factory(panel.get(), &FingerPanel::motor_factory_reset);
    QSignalSpy set_origin(panel.get(), &FingerPanel::motor_set_origin_control);
    QSignalSpy reset_origin(panel.get(), &FingerPanel::motor_reset_origin_control);
    QSignalSpy cw_down(panel.get(), &FingerPanel::openloop_cw_pressed);
    QSignalSpy cw_up(panel.get(), &FingerPanel::openloop_cw_released);
    QSignalSpy ccw_down(panel.get(), &FingerPanel::openloop_ccw_pressed);
    QSignalSpy ccw_up(panel.get(), &FingerPanel::openloop_ccw_released);
    QSignalSpy slider(panel.get(), &FingerPanel::slider_changed);
    QSignalSpy slider_down(panel.get(), &FingerPanel::slider_clicked);
    QSignalSpy sine(panel.get(), &FingerPanel::sine_test);
    QSignalSpy iq(panel.get(), &FingerPanel::tl_iq_limit);

    w<QAbstractButton>("F2J3", "enable")->click();
    w<QAbstractButton>("F2J3", "reset_errorcode")->click();
    w<QAbstractButton>("F2J3", "soft_reset")->click();
    QTest::mouseClick(w("F2J3", "factory_reset"), Qt::LeftButton);
    QTest::mouseClick(w("F2J3", "set_origin_control"), Qt::LeftButton);
    QTest::mouseClick(w("F2J3", "reset_origin_control"), Qt::LeftButton);
    // One mouse click is a press and a release, and the open-loop buttons announce the two
    // separately. This line must therefore raise both cw_down and cw_up once, and the next one
    // does the same for the ccw pair.
    QTest::mouseClick(w("F2J3", "openloop_cw"), Qt::LeftButton);
    QTest::mouseClick(w("F2J3", "openloop_ccw"), Qt::LeftButton);
    for (QSignalSpy* spy : {&enable, &reset_error, &soft_reset, &factory, &set_origin, &reset_origin, &cw_down, &cw_up,
                            &ccw_down, &ccw_up}) {
        // An ASSERT, because at(0) on an empty spy would read beyond its list. The exact count of
        // 1 also catches a button connected twice.
        ASSERT_EQ(spy->count(), 1) << spy->signal().toStdString();
        EXPECT_EQ(spy->at(0).at(0).toString(), "hand");
        EXPECT_EQ(spy->at(0).at(1).toString(), "F2J3");
    }

    // A renamed device is named by every later signal.
    hub->client()->set_device_name("left_hand");
    w<QSlider>("F5J4", "slider")->setValue(40);  // a program call emits like a user move
    ASSERT_EQ(slider.count(), 1);
    // The device was renamed after the panel was built, and the signal carries the new name. It is
    // therefore looked up at the moment of emission; a name captured while connecting would still
    // be "hand".
    EXPECT_EQ(slider.at(0), (QList<QVariant>{"left_hand", "F5J4", 40}));
    // Taking hold of the handle announces slider_clicked on its own, with no value, before any
    // movement.
    w<QSlider>("F5J4", "slider")->setSliderDown(true);
    ASSERT_EQ(slider_down.count(), 1);
    EXPECT_EQ(slider_down.at(0), (QList<QVariant>{"left_hand", "F5J4"}));

    auto* sine_input = w<QLineEdit>("F1J1", "sine_input");
    sine_input->setText("  7 ");
    QTest::keyClick(sine_input, Qt::Key_Return);
    ASSERT_EQ(sine.count(), 1);
    // The text goes out trimmed: "  7 " arrives as "7". It stays a string, so turning it into a
    // number is left to whoever receives the signal.
    EXPECT_EQ(sine.at(0), (QList<QVariant>{"left_hand", "F1J1", "7"}));
    auto* iq_input = w<QLineEdit>("F1J1", "iq_limit_input");
    QTest::keyClick(iq_input, Qt::Key_Return);
    ASSERT_EQ(iq.count(), 1);
    // Return in an empty field still emits, with an empty string. A receiver of tl_iq_limit has to
    // cope with that.
    EXPECT_EQ(iq.at(0), (QList<QVariant>{"left_hand", "F1J1", ""}));

    // Starting to type wipes a read-back text.
    iq_input->setText("1200/1500");
    QFocusEvent focus(QEvent::FocusIn, Qt::MouseFocusReason);
    // The focus event is sent straight to the field and handled before sendEvent returns, so the
    // test does not depend on the window system granting real focus.
    QApplication::sendEvent(iq_input, &focus);
    EXPECT_EQ(iq_input->text(), "");
}

TEST_F(FingerPanelView, TimersRunFromConstruction) {
    // SetUp stopped the timers of the fixture's panel, so a second panel is built to see them as
    // construction leaves them.
    FingerPanel fresh(hub->client(), od, hand, hub->config());
    auto* m = fresh.manager();
    const std::vector<std::pair<QTimer*, int>> timers = {{m->status_timer, 100},
                                                         {m->check_pos_err_timer, 1000},
                                                         {m->log_error_timer, 1000},
                                                         {m->slider_timer, 100},
                                                         {m->motor_error_monitor_timer, 1000}};
    for (const auto& [timer, interval] : timers) {
        ASSERT_NE(timer, nullptr);
        EXPECT_TRUE(timer->isActive());
        EXPECT_EQ(timer->interval(), interval);
    }
    // The first status pass comes from the event loop and fills the title tooltips.
    EXPECT_TRUE(panel_test::wait_until([&] { return !fresh.control<QLabel>("F1J1_label_0")->toolTip().isEmpty(); }));
}

// One joint running with its fields set, and one pass of each timer.
TEST_F(FingerPanelView, StatusPassFillsTextsColoursAndTooltips) {
    // kCountsPerDegree turns degrees into the encoder counts that the position fields hold. 25
    // degrees is the largest difference between position and reference that is not yet an error.
    const double per_degree = kCountsPerDegree;
    for (const char* j : {"F1J1", "F1J2", "F1J3", "F2J1", "F2J2"}) set(j, "connection_status", OdValue(1));
    set("F2J1", "motor_status", OdValue(2));
    set("F2J1", "position_down_limit", OdValue(-1000000000));
    set("F2J1", "position_up_limit", OdValue(1000000000));
    set("F2J1", "motor_position", OdValue(0));
    set("F2J1", "position_reference", OdValue(static_cast<std::int64_t>(25 * per_degree)));  // exactly the limit
    set("F2J1", "motor_temp", OdValue(36.5));
    set("F2J1", "actual_voltage", OdValue(24.0));
    set("F2J1", "mode_selected", OdValue(9));
    set("F2J1", "system_time", OdValue(125000));
    set("F2J1", "joint_info", OdValue(3));  // PIP at an MCP1 place
    set("F2J1", "output_power", OdValue(1.5));
    set("F2J1", "position_zero_offset", OdValue(5));
    set("F2J1", "firmware_version", OdValue(0x4C000406));
    set("F1J1", "joint_info", OdValue(5));  // CMC1, as expected
    set("F1J2", "joint_info", OdValue(99));
    set("F1J3", "position_up_limit", OdValue(0));
    set("F1J3", "position_down_limit", OdValue(-500));
    set("F1J3", "velocity_real", OdValue(0.007252305746078491));
    // A joint at rest: speed and power of either sign round to zero.
    set("F2J2", "velocity_real", OdValue(-0.004));
    set("F2J2", "output_power", OdValue(-0.001));
    set("F1J2", "velocity_real", OdValue(-0.5));

    // The stopped timers leave this direct call as the one pass, so all that follows is the result
    // of the fields set above and nothing else.
    panel->manager()->update_all_status();
    auto text = [&](const char* j, const char* s) { return w<QLabel>(j, s)->text().toStdString(); };
    auto style = [&](const char* j, const char* s) { return w(j, s)->styleSheet().toStdString(); };
    // The version 0x4C000406 is read from its low byte up: 06, 04 and 00 give 6.4.0, and the top
    // byte 0x4C is the character L.
    EXPECT_EQ(text("F2J1", "status_0"), "6.4.0-L");
    EXPECT_EQ(text("F2J1", "status_1"), "RUN");
    EXPECT_EQ(text("F2J1", "status_2"), "36.50℃");
    EXPECT_EQ(text("F2J1", "status_3"), "RT_FCL");
    // The position as a share of the joint's range: (0 + 1000000000) / 2000000000 is 50 %.
    EXPECT_EQ(text("F2J1", "status_4"), "50.00%");
    // The time is held in milliseconds: 125000 is 125 seconds, hence 2m5s.
    EXPECT_EQ(text("F2J1", "status_6"), "2m5s");
    EXPECT_EQ(text("F2J1", "status_7"), "0");
    EXPECT_EQ(text("F2J1", "status_8"), "24.00V");
    EXPECT_EQ(text("F2J1", "output_power_label"), "1.50 W");
    EXPECT_EQ(text("F2J1", "position_zero_offset_label"), "5");
    // F2J1 is connected and running but its speed was not set, so the readout keeps its caption. A
    // field without a value is thus told apart from one that reads 0.
    EXPECT_EQ(text("F2J1", "velocity_real_label"), qt("v_real").toStdString());
    EXPECT_EQ(text("F2J2", "position_zero_offset_label"), qt("zero_offset").toStdString());
    EXPECT_EQ(text("F2J2", "joint_info_label"), qt("joint_info").toStdString());
    EXPECT_EQ(text("F1J3", "velocity_real_label"), "0.01") << "two decimals, as the readouts beside it";
    // -0.004 rounded to two decimals would be written "-0.00". The sign is dropped when nothing
    // but zeros remains, while -0.50 further down keeps it.
    EXPECT_EQ(text("F2J2", "velocity_real_label"), "0.00") << "no \"-0.00\" flickering at rest";
    EXPECT_EQ(text("F2J2", "output_power_label"), "0.00 W");
    EXPECT_EQ(text("F1J2", "velocity_real_label"), "-0.50");
    // Compared in full, which also pins the size and padding that the pass has to keep along with
    // the colour. The checks below look for the colour alone.
    EXPECT_EQ(style("F2J1", "status_1"), "font-size: 12px; padding: 1px 5px; min-height: 16px; color: blue;");
    EXPECT_NE(style("F2J1", "status_7").find("color: green"), std::string::npos);
    EXPECT_NE(style("F2J1", "status_2").find("color: green"), std::string::npos) << "no pre-error bitmap yet";
    EXPECT_NE(style("F2J1", "status_4").find("color: #000000"), std::string::npos) << "25 degrees is no error";
    EXPECT_NE(style("F2J1", "joint_info_label").find("color: red"), std::string::npos);
    EXPECT_NE(style("F1J1", "joint_info_label").find("color: green"), std::string::npos);
    EXPECT_EQ(text("F1J2", "joint_info_label"), "Unknown(99)");
    // An unknown code is shown with its number in black. Red is kept for a known joint type that
    // sits in the wrong place, as on F2J1.
    EXPECT_NE(style("F1J2", "joint_info_label").find("color: #000000"), std::string::npos);
    // F1J4 was not given a connection status, so it takes the grey of a disconnected joint.
    EXPECT_NE(style("F1J4", "status_1").find("color: #666"), std::string::npos);

    // The buttons follow the status.
    EXPECT_EQ(w<QAbstractButton>("F2J1", "enable")->text(), qt("motor_disable"));
    // The open-loop buttons are locked while the joint runs, whereas setting the origin stays
    // possible. F1J1, connected but not running, has them enabled.
    EXPECT_FALSE(w("F2J1", "openloop_cw")->isEnabled());
    EXPECT_FALSE(w("F2J1", "openloop_ccw")->isEnabled());
    EXPECT_TRUE(w("F2J1", "set_origin_control")->isEnabled());
    // The button names what a click would do, not the present state: the running F2J1 offers to
    // disable, F1J1 offers to enable.
    EXPECT_EQ(w<QAbstractButton>("F1J1", "enable")->text(), qt("motor_enable"));
    EXPECT_TRUE(w("F1J1", "openloop_cw")->isEnabled());

    // The title's tooltip: nine "caption: value" lines.
    const QStringList lines = w("F2J1", "label_0")->toolTip().split("\r\n");
    ASSERT_EQ(lines.size(), 9);
    // The total range was not set, so its readout still shows its caption and the line repeats the
    // same words on both sides of the colon.
    EXPECT_EQ(lines[0], qt("total_range") + ": " + qt("total_range"));
    EXPECT_EQ(lines[4], qt("velocity_max_tooltip") + ": " + qt("v_max"));
    EXPECT_EQ(lines[6], qt("running_time") + ": 2m5s");
    EXPECT_EQ(lines[8], qt("motor_errorcode") + ": 0");

    // The limits as shown, for the calibration window.
    auto* m = panel->manager();
    EXPECT_EQ(m->min_pos.at("F2J1"), -1000000000);
    EXPECT_EQ(m->max_pos.at("F2J1"), 1000000000);
    // One limit of 0 replaces both: F1J3 has -500 and 0, yet the -500 is not used. The substitutes
    // are -2^30 and 2^30 - 1.
    EXPECT_EQ(m->min_pos.at("F1J3"), -1073741824) << "a 0 limit is shown as +-2^30";
    EXPECT_EQ(m->max_pos.at("F1J3"), 1073741823);
    // The entry exists but is empty for a joint whose limits were not read. A missing key would
    // make at() throw, so a reader can index the map and then has to test the value.
    EXPECT_FALSE(m->max_pos.at("F4J4").has_value());

    // One count beyond 25 degrees, and the pre-error bit of F2J1 (bit 4).
    set("F2J1", "position_reference", OdValue(static_cast<std::int64_t>(25 * per_degree) + 1));
    // Bits count the joints in the order of their keys, (finger - 1) * 4 + (joint - 1). F2J1 gives
    // 4 + 0 = 4, and 1 << 4 is 0x10.
    reply("Joints Pre-Error Bitmap", OdValue(0x10));
    panel->manager()->update_all_status();
    // The cast in the step before drops the fraction, so adding one count lands just above 25
    // degrees whatever the factor is. Together with the black found earlier this pins the
    // comparison as "greater than". Both position rows, 4 and 5, turn red.
    EXPECT_NE(style("F2J1", "status_4").find("color: red"), std::string::npos);
    EXPECT_NE(style("F2J1", "status_5").find("color: red"), std::string::npos);
    EXPECT_NE(style("F2J1", "status_2").find("color: red"), std::string::npos);
    // The neighbour's bit 5 is clear. Its temperature stays green, which shows that the bitmap is
    // read per joint.
    EXPECT_NE(style("F2J2", "status_2").find("color: green"), std::string::npos);

    // The driver words reach the motor-error label's tooltip.
    set("F2J1", "motor_driver_error", OdValue(3));
    panel->manager()->update_all_status();
    // The three driver words are joined by slashes, and the two that were not set count as 0.
    EXPECT_EQ(w<ErrorTooltipLabel>("F2J1", "status_7")->manager->driver_error(), "3/0/0");
}

// Setting a style sheet makes Qt restyle the widget, which is costly for twenty joints ten times a
// second. This test holds the pass to touching a label's style just when the colour differs.
TEST_F(FingerPanelView, LabelsAndStylesChangeOnlyWhenTheirValueChanges) {
    set("F3J1", "connection_status", OdValue(1));
    set("F3J1", "motor_status", OdValue(1));  // READY
    panel->manager()->update_all_status();
    auto* status = w<QLabel>("F3J1", "status_1");
    EXPECT_NE(status->styleSheet().indexOf("color: green"), -1);

    struct Counter : QObject {
        int changes = 0;
        // Counts the StyleChange events that Qt sends when a style sheet is set. Returning false
        // lets the label handle the event as usual.
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::StyleChange) ++changes;
            return false;
        }
    } counter;
    // Installed after the first pass, so the change to green made there is not counted.
    status->installEventFilter(&counter);
    panel->manager()->update_all_status();
    panel->manager()->update_all_status();
    EXPECT_EQ(counter.changes, 0);

    // A status outside the colour table keeps the colour it had.
    set("F3J1", "motor_status", OdValue(0));  // DEFAULT
    panel->manager()->update_all_status();
    EXPECT_EQ(status->text(), "DEFAULT");
    EXPECT_NE(status->styleSheet().indexOf("color: green"), -1);
    // The text moved on to DEFAULT, but the count is still 0: the style was left alone, not set
    // again to the same green.
    EXPECT_EQ(counter.changes, 0);
}

// The slider shows where its joint is whenever the operator is not dragging
// it, running or not, in the span its commands map onto; the pass moves it
// without a signal, so it commands nothing.
TEST_F(FingerPanelView, SliderFollowsTheJointUnlessTheOperatorDragsIt) {
    for (const char* j : {"F1J1", "F1J2"}) {
        set(j, "connection_status", OdValue(1));
        set(j, "position_down_limit", OdValue(-1000));
        set(j, "position_up_limit", OdValue(1000));
        set(j, "motor_position", OdValue(0));
        set(j, "position_reference", OdValue(600));
    }
    set("F1J2", "motor_status", OdValue(2));
    auto* idle = w<QSlider>("F1J1", "slider");
    auto* running = w<QSlider>("F1J2", "slider");
    // This move emits slider_changed like a user's would. The spy is made and the hub drained
    // after it, so neither sees it.
    running->setValue(80);  // left there by the operator
    QSignalSpy changed(panel.get(), &FingerPanel::slider_changed);
    hub->drain_sdo();
    panel->manager()->update_slider_value();
    // The position in percent of the range: (0 + 1000) / 2000 is 50. The tooltip holds the raw
    // counts, position before reference.
    EXPECT_EQ(idle->value(), 50);
    EXPECT_EQ(idle->toolTip(), "0/600");
    EXPECT_EQ(running->value(), 50) << "a running joint's slider shows the joint too";
    EXPECT_EQ(running->toolTip(), "0/600");
    // Limits not read: the joint is skipped.
    EXPECT_EQ(w<QSlider>("F2J1", "slider")->value(), 0);
    EXPECT_EQ(w<QSlider>("F2J1", "slider")->toolTip(), qt("fdb/targ"));
    // Beyond the range: clamped; 59.5 % shows as 60.
    set("F1J1", "motor_position", OdValue(5000));
    set("F1J2", "motor_position", OdValue(190));
    // 5000 lies at 300 % of the range and is held at 100. 190 gives 1190 / 2000 = 59.5 %, which
    // rounds up to 60 where cutting off would show 59.
    panel->manager()->update_slider_value();
    EXPECT_EQ(idle->value(), 100);
    EXPECT_EQ(running->value(), 60);
    // While the operator holds the handle the pass leaves it alone.
    running->setSliderDown(true);
    running->setValue(90);
    // Moving the held slider to 90 was itself a change with a signal. Clearing the spy and the hub
    // here makes the two final checks cover nothing but what follows.
    changed.clear();
    hub->drain_sdo();
    set("F1J2", "motor_position", OdValue(-500));
    panel->manager()->update_slider_value();
    EXPECT_EQ(running->value(), 90);
    running->setSliderDown(false);
    panel->manager()->update_slider_value();
    // After the release the next pass catches up: (-500 + 1000) / 2000 is 25 %.
    EXPECT_EQ(running->value(), 25);
    // The soft limits are the span the slider shows the joint in.
    panel->handler()->cw_limit["F1J1"] = 0;
    panel->handler()->ccw_limit["F1J1"] = 1000;
    set("F1J1", "motor_position", OdValue(300));
    // With the soft limits 0 and 1000 the position 300 shows as 30. The joint's own limits of
    // -1000 and 1000 would have put it at 65, so this value proves which pair is used.
    panel->manager()->update_slider_value();
    EXPECT_EQ(idle->value(), 30);
    EXPECT_EQ(changed.count(), 0) << "the pass moves sliders without a signal";
    EXPECT_TRUE(writes().empty()) << "a slider moved by the pass sends nothing, its joint running or not";
}

// A key, a click on the groove or the wheel announces one step from the
// value the slider shows (the joint's, kept there by the pass), whatever step
// the action would take; the slider shows that step at once. Only the drag
// emits slider_changed.
TEST_F(FingerPanelView, SliderKeysClicksAndTheWheelAnnounceOneStep) {
    // Groove clicks and wheel events are aimed by the slider's width and height, so it needs the
    // real geometry that a shown window gives it.
    panel->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
    auto* slider = w<QSlider>("F3J2", "slider");
    QSignalSpy stepped(panel.get(), &FingerPanel::slider_stepped);
    QSignalSpy changed(panel.get(), &FingerPanel::slider_changed);
    struct Case {
        const char* name;
        std::function<void()> act;
        int direction;
    };
    // Returns an action to be run later from the table. The key is captured by value because the
    // parameter is gone by then; the slider outlives all the cases and is taken by reference.
    const auto key = [&](Qt::Key k) { return [&, k] { QTest::keyClick(slider, k); }; };
    // 120 is the angle Qt reports for one notch of an ordinary wheel, positive for turning it away
    // from the user.
    const auto wheel = [&](int delta) {
        return [&, delta] {
            const QPointF at(slider->width() / 2.0, slider->height() / 2.0);
            QWheelEvent e(at, slider->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
            QApplication::sendEvent(slider, &e);
        };
    };
    const auto groove = [&](bool right) {
        return [&, right] {
            // Two pixels from either end is well clear of the handle, which stands at 40 of 100
            // when the case runs, so the click lands on the groove.
            QTest::mouseClick(slider, Qt::LeftButton, Qt::NoModifier,
                              QPoint(right ? slider->width() - 2 : 2, slider->height() / 2));
        };
    };
    const Case cases[] = {
        {"Right", key(Qt::Key_Right), 1}, {"Left", key(Qt::Key_Left), -1},    {"Up", key(Qt::Key_Up), 1},
        {"Down", key(Qt::Key_Down), -1},  {"PageUp", key(Qt::Key_PageUp), 1}, {"PageDown", key(Qt::Key_PageDown), -1},
        {"End", key(Qt::Key_End), 1},     {"Home", key(Qt::Key_Home), -1},    {"wheel up", wheel(120), 1},
        {"wheel down", wheel(-120), -1},  {"groove right", groove(true), 1},  {"groove left", groove(false), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            const QSignalBlocker quiet(slider);
            // Each case starts from 40. The signals are blocked, since this move would otherwise
            // emit slider_changed itself.
            slider->setValue(40);
        }
        stepped.clear();
        changed.clear();
        c.act();
        ASSERT_EQ(stepped.count(), 1);
        EXPECT_EQ(stepped.at(0), (QList<QVariant>{"hand", "F3J2", c.direction}));
        EXPECT_EQ(changed.count(), 0);
        // End goes to 41, not to 100, and Home to 39, not to 0. The slider shows the new value at
        // once, without waiting for the next pass.
        EXPECT_EQ(slider->value(), 40 + c.direction);
    }
    // At an end a step towards it is no step.
    {
        const QSignalBlocker quiet(slider);
        slider->setValue(100);
    }
    stepped.clear();
    QTest::keyClick(slider, Qt::Key_Right);
    // At 100 a step to the right would leave the range, so nothing is announced and the value
    // stays.
    EXPECT_EQ(stepped.count(), 0);
    EXPECT_EQ(slider->value(), 100);
    // The drag still takes the handle where the operator puts it.
    slider->setSliderDown(true);
    slider->setSliderPosition(70);
    slider->setSliderDown(false);
    EXPECT_EQ(stepped.count(), 0);
    // Press, move and release together give one slider_changed, carrying 70, and no step.
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(2).toInt(), 70);
}

// Values the sweep no longer refreshes look disconnected: every frame while
// the hand does not answer (silent, or disconnected), and the frame of a
// joint the hand reports disconnected; never a green "0.00℃" or a READY.
TEST_F(FingerPanelView, FramesWhoseValuesAreNotLiveTakeTheDisconnectedLook) {
    // Both joints receive the same readings and differ just in their connection status, so that
    // status alone explains the different look of the two frames.
    for (const char* j : {"F1J1", "F1J3"}) {
        set(j, "motor_status", OdValue(1));
        set(j, "motor_temp", OdValue(36.5));
        set(j, "joint_info", OdValue(5));
        set(j, "position_down_limit", OdValue(-1000));
        set(j, "position_up_limit", OdValue(1000));
        set(j, "motor_position", OdValue(0));
    }
    set("F1J1", "connection_status", OdValue(1));
    set("F1J3", "connection_status", OdValue(0));  // the bitmap's bit is clear
    auto text = [&](const char* j, const std::string& s) { return w<QLabel>(j, s)->text().toStdString(); };
    auto grey = [&](const char* j, const std::string& s) { return w(j, s)->styleSheet().contains("color: #666"); };
    auto expect_disconnected = [&](const char* j) {
        EXPECT_EQ(text(j, "status_1"), "DISCONN") << j;
        // The model still holds 36.5 degrees and the other values. They must be hidden, not shown
        // as the last known reading.
        for (int row : {0, 2, 3, 4, 5, 6, 7, 8}) EXPECT_EQ(text(j, "status_" + std::to_string(row)), "--") << j << row;
        for (int row : {1, 2, 4, 5, 7}) EXPECT_TRUE(grey(j, "status_" + std::to_string(row))) << j << row;
        EXPECT_TRUE(grey(j, "joint_info_label")) << j;
    };

    panel->manager()->update_all_status();
    EXPECT_EQ(text("F1J1", "status_1"), "READY");
    EXPECT_EQ(text("F1J1", "status_2"), "36.50℃");
    EXPECT_TRUE(w("F1J1", "status_2")->styleSheet().contains("color: green"));
    expect_disconnected("F1J3");

    // The hand falls silent (or the panel disconnects).
    hand_answers = false;
    // SetUp wired answers_live to hand_answers. The connection status of F1J1 is still 1, so the
    // silent hand alone must be enough to grey the frame.
    panel->manager()->update_all_status();
    expect_disconnected("F1J1");
    EXPECT_EQ(text("F1J1", "velocity_real_label"), "--");
    auto* slider = w<QSlider>("F1J1", "slider");
    const int before = slider->value();
    set("F1J1", "motor_position", OdValue(900));
    panel->manager()->update_slider_value();
    // The new position 900 would map to 95, so an unchanged value shows that the pass held back
    // and not that there was nothing to do.
    EXPECT_EQ(slider->value(), before) << "a slider does not follow a value that is not live";
    EXPECT_FALSE(slider->isEnabled()) << "greyed: its position is not the joint's";
    EXPECT_EQ(slider->toolTip(), qt("fdb/targ")) << "no last counts";
    EXPECT_FALSE(w<QSlider>("F1J3", "slider")->isEnabled());
    // At the size the frames ask for, as the main window's scroll area gives
    // it (a panel never shown keeps a squeezed size).
    panel->show();
    QCoreApplication::processEvents();
    panel->resize(panel->sizeHint());
    QCoreApplication::processEvents();
    panel_test::save_screenshot(panel.get(), "finger-not-live");

    // Answers again: the live values are back.
    hand_answers = true;
    panel->manager()->update_all_status();
    panel->manager()->update_slider_value();
    EXPECT_EQ(text("F1J1", "status_1"), "READY");
    EXPECT_TRUE(slider->isEnabled());
    // The position set during the silence shows now: (900 + 1000) / 2000 is 95 %.
    EXPECT_EQ(slider->value(), 95);
    EXPECT_FALSE(w<QSlider>("F1J3", "slider")->isEnabled()) << "still reported disconnected";
    EXPECT_TRUE(w("F1J1", "status_1")->styleSheet().contains("color: green"));
}

// The code 0x5 has two bits set and so yields two names, numbered in the tooltip and joined by a
// comma in the log.
TEST_F(FingerPanelView, MotorErrorTooltipAndLogOncePerChangeAndLanguage) {
    auto& lang = global_config().language_formatter();
    const std::string before = lang.get_current_language();
    set("F1J1", "connection_status", OdValue(1));
    set("F1J1", "motor_error", OdValue(0x5));
    auto* m = panel->manager();
    m->monitor_motor_errors();
    const std::string expected_tip = fmt::format("{}: 0x5\n{}:\n  1. {}\n  2. {}\n", t("motor_errorcode"), t("error"),
                                                 t("adc_fatal_error"), t("drv_fault"));
    EXPECT_EQ(w("F1J1", "status_1")->toolTip().toStdString(), expected_tip);
    // A joint without an error gets a tooltip too, with 0x0 and the text for no error, so an old
    // error list cannot linger there.
    EXPECT_EQ(w("F1J2", "status_1")->toolTip().toStdString(),
              fmt::format("{}: 0x0\n{}", t("motor_errorcode"), t("error_none")));
    const std::string line =
        fmt::format("F1J1: {} (0x5) - {}, {}", t("motor_error"), t("adc_fatal_error"), t("drv_fault"));
    EXPECT_EQ(log->count(LogLevel::Error, line), 1);

    m->monitor_motor_errors();
    EXPECT_EQ(log->count(LogLevel::Error, line), 1) << "an unchanged code logs nothing";

    lang.set_language(before == "zh_CN" ? "en_US" : "zh_CN");
    m->monitor_motor_errors();
    // Built after the switch, since t() looks the words up in the language of the moment. The
    // variable line still holds the wording of the first language.
    const std::string again =
        fmt::format("F1J1: {} (0x5) - {}, {}", t("motor_error"), t("adc_fatal_error"), t("drv_fault"));
    // Should both languages word the error alike, the two entries are the same text and the count
    // is 2; otherwise the new wording appears once.
    EXPECT_EQ(log->count(LogLevel::Error, again), 1 + (again == line ? 1 : 0)) << "logged again in the new language";
    lang.set_language(before);
}

TEST_F(FingerPanelView, BitmapWarningsAreLoggedOnEveryChange) {
    auto* m = panel->manager();
    // Returns the warnings logged since the last call and empties the log, so each check below
    // sees the effect of one log_error call.
    auto warnings = [&] {
        std::vector<std::string> out;
        for (const auto& l : log->lines())
            if (l.level == LogLevel::Warning) out.push_back(l.message);
        log->clear();
        return out;
    };
    // The fixture empties the dictionary's cache before each test, so neither bitmap has a value
    // here.
    m->log_error();
    EXPECT_TRUE(warnings().empty()) << "no bitmap read yet";
    reply("Joints Warning Bitmap", OdValue(0x1));
    m->log_error();
    EXPECT_EQ(warnings(), std::vector<std::string>{"F1J1 warning"});
    m->log_error();
    EXPECT_TRUE(warnings().empty());
    reply("Joints Warning Bitmap", OdValue(0x3));
    reply("Joints Pre-Error Bitmap", OdValue(0x80000));
    m->log_error();
    // A change logs all bits that are set, so F1J1 is named again although its bit was set before.
    // 0x80000 is bit 19, the last joint, (5 - 1) * 4 + 3.
    EXPECT_EQ(warnings(), (std::vector<std::string>{"F1J1 warning", "F1J2 warning", "F5J4 pre error"}));
    reply("Joints Warning Bitmap", OdValue(0x1));
    m->log_error();
    // A bit going out is a change as well and logs those that remain. The pre-error bitmap stayed
    // the same and is silent, so the two are compared separately.
    EXPECT_EQ(warnings(), std::vector<std::string>{"F1J1 warning"});
}

TEST_F(FingerPanelView, PositionErrorOfARunningJointIsLoggedEverySecond) {
    set("F2J1", "connection_status", OdValue(1));
    set("F2J1", "motor_status", OdValue(2));
    set("F2J1", "motor_position", OdValue(0));
    // Above the 25 degrees that are still tolerated. The fraction of a count lost in the cast is
    // too small to show in the three decimals of the message.
    const auto thirty_degrees = static_cast<std::int64_t>(30 * kCountsPerDegree);
    set("F2J1", "position_reference", OdValue(thirty_degrees));
    set("F3J1", "connection_status", OdValue(1));  // not running: never checked
    set("F3J1", "position_reference", OdValue(thirty_degrees));
    panel->manager()->check_pos_err();
    panel->manager()->check_pos_err();
    // Two passes give two lines: unlike the motor errors and the bitmaps, this warning is repeated
    // for as long as the error lasts.
    EXPECT_EQ(log->count(LogLevel::Warning, "F2J1, angle error: 30.000"), 2);
    EXPECT_TRUE(log->contains(fmt::format("F2J1, position error: {}, threshold: ", thirty_degrees)));
    EXPECT_FALSE(log->contains("F3J1"));
}

}  // namespace
}  // namespace finger_test
