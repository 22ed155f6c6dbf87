// The finger panel: the main window's central view of the hand, five finger
// groups of four joint frames each. A joint frame shows the joint's live
// state in rows of caption and value labels, a position slider and the
// per-joint command buttons and inputs.
//
// This is the widget class of the panel's three classes: it builds the
// widgets, declares the Qt signals and builds its data manager
// (FingerPanelManagers: the timers that fill the widgets) and its handlers
// (FingerPanelHandlers: the slots that command the joints). Every widget of a
// joint frame is registered in `finger_controls` under "{joint}_{suffix}"
// (F1J1_status_1, F3J2_slider, ...); other panels, the write verification,
// the language switch and the engineering view reach the frames only through
// that registry. The rows of `control_rows()` list every suffix once, with
// its place, language keys and view; construction builds from them, and the
// language switch and the engineering view re-label and show or hide from
// the same rows.
//
// GUI thread only.
#pragma once

#include <QString>
#include <QWidget>

#include <array>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "control/universal_callback_manager.h"
#include "panels/common/interfaces/joint_soft_limits.h"
#include "panels/common/interfaces/top_panel_peers.h"
#include "panels/finger/finger_panel_handlers.h"
#include "panels/finger/finger_panel_managers.h"

class HandConnection;
class QGroupBox;
class QLabel;
class QLineEdit;
class SocketClient;
class ObjectDictionary;
class Hand;
class UserConfig;

// Which view shows a widget: the user view (after start-up) or the
// engineering view (expert widgets, built and placed but hidden at start).
enum class FingerView { User, Engineering };

// What a registry entry is; decides its widget class and style.
enum class FingerWidgetKind {
    Caption,      // caption label of a status row (column 0)
    Value,        // value label of a status row (column 1)
    ErrorValue,   // value label that explains the motor error word in its tooltip
    ExtraLabel,   // small expert readout label
    Button,       // command button
    Input,        // line edit that sends on Return
    SliderLabel,  // caption of the slider row
    Slider,       // position slider, 0-100 % of the joint's travel
};

// One widget of every joint frame.
struct FingerControlRow {
    std::string_view suffix;  // registry key: "{joint}_{suffix}"
    FingerWidgetKind kind;
    int row;  // grid place in the joint frame; the slider row's two widgets sit in one container at row 9
    int column;
    FingerView view;
    std::string_view text_key{};     // language key of the text (placeholder for an input); empty: none
    std::string_view tooltip_key{};  // language key of the tooltip; empty: none
    bool relabel = true;             // a language switch re-applies text_key (tooltip_key always)
    bool joint_title = false;        // the text is the joint's title ("CMC1", "PIP", ...)
};

// Besides the write verification's view (CallbackPanel) it offers the other
// windows its registry (FingerControls), its soft limits (JointSoftLimits),
// and the top panel its re-labelling, its view and its refresh on connect
// and disconnect (FingerPanelPeer).
class FingerPanel : public QWidget, public CallbackPanel, public FingerPanelPeer, public JointSoftLimits {
    Q_OBJECT

public:
    // Row numbers of a joint frame's caption/value rows.
    static constexpr int motor_firmware_line = 0;  // title; firmware version (expert)
    static constexpr int motor_status_line = 1;
    static constexpr int motor_temp_line = 2;
    static constexpr int motor_mode_line = 3;
    static constexpr int motor_position_feedback_line = 4;
    static constexpr int motor_position_reference_line = 5;
    static constexpr int system_time_line = 6;     // expert
    static constexpr int motor_error1_line = 7;    // expert
    static constexpr int actual_voltage_line = 8;  // expert
    static constexpr int label_line_count = 9;
    static constexpr int visible_line = 5;  // last row of the user view
    static constexpr int slider_line = 9;
    // Pixels; the font of the status colour styles.
    static constexpr int label_font_size = 12;
    // Least widths in pixels of captions, buttons and readout labels; each is
    // widened to its text where a language's text is longer.
    static constexpr int kCaptionWidth = 80;
    static constexpr int kButtonWidth = 70;
    static constexpr int kExtraLabelWidth = 70;
    // The box of a status row's caption and value labels and of the slider's
    // caption (style-sheet values, 18 pixels high for a line of text): four
    // frames of a finger fit above the log panel on a 1080-line screen.
    static constexpr const char* kRowLabelBox = "padding: 1px 5px; min-height: 16px;";
    static constexpr int kRowLabelHeight = 18;

    FingerPanel(std::shared_ptr<SocketClient> client, std::shared_ptr<ObjectDictionary> od, std::shared_ptr<Hand> hand,
                std::shared_ptr<UserConfig> config, QWidget* parent = nullptr);
    ~FingerPanel() override;

    // Every widget of every joint frame (38 per joint, 20 joints) and the
    // frames' grid layouts ("temp_{joint}_layout"); filled once at
    // construction, never changed afterwards.
    std::map<std::string, QObject*> finger_controls;

    // The registered widget of that key as T, or null.
    template <class T>
    T* control(const std::string& key) const {
        const auto it = finger_controls.find(key);
        return it == finger_controls.end() ? nullptr : qobject_cast<T*>(it->second);
    }

