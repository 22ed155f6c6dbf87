// End to end: the main window connected to a real kelohub and the simulated
// hand, switched to the engineering view by three clicks of the hidden
// button; the screenshot shows the expert widgets, the axis panel and the
// finger panel's expert readouts filled by the running sweep. A value typed
// into the axis panel and not confirmed is not sent when the main window
// closes.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "commands_e2e_session.h"
#include "panels/axis/axis_panel.h"
#include "panels/axis/axis_panel_handlers.h"
#include "panels/axis/axis_panel_managers.h"
#include "panels/finger/finger_panel.h"

namespace top_test {
namespace {

using ViewE2E = CommandsSession;

TEST_F(ViewE2E, EngineeringViewScreenshot) {
    // One joint reports itself connected: its expert readouts fill quickly.
    hand->model().set_connection_bitmap(0x1);
    connect_hand();
    ASSERT_TRUE(panel_test::wait_until([&] { return top->firmware_info_label->text().contains('.'); }, 30000));

    for (int i = 0; i < 3; ++i) top->invisible_btn->click();
    ASSERT_TRUE(top->handler->visible_panel);
    QCoreApplication::processEvents();
    EXPECT_TRUE(window->axis_panel->isVisible());
    EXPECT_FALSE(window->log_panel->isVisible());
    EXPECT_TRUE(top->pdo_btn->isVisible());
    EXPECT_FALSE(top->enable_btn->isVisible());
    QWidget* sine = window->fingers_panel->control<QWidget>("F1J1_sine_input");
    ASSERT_NE(sine, nullptr);
    EXPECT_TRUE(sine->isVisible());
    EXPECT_EQ(global_config().language_formatter().get_current_language(), "zh_CN");
    // The connected joint's frame is live, its board the type of its place
    // (the simulated hand reports each place's own): CMC1 in green.
    auto* status = window->fingers_panel->control<QLabel>("F1J1_status_1");
    auto* type = window->fingers_panel->control<QLabel>("F1J1_joint_info_label");
    ASSERT_NE(status, nullptr);
    ASSERT_NE(type, nullptr);
    ASSERT_TRUE(panel_test::wait_until([&] { return status->text() == "READY" && type->text() == "CMC1"; }, 30000))
        << status->text().toStdString() << " " << type->text().toStdString();
    EXPECT_TRUE(type->styleSheet().contains("color: green")) << type->styleSheet().toStdString();
    // The switch gave the expert readouts their captions; the passes after
    // it fill the live joint's with its values: output angle and range in
    // degrees, the speed as a number.
    auto* angle = window->fingers_panel->control<QLabel>("F1J1_electrical_angle2_label");
    auto* range = window->fingers_panel->control<QLabel>("F1J1_outrange_label");
    auto* speed = window->fingers_panel->control<QLabel>("F1J1_velocity_real_label");
    ASSERT_TRUE(angle && range && speed);
    bool number = false;
    ASSERT_TRUE(panel_test::wait_until(
        [&] {
            speed->text().toDouble(&number);
            return angle->text().endsWith(QStringLiteral("°")) && range->text().endsWith(QStringLiteral("°")) && number;
        },
        30000))
        << angle->text().toStdString() << " | " << range->text().toStdString() << " | " << speed->text().toStdString();
    ASSERT_TRUE(panel_test::wait_until([&] { return window->width() == 1632; }, 2000));
    panel_test::save_screenshot(window.get(), "top-engineering");

    for (int i = 0; i < 3; ++i) top->invisible_btn->click();
    ASSERT_FALSE(top->handler->visible_panel);
    QCoreApplication::processEvents();
    EXPECT_FALSE(window->axis_panel->isVisible());
    EXPECT_TRUE(window->log_panel->isVisible());
    // The hidden expert rows give their room back level by level (frame,
    // finger group, panel, scroll area), each through a posted request.
    for (int level = 0; level < 8; ++level) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    panel_test::save_screenshot(window.get(), "top-user-after-engineering");
    global_config().language_formatter().set_language("en_US");
}

// The engineering view's axis panel, F1J2 selected: its L1 derating
// temperature typed and not confirmed, then the main window closed by its
// title bar, as the program ends. No command goes out and the hand keeps
// its value.
TEST_F(ViewE2E, ClosingTheMainWindowSendsNoAxisCommandThatWasNotConfirmed) {
    top->manager->motor_status_timer->setInterval(1000);  // a light sweep: only the writes matter here
    connect_hand();
    for (int i = 0; i < 3; ++i) top->invisible_btn->click();
    ASSERT_TRUE(top->handler->visible_panel);
    AxisPanel* axis = window->axis_panel;
    axis->manager->axis_button("thumb_axis2")->click();
    const std::string entry = "F1J2 Derating L1 Temperature";
    const auto held = hand_holds(entry);
    ASSERT_TRUE(held.has_value());
    ASSERT_NE(*held, 77);
    QLineEdit* field = axis->multi_l1_temp_btn;
    window->activateWindow();
    field->setFocus();
    ASSERT_TRUE(panel_test::wait_until([&] { return field->hasFocus(); }));
    field->selectAll();
    hand->clear_records();
    QTest::keyClicks(field, "77");
    ASSERT_EQ(field->text().toStdString(), "77");
    ASSERT_TRUE(panel_test::close_by_title_bar(window.get()));
    ASSERT_TRUE(hmi_requests_reached_the_hand());
    EXPECT_TRUE(writes_at_hand(entry).empty()) << "the unconfirmed 77 reached the hand";
    EXPECT_EQ(hand_holds(entry), held);
    EXPECT_EQ(panel_lines("multi axis L1 temp"), 0);
    EXPECT_EQ(axis->handler->callback_manager->running_count(), 0u);
}

}  // namespace
}  // namespace top_test
