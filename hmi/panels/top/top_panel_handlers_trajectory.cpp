// The top panel's trajectories: the selection dialog with its finger choice,
// the sequences of the modes "full", "single" and "glove" played by a
// trajectory thread, the end step after it, the box for a playback error and
// the replay of the payload log. GUI thread; the playback threads' finished
// and error signals arrive queued.
#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <chrono>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "control/playback_threads.h"
#include "driver/hand.h"
#include "driver/user_config.h"
#include "panels/common/slots/dialogs.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/slots/panel_log.h"
#include "panels/common/slots/slot_guard.h"
#include "panels/top/top_panel.h"
#include "panels/top/top_panel_handlers.h"
#include "panels/top/top_panel_managers.h"
#include "panels/top/trajectory_sequences.h"

namespace {

// The four fingers of the single trajectory, in the order they are tried:
// the name (log line and language key), the flag and the dialog's box.
struct FingerRow {
    const char* name;
    bool TopPanelHandlers::*flag;
    QPointer<QCheckBox> TopPanelHandlers::*box;
    // The dialog loop connects each box through this pointer, so the slot in a row must pass that
    // same row's number to toggle_finger.
    void (TopPanelHandlers::*slot)(bool);
};

// The row order matters beyond the order of trying: on_index_toggled and its three siblings reach
// their row by number, 0 to 3. Moving a row without changing those numbers would tick one finger
// and set the flag of another.
const FingerRow kFingers[] = {
    {"index", &TopPanelHandlers::index_enabled_flag, &TopPanelHandlers::index_checkbox,
     &TopPanelHandlers::on_index_toggled},
    {"middle", &TopPanelHandlers::middle_enabled_flag, &TopPanelHandlers::middle_checkbox,
     &TopPanelHandlers::on_middle_toggled},
    {"ring", &TopPanelHandlers::ring_enabled_flag, &TopPanelHandlers::ring_checkbox,
     &TopPanelHandlers::on_ring_toggled},
    {"pinky", &TopPanelHandlers::pinky_enabled_flag, &TopPanelHandlers::pinky_checkbox,
     &TopPanelHandlers::on_pinky_toggled},
};

// One finger's box changed: its flag follows; a tick clears the others and
// unticks their boxes (without their own slots, whose flags are set here).
void toggle_finger(TopPanelHandlers& h, std::size_t which, bool ticked) {
    // Unticking clears just this flag, so having no finger chosen is a valid state. Ticking row 3
    // sets pinky and clears rows 0, 1 and 2, which leaves one flag set.
    h.*(kFingers[which].flag) = ticked;
    if (ticked) {
        for (std::size_t i = 0; i < std::size(kFingers); ++i) {
            if (i == which) continue;
            h.*(kFingers[i].flag) = false;
            // The box pointers are null while no dialog is open; the flags are still updated then.
            if (QCheckBox* box = h.*(kFingers[i].box)) {
                // Without the blocker, setChecked(false) would emit toggled and run toggle_finger
                // again for the other finger, adding a misleading "disable" log line.
                const QSignalBlocker quiet(box);
                box->setChecked(false);
            }
        }
    }
    hmi_log()->info(fmt::format("{}: {}", kFingers[which].name, ticked ? "enable" : "disable"));
}

// Connects a playback thread's signal to the handler so that a call already
// queued when the connection goes (a stopped or replaced thread) is dropped
// too: disconnecting alone does not take back queued calls.
template <class Signal, class Slot>
void connect_live(PlaybackThread* thread, Signal signal, TopPanelHandlers* handler, Slot slot) {
    // The lambda needs the connection that connect is only about to return, so both share a handle
    // that is filled afterwards. Once the connection is cut, the handle tests false and a late
    // queued call ends there. Callers start the thread after this function returns, so the handle
    // is filled before playback can signal.
    auto live = std::make_shared<QMetaObject::Connection>();
    *live = QObject::connect(thread, signal, handler, guarded([live, slot](auto&&... args) {
                                 if (*live) slot(std::forward<decltype(args)>(args)...);
                             }));
}

// A centred label of the dialog.
QLabel* centred_label(const char* key, QWidget* parent) {
    auto* label = new QLabel(language_text(key), parent);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

}  // namespace

void TopPanelHandlers::on_index_toggled(bool ticked) { toggle_finger(*this, 0, ticked); }
void TopPanelHandlers::on_middle_toggled(bool ticked) { toggle_finger(*this, 1, ticked); }
void TopPanelHandlers::on_ring_toggled(bool ticked) { toggle_finger(*this, 2, ticked); }
void TopPanelHandlers::on_pinky_toggled(bool ticked) { toggle_finger(*this, 3, ticked); }

// The dialog lives on the stack and owns its widgets, so the lambdas that capture its address go
// with the buttons. The ticks are kept in the handler's flags, not in the dialog, and the next
// opening shows the same choice.
void TopPanelHandlers::on_trajectory_triggered() {
    QDialog dialog(top_panel);
    dialog.setObjectName(QStringLiteral("trajectory_dialog"));
    dialog.setWindowTitle(language_text("trajectory_selection"));
    dialog.setModal(true);
    dialog.resize(500, 300);

    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(centred_label("select_trajectory_mode", &dialog));

    auto* buttons = new QHBoxLayout();
    auto* full = new QPushButton(language_text("full_sequence"), &dialog);
    full->setObjectName(QStringLiteral("full_sequence_btn"));
    auto* single = new QPushButton(language_text("hook_index"), &dialog);
    single->setObjectName(QStringLiteral("hook_index_btn"));
    // A button starts its sequence; the dialog stays open until the user closes it.
    full->setAutoDefault(false);
    // Push buttons in a QDialog are auto-default unless told otherwise, so Enter could start a
    // sequence by accident.
    single->setAutoDefault(false);
    connect(full, &QPushButton::clicked, this, guarded([this, d = &dialog] { _full_sequence_callback(d); }));
    connect(single, &QPushButton::clicked, this, guarded([this, d = &dialog] { _single_trajectory_callback(d); }));
    buttons->addWidget(full);
    buttons->addWidget(single);
    layout->addLayout(buttons);

    layout->addWidget(centred_label("select_finger", &dialog));
    auto* fingers = new QHBoxLayout();
    for (const FingerRow& row : kFingers) {
        auto* box = new QCheckBox(language_text(row.name), &dialog);
        box->setObjectName(QString::fromLatin1(row.name) + QStringLiteral("_checkbox"));
        // Set before the connect below, so that restoring the stored choice does not run the slot
        // and log a change.
        box->setChecked(this->*(row.flag));
        connect(box, &QCheckBox::toggled, this, guarded([this, slot = row.slot](bool on) { (this->*slot)(on); }));
        this->*(row.box) = box;
        fingers->addWidget(box);
    }
    layout->addLayout(fingers);

    dialogs().exec(dialog);
    // A QPointer clears itself only when its box is destroyed, which happens after this line; from
    // here on toggle_finger finds no box to touch.
    for (const FingerRow& row : kFingers) this->*(row.box) = nullptr;
}

// The mode is stored in the member because later steps read it again: _start_trajectory names its
// stream by it and the end step decides by it whether to emit demo_finished.
void TopPanelHandlers::_full_sequence_callback(QDialog*) {
    trajectory_mode = "full";
    _execute_trajectory_sequence(trajectory_mode);
}

void TopPanelHandlers::_single_trajectory_callback(QDialog*) {
    trajectory_mode = "single";
    _execute_trajectory_sequence(trajectory_mode);
}

// Prepares everything the playback thread needs as members, then hands over to _start_trajectory.
// If a step throws, the box is shown and nothing starts. The steps assign as they go: when loading
// the files fails, output_file_path is already new while the action sequence, ids and step angle
// are still those of the run before.
void TopPanelHandlers::_execute_trajectory_sequence(const std::string& mode) {
    try {
        const std::uint8_t rpdo_id = rpdo_id_byte(*config);
        const FingerChoice fingers{index_enabled_flag, middle_enabled_flag, ring_enabled_flag, pinky_enabled_flag};
        // Without a manager the handedness is passed as nullopt.
        const SequencePlan plan = trajectory_sequence_plan(mode, fingers, manager ? manager->handedness : std::nullopt);
        const ResourceLayout layout = resource_layout();
        output_file_path = get_trajectory_payload_log_path(layout);
        const auto actions = load_trajectory_sequence(plan.files, layout);
        current_action_sequence = actions_to_json(actions);
        current_rpdo_id = rpdo_id;
        current_tpdo_id = 0;
        current_step_angle = plan.step_angle_deg;
    } catch (const std::exception& e) {
        hmi_log()->error(fmt::format("create trajectory thread failed: {}", e.what()));
        show_critical(top_panel, language_text("error"),
                      language_text("start_glove_replay_failed") + ": " + QString::fromUtf8(e.what()));
        return;
    }
    _start_trajectory();
}

void TopPanelHandlers::_start_trajectory() {
    if (trajectory_thread && trajectory_thread->is_running()) {
        const char* message = "Trajectory is already running, skipping start request";
        hmi_log()->warning(message);
        show_warning(top_panel, QStringLiteral("trajectory running"), QString::fromLatin1(message));
        return;
    }
    // Another stream (demo, replay) plays: refused, its box shown.
    if (_refuse_second_stream(trajectory_mode == "glove" ? "glove" : "trajectory")) return;
    try {
        if (trajectory_thread) {
            // The ended thread goes; its signals must not reach the next run's end step.
            hmi_log()->info("Disconnecting signals from previous trajectory thread (keeping thread alive)");
            // Must come before deleteLater, which deletes the thread only once the event loop gets
            // to it. A late finished signal of the old run would otherwise reset trajectory_mode
            // to "full" while the new run plays. A false result only means that nothing was
            // connected.
            if (!disconnect(trajectory_thread, nullptr, this, nullptr))
                hmi_log()->debug("the previous trajectory thread had no signals connected");
            trajectory_thread->deleteLater();
            // Cleared before the new thread is built, so if the constructor throws, no pointer to
            // a thread awaiting deletion is left behind.
            trajectory_thread = nullptr;
        }
        auto* thread =
            new TrajectoryPlaybackThread(client, od, config, device_name(), current_rpdo_id, current_tpdo_id,
                                         current_action_sequence, output_file_path, current_step_angle, pdo_controller);
        // The handler owns the thread from here. Signals are connected and trajectory_thread is
        // set before start(), so even a very short run reaches the end step with the right thread
        // in place.
        thread->setParent(this);
        connect_live(thread, &PlaybackThread::finished, this, [this] { _on_trajectory_finished(); });
        connect_live(thread, &PlaybackThread::error, this, [this](const QString& text) { _on_playback_error(text); });
        trajectory_thread = thread;
        hmi_log()->info(fmt::format("Starting trajectory execution with {} actions", current_action_sequence.size()));
        thread->start();
    } catch (const std::exception& e) {
        hmi_log()->exception(fmt::format("Error starting trajectory: {}", e.what()));
    }
}

// The flag turns away a second call made before this one returns, for instance when a receiver of
// demo_finished runs an event loop.
void TopPanelHandlers::_on_trajectory_finished() {
    if (trajectory_end_step_running) {
        hmi_log()->warning("Trajectory finished callback already running, skipping");
        return;
    }
    trajectory_end_step_running = true;
    try {
        hmi_log()->info("Trajectory execution finished");
        if (trajectory_thread && trajectory_thread->is_running()) {
            hmi_log()->info("Waiting for trajectory thread to finish...");
            // The wait is capped at 100 ms because it blocks the GUI thread; the end step goes on
            // whether or not the thread has ended by then.
            trajectory_thread->wait(std::chrono::milliseconds(100));
        }
        // Emitted before the mode is reset, so a directly connected receiver still sees "demo" or
        // "glove". After a "single" run nothing is emitted, and the mode just returns to "full".
        if (trajectory_mode == "demo" || trajectory_mode == "glove") emit demo_finished();
        hmi_log()->info("Trajectory execution completed");
        trajectory_mode = "full";
    } catch (const std::exception& e) {
        hmi_log()->error(fmt::format("Error in trajectory finished callback: {}", e.what()));
    }
    // Placed after the catch so that a caught exception cannot leave the flag set, which would
    // make later runs skip their end step.
    trajectory_end_step_running = false;
}

// Shared by trajectory and replay threads. It only shows the box; the trajectory's state is reset
// by the end step, not here.
void TopPanelHandlers::_on_playback_error(const QString& text) {
    show_critical(top_panel, language_text("error"), language_text("glove_replay_failed") + ": " + text);
}

// Plays the file at the path that _execute_trajectory_sequence also hands to its thread as output
// path. Only the error signal is connected, so a replay has no end step: its ended thread stays in
// glove_replay_thread until the next press replaces it.
void TopPanelHandlers::on_glove_replay_triggered() {
    if (_refuse_second_stream("replay")) return;
    const auto path = get_trajectory_payload_log_path(resource_layout());
    hmi_log()->info(fmt::format("Using trajectory payload log path: {}", path.string()));
    if (glove_replay_thread && !glove_replay_thread->is_running()) {
        glove_replay_thread->deleteLater();
        glove_replay_thread = nullptr;
    }
    auto* thread = new GlovePlaybackThread(client, od, config, device_name(),
                                           static_cast<int>(config->get_int("comm", "rpdo_id_csp")), path);
    thread->setParent(this);
    connect_live(thread, &PlaybackThread::error, this, [this](const QString& text) { _on_playback_error(text); });
    glove_replay_thread = thread;
    thread->start();
}
