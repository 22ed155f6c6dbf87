// The self-calibration window: its start sends nothing and starts the
// refresh only after Yes, and is refused with one line while the dictionary
// lacks the entry it writes; the refresh texts for each kind of value; a name
// the dictionary lacks is logged once, not at every 5 ms tick.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QClipboard>
#include <QGroupBox>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>

#include <memory>
#include <optional>
#include <string>

#include "hand_panel_fixture.h"
#include "panel_test_support.h"
#include "panels/self_calib/self_calib_panel_handlers.h"
#include "panels/self_calib/self_calib_panel_managers.h"
#include "panels/self_calib/self_calib_panel_ui.h"
#include "control/universal_callback_manager.h"

namespace {

// These names go into the dictionary and into the expected log lines, so they must match what the
// refresh looks up letter for letter, "Proccess" included. A corrected spelling here would leave
// the refresh without that entry and break the once-only log counts.
const char* kMainBoardNames[] = {
    "Finger Calibration Control", "HFSM Close Loop Enable",       "HFSM System Fault",
    "HFSM Waiting for OVT",       "HFSM Timeout Sec Counter",     "HFSM Timeout 10ms Counter",
    "HFSM Current State",         "HFSM Current Event",           "HFSM Proccess Schedule",
    "HFSM Current Joint Index",   "HFSM Disconnect Skip Counter", "HFSM Polling Enable",
    "HFSM Proccess Enable"};

// The window works on the client, hand and connection that the base fixture owns. That fixes the
// order: the base is set up before the window is built, and the window is destroyed before the
// base is torn down.
struct SelfCalibTest : panel_test::HandPanelFixture {
    std::unique_ptr<SelfCalibPanelUI> window;
    // Stands in for the message boxes: answers are queued in message_answers before the click that
    // asks, and the boxes shown are recorded in messages. An empty messages list therefore proves
    // that no question was put.
    panel_test::ScriptedDialogs boxes;

    void SetUp() override {
        // Must come first: the lines below use the client, hand, connection and log of the base
        // fixture.
        HandPanelFixture::SetUp();
        window = std::make_unique<SelfCalibPanelUI>(client, hand);
        window->hand_connection = &connection;
        // No hub here: the hand counts as answering, and its joints as
        // connected.
        window->manager->answers_live = [] { return true; };
        // Fingers count from 1 to 5 and joints from 1 to 4, so 20 joints are marked connected.
        // Without this their values would read "--" even after a reply.
        for (int f = 1; f <= 5; ++f)
            for (int j = 1; j <= 4; ++j)
                hand->finger(f).joint(j).general_single_update("connection_status", OdValue(true));
        // Drops whatever the set-up logged, so the exact counts in the tests start from zero.
        log->clear();
    }
    void TearDown() override {
        // The window goes while the objects it points to still exist; the base may release them in
        // its own TearDown.
        window.reset();
        HandPanelFixture::TearDown();
    }

