// The main window connected through its top panel to a real kelohub and the
// simulated hand, for the end-to-end tests of the whole-hand commands and the
// engineering view. GUI thread.
#pragma once

#include <QTimer>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "control/universal_callback_manager.h"
#include "driver/object_dictionary.h"
#include "main/window_app.h"
#include "panels/log/log_panel.h"
#include "panels/top/top_panel.h"
#include "panels/top/top_panel_handlers.h"
#include "panels/top/top_panel_managers.h"
#include "window_session_fixture.h"

namespace top_test {

struct CommandsSession : hmi_test::WindowSessionFixture {
    // The top panel makes the connection itself.
    bool connect_in_set_up() const override { return false; }

    TopPanel* top = nullptr;

    void SetUp() override {
        global_config().language_formatter().set_language("en_US");
        hmi_test::WindowSessionFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        top = window->top_panel;
        // A loaded machine's first answers can come after the heartbeat
        // check: it sees every datagram as fresh.
        top->manager->now_seconds = [c = client] { return c->heart_beat_timestamp(); };
        window->resize(1632, 977);  // the main window on a 1920 x 1080 screen
        window->show();
    }

    // Chooses the hand's port once the port list pass lists it, and connects.
    void connect_hand() {
        const QString port = QString::fromStdString(hand->slave_path());
        ASSERT_TRUE(panel_test::wait_until([&] { return top->port_combo->findText(port) >= 0; }, 10000));
        top->port_combo->setCurrentIndex(top->port_combo->findText(port));
        ASSERT_TRUE(panel_test::wait_until([&] { return top->connect_btn->isEnabled(); }, 5000));
        top->connect_btn->click();
        ASSERT_TRUE(top->handler->connected());
        // The serial-number readout's re-checks stay out of the way of a slow link.
        top->manager->sn_recheck_delay_ms = 20000;
        top->manager->sn_read_timer->setInterval(4000);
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
