// The write-verification manager, driven by Qt's event loop (a check every
// 10 ms) over a cache that the tests fill as replies would. Check numbers are
// counted by the manager itself, so the tests do not depend on wall-clock
// timing: a re-send is seen when the manager takes the panel's controller, a
// failure when its first log line is written.
//
// A write is confirmed only by a reply that arrived after the operation
// started. Where the edge cases below start from a value already cached, the
// test stores it after the start, as the next status poll would; with only an
// older value the confirmation comes one poll later (see the stale-value
// tests).
#include "test_panels.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <set>

#include <fmt/format.h>

using namespace ops_test;

// Qt's font set-up for the display fields keeps fontconfig's cache to the end
// of the process; that is fontconfig's, not ours.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace {

constexpr int kStateRun = 2;
constexpr int kStateReady = 1;

// Runs the event loop until the condition holds or the time-out passes.
bool spin_until(const std::function<bool()>& done, int timeout_ms = 10000) {
    QTimer wake;  // keeps WaitForMoreEvents from sleeping past the time-out
    wake.start(5);
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Runs what is already posted to the event loop (queued calls included),
// without waiting for timers.
void run_posted_events() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

class VerificationTest : public ::testing::Test {
protected:
    void SetUp() override {
        qt_app();
        log = install_recording_logger();
        hand = std::make_unique<HandContext>();
        finger = std::make_unique<TestFingerPanel>(*hand);
        axis = std::make_unique<TestAxisPanel>(*hand, *finger);
        top = std::make_unique<TestTopPanel>(*hand, *axis);
        hand->hub.drain_sdo();
    }

    void TearDown() override { log->set_on_line(nullptr); }

    // Records the check at which `panel`'s manager takes the controller for a
    // re-send of the operation `id`, and the check at which it reports the
    // operation's failure.
    void watch(TestPanelBase& panel, UniversalCallbackManager& manager,
               const UniversalCallbackManager::OperationId& id) {
        panel.on_controller = [this, &manager, id] {
            if (const auto* op = manager.operation(id)) resend_checks.push_back(op->check_count);
        };
        log->set_on_line([this, &manager, id](const LogLine& line) {
            if (line.message.rfind("operation failure, operation_id: ", 0) == 0)
                if (const auto* op = manager.operation(id)) failure_check = op->check_count;
        });
    }

    static std::vector<int> every_fifth_check(int count) {
        std::vector<int> v;
        for (int i = 1; i <= count; ++i) v.push_back(5 * i);
        return v;
    }

    std::shared_ptr<RecordingLogger> log;
    std::unique_ptr<HandContext> hand;
    std::unique_ptr<TestFingerPanel> finger;
    std::unique_ptr<TestAxisPanel> axis;
    std::unique_ptr<TestTopPanel> top;
    std::vector<int> resend_checks;
    int failure_check = 0;
};

TEST_F(VerificationTest, EnableSucceedsAtTheFirstCheckOnAFreshRunState) {
    auto& m = finger->manager;
    watch(*finger, m, "F1J1_enable");
    m.start_operation("enable", {.joint_name = "F1J1"});
    hand->reply("F1J1 FSM State", kStateRun);  // the status sweep's reply
    ASSERT_NE(m.operation("F1J1_enable"), nullptr);
    int last_seen = -1;
    ASSERT_TRUE(spin_until([&] {
        if (const auto* op = m.operation("F1J1_enable")) last_seen = op->check_count;
        return m.running_count() == 0;
    }));
    EXPECT_EQ(last_seen, 0);  // ended by its first check
    EXPECT_TRUE(resend_checks.empty());
    EXPECT_TRUE(hand->hub.drain_sdo().empty());
}

TEST_F(VerificationTest, AClosedCheckGateHoldsTheChecksUntilItOpens) {
    auto& m = finger->manager;
    watch(*finger, m, "F1J1_enable");
    int asked = 0;
    bool open = false;
    m.set_check_gate([&](const UniversalCallbackManager::OperationId& id, const auto&) {
        EXPECT_EQ(id, UniversalCallbackManager::OperationId("F1J1_enable"));
        ++asked;
        return open;
    });
    m.start_operation("enable", {.joint_name = "F1J1"});
    // More ticks than the retry limit has checks: none of them is a check.
    ASSERT_TRUE(spin_until([&] { return asked >= 30; }));
    EXPECT_EQ(m.operation("F1J1_enable")->check_count, 0);
    EXPECT_TRUE(resend_checks.empty());
    EXPECT_TRUE(hand->hub.drain_sdo().empty());

    hand->reply("F1J1 FSM State", kStateRun);
    open = true;
    ASSERT_TRUE(spin_until([&] { return m.running_count() == 0; }));
    EXPECT_TRUE(resend_checks.empty());
    EXPECT_EQ(failure_check, 0);
    m.set_check_gate(nullptr);
}

TEST_F(VerificationTest, AStaleRunStateConfirmsNothingUntilANewReply) {
    auto& m = finger->manager;
    hand->reply("F1J1 FSM State", kStateRun);  // cached before the operation started
    watch(*finger, m, "F1J1_enable");
    m.start_operation("enable", {.joint_name = "F1J1"});
    ASSERT_TRUE(spin_until([&] { return m.operation("F1J1_enable")->check_count >= 1; }));
    EXPECT_EQ(resend_checks, std::vector<int>{1});  // not confirmed: re-sent at once
    hand->reply("F1J1 FSM State", kStateRun);       // one poll later
    ASSERT_TRUE(spin_until([&] { return m.running_count() == 0; }));
    EXPECT_EQ(resend_checks, std::vector<int>{1});
    EXPECT_EQ(hex(hand->hub.next_sdo()), hex(write_u16_request(0x2040, 0, 1)));
}

TEST_F(VerificationTest, EnableOnSelectedJointsResendsToAllAndFailsAtThe21stCheck) {
    auto& m = axis->manager;
    axis->selected_axes = {{"thumb", "axis1"}, {"index", "axis2"}, {"pinky", "axis4"}};
    watch(*axis, m, "multi_enable");
    m.start_operation("enable", {.selected_axes = axis->selected_axes});
    hand->reply("F1J1 FSM State", kStateRun);
    hand->reply("F2J2 FSM State", kStateReady);  // this one never starts
    hand->reply("F5J4 FSM State", kStateRun);
    ASSERT_TRUE(spin_until([&] { return m.running_count() == 0; }));

    std::vector<int> every_check;
    for (int i = 1; i <= 20; ++i) every_check.push_back(i);
    EXPECT_EQ(resend_checks, every_check);
    EXPECT_EQ(failure_check, 21);
    EXPECT_EQ(log->count(LogLevel::Info, "operation failure, operation_id: multi_enable"), 1);
    EXPECT_EQ(log->count(LogLevel::Error, "Operation enable failed for ['F2J2']"), 1);

    const auto sent = hand->hub.drain_sdo();
    ASSERT_EQ(sent.size(), 60u);  // 20 re-sends to 3 joints, in the list's order
    for (std::size_t i = 0; i < sent.size(); i += 3) {
        EXPECT_EQ(hex(sent[i]), hex(write_u16_request(0x2040, 0, 1)));
        EXPECT_EQ(hex(sent[i + 1]), hex(write_u16_request(0x2940, 0, 1)));
        EXPECT_EQ(hex(sent[i + 2]), hex(write_u16_request(0x4340, 0, 1)));
    }
}

TEST_F(VerificationTest, ParameterResendsEveryFifthCheckAndFailsAt105) {
    auto& m = finger->manager;
    hand->reply("F1J1 TL Iq Limit", 300);
    watch(*finger, m, "F1J1_tl_iq_limit");
    m.start_operation("tl_iq_limit", {.joint_name = "F1J1",
                                      .target_value = VerifyValue(std::int64_t{500}),
                                      .parameter_name = "TL Iq Limit",
                                      .display_control_name = "iq_limit_input"});
    hand->reply("F1J1 TL Iq Limit", 300);
    ASSERT_TRUE(spin_until([&] { return m.running_count() == 0; }));

    EXPECT_EQ(resend_checks, every_fifth_check(20));
    EXPECT_EQ(failure_check, 105);
    EXPECT_EQ(log->count(LogLevel::Error, "Operation tl_iq_limit failed for F1J1"), 1);
    EXPECT_EQ(finger->finger_controls.at("F1J1_iq_limit_input")->text().toStdString(), "300/500");
    const auto sent = hand->hub.drain_sdo();
    ASSERT_EQ(sent.size(), 20u);
    for (const auto& d : sent) EXPECT_EQ(hex(d), hex(write_u16_request(0x2007, 2, 500)));
}

TEST_F(VerificationTest, ParameterSucceedsAtTheCheckAfterAReplyStoresTheTarget) {
    auto& m = finger->manager;
    watch(*finger, m, "F1J1_tl_iq_limit");
    m.start_operation("tl_iq_limit", {.joint_name = "F1J1",
                                      .target_value = VerifyValue(std::int64_t{500}),
                                      .parameter_name = "TL Iq Limit",
                                      .display_control_name = "iq_limit_input"});
    hand->reply("F1J1 TL Iq Limit", 300);
    ASSERT_TRUE(spin_until([&] { return m.operation("F1J1_tl_iq_limit")->check_count >= 7; }));
    hand->reply("F1J1 TL Iq Limit", 500);
    const int at_reply = m.operation("F1J1_tl_iq_limit")->check_count;
    int last_seen = at_reply;
    ASSERT_TRUE(spin_until([&] {
        if (const auto* op = m.operation("F1J1_tl_iq_limit")) last_seen = op->check_count;
        return m.running_count() == 0;
    }));
    EXPECT_EQ(last_seen, at_reply);  // the very next check matched
    EXPECT_EQ(resend_checks, std::vector<int>{5});
    EXPECT_EQ(finger->finger_controls.at("F1J1_iq_limit_input")->text().toStdString(), "500/500");
}

TEST_F(VerificationTest, OpenLoopDragReleaseIsNotConfirmedByTheOldZero) {
    // A quick press and release: the cache still holds the 0 read before the
    // press; the release write of 0 may be lost, so only a new reply counts.
    auto& m = finger->manager;
    hand->reply("F1J1 Openloop Control", 0);
    watch(*finger, m, "F1J1_openloop_drag");
    m.start_operation(
        "openloop_drag",
        {.joint_name = "F1J1", .target_value = VerifyValue(std::int64_t{0}), .parameter_name = "Openloop Control"});
    ASSERT_TRUE(spin_until([&] { return m.operation("F1J1_openloop_drag")->check_count >= 12; }));
    EXPECT_EQ(resend_checks, (std::vector<int>{5, 10}));  // re-sent while unconfirmed
    hand->reply("F1J1 Openloop Control", 0);
    ASSERT_TRUE(spin_until([&] { return m.running_count() == 0; }));
    EXPECT_EQ(resend_checks, (std::vector<int>{5, 10}));
    const auto sent = hand->hub.drain_sdo();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(hex(sent[0]), hex(write_u16_request(0x200D, 5, 0)));
}

TEST_F(VerificationTest, ClearedAndRefilledEntryNeedsAReplyAfterTheStart) {
    // A disconnect empties the cache but the entry's reply count stays, so a
    // value stored before the start still cannot confirm after a clear.
    auto& m = finger->manager;
    hand->reply("F1J1 TL Iq Limit", 500);
    m.start_operation(
        "tl_iq_limit",
        {.joint_name = "F1J1", .target_value = VerifyValue(std::int64_t{500}), .parameter_name = "TL Iq Limit"});
    hand->adapter->clear();
    // Three checks without a confirmation.
    spin_until([&] {
        const auto* op = m.operation("F1J1_tl_iq_limit");
        return !op || op->check_count >= 3;
    });
    ASSERT_NE(m.operation("F1J1_tl_iq_limit"), nullptr);
    hand->reply("F1J1 TL Iq Limit", 500);
    EXPECT_TRUE(spin_until([&] { return m.running_count() == 0; }));
}

TEST_F(VerificationTest, SoftResetOnAllJointsWithoutTargetSucceedsAtOnce) {
    auto& m = top->manager;
    watch(*top, m, "multi_soft_reset");
    m.start_operation("soft_reset", {.parameter_name = "Soft Reset", .selected_axes = TestTopPanel::all_joints()});
    int last_seen = -1;
    ASSERT_TRUE(spin_until([&] {
        if (const auto* op = m.operation("multi_soft_reset")) last_seen = op->check_count;
        return m.running_count() == 0;
    }));
    EXPECT_EQ(last_seen, 0);
    EXPECT_TRUE(resend_checks.empty());
}

// The zero set point and the soft-reset switch are read by no poll, so the
// cache holds nothing of the hand's for them (at most what the object field
// read once): their operation ends at its first check whatever the cache
// holds, sends nothing again and says that nothing was read back.
TEST_F(VerificationTest, RowsThatReadNothingBackEndAtTheFirstCheckUnverified) {
    const struct {
        const char* type;
        const char* entry;
    } cases[] = {{"pos_reset", "Target Position"}, {"soft_reset", "Soft Reset"}};
    auto& m = top->manager;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        for (const auto& axis : TestTopPanel::all_joints())
            hand->reply(joint_key_of(axis) + " " + c.entry, OdValue(std::int64_t{7}));
        resend_checks.clear();
        const std::string id = std::string("multi_") + c.type;
        watch(*top, m, id);
        m.start_operation(c.type, {.parameter_name = c.entry, .selected_axes = TestTopPanel::all_joints()});
        int last_seen = -1;
        ASSERT_TRUE(spin_until([&] {
            if (const auto* op = m.operation(id)) last_seen = op->check_count;
            return m.running_count() == 0;
        }));
        EXPECT_EQ(last_seen, 0);  // ended by its first check
        EXPECT_TRUE(resend_checks.empty());
        EXPECT_TRUE(hand->hub.drain_sdo().empty());
        EXPECT_EQ(log->count(LogLevel::Info, fmt::format("operation {} ended unverified: nothing was read back ({} is "
                                                         "read by no poll)",
                                                         id, c.entry)),
                  1);
        EXPECT_EQ(log->count(LogLevel::Error, fmt::format("Operation {} failed for []", c.type)), 0);
    }
}