    // Gives the dictionary the main board's calibration entries, which the
    // shipped description lacks, so the refresh has values to show.
    void add_main_board_entries() {
        // The index goes up by one per name, so the 13 entries take 0x5F00 to 0x5F0C. They get no
        // value here: until a test replies to one, it reads as empty, which is not the same as
        // missing.
        std::uint16_t index = 0x5F00;
        for (const char* name : kMainBoardNames) od->add_object(index++, 0, name, "int32", "rw");
    }
    QString left() const { return window->calib_text_left->toPlainText(); }
    QString right() const { return window->calib_text_right->toPlainText(); }
    std::string button_text() const { return window->auto_calib_btn->text().toStdString(); }
    // Clicks the real button, so the selection runs through the window's own signal path instead
    // of setting selected_finger directly.
    void choose(const char* finger) { window->finger_buttons.at(finger)->click(); }
};

TEST_F(SelfCalibTest, StartWithoutAFingerAsksForOne) {
    window->auto_calib_btn->click();
    // The whole text is compared, so the error must stand alone in the left area. The log gets a
    // differently worded line for the same refusal.
    EXPECT_EQ(left().toStdString(), "error: please select the finger to be calibrated first");
    EXPECT_EQ(log_count("no finger selected, cannot perform auto calib"), 1u);
    EXPECT_TRUE(boxes.messages.empty());
    EXPECT_FALSE(window->manager->calib_enable);
    EXPECT_TRUE(sent().empty());
}

// A finger button acts on its activation however it comes: a screen
// reader's "Toggle" (no click) selects the finger as a click does.
TEST_F(SelfCalibTest, AFingerIsSelectedByEveryKindOfActivation) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(window->finger_buttons.at("F2"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a->actionInterface(), nullptr);
    // Qt's toggle action switches the button without emitting clicked. A selection tied to the
    // clicked signal would miss it, while one tied to the change of the checked state sees both
    // ways.
    a->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_EQ(window->selected_finger, "F2");
    EXPECT_EQ(window->selected_finger_label->text(), "Selected: F2");
    EXPECT_EQ(log_count("finger selected: F2"), 1u);
    // This click changes two buttons, since F2 is released as F3 goes down. The counts below
    // require that the release logs no selection of its own.
    choose("F3");
    EXPECT_EQ(window->selected_finger, "F3");
    EXPECT_FALSE(window->finger_buttons.at("F2")->isChecked());
    EXPECT_EQ(log_count("finger selected: F3"), 1u);
}

TEST_F(SelfCalibTest, NoStartsNothing) {
    // Needed to get as far as the question: without a readable and writable control entry the
    // start is refused before a box appears.
    add_main_board_entries();
    choose("F2");
    EXPECT_EQ(window->selected_finger_label->text().toStdString(), "Selected: F2");
    EXPECT_EQ(log_count("finger selected: F2"), 1u);
    // Choosing a finger writes two lines with different wording, and both are counted.
    EXPECT_EQ(log_count("finger F2 selected"), 1u);
    // Queued beforehand because the box is answered while click() is still running.
    boxes.message_answers.push_back(QMessageBox::No);
    window->auto_calib_btn->click();
    ASSERT_EQ(boxes.messages.size(), 1u);
    // With No as the default button, a stray Enter does not start a calibration.
    EXPECT_EQ(boxes.messages[0].default_button, QMessageBox::No);
    EXPECT_EQ(button_text(), "start auto calib");
    EXPECT_FALSE(window->manager->calib_enable);
    EXPECT_FALSE(window->manager->refresh_timer->isActive());
    // The verification is an operation of the callback manager, so zero running means that No left
    // nothing checking in the background.
    EXPECT_EQ(window->handler->callback_manager->running_count(), 0u);
    EXPECT_EQ(log_count("auto calib cancelled, selected finger: F2"), 1u);
}

TEST_F(SelfCalibTest, YesStartsTheRefreshAndTheVerificationButSendsNothing) {
    add_main_board_entries();
    choose("F3");
    boxes.message_answers.push_back(QMessageBox::Yes);
    window->auto_calib_btn->click();
    const auto& t = global_config().language_formatter();
    EXPECT_EQ(boxes.messages.at(0).title.toStdString(), t.get_text("confirm_auto_calib"));
    // The question names the chosen finger after the translated text, here ": F3", so the user
    // sees what is about to be calibrated.
    EXPECT_EQ(boxes.messages.at(0).text.toStdString(), t.get_text("confirm_auto_calib_message") + ": F3");
    EXPECT_TRUE(window->manager->calib_enable);
    EXPECT_TRUE(window->manager->refresh_timer->isActive());
    // The interval is in milliseconds, so the refresh is due up to 200 times a second; a message
    // logged at each tick would flood the log.
    EXPECT_EQ(window->manager->refresh_timer->interval(), 5);
    EXPECT_EQ(log_count("start auto refresh, interval: 5ms"), 1u);
    EXPECT_EQ(log_count("start auto calib, selected finger: F3"), 1u);
    // Checked before events are processed again: the first refresh replaces the left area and this
    // line with it.
    EXPECT_TRUE(left().endsWith("start auto calib finger: F3"));
    // The operation is looked up without a key. The pointer is used only up to the wait below,
    // during which the operation ends and may be released.
    const auto* op = window->handler->callback_manager->operation(std::nullopt);
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->type, "auto_calib");
    EXPECT_TRUE(op->spinal_oper);
    // Compared through verify_values_equal, with the target given as a 64-bit integer, so the
    // check follows the same value type that the verification works with.
    EXPECT_TRUE(verify_values_equal(op->target_value, VerifyValue(std::int64_t{2})));
    // The refresh runs, with every main-board value empty, and takes over the
    // button's text.
    ASSERT_TRUE(panel_test::wait_until([&] { return left().startsWith("finger calibration control: None"); }));
    // An empty state does not count as an end of the calibration, so the button keeps the running
    // text.
    EXPECT_EQ(button_text(), "auto calibing");
    // The joints of F3 are shown on the right.
    EXPECT_TRUE(right().startsWith("joint name: F3J1\n"));
    // The start and the main-board reads send nothing; the verification
    // gives up after its retries.
    ASSERT_TRUE(panel_test::wait_until([&] { return window->handler->callback_manager->running_count() == 0; }, 20000));
    // No reply ever sets the entry, so its value cannot reach the target and the verification must
    // end in exactly one failure line. The 20 s above is an upper limit; the wait ends as soon as
    // nothing is running.
    EXPECT_EQ(log_count("Operation auto_calib failed for Finger Calibration Control"), 1u);
    // The entry exists and is merely empty. An empty value must not be reported as a missing name.
    EXPECT_EQ(log_count("Object Finger Calibration Control not found or not readable"), 0u);
    EXPECT_TRUE(sent().empty());
}

