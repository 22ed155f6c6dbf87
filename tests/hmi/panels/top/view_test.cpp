// The engineering view: every third click of the hidden button switches
// between the user view and the engineering view, in Chinese; each view shows
// its widget set of the top panel, the axis panel or the log panel, and the
// finger panel's expert widgets of every joint.
#include "panels/axis/axis_panel.h"
#include "panels/finger/finger_panel.h"
#include "panels/log/log_panel.h"
#include "top_panel_fixture.h"

namespace top_test {
namespace {

// The top panel's widgets of each view, and those that both views show.
const std::vector<std::string> kEngineering = {
    "device_name_input",    "status_label",        "scope_btn",          "pdo_btn",
    "glove_replay_btn",     "trajectory_btn",      "calib_btn",          "diagnostic_btn",
    "spinal_comm_ctrl_btn", "sn_panel_btn",        "object_index_label", "object_value_input",
    "object_index_input",   "firmware_info_label", "factory_reset_btn",
};
const std::vector<std::string> kUser = {
    "enable_btn",     "disable_btn",      "clear_fault_btn",   "zero_position_btn",      "pos_mode_btn",
    "soft_reset_btn", "language_btn",     "iq_limit_label",    "iq_limit_input",         "iq_limit_btn",
    "demo_btn",       "demo_speed_label", "demo_speed_slider", "demo_speed_value_label", "visible_status_label",
    "glove_btn",
};
const std::vector<std::string> kAlways = {"port_group", "connect_btn", "sn_label", "help_btn", "invisible_btn"};

// The finger panel's expert widgets of a joint, by registry suffix.
const std::vector<std::string> kFingerExpert = {
    "electrical_angle2_label",
    "electrical_angle1_label",
    "outrange_label",
    "cogging_label",
    "velocity_real_label",
    "position_zero_offset_label",
    "output_power_label",
    "joint_info_label",
    "enable",
    "soft_reset",
    "reset_errorcode",
    "sine_input",
    "iq_limit_input",
    "status_0",
    "label_6",
    "status_6",
    "label_7",
    "status_7",
    "label_8",
    "status_8",
};
// A few of the finger panel's user-view widgets, which no view hides.
const std::vector<std::string> kFingerUser = {"label_0", "status_1",      "label_5",
                                              "slider",  "factory_reset", "openloop_cw"};

struct ViewTest : TopPanelFixture {
    FingerPanel* fingers() const { return &fingers_of(*top); }

    QWidget* finger_widget(int f, int j, const std::string& suffix) const {
        return fingers()->control<QWidget>(FingerPanel::control_key(joint(f, j), suffix));
    }

    // Whether every widget of the sets shows (not hidden) as the view says.
    void expect_view(bool engineering, const std::string& where) {
        SCOPED_TRACE(where);
        for (const auto& name : kEngineering) EXPECT_EQ(top->widget(name)->isHidden(), !engineering) << name;
        for (const auto& name : kUser) EXPECT_EQ(top->widget(name)->isHidden(), engineering) << name;
        for (const auto& name : kAlways) EXPECT_FALSE(top->widget(name)->isHidden()) << name;
        EXPECT_EQ(axis_of(*top).isHidden(), !engineering);
        EXPECT_EQ(log_of(*top).isHidden(), engineering);
        for (int f = 1; f <= 5; ++f) {
            for (int j = 1; j <= 4; ++j) {
                for (const auto& s : kFingerExpert) {
                    QWidget* w = finger_widget(f, j, s);
                    if (!w) continue;  // taken out of the registry by a test
                    EXPECT_EQ(w->isHidden(), !engineering) << joint(f, j) << "_" << s;
                }
                for (const auto& s : kFingerUser) EXPECT_FALSE(finger_widget(f, j, s)->isHidden()) << s;
            }
        }
    }

    std::string language() const { return global_config().language_formatter().get_current_language(); }
};

TEST_F(ViewTest, EveryThirdClickSwitchesTheViewInChinese) {
    ASSERT_EQ(language(), "en_US");
    expect_view(false, "after start-up");
    // clicks so far -> engineering view?
    const std::pair<int, bool> steps[] = {{1, false}, {2, false}, {3, true}, {4, true},
                                          {5, true},  {6, false}, {9, true}, {12, false}};
    int clicks = 0;
    for (const auto& [until, engineering] : steps) {
        while (clicks < until) {
            // Chosen anew before each switch: entering either view sets Chinese.
            if ((clicks + 1) % 3 == 0) global_config().language_formatter().set_language("en_US");
            top->invisible_btn->click();
            ++clicks;
        }
        const std::string where = std::to_string(clicks) + " clicks";
        EXPECT_EQ(top->handler->clicked_invisible_btn_count, clicks) << where;
        EXPECT_EQ(top->handler->visible_panel, engineering) << where;
        EXPECT_EQ(language(), clicks < 3 ? "en_US" : "zh_CN") << where;
        expect_view(engineering, where);
    }
}

TEST_F(ViewTest, AMissingFingerWidgetIsSkipped) {
    fingers()->finger_controls.erase(FingerPanel::control_key("F2J3", "sine_input"));
    fingers()->finger_controls.erase(FingerPanel::control_key("F5J4", "joint_info_label"));
    for (int i = 0; i < 3; ++i) top->invisible_btn->click();
    EXPECT_TRUE(top->handler->visible_panel);
    expect_view(true, "engineering");
    for (int i = 0; i < 3; ++i) top->invisible_btn->click();
    expect_view(false, "user");
}

TEST_F(ViewTest, SwitchingChangesOnlyVisibility) {
    open_datagram_link();
    connect_without_passes();
    top->iq_limit_input->setText("1.5");
    top->enable_btn->click();
    ASSERT_EQ(top->handler->callback_manager->running_count(), 1u);
    for (int i = 0; i < 3; ++i) top->invisible_btn->click();
    ASSERT_TRUE(top->handler->visible_panel);
    EXPECT_EQ(top->handler->callback_manager->running_count(), 1u);
    EXPECT_EQ(top->iq_limit_input->text(), "1.5");
    top->handler->callback_manager->stop_all_operations();
}

}  // namespace
}  // namespace top_test
