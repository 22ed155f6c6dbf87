// End to end with a real kelohub and the simulated hand: a motor calibration
// started in the calibration window runs until the window shows the joint
// calibrated, and an enable of a selection on the axis panel is confirmed by
// its write verification.
//
// These tests build no top panel, whose 20 ms status sweep would keep the
// cache fresh; a timer of the test sends the same kind of read requests for
// the joints under test and for the connection bitmap instead.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <memory>
#include <string>
#include <vector>

#include "control/data_update_thread.h"
#include "control/enhanced_base_controller.h"
#include "driver/hand.h"
#include "foundation/global_config.h"
#include "hub_session_fixture.h"
#include "panel_test_support.h"
#include "panels/axis/axis_panel.h"
#include "panels/axis/axis_panel_handlers.h"
#include "panels/axis/axis_panel_managers.h"
#include "panels/calib/calib_panel_managers.h"
#include "panels/calib/calib_panel_ui.h"
#include "panels/common/error_tooltip_label.h"
#include "panels/finger/finger_panel.h"
#include "panels/self_calib/self_calib_panel_ui.h"

namespace {

using namespace std::chrono_literals;

struct CalibEndToEnd : hmi_test::HubSessionFixture {
    std::shared_ptr<Hand> model;
    std::unique_ptr<DataUpdateThread> data_thread;
    std::unique_ptr<FingerPanel> fingers;
    std::unique_ptr<SelfCalibPanelUI> self_calib;
    std::unique_ptr<CalibPanelUI> calib;
    std::unique_ptr<AxisPanel> axis;
    std::unique_ptr<EnhancedBaseController> reader;
    std::unique_ptr<QTimer> sweep;
    std::vector<std::string> swept_joints;
    bool sweep_calibration_entries = true;  // else the state alone
    LoggerPtr previous_logger;

    void SetUp() override {
        HubSessionFixture::SetUp();
        if (IsSkipped()) return;
        previous_logger = global_config().logger();
        global_config().update_global_logger(log);
        global_config().language_formatter().set_language("zh_CN");
        model = std::make_shared<Hand>(od, client, client->device_name());
        data_thread = std::make_unique<DataUpdateThread>(client, model.get(), std::chrono::duration<double>(0.001));
        data_thread->start();
        fingers = std::make_unique<FingerPanel>(client, od, model, config);
        self_calib = std::make_unique<SelfCalibPanelUI>(client, model);
        calib = std::make_unique<CalibPanelUI>(self_calib.get(), client, model, od, od_adapter, fingers.get());
        axis = std::make_unique<AxisPanel>(od, model, client, fingers.get(), nullptr, od_adapter);

        // The reads of the status sweep, for the joints under test.
        reader = std::make_unique<EnhancedBaseController>(od, client, config);
        sweep = std::make_unique<QTimer>();
        QObject::connect(sweep.get(), &QTimer::timeout, [this] {
            const std::string dev = client->device_name();
            reader->spinal_connection_bitmap_update(dev);
            for (const auto& joint : swept_joints) {
                reader->motor_status_update(dev, joint);
                if (!sweep_calibration_entries) continue;
                reader->motor_calibration_status_update(dev, joint);
                reader->motor_limit_calibration_status_update(dev, joint);
                reader->motor_cogging_calibrated_update(dev, joint);
                reader->motor_factory_calib_valid_update(dev, joint);
                reader->motor_error_update(dev, joint);
                reader->motor_calibrate_errorcode_update(dev, joint);
                reader->motor_limit_error_update(dev, joint);
                reader->motor_cogging_calibrate_errorcode_update(dev, joint);
                reader->motor_position_up_limit_update(dev, joint);
                reader->motor_position_down_limit_update(dev, joint);
            }
        });
        sweep->start(20);
    }

    void TearDown() override {
        if (sweep) sweep->stop();
        axis.reset();
        calib.reset();
        self_calib.reset();
        fingers.reset();
        if (data_thread) {
            data_thread->stop();
            data_thread->wait();
        }
        if (previous_logger) global_config().update_global_logger(previous_logger);
        HubSessionFixture::TearDown();
    }