// The shipped description has no "Finger Calibration Control": the start
// would show a calibration running while nothing can reach the hand, and its
// verification would log the missing name at every 10 ms check.
TEST_F(SelfCalibTest, WithoutTheControlEntryTheStartIsRefusedWithOneLine) {
    // One string serves for both the log line and the left area, so the two must carry the same
    // wording.
    const std::string refused =
        "auto calib not started: the object dictionary has no readable and writable entry "
        "\"Finger Calibration Control\"";
    struct Case {
        const char* what;
        const char* access;  // of the entry; none: no entry
    };
    // The case without an entry has to run first, because an entry added by a later case is not
    // removed before the test ends. The other two show that one direction of access is not enough:
    // the start needs to write the entry and the verification needs to read it back.
    const Case cases[] = {{"no entry", nullptr}, {"read only", "ro"}, {"write only", "wo"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Log and text areas are emptied in each round, so the count of one and the comparison of
        // the whole text apply to this case alone.
        log->clear();
        window->clear_content();
        if (c.access) od->add_object(0x5F00, 0, "Finger Calibration Control", "int32", c.access);
        choose("F3");
        window->auto_calib_btn->click();
        EXPECT_TRUE(boxes.messages.empty());  // no question for what cannot start
        EXPECT_EQ(log_count(refused), 1u);
        EXPECT_EQ(left().toStdString(), refused);
        EXPECT_EQ(button_text(), "start auto calib");
        EXPECT_FALSE(window->manager->calib_enable);
        EXPECT_FALSE(window->manager->refresh_timer->isActive());
        EXPECT_EQ(window->handler->callback_manager->running_count(), 0u);
        // The check before the start must find the entry unusable without producing the general
        // missing-name line as well.
        EXPECT_EQ(log_count("Object Finger Calibration Control not found or not readable"), 0u);
        EXPECT_TRUE(sent().empty());
        // One picture of the refusal is enough, so it is taken in the first case.
        if (!c.access) {
            window->show();
            panel_test::save_screenshot(window.get(), "self_calib-refused");
        }
    }
}

TEST_F(SelfCalibTest, AMissingNameIsLoggedOnceNotAtEveryTick) {
    // Set by hand so that the refresh can be called directly, without the question, the
    // verification or the timer.
    window->manager->calib_enable = true;
    // 200 calls equal one second of ticks at 5 ms. The dictionary has none of the main board names
    // here, so each call meets the same gaps again.
    for (int i = 0; i < 200; ++i) window->manager->refresh_calib_data();
    for (const char* name : kMainBoardNames)
        EXPECT_EQ(log_count(std::string("Object ") + name + " not found or not readable"), 1u) << name;
}

// One row of the refresh table: the entry to set, the value it gets and the texts that must
// follow.
struct RefreshCase {
    const char* name;
    const char* entry;
    // Empty means that the entry's value is cleared, not that the step is skipped.
    std::optional<OdValue> value;
    const char* expect_line;  // a line of the left or right area
    // Null where the case says nothing about the button; the check is then left out.
    const char* expect_button;
};

TEST_F(SelfCalibTest, RefreshTextsForEachKindOfValue) {
    add_main_board_entries();
    // The right area shows the joints of the chosen finger, so the F2J1 rows below depend on this
    // choice.
    choose("F2");
    window->manager->calib_enable = true;
    // The joint index counts from 0 with four joints to a finger: 7 / 4 = 1 gives F2 and 7 % 4 = 3
    // gives J4, while 19 gives F5J4. Numbers without a name are shown as Unknown with the number
    // in brackets. States 27 and 1 and event 7 return the button to its start text; the unknown
    // ones leave it on the running text.
    const RefreshCase cases[] = {
        {"joint index 7", "HFSM Current Joint Index", OdValue(7), "hfsm current joint index: F2J4", nullptr},
        {"joint index 0", "HFSM Current Joint Index", OdValue(0), "hfsm current joint index: F1J1", nullptr},
        {"joint index 19", "HFSM Current Joint Index", OdValue(19), "hfsm current joint index: F5J4", nullptr},
        {"joint index empty", "HFSM Current Joint Index", std::nullopt,
         "hfsm current joint index: Unknown Joint (None)", nullptr},
        {"state ready", "HFSM Current State", OdValue(27), "hfsm current state: STATE_ID_READY", "start auto calib"},
        {"state master", "HFSM Current State", OdValue(1), "hfsm current state: STATE_ID_MASTER", "start auto calib"},
        {"state 40", "HFSM Current State", OdValue(40), "hfsm current state: Unknown State (40)", "auto calibing"},
        {"state limit calib", "HFSM Current State", OdValue(23), "hfsm current state: STATE_ID_LIMIT_CALIB",
         "auto calibing"},
        {"event fault", "HFSM Current Event", OdValue(7), "hfsm current event: EVT_SYSTEM_FAULT", "start auto calib"},
        {"event 99", "HFSM Current Event", OdValue(99), "hfsm current event: Unknown Event (99)", "auto calibing"},
        {"plain value", "HFSM Timeout Sec Counter", OdValue(12), "hfsm timeout sec counter: 12", nullptr},
        {"cogging 12", "F2J1 Cogging FSM State", OdValue(12), "cogging calib fsm state: Unknown State (12)", nullptr},
        {"cogging valid", "F2J1 Cogging FSM State", OdValue(11), "cogging calib fsm state: M1_VALID", nullptr},
        {"limit done", "F2J1 Limit Calib Running", OdValue(13), "limit calib fsm state: ENC2_CALIB_DONE", nullptr},
        {"limit 16", "F2J1 Limit Calib Running", OdValue(16), "limit calib fsm state: Unknown State (16)", nullptr},
        {"up limit", "F2J1 Postion Up Limit", OdValue(1000), "position up limit: 1000", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Event and state start from neutral values for the button check.
        reply("HFSM Current Event", 0);
        // State 40 has no name and keeps the button on the running text, so an event case is
        // judged by its event alone. The neutral values go in before the case's own value, which
        // would otherwise be overwritten.
        if (std::string(c.entry) != "HFSM Current State") reply("HFSM Current State", 40);
        if (c.value)
            reply(c.entry, *c.value);
        else
            od_adapter->clear_value_by_name(c.entry);
        window->manager->refresh_calib_data();
        // The line break between the areas keeps the last line on the left from merging with the
        // first on the right. Splitting then compares whole lines, so an expected "12" would not
        // be met by "120".
        const QString both = left() + "\n" + right();
        EXPECT_TRUE(both.split('\n').contains(QString::fromUtf8(c.expect_line))) << both.toStdString();
        if (c.expect_button) {
            EXPECT_EQ(button_text(), c.expect_button);
        }
    }
    // An empty cogging state.
    window->manager->refresh_calib_data();
    // A joint value that was never received reads "--", while an empty main board value reads
    // "None".
    EXPECT_TRUE(right().split('\n').contains("cogging calib fsm state: --"));  // F2J2 never read
    EXPECT_TRUE(right().split('\n').contains("position down limit: --"));
    // Twelve lines on the left, four blocks on the right.
    EXPECT_EQ(left().split('\n', Qt::SkipEmptyParts).size(), 12);
    // A rule of 40 dashes closes each joint's block, so four rules mean four joints.
    EXPECT_EQ(right().count(QString(40, '-')), 4);
    EXPECT_TRUE(right().contains("joint name: F2J4"));
}

// Joint values that are not live read "--", and the areas turn grey while
// the hand does not answer and once the refresh stops (the disconnect stops
// it), whatever the cache still holds.
TEST_F(SelfCalibTest, ValuesThatAreNotLiveReadDashesInGrey) {
    add_main_board_entries();
    choose("F3");
    // Two joints get different values, so that one can go stale below while the other must stay
    // visible.
    reply("F3J1 Postion Up Limit", 1000);
    reply("F3J2 Postion Up Limit", 2000);
    window->manager->calib_enable = true;
    window->manager->refresh_calib_data();
    EXPECT_TRUE(right().split('\n').contains("position up limit: 1000"));
    EXPECT_TRUE(right().split('\n').contains("position up limit: 2000"));
    EXPECT_EQ(window->calib_text_right->styleSheet(), QString());

    // A joint reported disconnected.
    hand->finger(3).joint(2).general_single_update("connection_status", OdValue(false));
    window->manager->refresh_calib_data();
    EXPECT_TRUE(right().split('\n').contains("position up limit: 1000"));
    EXPECT_FALSE(right().contains("2000"));
    // One lost joint is marked by its dashes alone. Grey is kept for the case where the whole area
    // is out of date.
    EXPECT_EQ(window->calib_text_right->styleSheet(), QString());

    // A hand that does not answer.
    window->manager->answers_live = [] { return false; };
    window->manager->refresh_calib_data();
    EXPECT_FALSE(right().contains("1000"));
    // Four matches cover the joints of F3, including the two that never had a value.
    EXPECT_EQ(right().count("position up limit: --"), 4);
    for (QTextEdit* area : {window->calib_text_left, window->calib_text_right})
        EXPECT_TRUE(area->styleSheet().contains("#666"));

    // Answering again, then the refresh stops (as at a disconnect).
    window->manager->answers_live = [] { return true; };
    window->manager->refresh_calib_data();
    // The 1000 is back without a new reply, which shows that the cache kept it while the dashes
    // were on display.
    EXPECT_TRUE(right().contains("1000"));
    // No refresh call follows, so the stop itself has to redraw the areas; otherwise the last live
    // values would stay on screen.
    window->manager->stop_auto_refresh();
    EXPECT_FALSE(right().contains("1000"));
    EXPECT_EQ(right().count("position up limit: --"), 4);
    EXPECT_TRUE(window->calib_text_right->styleSheet().contains("#666"));
    EXPECT_EQ(button_text(), "start auto calib");
    window->resize(1000, 600);
    panel_test::save_screenshot(window.get(), "self_calib-stopped");
}

TEST_F(SelfCalibTest, ProgressFollowsAWholeScheduleInRange) {
    add_main_board_entries();
    window->manager->calib_enable = true;
    // The order matters, because a refused value is seen only against the bar before it: 140 and
    // -1 are out of range and leave the 40 standing. A fraction such as 2.5 sets the bar to 0, as
    // does an empty value, which is tried after 100 so that the drop shows.
    const std::pair<std::optional<OdValue>, int> steps[] = {{OdValue(40), 40}, {OdValue(140), 40},  {OdValue(-1), 40},
                                                            {OdValue(2.5), 0}, {OdValue(100), 100}, {std::nullopt, 0}};
    for (const auto& [value, bar] : steps) {
        if (value)
            reply("HFSM Proccess Schedule", *value);
        else
            od_adapter->clear_value_by_name("HFSM Proccess Schedule");
        window->manager->refresh_calib_data();
        EXPECT_EQ(window->progress_bar->value(), bar);
    }
}

TEST_F(SelfCalibTest, StateChangesAreLoggedOnce) {
    add_main_board_entries();
    window->manager->calib_enable = true;
    reply("HFSM Current State", 21);
    reply("HFSM Current Event", 1);
    // Five refreshes with the same state and event must give one line, since it is written on a
    // change and not at each tick.
    for (int i = 0; i < 5; ++i) window->manager->refresh_calib_data();
    EXPECT_EQ(log_count("hfsm current state: [STATE_ID_MOTOR_CALIB], hfsm current event: [EVT_STEP_NEXT]"), 1u);
    // The event alone changes. The state stays at 21, and the pair still counts as new and is
    // logged again.
    reply("HFSM Current Event", 2);
    window->manager->refresh_calib_data();
    EXPECT_EQ(log_count("hfsm current state: [STATE_ID_MOTOR_CALIB], hfsm current event: [EVT_STEP_ACK]"), 1u);
}

TEST_F(SelfCalibTest, ASecondClickWhileRunningOnlyResetsTheText) {
    add_main_board_entries();
    choose("F1");
    boxes.message_answers.push_back(QMessageBox::Yes);
    window->auto_calib_btn->click();
    // With the timer stopped, no tick can rewrite the button between a click and its check. The
    // calibration itself stays enabled.
    window->manager->refresh_timer->stop();  // ticks by hand from here
    window->manager->refresh_calib_data();
    EXPECT_EQ(button_text(), "auto calibing");
    // Forgets the first question, so that an empty list after the second click means nothing was
    // asked again.
    boxes.messages.clear();
    window->auto_calib_btn->click();
    EXPECT_EQ(button_text(), "start auto calib");
    EXPECT_TRUE(boxes.messages.empty());
    EXPECT_TRUE(window->manager->calib_enable);
    // The click changed the text but not the calibration, so the next refresh puts the running
    // text back.
    window->manager->refresh_calib_data();
    EXPECT_EQ(button_text(), "auto calibing");
    // State 27 ends the run as far as the button goes, so this time the start text comes from the
    // refresh and not from a click.
    reply("HFSM Current State", 27);
    window->manager->refresh_calib_data();
    EXPECT_EQ(button_text(), "start auto calib");
    EXPECT_TRUE(sent().empty());
}

TEST_F(SelfCalibTest, ClosingStopsTheRefreshAndShowingDoesNotRestartIt) {
    add_main_board_entries();
    choose("F1");
    boxes.message_answers.push_back(QMessageBox::Yes);
    window->show();
    window->auto_calib_btn->click();
    ASSERT_TRUE(window->manager->refresh_timer->isActive());
    window->close_btn->click();
    EXPECT_EQ(log_count("close calib panel"), 1u);
    EXPECT_EQ(log_count("stop auto refresh"), 1u);
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->manager->refresh_timer->isActive());
    // Kept to show that opening the window again neither clears nor redraws the left area.
    const QString before = left();
    window->show();
    EXPECT_FALSE(window->manager->calib_enable);
    EXPECT_FALSE(window->manager->refresh_timer->isActive());
    EXPECT_EQ(left(), before);
    // Escape closes it too.
    window->manager->start_auto_refresh();
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // sendEvent delivers the key directly and returns after it was handled, so no keyboard focus
    // is needed and the results can be checked at once. It does not take ownership, which is why
    // the event may live on the stack.
    QCoreApplication::sendEvent(window.get(), &escape);
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->manager->calib_enable);
}

