// The finger panel end to end: the real panel, kelohub and the simulated
// hand. A joint enabled from its frame is confirmed by read-back; a joint
// that does not follow fails after the retry limit; the slider's target
// writes reach the hand; the panel shows live values.
//
// The simulated hand runs its device model: an enable written to a joint's
// "Control Word" brings its "FSM State" to RUN unless the joint has a fault,
// and a running joint moves toward its "Target Position".
//
// The top panel's 20 ms status sweep is what normally asks the hand for the
// entries that the verifications and the status pass read. This test has no
// top panel, so a small poll timer of its own sends those reads (the
// generated "_update" reads), and a data-update thread copies the cache into
// the hand model as in the running HMI.
#include <QAbstractButton>
#include <QLabel>
#include <QSlider>
#include <QTimer>

#include <cstring>

#include "control/data_update_thread.h"
#include "control/enhanced_base_controller.h"
#include "driver/hand.h"
#include "foundation/global_config.h"
#include "hub_session_fixture.h"
#include "panel_test_support.h"
#include "panels/finger/finger_panel.h"

namespace {

using namespace std::chrono_literals;

std::string t(std::string_view key) { return global_config().language_formatter().get_text(key); }

struct FingerPanelEndToEnd : hmi_test::HubSessionFixture {
    std::shared_ptr<Hand> model;
    std::unique_ptr<DataUpdateThread> data_thread;
    std::unique_ptr<FingerPanel> panel;
    std::unique_ptr<EnhancedBaseController> reader;
    std::unique_ptr<QTimer> poll;
    std::vector<std::string> watched;    // joints read on every tick
    int sweep_joint = 0;                 // the joint of the slow round of all twenty
    std::uint64_t received_at_send = 0;  // the hand's requests when the last tick went out
    std::uint64_t sent_in_tick = 0;      // the reads of that tick
    hmi_test::Clock::time_point sent_at{};
    panel_test::ScriptedDialogs boxes;
    LoggerPtr logger_before;  // the process logger, put back for the next test
    // Connected as the fixture's connect leaves the client.
    panel_test::HandConnectionStub connection;

    void SetUp() override {
        HubSessionFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        logger_before = global_config().logger();
        global_config().update_global_logger(log);
        model = std::make_shared<Hand>(od, client, client->device_name());
        panel = std::make_unique<FingerPanel>(client, od, model, config);
        connection.holds = [c = client] { return c->init_flag.load(); };
        panel->hand_connection = &connection;
        panel->manager()->set_hand(model);
        data_thread = std::make_unique<DataUpdateThread>(client, model.get(), std::chrono::duration<double>(0.001));
        data_thread->start();

        reader = std::make_unique<EnhancedBaseController>(od, client, config);
        poll = std::make_unique<QTimer>();
        poll->setInterval(20);
        QObject::connect(poll.get(), &QTimer::timeout, [this] { sweep(); });
        poll->start();
    }

    void TearDown() override {
        if (poll) poll->stop();
        if (data_thread) {
            data_thread->stop();
            data_thread->wait();
        }
        panel.reset();
        if (logger_before) global_config().update_global_logger(logger_before);
        HubSessionFixture::TearDown();
    }

    // Sends the joint's reads; returns how many.
    std::uint64_t read_joint(const std::string& j, bool all) {
        const std::string dev = client->device_name();
        reader->motor_status_update(dev, j);
        reader->motor_position_update(dev, j);
        reader->motor_pos_ref_update(dev, j);
        if (!all) return 3;
        reader->motor_position_up_limit_update(dev, j);
        reader->motor_position_down_limit_update(dev, j);
        reader->motor_temperature_update(dev, j);
        reader->motor_voltage_update(dev, j);
        reader->motor_mode_select_update(dev, j);
        reader->motor_error_update(dev, j);
        return 9;
    }