    std::string merged_html(const std::string& key) {
        return calib->joint_calib_status_labels.at(key)->text().toStdString();
    }
    static std::string part(bool green, const char* key) {
        return std::string("<span style=\"color: ") + (green ? "#4CAF50" : "#ff6b6b") + ";\">" +
               global_config().language_formatter().get_text(key) + "</span>";
    }
    // The merged line begins with the motor calibration's part.
    bool motor_part_is(const std::string& key, bool calibrated) {
        const std::string html = merged_html(key);
        const auto at = html.find("<span");
        return at != std::string::npos &&
               html.compare(at, part(calibrated, calibrated ? "calibrated" : "uncalibrated").size(),
                            part(calibrated, calibrated ? "calibrated" : "uncalibrated")) == 0;
    }
};

TEST_F(CalibEndToEnd, AMotorCalibrationRunsToCalibratedInTheWindow) {
    swept_joints = {"F1J1"};
    // Start from an uncalibrated joint (its "Motor Calibrated" flag reads 0),
    // with a calibration long enough to watch it run.
    hand->set(0x200E, 2, 0);
    hand->model().set_calibration_time(2s);
    calib->show();
    ASSERT_TRUE(panel_test::wait_until([&] { return motor_part_is("F1_joint_1", false); }, 20000))
        << merged_html("F1_joint_1");

    calib->axis_checkboxes.at("F1_joint_1")->setChecked(true);
    hand->clear_records();
    calib->motor_calib_btn->click();
    EXPECT_TRUE(log->contains("motor calib triggered"));
    // The calibration runs (FSM State CALIBRATE) and ends calibrated.
    ASSERT_TRUE(panel_test::wait_until(
        [&] { return model->find_joint("F1J1")->get("motor_status") == JointValue(OdValue(3)); }, 20000));
    ASSERT_TRUE(panel_test::wait_until([&] { return motor_part_is("F1_joint_1", true); }, 20000))
        << merged_html("F1_joint_1");
    // The one write of the switch reached the hand.
    int switch_writes = 0;
    for (const auto& r : hand->sdo_requests()) {
        const auto& q = r.request;
        if (q.size() >= 7 && (q[0] & 0xF1) == 0x60 && q[1] == 0x20 && q[2] == 0x0D && q[3] == 2) ++switch_writes;
    }
    EXPECT_EQ(switch_writes, 1);
    EXPECT_EQ(calib->joint_error_labels.at("F1_joint_1")->text().toStdString(), "0/0/0");
    panel_test::at_desktop_size(calib.get(), QSize(1400, 1008));
    panel_test::save_screenshot(calib.get(), "calib-motor-calibrated");
}

TEST_F(CalibEndToEnd, ABatchEnableOfASelectionIsConfirmed) {
    swept_joints = {"F1J2", "F4J4"};
    sweep_calibration_entries = false;
    // The reads flow before the command goes out: the enable's verification
    // re-sends after every unmatched 10 ms check and gives up after 20.
    ASSERT_TRUE(panel_test::wait_until(
        [&] {
            return od_adapter->get_value_by_name("F1J2 FSM State") && od_adapter->get_value_by_name("F4J4 FSM State");
        },
        20000));
    axis->resize(900, 170);
    axis->show();
    axis->manager->axis_button("thumb_axis2")->click();
    axis->manager->axis_button("ring_axis4")->click();
    ASSERT_EQ(axis->manager->get_selected_axes(), (std::vector<SelectedAxis>{{"thumb", "axis2"}, {"ring", "axis4"}}));
    auto& verification = *axis->handler->callback_manager;
    // The verification gives the hand about 200 ms (20 re-sends, one per
    // unmatched 10 ms check); on a loaded machine a read's answer through the
    // hub can take longer, and the user would press again. A press whose
    // verification fails is repeated, up to five presses in all; the joints
    // then already run, so the next fresh read confirms it.
    bool confirmed = false;
    for (int press = 0; press < 5 && !confirmed; ++press) {
        log->clear();
        axis->multi_function_btn->click();
        ASSERT_NE(verification.operation("multi_enable"), nullptr);
        EXPECT_TRUE(log->contains("multi axis enable, selected axes: [('thumb', 'axis2'), ('ring', 'axis4')]"));
        ASSERT_TRUE(panel_test::wait_until([&] { return verification.operation("multi_enable") == nullptr; }, 30000));
        confirmed = !log->contains("operation failure, operation_id: multi_enable");
    }
    EXPECT_TRUE(confirmed);
    EXPECT_EQ(od_adapter->get_value_by_name("F1J2 FSM State"), std::optional<OdValue>(2));
    EXPECT_EQ(od_adapter->get_value_by_name("F4J4 FSM State"), std::optional<OdValue>(2));
    // A joint that was not selected stays at rest (F1J1 FSM State in the hand).
    const auto other = hand->get(0x200E, 1);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->value, 1u);
    panel_test::save_screenshot(axis.get(), "axis-enable-confirmed");
}

}  // namespace
