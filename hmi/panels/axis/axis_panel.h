// The axis panel: a 5 x 4 grid of joint ("axis") buttons with check boxes that
// select whole fingers, whole joint rows or everything, and the commands that
// act on every selected joint at once (enable, disable, position reset, clear
// error, soft reset, factory reset, and the CSP sine level, effort limit,
// control mode and temperature-derating fields).
//
// The widget class builds the widgets and declares the panel's signals; its
// data manager AxisPanelManagers holds the joint buttons and answers which
// joints are selected; AxisPanelHandlers carries out the commands and
// verifies them over this panel. The main window keeps the panel hidden; the
// engineering view shows it. It offers the top panel its re-labelling, its
// view and its handler as the host of the multi-joint success callbacks
// (AxisPanelPeer). GUI thread.
#pragma once

#include <QString>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "panels/axis/axis_panel_managers.h"  // callers hand `manager` on as a QObject
#include "panels/common/text/language_rows.h"
#include "panels/common/interfaces/top_panel_peers.h"

class QCheckBox;
class QGridLayout;
class QLineEdit;
class QPushButton;
class SocketClient;
class ObjectDictionary;
class ObjectDictionaryAdapter;
class Hand;
class HandConnection;
class OpenableWindow;
class AxisPanelHandlers;

class AxisPanel : public QWidget, public AxisPanelPeer {
    Q_OBJECT

public:
    // Builds the manager, the widgets, their wiring and the handlers, in this
    // order. GUI thread.
    AxisPanel(std::shared_ptr<ObjectDictionary> od, std::shared_ptr<Hand> hand, std::shared_ptr<SocketClient> client,
              FingerControls* fingers_panel, OpenableWindow* scope_window,
              std::shared_ptr<ObjectDictionaryAdapter> od_adapter, QWidget* parent = nullptr);
    ~AxisPanel() override;

    // The finger names of the panel, thumb to pinky, and the joint texts
    // "axis1" to "axis4".
    static const std::vector<std::string>& finger_names();
    static const std::vector<std::string>& axis_names();

    // The language texts of the panel's widgets (keys as widget_by_key takes
    // them: the member names, "finger_checkbox_{finger}", "axis_checkbox_{j}"
    // and the joint buttons' keys "{finger}_axis{j}").
    static const std::vector<LanguageRow>& language_rows();
    QWidget* widget_by_key(const std::string& key) const;
    // Labels the widgets of language_rows() that the pass sets, in the
    // current language. At a switch a joint check box or joint button that
    // fails is logged and the next one follows; any other failure ends it.
    void apply_language_texts(LabelPass pass = LabelPass::Build);
    // Widens the small widgets whose text needs more than their width (after
    // the language switch has re-labelled them row by row).
    void fit_widths();

    // Command buttons.
    QPushButton* multi_function_btn = nullptr;  // enable
    QPushButton* multi_disable_btn = nullptr;
    QPushButton* multi_pos_reset_btn = nullptr;
    QPushButton* multi_reset_errorcode_btn = nullptr;
    QPushButton* multi_soft_reset_btn = nullptr;
    QPushButton* multi_factory_reset_btn = nullptr;
    // Input fields; each starts with its label text as its content.
    QLineEdit* multi_sine_btn = nullptr;
    QLineEdit* multi_iq_limit_btn = nullptr;  // effort limit, amperes
    QLineEdit* multi_switch_mode_btn = nullptr;
    QLineEdit* multi_l1_temp_btn = nullptr;
    QLineEdit* multi_l2_temp_btn = nullptr;
    QLineEdit* multi_re_temp_btn = nullptr;

    QCheckBox* all_axes_checkbox = nullptr;
    std::vector<QCheckBox*> finger_checkboxes;  // thumb to pinky
    std::vector<QCheckBox*> axis_checkboxes;    // joint 1 to joint 4

    AxisPanelManagers* manager = nullptr;
    AxisPanelHandlers* handler = nullptr;

    std::shared_ptr<ObjectDictionary> od;
    std::shared_ptr<Hand> hand;
    std::shared_ptr<SocketClient> client;
    FingerControls* fingers_panel = nullptr;
    OpenableWindow* scope_window = nullptr;
    // Asked before every batch command (none: not connected); the main
    // window hands in the top panel's handlers once it has built them.
    HandConnection* hand_connection = nullptr;

    // The language switch re-labels the panel; the engineering view shows it,
    // the user view hides it.
    void relabel_after_language_switch() override;
    void show_engineering_view(bool engineering) override;
    // Marks an input field whose value was refused: a red frame and the
    // reason as its tooltip, until the operator edits the field again; an
    // empty reason gives the field its own look and tooltip back.
    void show_field_refusal(QLineEdit* field, const QString& reason);
    // The handlers' second stage of a factory reset.
    void on_multi_axis_factory_reset_success_callback(const std::optional<std::string>& device_name,
                                                      const std::vector<SelectedAxis>& joints) override;

signals:
    void axis_clicked(const QString& finger, const QString& axis, bool checked);
    void finger_checkbox_changed(const QString& finger, bool checked);
    void axis_checkbox_changed(const QString& axis, bool checked);
    void all_axes_checkbox_changed(bool checked);
    void multi_function();
    void multi_disable();
    void multi_pos_reset();
    void multi_reset_errorcode();
    void multi_soft_reset();
    void multi_factory_reset();
    void multi_sine(const QString& text);
    void multi_iq_limit(const QString& text);
    void multi_switch_mode(const QString& text);
    void multi_l1_temp(const QString& text);
    void multi_l2_temp(const QString& text);
    void multi_re_temp(const QString& text);

private:
    void build_widgets();
    void connect_signals();
    QPushButton* make_command_button(const std::string& key, int row, int column);
    QLineEdit* make_input_field(const std::string& key, int row, int column);

    QGridLayout* grid_ = nullptr;
};
