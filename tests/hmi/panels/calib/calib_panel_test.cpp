// The calibration window: its first texts, the refresh texts for each
// calibration state, the selection grid, the joint commands (one write per
// selected joint, in order), the calibration current written once it is
// confirmed, the soft-limit counts written into the finger panel's handlers,
// and every refusal shown on its field.
#include <gtest/gtest.h>

#include <QScreen>
#include <QScrollBar>
#include <QScrollArea>
#include <QCheckBox>
#include <QGridLayout>
#include <QTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/global_config.h"
#include "hand_panel_fixture.h"
#include "panel_test_support.h"
#include "panels/calib/calib_panel_handlers.h"
#include "panels/calib/calib_panel_managers.h"
#include "panels/calib/calib_panel_ui.h"
#include "panels/common/widgets/error_tooltip_label.h"
#include "panels/common/widgets/field_refusal.h"
#include "panels/finger/finger_panel.h"
#include "panels/finger/finger_panel_handlers.h"
#include "panels/finger/finger_panel_managers.h"
#include "panels/self_calib/self_calib_panel_ui.h"

namespace {

using panel_test::SentSdo;
using panel_test::write_of;

std::string text(const char* key) { return global_config().language_formatter().get_text(key); }

struct CalibPanelTest : panel_test::HandPanelFixture {
    std::unique_ptr<FingerPanel> fingers;
    std::unique_ptr<SelfCalibPanelUI> self_calib;
    std::unique_ptr<CalibPanelUI> window;
    panel_test::ScriptedDialogs boxes;

    void SetUp() override {
        HandPanelFixture::SetUp();
        fingers = std::make_unique<FingerPanel>(client, od, hand, config);
        self_calib = std::make_unique<SelfCalibPanelUI>(client, hand);
        window = std::make_unique<CalibPanelUI>(self_calib.get(), client, hand, od, od_adapter, fingers.get());
        window->hand_connection = &connection;
        // No hub here: the hand counts as answering; a joint is live once
        // its connection bit is set.
        window->manager->answers_live = [] { return true; };
        log->clear();
    }
    void TearDown() override {
        window.reset();
        self_calib.reset();
        fingers.reset();
        HandPanelFixture::TearDown();
    }