TEST_F(SelfCalibTest, ClearAndCopy) {
    window->add_calib_info("first");
    window->add_calib_info("second");
    // Fills the other area, so that the copy below can be seen to take the left text only and the
    // clear to empty both.
    window->set_calib_content("right side", "right");
    EXPECT_EQ(left().toStdString(), "first\nsecond");
    window->copy_btn->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "first\nsecond");
    EXPECT_EQ(log_count("copy calib info content"), 1u);
    window->clear_btn->click();
    EXPECT_TRUE(left().isEmpty());
    EXPECT_TRUE(right().isEmpty());
    EXPECT_EQ(log_count("clear calib info content"), 1u);
}

TEST_F(SelfCalibTest, WindowLooks) {
    EXPECT_EQ(window->windowTitle().toStdString(), "Calib Panel");
    EXPECT_EQ(window->size(), QSize(1000, 600));
    EXPECT_FALSE(window->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(window->calib_text_left->placeholderText().toStdString(), "Left calib info will be shown here...");
    EXPECT_EQ(window->selected_finger_label->text().toStdString(), "Selected: None");
    EXPECT_EQ(window->finger_buttons.size(), 5u);
}

// A refresh during a limit calibration, as the saved picture shows it: the
// chosen finger, the board's state, event and joint, the progress and the
// running joint's step.
TEST_F(SelfCalibTest, ARefreshShowsTheBoardsStateAndTheRunningJointsStep) {
    add_main_board_entries();
    choose("F2");
    reply("HFSM Current State", 23);
    reply("HFSM Current Event", 1);
    reply("HFSM Proccess Schedule", 40);
    // Index 5 is F2J2, as 5 / 4 = 1 and 5 % 4 = 1. The next reply fills that same joint's entry,
    // so the left and right areas tell of one joint.
    reply("HFSM Current Joint Index", 5);
    reply("F2J2 Limit Calib Running", 7);
    window->manager->calib_enable = true;
    window->manager->refresh_calib_data();
    window->show();
    // The size is fixed before the picture is taken, because the picture is compared with exactly
    // 1000 by 600 pixels.
    panel_test::at_desktop_size(window.get(), QSize(1000, 600));
    const QImage picture(panel_test::save_screenshot(window.get(), "self_calib-refresh"));
    // An ASSERT, since the size check says nothing about a picture that was not written or could
    // not be read.
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.size(), QSize(1000, 600));
    EXPECT_EQ(window->selected_finger_label->text().toStdString(), "Selected: F2");
    EXPECT_EQ(button_text(), "auto calibing");
    EXPECT_EQ(window->progress_bar->value(), 40);
    const QStringList left_lines = left().split('\n');
    for (const char* line : {"hfsm current state: STATE_ID_LIMIT_CALIB", "hfsm current event: EVT_STEP_NEXT",
                             "hfsm current joint index: F2J2"}) {
        EXPECT_TRUE(left_lines.contains(QString::fromUtf8(line))) << line << "\n" << left().toStdString();
    }
    // The running joint's block on the right holds its step.
    const QString block = right().section(QString(40, '-'), 1, 1);
    // Sections count from 0 and the rule follows its block, so section 1 lies between the first
    // two rules and is the second joint, F2J2.
    EXPECT_TRUE(block.contains("joint name: F2J2")) << right().toStdString();
    EXPECT_TRUE(block.split('\n').contains("limit calib fsm state: ENC2_SAMPLE_CW")) << block.toStdString();
}