TEST_F(VerificationTest, MainBoardOperationIsVerifiedButNeverResent) {
    auto& m = top->manager;
    hand->reply("PDO Enable", 0);
    watch(*top, m, std::nullopt);
    m.start_operation("pdo_enable", {.target_value = VerifyValue(std::int64_t{1}),
                                     .max_retries = 10,
                                     .parameter_name = "PDO Enable",
                                     .spinal_oper = true});
    ASSERT_TRUE(spin_until([&] { return m.running_count() == 0; }));
    EXPECT_TRUE(resend_checks.empty());  // its type has no command
    EXPECT_EQ(failure_check, 55);
    EXPECT_EQ(log->count(LogLevel::Info, "operation failure, operation_id: None"), 1);
    EXPECT_EQ(log->count(LogLevel::Error, "Operation pdo_enable failed for PDO Enable"), 1);
    EXPECT_TRUE(hand->hub.drain_sdo().empty());
}

TEST_F(VerificationTest, MainBoardOperationsShareOneSlot) {
    auto& m = top->manager;
    m.start_operation(
        "pdo_enable",
        {.target_value = VerifyValue(std::int64_t{1}), .parameter_name = "PDO Enable", .spinal_oper = true});
    m.start_operation(
        "sdo_fast_response",
        {.target_value = VerifyValue(std::int64_t{1}), .parameter_name = "SDO Fast Response", .spinal_oper = true});
    EXPECT_EQ(m.running_count(), 1u);
    ASSERT_NE(m.operation(std::nullopt), nullptr);
    EXPECT_EQ(m.operation(std::nullopt)->type, "sdo_fast_response");
    m.stop_all_operations();
    EXPECT_EQ(m.running_count(), 0u);
}

