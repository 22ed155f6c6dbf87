// The main-board communication window end to end: a real kelohub and the
// simulated hand; the hand's settings shown, a PDO cycle written and read
// back.
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTextEdit>

#include "control/enhanced_base_controller.h"
#include "panels/spinal_comm/spinal_comm_ctrl_panel.h"
#include "panels/spinal_comm/spinal_comm_ctrl_panel_managers.h"
#include "panels/top/top_panel_owners.h"
#include "window_session_fixture.h"

namespace {

struct SpinalCommE2E : hmi_test::WindowSessionFixture {};

TEST_F(SpinalCommE2E, ShowsTheBoardsSettingsAndWritesThePdoGroup) {
    auto controller = std::make_shared<EnhancedBaseController>(od, client, config);
    SpinalCommCtrlPanel panel(controller, client, make_top_panel_hand_link(window->top_panel));
    panel.manager->spinal_comm_ctrl_timer->start();  // what the connect starts
    panel.resize(1200, 800);
    panel.show();
    panel.auto_refresh_btn->click();
    const int cycle = 4;  // Joint PDO Cycle
    ASSERT_TRUE(panel_test::wait_until(
        [&] {
            for (QLabel* label : panel.value_labels) {
                if (label->text().isEmpty() || label->text() == "None") return false;
            }
            return true;
        },
        30000));
    const QString before = panel.value_labels[cycle]->text();
    panel.inputs[cycle]->setValue(before.toInt() == 5000 ? 6000 : 5000);
    const QString want = QString::number(panel.inputs[cycle]->value());
    panel.pdo_write_btn->click();
    ASSERT_TRUE(panel_test::wait_until([&] { return panel.value_labels[cycle]->text() == want; }, 30000))
        << panel.value_labels[cycle]->text().toStdString();
    EXPECT_TRUE(panel.operation_text->toPlainText().contains("Joint PDO Cycle: " + want));
    EXPECT_FALSE(panel.realtime_text->toPlainText().isEmpty());
    QCoreApplication::processEvents();
    panel_test::save_screenshot(&panel, "spinal_comm-live");
    panel.close();
}

}  // namespace
