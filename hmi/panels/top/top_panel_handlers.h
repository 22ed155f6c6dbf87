// The top panel's slots: they turn the panel's signals into hub commands, SDO
// requests and write-verification operations, and own the state these actions
// share (whether the HMI is connected, whether a demo runs, the trajectory
// choice, the engineering-view switch).
//
// top_panel_handlers.cpp: the signals' wiring, the PDO button, the
// device-name field and the window openers. The other slots: _connection.cpp
// (connect and disconnect), _object.cpp (the object read and write fields),
// _commands.cpp (whole-hand commands), _demo.cpp (demo and glove pose),
// _trajectory.cpp, _language.cpp, _view.cpp (engineering view);
// top_panel_streams.cpp keeps to one position stream at a time.
//
// Every slot runs on the GUI thread. `connected()` may be read from any thread
// (the recorded-demo player reads it before every frame).
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/playback_host.h"
#include "panels/common/interfaces/hand_connection.h"
#include "panels/top/trajectory_files.h"

class SocketClient;
class ObjectDictionary;
class ObjectDictionaryAdapter;
class Hand;
class UserConfig;
class EnhancedBaseController;
class TransportAdapter;
class DeviceController;
class PDOController;
class SDOController;
class UniversalCallbackManager;
class PlaybackThread;
class TopPanel;
class TopPanelManagers;
class ConnectionRefresh;
class OpenableWindow;
class SecondaryWindow;
class CalibPanelPeer;
class LogPanelPeer;
class SNWindow;
class SNSequences;
class QCheckBox;
class QDialog;

class TopPanelHandlers : public QObject, public PlaybackHost, public HandConnection {
    Q_OBJECT

public:
    // Connects every slot to the panel's signals, then builds the adapters,
    // the write-verification manager (over the panel) and the hub's
    // controllers; joint and board commands go through the panel's one
    // controller.
    TopPanelHandlers(std::shared_ptr<SocketClient> client, std::shared_ptr<ObjectDictionary> od,
                     std::shared_ptr<Hand> hand, std::shared_ptr<EnhancedBaseController> controller,
                     TopPanelManagers* manager, TopPanel* top_panel, SecondaryWindow* diagnostic_dialog,
                     SecondaryWindow* spinal_comm_ctrl_dialog, OpenableWindow* scope_window,
                     CalibPanelPeer* calib_panel, LogPanelPeer* log_panel);
    ~TopPanelHandlers() override;

    // True while a connection is established: from a connect that the hub's
    // lists confirmed until the next disconnect; what every window asks
    // before a command that needs the hand. Any thread.
    bool connected() const override { return connected_.load(); }

    // A top-panel command that needs a hand, pressed while not connected:
    // refused with the "not connected" box and a log line naming `command`
    // (common/slots/not_connected.h); nothing is sent and nothing changes.
    // False while connected.
    bool refused_while_disconnected(const char* command);

    // Connection, PDO, device name, object fields, windows. Once the HMI is
    // ending (SocketClient::ending) a connect is not made and a disconnect
    // only takes the disconnected look: neither sends a command or opens a box.
    void on_connection_changed(const QString& port, bool connect);
    // The control connection to the hub is lost for good and the process ends
    // after its box: from now on nothing looks live. The connect button offers
    // to connect (disabled: no hub is left) and a connection still held is
    // taken down as a disconnect does, without a word to the hub. Safe to run
    // while a connect or disconnect is under way (the loss may be found by
    // one of their commands).
    void on_hub_lost();
    void on_pdo_triggered(const QString& text);
    void on_device_name_triggered(const QString& text);
    void on_object_index_triggered(const QString& text);
    void on_object_value_triggered(const QString& text);
    void on_scope_triggered();
    void on_diagnostic_triggered();
    void on_spinal_comm_ctrl_triggered();
    void on_sn_panel_triggered();
    void on_calib_triggered();
    void on_help_triggered();

    // Whole-hand commands (top_panel_handlers_commands.cpp), demo and glove
    // pose (_demo.cpp), trajectories and the glove replay (_trajectory.cpp),
    // language (_language.cpp) and the engineering view's hidden switch
    // (_view.cpp).
    void on_enable_triggered();
    void on_disable_triggered();
    void on_clear_fault_triggered();
    void on_zero_position_triggered();
    void on_pos_mode_triggered();
    void on_soft_reset_triggered();
    void on_factory_reset_triggered();
    void on_iq_limit_triggered(const QString& text);
    void on_demo_triggered();
    void on_glove_triggered();
    void on_demo_speed_changed(int value);
    void on_demo_finished();
    void on_trajectory_triggered();
    void on_glove_replay_triggered();
    void on_language_triggered();
    void on_invisible_btn_triggered();

