// The finger panel's slots: what each sends and verifies, their input checks
// and boxes, the slider's mapping onto the travel and soft limits and its
// steps from the joint's position, and the
// two stages of a joint's factory reset with scripted answers.
#include <QMessageBox>
#include <QPushButton>

#include "finger_panel_fixture.h"

namespace finger_test {
namespace {

using FingerPanelSlots = FingerPanelFixture;

// One row for the two input tests below. An accepted row gives the number expected on the wire,
// which need not be the typed one: "3.5" amperes is sent as 3500. The warning is compared only
// when sent is empty, so accepted rows can leave it null.
struct InputCase {
    const char* text;
    std::optional<std::int64_t> sent;  // none: refused with the warning
    const char* warning;
};

// Refusal has two stages, and the table fixes which one answers. Text that is not a plain decimal
// integer gets the "integer" warning; an integer outside 0 to 11 gets the range warning. A refused
// text must leave no write behind.
TEST_F(FingerPanelSlots, SineLevelIsAWholeNumberFromZeroToEleven) {
    // The twenty-digit number does not fit 64 bits, yet it must be reported as out of range and
    // not as a non-integer, so an overflow while parsing has to be told apart from bad characters.
    // A leading plus sign is accepted, while a hex prefix and digits outside ASCII are not.
    const std::vector<InputCase> cases = {
        {"7", 7, nullptr},
        {"0", 0, nullptr},
        {"+11", 11, nullptr},
        {"12", std::nullopt, "CSP Sin Level must be between 0 and 11"},
        {"-1", std::nullopt, "CSP Sin Level must be between 0 and 11"},
        {"99999999999999999999", std::nullopt, "CSP Sin Level must be between 0 and 11"},
        {"3.5", std::nullopt, "CSP Sin Level must be an integer"},
        {"abc", std::nullopt, "CSP Sin Level must be an integer"},
        {"", std::nullopt, "CSP Sin Level must be an integer"},
        {"1.5", std::nullopt, "CSP Sin Level must be an integer"},
        {"0x10", std::nullopt, "CSP Sin Level must be an integer"},
        {"\uff17", std::nullopt, "CSP Sin Level must be an integer"},  // a full-width 7
        {"nan", std::nullopt, "CSP Sin Level must be an integer"},
        {"inf", std::nullopt, "CSP Sin Level must be an integer"},
        {"-5", std::nullopt, "CSP Sin Level must be between 0 and 11"},
        {"70000", std::nullopt, "CSP Sin Level must be between 0 and 11"},
    };
    auto* h = panel->handler();
    for (const auto& c : cases) {
        // Emptied for each row, so that the size checks below count this row's boxes alone.
        boxes.messages.clear();
        h->on_sine_test("hand", "F2J3", c.text);
        if (c.sent) {
            EXPECT_TRUE(wrote({{"F2J3 CSP Sin Level", *c.sent}})) << c.text;
            EXPECT_TRUE(boxes.messages.empty()) << c.text;
            // Nothing answers the earlier rows, so their operation may still be pending under this
            // same id. The target check proves that the newer input has taken over: after "7" and
            // then "0" the target must be 0.
            const auto* op = operation("F2J3_sine_test");
            ASSERT_NE(op, nullptr) << c.text;
            EXPECT_TRUE(verify_values_equal(op->target_value, VerifyValue(*c.sent)));
            EXPECT_EQ(op->parameter_name, "CSP Sin Level");
            EXPECT_EQ(op->display_control_name, "sine_input");
            EXPECT_EQ(op->max_retries, 20);
            // The log carries the parsed number, so "+11" appears as 11. The effort limit below
            // logs the text as typed instead.
            EXPECT_TRUE(log->contains(fmt::format("sine test, dev_name: hand, joint_name: F2J3, value: {}", *c.sent)));
        } else {
            EXPECT_TRUE(wrote({})) << c.text;
            ASSERT_EQ(boxes.messages.size(), 1u) << c.text;
            EXPECT_EQ(boxes.messages[0].title, "Warning");
            EXPECT_EQ(boxes.messages[0].text, c.warning) << c.text;
        }
    }
}

// The range is checked in amperes and the write is made in milliamperes: ".5" becomes 500, and
// "3.51" is refused although 3510 would be a valid whole number. The words "nan" and "inf" must be
// refused as non-numbers, because a comparison with NaN is false on both sides and could slip
// through a range check.
TEST_F(FingerPanelSlots, EffortLimitInAmperesIsWrittenInWholeMilliamperes) {
    const std::vector<InputCase> cases = {
        {"3.5", 3500, nullptr},
        {"1.2345", 1234, nullptr},  // a fraction of a milliampere is cut off
        {"0", 0, nullptr},
        {".5", 500, nullptr},
        {"-0.1", std::nullopt, "Effort Limit must be between 0.0 and 3.5"},
        {"3.51", std::nullopt, "Effort Limit must be between 0.0 and 3.5"},
        {"nan", std::nullopt, "Effort Limit must be a number"},
        {"inf", std::nullopt, "Effort Limit must be a number"},
        {"abc", std::nullopt, "Effort Limit must be a number"},
        {"", std::nullopt, "Effort Limit must be a number"},
        {"0x10", std::nullopt, "Effort Limit must be a number"},
        {"\uff11", std::nullopt, "Effort Limit must be a number"},  // a full-width 1
        {"-5", std::nullopt, "Effort Limit must be between 0.0 and 3.5"},
        {"70000", std::nullopt, "Effort Limit must be between 0.0 and 3.5"},
        {"99999999999", std::nullopt, "Effort Limit must be between 0.0 and 3.5"},
    };
    auto* h = panel->handler();
    for (const auto& c : cases) {
        boxes.messages.clear();
        h->on_tl_iq_limit("hand", "F1J4", c.text);
        if (c.sent) {
            EXPECT_TRUE(wrote({{"F1J4 TL Iq Limit", *c.sent}})) << c.text;
            const auto* op = operation("F1J4_tl_iq_limit");
            ASSERT_NE(op, nullptr) << c.text;
            // The verification target is the scaled value, since the read-back is in milliamperes
            // too: for "1.2345" both the write and the target are 1234.
            EXPECT_TRUE(verify_values_equal(op->target_value, VerifyValue(*c.sent)));
            EXPECT_EQ(op->parameter_name, "TL Iq Limit");
            EXPECT_EQ(op->display_control_name, "iq_limit_input");
            EXPECT_TRUE(
                log->contains(fmt::format("effort limit, dev_name: hand, joint_name: F1J4, value: {}", c.text)));
        } else {
            EXPECT_TRUE(wrote({})) << c.text;
            ASSERT_EQ(boxes.messages.size(), 1u) << c.text;
            EXPECT_EQ(boxes.messages[0].title, "Warning");
            EXPECT_EQ(boxes.messages[0].text, c.warning) << c.text;
        }
    }
}

// The input shows read-back/target in milliamperes while the operation is pending. With 1.5 typed
// the target is 1500: a reply of 1200 gives "1200/1500" and keeps the verification going, and a
// reply of 1500 ends it.
TEST_F(FingerPanelSlots, VerificationShowsTheReadBackInTheInput) {
    panel->handler()->on_tl_iq_limit("hand", "F1J4", "1.5");
    reply("F1J4 TL Iq Limit", OdValue(1200));
    auto* input = w<QLineEdit>("F1J4", "iq_limit_input");
    EXPECT_TRUE(panel_test::wait_until([&] { return input->text() == "1200/1500"; }));
    reply("F1J4 TL Iq Limit", OdValue(1500));
    EXPECT_TRUE(panel_test::wait_until([&] { return operation("F1J4_tl_iq_limit") == nullptr; }));
    // Checked after the operation is gone, so the last matching read-back must be shown before or
    // as the verification ends, and not be left at 1200.
    EXPECT_EQ(input->text(), "1500/1500");
}

// The field cw replaces the lower end of the span and ccw the upper end; an empty one leaves the
// joint's own position limit in force. The field value is the slider's position in percent.
struct SliderCase {
    const char* name;
    int value;
    std::optional<std::int64_t> cw, ccw;
    std::int64_t sent;
};

// The target is low + value/100 * (high - low). At 33 on -1000..1000 that is -1000 + 0.33 * 2000 =
// -340. With cw at 200 the span is 200..1000, and its middle is 600.
TEST_F(FingerPanelSlots, SliderMapsOntoTheTravelOrTheSoftLimits) {
    // The ccw row uses 0 on purpose: a soft limit of zero is a set limit, not a missing one. The
    // span becomes -1000..0 and the middle -500; taking 0 as "not set" would send 0.
    const std::vector<SliderCase> cases = {
        {"middle", 50, std::nullopt, std::nullopt, 0},      {"cw_soft_limit", 50, 200, std::nullopt, 600},
        {"ccw_soft_limit_zero", 50, std::nullopt, 0, -500}, {"top", 100, std::nullopt, std::nullopt, 1000},
        {"bottom", 0, std::nullopt, std::nullopt, -1000},   {"third", 33, std::nullopt, std::nullopt, -340},
    };
    set("F3J2", "motor_status", OdValue(2));
    set("F3J2", "position_down_limit", OdValue(-1000));
    set("F3J2", "position_up_limit", OdValue(1000));
    auto* h = panel->handler();
    for (const auto& c : cases) {
        // The soft limits live in the handler and outlast a call, so a limit from the row before
        // would narrow this row's span.
        h->cw_limit.clear();
        h->ccw_limit.clear();
        if (c.cw) h->cw_limit["F3J2"] = *c.cw;
        if (c.ccw) h->ccw_limit["F3J2"] = *c.ccw;
        h->on_slider_changed("hand", "F3J2", c.value);
        EXPECT_TRUE(wrote({{"F3J2 Target Position", c.sent}})) << c.name;
    }
    // A slider move starts no operation at all, so a target is written once and is not sent again
    // by a retry.
    EXPECT_TRUE(operation("F3J2_slider") == nullptr && panel->manager()->callback_manager->running_count() == 0)
        << "the slider is not verified";
}

// Two conditions guard the write. A joint that does not run is passed over without the limit
// error; a running joint with an end of its span unknown logs that error. The counts add up over
// the test, so each one also shows that the calls before it logged nothing extra.
TEST_F(FingerPanelSlots, SliderSendsNothingUnlessTheJointRunsWithKnownLimits) {
    auto* h = panel->handler();
    set("F3J2", "position_down_limit", OdValue(-1000));
    set("F3J2", "position_up_limit", OdValue(1000));
    h->on_slider_changed("hand", "F3J2", 50);
    EXPECT_TRUE(wrote({})) << "not running";

    set("F4J1", "motor_status", OdValue(2));  // running, limits not read
    h->on_slider_changed("hand", "F4J1", 50);
    EXPECT_TRUE(wrote({}));
    EXPECT_EQ(log->count(LogLevel::Error, "position limit none"), 1);
    // A soft limit stands in for a limit not read; the other end is still missing.
    h->cw_limit["F4J1"] = 0;
    h->on_slider_changed("hand", "F4J1", 50);
    EXPECT_EQ(log->count(LogLevel::Error, "position limit none"), 2);
    // With both soft limits set the span is complete, 0..100, although the joint's own limits were
    // never stored. The middle is then 50.
    h->ccw_limit["F4J1"] = 100;
    h->on_slider_changed("hand", "F4J1", 50);
    EXPECT_TRUE(wrote({{"F4J1 Target Position", 50}}));
}

// One step goes from where the joint is, not from where the slider was:
// 1 % of the span (the soft limits where set), never past the span's end.
TEST_F(FingerPanelSlots, SliderStepMovesTheJointOneStepFromWhereItIs) {
    // The field at is the joint's position before the step, and direction is +1 or -1. A row
    // without sent expects no write at all, rather than a write of the unchanged position.
    struct Case {
        const char* name;
        std::int64_t at;
        int direction;
        std::optional<std::int64_t> cw, ccw;
        std::optional<std::int64_t> sent;  // none: nothing sent
    };
    // On -1000..1000 a step is 20. Position 190 lies at 59.5 %, which a slider of whole percents
    // cannot hold; stepping from a rounded 60 % would give 220 instead of 210. From 995 the sum
    // 1015 is cut to 1000. With an upper soft limit of 500 the span is 1500 and the step 15, so a
    // joint at 800 comes back to 785: it returns step by step and does not jump to 500.
    const Case cases[] = {
        {"up from 59.5 %", 190, 1, std::nullopt, std::nullopt, 210},
        {"down from 59.5 %", 190, -1, std::nullopt, std::nullopt, 170},
        {"down from the middle", 0, -1, std::nullopt, std::nullopt, -20},
        {"up short of the top", 995, 1, std::nullopt, std::nullopt, 1000},
        {"up at the top", 1000, 1, std::nullopt, std::nullopt, std::nullopt},
        {"down at the bottom", -1000, -1, std::nullopt, std::nullopt, std::nullopt},
        {"down from the top", 1000, -1, std::nullopt, std::nullopt, 980},
        {"within the soft limits", 300, 1, 0, 1000, 310},
        {"beyond the soft limit, further out", 800, 1, std::nullopt, 500, std::nullopt},
        {"beyond the soft limit, back in", 800, -1, std::nullopt, 500, 785},
    };
    set("F3J2", "motor_status", OdValue(2));
    set("F3J2", "position_down_limit", OdValue(-1000));
    set("F3J2", "position_up_limit", OdValue(1000));
    auto* h = panel->handler();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Soft limits change both the step size and the ends, so those of an earlier row must not
        // remain.
        h->cw_limit.clear();
        h->ccw_limit.clear();
        if (c.cw) h->cw_limit["F3J2"] = *c.cw;
        if (c.ccw) h->ccw_limit["F3J2"] = *c.ccw;
        set("F3J2", "motor_position", OdValue(c.at));
        h->on_slider_stepped("hand", "F3J2", c.direction);
        if (c.sent) {
            EXPECT_TRUE(wrote({{"F3J2 Target Position", *c.sent}}));
        } else {
            EXPECT_TRUE(wrote({}));
        }
    }
    // Not running, or limits not read: nothing.
    set("F3J2", "motor_status", OdValue(1));
    // This joint's limits are known and it merely stopped, so the step is dropped without an
    // error.
    h->on_slider_stepped("hand", "F3J2", 1);
    set("F4J1", "motor_status", OdValue(2));
    h->on_slider_stepped("hand", "F4J1", 1);
    EXPECT_TRUE(wrote({}));
    // The single error belongs to F4J1. The rows at the end of the span and the stopped joint sent
    // nothing either, but those are ordinary cases and must not be logged as missing limits.
    EXPECT_EQ(log->count(LogLevel::Error, "position limit none"), 1);
}

// Pressing the slider only checks the joint's state; the position is sent by the change handler.
// The count staying at one shows that the second press, on a running joint, opens no box, and the
// final check covers both presses.
TEST_F(FingerPanelSlots, SliderPressOnAJointThatDoesNotRunWarns) {
    auto* h = panel->handler();
    h->on_slider_clicked("hand", "F1J1");
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_EQ(boxes.messages[0].title, qt("warning"));
    EXPECT_EQ(boxes.messages[0].text, qt("motor_not_running"));
    set("F1J1", "motor_status", OdValue(2));
    h->on_slider_clicked("hand", "F1J1");
    EXPECT_EQ(boxes.messages.size(), 1u);
    EXPECT_TRUE(log->contains("slider clicked, dev_name: hand, joint_name: F1J1"));
    EXPECT_TRUE(wrote({}));
}

// Control Word 1 enables and 5 disables. Which one a press sends follows from an offer kept by the
// panel, neither from the joint's state in the model nor from the caption: a status pass sets the
// offer, and a relabel puts it back to enable.
TEST_F(FingerPanelSlots, EnableButtonOffersWhatTheLastStatusPassShowed) {
    auto* h = panel->handler();
    auto* button = w<QAbstractButton>("F5J1", "enable");
    h->on_motor_enable_disable_switch("hand", "F5J1");
    EXPECT_TRUE(wrote({{"F5J1 Control Word", 1}}));
    ASSERT_NE(operation("F5J1_enable"), nullptr);

    // Running at the last status pass: a press disables, whatever else
    // writes the caption meanwhile.
    set("F5J1", "connection_status", OdValue(1));
    set("F5J1", "motor_status", OdValue(2));
    // Storing the running state in the model is not enough; the button changes its offer only when
    // this pass reads it.
    panel->manager()->update_all_status();
    EXPECT_EQ(button->text(), qt("motor_disable"));
    // The "?" matches neither caption, so a handler that compared texts would have to guess here.
    // The result must be 5 for all three.
    for (const QString& caption : {qt("motor_disable"), qt("motor_enable"), QStringLiteral("?")}) {
        button->setText(caption);
        h->on_motor_enable_disable_switch("hand", "F5J1");
        EXPECT_TRUE(wrote({{"F5J1 Control Word", 5}})) << caption.toStdString();
        ASSERT_NE(operation("F5J1_disable"), nullptr);
    }

    // The language switch relabels the running joint's button "enable": a
    // press then does what it says, until the next status pass offers to
    // disable again.
    panel->relabel_after_language_switch();
    // The model still says the joint runs; only the offer has changed. That is why the next press
    // writes 1 to a running joint.
    EXPECT_EQ(button->text(), qt("motor_enable"));
    h->on_motor_enable_disable_switch("hand", "F5J1");
    EXPECT_TRUE(wrote({{"F5J1 Control Word", 1}}));
    panel->manager()->update_all_status();
    EXPECT_EQ(button->text(), qt("motor_disable"));
    h->on_motor_enable_disable_switch("hand", "F5J1");
    EXPECT_TRUE(wrote({{"F5J1 Control Word", 5}}));

    // Stopped again: the next press enables.
    set("F5J1", "motor_status", OdValue(1));
    panel->manager()->update_all_status();
    EXPECT_EQ(button->text(), qt("motor_enable"));
    h->on_motor_enable_disable_switch("hand", "F5J1");
    EXPECT_TRUE(wrote({{"F5J1 Control Word", 1}}));
}

// Press and release use one operation id per joint, so starting the release's verification drops
// that of the press. A press check left alive would still compare the entry with 1 after the 0 had
// gone out.
TEST_F(FingerPanelSlots, OpenLoopReleaseReplacesThePressVerification) {
    auto* h = panel->handler();
    h->on_openloop_cw_pressed("hand", "F2J2");
    h->on_openloop_released("hand", "F2J2");
    EXPECT_TRUE(wrote({{"F2J2 Openloop Control", 1}, {"F2J2 Openloop Control", 0}}));
    const auto* op = operation("F2J2_openloop_drag");
    ASSERT_NE(op, nullptr);
    EXPECT_TRUE(verify_values_equal(op->target_value, VerifyValue(std::int64_t{0})));
    // One running operation, not two: the press left none under another id.
    EXPECT_EQ(panel->manager()->callback_manager->running_count(), 1u);
    h->on_openloop_ccw_pressed("hand", "F2J2");
    EXPECT_TRUE(wrote({{"F2J2 Openloop Control", 2}}));
    EXPECT_TRUE(log->contains("openloop ccw pressed, dev_name: hand, joint_name: F2J2"));
    EXPECT_TRUE(log->contains("openloop released, dev_name: hand, joint_name: F2J2"));
}

// Setting and resetting the origin write to the same entry, 1 to set and 2 to reset, but are
// verified under separate ids. Neither may write before the user answers Yes, and No is the
// default button, so a stray Enter changes nothing.
TEST_F(FingerPanelSlots, OriginCommandsAskFirst) {
    auto* h = panel->handler();
    h->on_motor_set_origin_control("hand", "F1J3");  // no answer scripted: No, the default
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_EQ(boxes.messages[0].title, qt("confirm_origin_control"));
    EXPECT_EQ(boxes.messages[0].text, qt("confirm_set_origin_control"));
    EXPECT_EQ(boxes.messages[0].default_button, QMessageBox::No);
    EXPECT_TRUE(wrote({}));

    // One answer for each of the two questions that follow.
    boxes.message_answers = {QMessageBox::Yes, QMessageBox::Yes};
    h->on_motor_set_origin_control("hand", "F1J3");
    EXPECT_TRUE(wrote({{"F1J3 Set Origin Control", 1}}));
    ASSERT_NE(operation("F1J3_set_origin_control"), nullptr);
    h->on_motor_reset_origin_control("hand", "F1J3");
    EXPECT_EQ(boxes.messages.back().text, qt("confirm_reset_origin_control"));
    EXPECT_TRUE(wrote({{"F1J3 Set Origin Control", 2}}));
    const auto* op = operation("F1J3_reset_origin_control");
    ASSERT_NE(op, nullptr);
    EXPECT_TRUE(verify_values_equal(op->target_value, VerifyValue(std::int64_t{2})));
}

// Each command writes a single 1 and starts no operation, so there is no read-back to wait for and
// no retry that could trigger the reset again.
TEST_F(FingerPanelSlots, ResetErrorAndSoftResetAreSentOnceWithoutVerification) {
    auto* h = panel->handler();
    h->on_motor_reset_errorcode("hand", "F4J4");
    h->on_motor_soft_reset("hand", "F4J4");
    EXPECT_TRUE(wrote({{"F4J4 Reset Error", 1}, {"F4J4 Soft Reset", 1}}));
    EXPECT_EQ(panel->manager()->callback_manager->running_count(), 0u);
    EXPECT_TRUE(log->contains("motor reset errorcode, dev_name: hand, joint_name: F4J4"));
    EXPECT_TRUE(log->contains("motor soft reset, dev_name: hand, joint_name: F4J4"));
}

// Clicks the button of the factory-reset box with the text of `key`, or
// closes the box without a choice.
std::function<int(QDialog&)> click(std::optional<std::string> key, bool* verification_ended,
                                   FingerPanelFixture* fixture) {
    // The lambda runs later, when the box opens, so it holds its own copy of the key. The flag and
    // the fixture are held by pointer and must live until then; the test waits for the box before
    // its row ends.
    return [key, verification_ended, fixture](QDialog& dialog) {
        *verification_ended = fixture->operation("F2J4_factory_reset") == nullptr;
        // The cast to a reference throws if the dialog is not a message box, so another kind of
        // dialog cannot pass unnoticed.
        auto& box = dynamic_cast<QMessageBox&>(dialog);
        EXPECT_EQ(box.text(), qt("confirm_restore_factory_settings_message") + ": F2J4");
        EXPECT_EQ(box.informativeText(), qt("choose_operation"));
        const auto buttons = box.buttons();
        EXPECT_EQ(buttons.size(), 3);
        EXPECT_EQ(box.defaultButton()->text(), qt("button_cancel"));
        if (!key) return static_cast<int>(QDialog::Rejected);
        for (auto* b : buttons)
            if (b->text() == qt(*key)) b->click();
        // The same 0 is returned whichever button was clicked, so this number cannot tell the
        // choices apart; the click itself carries the choice.
        return 0;
    };
}

// An empty button means the box is closed without a click. An empty second_stage means that
// nothing more is written after the first 0.
struct ResetCase {
    const char* name;
    std::optional<std::string> button;
    std::optional<std::int64_t> second_stage;
};

// Both stages write to the same entry and are verified under the same id, one after the other. The
// reply of 0 confirms the first stage, which opens the box; the button chosen there decides the
// second value, 1 or 5, or ends the reset.
TEST_F(FingerPanelSlots, FactoryResetWritesZeroThenAsksForTheSecondStage) {
    const std::vector<ResetCase> cases = {
        {"part_params", "button_reset_part_params_only", 1},
        {"save_user_parameters", "button_save_user_parameters", 5},
        {"cancel", "button_cancel", std::nullopt},
        {"closed", std::nullopt, std::nullopt},
    };
    auto* h = panel->handler();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The wait below ends as soon as a title is present, so one left from the row before would
        // end it before this row's box had opened.
        boxes.dialog_titles.clear();
        // The cancelled and closed rows expect the same message; without this the closed row could
        // pass on the line logged by the row before it.
        log->clear();
        bool verification_ended = false;
        // Queued before the handler runs, because the box opens by itself from the event loop once
        // the reply is in.
        boxes.dialog_answers.push_back(click(c.button, &verification_ended, this));

        h->on_motor_factory_reset("hand", "F2J4");
        EXPECT_TRUE(wrote({{"F2J4 User Config Init", 0}}));
        const auto* first = operation("F2J4_factory_reset");
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->max_retries, 10);
        // The first stage must call back on success, since that callback is what leads to the box.
        EXPECT_TRUE(first->callback_enable);
        EXPECT_TRUE(log->contains("motor factory reset, dev_name: hand, joint_name: F2J4"));

