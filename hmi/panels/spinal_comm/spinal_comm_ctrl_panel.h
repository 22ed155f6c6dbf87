// The main-board communication settings window: reads and sets the main
// board's joint mask, CSP sine level, global PDO ids, PDO cycle and trigger
// offsets and five RTS settings. While auto refresh is on it asks the hand
// for the twelve entries every 500 ms and shows the cached values; opening
// the window and its refresh button read them once into the inputs too.
// Each group's Write button sends what its inputs show as plain SDO writes
// and records what was sent (and every failure) in the operation area; a
// group whose inputs were neither read from the hand nor edited is not
// written.
//
// The widget class of the window's three: it builds the widgets, declares
// the signals and builds SpinalCommCtrlPanelManagers (timers, reads,
// display) and SpinalCommCtrlPanelHandlers (the slots). A top-level window
// without a Qt parent; the top panel that built it (through its window
// factory) is its owner, and opens it and starts and stops its reads as a
// SecondaryWindow. GUI thread.
#pragma once

#include <array>
#include <memory>

#include "panels/common/widgets/panel_window.h"
#include "panels/common/interfaces/secondary_window.h"
#include "panels/common/widgets/typed_spin_box.h"
#include "panels/spinal_comm/spinal_comm_settings.h"

class QLabel;
class QPushButton;
class QSpinBox;
class QTextEdit;
class SocketClient;
class EnhancedBaseController;
class HandLink;
class SpinalCommCtrlPanelManagers;
class SpinalCommCtrlPanelHandlers;

class SpinalCommCtrlPanel : public PanelWindow, public SecondaryWindow {
    Q_OBJECT
public:
    // `window_app`: what the window reaches of the hand through the top
    // panel, which owns the window (it has no Qt parent); null: the
    // client's own dictionary and device name.
    SpinalCommCtrlPanel(std::shared_ptr<EnhancedBaseController> controller, std::shared_ptr<SocketClient> client,
                        std::shared_ptr<HandLink> window_app);
    ~SpinalCommCtrlPanel() override;

    std::shared_ptr<EnhancedBaseController> controller;
    std::shared_ptr<SocketClient> client;
    std::shared_ptr<HandLink> window_app;

    // One value label and one input per setting, in the settings' order.
    std::array<QLabel*, kSpinalSettingCount> value_labels{};
    std::array<TypedSpinBox*, kSpinalSettingCount> inputs{};
    QPushButton* joint_mask_write_btn = nullptr;
    QPushButton* csp_write_btn = nullptr;
    QPushButton* pdo_write_btn = nullptr;
    QPushButton* rts_write_btn = nullptr;
    QTextEdit* realtime_text = nullptr;
    QTextEdit* operation_text = nullptr;
    QPushButton* auto_refresh_btn = nullptr;
    QPushButton* refresh_btn = nullptr;
    QPushButton* clear_btn = nullptr;
    QPushButton* copy_btn = nullptr;
    QPushButton* close_btn = nullptr;

    SpinalCommCtrlPanelManagers* manager = nullptr;
    SpinalCommCtrlPanelHandlers* handler = nullptr;

    // The Write button of a group.
    QPushButton* write_button(SpinalGroup group) const;
    // Marks an input whose value is refused: a red frame and the reason as
    // its tooltip; an empty reason gives it its own look back.
    void show_input_refusal(QSpinBox* input, const QString& reason);

    // The top panel's button opens the window, the main window's close
    // closes it; the connection starts and stops the read timer
    // (spinal_comm_ctrl_timer). A connect also reads the hand's values into
    // the inputs while the window is open; a disconnect forgets the values
    // read from the hand.
    void open_window() override { show(); }
    void close_window() override { close(); }
    void start_refresh() override;
    void stop_refresh() override;

signals:
    void auto_refresh_toggled(bool checked);
    void refresh_requested();
    void clear_requested();
    void copy_requested();
    void close_requested();
    void joint_mask_write_triggered();
    void csp_write_triggered();
    void pdo_write_all_triggered();
    void rts_write_triggered();
    // The operator changed input `index` (typed into it or stepped it).
    void input_edited(int index);
    // The operator confirmed a text that input `index` cannot take.
    void input_refused(int index);

protected:
    // Reads the hand's values into the inputs.
    void on_shown() override;
    // SpinalCommCtrlPanelHandlers::on_panel_closed.
    void on_closed() override;

private:
    void build_widgets();
};