    // Whole-hand command steps (top_panel_handlers_commands.cpp), also run by
    // the demo and the glove pose. on_mode_callback: switches all twenty
    // joints to a control mode (RT_FCL 9, POS_FCL 6 or CSP_FCL 5) and verifies
    // "Mode Select". on_motor_state_callback: true enables, false disables
    // the whole hand, as the enable and disable buttons do.
    void on_mode_callback(int mode);
    void on_motor_state_callback(bool on);

    // Engineering view (top_panel_handlers_view.cpp): shows the expert
    // widgets of the top panel, the axis panel and the finger panel and hides
    // the user-view widgets and the log panel (true), or the other way round.
    void _show_engineering_view(bool engineering);

    // The demo button's two states: idle (demo text, default look) and
    // running (stop text, running look); shared by the demo, the disconnect
    // flow and the language switch (top_panel_handlers_demo.cpp).
    void _set_demo_button_state(bool running);

    // Language switch (top_panel_handlers_language.cpp): sets the language
    // and re-labels the top panel, then has the log, finger, axis and
    // calibration panels re-label themselves; a code without a language
    // table shows the failure box and changes nothing.
    void _switch_language(const std::string& code);
    void _refresh_ui_after_language_change();
    void _refresh_top_panel_ui();
    void _refresh_log_panel_ui();
    void _refresh_fingers_panel_ui();
    void _refresh_axis_panel_ui();
    void _refresh_calib_panel_ui();
    // The finger panel's joint title, finger and joint counted from 0
    // ("CMC1", "MCP2", "PIP", ...); throws std::out_of_range outside the hand.
    static QString _get_joint_node_name(int finger, int joint);

    // Pause of the disconnect flow before init_flag is cleared (0.2 s on the
    // GUI thread; the hub needs it to remove the device).
    std::chrono::milliseconds disconnect_pause{200};

    TopPanel* top_panel;
    SecondaryWindow* diagnostic_dialog;
    SecondaryWindow* spinal_comm_ctrl_dialog;
    OpenableWindow* scope_window;
    CalibPanelPeer* calib_panel;
    LogPanelPeer* log_panel;
    SNWindow* sn_panel = nullptr;  // Qt child of the top panel once built
    std::unique_ptr<SNSequences> sn_panel_handler;
    std::shared_ptr<SocketClient> client;
    std::shared_ptr<UserConfig> config;
    std::shared_ptr<ObjectDictionary> od;
    std::shared_ptr<Hand> hand;
    TopPanelManagers* manager;
    std::shared_ptr<TransportAdapter> transport_adapter;
    std::shared_ptr<ObjectDictionaryAdapter> od_adapter;
    UniversalCallbackManager* callback_manager = nullptr;
    std::shared_ptr<EnhancedBaseController> controller;  // the panel's, shared with the manager
    // The controller's own senders; an initialising connect clears the PDO
    // one's channel count and cycle flag.
    std::shared_ptr<PDOController> pdo_controller;
    std::shared_ptr<SDOController> sdo_controller;
    std::shared_ptr<DeviceController> device_controller;

    bool demo_running = false;
    bool loop_enabled_flag = true;
    double _last_demo_click_time = 0;
    std::string trajectory_mode = "full";
    bool index_enabled_flag = false;
    bool middle_enabled_flag = false;
    bool ring_enabled_flag = false;
    bool pinky_enabled_flag = false;
    std::filesystem::path output_file_path;
    PlaybackThread* trajectory_thread = nullptr;
    PlaybackThread* demo_replay_thread = nullptr;
    PlaybackThread* glove_replay_thread = nullptr;
    int clicked_invisible_btn_count = 0;
    bool visible_panel = false;