        reply("F2J4 User Config Init", OdValue(0));
        ASSERT_TRUE(panel_test::wait_until([&] { return !boxes.dialog_titles.empty(); }));
        EXPECT_EQ(boxes.dialog_titles[0], qt("confirm_restore_factory_settings"));
        EXPECT_TRUE(verification_ended) << "the box opens after the first stage's verification ended";

        if (c.second_stage) {
            EXPECT_TRUE(wrote({{"F2J4 User Config Init", *c.second_stage}}));
            const auto* second = operation("F2J4_factory_reset");
            ASSERT_NE(second, nullptr);
            EXPECT_TRUE(verify_values_equal(second->target_value, VerifyValue(*c.second_stage)));
            EXPECT_EQ(second->max_retries, 10);
            // The callback is off for the second stage. With it on, confirming the 1 or 5 would
            // open the box again and the reset would go round in circles.
            EXPECT_FALSE(second->callback_enable);
            // This text is logged for both second-stage choices, so it also appears when the user
            // parameters button was clicked.
            EXPECT_TRUE(log->contains("reset_part_params motor factory reset, dev_name: hand, joint_name: F2J4"));
            reply("F2J4 User Config Init", OdValue(*c.second_stage));
            EXPECT_TRUE(panel_test::wait_until([&] { return operation("F2J4_factory_reset") == nullptr; }));
            EXPECT_EQ(boxes.dialog_titles.size(), 1u) << "the second stage asks nothing more";
        } else {
            EXPECT_TRUE(wrote({})) << "the 0 of the first stage stays";
            EXPECT_EQ(operation("F2J4_factory_reset"), nullptr);
            EXPECT_TRUE(log->contains("motor factory reset cancelled, dev_name: hand, joint_name: F2J4"));
        }
    }
}