    Joint& joint(int f, int j) { return hand->finger(f).joint(j); }
    QLabel* merged(const std::string& key) { return window->joint_calib_status_labels.at(key); }
    std::string error_text(const std::string& key) { return window->joint_error_labels.at(key)->text().toStdString(); }
    std::string limit_text(const std::string& key) { return window->joint_limit_labels.at(key)->text().toStdString(); }
    // Types the text into the field key by key, without confirming it; the
    // field is left modified, as the operator's typing leaves it.
    static void type(QLineEdit* field, const QString& typed) {
        field->clear();
        for (int n = 1; n <= typed.size(); ++n) field->setText(typed.left(n));
        field->setModified(true);
    }
    // Confirms the field as the operator does with Enter.
    static void confirm(QLineEdit* field) { QTest::keyClick(field, Qt::Key_Return); }
    static void type_and_confirm(QLineEdit* field, const QString& typed) {
        type(field, typed);
        confirm(field);
    }
    // Shows the window as the active one, so that the focus moves between
    // its fields as the operator moves it.
    // Shows the window and makes it active; the reads it sends as it opens
    // are taken out of sent() into opening_reads.
    void show_active() {
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        opening_reads = sent();
    }
    std::vector<SentSdo> opening_reads;
    bool uncaught_logged() const {
        for (const auto& m : log->messages())
            if (m.rfind("Uncaught exception:", 0) == 0) return true;
        return false;
    }
};

TEST_F(CalibPanelTest, BeforeTheFirstRefreshEachFrameShowsItsPlaceholders) {
    for (const auto& key : CalibPanelUI::calib_keys()) {
        EXPECT_EQ(merged(key)->text().toStdString(), text("merged_uncalibrated"));
        EXPECT_EQ(error_text(key), text("merged_error_code"));
        EXPECT_EQ(limit_text(key), "");
        EXPECT_EQ(window->joint_limit_labels.at(key)->toolTip().toStdString(), text("limit_up_down"));
        EXPECT_TRUE(window->joint_calib_current_edits.at(key)->text().isEmpty());
    }
    EXPECT_EQ(window->joint_error_labels.at("F1_joint_1")->id, kCalibrationErrorLabel);
    EXPECT_EQ(window->windowTitle().toStdString(), text("calib_panel"));
    EXPECT_EQ(window->finger_checkboxes.at("F5")->text().toStdString(), text("F5"));
    EXPECT_EQ(window->row_checkboxes.at("J3")->text().toStdString(), "J3");
    EXPECT_TRUE(window->open_level3_btn->isHidden());
    EXPECT_TRUE(window->manager->refresh_timer->isActive());
    EXPECT_EQ(window->manager->refresh_timer->interval(), 100);
    EXPECT_EQ(window->minimumSize(), QSize(1400, 800));
    for (const auto& row : CalibPanelUI::language_rows())
        EXPECT_NE(window->widget_by_key(row.widget_key), nullptr) << row.widget_key;
}

TEST_F(CalibPanelTest, GridAndStatusAreaShareTheFiveByFourArrangement) {
    auto* grid = window->axis_checkboxes.at("F3_joint_2")->parentWidget();
    auto* layout = qobject_cast<QGridLayout*>(grid->layout());
    ASSERT_NE(layout, nullptr);
    int row = -1, column = -1, rs = 0, cs = 0;
    layout->getItemPosition(layout->indexOf(window->axis_checkboxes.at("F3_joint_2")), &row, &column, &rs, &cs);
    EXPECT_EQ(row, 2);
    EXPECT_EQ(column, 3);
    layout->getItemPosition(layout->indexOf(window->finger_checkboxes.at("F4")), &row, &column, &rs, &cs);
    EXPECT_EQ(row, 0);
    EXPECT_EQ(column, 4);
    layout->getItemPosition(layout->indexOf(window->row_checkboxes.at("J4")), &row, &column, &rs, &cs);
    EXPECT_EQ(row, 4);
    EXPECT_EQ(column, 0);
}

struct StatusCase {
    const char* name;
    std::vector<std::pair<const char*, std::optional<OdValue>>> fields;
    // (flag, language key) in order; flag "" is a part the hand has not reported
    std::vector<std::pair<std::string, const char*>> parts;
    const char* errors;
    const char* limits;
};

// The hand's report of every calibration state and error word of a joint.
std::vector<std::pair<const char*, std::optional<OdValue>>> reported(
    bool motor, bool limit, bool cogging, bool factory,
    std::vector<std::pair<const char*, std::optional<OdValue>>> more = {}) {
    std::vector<std::pair<const char*, std::optional<OdValue>>> fields = {
        {"calibrate_status", OdValue(motor)},
        {"limit_calibration_status", OdValue(limit)},
        {"cogging_calibration_status", OdValue(cogging)},
        {"factory_calib_valid", OdValue(factory)},
        {"motor_calibrate_error", OdValue(0)},
        {"motor_limit_error", OdValue(0)},
        {"motor_cogging_error", OdValue(0)},
    };
    fields.insert(fields.end(), more.begin(), more.end());
    return fields;
}

TEST_F(CalibPanelTest, RefreshTextsForEachCalibrationState) {
    using P = std::vector<std::pair<std::string, const char*>>;
    const P none_done = {
        {"0", "uncalibrated"}, {"0", "uncalibrated"}, {"0", "uncalibrated"}, {"0", "factory_calib_invalid"}};
    const StatusCase cases[] = {
        {"nothing reported yet", {}, {{"", ""}, {"", ""}, {"", ""}, {"", ""}}, "--", "- -"},
        {"flags only, no error words",
         {{"calibrate_status", OdValue(true)},
          {"limit_calibration_status", OdValue(false)},
          {"cogging_calibration_status", OdValue(true)}},
         {{"1", "calibrated"}, {"0", "uncalibrated"}, {"1", "calibrated"}, {"", ""}},
         "--",
         "- -"},
        {"flags 1/0/1, factory 0",
         reported(true, false, true, false),
         {{"1", "calibrated"}, {"0", "uncalibrated"}, {"1", "calibrated"}, {"0", "factory_calib_invalid"}},
         "0/0/0",
         "- -"},
        {"all done",
         reported(true, true, true, true),
         {{"1", "calibrated"}, {"1", "calibrated"}, {"1", "calibrated"}, {"1", "factory_calib_valid"}},
         "0/0/0",
         "- -"},
        {"limit error 0x1F", reported(false, false, false, false, {{"motor_limit_error", OdValue(0x1F)}}), none_done,
         "0/1F/0", "- -"},
        {"three errors",
         reported(false, false, false, false,
                  {{"motor_calibrate_error", OdValue(0x201)},
                   {"motor_limit_error", OdValue(35)},
                   {"motor_cogging_error", OdValue(4)}}),
         none_done, "201/23/4", "- -"},
        {"a zero limit",
         reported(false, false, false, false,
                  {{"position_up_limit", OdValue(0)}, {"position_down_limit", OdValue(-5000)}}),
         none_done, "0/0/0", "180.00° -180.00°"},
        {"quarter turns",
         reported(false, false, false, false,
                  {{"position_up_limit", OdValue(536870912)}, {"position_down_limit", OdValue(-536870912)}}),
         none_done, "0/0/0", "90.00° -90.00°"},
        {"only the upper limit", reported(false, false, false, false, {{"position_up_limit", OdValue(1193046)}}),
         none_done, "0/0/0", "0.20° -"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hand->reset_fingers();
        joint(3, 2).general_single_update("connection_status", OdValue(true));
        for (const char* f : {"position_up_limit", "position_down_limit"}) joint(3, 2).general_single_update(f, {});
        for (const auto& [field, value] : c.fields) joint(3, 2).general_single_update(field, value);
        window->manager->refresh_calib_data();
        const std::string key = "F3_joint_2";
        // The parts in order, each in its colour (a part not reported: a grey
        // "--"), two ideographic spaces apart, on one centred line.
        std::vector<std::string> spans;
        for (const auto& [flag, part] : c.parts) {
            const char* colour = flag.empty() ? "#666" : flag == "1" ? "#4CAF50" : "#ff6b6b";
            spans.push_back(std::string("<span style=\"color: ") + colour + ";\">" +
                            (flag.empty() ? "--" : text(part)) + "</span>");
        }
        std::string line = "<div style=\"text-align: center; white-space: nowrap; letter-spacing: 2px;\">";
        for (std::size_t i = 0; i < spans.size(); ++i) line += (i == 0 ? "" : "\u3000\u3000") + spans[i];
        EXPECT_EQ(merged(key)->text().toStdString(), line + "</div>");
        std::string html = merged(key)->text().toStdString();
        std::size_t at = 0;
        for (const std::string& span : spans) {
            const auto found = html.find(span, at);
            ASSERT_NE(found, std::string::npos) << span << " in " << html;
            at = found + span.size();
        }
        EXPECT_NE(html.find("</span>\u3000\u3000<span"), std::string::npos);
        // The tooltip names every part, whatever of the line the label cuts.
        const char* names[] = {"motor_calibrate", "limit_calibrate", "cogging_calibrate"};
        std::string tip;
        for (int i = 0; i < 3; ++i) {
            const auto& p = c.parts[static_cast<std::size_t>(i)];
            tip += text(names[i]) + ": " + (p.first.empty() ? "--" : text(p.second)) + "\n";
        }
        tip += c.parts[3].first.empty() ? "--" : text(c.parts[3].second);
        EXPECT_EQ(merged(key)->toolTip().toStdString(), tip);
        EXPECT_EQ(merged(key)->textFormat(), Qt::RichText);
        EXPECT_FALSE(merged(key)->wordWrap());
        EXPECT_EQ(error_text(key), c.errors);
        EXPECT_EQ(limit_text(key), c.limits);
        // The error label is black whatever the words hold, grey while they are not known.
        const char* error_colour = std::string(c.errors) == "--" ? "color: #666" : "color: black";
        EXPECT_NE(window->joint_error_labels.at(key)->styleSheet().indexOf(error_colour), -1);
    }
}

// A joint that is not live shows the finger panel's disconnected look: no
// connection yet, a hand that has gone silent, or a joint the hand reports
// disconnected, whatever its record still holds.
TEST_F(CalibPanelTest, AJointThatIsNotLiveShowsGreyDashes) {
    for (const auto& [field, value] : reported(true, true, true, true)) joint(1, 1).general_single_update(field, value);
    joint(1, 1).general_single_update("position_up_limit", OdValue(536870912));
    joint(1, 1).general_single_update("position_down_limit", OdValue(-536870912));
    struct Case {
        const char* name;
        bool answering;
        bool joint_connected;
    };
    const Case cases[] = {
        {"no hand answers", false, true},
        {"the joint is reported disconnected", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        window->manager->answers_live = [&] { return c.answering; };
        joint(1, 1).general_single_update("connection_status", OdValue(c.joint_connected));
        window->manager->refresh_calib_data();
        for (const auto& key : CalibPanelUI::calib_keys()) {
            EXPECT_EQ(merged(key)->text().toStdString(),
                      "<div style=\"text-align: center;\"><span style=\"color: #666;\">--</span></div>")
                << key;
            EXPECT_EQ(error_text(key), "--") << key;
            EXPECT_EQ(limit_text(key), "--") << key;
            EXPECT_NE(window->joint_limit_labels.at(key)->styleSheet().indexOf("color: #666"), -1) << key;
        }
    }
    // Live again: the joint's report, the others still grey.
    window->manager->answers_live = [] { return true; };
    joint(1, 1).general_single_update("connection_status", OdValue(true));
    window->manager->refresh_calib_data();
    // Every part of the joint's report in green, none grey (one line or two).
    const std::string live = merged("F1_joint_1")->text().toStdString();
    const std::string green = "<span style=\"color: #4CAF50;\">";
    for (const char* part : {"calibrated", "factory_calib_valid"}) {
        std::size_t count = 0;
        for (std::size_t at = live.find(green + text(part) + "</span>"); at != std::string::npos;
             at = live.find(green + text(part) + "</span>", at + 1))
            ++count;
        EXPECT_EQ(count, std::string(part) == "calibrated" ? 3u : 1u) << part << " in " << live;
    }
    EXPECT_EQ(live.find("#666"), std::string::npos) << live;
    EXPECT_EQ(error_text("F1_joint_1"), "0/0/0");
    EXPECT_EQ(limit_text("F1_joint_1"), "90.00° -90.00°");
    EXPECT_EQ(limit_text("F1_joint_2"), "--");
}

TEST_F(CalibPanelTest, TheErrorLabelsExplainTheCalibrationWords) {
    for (const auto& [field, value] : reported(false, false, false, false, {{"motor_limit_error", OdValue(32)}}))
        joint(2, 1).general_single_update(field, value);
    joint(2, 1).general_single_update("connection_status", OdValue(true));
    window->manager->refresh_calib_data();
    const QString tip = window->joint_error_labels.at("F2_joint_1")->tooltip_text();
    EXPECT_TRUE(tip.contains(QString::fromStdString(text("limit_error")))) << tip.toStdString();
    EXPECT_TRUE(tip.contains(QString::fromStdString(text("motor_enable_failed")))) << tip.toStdString();
}

TEST_F(CalibPanelTest, SelectionBoxesSetTheJointBoxesAndDoNotFollowThem) {
    window->finger_checkboxes.at("F2")->setChecked(true);
    EXPECT_EQ(window->get_selected_axes(),
              (std::vector<std::string>{"F2_joint_1", "F2_joint_2", "F2_joint_3", "F2_joint_4"}));
    EXPECT_EQ(log_count("finger checkbox changed, finger_name: F2, checked: True"), 1u);
    window->axis_checkboxes.at("F2_joint_3")->setChecked(false);
    EXPECT_TRUE(window->finger_checkboxes.at("F2")->isChecked());

    window->row_checkboxes.at("J4")->setChecked(true);
    EXPECT_EQ(log_count("row checkbox changed, row_idx: 3, checked: True"), 1u);
    EXPECT_EQ(window->get_selected_axes(),
              (std::vector<std::string>{"F1_joint_4", "F2_joint_1", "F2_joint_2", "F2_joint_4", "F3_joint_4",
                                        "F4_joint_4", "F5_joint_4"}));

    window->all_axes_checkbox->setChecked(true);
    EXPECT_EQ(window->get_selected_axes().size(), 20u);
    EXPECT_EQ(window->get_selected_axes().front(), "F1_joint_1");
    EXPECT_EQ(window->get_selected_axes().back(), "F5_joint_4");
    window->all_axes_checkbox->setChecked(false);
    EXPECT_TRUE(window->get_selected_axes().empty());
    EXPECT_EQ(log_count("all axes checkbox changed, checked: False"), 1u);
    EXPECT_TRUE(window->finger_checkboxes.at("F2")->isChecked());
    EXPECT_TRUE(window->row_checkboxes.at("J4")->isChecked());
}

struct JointCommandCase {
    const char* name;
    QPushButton* CalibPanelUI::*button;
    const char* log_line;
    const char* entry;
    std::int64_t value;
};

TEST_F(CalibPanelTest, JointCommandsWriteOncePerSelectedJointInOrder) {
    const JointCommandCase cases[] = {
        {"motor", &CalibPanelUI::motor_calib_btn, "motor calib triggered", "Motor Calibration Control", 1},
        {"limit", &CalibPanelUI::limit_calib_btn, "limit calib triggered", "POS Limit Calibration Control", 1},
        {"cogging", &CalibPanelUI::cogging_calib_btn, "cogging calib triggered", "Cogging Calibration Control", 1},
        {"compensation on", &CalibPanelUI::compensation_on_btn, "compensation on triggered",
         "Cogging Compensation Control", 1},
        {"compensation off", &CalibPanelUI::compensation_off_btn, "compensation off triggered",
         "Cogging Compensation Control", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto& [k, box] : window->axis_checkboxes) box->setChecked(false);
        log->clear();
        sent();
        (window.get()->*c.button)->click();
        EXPECT_EQ(log_count(c.log_line), 1u);
        EXPECT_EQ(log_count("please select the axis to calibrate"), 1u);
        EXPECT_TRUE(sent().empty());

        window->axis_checkboxes.at("F3_joint_2")->setChecked(true);
        window->axis_checkboxes.at("F1_joint_1")->setChecked(true);
        (window.get()->*c.button)->click();
        EXPECT_EQ(sent(), (std::vector<SentSdo>{write_of(std::string("F1J1 ") + c.entry, c.value),
                                                write_of(std::string("F3J2 ") + c.entry, c.value)}));
    }
}

TEST_F(CalibPanelTest, TheCalibrationCurrentIsWrittenOnceWhenConfirmed) {
    QLineEdit* field = window->joint_calib_current_edits.at("F2_joint_3");
    ASSERT_NO_FATAL_FAILURE(show_active());
    field->setFocus();
    type(field, "250");
    EXPECT_TRUE(sent().empty()) << "nothing is sent while the value is typed";
    confirm(field);
    EXPECT_EQ(sent(), (std::vector<SentSdo>{write_of("F2J3 Openloop Current Limit", 250)}));
    EXPECT_EQ(log_count("calibration current changed, joint_key: F2_joint_3, value: 250"), 1u);
    EXPECT_EQ(log_count("calibration current changed, joint_key: F2_joint_3, value: 25"), 0u);

    // Leaving the field after Enter sends nothing again; leaving it after a
    // change confirms the change.
    window->joint_calib_current_edits.at("F2_joint_4")->setFocus();
    EXPECT_TRUE(sent().empty());
    field->setFocus();
    type(field, "300");
    EXPECT_TRUE(sent().empty());
    window->joint_calib_current_edits.at("F2_joint_4")->setFocus();
    EXPECT_EQ(sent(), (std::vector<SentSdo>{write_of("F2J3 Openloop Current Limit", 300)}));
    window->hide();
}

// At every opening while connected the window reads the twenty joints'
// calibration currents, and each field shows its joint's answer as it
// comes, unless the operator edits it meanwhile (a refusal mark goes with
// the answer). Not connected, nothing is read and the fields stay.
TEST_F(CalibPanelTest, OpeningShowsTheHandsCalibrationCurrents) {
    QLineEdit* answered = window->joint_calib_current_edits.at("F1_joint_1");
    QLineEdit* edited = window->joint_calib_current_edits.at("F2_joint_3");
    window->show_field_refusal(answered, [] { return QStringLiteral("refused before"); });
    ASSERT_NO_FATAL_FAILURE(show_active());
    std::vector<SentSdo> reads;
    for (int f = 1; f <= 5; ++f)
        for (int j = 1; j <= 4; ++j) reads.push_back({fmt::format("F{}J{} Openloop Current Limit", f, j), false, {}});
    EXPECT_EQ(opening_reads, reads);

    edited->setFocus();
    type(edited, "7");
    reply("F1J1 Openloop Current Limit", OdValue(480));
    reply("F2J3 Openloop Current Limit", OdValue(490));
    EXPECT_TRUE(panel_test::wait_until([&] { return answered->text() == "480"; }));
    EXPECT_FALSE(answered->isModified());
    EXPECT_FALSE(field_refused(answered));
    EXPECT_EQ(edited->text(), "7");
    EXPECT_TRUE(sent().empty());
    window->hide();

    connection.holds = [] { return false; };
    ASSERT_NO_FATAL_FAILURE(show_active());
    EXPECT_TRUE(opening_reads.empty());
    EXPECT_FALSE(window->handler->current_fill_timer->isActive());
    EXPECT_EQ(answered->text(), "480");
    window->hide();
}

// Typed key by key and confirmed: a whole number the entry (uint16) takes is
// written once; anything else is refused on the field (red frame, the reason
// as its tooltip), logged and sends nothing; an empty field sends nothing.
// No box in any case.
TEST_F(CalibPanelTest, TheCalibrationCurrentRefusesWhatItCannotSendOnTheField) {
    enum class Mark { None, NotWhole, Range };
    struct Case {
        const char* typed;
        std::optional<std::int64_t> sent;
        Mark mark;
    };
    const Case cases[] = {
        {"", std::nullopt, Mark::None},
        {"abc", std::nullopt, Mark::NotWhole},
        {"1.5", std::nullopt, Mark::NotWhole},
        {"12.5", std::nullopt, Mark::NotWhole},
        {"1e99", std::nullopt, Mark::NotWhole},
        {"0x10", std::nullopt, Mark::NotWhole},
        {"\uff11\uff10", std::nullopt, Mark::NotWhole},  // full-width digits
        {"-", std::nullopt, Mark::NotWhole},
        {"nan", std::nullopt, Mark::NotWhole},
        {"inf", std::nullopt, Mark::NotWhole},
        {"-5", std::nullopt, Mark::Range},
        {"70000", std::nullopt, Mark::Range},
        {"99999999999", std::nullopt, Mark::Range},
        {" 300 ", 300, Mark::None},
    };
    QLineEdit* field = window->joint_calib_current_edits.at("F4_joint_2");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("typed '") + c.typed + "'");
        const QString typed = QString::fromUtf8(c.typed);
        type(field, typed);
        sent();
        log->clear();
        confirm(field);
        const auto writes = sent();
        if (c.sent) {
            EXPECT_EQ(writes, (std::vector<SentSdo>{write_of("F4J2 Openloop Current Limit", *c.sent)}));
        } else {
            EXPECT_TRUE(writes.empty());
        }
        const QString tip = field->toolTip();
        EXPECT_EQ(!tip.isEmpty(), c.mark != Mark::None) << tip.toStdString();
        EXPECT_EQ(field->styleSheet().contains("#ff0000"), c.mark != Mark::None);
        if (c.mark == Mark::NotWhole) {
            EXPECT_TRUE(tip.contains(typed.trimmed())) << tip.toStdString();
        }
        if (c.mark == Mark::Range) {
            EXPECT_TRUE(tip.contains("65535") && tip.contains(typed)) << tip.toStdString();
        }
        std::size_t refusals = 0;
        for (const auto& m : log->messages())
            if (m.find("calibration current of F4J2 not sent") != std::string::npos) ++refusals;
        EXPECT_EQ(refusals, c.mark == Mark::None ? 0u : 1u);
        EXPECT_TRUE(boxes.messages.empty());
        EXPECT_FALSE(uncaught_logged());
        EXPECT_EQ(field->text(), typed);
    }
    // A number that fits takes the mark away.
    type_and_confirm(field, "70000");
    ASSERT_FALSE(field->toolTip().isEmpty());
    type_and_confirm(field, "700");
    EXPECT_TRUE(field->toolTip().isEmpty());
    EXPECT_FALSE(field->styleSheet().contains("#ff0000"));
}

TEST_F(CalibPanelTest, SoftLimitsAreCountsOfTheFingerPanelsTravel) {
    FingerPanelManagers& travel = *fingers->manager();
    FingerPanelHandlers& limits = *fingers->handler();
    travel.min_pos["F1J2"] = -1000;
    travel.max_pos["F1J2"] = 9000;
    QLineEdit* positive = window->joint_positive_limit_edits.at("F1_joint_2");
    QLineEdit* negative = window->joint_negative_limit_edits.at("F1_joint_2");

    type(positive, "15");
    EXPECT_EQ(limits.cw_limit.count("F1J2"), 0u) << "nothing is stored while the value is typed";
    confirm(positive);
    EXPECT_EQ(limits.cw_limit.at("F1J2"), 500);  // 15 % of 10000 above -1000
    EXPECT_EQ(log_count("positive limit changed, joint_key: F1_joint_2, value: 1"), 0u);
    EXPECT_EQ(log_count("positive limit changed, joint_key: F1_joint_2, value: 15"), 1u);
    EXPECT_TRUE(boxes.messages.empty());

    // 150 is out of range: a box, the field marked, and 15 % stays.
    type_and_confirm(positive, "150");
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_EQ(boxes.messages[0].title.toStdString(), text("input_error"));
    EXPECT_EQ(boxes.messages[0].text.toStdString(), text("input_limit_error") + ": 150");
    EXPECT_EQ(boxes.messages[0].parent, window.get());
    EXPECT_EQ(positive->toolTip().toStdString(), text("input_limit_error") + ": 150");
    EXPECT_TRUE(positive->styleSheet().contains("#ff0000"));
    EXPECT_EQ(log_count("positive limit must be between 0 and 100"), 1u);
    EXPECT_EQ(limits.cw_limit.at("F1J2"), 500);

    boxes.messages.clear();
    log->clear();
    type_and_confirm(negative, "-5");
    EXPECT_FALSE(uncaught_logged());
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_EQ(log_count("negative limit must be between 0 and 100"), 1u);
    EXPECT_EQ(limits.ccw_limit.count("F1J2"), 0u);

    type_and_confirm(negative, "100");
    EXPECT_EQ(limits.ccw_limit.at("F1J2"), 9000);
    EXPECT_TRUE(negative->toolTip().isEmpty());
    // The slider's 100 % end below its 0 % end (15 %): refused.
    type_and_confirm(negative, "0");
    EXPECT_EQ(limits.ccw_limit.at("F1J2"), 9000);
    EXPECT_EQ(negative->toolTip().toStdString(), text("soft_limit_crossed"));

    // The count is cut toward zero.
    EXPECT_EQ(CalibPanelHandlers::soft_limit_count(-1073741824, 1073741823, 33), -365072220);
    EXPECT_EQ(CalibPanelHandlers::soft_limit_count(0, 7, 50), 3);
    EXPECT_EQ(CalibPanelHandlers::soft_limit_count(-7, 0, 50), -3);
}

// The positive limit sets the slider's 0 % end, the negative its 100 % end;
// one that would put the 0 % end at or beyond the 100 % end is refused on
// its field with the reason and a log line, no box, and stores nothing.
// The other end is the other soft limit, else the travel's end. Confirmed
// one after the other on F2J1 (travel 0 to 1000), then on F3J1 with no
// soft limit set.
TEST_F(CalibPanelTest, SoftLimitsThatWouldCrossAreRefused) {
    fingers->manager()->min_pos["F2J1"] = 0;
    fingers->manager()->max_pos["F2J1"] = 1000;
    fingers->manager()->min_pos["F3J1"] = 0;
    fingers->manager()->max_pos["F3J1"] = 1000;
    FingerPanelHandlers& limits = *fingers->handler();
    enum class Side { Positive, Negative };
    struct Case {
        const char* joint;
        Side side;
        const char* typed;
        std::optional<std::int64_t> stored;  // none: refused
        std::int64_t low, high;              // the ends the refusal names
    };
    const Case cases[] = {
        {"F2J1", Side::Positive, "80", 800, 0, 0},       {"F2J1", Side::Negative, "20", {}, 800, 200},
        {"F2J1", Side::Negative, "80", {}, 800, 800},    {"F2J1", Side::Negative, "90", 900, 0, 0},
        {"F2J1", Side::Positive, "90", {}, 900, 900},    {"F2J1", Side::Positive, "95", {}, 950, 900},
        {"F2J1", Side::Positive, "10", 100, 0, 0},       {"F2J1", Side::Negative, "5", {}, 100, 50},
        {"F3J1", Side::Positive, "100", {}, 1000, 1000}, {"F3J1", Side::Negative, "0", {}, 0, 0},
        {"F3J1", Side::Positive, "99", 990, 0, 0},
    };
    for (const auto& c : cases) {
        const bool positive = c.side == Side::Positive;
        SCOPED_TRACE(std::string(c.joint) + (positive ? " positive " : " negative ") + c.typed);
        const std::string key = std::string("F") + c.joint[1] + "_joint_" + c.joint[3];
        QLineEdit* field = (positive ? window->joint_positive_limit_edits : window->joint_negative_limit_edits).at(key);
        std::map<std::string, std::int64_t>& stored = positive ? limits.cw_limit : limits.ccw_limit;
        const auto before = stored.find(c.joint) == stored.end() ? std::nullopt : std::optional(stored.at(c.joint));
        boxes.messages.clear();
        log->clear();
        type_and_confirm(field, c.typed);
        EXPECT_TRUE(boxes.messages.empty());
        const auto now = stored.find(c.joint) == stored.end() ? std::nullopt : std::optional(stored.at(c.joint));
        if (c.stored) {
            EXPECT_EQ(now, c.stored);
            EXPECT_TRUE(field->toolTip().isEmpty()) << field->toolTip().toStdString();
        } else {
            EXPECT_EQ(now, before);
            EXPECT_TRUE(field_refused(field));
            EXPECT_EQ(field->toolTip().toStdString(), text("soft_limit_crossed"));
            EXPECT_EQ(log_count(fmt::format("{} limit of {} not stored: the slider's 0 % end ({}) would not lie "
                                            "below its 100 % end ({})",
                                            positive ? "positive" : "negative", c.joint, c.low, c.high)),
                      1u);
        }
        // The slider's ends never meet or cross.
        const auto ends = limits.slider_ends(c.joint);
        if (ends) {
            EXPECT_LT(ends->low, ends->high);
        }
        EXPECT_FALSE(uncaught_logged());
    }
}

TEST_F(CalibPanelTest, NoSoftLimitWithoutTheFingerPanelsBounds) {
    FingerPanelHandlers& limits = *fingers->handler();
    QLineEdit* field = window->joint_positive_limit_edits.at("F5_joint_4");
    fingers->manager()->min_pos.erase("F5J4");
    fingers->manager()->max_pos.erase("F5J4");
    type_and_confirm(field, "50");
    EXPECT_EQ(limits.cw_limit.count("F5J4"), 0u);
    // Shown on the field and logged, not raised.
    EXPECT_FALSE(uncaught_logged());
    EXPECT_EQ(field->toolTip().toStdString(), text("soft_limit_travel_unknown"));
    EXPECT_EQ(log_count("positive limit of F5J4 not stored: the joint's travel limits are not known yet"), 1u);

    fingers->manager()->min_pos["F5J4"] = std::nullopt;  // known joint, limit not read
    fingers->manager()->max_pos["F5J4"] = 100;
    type_and_confirm(field, "60");
    EXPECT_EQ(limits.cw_limit.count("F5J4"), 0u);
    EXPECT_FALSE(uncaught_logged());
    EXPECT_TRUE(boxes.messages.empty());

    // Once the limits are read the next confirmation stores, and the mark goes.
    fingers->manager()->min_pos["F5J4"] = 0;
    type_and_confirm(field, "6");
    EXPECT_EQ(limits.cw_limit.at("F5J4"), 6);
    EXPECT_TRUE(field->toolTip().isEmpty());
}

// Every text of the table confirmed in a soft-limit field: nothing raised, a
// box only for a whole number outside 0-100, the field marked for every
// text that stores nothing but the empty one.
TEST_F(CalibPanelTest, SoftLimitFieldsTakeEveryTextWithoutRaising) {
    fingers->manager()->min_pos["F2J2"] = 0;
    fingers->manager()->max_pos["F2J2"] = 1000;
    struct Case {
        const char* text;
        bool box;
        std::optional<std::int64_t> stored;
    };
    const Case cases[] = {
        {"", false, std::nullopt},
        {"abc", false, std::nullopt},
        {"1.5", false, std::nullopt},
        {"0x10", false, std::nullopt},
        {"\uff15", false, std::nullopt},
        {"-", false, std::nullopt},
        {"-5", true, std::nullopt},
        {"99999999999", true, std::nullopt},
        {"nan", false, std::nullopt},
        {"inf", false, std::nullopt},
        {" 40 ", false, 400},
    };
    FingerPanelHandlers& limits = *fingers->handler();
    QLineEdit* field = window->joint_negative_limit_edits.at("F2_joint_2");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        limits.ccw_limit.erase("F2J2");
        boxes.messages.clear();
        type_and_confirm(field, QString::fromUtf8(c.text));
        EXPECT_EQ(boxes.messages.size(), c.box ? 1u : 0u);
        if (c.stored) {
            EXPECT_EQ(limits.ccw_limit.at("F2J2"), *c.stored);
        } else {
            EXPECT_EQ(limits.ccw_limit.count("F2J2"), 0u);
        }
        EXPECT_EQ(field->toolTip().isEmpty(), c.stored.has_value() || std::string(c.text).empty());
        EXPECT_FALSE(uncaught_logged());
    }
}