    // ---- demo, glove pose and the one-stream guard (top_panel_handlers_demo.cpp,
    // top_panel_streams.cpp). GUI thread.
    // True when another position stream plays (demo, trajectory, glove pose
    // or replay): the warning box naming it has been shown and logged, and
    // `kind` must not start. kind: "demo", "glove", "trajectory" or "replay".
    // A demo restarting itself and a trajectory start while a trajectory
    // plays are left to their own checks.
    bool _refuse_second_stream(const std::string& kind);
    // Stops every running position stream and waits for its thread (bounded);
    // their end and error signals no longer reach this handler. Disconnect,
    // window close and destruction.
    void _stop_position_streams();
    void _start_recorded_angles_demo(const std::filesystem::path& path, double speed);
    void _on_demo_playback_finished();
    void _stop_demo();
    // The preamble's pauses on the GUI thread (1 s, 1 s, 0.5 s); tests
    // replace it so they don't sleep.
    std::function<void(std::chrono::milliseconds)> gui_wait;
    // Wall-clock seconds for the demo's 3-second check.
    std::function<double()> wall_seconds;
    // How long a stop or a replaced demo thread is waited for.
    struct StreamWaits {
        std::chrono::milliseconds replace_first{2000};
        std::chrono::milliseconds replace_longer{10000};
        std::chrono::milliseconds stop{1000};
        std::chrono::milliseconds after_force{500};
    } stream_waits;
    // Threads that were still running after their waits: their stop request
    // stands and they end at their next frame; deleted once they have ended.
    std::vector<std::unique_ptr<PlaybackThread>> parked_threads;
    // Counts the demo threads started; an end or error signal of an earlier
    // one that was still queued is ignored.
    std::uint64_t demo_generation = 0;

    // Whether the hub's lists confirmed the device at the last initialising
    // connect (its SDO mailbox and link listed, the PDO list answered).
    bool bind_confirmed = false;
    // The device and port the last confirmed connect bound: the connection
    // talks to this device, and its disconnect removes it.
    std::string connected_device;
    std::string connected_port;
    // The device that the commands, reads and playbacks name: the one the
    // last confirmed connect bound, before any connect the hand model's.
    std::string device_name() const;

    // Trajectories, the glove sequence and the payload-log replay
    // (top_panel_handlers_trajectory.cpp). GUI thread.
    // The finger check boxes of the selection dialog: set their own flag; a
    // tick clears the other three (at most one finger, or none).
    void on_index_toggled(bool ticked);
    void on_middle_toggled(bool ticked);
    void on_ring_toggled(bool ticked);
    void on_pinky_toggled(bool ticked);
    // The dialog's two buttons: mode "full" or "single", then its sequence.
    void _full_sequence_callback(QDialog* dialog);
    void _single_trajectory_callback(QDialog* dialog);
    // Builds the action list of "full", "single" or "glove" and starts it;
    // a failure shows the start_glove_replay_failed box and plays nothing.
    void _execute_trajectory_sequence(const std::string& mode);
    // Starts the prepared trajectory (refused while one plays).
    void _start_trajectory();
    // End step after the trajectory thread ended; demo_finished in the modes
    // "demo" and "glove".
    void _on_trajectory_finished();
    // The box for an error of any playback thread.
    void _on_playback_error(const QString& text);
    // Where trajectory files, the recorded demo and the payload log are
    // searched (the running process's layout unless a test sets another).
    std::function<ResourceLayout()> resource_layout = [] { return ResourceLayout::of_process(); };
    // The trajectory prepared last: actions as the player takes them, ids, step.
    nlohmann::json current_action_sequence;
    std::uint8_t current_rpdo_id = 0;
    std::uint8_t current_tpdo_id = 0;
    double current_step_angle = 1.0;
    // The selection dialog's finger boxes while it is open.
    QPointer<QCheckBox> index_checkbox, middle_checkbox, ring_checkbox, pinky_checkbox;
    bool trajectory_end_step_running = false;

signals:
    void demo_finished();

private:
    // The windows whose refresh the connection starts and stops, in this
    // order: the diagnostics window, the main-board communication window,
    // the finger panel and the self-calibration window (reached through the
    // calibration window). A window that does not exist is left out.
    std::vector<ConnectionRefresh*> connection_refreshes() const;
    void connect_flow(const std::string& port);
    void disconnect_flow();
    void fail_connection_change(const std::string& error);
    // The connect button offers to connect, without a signal.
    void show_connect_caption();
    // A connect whose device the hub's lists did not confirm: nothing shows
    // as connected, the button offers to connect again and a box says why.
    void refuse_unconfirmed_connect(const std::string& name, const std::string& port);
    // The connect button's tooltip names the device and port the connection
    // talks to (none while not connected).
    void show_connected_device();
    bool debug_mode() const;

    std::atomic<bool> connected_{false};
};
