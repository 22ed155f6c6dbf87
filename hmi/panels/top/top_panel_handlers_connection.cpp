// The top panel's connect and disconnect: the first connect's binding of the
// device (its mailbox, the hub's lists, the controllers and the hand model),
// then at every connect the passes and the other windows' refreshes started
// and the heartbeat armed; a disconnect stops the position streams, removes
// the device from the hub and stops them again. A connect or disconnect that
// fails is reported in a box. Once the hub is lost for good (the process
// ends after its own box) the windows only take the disconnected look.
// GUI thread.
#include "panels/top/top_panel_handlers.h"

#include <QPushButton>
#include <QTimer>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "control/data_update_thread.h"
#include "control/device_controller.h"
#include "control/pdo_controller.h"
#include "control/sdo_controller.h"
#include "control/transport_adapter.h"
#include "driver/hand.h"
#include "driver/object_dictionary_adapter.h"
#include "driver/socket_client.h"
#include "driver/user_config.h"
#include "panels/common/interfaces/connection_refresh.h"
#include "panels/common/slots/dialogs.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/slots/panel_log.h"
#include "panels/common/interfaces/secondary_window.h"
#include "panels/common/interfaces/top_panel_peers.h"
#include "panels/common/widgets/widget_updates.h"
#include "panels/top/top_panel.h"
#include "panels/top/top_panel_managers.h"

std::vector<ConnectionRefresh*> TopPanelHandlers::connection_refreshes() const {
    std::vector<ConnectionRefresh*> out;
    if (diagnostic_dialog) out.push_back(diagnostic_dialog);
    if (spinal_comm_ctrl_dialog) out.push_back(spinal_comm_ctrl_dialog);
    if (top_panel->fingers_panel) out.push_back(top_panel->fingers_panel);
    if (calib_panel && calib_panel->self_calib_refresh()) out.push_back(calib_panel->self_calib_refresh());
    return out;
}

bool TopPanelHandlers::debug_mode() const {
    const auto user = config->user();
    if (!user) return false;
    const auto it = user->find("debug_mode");
    return it != user->end() && it->second.is_bool() && it->second.to_bool();
}

void TopPanelHandlers::on_connection_changed(const QString& port, bool connect) {
    if (connect && client->ending()) {
        // The button already offers to disconnect: it goes back.
        connected_ = false;
        show_connect_caption();
        hmi_log()->warning("connection not made: the HMI is ending");
        return;
    }
    try {
        if (connect) {
            connect_flow(port.toStdString());
        } else {
            disconnect_flow();
        }
    } catch (const std::exception& e) {
        // A refused connect has bound no port: none may be watched as lost.
        if (connect) client->set_device_port(std::nullopt);
        fail_connection_change(e.what());
    }
}

void TopPanelHandlers::fail_connection_change(const std::string& error) {
    hmi_log()->exception("Error in connection change handler: " + error);
    try {
        // An ending HMI has told its end in a box of its own.
        if (!client->ending()) {
            show_critical(top_panel, QStringLiteral("Connection Error"),
                          QStringLiteral("Connection operation failed: ") + QString::fromStdString(error));
        }
    } catch (const std::exception& e) {
        hmi_log()->error(std::string("Failed to show error message: ") + e.what());
    }
    try {
        connected_ = false;
        if (top_panel->pdo_btn) top_panel->pdo_btn->setText(QStringLiteral("PDO"));
        client->init_flag = false;
    } catch (const std::exception& e) {
        hmi_log()->error(std::string("Failed to reset state: ") + e.what());
    }
}

