// The main-board window's slots: auto refresh, clear, copy, close and the
// four groups' Write buttons. A Write sends what the group's inputs show, as
// plain SDO writes back to back on the GUI thread (the RTS group with a 50 ms
// pause between two), each recorded in the operation area and the log; a
// group whose values were neither read from the hand nor edited is not
// written, nor is any while the HMI is not connected (the record says
// why). GUI thread.
#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

#include "panels/spinal_comm/spinal_comm_settings.h"

class SocketClient;
class EnhancedBaseController;
class HandLink;
class SpinalCommCtrlPanel;
class SpinalCommCtrlPanelManagers;

class SpinalCommCtrlPanelHandlers : public QObject {
    Q_OBJECT
public:
    // The pause between two RTS writes, during which the GUI thread waits.
    static constexpr std::chrono::milliseconds SDO_WRITE_DELAY{50};

    SpinalCommCtrlPanelHandlers(SpinalCommCtrlPanel* panel, SpinalCommCtrlPanelManagers* manager,
                                std::shared_ptr<EnhancedBaseController> controller,
                                std::shared_ptr<SocketClient> client, std::shared_ptr<HandLink> window_app);

    void toggle_auto_refresh();
    void clear_content();
    void copy_content();
    void close_panel();
    void write_joint_mask();
    void write_csp();
    void write_all_pdo_settings();
    void write_rts_settings();
    // The window got its close event: both timers stop and auto refresh goes off.
    void on_panel_closed();

    // How the RTS pauses wait (tests replace it).
    std::function<void(std::chrono::milliseconds)> pause;

private:
    // Marks input `i`, whose text the operator confirmed, with why it cannot
    // take it.
    void refuse_typed_text(int i);
    // Sends the group's writes in order (with `pause_between` between two)
    // and returns the sent values' record lines ("{name}: {value}").
    QStringList send_group(SpinalGroup group, bool pause_between);
    // Throws std::invalid_argument naming the first of the group's inputs
    // whose text is no number or whose value its entry cannot take (entry,
    // type and range), before any of the group is sent: a group goes out
    // whole or not at all. The refused input is marked.
    void check_group(SpinalGroup group);
    // A Write while the owner holds no connection to the hand is not made:
    // the record says "not connected" under the failure key; returns true.
    bool refuse_while_disconnected(const QString& time, const char* failed_key, const char* command);
    // A group whose values were neither read from the hand nor edited is
    // not written (it would write the window's defaults over the hand's
    // settings): records why and returns true.
    bool refuse_unknown_group(SpinalGroup group, const QString& time, const char* failed_key, const char* log_prefix);
    void record_failure(const QString& time, const char* failed_key, const char* log_prefix, const std::exception& e);

    SpinalCommCtrlPanel* panel_;
    SpinalCommCtrlPanelManagers* manager_;
    std::shared_ptr<EnhancedBaseController> controller_;
    std::shared_ptr<SocketClient> client_;
    std::shared_ptr<HandLink> window_app_;
};
