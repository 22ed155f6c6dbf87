// The demo and the glove pose. Both first run the demo preamble, which readies
// the hand for streamed positions (PDO channel open and its cycle on, effort
// limit, the main board's PDO enable, a cyclic position mode, every joint
// enabled, with fixed pauses between the steps); the demo then plays the
// recorded motion in a loop at the slider's speed, the glove pose plays the
// glove sequence. The demo end step takes the preamble back. GUI thread.
#include <QPushButton>
#include <QSlider>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "control/device_controller.h"
#include "control/enhanced_base_controller.h"
#include "control/pdo_controller.h"
#include "control/playback_threads.h"
#include "control/transport_adapter.h"
#include "control/universal_callback_manager.h"
#include "driver/hand.h"
#include "driver/object_mapping_rules.h"
#include "driver/socket_client.h"
#include "driver/user_config.h"
#include "panels/common/slots/dialogs.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/slots/panel_log.h"
#include "panels/common/slots/slot_guard.h"
#include "panels/top/top_panel.h"
#include "panels/top/top_panel_handlers.h"
#include "panels/top/top_panel_managers.h"
#include "panels/top/trajectory_files.h"

namespace {

using namespace std::chrono_literals;

// Control modes of the joints.
constexpr int kCspFcl = 5;
constexpr int kPosFcl = 6;
constexpr int kRtFcl = 9;

// Packet interval of the demo at normal speed; the player divides it by the
// speed and keeps at least 1000 µs.
constexpr double kDemoBaseIntervalUs = 10000.0;
const char* const kDemoFile = "demo_record_angles.json";

void gui_pause(TopPanelHandlers& h, std::chrono::milliseconds how_long) {
    if (h.gui_wait) {
        h.gui_wait(how_long);
    } else {
        std::this_thread::sleep_for(how_long);
    }
}

double now_seconds(const TopPanelHandlers& h) {
    if (h.wall_seconds) return h.wall_seconds();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The slider's value over 10 (0.5 to 3.0), 1.0 without a slider.
double slider_speed(const TopPanelHandlers& h) {
    if (!h.top_panel->demo_speed_slider) return 1.0;
    return h.top_panel->demo_speed_slider->value() / 10.0;
}

// The hub's PDO channel opened (once per initialising connect) and its cycle
// on; the PDO button's next press then turns the cycle off.
void pdo_channel_step(TopPanelHandlers& h) {
    const std::string name = h.config->get_text("user", "device_name");
    if (h.pdo_controller->channel_count == 0) {
        const std::string ip = h.config->get_text("comm", "local_host");
        const int port = static_cast<int>(h.config->get_int("comm", "pdo_local_port"));
        h.pdo_controller->open_pdo_channel(name, {ip, port});
        h.device_controller->reset_comm();
        h.transport_adapter->config_update(h.config);
    }
    if (!h.pdo_controller->pdo_enabled) h.pdo_controller->pdo_enable(name);
    if (h.top_panel->pdo_btn) h.top_panel->pdo_btn->setText(QStringLiteral("disable"));
}

// The main board takes position packets only with its PDO enable entry on.
void main_board_pdo_enable(TopPanelHandlers& h) {
    h.controller->spinal_pdo_enable(h.client->device_name(), CommandValue(true));
    OperationOptions options;
    options.target_value = VerifyValue(std::int64_t{1});
    options.max_retries = 10;
    options.parameter_name = main_board_entry::PDO_Enable.name;
    options.spinal_oper = true;
    h.callback_manager->start_operation("pdo_enable", options);
}

// The preamble of the demo and the glove pose, up to and including the last pause.
void run_preamble(TopPanelHandlers& h, const QString& effort_limit, int mode) {
    pdo_channel_step(h);
    h.on_iq_limit_triggered(effort_limit);
    main_board_pdo_enable(h);
    gui_pause(h, 1000ms);
    h.on_mode_callback(mode);
    gui_pause(h, 1000ms);
    h.on_enable_triggered();
    gui_pause(h, 500ms);
}

// Replaces the demo thread by a new one playing `path` at `speed`; throws
// when the new one cannot be built.
void start_demo_thread(TopPanelHandlers& h, const std::filesystem::path& path, double speed) {
    if (PlaybackThread* old = h.demo_replay_thread) {
        h.demo_replay_thread = nullptr;
        ++h.demo_generation;
        QObject::disconnect(old, nullptr, &h, nullptr);
        std::unique_ptr<PlaybackThread> owned(old);
        if (owned->is_running()) {
            owned->stop_execution();
            if (!owned->wait(h.stream_waits.replace_first)) {
                hmi_log()->warning("Demo thread did not stop within 2s, waiting longer...");
                if (!owned->wait(h.stream_waits.replace_longer)) {
                    // A thread is never killed: that could leave its speed lock
                    // held or a send half done on the PDO socket. Its stop
                    // request stands and it ends at its next frame; until then
                    // it is parked, cut off from this handler.
                    hmi_log()->error("Demo thread did not stop after 12s, forcing termination");
                    if (!owned->wait(h.stream_waits.after_force)) {
                        hmi_log()->warning("Demo thread parked until its run ends");
                        h.parked_threads.push_back(std::move(owned));
                    }
                }
            }
        }
        // An ended thread goes now (the Qt event loop would only delete it later).
    }
    const auto rpdo = h.config->get_int("comm", "rpdo_id_csp");
    if (rpdo < 0 || rpdo > 255) throw std::out_of_range(fmt::format("rpdo_id_csp {} is outside 0-255", rpdo));
    const std::string handedness = h.manager->handedness.value_or("R/L");
    auto thread =
        std::make_unique<RecordedAnglesPlaybackThread>(&h, h.pdo_controller, h.device_name(), path, handedness,
                                                       static_cast<std::uint8_t>(rpdo), 0, speed, kDemoBaseIntervalUs);
    const std::uint64_t generation = ++h.demo_generation;
    // Queued onto the GUI thread; the end or error of a thread that was
    // replaced or stopped meanwhile is dropped, so each end is handled once.
    QObject::connect(thread.get(), &PlaybackThread::finished, &h, guarded([&h, generation] {
                         if (generation == h.demo_generation) h._on_demo_playback_finished();
                     }));
    QObject::connect(thread.get(), &PlaybackThread::error, &h, guarded([&h, generation](const QString& text) {
                         if (generation == h.demo_generation) h._on_playback_error(text);
                     }));
    h.demo_replay_thread = thread.release();
    h.demo_replay_thread->start();
    h.demo_running = true;
    h._set_demo_button_state(true);
    hmi_log()->info(fmt::format("Started recorded angles demo from: {} (speed={:.1f}x, handedness={})", path.string(),
                                speed, handedness));
}

}  // namespace

void TopPanelHandlers::_set_demo_button_state(bool running) {
    QPushButton* button = top_panel->demo_btn;
    if (!button) return;
    button->setText(language_text(running ? "demo_stop" : "demo"));
    button->setToolTip(language_text(running ? "demo_stop_tooltip" : "demo_tooltip"));
    button->setStyleSheet(running ? top_panel->demo_btn_running_style : top_panel->demo_btn_default_style);
}

void TopPanelHandlers::on_demo_triggered() {
    hmi_log()->info("demo triggered");
    if (top_panel->demo_btn && top_panel->demo_btn->text() == language_text("demo_stop")) {
        _stop_demo();
        return;
    }
    const double now = now_seconds(*this);
    if (now - _last_demo_click_time < 3.0) {
        hmi_log()->info("demo click detected within 3 seconds, showing info and restart");
        show_information(top_panel, language_text("demo"), language_text("demo_confirm_restart"));
        if (demo_running) _stop_demo();
    }
    _last_demo_click_time = now;
    if (!connected()) {
        hmi_log()->error("device is not connected, failed to start demo");
        return;
    }
    // A demo start replaces a demo that plays; any other stream refuses it.
    if (_refuse_second_stream("demo")) return;
    if (demo_running) _stop_demo();

    run_preamble(*this, QStringLiteral("1.5"), manager->should_use_rt_pos_fcl ? kRtFcl : kCspFcl);
    trajectory_mode = "demo";
    const double speed = slider_speed(*this);
    std::filesystem::path path;
    try {
        path = get_trajectory_path(kDemoFile, resource_layout());
    } catch (const std::exception& e) {
        hmi_log()->error(std::string("Missing demo record file: ") + e.what());
        show_critical(top_panel, language_text("error"),
                      QStringLiteral("Missing demo record file: ") + QString::fromStdString(e.what()));
        return;
    }
    _start_recorded_angles_demo(path, speed);
}

void TopPanelHandlers::_start_recorded_angles_demo(const std::filesystem::path& path, double speed) {
    try {
        start_demo_thread(*this, path, speed);
    } catch (const std::exception& e) {
        hmi_log()->error(std::string("Failed to start recorded angles demo: ") + e.what());
        show_critical(top_panel, language_text("error"), QString::fromStdString(e.what()));
    }
}

void TopPanelHandlers::_on_demo_playback_finished() {
    if (!connected()) {
        hmi_log()->error("device is not connected, failed to restart demo");
        return;
    }
    if (loop_enabled_flag && demo_running) {
        hmi_log()->info("Demo playback finished, restarting loop...");
        try {
            start_demo_thread(*this, get_trajectory_path(kDemoFile, resource_layout()), slider_speed(*this));
        } catch (const std::exception& e) {
            hmi_log()->error(std::string("Failed to restart demo loop: ") + e.what());
            emit demo_finished();
        }
        return;
    }
    emit demo_finished();
}

void TopPanelHandlers::on_demo_speed_changed(int value) {
    try {
        if (auto* t = dynamic_cast<RecordedAnglesPlaybackThread*>(demo_replay_thread); t && t->is_running())
            t->set_speed(value / 10.0);
    } catch (const std::exception& e) {
        hmi_log()->error(std::string("Failed to update demo speed: ") + e.what());
    }
}

void TopPanelHandlers::_stop_demo() {
    try {
        if (PlaybackThread* t = demo_replay_thread) {
            ++demo_generation;
            QObject::disconnect(t, nullptr, this, nullptr);
            if (t->is_running()) t->stop_execution();
            if (!t->wait(stream_waits.stop)) {
                hmi_log()->warning("Demo thread did not stop within 1s, forcing termination");
                // Never killed (see _start_recorded_angles_demo): parked until
                // its run ends, so its lock and the PDO socket stay usable.
                if (!t->wait(stream_waits.after_force)) {
                    demo_replay_thread = nullptr;
                    parked_threads.emplace_back(t);
                }
            }
            emit demo_finished();
        }
    } catch (const std::exception& e) {
        hmi_log()->error(std::string("Failed to stop demo replay thread: ") + e.what());
    }
    demo_running = false;
    _set_demo_button_state(false);
}

void TopPanelHandlers::on_demo_finished() {
    try {
        hmi_log()->info("demo finished");
        on_iq_limit_triggered(QStringLiteral("1.5"));
        on_pdo_triggered(QStringLiteral("disable"));
        if (top_panel->pdo_btn) top_panel->pdo_btn->setText(QStringLiteral("enable"));
        on_motor_state_callback(false);
        on_mode_callback(manager->should_use_rt_pos_fcl ? kRtFcl : kPosFcl);
        demo_running = false;
        _set_demo_button_state(false);
    } catch (const std::exception& e) {
        hmi_log()->exception(std::string("Error in demo finished callback: ") + e.what());
    }
}

void TopPanelHandlers::on_glove_triggered() {
    hmi_log()->info("glove triggered");
    if (_refuse_second_stream("glove")) return;
    // Whatever the firmware check found, the glove pose plays in CSP_FCL.
    run_preamble(*this, QStringLiteral("1.0"), kCspFcl);
    trajectory_mode = "glove";
    _execute_trajectory_sequence("glove");
}