// The window takes the language current when it is built: its two group
// titles are language texts; every other text is its own fixed English one.
TEST_F(SelfCalibTest, GroupTitlesInTheLanguageItIsBuiltIn) {
    add_main_board_entries();
    reply("HFSM Current State", 23);
    reply("HFSM Current Event", 1);
    reply("HFSM Proccess Schedule", 40);
    reply("HFSM Current Joint Index", 5);
    auto& texts = global_config().language_formatter();
    // The language belongs to the global configuration and outlives this test, so it is remembered
    // here and put back at the end. The loop uses EXPECT throughout: a failed ASSERT would return
    // before that.
    const std::string before = texts.get_current_language();
    const struct {
        const char* language;
        const char* shot;
        QStringList groups;
    } cases[] = {
        {"zh_CN", "self_calib-refresh-zh", {"选择手指", "校准信息"}},
        {"en_US", "self_calib-refresh-en", {"Select finger", "Calibration info"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        // Has to precede the construction below, because the titles are taken when the window is
        // built and the fixture's own window already exists.
        texts.set_language(c.language);
        SelfCalibPanelUI built(client, hand);
        QStringList groups;
        // The titles are compared as an ordered list, so both the texts and the order in which the
        // groups are found must match.
        for (const auto* g : built.findChildren<QGroupBox*>()) groups << g->title();
        EXPECT_EQ(groups, c.groups);
        EXPECT_EQ(built.windowTitle(), "Calib Panel");
        EXPECT_EQ(built.auto_calib_btn->text(), "start auto calib");
        built.finger_buttons.at("F2")->click();
        EXPECT_EQ(built.selected_finger_label->text(), "Selected: F2");
        built.manager->calib_enable = true;
        built.manager->refresh_calib_data();
        // The joint comes from index 5 set above. The replies are stored with the hand and not in
        // a window, so each newly built window shows them.
        EXPECT_TRUE(built.calib_text_left->toPlainText().contains("hfsm current joint index: F2J2"));
        built.show();
        panel_test::at_desktop_size(&built, QSize(1000, 600));
        panel_test::save_screenshot(&built, c.shot);
        built.manager->calib_enable = false;
    }
    texts.set_language(before);
}

}  // namespace
