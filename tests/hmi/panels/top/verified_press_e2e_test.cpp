// A verified command pressed once, end to end with the real timers: the main
// window connected by its top panel to a real kelohub and the simulated hand,
// the status sweep every 20 ms, the verification's checks every 10 ms with
// their re-sends and retry limit. An enable pressed in a joint's finger frame
// and a batch enable pressed in the axis panel are each confirmed by that one
// press (no second press, no paced checks).
//
// Three joints report themselves connected, so the sweep asks 160 entries a
// pass, which a sanitizer build on a busy machine also serves; the share of
// first presses confirmed under the whole hand's sweep on a loaded machine is
// the benchmark's figure (bench_top_sweep --load).
#include <QAbstractButton>
#include <QPushButton>

#include <optional>
#include <string>

#include "commands_e2e_session.h"
#include "driver/object_dictionary_adapter.h"
#include "foundation/global_config.h"
#include "panels/axis/axis_panel.h"
#include "panels/axis/axis_panel_handlers.h"
#include "panels/axis/axis_panel_managers.h"
#include "panels/finger/finger_panel.h"
#include "panels/finger/finger_panel_managers.h"

namespace top_test {
namespace {

constexpr std::uint32_t kConnected = 0x8003;  // F1J1, F1J2 and F4J4

struct VerifiedPressE2E : CommandsSession {
    // The value the main window's cache holds for an entry.
    std::optional<OdValue> cached(const std::string& name) const {
        return ObjectDictionaryAdapter::get(window->od)->get_value_by_name(name);
    }

    // How the verification of `type` ended, as its manager tells: confirmed or
    // failed (none while it runs).
    std::optional<bool> outcome;

    void watch(UniversalCallbackManager& verification, const std::string& type) {
        verification.set_outcome_observer([this, type](const UniversalCallbackManager::OperationId&,
                                                       const UniversalCallbackManager::OperationRecord& op,
                                                       bool confirmed) {
            if (op.type == type) outcome = confirmed;
        });
    }

    // Connected, with the sweep's answers in the cache: the joints' state is
    // READY and the connection bitmap is known, so each pass asks only the
    // connected joints.
    void connect_and_wait_for_the_sweep(const std::vector<std::string>& joints) {
        hand->model().set_connection_bitmap(kConnected);
        ASSERT_NO_FATAL_FAILURE(connect_hand());
        ASSERT_TRUE(panel_test::wait_until(
            [&] {
                if (cached("Joints Connection Bitmap") != std::optional<OdValue>(kConnected)) return false;
                for (const auto& j : joints)
                    if (cached(j + " FSM State") != std::optional<OdValue>(1)) return false;
                return true;
            },
            30000));
    }
};

TEST_F(VerifiedPressE2E, AnEnablePressedInAFingerFrameIsConfirmedByThatPress) {
    ASSERT_NO_FATAL_FAILURE(connect_and_wait_for_the_sweep({"F1J1"}));
    FingerPanel* fingers = window->fingers_panel;
    auto& verification = *fingers->manager()->callback_manager;
    watch(verification, "enable");
    auto* button = fingers->control<QAbstractButton>(FingerPanel::control_key("F1J1", "enable"));
    ASSERT_NE(button, nullptr);
    ASSERT_EQ(button->text().toStdString(), global_config().language_formatter().get_text("motor_enable"));
    button->click();
    ASSERT_NE(verification.operation("F1J1_enable"), nullptr);
    // The operation ends by its own checks, confirmed or failed, within its
    // twenty retries (about 0.2 s of checks once the GUI thread runs them).
    ASSERT_TRUE(panel_test::wait_until([&] { return outcome.has_value(); }, 30000));
    EXPECT_TRUE(*outcome) << "the enable was not confirmed by its first press";
    EXPECT_EQ(verification.operation("F1J1_enable"), nullptr);
    EXPECT_EQ(panel_lines("operation failure"), 0);
    EXPECT_EQ(hand->model().state(0), simhand::FSM_RUN);
    EXPECT_EQ(cached("F1J1 FSM State"), std::optional<OdValue>(2));
    panel_test::save_screenshot(window.get(), "verified-press-finger-enable");
}

TEST_F(VerifiedPressE2E, ABatchEnablePressedInTheAxisPanelIsConfirmedByThatPress) {
    ASSERT_NO_FATAL_FAILURE(connect_and_wait_for_the_sweep({"F1J2", "F4J4"}));
    AxisPanel* axis = window->axis_panel;
    auto& verification = *axis->handler->callback_manager;
    watch(verification, "enable");
    axis->manager->axis_button("thumb_axis2")->click();
    axis->manager->axis_button("ring_axis4")->click();
    ASSERT_EQ(axis->manager->get_selected_axes(), (std::vector<SelectedAxis>{{"thumb", "axis2"}, {"ring", "axis4"}}));
    axis->multi_function_btn->click();
    ASSERT_NE(verification.operation("multi_enable"), nullptr);
    ASSERT_TRUE(panel_test::wait_until([&] { return outcome.has_value(); }, 30000));
    EXPECT_TRUE(*outcome) << "the batch enable was not confirmed by its first press";
    EXPECT_EQ(verification.operation("multi_enable"), nullptr);
    EXPECT_EQ(panel_lines("operation failure"), 0);
    EXPECT_EQ(hand->model().state(1), simhand::FSM_RUN);    // F1J2
    EXPECT_EQ(hand->model().state(15), simhand::FSM_RUN);   // F4J4
    EXPECT_EQ(hand->model().state(0), simhand::FSM_READY);  // F1J1, not selected
}

}  // namespace
}  // namespace top_test