// The fields emit when confirmed: at Enter, and when left after a change.
TEST_F(CalibPanelTest, FieldsEmitWhenConfirmed) {
    std::vector<std::string> seen;
    QObject::connect(
        window.get(), &CalibPanelUI::positive_limit_changed, window.get(),
        [&](const QString& k, const QString& t) { seen.push_back(k.toStdString() + "=" + t.toStdString()); });
    fingers->manager()->min_pos["F4J1"] = 0;
    fingers->manager()->max_pos["F4J1"] = 100;
    QLineEdit* field = window->joint_positive_limit_edits.at("F4_joint_1");
    QLineEdit* other = window->joint_positive_limit_edits.at("F4_joint_2");
    ASSERT_NO_FATAL_FAILURE(show_active());
    field->setFocus();
    type(field, "15");
    EXPECT_TRUE(seen.empty());
    confirm(field);
    other->setFocus();  // left without a change since Enter
    field->setFocus();
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    other->setFocus();  // left after a change
    EXPECT_EQ(seen, (std::vector<std::string>{"F4_joint_1=15", "F4_joint_1="}));
    window->hide();
}

// A refusal is of the text confirmed: the operator's next keystroke in the
// field takes the mark away (and sends nothing), a program's setText does
// not.
TEST_F(CalibPanelTest, AnEditTakesTheRefusalMarkAway) {
    QLineEdit* field = window->joint_calib_current_edits.at("F2_joint_3");
    const QString own_style = field->styleSheet();
    type_and_confirm(field, "70000");
    ASSERT_FALSE(field->toolTip().isEmpty());
    field->setText("7000");
    EXPECT_FALSE(field->toolTip().isEmpty()) << "only the operator's edit takes the mark away";
    sent();
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_TRUE(field->toolTip().isEmpty());
    EXPECT_EQ(field->styleSheet(), own_style);
    EXPECT_TRUE(sent().empty());
}

}  // namespace

