// The main window connected through its top panel to a real kelohub and the
// simulated hand, for the end-to-end tests of the top panel, the whole-hand
// commands, the engineering view, the demo, the trajectories and the
// language switch. GUI thread.
#pragma once

#include <QCoreApplication>
#include <QTimer>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "control/universal_callback_manager.h"
#include "driver/object_dictionary.h"
#include "main/window_app.h"
#include "panels/common/hand/sn_parts.h"
#include "panels/finger/finger_panel.h"
#include "panels/finger/finger_panel_managers.h"
#include "panels/log/log_panel.h"
#include "panels/top/top_panel.h"
#include "panels/top/top_panel_handlers.h"
#include "panels/top/top_panel_managers.h"
#include "top_row_checks.h"
#include "window_session_fixture.h"

namespace top_test {

struct CommandsSession : hmi_test::WindowSessionFixture {
    // The top panel makes the connection itself.
    bool connect_in_set_up() const override { return false; }

    // The language the main window is built in; every test ends in English.
    virtual const char* start_language() const { return "en_US"; }

    TopPanel* top = nullptr;
    // Whether click_connect spaces the serial-number readout out for a slow
    // link (below); off, the readout keeps its own timing.
    bool sn_readout_for_a_slow_link = true;
    // The readout that follow_sn_answers runs: the connection's generation
    // and whether its first request has gone out.
    std::uint64_t sn_generation_ = 0;
    bool sn_requested_ = false;
    std::unique_ptr<QTimer> sn_watch_;

    void SetUp() override {
        global_config().language_formatter().set_language(start_language());
        hmi_test::WindowSessionFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        show_window();
    }

    void TearDown() override {
        sn_watch_.reset();
        hmi_test::WindowSessionFixture::TearDown();
        global_config().language_formatter().set_language("en_US");
    }

    // Shows the main window as it opens on a 1920 x 1080 screen.
    virtual void show_window() {
        top = window->top_panel;
        // On a loaded machine the hand's first answers can come later than the
        // heartbeat check 3 s after the connect, which would end the
        // connection: the check sees every datagram as fresh.
        top->manager->now_seconds = [c = client] { return c->heart_beat_timestamp(); };
        // For the same reason the finger frames take the hand as answering
        // while connected (the silent-hand tests put the real rule back).
        window->fingers_panel->manager()->answers_live = [c = client] { return c->init_flag.load(); };
        window->resize(1632, 977);  // the main window on a 1920 x 1080 screen
        window->show();
    }

    // The port list pass runs every second; the hand's line appears in the box.
    // The hub's port list is known since the start-up's reset, so a pass run
    // now, rather than at the timer's next tick, shows it.
    void choose_hand_port() {
        const QString port = QString::fromStdString(hand->slave_path());
        if (top->port_combo->findText(port) < 0) top->manager->update_port_list();
        ASSERT_TRUE(panel_test::wait_until([&] { return top->port_combo->findText(port) >= 0; }, 10000))
            << "ports: " << top->port_combo->count();
        top->port_combo->setCurrentIndex(top->port_combo->findText(port));
        ASSERT_TRUE(panel_test::wait_until([&] { return top->connect_btn->isEnabled(); }, 5000));
    }

    // Connects (or disconnects) with the connect button. On a loaded machine
    // the hub's answers can take seconds, longer than the serial-number
    // readout's 300 ms re-check, and every check that finds a part missing
    // clears all six, so the readout would end without a number. With its
    // ticks 4 s apart and its re-checks later than the next tick, each tick's
    // request round has 4 s for its six answers and no chain reaches its
    // fifth re-check (every tick sets the count back). So that the number
    // does not wait for those spaced-out ticks, the readout's next tick runs
    // as soon as what it waits for has come (follow_sn_answers).
    void click_connect() {
        top->connect_btn->click();
        if (!top->handler->connected() || !sn_readout_for_a_slow_link) return;
        top->manager->sn_recheck_delay_ms = 20000;
        top->manager->sn_read_timer->setInterval(4000);
        sn_generation_ = top->manager->connection_generation();
        sn_requested_ = false;
        if (!sn_watch_) {
            sn_watch_ = std::make_unique<QTimer>();
            QObject::connect(sn_watch_.get(), &QTimer::timeout, [this] { follow_sn_answers(); });
            sn_watch_->start(20);
        }
    }

