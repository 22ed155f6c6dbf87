// The top panel's whole-hand commands: each one's twenty writes in joint
// order and its one verification over the twenty joints, the effort limit's
// inputs, the position mode's choice between POS_FCL and RT_FCL, and the
// factory reset's second stage on all twenty joints.
#include <QMessageBox>

#include "control/universal_callback_manager.h"
#include "panels/axis/axis_panel.h"
#include "panels/axis/axis_panel_handlers.h"
#include "panels/axis/axis_panel_managers.h"
#include "top_panel_fixture.h"

namespace top_test {
namespace {

using Axes = std::vector<SelectedAxis>;

// One SDO write as the hand would see it: the entry's name and its value.
struct Write {
    // The name comes from the object dictionary. An index that the dictionary does not know stands
    // here as hex index and decimal subindex, so a stray write still shows up in a comparison.
    std::string entry{};
    std::int64_t value = 0;
    // Comparing two vectors of these checks count, order and values at once: a joint left out,
    // sent twice or sent out of turn fails the test.
    bool operator==(const Write&) const = default;
};

// GoogleTest prints a mismatch through this operator, so a failure lists entries and values rather
// than raw bytes.
std::ostream& operator<<(std::ostream& os, const Write& w) { return os << w.entry << " = " << w.value; }

// The twenty writes of `entry` = `value`, F1J1 to F5J4.
std::vector<Write> every_joint(const std::string& entry, std::int64_t value) {
    // The finger is the outer loop, so the list runs F1J1 to F1J4, then F2J1 and so on. The
    // comparisons depend on this order.
    std::vector<Write> out;
    for (int f = 1; f <= 5; ++f)
        for (int j = 1; j <= 4; ++j) out.push_back({fmt::format("F{}J{} {}", f, j, entry), value});
    return out;
}

// The selection a whole-hand verification must carry, in the same order as every_joint: thumb
// axis1 pairs with F1J1 and pinky axis4 with F5J4.
Axes twenty_joints() {
    Axes out;
    for (const char* finger : {"thumb", "index", "middle", "ring", "pinky"})
        for (const char* axis : {"axis1", "axis2", "axis3", "axis4"}) out.emplace_back(finger, axis);
    return out;
}

// Brings up a connected top panel whose outgoing datagrams can be read back, with the traffic and
// log lines of the connecting already dropped, so a test sees what its own clicks caused.
struct CommandsTest : TopPanelFixture {
    void SetUp() override {
        TopPanelFixture::SetUp();
        // A fatal assertion inside a called function returns from that function alone, so the
        // failure is asked for here and again after the connect. Without this the set-up would go
        // on with a half-built fixture.
        if (HasFatalFailure()) return;
        open_datagram_link();
        connect_without_passes();
        if (HasFatalFailure()) return;
        // Reads off what the connect sent. Otherwise it would turn up in the first writes() of a
        // test.
        datagrams_until_marker();
        sdo.clear();
        log->clear();
    }

    // The top panel's own manager. The axis panel has a separate one, which matters for the
    // factory reset's second stage.
    UniversalCallbackManager& verification() { return *top->handler->callback_manager; }

