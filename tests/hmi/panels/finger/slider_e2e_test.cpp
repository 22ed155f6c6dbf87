// End to end: a joint's position slider in the main window, connected by its
// top panel to a real kelohub and the simulated hand. The slider shows where
// its joint is whenever the operator is not dragging it, and one key press
// on it commands a target one step (1 % of the joint's travel) from the
// joint: after the position reset has moved a joint the operator dragged to
// 100 %, and after the HMI has been started again over a hand whose joint
// runs mid-travel. Soft limits whose ends would cross are refused in the
// calibration window, and the slider keeps driving the joint in its own
// direction. What the hand holds is read back through the hub.
#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>
#include <QTest>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "panels/calib/calib_panel_handlers.h"
#include "panels/calib/calib_panel_ui.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/widgets/field_refusal.h"
#include "panels/finger/finger_panel.h"
#include "panels/top/commands_e2e_session.h"
#include "simhand/hand_model.h"

namespace top_test {
namespace {

struct SliderE2E : CommandsSession {
    FingerPanel* fingers() const { return window->fingers_panel; }
    QSlider* slider() const { return fingers()->control<QSlider>(FingerPanel::control_key("F1J1", "slider")); }
    QString frame_text(const char* suffix) const {
        auto* label = fingers()->control<QLabel>(FingerPanel::control_key("F1J1", suffix));
        return label ? label->text() : QString();
    }

    // The joint's travel as the hand holds it, and one slider step of it.
    std::int64_t down = 0;
    std::int64_t up = 0;
    std::int64_t step() const { return (up - down) / 100; }
    std::int64_t at_percent(double percent) const {
        return down + static_cast<std::int64_t>(static_cast<double>(up - down) * percent / 100.0 + 0.5);
    }

    // Only F1J1 reports itself connected, so the sweep is light. Connects and
    // waits until the frame shows the hand's answers with the joint's travel.
    void connect_and_wait_for_the_joint() {
        hand->model().set_connection_bitmap(0x1);
        ASSERT_NO_FATAL_FAILURE(connect_hand());
        ASSERT_TRUE(panel_test::wait_until(
            [&] { return frame_text("status_1") == "READY" || frame_text("status_1") == "RUN"; }, 60000))
            << frame_text("status_1").toStdString();
        // The slider's tooltip shows the counts once the joint's position
        // and travel are read.
        ASSERT_TRUE(panel_test::wait_until(
            [&] {
                const QString tip = slider()->toolTip();
                return tip.contains('/') && !tip.isEmpty() && (tip.front().isDigit() || tip.front() == '-');
            },
            30000))
            << slider()->toolTip().toStdString();
        const auto low = hand_holds("F1J1 Position Down Limit");
        const auto high = hand_holds("F1J1 Postion Up Limit");
        ASSERT_TRUE(low && high);
        down = *low;
        up = *high;
        ASSERT_LT(down, up);
    }

    // Enables F1J1 from its frame (an engineering-view button) and waits
    // until the hand runs it.
    void enable_the_joint() {
        auto* button = fingers()->control<QAbstractButton>(FingerPanel::control_key("F1J1", "enable"));
        ASSERT_NE(button, nullptr);
        button->click();
        ASSERT_TRUE(panel_test::wait_until([&] { return hand->model().state(0) == simhand::FSM_RUN; }, 30000));
        ASSERT_TRUE(panel_test::wait_until([&] { return frame_text("status_1") == "RUN"; }, 30000));
    }

    // Waits until the hand's F1J1 is at rest within a count of `target`.
    bool joint_reaches(std::int64_t target) {
        return panel_test::wait_until(
            [&] {
                const auto at = hand_holds("F1J1 Position Actual Value");
                return at && std::llabs(*at - target) <= 1;
            },
            30000);
    }

    // The target the hand holds, read back, once one key press on the
    // slider has sent it one (a single write of the joint's target).
    std::optional<std::int64_t> target_after_key(Qt::Key key) {
        const std::size_t before = writes_at_hand("F1J1 Target Position").size();
        QTest::keyClick(slider(), key);
        if (!panel_test::wait_until([&] { return writes_at_hand("F1J1 Target Position").size() > before; }, 30000))
            return std::nullopt;
        EXPECT_EQ(writes_at_hand("F1J1 Target Position").size(), before + 1);
        return hand_holds("F1J1 Target Position");
    }