    // For the connection click_connect made, while its readout runs (its
    // timer is active): runs the serial-number readout's tick as soon as
    // what the tick waits for is in the cache, the system version (for its
    // first request) and then all six parts (for the number), rather than at
    // the next spaced-out tick. Each run is the tick the readout would run
    // later. GUI thread (sn_watch_).
    void follow_sn_answers() {
        if (!window || top != window->top_panel || !top->handler->connected()) return;
        TopPanelManagers& m = *top->manager;
        if (!m.sn_read_timer->isActive() || m.sn_read_attempted || m.connection_generation() != sn_generation_) return;
        if (!sn_requested_) {
            if (!m._get_system_version()) return;
            sn_requested_ = true;
        } else if (!complete_sn_parts(*m.od_adapter)) {
            return;
        }
        m.update_device_sn();
    }

    // Chooses the hand's port once the port list pass lists it, and connects.
    void connect_hand() {
        ASSERT_NO_FATAL_FAILURE(choose_hand_port());
        click_connect();
        ASSERT_TRUE(top->handler->connected());
    }

    // Runs `at_width(shot, where)` with the main window at the widths it
    // takes on a 1920 and a 1600 pixel wide screen, then goes back to the
    // first: `shot` is the screenshot's name, "<name>" and "<name>-1360",
    // `where` says which for a failure message.
    template <class AtWidth>
    void at_screen_widths(const QString& name, AtWidth&& at_width) {
        for (const int width : {1632, 1360}) {
            window->resize(width, 977);
            panel_test::wait_until([&] { return window->width() == width; }, 2000);
            at_width(width == 1632 ? name : name + "-1360", name.toStdString() + " at " + std::to_string(width));
        }
        window->resize(1632, 977);
    }

    // Saves what the main window shows as `shot`, then checks the top row:
    // the whole row inside the panel, every text whole.
    void save_and_check_row(const QString& shot, const std::string& where) {
        QCoreApplication::processEvents();
        panel_test::save_screenshot(window.get(), shot);
        expect_row_readable(top, where);
    }

    // How often the log panel shows a line holding `text` (both views).
    int panel_lines(const QString& text) const {
        const QString all =
            window->log_panel->get_operation_content() + "\n" + window->log_panel->get_realtime_content();
        return static_cast<int>(all.count(text));
    }

    // A verification checks the cache every 10 ms and gives up after its
    // retries, about a fifth of a second for the state types, which a loaded
    // machine's round trip through the hub can take by itself. Here a check
    // runs only once every entry it verifies has had a new reply since the
    // last check: its checks count whole sweeps that came back, not time.
    void pace_checks_by_whole_sweeps() {
        top->handler->callback_manager->set_check_gate(
            [this, last = std::map<std::string, std::uint64_t>{}](
                const UniversalCallbackManager::OperationId&,
                const UniversalCallbackManager::OperationRecord& op) mutable {
                std::map<std::string, std::uint64_t> now;
                for (const auto& [name, baseline] : op.reply_baseline) {
                    std::uint64_t replies = 0;
                    window->od->visit(std::string_view(name), [&](OdEntry& e) { replies += e.reply_count; });
                    const auto before = last.find(name);
                    const std::uint64_t floor = before != last.end() ? before->second : baseline.value_or(0);
                    if (replies <= floor) return false;
                    now[name] = replies;
                }
                last = std::move(now);
                return true;
            });
    }
};

}  // namespace top_test