void TopPanelHandlers::connect_flow(const std::string& port) {
    // The initialising steps run at the first connect after start-up or after a disconnect.
    if (!client->init_flag) {
        const std::string name = client->device_name();
        client->set_device_port(port);
        device_controller->device(name, port);
        device_controller->open_device(name);
        sdo_controller->add_sdo_link(name, {client->local_host(), client->sdo_local_port()});
        // The list resets of this connect get their whole tries: tries used
        // up by an earlier give-up would end them before they begin.
        client->reset_sdo_try_count = 0;
        client->reset_pdo_try_count = 0;
        // The GUI thread waits here until both list replies came or the tries ran out.
        bind_confirmed = device_controller->reset_comm();
        // Only the hub's lists tell whether the device exists: a bind to a
        // port that cannot be opened, or that another device holds, answers
        // no mailbox list. Nothing is shown as connected then.
        if (!bind_confirmed) {
            refuse_unconfirmed_connect(name, port);
            return;
        }
        transport_adapter->config_update(config);
        // A new connection has opened no PDO channel and not turned the cycle on.
        pdo_controller->channel_count = 0;
        pdo_controller->pdo_enabled = false;
        client->start_udp();
        client->init_flag = true;
        client->reset_sdo_try_count = 0;
        client->reset_pdo_try_count = 0;
        client->reset_port_try_count = 0;
        client->reset_binds_try_count = 0;
        client->reset_devices_try_count = 0;
        connected_device = name;
        connected_port = port;
        manager->port_connected(QString::fromStdString(port));
    }
    connected_ = true;

    manager->motor_status_timer->start();
    for (ConnectionRefresh* window : connection_refreshes()) window->start_refresh();
    manager->firmware_log_timer->start();
    manager->system_firmware_timer->start();
    manager->start_sn_read();

    if (!debug_mode()) {
        hmi_log()->info("heart beat timer is enabled");
        manager->start_heart_beat();
    } else {
        hmi_log()->info("heart beat timer is disabled");
    }
    hmi_log()->info(fmt::format("connection established: device {} on port {}", connected_device, connected_port));
    show_connected_device();
}

std::string TopPanelHandlers::device_name() const {
    if (!connected_device.empty()) return connected_device;
    return hand ? hand->dev_name() : std::string();
}

void TopPanelHandlers::refuse_unconfirmed_connect(const std::string& name, const std::string& port) {
    // The lists' give-up has already asked the hub to remove the device.
    client->set_device_port(std::nullopt);
    connected_ = false;
    show_connect_caption();
    const std::string what = fmt::format("the hub did not list device {} on port {}", name, port);
    hmi_log()->error("connection not established: " + what);
    show_critical(top_panel, language_text("error"),
                  language_text("connection_not_established") + ": " + QString::fromStdString(what));
}

void TopPanelHandlers::show_connected_device() {
    QPushButton* button = top_panel->connect_btn;
    if (!button) return;
    set_tooltip_if_changed(button, connected() ? language_text("connected_to") + ": " +
                                                     QString::fromStdString(connected_device + " @ " + connected_port)
                                               : QString());
}

void TopPanelHandlers::disconnect_flow() {
    connected_ = false;
    // No position packet goes out after the user disconnected.
    _stop_position_streams();
    if (top_panel->pdo_btn) top_panel->pdo_btn->setText(QStringLiteral("PDO"));
    _set_demo_button_state(false);
    demo_running = false;

    // An ending HMI has no hub to tell: only the look changes. The device
    // removed is the one this connection bound.
    const bool ending = client->ending();
    if (!ending) device_controller->delete_device(connected_device.empty() ? client->device_name() : connected_device);
    // No port is bound any more: one that disappears later is no lost port.
    client->set_device_port(std::nullopt);
    if (top_panel->data_thread && top_panel->data_thread->hand) top_panel->data_thread->hand->reset_fingers();
    od_adapter->clear();
    // The hub removes the device meanwhile; no timer or verification runs.
    if (!ending) std::this_thread::sleep_for(disconnect_pause);
    client->init_flag = false;

    hmi_log()->info("connection disconnected");
    manager->motor_status_timer->stop();
    // The finger panel's last status and slider passes leave its frames in the
    // disconnected look.
    for (ConnectionRefresh* window : connection_refreshes()) window->stop_refresh();
    manager->firmware_log_timer->stop();
    manager->system_firmware_timer->stop();
    manager->stop_sn_read();
    if (!debug_mode()) manager->heart_beat_timer->stop();
    show_connected_device();
}

void TopPanelHandlers::show_connect_caption() {
    QPushButton* button = top_panel->connect_btn;
    if (!button) return;
    set_text_if_changed(button, language_text("connect"));
    set_style_if_changed(button, TopPanel::connect_button_style());
}

void TopPanelHandlers::on_hub_lost() {
    hmi_log()->error("the hub is gone: the hand is shown as disconnected");
    show_connect_caption();
    if (top_panel->connect_btn) top_panel->connect_btn->setEnabled(false);
    // The disconnect runs again also when it is the step that found the
    // loss: each of its steps may run twice.
    if (connected_ || client->init_flag) disconnect_flow();
}