    // The target the hand holds, read back, once a drag of the slider to
    // `percent` has sent one.
    std::optional<std::int64_t> target_after_drag(int percent) {
        const std::size_t before = writes_at_hand("F1J1 Target Position").size();
        QSlider* s = slider();
        s->setSliderDown(true);
        s->setSliderPosition(percent);
        s->setSliderDown(false);
        if (!panel_test::wait_until([&] { return writes_at_hand("F1J1 Target Position").size() > before; }, 30000))
            return std::nullopt;
        return hand_holds("F1J1 Target Position");
    }

    // The thumb's group with F1J1's frame and its slider, in the current
    // language.
    void frame_screenshot(const QString& name) {
        for (int level = 0; level < 8; ++level) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
        QWidget* group = slider();
        while (group && !qobject_cast<QGroupBox*>(group)) group = group->parentWidget();
        ASSERT_NE(group, nullptr);
        panel_test::save_screenshot(group, name);
    }
};

// Drag to 100 %, Position reset: the joint goes to the middle and the slider
// with it; one Left press commands one step below the joint, not 99 %.
TEST_F(SliderE2E, AfterThePositionResetOneKeyPressMovesTheJointOneStep) {
    ASSERT_NO_FATAL_FAILURE(connect_and_wait_for_the_joint());
    ASSERT_NO_FATAL_FAILURE(enable_the_joint());
    QSlider* s = slider();
    ASSERT_NE(s, nullptr);

    // The operator's drag to the end.
    s->setSliderDown(true);
    s->setSliderPosition(100);
    s->setSliderDown(false);
    ASSERT_TRUE(joint_reaches(up));

    top->zero_position_btn->click();
    ASSERT_TRUE(joint_reaches(0));
    ASSERT_TRUE(panel_test::wait_until([&] { return s->value() == 50; }, 30000)) << s->value();
    frame_screenshot("slider-after-position-reset-en");
    top->language_btn->click();
    frame_screenshot("slider-after-position-reset-zh");
    top->language_btn->click();

    hand->clear_records();
    const auto target = target_after_key(Qt::Key_Left);
    ASSERT_TRUE(target.has_value());
    EXPECT_LT(*target, 0);
    EXPECT_LE(std::llabs(*target - 0), step() + 1) << "target " << *target << ", one step " << step();
    EXPECT_TRUE(joint_reaches(*target));
    EXPECT_EQ(writes_at_hand("F1J1 Target Position").size(), 1u) << "the press commanded more than once";
}

// The HMI started again over a hand whose F1J1 runs at 59.5 %: once
// connected the slider shows the joint there, nothing was commanded by the
// connect, and one Right press commands one step above the joint, not 1 %.
TEST_F(SliderE2E, AfterAStartOverARunningHandOneKeyPressMovesTheJointOneStep) {
    ASSERT_NO_FATAL_FAILURE(connect_and_wait_for_the_joint());
    ASSERT_NO_FATAL_FAILURE(enable_the_joint());
    const std::int64_t mid = at_percent(59.5);
    hand->model().set_position(0, static_cast<std::int32_t>(mid));
    click_connect();
    ASSERT_FALSE(top->handler->connected());

    // The HMI closed and started again; the hand runs on.
    window->close();
    window.reset();
    hmi_test::restore_process_logger(logger_before);
    window = hmi_test::build_window_app(client, config);
    show_window();
    hand->clear_records();
    ASSERT_NO_FATAL_FAILURE(connect_and_wait_for_the_joint());
    ASSERT_EQ(hand->model().state(0), simhand::FSM_RUN);
    QSlider* s = slider();
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(panel_test::wait_until([&] { return s->value() == 59 || s->value() == 60; }, 30000)) << s->value();
    EXPECT_TRUE(writes_at_hand("F1J1 Target Position").empty()) << "the connect commanded the joint";
    frame_screenshot("slider-after-start-en");
    top->language_btn->click();
    frame_screenshot("slider-after-start-zh");
    top->language_btn->click();

    const auto target = target_after_key(Qt::Key_Right);
    ASSERT_TRUE(target.has_value());
    EXPECT_GT(*target, mid);
    EXPECT_LE(std::llabs(*target - mid), step() + 1) << "target " << *target << ", one step " << step();
    EXPECT_TRUE(joint_reaches(*target));
    EXPECT_EQ(writes_at_hand("F1J1 Target Position").size(), 1u) << "the press commanded more than once";
}

// In the calibration window the positive limit 80 puts the slider's 0 % end
// at 80 % of F1J1's travel; the negative limit 20 would put its 100 % end
// below that and is refused on its field with the reason, in the language
// shown (no box), and nothing is stored. Dragged to 100 % and to 0 %, the
// slider then commands the joint in its own direction: the target at 100 %
// (the travel's end) lies above the one at 0 % (the positive limit).
TEST_F(SliderE2E, SoftLimitsWhoseEndsWouldCrossAreRefusedAndTheSliderKeepsItsDirection) {
    ASSERT_NO_FATAL_FAILURE(connect_and_wait_for_the_joint());
    ASSERT_NO_FATAL_FAILURE(enable_the_joint());
    top->calib_btn->click();
    CalibPanelUI* calib = window->calib_panel;
    ASSERT_TRUE(calib->isVisible());
    panel_test::at_desktop_size(calib, QSize(1400, 1008));
    // The window cuts the soft limits from the travel the finger panel shows.
    ASSERT_TRUE(panel_test::wait_until(
        [&] {
            const auto d = fingers()->min_positions().find("F1J1");
            const auto u = fingers()->max_positions().find("F1J1");
            return d != fingers()->min_positions().end() && d->second && u != fingers()->max_positions().end() &&
                   u->second;
        },
        30000));
    const std::int64_t zero_end = CalibPanelHandlers::soft_limit_count(*fingers()->min_positions().at("F1J1"),
                                                                       *fingers()->max_positions().at("F1J1"), 80);
    QLineEdit* positive = calib->joint_positive_limit_edits.at("F1_joint_1");
    QLineEdit* negative = calib->joint_negative_limit_edits.at("F1_joint_1");
    const auto confirm = [](QLineEdit* field, const char* typed) {
        field->setFocus();
        field->selectAll();
        QTest::keyClicks(field, QString::fromLatin1(typed));
        QTest::keyClick(field, Qt::Key_Return);
    };
    confirm(positive, "80");
    EXPECT_FALSE(field_refused(positive)) << positive->toolTip().toStdString();
    EXPECT_EQ(fingers()->cw_limit_of("F1J1"), zero_end);
    confirm(negative, "20");
    EXPECT_TRUE(dialogs.messages.empty());
    EXPECT_EQ(fingers()->ccw_limit_of("F1J1"), std::nullopt);
    for (const char* language : {"en", "zh"}) {
        SCOPED_TRACE(language);
        EXPECT_TRUE(field_refused(negative));
        EXPECT_EQ(negative->toolTip(), language_text("soft_limit_crossed"));
        panel_test::save_tooltip_screenshot(negative, QStringLiteral("calib-soft-limit-crossed-") + language);
        top->language_btn->click();  // the top panel's switch re-labels the window and the refusal
    }
    ASSERT_EQ(global_config().language_formatter().get_current_language(), "en_US");

    hand->clear_records();
    const auto at_100 = target_after_drag(100);
    ASSERT_TRUE(at_100.has_value());
    EXPECT_EQ(*at_100, up);
    // The slider follows the joint there, then goes back to 0 %.
    ASSERT_TRUE(joint_reaches(*at_100));
    ASSERT_TRUE(panel_test::wait_until([&] { return slider()->value() == 100; }, 30000)) << slider()->value();
    const auto at_0 = target_after_drag(0);
    ASSERT_TRUE(at_0.has_value());
    EXPECT_EQ(*at_0, zero_end);
    EXPECT_GT(*at_100, *at_0) << "the slider's 100 % end lies below its 0 % end";
    calib->close();
}

}  // namespace
}  // namespace top_test