TEST_F(VerificationTest, SameIdReplacesOtherJointRunsBeside) {
    auto& m = finger->manager;
    const OperationOptions reset{.joint_name = "F1J1",
                                 .target_value = VerifyValue(std::int64_t{0}),
                                 .max_retries = 10,
                                 .parameter_name = "User Config Init"};
    m.start_operation("factory_reset", reset);
    ASSERT_TRUE(spin_until([&] { return m.operation("F1J1_factory_reset")->check_count > 0; }));
    OperationOptions again = reset;
    again.target_value = VerifyValue(std::int64_t{5});
    m.start_operation("factory_reset", again);
    EXPECT_EQ(m.running_count(), 1u);
    EXPECT_EQ(m.operation("F1J1_factory_reset")->check_count, 0);  // a new operation
    EXPECT_TRUE(verify_values_equal(m.operation("F1J1_factory_reset")->target_value, VerifyValue(std::int64_t{5})));
    OperationOptions other = reset;
    other.joint_name = "F1J2";
    m.start_operation("factory_reset", other);
    EXPECT_EQ(m.running_count(), 2u);
    m.stop_operation("F1J2_factory_reset");
    m.stop_operation("no_such_id");
    EXPECT_EQ(m.running_count(), 1u);
    ASSERT_NE(m.operation("F1J1_factory_reset"), nullptr);
}