    // What the status sweep would ask: the watched joints every tick, every
    // joint once in a slower round, the connection bitmap. A tick's reads go
    // out once the hand has received those of the tick before: on a loaded
    // machine the hub serves fewer requests than 20 ms ticks ask, and a full
    // mailbox queue drops what comes next (the panel's own writes among it).
    // A tick goes out after a second regardless, as the hub may have dropped
    // some of the tick before.
    void sweep() {
        try {
            const std::uint64_t received = hand->counters().sdo_requests;
            if (received < received_at_send + sent_in_tick && hmi_test::Clock::now() - sent_at < 1s) return;
            received_at_send = received;
            sent_at = hmi_test::Clock::now();
            std::uint64_t sent = 1;
            reader->spinal_connection_bitmap_update(client->device_name());
            // A watched joint is read in full until its limits are known.
            for (const auto& j : watched) sent += read_joint(j, !limits_known(j));
            sent += read_joint(FingerPanel::joint_key(sweep_joint / 4 + 1, sweep_joint % 4 + 1), true);
            sweep_joint = (sweep_joint + 1) % 20;
            sent_in_tick = sent;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "poll: " << e.what();
        }
    }

    // Read replies stored so far for an entry of the cache.
    std::uint64_t replies(const std::string& name) const {
        std::uint64_t count = 0;
        od->visit(std::string_view(name), [&count](OdEntry& e) { count = e.reply_count; });
        return count;
    }

    Joint& joint(const std::string& key) const { return *model->find_joint(key); }
    bool runs(const std::string& key) const {
        const auto fsm = joint(key).get("motor_status");
        return fsm && fsm->as_int() == 2;
    }
    bool limits_known(const std::string& key) const {
        return joint(key).get("position_up_limit").has_value() && joint(key).get("position_down_limit").has_value();
    }
    const UniversalCallbackManager::OperationRecord* operation(const std::string& id) const {
        return panel->manager()->callback_manager->operation(id);
    }

    // Enables the joint from its frame; true when the verification confirms
    // it. The verification checks the cache every 10 ms and gives an enable
    // 20 checks, each failed one re-sending it. The reads asked before the
    // enable reached the hand still answer READY, and on a loaded machine
    // more of them are on their way than 20 checks last. So here a check
    // runs once the cache holds a newer reply of RUN, or after every 20 newer
    // replies without it (a lost enable is then re-sent, as it would be): the
    // check, its re-sends and its retry limit are the panel's.
    bool enable_until_confirmed(const std::string& key) {
        const std::string id = key + "_enable";
        const std::string state = key + " FSM State";
        const std::uint64_t before = replies(state);
        click_enable(key);
        if (const auto* op = operation(id)) op->timer->stop();
        std::uint64_t checked = before;
        while (operation(id)) {
            if (!panel_test::wait_until(
                    [&] {
                        const std::uint64_t now = replies(state);
                        return (now > before && od_adapter->get_value_by_name(state) == std::optional<OdValue>(2)) ||
                               now >= checked + 20;
                    },
                    20000))
                return false;
            checked = replies(state);
            if (const auto* op = operation(id)) {
                op->timer->setSingleShot(true);
                op->timer->start(0);
            }
            if (!panel_test::wait_until([&] {
                    const auto* op = operation(id);
                    return !op || !op->timer->isActive();
                }))
                return false;
        }
        return !log->contains("Operation enable failed for " + key);
    }