    // The writes that reached the mailbox so far (reads left out).
    std::vector<Write> writes() {
        // Each call takes the datagrams sent since the previous one, so two calls in a row split
        // the traffic into stages.
        std::vector<Write> out;
        for (const auto& d : datagrams_until_marker()) {
            // The command byte tells a write and its width: 0x60 carries one byte, 0x62 two and
            // 0x64 four. Other commands and datagrams shorter than six bytes are passed over.
            if (d.size() < 6 || (d[0] != 0x60 && d[0] != 0x62 && d[0] != 0x64)) continue;
            // The index has its high byte first, while the value from byte 6 on has its low byte
            // first. Bytes DC 05 at 6 and 7 give 0x05DC, which is 1500.
            const auto index = static_cast<std::uint16_t>(d[1] << 8 | d[2]);
            const auto entry = od->get_object(index, d[3]);
            const std::size_t n = d[0] == 0x60 ? 1 : d[0] == 0x62 ? 2 : 4;
            std::uint64_t raw = 0;
            for (std::size_t i = 0; i < n && 6 + i < d.size(); ++i) raw |= std::uint64_t{d[6 + i]} << (8 * i);
            auto v = static_cast<std::int64_t>(raw);
            // Sign extension for signed entries: with the top bit of an n-byte value set, 2 to the
            // power 8n is taken off. A one-byte 0xFF becomes 255 - 256 = -1. A type name starting
            // with "uint" does not match at position 0, so its value stays as it is.
            if (entry && entry->type.rfind("int", 0) == 0 && (raw >> (8 * n - 1)) & 1) v -= std::int64_t{1} << (8 * n);
            out.push_back({entry ? entry->name : fmt::format("0x{:04X}/{}", index, d[3]), v});
        }
        sdo.clear();
        return out;
    }
};

// One row of the command table: how to trigger the command, the writes and log lines it must
// cause, and the fields of the verification it must start. The defaults fit most rows, so a row
// spells out just what differs.
struct CommandCase {
    std::string name{};
    std::function<void(TopPanel&)> press{};
    std::vector<Write> writes{};
    std::vector<std::string> log_lines{};
    // The one verification.
    std::string type{};
    // Empty for enable and disable, whose verification names no parameter.
    std::optional<std::string> parameter{};
    // An empty target is itself checked: the operation must have been started without a value to
    // compare with.
    std::optional<std::int64_t> target{};
    int retries = 20;
    bool callback = false;
};

void click(QPushButton* b) { b->click(); }

// The returned function keeps the pointer, not a copy of the text, so the characters must live
// until it is called. A literal does, and so does a string whose function is called at once.
std::function<void(TopPanel&)> effort(const char* text) {
    return [text](TopPanel& p) {
        p.iq_limit_input->setText(QString::fromUtf8(text));
        p.iq_limit_btn->click();
    };
}

std::vector<CommandCase> command_cases() {
    // Enable and disable write the same entry and differ in the value alone, 1 against 5.
    const auto cw = [](std::int64_t v) { return every_joint("Control Word", v); };
    return {
        {"enable", [](TopPanel& p) { click(p.enable_btn); }, cw(1), {"enable hand"}, "enable"},
        {"disable", [](TopPanel& p) { click(p.disable_btn); }, cw(5), {"disable hand"}, "disable"},
        {"clear fault",
         [](TopPanel& p) { click(p.clear_fault_btn); },
         every_joint("Reset Error", 1),
         {"clear fault triggered", "clear fault hand"},
         "reset_errorcode",
         "Error Code",
         0},
        {"zero position",
         [](TopPanel& p) { click(p.zero_position_btn); },
         every_joint("Target Position", 0),
         {"zero position triggered", "zero position hand"},
         "pos_reset",
         "Target Position",
         std::nullopt},
        {"soft reset",
         [](TopPanel& p) { click(p.soft_reset_btn); },
         every_joint("Soft Reset", 1),
         {"soft reset triggered", "soft reset hand"},
         "soft_reset",
         "Soft Reset",
         std::nullopt},
        {"factory reset",
         [](TopPanel& p) { click(p.factory_reset_btn); },
         every_joint("User Config Init", 0),
         {"factory reset triggered", "factory reset hand"},
         "factory_reset",
         "User Config Init",
         0,
         10,
         true},
        {"position mode, old firmware",
         [](TopPanel& p) { click(p.pos_mode_btn); },
         every_joint("Mode Select", 6),
         {"pos mode triggered"},
         "switch_to_pos_fcl_mode",
         "Mode Select",
         6},
        {"position mode, every joint's firmware new enough",
         [](TopPanel& p) {
             // Set just around the click, because the same panel serves the rows after this one
             // and the flag would change their mode.
             p.manager->should_use_rt_pos_fcl = true;
             click(p.pos_mode_btn);
             p.manager->should_use_rt_pos_fcl = false;
         },
         every_joint("Mode Select", 9),
         {"pos mode triggered"},
         "switch_to_rt_pos_fcl_mode",
         "Mode Select",
         9},
        {"mode step CSP_FCL",
         [](TopPanel& p) { p.handler->on_mode_callback(5); },
         every_joint("Mode Select", 5),
         {},
         "switch_to_csp_fcl_mode",
         "Mode Select",
         5},
        {"motor state on",
         [](TopPanel& p) { p.handler->on_motor_state_callback(true); },
         cw(1),
         {"enable hand"},
         "enable"},
        {"motor state off",
         [](TopPanel& p) { p.handler->on_motor_state_callback(false); },
         cw(5),
         {"disable hand"},
         "disable"},
        {"effort limit",
         effort("1.5"),
         every_joint("TL Iq Limit", 1500),
         {"effort limit triggered with value: 1.5"},
         "tl_iq_limit",
         "TL Iq Limit",
         1500},
    };
}

TEST_F(CommandsTest, EveryCommandWritesTheTwentyJointsInOrderThenVerifiesThemOnce) {
    for (const auto& c : command_cases()) {
        SCOPED_TRACE(c.name);
        // All rows share one panel, so an operation left from the previous row would spoil the
        // running count below.
        verification().stop_all_operations();
        log->clear();

        c.press(*top);

        // Looked at before the event loop runs: the operations without a
        // target end at their first check.
        ASSERT_EQ(verification().running_count(), 1u);
        // The manager files a whole-hand operation under "multi_" and its type, while the
        // operation's own type field has no prefix.
        const auto* op = verification().operation("multi_" + c.type);
        ASSERT_NE(op, nullptr);
        EXPECT_EQ(op->type, c.type);
        EXPECT_EQ(op->selected_axes, std::optional<Axes>(twenty_joints()));
        EXPECT_EQ(op->joint_name, std::nullopt);
        EXPECT_EQ(op->parameter_name, c.parameter);
        // Both sides are optional, so a missing target matches a missing one and not a zero.
        EXPECT_TRUE(verify_values_equal(
            op->target_value, c.target ? std::optional<VerifyValue>(*c.target) : std::optional<VerifyValue>()));
        EXPECT_EQ(op->max_retries, c.retries);
        EXPECT_EQ(op->callback_enable, c.callback);
        // Stopped before the datagrams are read, so that a re-send by the verification cannot add
        // to the twenty writes. The fields of op are read before this point.
        verification().stop_all_operations();

        // Not connected: the writes go out all the same.
        EXPECT_EQ(writes(), c.writes);
        for (const auto& line : c.log_lines) EXPECT_EQ(log->count(line), 1u) << line;
        EXPECT_TRUE(boxes.messages.empty());
    }
}

TEST_F(CommandsTest, ZeroPositionAndSoftResetWriteOnceAndEndAtTheirFirstCheck) {
    for (QPushButton* b : {top->zero_position_btn, top->soft_reset_btn}) {
        SCOPED_TRACE(b->objectName().toStdString());
        b->click();
        ASSERT_TRUE(panel_test::wait_until([&] { return verification().running_count() == 0; }));
        // Exactly twenty means that no retry went out before the operation ended.
        EXPECT_EQ(writes().size(), 20u);
        EXPECT_FALSE(logged("operation failure"));
    }
}

TEST_F(CommandsTest, TheVerificationConfirmsOnceEveryJointReadsTheTarget) {
    top->enable_btn->click();
    // Nineteen joints run; the verification re-sends to the whole hand and waits.
    for (int f = 1; f <= 5; ++f)
        for (int j = 1; j <= 4; ++j)
            if (f != 5 || j != 4) reply(joint(f, j) + " FSM State", std::int64_t{2});
    // A retry count above zero proves that a check has run and that nineteen joints out of twenty
    // were not enough for it.
    ASSERT_TRUE(panel_test::wait_until([&] { return verification().operation("multi_enable")->retry_count > 0; }));
    // The last joint's answer completes the set, so the operation can end as confirmed, without a
    // failure line.
    reply("F5J4 FSM State", std::int64_t{2});
    ASSERT_TRUE(panel_test::wait_until([&] { return verification().running_count() == 0; }));
    EXPECT_FALSE(logged("operation failure"));
}

// One typed text with either the value it must send or the warning it must raise.
struct EffortCase {
    std::string text{};
    std::optional<std::int64_t> milliamperes{};  // none: the box below
    std::string warning{};
};

TEST_F(CommandsTest, EffortLimitInputs) {
    // Both limits are accepted, 0 and 3.5. Digits below a milliampere are cut off, not rounded:
    // 1.2345 A is 1234.5 mA and goes out as 1234. Spaces around the number are allowed, and inf
    // and nan count as no number rather than as out of range.
    const EffortCase cases[] = {
        {"3.5", 3500, ""},
        {"0", 0, ""},
        {"1.2345", 1234, ""},
        // Counted on the digits typed: 2.01 A is 2010 mA.
        {"2.01", 2010, ""},
        {"0.29", 290, ""},
        {" 2 ", 2000, ""},
        {"3.6", std::nullopt, "Effort Limit must be between 0.0 and 3.5"},
        {"-0.1", std::nullopt, "Effort Limit must be between 0.0 and 3.5"},
        {"abc", std::nullopt, "Effort Limit must be a number"},
        {"", std::nullopt, "Effort Limit must be a number"},
        {"inf", std::nullopt, "Effort Limit must be a number"},
        {"nan", std::nullopt, "Effort Limit must be a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.text + "'");
        verification().stop_all_operations();
        boxes.messages.clear();
        log->clear();

        effort(c.text.c_str())(*top);

        // The line carries the text exactly as typed, spaces included, and is logged for rejected
        // input too.
        EXPECT_EQ(log->count("effort limit triggered with value: " + c.text), 1u);
        if (c.milliamperes) {
            EXPECT_TRUE(boxes.messages.empty());
            const auto* op = verification().operation("multi_tl_iq_limit");
            ASSERT_NE(op, nullptr);
            EXPECT_TRUE(verify_values_equal(op->target_value, VerifyValue(*c.milliamperes)));
            // Stopped first, as a retry would add its own writes to the twenty expected.
            verification().stop_all_operations();
            EXPECT_EQ(writes(), every_joint("TL Iq Limit", *c.milliamperes));
        } else {
            ASSERT_EQ(boxes.messages.size(), 1u);
            EXPECT_EQ(boxes.messages[0].icon, QMessageBox::Warning);
            EXPECT_EQ(boxes.messages[0].title.toStdString(), "Warning");
            EXPECT_EQ(boxes.messages[0].text.toStdString(), c.warning);
            EXPECT_EQ(boxes.messages[0].parent, top);
            // A rejected text must leave no trace on the hand: neither a verification nor a write.
            EXPECT_EQ(verification().running_count(), 0u);
            EXPECT_TRUE(writes().empty());
        }
    }
}

TEST_F(CommandsTest, AModeWithoutAWholeHandSwitchSendsNothing) {
    // The exception must come before anything is sent, which the two checks after it confirm.
    EXPECT_THROW(top->handler->on_mode_callback(2), std::invalid_argument);
    EXPECT_EQ(verification().running_count(), 0u);
    EXPECT_TRUE(writes().empty());
}

// Answers the factory reset's choice box with the button of `key`.
std::function<int(QDialog&)> choose(const std::string& key) {
    // The key is copied into the function, which is run later, when the box opens. The button is
    // found by its text in the language set at that moment.
    return [key](QDialog& dialog) {
        auto& box = dynamic_cast<QMessageBox&>(dialog);
        const QString text = QString::fromStdString(global_config().language_formatter().get_text(key));
        for (auto* b : box.buttons()) {
            if (b->text() == text) {
                b->click();
                // Clicking sets the box's result, which is handed back as if the dialog had been
                // run by a user.
                return box.result();
            }
        }
        // With no matching button the test is marked as failed, and the box counts as rejected so
        // that the run can go on.
        ADD_FAILURE() << "no button " << key;
        return static_cast<int>(QDialog::Rejected);
    };
}

TEST_F(CommandsTest, FactoryResetsSecondStageReachesAllTwentyJoints) {
    // The second stage runs through the axis panel's handler, so its verification is looked up
    // there.
    AxisPanelHandlers* axis = axis_of(*top).handler;
    ASSERT_NE(axis, nullptr);
    // The axis panel is hidden in the user view and nothing is selected there.
    ASSERT_TRUE(axis->manager->get_selected_axes().empty());
    // Queued before the click, since the box opens on its own once the first stage is confirmed.
    boxes.dialog_answers.push_back(choose("button_save_user_parameters"));

    top->factory_reset_btn->click();
    // Taking the first stage's writes here keeps them out of the second writes() below.
    EXPECT_EQ(writes(), every_joint("User Config Init", 0));
    for (int f = 1; f <= 5; ++f)
        for (int j = 1; j <= 4; ++j) reply(joint(f, j) + " User Config Init", std::int64_t{0});
    // The twenty replies of 0 match the first stage's target. Its confirmation opens the choice
    // box, whose recorded title is what this waits for.
    ASSERT_TRUE(panel_test::wait_until([&] { return boxes.dialog_titles.size() == 1; }));

    // The chosen button turns into the value 5, sent to the same twenty joints although the axis
    // panel has no selection of its own.
    EXPECT_EQ(writes(), every_joint("User Config Init", 5));
    const auto* op = axis->callback_manager->operation("multi_factory_reset");
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->selected_axes, std::optional<Axes>(twenty_joints()));
    EXPECT_TRUE(verify_values_equal(op->target_value, VerifyValue(std::int64_t{5})));
    // The first stage has ended in the top panel's manager, and the second has not been started
    // there.
    EXPECT_EQ(verification().running_count(), 0u);
    EXPECT_EQ(log->count("reset_part_params motor factory reset, dev_name: hand, joint_name: F5J4"), 1u);
    // This operation belongs to the axis panel's manager, so stopping the top panel's operations
    // would not end it.
    axis->callback_manager->stop_all_operations();
}

}  // namespace
}  // namespace top_test
