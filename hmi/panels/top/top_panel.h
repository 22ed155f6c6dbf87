// The top panel: the one-row toolbar at the top of the main window. It holds
// the serial-port choice and the connect button, the hand's status texts
// (handedness, firmware version, running time, serial number), the buttons of
// the whole-hand actions and, hidden until the engineering view shows them,
// the expert widgets (window openers, PDO button, object read and write
// fields, factory reset).
//
// TopPanel only builds the widgets, declares the panel's signals and turns
// widget events into those signals. Its data manager (TopPanelManagers) owns
// the timers and fills the labels; its handlers (TopPanelHandlers) carry out
// the actions. It also builds the diagnostics window and the main-board
// communication window, which the handlers open, through the window factory
// that the main window hands it. It knows the other windows only through
// the interfaces of panels/common/interfaces (top_panel_peers.h, secondary_window.h).
//
// Everything here runs on the GUI thread.
#pragma once

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QString>
#include <QWidget>

#include <map>
#include <memory>
#include <span>
#include <string>

class SocketClient;
class ObjectDictionary;
class ObjectDictionaryAdapter;
class Hand;
class UserConfig;
class EnhancedBaseController;
class DataUpdateThread;
class OpenableWindow;
class SecondaryWindow;
class FingerPanelPeer;
class CalibPanelPeer;
class AxisPanelPeer;
class LogPanelPeer;
class WindowFactory;
class TopPanelManagers;
class TopPanelHandlers;
class CallbackPanel;

// Which view shows a widget: the user view (after start-up), the engineering
// view, or both.
enum class TopPanelView { User, Engineering, Always };

// The kinds of widget in the row.
enum class TopPanelWidgetKind { Group, Combo, LineEdit, Button, Label, Slider };

// The shared looks of the row.
enum class TopPanelLook { None, Green, Blue, Value, Caption, Input, Demo, Invisible, Group, Combo };

// One widget of the panel, in layout order. Construction builds and labels
// every widget from these rows, and the language switch and the engineering
// view re-label and show or hide from the same rows.
struct TopPanelWidgetRow {
    const char* name;  // the member's name and the registry key
    TopPanelWidgetKind kind;
    int width;  // fixed size in pixels; 0: natural size
    int height;
    TopPanelLook look;
    // The text: language keys joined by single blanks (text_is_key), or a
    // literal text; empty: none.
    const char* text;
    bool text_is_key;
    const char* text_suffix;      // appended to the text (":")
    const char* tooltip_key;      // language key of the tooltip; empty: none
    const char* placeholder;      // literal placeholder text at construction
    const char* placeholder_key;  // language key of the placeholder after a language switch
    // Whether the language switch rewrites the text, tooltip and placeholder
    // from the keys above (the connect and demo buttons follow their state
    // instead; the port group, firmware label and serial-number label keep
    // their texts).
    bool relabel;
    TopPanelView view;
};

class TopPanel : public QWidget {
    Q_OBJECT

public:
    // Builds the manager, the two secondary windows (made by `windows`, which
    // the panel keeps for the serial-number window), the widgets, the signal
    // wiring and the handlers, in this order. GUI thread.
    TopPanel(std::shared_ptr<SocketClient> client, std::shared_ptr<ObjectDictionary> od, std::shared_ptr<Hand> hand,
             OpenableWindow* scope_window, FingerPanelPeer* fingers_panel, CalibPanelPeer* calib_panel,
             AxisPanelPeer* axis_panel, LogPanelPeer* log_panel, std::shared_ptr<UserConfig> config,
             DataUpdateThread* data_thread, std::unique_ptr<WindowFactory> windows, QWidget* parent = nullptr);
    ~TopPanel() override;

    // The rows of every widget, in layout order.
    static std::span<const TopPanelWidgetRow> widget_rows();
    static const TopPanelWidgetRow* find_row(const std::string& name);
    // The row's text in the current language (keys looked up and joined by
    // blanks, then the suffix), or its literal text.
    static QString row_text(const TopPanelWidgetRow& row);

    // The widget registered under a row's name, or null.
    QWidget* widget(const std::string& name) const;

    // Flips the connection state kept in the connect button's caption and
    // emits connection_changed with the port text: the caption and look
    // change before the signal goes out.
    void toggle_connection();
    // Slot of pdo_btn: emits pdo_triggered with the caption from before the
    // press, then steps the caption on ("PDO" -> "enable" -> "disable" ->
    // "enable" ...).
    void on_pdo_enable();
    void set_visible_status_tooltip(const QString& text);
    // A status label (status_label or visible_status_label) showing a text
    // of the manager's in a text colour; restyled only when the colour changes.
    void show_status(QLabel* label, const QString& text, const QString& color);

