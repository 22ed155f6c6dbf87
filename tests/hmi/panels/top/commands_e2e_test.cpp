// End to end: the top panel's whole-hand enable against a real kelohub and
// the simulated hand brings all twenty joints to RUN, and its verification
// confirms it; the whole-hand disable brings them back to READY.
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

}  // namespace
}  // namespace top_test