    // Clicks the joint's enable button (an expert widget: clicked as the
    // engineering view would let the user).
    void click_enable(const std::string& key) {
        auto* button = panel->control<QAbstractButton>(FingerPanel::control_key(key, "enable"));
        ASSERT_NE(button, nullptr);
        ASSERT_EQ(button->text().toStdString(), t("motor_enable"));
        button->click();
    }
};

TEST_F(FingerPanelEndToEnd, EnableFromTheFrameIsConfirmedByReadBack) {
    watched = {"F1J1"};
    ASSERT_TRUE(enable_until_confirmed("F1J1"));
    EXPECT_TRUE(panel_test::wait_until([&] { return runs("F1J1"); }, 10000));

    // The panel's own passes show it.
    auto* status = panel->control<QLabel>("F1J1_status_1");
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(panel_test::wait_until([&] { return status->text() == "RUN"; }, 10000)) << status->text().toStdString();
    EXPECT_TRUE(panel_test::wait_until(
        [&] { return panel->control<QAbstractButton>("F1J1_enable")->text().toStdString() == t("motor_disable"); }));
    auto* cw = panel->control<QWidget>("F1J1_openloop_cw");
    ASSERT_NE(cw, nullptr);
    EXPECT_FALSE(cw->isEnabled());
}

TEST_F(FingerPanelEndToEnd, EnableOfAJointThatDoesNotFollowFailsAfterTheRetryLimit) {
    hand->model().set_joint_error(5, 0x800);  // F2J2 overloaded: it refuses to run
    watched = {"F2J2"};
    click_enable("F2J2");
    const auto* op = operation("F2J2_enable");
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->max_retries, 20);
    ASSERT_TRUE(panel_test::wait_until([&] { return log->contains("Operation enable failed for F2J2"); }, 30000));
    EXPECT_TRUE(log->contains("operation failure, operation_id: F2J2_enable"));
    EXPECT_EQ(operation("F2J2_enable"), nullptr);
    // The first write and one re-send per retry.
    EXPECT_TRUE(panel_test::wait_until([&] { return writes_at_hand("F2J2 Control Word").size() >= 21u; }, 10000))
        << writes_at_hand("F2J2 Control Word").size();
    EXPECT_FALSE(runs("F2J2"));
}

TEST_F(FingerPanelEndToEnd, SliderMovesARunningJointAndTheScreenShowsLiveValues) {
    watched = {"F3J2"};
    ASSERT_TRUE(enable_until_confirmed("F3J2"));
    ASSERT_TRUE(panel_test::wait_until([&] { return runs("F3J2") && limits_known("F3J2"); }, 20000));

    auto* slider = panel->control<QSlider>("F3J2_slider");
    ASSERT_NE(slider, nullptr);
    slider->setValue(75);
    const std::int64_t down = joint("F3J2").get("position_down_limit")->as_int();
    const std::int64_t up = joint("F3J2").get("position_up_limit")->as_int();
    const std::int64_t target = FingerPanelManagers::linear_map(0.75, down, up);
    ASSERT_TRUE(panel_test::wait_until(
        [&] {
            const auto w = writes_at_hand("F3J2 Target Position");
            return !w.empty() && w.back() == target;
        },
        20000))
        << [&] {
               std::string t = "target " + std::to_string(target) + ", written:";
               for (auto v : writes_at_hand("F3J2 Target Position")) t += " " + std::to_string(v);
               return t;
           }();

    // The joint moves there and the panel follows; the slider shows the
    // joint where the user sent it.
    auto* feedback = panel->control<QLabel>("F3J2_status_4");
    EXPECT_TRUE(panel_test::wait_until([&] { return feedback->text().startsWith("75."); }, 20000))
        << feedback->text().toStdString();
    EXPECT_EQ(slider->value(), 75);

    // Every joint read by the slow round and shown, then the picture. The
    // hand drops the answers that do not fit its reply frame, so a joint may
    // take a few rounds.
    const auto all_shown = [&] {
        for (int f = 1; f <= 5; ++f)
            for (int j = 1; j <= 4; ++j)
                if (auto* l =
                        panel->control<QLabel>(FingerPanel::control_key(FingerPanel::joint_key(f, j), "status_1"));
                    !l || (l->text() != "READY" && l->text() != "RUN"))
                    return false;
        return true;
    };
    panel_test::wait_until(all_shown, 60000);
    EXPECT_TRUE(all_shown()) << [&] {
        std::string shown;
        for (int f = 1; f <= 5; ++f)
            for (int j = 1; j <= 4; ++j) {
                const auto k = FingerPanel::joint_key(f, j);
                auto* l = panel->control<QLabel>(FingerPanel::control_key(k, "status_1"));
                shown += " " + k + "=" + (l ? l->text().toStdString() : "?") + "/" +
                         std::to_string(replies(k + " FSM State"));
            }
        return shown;
    }();
    panel->resize(panel->sizeHint());
    panel->show();
    QCoreApplication::processEvents();
    panel_test::save_screenshot(panel.get(), "finger-live");
}

}  // namespace
