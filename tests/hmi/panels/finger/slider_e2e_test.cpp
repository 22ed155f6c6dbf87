// End to end: a joint's position slider in the main window, connected by its
// top panel to a real kelohub and the simulated hand. The slider shows where
// its joint is whenever the operator is not dragging it, and one key press
// on it commands a target one step (1 % of the joint's travel) from the
// joint: after the position reset has moved a joint the operator dragged to
// 100 %, and after the HMI has been started again over a hand whose joint
// runs mid-travel. What the hand holds is read back through the hub.
#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QSlider>
#include <QTest>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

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

}  // namespace
}  // namespace top_test