    // Every widget of a joint frame, in building order.
    static std::span<const FingerControlRow> control_rows();
    // "{joint}_{suffix}".
    static std::string control_key(const std::string& joint, std::string_view suffix);
    // "temp_{joint}_layout".
    static std::string layout_key(const std::string& joint);
    // "F{finger}J{joint}", both counted from 1.
    static std::string joint_key(int finger, int joint);
    // Shows `text` on a readout label that keeps its text over a language
    // switch; `unread_key` names the text's key while it only says what the
    // readout is for (no value read yet), so that a switch shows it in the
    // new language. Empty for a value.
    static void show_readout(QLabel* label, const QString& text, std::string_view unread_key = {});
    // Language keys of the five finger group titles, thumb to pinky.
    static std::span<const std::string_view> finger_title_keys();

    // Applies a row's language texts to its widget (text or placeholder and
    // tooltip), as construction and a language switch do.
    static void apply_row_texts(const FingerControlRow& row, QObject* widget, int finger, int joint, bool construction);
    // Makes a caption, button or readout label as wide as its text needs,
    // never below its least width (also after a language switch).
    static void fit_width(const FingerControlRow& row, QWidget* widget);

    std::shared_ptr<SocketClient> client;
    std::shared_ptr<ObjectDictionary> od;
    std::shared_ptr<Hand> hand;
    std::shared_ptr<UserConfig> config;
    // Asked before every command of a joint frame (none: not connected);
    // the main window hands in the top panel's handlers once it has built
    // them.
    HandConnection* hand_connection = nullptr;
    // The five finger group boxes, thumb to pinky (the panel's only group boxes).
    std::vector<QGroupBox*> finger_groups;

    FingerPanelManagers* manager() const { return manager_; }

    // The write verification's view of this panel: its progress lands in
    // the joint's display field, a confirmed factory reset of one joint goes
    // on in the handlers' second stage.
    ObjectDictionaryAdapter* od_adapter() override;
    EnhancedBaseController* controller() override;
    std::string hand_dev_name() override;
    std::optional<std::string> client_device_name() override;
    void show_progress(const std::string& joint, const std::string& field, const std::string& text) override;
    void joint_factory_reset_confirmed(const std::string& device_name, const std::string& joint) override;

    // The input field keyed "{joint}_{field}", or null.
    QLineEdit* finger_control(const std::string& key);
    FingerPanelHandlers* handler() { return handler_; }

    // The registry for the other windows.
    QWidget* registered_control(const std::string& key) const override { return control<QWidget>(key); }
    QWidget* firmware_value_label(const std::string& joint) const override;

    // The soft limits for the calibration window: the handlers' cw_limit and
    // ccw_limit, cut from the manager's min_pos and max_pos.
    bool holds_soft_limits() const override { return manager_ && handler_; }
    const Bounds& min_positions() const override;
    const Bounds& max_positions() const override;
    void set_cw_limit(const std::string& joint, std::int64_t count) override;
    void set_ccw_limit(const std::string& joint, std::int64_t count) override;
    std::optional<std::int64_t> cw_limit_of(const std::string& joint) const override;
    std::optional<std::int64_t> ccw_limit_of(const std::string& joint) const override;

    // The connection starts the status and slider passes and stops them,
    // with one last run of both for the disconnected look.
    void start_refresh() override;
    void stop_refresh() override;

    // The language switch re-labels the finger groups and every registered
    // widget whose row is re-labelled (a widget that fails is logged and the
    // next one follows); the engineering view shows the expert widgets of
    // every joint, the user view hides them.
    void relabel_after_language_switch() override;
    void show_engineering_view(bool engineering) override;

signals:
    // The texts were put back into the current language: every enable
    // button reads "enable" again, whatever it offered before.
    void texts_relabelled();
    // The first argument is the client's device name when the user acts, the
    // second the joint key.
    void motor_enable(const QString& dev_name, const QString& joint_name);
    void motor_reset_errorcode(const QString& dev_name, const QString& joint_name);
    void motor_soft_reset(const QString& dev_name, const QString& joint_name);
    void motor_factory_reset(const QString& dev_name, const QString& joint_name);
    void motor_set_origin_control(const QString& dev_name, const QString& joint_name);
    void motor_reset_origin_control(const QString& dev_name, const QString& joint_name);
    // The handle dragged (or the value set by a program call other than the
    // data manager's, which follows the joint without a signal).
    void slider_changed(const QString& dev_name, const QString& joint_name, int value);
    // A key, a click on the groove or the wheel: one step up (1) or down
    // (-1) from where the joint is. The slider shows the step at once.
    void slider_stepped(const QString& dev_name, const QString& joint_name, int direction);
    void slider_clicked(const QString& dev_name, const QString& joint_name);
    void sine_test(const QString& dev_name, const QString& joint_name, const QString& text);
    void tl_iq_limit(const QString& dev_name, const QString& joint_name, const QString& text);
    void openloop_cw_pressed(const QString& dev_name, const QString& joint_name);
    void openloop_cw_released(const QString& dev_name, const QString& joint_name);
    void openloop_ccw_pressed(const QString& dev_name, const QString& joint_name);
    void openloop_ccw_released(const QString& dev_name, const QString& joint_name);

private:
    void setup_ui();
    QGroupBox* create_finger_control(int finger);
    QWidget* create_joint_frame(int finger, int joint);
    void hide_controls();
    void collect_finger_controls();
    void signal_emit();
    QString device_name() const;

    // Widgets as they are built, before collect_finger_controls registers them.
    std::map<std::string, QObject*> built_;
    // The slider whose next value change is the step it has just announced
    // (slider_stepped), not a drag.
    QObject* stepping_slider_ = nullptr;
    FingerPanelManagers* manager_ = nullptr;
    FingerPanelHandlers* handler_ = nullptr;
};