    // The device the panel's windows name (the serial-number window, the
    // main-board window, the write verification): the handler's.
    std::string device_name() const;

    // What the write-verification manager of the handler reaches through the
    // panel (manager.od_adapter, manager.controller, hand.dev_name, ...).
    CallbackPanel* callback_panel() const { return callback_panel_.get(); }

    // The connect button's looks (connected: red; disconnected: green).
    static const QString& connect_button_style();
    static const QString& disconnect_button_style();

    std::shared_ptr<SocketClient> client;
    std::shared_ptr<ObjectDictionary> od;
    std::shared_ptr<Hand> hand;
    std::shared_ptr<UserConfig> config;
    std::shared_ptr<EnhancedBaseController> controller;
    std::shared_ptr<ObjectDictionaryAdapter> od_adapter;
    DataUpdateThread* data_thread = nullptr;
    TopPanelManagers* manager = nullptr;
    TopPanelHandlers* handler = nullptr;
    // The secondary windows the panel builds (the serial-number window on
    // first use, by the handlers).
    std::unique_ptr<WindowFactory> window_factory;
    OpenableWindow* scope_window = nullptr;
    FingerPanelPeer* fingers_panel = nullptr;
    CalibPanelPeer* calib_panel = nullptr;
    AxisPanelPeer* axis_panel = nullptr;
    LogPanelPeer* log_panel = nullptr;
    SecondaryWindow* diagnostic_dialog = nullptr;  // Qt child of the panel
    // The main-board window has no Qt parent; the panel owns it.
    std::unique_ptr<SecondaryWindow> spinal_comm_ctrl_dialog;
    QString demo_btn_default_style;
    QString demo_btn_running_style;

    QGroupBox* port_group = nullptr;
    // As wide as its longest port, at most kPortComboMaxWidth pixels.
    QComboBox* port_combo = nullptr;
    static constexpr int kPortComboMaxWidth = 320;
    QLineEdit* device_name_input = nullptr;
    QPushButton* connect_btn = nullptr;
    QLabel* visible_status_label = nullptr;
    QLabel* firmware_info_label = nullptr;
    QLabel* sn_label = nullptr;
    QPushButton* enable_btn = nullptr;
    QPushButton* disable_btn = nullptr;
    QPushButton* clear_fault_btn = nullptr;
    QPushButton* zero_position_btn = nullptr;
    QPushButton* pos_mode_btn = nullptr;
    QPushButton* soft_reset_btn = nullptr;
    QPushButton* language_btn = nullptr;
    QPushButton* demo_btn = nullptr;
    QLabel* demo_speed_label = nullptr;
    QSlider* demo_speed_slider = nullptr;
    QLabel* demo_speed_value_label = nullptr;
    QPushButton* glove_btn = nullptr;
    QLabel* status_label = nullptr;
    QPushButton* scope_btn = nullptr;
    QPushButton* pdo_btn = nullptr;
    QPushButton* glove_replay_btn = nullptr;
    QPushButton* trajectory_btn = nullptr;
    QPushButton* calib_btn = nullptr;
    QPushButton* diagnostic_btn = nullptr;
    QPushButton* spinal_comm_ctrl_btn = nullptr;
    QPushButton* sn_panel_btn = nullptr;
    QPushButton* factory_reset_btn = nullptr;
    QLineEdit* object_index_input = nullptr;
    QLabel* object_index_label = nullptr;
    QLineEdit* object_value_input = nullptr;
    QLabel* iq_limit_label = nullptr;
    QLineEdit* iq_limit_input = nullptr;
    QPushButton* iq_limit_btn = nullptr;
    QPushButton* help_btn = nullptr;
    QPushButton* invisible_btn = nullptr;

signals:
    void connection_changed(const QString& port, bool connect);
    void pdo_triggered(const QString& text);
    void scope_triggered();
    void diagnostic_triggered();
    void enable_triggered();
    void disable_triggered();
    void clear_fault_triggered();
    void zero_position_triggered();
    void pos_mode_triggered();
    void soft_reset_triggered();
    void language_triggered();
    void help_triggered();
    void factory_reset_triggered();
    void glove_replay_triggered();
    void trajectory_triggered();
    void calib_triggered();
    void device_name_triggered(const QString& text);
    void object_index_triggered(const QString& text);
    void object_value_triggered(const QString& text);
    void spinal_comm_ctrl_triggered();
    void invisible_btn_triggered();
    void iq_limit_triggered(const QString& text);
    void demo_triggered();
    void glove_triggered();
    void sn_panel_triggered();

private:
    template <class W>
    W* make(const char* name);
    void build_widgets();
    void connect_signals();
    void show_demo_speed(int value);

    std::map<std::string, QWidget*> widgets_;
    std::unique_ptr<CallbackPanel> callback_panel_;
};
