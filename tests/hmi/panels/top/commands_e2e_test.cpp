// End to end: the top panel's whole-hand enable against a real kelohub and
// the simulated hand brings all twenty joints to RUN, and its verification
// confirms it; the whole-hand disable brings them back to READY; the effort
// limit reaches every joint in the milliamperes of the digits typed.
#include <QLineEdit>
#include <QPushButton>

#include <string>

#include "commands_e2e_session.h"
#include "simhand/hand_model.h"

namespace top_test {
namespace {

using CommandsE2E = CommandsSession;

int joints_in(simhand::Sim_Hand& hand, std::uint8_t state) {
    int n = 0;
    for (std::size_t j = 0; j < simhand::MODEL_JOINTS; ++j)
        if (hand.model().state(j) == state) ++n;
    return n;
}

TEST_F(CommandsE2E, WholeHandEnableRunsEveryJointConfirmedByItsVerification) {
    ASSERT_EQ(joints_in(*hand, simhand::FSM_READY), 20);
    // Twenty joints at the sweep's 20 ms are about 50,000 reads a second.
    // Whatever of them a datagram socket cannot take is dropped, the enable
    // and the disable among them; how much a sanitizer build gets through on
    // a loaded 2-core machine is not what this test is about (the sweep's
    // rate is its benchmark's matter). It sweeps once a second.
    top->manager->motor_status_timer->setInterval(1000);
    connect_hand();
    pace_checks_by_whole_sweeps();
    auto& verification = *top->handler->callback_manager;

    // The checks follow whole status sweeps of the twenty joints: under ASan
    // on a loaded 2-core machine one run needed more than a minute. Both
    // waits stay inside the test's 300 s.
    constexpr int kVerifiedWithinMs = 140000;
    top->enable_btn->click();
    ASSERT_NE(verification.operation("multi_enable"), nullptr);
    ASSERT_TRUE(
        panel_test::wait_until([&] { return verification.operation("multi_enable") == nullptr; }, kVerifiedWithinMs));
    EXPECT_EQ(panel_lines("operation failure"), 0);
    EXPECT_EQ(joints_in(*hand, simhand::FSM_RUN), 20);

    top->disable_btn->click();
    ASSERT_TRUE(
        panel_test::wait_until([&] { return verification.operation("multi_disable") == nullptr; }, kVerifiedWithinMs));
    EXPECT_EQ(panel_lines("operation failure"), 0);
    EXPECT_EQ(joints_in(*hand, simhand::FSM_READY), 20);
}

// The effort limit typed in amperes reaches every joint in the milliamperes
// of the digits typed: 2.01 A is 2010 mA, not the 2009 of 2.01 x 1000 in
// double precision; the fraction of a milliampere is cut off.
TEST_F(CommandsE2E, TheEffortLimitReachesTheHandAsTyped) {
    top->manager->motor_status_timer->setInterval(1000);  // a light sweep: only the writes matter here
    connect_hand();
    const struct {
        const char* typed;
        std::int64_t milliamperes;
    } cases[] = {{"2.01", 2010}, {"0.29", 290}, {"1.2345", 1234}, {"3.5", 3500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        hand->clear_records();
        top->iq_limit_input->setText(QString::fromLatin1(c.typed));
        top->iq_limit_btn->click();
        EXPECT_TRUE(dialogs.messages.empty()) << dialogs.message_texts().front().toStdString();
        // Every joint was sent the value, once, before the verification
        // could send it again.
        for (int f = 1; f <= 5; ++f) {
            for (int j = 1; j <= 4; ++j) {
                const std::string entry = "F" + std::to_string(f) + "J" + std::to_string(j) + " TL Iq Limit";
                ASSERT_TRUE(panel_test::wait_until([&] { return !writes_at_hand(entry).empty(); }, 30000)) << entry;
                EXPECT_EQ(writes_at_hand(entry).front(), c.milliamperes) << entry;
            }
        }
        EXPECT_EQ(hand_holds("F1J1 TL Iq Limit"), c.milliamperes);
        EXPECT_EQ(hand_holds("F5J4 TL Iq Limit"), c.milliamperes);
        top->handler->callback_manager->stop_all_operations();
    }
}

}  // namespace
}  // namespace top_test