// A newer write to a joint's entry takes that joint from an older operation:
// the older one's re-sends would otherwise undo it. Other joints and other
// entries stay with the older operation.
TEST_F(VerificationTest, NewerWriteToAnEntryTakesItsJointsFromAnOlderOperation) {
    auto& m = axis->manager;
    using Axes = std::vector<SelectedAxis>;
    const Axes both = {{"thumb", "axis1"}, {"index", "axis2"}};
    const OperationOptions on_both{.selected_axes = both};
    const auto mode = [&](std::int64_t v, std::optional<Axes> axes, std::optional<std::string> joint = {}) {
        return OperationOptions{.joint_name = joint,
                                .target_value = VerifyValue(v),
                                .parameter_name = "Mode Select",
                                .selected_axes = axes};
    };
    const struct {
        const char* what;
        std::string older_type;
        OperationOptions older;
        std::string later_type;
        OperationOptions later;
        std::optional<Axes> left;  // the older operation's joints afterwards; none: it ended
    } cases[] = {
        {"disable of both ends the enable", "enable", on_both, "disable", on_both, std::nullopt},
        {"disable of one keeps the other",
         "enable",
         on_both,
         "disable",
         {.joint_name = "F1J1"},
         Axes{{"index", "axis2"}}},
        {"another mode ends the old mode", "switch_to_csp_fcl_mode", mode(5, both), "switch_to_pos_fcl_mode",
         mode(6, both), std::nullopt},
        {"another entry keeps everything", "enable", on_both, "switch_to_pos_fcl_mode", mode(6, both), both},
        {"other joints keep everything", "enable", on_both, "disable", {.joint_name = "F3J1"}, both},
    };
    for (const auto& c : cases) {
        m.stop_all_operations();
        m.start_operation(c.older_type, c.older);
        m.start_operation(c.later_type, c.later);
        const auto* op = m.operation("multi_" + c.older_type);
        if (!c.left) {
            EXPECT_EQ(op, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(op, nullptr) << c.what;
        EXPECT_EQ(*op->selected_axes, *c.left) << c.what;
    }
    // A single joint's operation is taken whole.
    m.stop_all_operations();
    m.start_operation("switch_to_csp_fcl_mode", mode(5, std::nullopt, "F1J1"));
    m.start_operation("switch_to_pos_fcl_mode", mode(6, both));
    EXPECT_EQ(m.operation("F1J1_switch_to_csp_fcl_mode"), nullptr);
    EXPECT_EQ(m.running_count(), 1u);
    m.stop_all_operations();
}

// The hand never reaches the states: only the newer command is re-sent.
TEST_F(VerificationTest, AnUnconfirmedEnableIsNotResentAfterTheDisable) {
    auto& m = axis->manager;
    const std::vector<SelectedAxis> both = {{"thumb", "axis1"}, {"index", "axis2"}};
    m.start_operation("enable", {.selected_axes = both});
    ASSERT_TRUE(spin_until([&] { return m.operation("multi_enable")->retry_count >= 2; }));
    hand->hub.drain_sdo();
    m.start_operation("disable", {.selected_axes = both});
    ASSERT_TRUE(spin_until([&] { return m.running_count() == 0; }));
    EXPECT_EQ(log->count(LogLevel::Info, "operation failure, operation_id: multi_disable"), 1);
    EXPECT_EQ(log->count(LogLevel::Info, "operation failure, operation_id: multi_enable"), 0);
    const auto sent = hand->hub.drain_sdo();
    ASSERT_EQ(sent.size(), 40u);  // the disable's 20 re-sends to both joints, nothing else
    for (std::size_t i = 0; i < sent.size(); i += 2) {
        EXPECT_EQ(hex(sent[i]), hex(write_u16_request(0x2040, 0, 5)));
        EXPECT_EQ(hex(sent[i + 1]), hex(write_u16_request(0x2940, 0, 5)));
    }
}

TEST_F(VerificationTest, FactoryResetCallbackRunsOnceAndItsFollowUpRunsOn) {
    auto& m = finger->manager;
    auto& handler = finger->finger_handler();
    handler.choice = 1;
    hand->reply("F1J1 User Config Init", 3);
    m.start_operation("factory_reset", {.joint_name = "F1J1",
                                        .target_value = VerifyValue(std::int64_t{0}),
                                        .max_retries = 10,
                                        .callback_enable = true,
                                        .parameter_name = "User Config Init"});
    hand->reply("F1J1 User Config Init", 0);
    ASSERT_TRUE(spin_until([&] { return handler.calls == 1; }));
    EXPECT_EQ(handler.last_device, "hand");
    // The callback sent the chosen reset and verifies it under the same id.
    EXPECT_EQ(hex(hand->hub.next_sdo()), hex(write_u16_request(0x200D, 1, 1)));
    spin_until([&] {
        const auto* op = m.operation("F1J1_factory_reset");
        return !op || op->check_count >= 3;
    });
    const auto* follow_up = m.operation("F1J1_factory_reset");
    ASSERT_NE(follow_up, nullptr);
    EXPECT_FALSE(follow_up->callback_enable);
    EXPECT_EQ(follow_up->max_retries, 10);
    EXPECT_GE(follow_up->check_count, 3);
    EXPECT_TRUE(verify_values_equal(follow_up->target_value, VerifyValue(std::int64_t{1})));
    hand->reply("F1J1 User Config Init", 1);
    ASSERT_TRUE(spin_until([&] { return m.running_count() == 0; }));
    EXPECT_EQ(handler.calls, 1);
}

TEST_F(VerificationTest, CancelledCallbackStartsNothing) {
    auto& m = finger->manager;
    finger->finger_handler().choice = std::nullopt;
    m.start_operation("factory_reset", {.joint_name = "F2J1",
                                        .target_value = VerifyValue(std::int64_t{0}),
                                        .callback_enable = true,
                                        .parameter_name = "User Config Init"});
    hand->reply("F2J1 User Config Init", 0);
    ASSERT_TRUE(spin_until([&] { return finger->finger_handler().calls == 1; }));
    run_posted_events();
    EXPECT_EQ(m.running_count(), 0u);
}

TEST_F(VerificationTest, WholeHandCallbackIsFoundOnTheAxisPanelsHandler) {
    auto& m = top->manager;
    auto& handler = axis->axis_handler();
    axis->selected_axes = {{"thumb", "axis1"}};  // not what the callback acts on
    m.start_operation("factory_reset", {.target_value = VerifyValue(std::int64_t{0}),
                                        .callback_enable = true,
                                        .parameter_name = "User Config Init",
                                        .selected_axes = TestTopPanel::all_joints()});
    for (int f = 1; f <= 5; ++f)
        for (int j = 1; j <= 4; ++j) hand->reply(object_mapping::joint_key(f, j) + " User Config Init", 0);
    ASSERT_TRUE(spin_until([&] { return handler.calls == 1; }));
    EXPECT_EQ(handler.last_device, std::optional<std::string>("hand"));
    EXPECT_EQ(handler.last_confirmed, TestTopPanel::all_joints());
    EXPECT_EQ(m.running_count(), 0u);
    const auto* follow_up = axis->manager.operation("multi_factory_reset");
    ASSERT_NE(follow_up, nullptr);
    EXPECT_EQ(follow_up->max_retries, 50);
    const auto sent = hand->hub.drain_sdo();
    ASSERT_EQ(sent.size(), 20u);
    EXPECT_EQ(hex(sent.front()), hex(write_u16_request(0x200D, 1, 25)));
    EXPECT_EQ(hex(sent.back()), hex(write_u16_request(0x430D, 1, 25)));
    run_posted_events();
    EXPECT_EQ(handler.calls, 1);
}

// Each check reads and shows every selected joint, wherever the first
// mismatch is, so no finger-panel field keeps the text of an earlier check;
// the operation ends only when all match.
TEST_F(VerificationTest, SelectedJointsAreAllReadAndShownAtEveryCheck) {
    struct Case {
        const char* what;
        std::int64_t values[3];  // F1J1, F1J2, F1J3
        bool matched;
    };
    const Case cases[] = {
        {"first joint wrong", {2, 3, 3}, false},
        {"middle joint wrong", {3, 2, 3}, false},
        {"last joint wrong", {3, 3, 2}, false},
        {"all right", {3, 3, 3}, true},
    };
    auto& m = axis->manager;
    const std::vector<SelectedAxis> axes = {{"thumb", "axis1"}, {"thumb", "axis2"}, {"thumb", "axis3"}};
    const char* fields[] = {"F1J1_sine_input", "F1J2_sine_input", "F1J3_sine_input"};
    const char* entries[] = {"F1J1 CSP Sin Level", "F1J2 CSP Sin Level", "F1J3 CSP Sin Level"};
    const auto shown = [&](int i) { return finger->finger_controls.at(fields[i])->text().toStdString(); };
    const auto checks = [&] {
        const auto* op = m.operation("multi_sine_test");
        return op ? op->check_count : -1;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* f : fields) finger->finger_controls.at(f)->clear();
        m.start_operation("sine_test", {.target_value = VerifyValue(std::int64_t{3}),
                                        .parameter_name = "CSP Sin Level",
                                        .selected_axes = axes,
                                        .display_control_name = "sine_input"});
        for (int i = 0; i < 3; ++i) hand->reply(entries[i], c.values[i]);
        ASSERT_TRUE(spin_until([&] { return m.running_count() == 0 || checks() >= 1; }));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(shown(i), fmt::format("{}/3", c.values[i])) << fields[i];
        EXPECT_EQ(m.running_count() == 0, c.matched);
        if (c.matched) continue;
        // A later joint's new value shows at the next check, whatever the
        // joints before it read.
        const int seen = checks();
        hand->reply(entries[2], 1);
        ASSERT_TRUE(spin_until([&] { return checks() > seen; }));
        EXPECT_EQ(shown(2), "1/3");
        m.stop_operation("multi_sine_test");
    }
    hand->hub.drain_sdo();

    // Up to its retry limit; at the failure every joint is compared.
    m.start_operation("sine_test", {.target_value = VerifyValue(std::int64_t{3}),
                                    .max_retries = 1,
                                    .parameter_name = "CSP Sin Level",
                                    .selected_axes = axes,
                                    .display_control_name = "sine_input"});
    hand->reply("F1J1 CSP Sin Level", 3);
    hand->reply("F1J2 CSP Sin Level", 2);
    hand->reply("F1J3 CSP Sin Level", 4);
    ASSERT_TRUE(spin_until([&] { return m.running_count() == 0; }));
    EXPECT_EQ(shown(2), "4/3");
    EXPECT_EQ(log->count(LogLevel::Error, "Operation sine_test failed for ['F1J2', 'F1J3']"), 1);
    // The one re-send wrote the target to each joint in order.
    const auto sent = hand->hub.drain_sdo();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(hex(sent[1]), hex(write_u16_request(0x2105, 8, 3)));
}

TEST_F(VerificationTest, MissingEntryNeverMatchesAndLogsAtEveryCheck) {
    auto& m = finger->manager;
    watch(*finger, m, "F1J1_tl_iq_limit");
    m.start_operation("tl_iq_limit", {.joint_name = "F1J1",
                                      .target_value = VerifyValue(std::int64_t{500}),
                                      .max_retries = 1,
                                      .parameter_name = "No Such Entry"});
    ASSERT_TRUE(spin_until([&] { return m.running_count() == 0; }));
    EXPECT_EQ(resend_checks, std::vector<int>{5});
    EXPECT_EQ(failure_check, 10);
    // Every check reads it once; the failure compares it once more.
    EXPECT_EQ(log->count(LogLevel::Info, "Object F1J1 No Such Entry not found or not readable"), 11);
    EXPECT_EQ(hand->hub.drain_sdo().size(), 1u);
}

TEST_F(VerificationTest, AResendThatRaisesCountsAsMade) {
    auto& m = finger->manager;
    watch(*finger, m, "F1J1_tl_iq_limit");
    m.start_operation("tl_iq_limit", {.joint_name = "F1J1",
                                      .target_value = VerifyValue(std::int64_t{70000}),  // beyond 2 bytes
                                      .max_retries = 2,
                                      .parameter_name = "TL Iq Limit"});
    ASSERT_TRUE(spin_until([&] { return m.running_count() == 0; }));
    EXPECT_EQ(resend_checks, (std::vector<int>{5, 10}));
    EXPECT_EQ(failure_check, 15);
    EXPECT_TRUE(log->contains("execute write operation 'TL_Iq_Limit' failed: "));
    EXPECT_TRUE(hand->hub.drain_sdo().empty());
}

TEST_F(VerificationTest, StartNeedsAJointSelectedJointsOrTheMainBoard) {
    auto& m = finger->manager;
    m.start_operation("enable", {});
    EXPECT_EQ(m.running_count(), 0u);
    EXPECT_EQ(log->count(LogLevel::Error, "joint_name or selected_axes is required"), 1);

    m.start_operation("tl_iq_limit", {.joint_name = "F1J1",
                                      .target_value = VerifyValue(std::int64_t{500}),
                                      .parameter_name = "TL Iq Limit",
                                      .display_control_name = "iq_limit_input"});
    EXPECT_EQ(log->count(LogLevel::Debug,
                         "setup a callback for tracking operation, operation_type: tl_iq_limit, joint_name: F1J1, "
                         "target_value: 500, parameter_name: TL Iq Limit, selected_axes: None, spinal_oper: False, "
                         "display_control_name: iq_limit_input"),
              1);
    m.start_operation("enable", {.selected_axes = std::vector<SelectedAxis>{{"index", "axis2"}}});
    EXPECT_TRUE(log->contains("selected_axes: [('index', 'axis2')], spinal_oper: False"));
    EXPECT_EQ(m.running_count(), 2u);
    m.stop_all_operations();
}

TEST(VerifyValues, NumbersCompareByValueAndNoneOnlyWithNone) {
    EXPECT_TRUE(verify_values_equal(VerifyValue(std::int64_t{1}), VerifyValue(1.0)));
    EXPECT_TRUE(verify_values_equal(VerifyValue(true), VerifyValue(std::int64_t{1})));
    EXPECT_FALSE(verify_values_equal(VerifyValue(false), VerifyValue(std::int64_t{1})));
    EXPECT_TRUE(verify_values_equal(std::nullopt, std::nullopt));
    EXPECT_FALSE(verify_values_equal(std::nullopt, VerifyValue(std::int64_t{0})));
    EXPECT_EQ(format_verify_value(VerifyValue(std::int64_t{-300})), "-300");
    EXPECT_EQ(format_verify_value(VerifyValue(1.5)), "1.5");
    EXPECT_EQ(format_verify_value(VerifyValue(true)), "True");
    EXPECT_EQ(format_verify_value(std::nullopt), "None");
}

TEST(JointKeys, FingerAndAxisNames) {
    qt_app();
    UniversalCallbackManager m(nullptr);
    EXPECT_EQ(m.joint_key({"thumb", "axis1"}), "F1J1");
    EXPECT_EQ(m.joint_key({"pinky", "axis4"}), "F5J4");
    EXPECT_THROW(m.joint_key({"toe", "axis1"}), std::invalid_argument);
    EXPECT_THROW(m.joint_key({"index", "axis5"}), std::invalid_argument);
    UniversalCallbackManager custom(nullptr, std::map<std::string, int>{{"a", 3}});
    EXPECT_EQ(custom.joint_key({"a", "axis2"}), "F3J2");
}

}  // namespace
