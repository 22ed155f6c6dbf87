// The top panel's data manager: its timers and what they do.
//
// It asks the hub for the serial-port list every second and refills the port
// box, shows the connection guide on the very first run, fills the object
// value label after an object read, shows the hand's handedness, firmware
// version and running time, and stops a connection whose datagrams have gone
// quiet (3 s after connecting, and for as long as the connection lasts) or
// whose serial port has gone. Above all it runs the status sweep: every 20 ms
// while connected it sends read requests for a fixed list of entries of every
// connected joint and of the main board. The sweep is the steady source of these values in
// the object-dictionary cache, which the other windows show and the write
// verifications compare against, so its lists (sweep_joint_reads,
// sweep_spinal_reads) are a contract with those windows.
//
// After every connect it also checks the joints' firmware (switching all of
// them to the RT_FCL control mode when every joint is new enough) and reads
// the hand's serial number into the panel's label.
//
// One file per concern: top_panel_managers.cpp (the timers, the object value
// pass), _sweep (the status sweep), _status (the main board's status and
// versions), _firmware (the firmware check and the RT_FCL switch), _sn (the
// serial-number readout), _ports (the port list and the connection guide)
// and _heartbeat (the heartbeat check).
//
// Everything here runs on the GUI thread; the cache and the hand model are
// filled by the client's receive threads and the data-update thread.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

class QTimer;
class SocketClient;
class ObjectDictionary;
class ObjectDictionaryAdapter;
class Hand;
class UserConfig;
class EnhancedBaseController;
class TransportAdapter;
class DeviceController;
class UniversalCallbackManager;
class OpenableWindow;
class FingerControls;
class TopPanel;

// One read request of the status sweep: the controller operation's name and
// how to send it (device name, joint key).
struct SweepJointRead {
    const char* operation;
    void (*send)(EnhancedBaseController&, const std::string& device, const std::string& joint);
    int requests;  // datagrams it sends (the driver status sends three)
};
struct SweepSpinalRead {
    const char* operation;
    void (*send)(EnhancedBaseController&, const std::string& device);
    bool needs_system_version;  // only while the main board reports a system version
};

// The joint reads of one sweep pass, in order (49 requests per joint).
std::span<const SweepJointRead> sweep_joint_reads();
// The main-board reads of one pass, in order (13, or 15 with the system version).
std::span<const SweepSpinalRead> sweep_spinal_reads();

// "{minutes}m{seconds}s" of a millisecond count (minutes not limited to 59).
std::string format_running_time(std::int64_t milliseconds);
// Whether a main-board firmware text is newer than 3.1.0-C (then the board
// reports a system version); false for a text that does not parse.
bool firmware_reports_system_version(const std::string& firmware_text);
// The verdict of one joint's firmware text: true when it matches
// "^(\d+)\.(\d+)\.(\d+)-([A-Z~])$" and is at least 6.4.0-L; `parsed` tells
// whether it matched.
bool joint_firmware_supports_rt_fcl(const std::string& version_text, bool* parsed = nullptr);
// The serial-number text of the six parts (each four bytes, lowest first):
// invalid UTF-8 dropped, trailing NULs removed, white space trimmed at both
// ends; the empty text when a part does not fit into 32 bits.
std::string parts_to_sn_string(const std::vector<std::int64_t>& parts, std::string* error = nullptr);

// Opens a web address in the desktop's browser. Replaceable so that tests
// never start a browser; an empty function restores the desktop's.
using UrlOpener = std::function<bool(const QUrl&)>;
void set_url_opener(UrlOpener opener);
bool open_url(const QUrl& url);

// The `user` settings keys that hold the user guide's addresses (Chinese and
// English page); empty or missing: no guide is set.
inline constexpr const char* kUserGuideUrlZhKey = "user_guide_url_zh";
inline constexpr const char* kUserGuideUrlEnKey = "user_guide_url_en";

class TopPanelManagers : public QObject {
    Q_OBJECT

public:
    // Sends through the panel's one controller; builds the other
    // collaborators and the nine timers and starts the three that always run
    // (port list, main-board status, main-board firmware); their first ticks
    // come from the event loop, after the panel is complete.
    TopPanelManagers(std::shared_ptr<SocketClient> client, std::shared_ptr<ObjectDictionary> od,
                     std::shared_ptr<Hand> hand, std::shared_ptr<EnhancedBaseController> controller,
                     OpenableWindow* scope_window, TopPanel* top_panel, FingerControls* fingers_panel = nullptr,
                     UniversalCallbackManager* callback_manager = nullptr);
    ~TopPanelManagers() override;

    // Timer slots.
    void update_port_list();
    void update_object_index();
    void update_spinal_status();
    void update_motor_status();
    void update_spinal_firmware_info();
    void update_system_firmware_info();
    void update_heart_beat();
    // The heartbeat check of a new connection: its first check
    // heart_beat_first_check_sec (3 s) on, then the watch every second until
    // the disconnect stops the timer. Silence counts from the connect at the
    // earliest: a datagram of an earlier connection says nothing of this one.
    void start_heart_beat();
    void update_firmware_log();
    void update_device_sn();

    // The serial-number readout of a connection: started on connect, stopped
    // on disconnect (which also clears the label and the system version text).
    void start_sn_read();
    void stop_sn_read();