namespace {

TEST_F(CalibPanelTest, Screenshot) {
    // Fingers 1 to 4 report their states; the pinky's joints are reported
    // disconnected.
    for (int f = 1; f <= 4; ++f) {
        for (int j = 1; j <= 4; ++j) {
            for (const auto& [field, value] : reported(j == 1, j == 2, false, f % 2 == 0))
                joint(f, j).general_single_update(field, value);
            joint(f, j).general_single_update("connection_status", OdValue(true));
        }
    }
    joint(1, 1).general_single_update("position_up_limit", OdValue(536870912));
    joint(1, 1).general_single_update("position_down_limit", OdValue(-536870912));
    joint(2, 3).general_single_update("motor_limit_error", OdValue(32));
    window->axis_checkboxes.at("F1_joint_1")->setChecked(true);
    window->manager->refresh_calib_data();
    window->show();
    // On the test's small screen it opens inside the screen, its grid
    // scrolling; then as on a 1920 x 1080 screen (1400 x 1008 below a task
    // bar and the title).
    const QRect area = window->screen()->availableGeometry();
    EXPECT_TRUE(area.contains(window->frameGeometry()));
    auto* scroll = qobject_cast<QScrollArea*>(window->centralWidget());
    ASSERT_NE(scroll, nullptr);
    auto* status = window->findChild<QScrollArea*>(QStringLiteral("status_scroll_area"));
    ASSERT_NE(status, nullptr);
    EXPECT_GT(scroll->verticalScrollBar()->maximum() + status->verticalScrollBar()->maximum(), 0);
    EXPECT_LE(window->minimumSize().height(), area.height());
    panel_test::save_screenshot(window.get(), "calib-small-screen");
    panel_test::at_desktop_size(window.get(), QSize(1400, 1008));
    panel_test::save_screenshot(window.get(), "calib-states-zh");
    global_config().language_formatter().set_language("en_US");
    window->apply_language_texts(LabelPass::Switch);
    window->manager->refresh_calib_data();
    // The new widths' and heights' layout passes, one nested layout a pass.
    for (int pass = 0; pass < 5; ++pass) QCoreApplication::processEvents();
    panel_test::save_screenshot(window.get(), "calib-states-en");
    global_config().language_formatter().set_language("zh_CN");
}

}  // namespace
