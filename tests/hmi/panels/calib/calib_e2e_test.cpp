// End to end with a real kelohub and the simulated hand: a motor calibration
// started in the calibration window runs until the window shows the joint
// calibrated, the window shows every finger's column, every joint's merged
// line and its buttons at its own sizes in both languages, and an enable of
// a selection on the axis panel is confirmed by its write verification.
// Values typed key by key into the calibration window's and the axis panel's
// fields reach the hand only when confirmed, never when the window closes
// before, and what a field cannot take is refused on the field itself; what
// the hand holds is read back through the hub.
//
// These tests build no top panel, whose 20 ms status sweep would keep the
// cache fresh; a timer of the test sends the same kind of read requests for
// the joints under test and for the connection bitmap instead.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QLineEdit>
#include <QApplication>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "control/data_update_thread.h"
#include "control/enhanced_base_controller.h"
#include "driver/hand.h"
#include "foundation/global_config.h"
#include "hub_session_fixture.h"
#include "panel_test_support.h"
#include "panels/axis/axis_panel.h"
#include "panels/axis/axis_panel_handlers.h"
#include "panels/axis/axis_panel_managers.h"
#include "panels/calib/calib_panel_handlers.h"
#include "panels/calib/calib_panel_managers.h"
#include "panels/calib/calib_panel_ui.h"
#include "panels/common/text/input_refusals.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/widgets/error_tooltip_label.h"
#include "panels/finger/finger_panel.h"
#include "panels/finger/finger_panel_handlers.h"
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
    // Connected as the fixture's connect leaves the client.
    panel_test::HandConnectionStub connection;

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
        connection.holds = [c = client] { return c->init_flag.load(); };
        for (HandConnection** asks :
             {&fingers->hand_connection, &self_calib->hand_connection, &calib->hand_connection, &axis->hand_connection})
            *asks = &connection;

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

    panel_test::ScriptedDialogs boxes;

    // Whether a log line begins with `head`.
    bool logged_starting(const std::string& head) const {
        for (const auto& m : log->messages())
            if (m.rfind(head, 0) == 0) return true;
        return false;
    }

    // Whether `field` shows a refusal: the red frame and a reason as its
    // tooltip.
    static bool marked(const QLineEdit* field) {
        return field->styleSheet().contains("#ff0000") && !field->toolTip().isEmpty();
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

    // The axis panel shown about as wide as in the main window, with F1J2 and
    // F4J4 selected and swept (their calibration entries left out).
    void show_axis_panel_with_f1j2_and_f4j4() {
        swept_joints = {"F1J2", "F4J4"};
        sweep_calibration_entries = false;
        axis->resize(1300, 170);
        axis->show();
        axis->manager->axis_button("thumb_axis2")->click();
        axis->manager->axis_button("ring_axis4")->click();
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

// At 1,400 x 1,100 (the size it opens with), 1,400 x 996 (that size cut to
// a 1080-line screen with a task bar and the window's frame), 1,400 x 800
// (its smallest) and 1,350 x 684 (cut to a 1366 x 768 screen), in Chinese and
// in English: no horizontal scroll bar, all five finger columns side by side
// inside the window, every joint's merged line whole, and every shown button
// wholly inside the window and in view. Down to 996 pixels every joint
// frame shows without scrolling; below, the status area scrolls by itself
// and the buttons below it stay.
TEST_F(CalibEndToEnd, EveryColumnLineAndButtonShowsInBothLanguagesAtTheWindowsSizes) {
    for (int f = 1; f <= 5; ++f)
        for (int j = 1; j <= 4; ++j) swept_joints.push_back(fmt::format("F{}J{}", f, j));
    // Twenty joints' calibration entries, slower than the status sweep.
    sweep->setInterval(250);
    // A mixture to look at: F1J1's motor calibration not done.
    hand->set(0x200E, 2, 0);
    calib->show();
    auto reported = [&] {
        for (const auto& key : CalibPanelUI::calib_keys()) {
            const QString html = calib->joint_calib_status_labels.at(key)->text();
            if (html.contains("#666") || !html.contains("<span")) return false;
        }
        return true;
    };
    ASSERT_TRUE(panel_test::wait_until(reported, 60000)) << merged_html("F5_joint_4");
    sweep->stop();  // the states stay as they are for the pictures

    auto* window_scroll = qobject_cast<QScrollArea*>(calib->centralWidget());
    auto* status_scroll = calib->findChild<QScrollArea*>(QStringLiteral("status_scroll_area"));
    ASSERT_NE(window_scroll, nullptr);
    ASSERT_NE(status_scroll, nullptr);
    const QPushButton* buttons[] = {calib->motor_calib_btn, calib->limit_calib_btn, calib->cogging_calib_btn,
                                    calib->compensation_on_btn, calib->compensation_off_btn};
    for (const char* language : {"zh_CN", "en_US"}) {
        global_config().language_formatter().set_language(language);
        calib->apply_language_texts(LabelPass::Switch);
        calib->manager->refresh_calib_data();
        for (const QSize size : {QSize(1400, 1100), QSize(1400, 996), QSize(1400, 800), QSize(1350, 684)}) {
            const std::string where =
                std::string(language) + " at " + std::to_string(size.width()) + "x" + std::to_string(size.height());
            SCOPED_TRACE(where);
            // As the window's fit into a small screen lowers its minimum.
            calib->setMinimumSize(calib->minimumSize().boundedTo(size));
            calib->resize(size);
            // The layout settles a nested layout per pass.
            ASSERT_TRUE(panel_test::wait_until([&] { return calib->size() == size; }, 5000));
            for (int pass = 0; pass < 5; ++pass) QCoreApplication::processEvents();

            const QString shot = QStringLiteral("calib-%1-%2x%3")
                                     .arg(QString::fromLatin1(language).left(2))
                                     .arg(size.width())
                                     .arg(size.height());
            // Cut to a 1366 x 768 screen the window scrolls: only a picture.
            if (size.width() < 1400) {
                panel_test::save_screenshot(calib.get(), shot);
                continue;
            }
            EXPECT_EQ(window_scroll->horizontalScrollBar()->maximum(), 0);
            EXPECT_EQ(status_scroll->horizontalScrollBar()->maximum(), 0);
            EXPECT_EQ(window_scroll->verticalScrollBar()->maximum(), 0);
            if (size.height() >= 996) {
                // Every joint frame whole in the status area's view.
                EXPECT_EQ(status_scroll->verticalScrollBar()->maximum(), 0);
                const QRect view = status_scroll->viewport()->rect();
                for (const auto& [key, label] : calib->joint_calib_status_labels) {
                    QWidget* frame = label->parentWidget();
                    const QRect r(frame->mapTo(status_scroll->viewport(), QPoint(0, 0)), frame->size());
                    EXPECT_TRUE(view.contains(r)) << key;
                }
            }
            const QRect in_window = calib->rect();
            for (const QPushButton* b : buttons) {
                ASSERT_TRUE(b->isVisible()) << b->text().toStdString();
                const QRect r(b->mapTo(calib.get(), QPoint(0, 0)), b->size());
                EXPECT_TRUE(in_window.contains(r)) << b->text().toStdString();
                // Its text is whole.
                EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString();
            }
            EXPECT_TRUE(calib->open_level3_btn->isHidden());
            for (const auto& [finger, group] : calib->finger_status_groups) {
                const QRect r(group->mapTo(calib.get(), QPoint(0, 0)), group->size());
                EXPECT_GE(r.left(), 0) << finger;
                EXPECT_LE(r.right(), in_window.right()) << finger;
            }
            for (const auto& [key, label] : calib->joint_calib_status_labels) {
                EXPECT_GE(label->width(), label->sizeHint().width()) << key;
                EXPECT_GE(label->height(), label->sizeHint().height()) << key;
            }
            panel_test::save_screenshot(calib.get(), shot);
        }
    }
    global_config().language_formatter().set_language("zh_CN");
}

// Opened in one language and switched to the other with the top panel's
// language button, the window at 1,400 x 996 (a 1080-line screen) shows what
// it showed when started in that language: every field caption as wide as
// its text, every joint's merged line whole inside its frame (two lines in
// English), every joint frame inside the window without scrolling. Both
// ways, Chinese to English and English to Chinese, with the joints live.
TEST_F(CalibEndToEnd, AfterALanguageSwitchEveryCaptionLineAndFrameFits) {
    for (int f = 1; f <= 5; ++f)
        for (int j = 1; j <= 4; ++j) swept_joints.push_back(fmt::format("F{}J{}", f, j));
    sweep->setInterval(250);
    const QSize size(1400, 996);
    auto& texts = global_config().language_formatter();
    struct Case {
        const char* start;
        const char* target;
        bool closed;  // the window closed at the switch, opened again after it
    };
    for (const Case c : {Case{"zh_CN", "en_US", false}, Case{"en_US", "zh_CN", false}, Case{"zh_CN", "en_US", true},
                         Case{"en_US", "zh_CN", true}}) {
        SCOPED_TRACE(std::string(c.start) + " -> " + c.target + (c.closed ? ", closed at the switch" : ""));
        // The window as the HMI builds it at a start in that language.
        texts.set_language(c.start);
        calib = std::make_unique<CalibPanelUI>(self_calib.get(), client, model, od, od_adapter, fingers.get());
        calib->hand_connection = &connection;
        // Opened as on a 1080-line screen (the test's screen is smaller).
        auto open_on_desktop = [&] {
            calib->show();
            calib->setMinimumSize(calib->minimumSize().boundedTo(size));
            calib->resize(size);
            return panel_test::wait_until([&] { return calib->size() == size; }, 5000);
        };
        ASSERT_TRUE(open_on_desktop());
        // Every joint's merged line in the language shown, as its refresh
        // writes it for a joint that answers (not the placeholder it is
        // built with).
        auto reported = [&] {
            const QString on = language_text("calibrated");
            const QString off = language_text("uncalibrated");
            for (const auto& key : CalibPanelUI::calib_keys()) {
                const QString html = calib->joint_calib_status_labels.at(key)->text();
                if (html.contains("#666") || !html.contains("<span") || !(html.contains(on) || html.contains(off)))
                    return false;
            }
            return true;
        };
        auto* window_scroll = qobject_cast<QScrollArea*>(calib->centralWidget());
        auto* status_scroll = calib->findChild<QScrollArea*>(QStringLiteral("status_scroll_area"));
        ASSERT_NE(window_scroll, nullptr);
        ASSERT_NE(status_scroll, nullptr);
        // What the operator sees: the captions' text not covered by their fields, the merged lines
        // not cut by their frames, the frames in the window's view.
        std::vector<std::string> faults;
        auto fits = [&] {
            faults.clear();
            for (const auto* captions : {&calib->joint_calib_current_labels, &calib->joint_positive_limit_labels,
                                         &calib->joint_negative_limit_labels}) {
                for (const auto& [key, label] : *captions) {
                    const int advance = label->fontMetrics().horizontalAdvance(label->text());
                    const QWidget* frame = label->parentWidget();
                    // The field beside it starts where the caption's room ends.
                    int shown = label->contentsRect().width();
                    for (const QLineEdit* edit : frame->findChildren<QLineEdit*>()) {
                        if (edit->y() < label->geometry().bottom() && edit->geometry().bottom() > label->y() &&
                            edit->x() > label->x())
                            shown = std::min(shown, edit->x() - label->x() - label->contentsMargins().left());
                    }
                    if (shown < advance)
                        faults.push_back(key + " '" + label->text().toStdString() + "': " + std::to_string(shown) +
                                         " of " + std::to_string(advance) + " px");
                }
            }
            for (const auto& [key, label] : calib->joint_calib_status_labels) {
                const QWidget* frame = label->parentWidget();
                const int content = label->sizeHint().height();
                const QRect inside = frame->contentsRect();
                if (label->height() < content || !inside.contains(label->geometry()))
                    faults.push_back(key + " merged line " + std::to_string(content) + " px high, shown " +
                                     std::to_string(label->height()) + " px from y " + std::to_string(label->y()) +
                                     " in a frame of " + std::to_string(frame->height()) + " px");
            }
            if (window_scroll->verticalScrollBar()->maximum() != 0 ||
                status_scroll->verticalScrollBar()->maximum() != 0 ||
                window_scroll->horizontalScrollBar()->maximum() != 0 ||
                status_scroll->horizontalScrollBar()->maximum() != 0)
                faults.push_back("the window scrolls");
            const QRect view = status_scroll->viewport()->rect();
            for (const auto& [key, label] : calib->joint_calib_status_labels) {
                const QWidget* frame = label->parentWidget();
                const QRect r(frame->mapTo(status_scroll->viewport(), QPoint(0, 0)), frame->size());
                const QRect in_window(frame->mapTo(calib.get(), QPoint(0, 0)), frame->size());
                if (!view.contains(r) || !calib->rect().contains(in_window)) faults.push_back(key + " frame cut");
            }
            return faults.empty();
        };
        ASSERT_TRUE(panel_test::wait_until(reported, 60000)) << merged_html("F5_joint_4");

        if (c.closed) calib->close();
        texts.set_language(c.target);
        calib->relabel_after_language_switch();
        if (!c.closed) {
            // Whole as soon as the switch and the refresh after it return:
            // nothing grabbed or read then shows a caption under its field or
            // a merged line cut.
            calib->manager->refresh_calib_data();
            ASSERT_TRUE(reported()) << merged_html("F5_joint_4");
            EXPECT_TRUE(fits()) << "right after the switch:\n" << fmt::format("{}", fmt::join(faults, "\n"));
        }
        ASSERT_TRUE(panel_test::wait_until(reported, 20000)) << merged_html("F5_joint_4");
        if (c.closed) {
            ASSERT_TRUE(open_on_desktop());
        }

        EXPECT_TRUE(panel_test::wait_until(fits, 3000)) << fmt::format("{}", fmt::join(faults, "\n"));
        EXPECT_EQ(calib->size(), size);
        if (!c.closed)
            panel_test::save_screenshot(
                calib.get(), QStringLiteral("calib-switched-%1-1400x996").arg(QString::fromLatin1(c.target).left(2)));
    }
    texts.set_language("zh_CN");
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

// The operator types each text key by key into F1J1's calibration current,
// positive and negative limit fields, then presses Enter. While typing the
// hand gets nothing; on Enter the current is written once when the entry
// takes it, and every other text is refused on the field (the hand keeps its
// value, no soft limit is stored). A limit outside 0-100 also gets its box.
TEST_F(CalibEndToEnd, TypedFieldsReachTheHandOnlyWhenConfirmedAndRefusalsShowOnTheField) {
    swept_joints = {"F1J1"};
    calib->show();
    panel_test::at_desktop_size(calib.get(), QSize(1400, 1008));
    // The soft limits are cut from the travel limits the finger panel shows.
    ASSERT_TRUE(panel_test::wait_until(
        [&] {
            const auto& up = fingers->max_positions();
            const auto& down = fingers->min_positions();
            const auto u = up.find("F1J1");
            const auto d = down.find("F1J1");
            return u != up.end() && u->second && d != down.end() && d->second;
        },
        20000));
    const std::string current = "F1J1 Openloop Current Limit";
    const auto held = hand_holds(current);
    ASSERT_TRUE(held.has_value());
    ASSERT_NE(*held, 150);

    enum class Field { Current, Positive, Negative };
    struct Case {
        Field field;
        const char* typed;
        bool taken;
    };
    const Case cases[] = {
        {Field::Current, "70000", false}, {Field::Current, "1e99", false},   {Field::Current, "12.5", false},
        {Field::Current, "abc", false},   {Field::Current, "150", true},     {Field::Positive, "70000", false},
        {Field::Positive, "1e99", false}, {Field::Positive, "12.5", false},  {Field::Positive, "abc", false},
        {Field::Positive, "150", false},  {Field::Negative, "70000", false}, {Field::Negative, "1e99", false},
        {Field::Negative, "12.5", false}, {Field::Negative, "abc", false},   {Field::Negative, "150", false},
    };
    std::int64_t holds = *held;
    for (const auto& c : cases) {
        QLineEdit* field = c.field == Field::Current    ? calib->joint_calib_current_edits.at("F1_joint_1")
                           : c.field == Field::Positive ? calib->joint_positive_limit_edits.at("F1_joint_1")
                                                        : calib->joint_negative_limit_edits.at("F1_joint_1");
        const char* name = c.field == Field::Current    ? "current"
                           : c.field == Field::Positive ? "positive limit"
                                                        : "negative limit";
        SCOPED_TRACE(std::string(name) + " <- '" + c.typed + "'");
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        hand->clear_records();
        boxes.messages.clear();
        QTest::keyClicks(field, QString::fromLatin1(c.typed));
        ASSERT_EQ(field->text().toStdString(), c.typed);
        ASSERT_TRUE(hmi_requests_reached_the_hand());
        EXPECT_TRUE(writes_at_hand(current).empty()) << "a half-typed value reached the hand";
        EXPECT_EQ(hand_holds(current), holds);
        EXPECT_FALSE(marked(field)) << "marked before Enter: " << field->toolTip().toStdString();

        QTest::keyClick(field, Qt::Key_Return);
        ASSERT_TRUE(hmi_requests_reached_the_hand());
        if (c.taken) {
            holds = std::stoll(c.typed);
            EXPECT_EQ(writes_at_hand(current), std::vector<std::int64_t>{holds});
            EXPECT_FALSE(marked(field)) << field->toolTip().toStdString();
        } else {
            EXPECT_TRUE(writes_at_hand(current).empty());
            EXPECT_TRUE(marked(field));
        }
        EXPECT_EQ(hand_holds(current), holds);
        EXPECT_TRUE(fingers->handler()->cw_limit.empty());
        EXPECT_TRUE(fingers->handler()->ccw_limit.empty());
        const bool limit_out_of_range =
            c.field != Field::Current && (std::string(c.typed) == "150" || std::string(c.typed) == "70000");
        EXPECT_EQ(boxes.messages.size(), limit_out_of_range ? 1u : 0u);
        if (std::string(c.typed) == "70000" && c.field == Field::Current) {
            panel_test::save_screenshot(calib.get(), "calib-current-refused-zh");
            // The reason is given in the language the window shows when the
            // field is confirmed.
            global_config().language_formatter().set_language("en_US");
            calib->apply_language_texts(LabelPass::Switch);
            calib->manager->refresh_calib_data();
            field->selectAll();
            QTest::keyClicks(field, QString::fromLatin1(c.typed));
            QTest::keyClick(field, Qt::Key_Return);
            EXPECT_TRUE(field->toolTip().contains("out of range")) << field->toolTip().toStdString();
            panel_test::save_screenshot(calib.get(), "calib-current-refused-en");
            global_config().language_formatter().set_language("zh_CN");
            calib->apply_language_texts(LabelPass::Switch);
            calib->manager->refresh_calib_data();
        }
    }

    // A limit the field takes is stored, and nothing goes to the hand.
    QLineEdit* positive = calib->joint_positive_limit_edits.at("F1_joint_1");
    positive->selectAll();
    hand->clear_records();
    QTest::keyClicks(positive, "15");
    QTest::keyClick(positive, Qt::Key_Return);
    EXPECT_FALSE(marked(positive));
    const std::int64_t down = *fingers->min_positions().at("F1J1");
    const std::int64_t up = *fingers->max_positions().at("F1J1");
    EXPECT_EQ(fingers->handler()->cw_limit.at("F1J1"), CalibPanelHandlers::soft_limit_count(down, up, 15));
    ASSERT_TRUE(hmi_requests_reached_the_hand());
    for (const auto& r : hand->sdo_requests()) EXPECT_NE(r.request.at(0) & 0xF0, 0x60) << "a write reached the hand";
}

// A field writes a changed value once, whichever ways the operator confirms
// it: Enter then Tab, Tab alone, Enter twice; Enter on a field left as it
// was writes nothing, and a value typed but not confirmed stays in the field.
// The calibration current is counted at the hand; the axis panel's L1
// derating temperature (F1J2 and F4J4) by its commands.
struct ConfirmCase {
    const char* name;
    const char* typed;  // typed over the field's text; empty: left as it is
    std::vector<Qt::Key> confirm;
    std::size_t takes;
};
const ConfirmCase kConfirmCases[] = {
    {"Enter then Tab", "100", {Qt::Key_Return, Qt::Key_Tab}, 1},
    {"Tab alone", "110", {Qt::Key_Tab}, 1},
    {"Enter twice", "120", {Qt::Key_Return, Qt::Key_Return}, 1},
    {"Enter on the unchanged field", "", {Qt::Key_Return}, 0},
    {"Enter, Tab back, Enter", "140", {Qt::Key_Return, Qt::Key_Tab, Qt::Key_Backtab, Qt::Key_Return}, 1},
    {"typed, not confirmed", "130", {}, 0},
};

// Types `typed` into `field` key by key and presses the keys of `confirm`
// on whichever widget has the focus then; Tab leaves the field, Backtab
// comes back to it.
void type_and_confirm(QWidget* window, QLineEdit* field, const ConfirmCase& c) {
    window->activateWindow();
    field->setFocus();
    ASSERT_TRUE(panel_test::wait_until([&] { return field->hasFocus(); }));
    if (*c.typed) {
        field->selectAll();
        QTest::keyClicks(field, QString::fromLatin1(c.typed));
        ASSERT_EQ(field->text().toStdString(), c.typed);
    }
    for (const Qt::Key key : c.confirm) {
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        QTest::keyClick(focused, key, key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
        if (key == Qt::Key_Tab) {
            ASSERT_TRUE(panel_test::wait_until([&] { return !field->hasFocus(); }));
        }
        if (key == Qt::Key_Backtab) {
            ASSERT_TRUE(panel_test::wait_until([&] { return field->hasFocus(); }));
        }
    }
}

TEST_F(CalibEndToEnd, AConfirmedCurrentIsWrittenOnceHoweverItIsConfirmed) {
    swept_joints = {"F1J1"};
    calib->show();
    const std::string current = "F1J1 Openloop Current Limit";
    QLineEdit* field = calib->joint_calib_current_edits.at("F1_joint_1");
    auto holds = hand_holds(current);
    ASSERT_TRUE(holds.has_value());
    for (const auto& c : kConfirmCases) {
        SCOPED_TRACE(c.name);
        hand->clear_records();
        type_and_confirm(calib.get(), field, c);
        ASSERT_TRUE(hmi_requests_reached_the_hand());
        if (c.takes) holds = std::stoll(c.typed);
        EXPECT_EQ(writes_at_hand(current).size(), c.takes);
        EXPECT_EQ(hand_holds(current), holds);
        EXPECT_FALSE(marked(field)) << field->toolTip().toStdString();
    }
}

TEST_F(CalibEndToEnd, AConfirmedAxisFieldSendsOneCommandHoweverItIsConfirmed) {
    show_axis_panel_with_f1j2_and_f4j4();
    QLineEdit* field = axis->multi_l1_temp_btn;
    for (const auto& c : kConfirmCases) {
        SCOPED_TRACE(c.name);
        log->clear();
        boxes.messages.clear();
        hand->clear_records();
        type_and_confirm(axis.get(), field, c);
        ASSERT_TRUE(hmi_requests_reached_the_hand());
        std::size_t commands = 0;
        for (const auto& m : log->messages())
            if (m.rfind("multi axis L1 temp, selected axes: ", 0) == 0) ++commands;
        EXPECT_EQ(commands, c.takes);
        EXPECT_TRUE(boxes.messages.empty());
        if (c.takes) {
            for (const char* entry : {"F1J2 Derating L1 Temperature", "F4J4 Derating L1 Temperature"}) {
                EXPECT_TRUE(panel_test::wait_until([&] { return hand_holds(entry) == std::stoll(c.typed); }, 10000))
                    << entry;
            }
        }
        axis->handler->callback_manager->stop_all_operations();
    }
}

// How a window loses a field's focus before it is closed by its title bar.
struct ClosingCase {
    const char* name;
    bool other_window_first;  // another window of the program took the focus
};
const ClosingCase kClosingCases[] = {
    {"closed with the field focused", false},
    {"closed after another window took the focus", true},
};

// Types `typed` key by key over `field`'s text, in its shown and active
// window, and closes the window by its title bar, after `other` has taken
// the focus when the case says so (and closes `other` then).
void type_and_close(QWidget* window, QLineEdit* field, const char* typed, const ClosingCase& c, QWidget* other) {
    window->activateWindow();
    field->setFocus();
    ASSERT_TRUE(panel_test::wait_until([&] { return field->hasFocus(); }));
    field->selectAll();
    QTest::keyClicks(field, QString::fromLatin1(typed));
    ASSERT_EQ(field->text().toStdString(), typed);
    if (c.other_window_first) {
        other->show();
        other->activateWindow();
        ASSERT_TRUE(panel_test::wait_until([&] { return QApplication::activeWindow() == other; }));
    }
    ASSERT_TRUE(panel_test::close_by_title_bar(window));
    if (c.other_window_first) other->close();
}

// F1J1's calibration current typed but confirmed neither by Enter nor by
// moving to another field, then the window closed by its title bar: nothing
// reaches the hand, and the window opened again shows in the field what the
// hand holds, as it does at every opening.
TEST_F(CalibEndToEnd, ClosingTheWindowWritesNoCurrentThatWasNotConfirmed) {
    swept_joints = {"F1J1"};
    const std::string current = "F1J1 Openloop Current Limit";
    const auto held = hand_holds(current);
    ASSERT_TRUE(held.has_value());
    ASSERT_NE(*held, 123);
    const QString shown = QString::number(*held);
    QLineEdit* field = calib->joint_calib_current_edits.at("F1_joint_1");
    calib->show();
    ASSERT_TRUE(panel_test::wait_until([&] { return field->text() == shown; }, 20000))
        << "opened: " << field->text().toStdString();
    for (const auto& c : kClosingCases) {
        SCOPED_TRACE(c.name);
        hand->clear_records();
        log->clear();
        ASSERT_NO_FATAL_FAILURE(type_and_close(calib.get(), field, "123", c, axis.get()));
        ASSERT_TRUE(hmi_requests_reached_the_hand());
        EXPECT_TRUE(writes_at_hand(current).empty()) << "the unconfirmed 123 reached the hand";
        EXPECT_EQ(hand_holds(current), held);
        EXPECT_FALSE(logged_starting("calibration current changed"));

        calib->show();
        EXPECT_TRUE(panel_test::wait_until([&] { return field->text() == shown; }, 20000))
            << "reopened: " << field->text().toStdString();
        EXPECT_FALSE(field->isModified());
        EXPECT_FALSE(marked(field));
        // The field left as it shows takes nothing at Enter.
        field->setFocus();
        QTest::keyClick(field, Qt::Key_Return);
        ASSERT_TRUE(hmi_requests_reached_the_hand());
        EXPECT_TRUE(writes_at_hand(current).empty());
    }
}

// The axis panel's L1 derating temperature for F1J2 and F4J4, typed and not
// confirmed, then the panel closed by its title bar: no command is sent, and
// the panel opened again shows the field as it was before the typing.
TEST_F(CalibEndToEnd, ClosingTheAxisPanelSendsNoCommandThatWasNotConfirmed) {
    show_axis_panel_with_f1j2_and_f4j4();
    QLineEdit* field = axis->multi_l1_temp_btn;
    const QString before = field->text();
    const std::string entries[] = {"F1J2 Derating L1 Temperature", "F4J4 Derating L1 Temperature"};
    std::map<std::string, std::optional<std::int64_t>> held;
    for (const auto& entry : entries) {
        held[entry] = hand_holds(entry);
        ASSERT_TRUE(held[entry].has_value()) << entry;
        ASSERT_NE(*held[entry], 77) << entry;
    }
    for (const auto& c : kClosingCases) {
        SCOPED_TRACE(c.name);
        hand->clear_records();
        log->clear();
        boxes.messages.clear();
        ASSERT_NO_FATAL_FAILURE(type_and_close(axis.get(), field, "77", c, calib.get()));
        ASSERT_TRUE(hmi_requests_reached_the_hand());
        for (const auto& entry : entries) {
            EXPECT_TRUE(writes_at_hand(entry).empty()) << entry << ": the unconfirmed 77 reached the hand";
            EXPECT_EQ(hand_holds(entry), held[entry]) << entry;
        }
        EXPECT_FALSE(logged_starting("multi axis L1 temp"));
        EXPECT_TRUE(boxes.messages.empty());
        EXPECT_EQ(axis->handler->callback_manager->running_count(), 0u);

        axis->show();
        EXPECT_EQ(field->text(), before);
        EXPECT_FALSE(field->isModified());
    }
}

// A refusal shown on a calibration field is given again in the language the
// operator switches to, and back, without the field being confirmed again:
// the mark stays, its reason follows the window's language.
TEST_F(CalibEndToEnd, ARefusalOnAFieldFollowsTheLanguageSwitch) {
    swept_joints = {"F1J1"};
    calib->show();
    panel_test::at_desktop_size(calib.get(), QSize(1400, 1008));
    struct Case {
        std::map<std::string, QLineEdit*>* fields;
        const char* typed;
        std::function<QString()> reason;  // in the current language
    };
    const std::string current = "F1J1 Openloop Current Limit";
    const Case cases[] = {
        {&calib->joint_calib_current_edits, "70000",
         [&] { return entry_refusal_text(*od, current, 70000, "70000").value_or(QString()); }},
        {&calib->joint_calib_current_edits, "abc", [] { return not_whole_number_text("abc"); }},
        {&calib->joint_positive_limit_edits, "150", [] { return language_text("input_limit_error") + ": 150"; }},
        {&calib->joint_negative_limit_edits, "12.5", [] { return not_whole_number_text("12.5"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        QLineEdit* field = c.fields->at("F1_joint_1");
        field->selectAll();
        QTest::keyClicks(field, QString::fromLatin1(c.typed));
        QTest::keyClick(field, Qt::Key_Return);
        ASSERT_TRUE(marked(field));
        EXPECT_EQ(field->toolTip(), c.reason());
        const QString chinese = field->toolTip();
        const bool pictured = std::string(c.typed) == "70000";
        if (pictured) panel_test::save_tooltip_screenshot(field, "calib-current-refused-tooltip-zh");

        global_config().language_formatter().set_language("en_US");
        calib->relabel_after_language_switch();
        EXPECT_TRUE(marked(field));
        EXPECT_EQ(field->toolTip(), c.reason());
        EXPECT_NE(field->toolTip(), chinese);
        if (pictured) panel_test::save_tooltip_screenshot(field, "calib-current-refused-tooltip-en");

        global_config().language_formatter().set_language("zh_CN");
        calib->relabel_after_language_switch();
        EXPECT_TRUE(marked(field));
        EXPECT_EQ(field->toolTip(), chinese);
    }
    // The next edit still takes the mark away, and the field's own tooltip
    // comes back.
    QLineEdit* field = calib->joint_calib_current_edits.at("F1_joint_1");
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_FALSE(marked(field));
    global_config().language_formatter().set_language("en_US");
    calib->relabel_after_language_switch();
    EXPECT_FALSE(marked(field));
    global_config().language_formatter().set_language("zh_CN");
    calib->relabel_after_language_switch();
}

// The axis panel's fields with the same texts, typed key by key for F1J2 and
// F4J4 and confirmed: nothing reaches the hand while typing; a text the
// field cannot take gets the box and the mark on the field and sends
// nothing; 150 degrees is a derating temperature the joints take.
TEST_F(CalibEndToEnd, TypedAxisFieldsReachTheHandOnlyWhenConfirmed) {
    show_axis_panel_with_f1j2_and_f4j4();
    struct Field {
        QLineEdit* field;
        const char* entry;
        bool temperature;
    };
    const Field fields[] = {
        {axis->multi_sine_btn, "CSP Sin Level", false},
        {axis->multi_iq_limit_btn, "TL Iq Limit", false},
        {axis->multi_switch_mode_btn, "Mode Select", false},
        {axis->multi_l1_temp_btn, "Derating L1 Temperature", true},
        {axis->multi_l2_temp_btn, "Derating L2 Temperature", true},
        {axis->multi_re_temp_btn, "Derating Recovery Temperature", true},
    };
    const char* const typed[] = {"70000", "1e99", "12.5", "abc", "150"};
    for (const auto& f : fields) {
        for (const char* text : typed) {
            SCOPED_TRACE(std::string(f.entry) + " <- '" + text + "'");
            const bool taken = f.temperature && std::string(text) == "150";
            f.field->selectAll();
            QTest::keyClick(f.field, Qt::Key_Backspace);
            hand->clear_records();
            boxes.messages.clear();
            QTest::keyClicks(f.field, QString::fromLatin1(text));
            ASSERT_TRUE(hmi_requests_reached_the_hand());
            for (const char* joint : {"F1J2 ", "F4J4 "})
                EXPECT_TRUE(writes_at_hand(joint + std::string(f.entry)).empty()) << "a half-typed value";
            EXPECT_TRUE(boxes.messages.empty());

            QTest::keyClick(f.field, Qt::Key_Return);
            ASSERT_TRUE(hmi_requests_reached_the_hand());
            for (const char* joint : {"F1J2 ", "F4J4 "}) {
                const std::string entry = joint + std::string(f.entry);
                if (taken) {
                    EXPECT_FALSE(writes_at_hand(entry).empty()) << entry;
                    EXPECT_EQ(hand_holds(entry), 150) << entry;
                } else {
                    EXPECT_TRUE(writes_at_hand(entry).empty()) << entry;
                }
            }
            EXPECT_EQ(boxes.messages.size(), taken ? 0u : 1u);
            EXPECT_EQ(marked(f.field), !taken) << f.field->toolTip().toStdString();
            axis->handler->callback_manager->stop_all_operations();
        }
    }

    // A refused temperature keeps its text and its mark across a language
    // switch.
    QLineEdit* l1 = axis->multi_l1_temp_btn;
    l1->selectAll();
    QTest::keyClicks(l1, "abc");
    QTest::keyClick(l1, Qt::Key_Return);
    ASSERT_TRUE(marked(l1));
    panel_test::save_screenshot(axis.get(), "axis-field-refused-zh");
    global_config().language_formatter().set_language("en_US");
    axis->relabel_after_language_switch();
    EXPECT_TRUE(marked(l1));
    panel_test::save_screenshot(axis.get(), "axis-field-refused-en");
    global_config().language_formatter().set_language("zh_CN");
    axis->relabel_after_language_switch();
    axis->handler->callback_manager->stop_all_operations();
}

}  // namespace