    // The main board's status texts in a text colour, handed to the panel
    // through the signals below (the panel restyles a label only when the
    // colour changes).
    void set_status_label(const QString& text, const QString& color = QStringLiteral("#666"));
    void set_visible_status_label(const QString& text, const QString& color = QStringLiteral("#666"));
    void set_visible_status_tooltip(const QString& text);

    // Opens the user guide of the current language; without an address set
    // it says so in a box and opens nothing.
    void _open_connection_guide();

    // The main board's system version (major, minor, patch) from the cache,
    // or none while it has not been read.
    std::optional<std::array<int, 3>> _get_system_version();
    bool _check_sn_support();
    void _display_sn(const std::string& sn);
    std::string _parts_to_sn_string(const std::vector<std::int64_t>& parts);

    // Requests one sweep pass would send now (for the counts the tests and
    // the benchmark compare with).
    int sweep_request_count() const;

    std::shared_ptr<SocketClient> client;
    std::shared_ptr<ObjectDictionary> od;
    std::shared_ptr<Hand> hand;
    TopPanel* top_panel;
    FingerControls* fingers_panel;  // the firmware-line labels
    OpenableWindow* scope_window;   // kept, not used here
    std::shared_ptr<UserConfig> config;
    std::shared_ptr<EnhancedBaseController> controller;  // the panel's, shared with the handlers
    std::shared_ptr<ObjectDictionaryAdapter> od_adapter;
    std::shared_ptr<TransportAdapter> transport_adapter;
    std::shared_ptr<DeviceController> device_controller;
    UniversalCallbackManager* callback_manager;

    int object_main_index = 0;
    int object_sub_index = 0;
    int obj_get_value_retry = 0;
    int obj_get_value_max_retry = 20;
    std::string spinal_firmware_version = "version";
    std::string system_firmware_version = "version";
    bool system_version_enable = false;
    std::string format_time = "time";
    std::optional<std::string> handedness;
    double heart_beat_threshold_sec = 1.0;
    // How long after the connect the first check comes, in seconds.
    double heart_beat_first_check_sec = 3.0;
    int heart_beat_first_check_ms() const { return static_cast<int>(std::lround(heart_beat_first_check_sec * 1000.0)); }
    // The watch's checks after the first: one a second.
    static constexpr int HEART_BEAT_PERIOD_MS = 1000;
    // After the first check: the greatest silence in seconds that the watch
    // lets pass before the connection counts as lost.
    double heart_beat_watch_sec = 3.0;
    // A check that runs more than this many seconds after it was due (the
    // GUI thread was held up, so the sweep sent nothing meanwhile) judges
    // nothing and comes again a second later.
    double heart_beat_late_sec = 1.0;

    bool should_use_rt_pos_fcl = false;
    std::optional<std::string> device_sn;
    bool sn_read_attempted = false;
    static constexpr std::array<int, 3> SN_MIN_SYSTEM_VERSION{1, 1, 0};
    int _sn_force_refresh_retry = 0;
    // Re-check pause of the serial-number parts (ms).
    int sn_recheck_delay_ms = 300;

    QTimer* port_refresh_timer;
    QTimer* object_index_timer;
    QTimer* spinal_status_timer;
    QTimer* motor_status_timer;
    QTimer* firmware_info_timer;
    QTimer* system_firmware_timer;
    QTimer* heart_beat_timer;
    QTimer* firmware_log_timer;
    QTimer* sn_read_timer;

    // The clock of the heartbeat check: steady seconds, the clock of the
    // client's heartbeat time (tests move it).
    std::function<double()> now_seconds;
    // The clock on which a heartbeat check's own lateness is measured:
    // steady seconds (tests move it).
    std::function<double()> check_seconds;

    // Counted once per connection change (start_sn_read, stop_sn_read): a
    // serial-number re-check of an earlier connection sees a newer one and stops.
    std::uint64_t connection_generation() const { return connection_generation_; }

    // The port the box goes back to whenever the hub lists it: the user's
    // last choice in the box, or the port of the last connect, at first the
    // settings' `user.device_port`. A port that goes away (the hand
    // unplugged) and comes back is chosen again rather than the port the box
    // fell back to meanwhile. Empty: none.
    QString wanted_port;
    // A connect was made on `port`: it becomes the wanted port.
    void port_connected(const QString& port);

signals:
    // The link to the hand is gone (the heartbeat fell silent, or the bound
    // port disappeared while connected): the panel disconnects. Emitted on
    // the GUI thread, before the pass that found it shows its box.
    void connection_lost();
    // The status texts the manager's passes made, for the panel to show.
    void status_changed(const QString& text, const QString& color);
    void visible_status_changed(const QString& text, const QString& color);
    void visible_status_tooltip_changed(const QString& text);

private:
    void check_sn_parts(std::uint64_t generation);
    void request_sn_parts();
    std::vector<std::optional<std::int64_t>> cached_sn_parts() const;
    void settle_sn();
    void show_connection_guide_dialog();
    void show_firmware_labels(bool visible);
    std::optional<std::int64_t> cached_int(const char* name) const;

    std::uint64_t connection_generation_ = 0;
    bool heart_beat_watching_ = false;  // the first check of this connection has passed
    double heart_beat_due_ = 0;         // when the next check is due, on check_seconds
    double heart_beat_since_ = 0;       // the connect, on now_seconds: silence counts from here at the earliest
    QString shown_port_;                // what the last port pass left the box showing
};