// Calls the success callback directly, with no write or verification before it. The box must wait
// for the event loop, so that it does not open inside the check that is still ending the
// operation. No answer is scripted here, and that counts as a cancel.
TEST_F(FingerPanelSlots, FactoryResetChoiceIsAskedOutsideTheVerificationCheck) {
    auto* h = panel->handler();
    h->on_motor_factory_reset_success_callback("hand", "F1J1");
    EXPECT_TRUE(boxes.dialog_titles.empty()) << "the callback returns before the box opens";
    EXPECT_TRUE(panel_test::wait_until([&] { return !boxes.dialog_titles.empty(); }));
    EXPECT_TRUE(log->contains("motor factory reset cancelled, dev_name: hand, joint_name: F1J1"));
}

// Emits the panel's signals instead of calling the handler, so a missing or crossed connection
// shows up as a missing or wrong write. The joint runs with limits 0..1000 because the slider
// would otherwise send nothing, and the two Yes answers let the origin commands through.
TEST_F(FingerPanelSlots, EveryPanelSignalReachesItsSlot) {
    boxes.message_answers = {QMessageBox::Yes, QMessageBox::Yes};
    set("F1J1", "motor_status", OdValue(2));
    set("F1J1", "position_down_limit", OdValue(0));
    set("F1J1", "position_up_limit", OdValue(1000));
    // Writes 1 although the model says the joint runs: no status pass has followed, so the button
    // still offers to enable.
    emit panel->motor_enable("hand", "F1J1");
    emit panel->motor_reset_errorcode("hand", "F1J1");
    emit panel->motor_soft_reset("hand", "F1J1");
    emit panel->motor_factory_reset("hand", "F1J1");
    emit panel->motor_set_origin_control("hand", "F1J1");
    emit panel->motor_reset_origin_control("hand", "F1J1");
    emit panel->slider_changed("hand", "F1J1", 10);
    emit panel->sine_test("hand", "F1J1", "3");
    emit panel->tl_iq_limit("hand", "F1J1", "1");
    emit panel->openloop_cw_pressed("hand", "F1J1");
    emit panel->openloop_cw_released("hand", "F1J1");
    emit panel->openloop_ccw_pressed("hand", "F1J1");
    emit panel->openloop_ccw_released("hand", "F1J1");
    // The writes are expected in the order of the signals. Slider 10 on 0..1000 gives 100, and 1
    // ampere gives 1000.
    EXPECT_TRUE(wrote({{"F1J1 Control Word", 1},
                       {"F1J1 Reset Error", 1},
                       {"F1J1 Soft Reset", 1},
                       {"F1J1 User Config Init", 0},
                       {"F1J1 Set Origin Control", 1},
                       {"F1J1 Set Origin Control", 2},
                       {"F1J1 Target Position", 100},
                       {"F1J1 CSP Sin Level", 3},
                       {"F1J1 TL Iq Limit", 1000},
                       {"F1J1 Openloop Control", 1},
                       {"F1J1 Openloop Control", 0},
                       {"F1J1 Openloop Control", 2},
                       {"F1J1 Openloop Control", 0}}));
    set("F1J1", "motor_status", OdValue(1));
    // A press on the slider writes nothing, so it is checked through its warning box, which needs
    // the joint stopped first.
    emit panel->slider_clicked("hand", "F1J1");
    EXPECT_EQ(boxes.messages.back().text, qt("motor_not_running"));
}

}  // namespace
}  // namespace finger_test
