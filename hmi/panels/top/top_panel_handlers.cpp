/*
 * Turns the top panel's signals into hub, PDO and window actions on the GUI thread. The
 * constructor wires each signal to a slot through a guarded lambda, and commands that need a hand
 * first pass a connection check that can stop them there. The slots defined here cover the PDO
 * button, the device name and the secondary windows; they share the client, its config and the
 * connected state. The device name may change only while disconnected, whereas PDO actions run
 * only while connected. Destruction first halts position streams, then ends pending
 * write-verification work.
 */
#include "panels/top/top_panel_handlers.h"

#include <QLineEdit>

#include <stdexcept>

#include <fmt/format.h>

#include "control/command_words.h"
#include "control/device_controller.h"
#include "control/enhanced_base_controller.h"
#include "control/pdo_controller.h"
#include "control/playback_threads.h"
#include "control/sdo_controller.h"
#include "control/transport_adapter.h"
#include "control/universal_callback_manager.h"
#include "driver/hand.h"
#include "driver/object_dictionary_adapter.h"
#include "driver/socket_client.h"
#include "driver/user_config.h"
#include "panels/common/slots/dialogs.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/slots/not_connected.h"
#include "panels/common/slots/panel_log.h"
#include "panels/common/interfaces/secondary_window.h"
#include "panels/common/slots/slot_guard.h"
#include "panels/common/interfaces/sn_window.h"
#include "panels/common/interfaces/top_panel_peers.h"
#include "panels/common/interfaces/window_factory.h"
#include "panels/top/top_panel.h"
#include "panels/top/top_panel_managers.h"
#include "panels/top/top_panel_owners.h"

// The panel becomes the QObject parent, so Qt deletes this handler along with it. The window and
// peer pointers are borrowed, and the openers below check them for null before use. The client,
// controller and panel must not be null, because the body dereferences them.
TopPanelHandlers::TopPanelHandlers(std::shared_ptr<SocketClient> client_, std::shared_ptr<ObjectDictionary> od_,
                                   std::shared_ptr<Hand> hand_, std::shared_ptr<EnhancedBaseController> controller_,
                                   TopPanelManagers* manager_, TopPanel* top_panel_,
                                   SecondaryWindow* diagnostic_dialog_, SecondaryWindow* spinal_comm_ctrl_dialog_,
                                   OpenableWindow* scope_window_, CalibPanelPeer* calib_panel_,
                                   LogPanelPeer* log_panel_)
    : QObject(top_panel_),
      top_panel(top_panel_),
      diagnostic_dialog(diagnostic_dialog_),
      spinal_comm_ctrl_dialog(spinal_comm_ctrl_dialog_),
      scope_window(scope_window_),
      calib_panel(calib_panel_),
      log_panel(log_panel_) {
    // Signals to slots, all direct (the panel and this object live on the GUI
    // thread). A command that needs a hand (`needs_hand`, its name in the
    // log) is refused at once while no connection is established: it would
    // send to a device the hub does not have, wait on lists that never come
    // and use up the tries of the next connect.
    TopPanel* p = top_panel;
    // Kept out of the tables below because it carries two arguments, and free of the connection
    // check because connecting has to work while nothing is connected.
    connect(p, &TopPanel::connection_changed, this,
            guarded([this](const QString& port, bool on) { on_connection_changed(port, on); }));
    // Also wired without the check: this slot has the opposite rule and itself refuses while a
    // connection is held.
    connect(p, &TopPanel::device_name_triggered, this,
            guarded([this](const QString& t) { on_device_name_triggered(t); }));
    struct TextSlot {
        void (TopPanel::*signal)(const QString&);
        void (TopPanelHandlers::*slot)(const QString&);
        const char* needs_hand;
    };
    const TextSlot with_text[] = {
        {&TopPanel::pdo_triggered, &TopPanelHandlers::on_pdo_triggered, "PDO"},
        {&TopPanel::object_index_triggered, &TopPanelHandlers::on_object_index_triggered, "object read"},
        {&TopPanel::object_value_triggered, &TopPanelHandlers::on_object_value_triggered, "object write"},
        {&TopPanel::iq_limit_triggered, &TopPanelHandlers::on_iq_limit_triggered, "effort limit"},
    };
    // Each lambda captures its row by value. The table is a local array that is gone once the
    // constructor returns, so capturing a reference would dangle at the first signal.
    for (const TextSlot& row : with_text) {
        connect(p, row.signal, this, guarded([this, row](const QString& text) {
                    if (!refused_while_disconnected(row.needs_hand)) (this->*row.slot)(text);
                }));
    }
    struct PlainSlot {
        void (TopPanel::*signal)();
        void (TopPanelHandlers::*slot)();
        // Left null in the rows without a third entry, which therefore run with or without a hand:
        // the window openers, help, the language switch and the hidden view switch.
        const char* needs_hand = nullptr;
    };
    const PlainSlot plain[] = {
        {&TopPanel::scope_triggered, &TopPanelHandlers::on_scope_triggered},
        {&TopPanel::diagnostic_triggered, &TopPanelHandlers::on_diagnostic_triggered},
        {&TopPanel::spinal_comm_ctrl_triggered, &TopPanelHandlers::on_spinal_comm_ctrl_triggered},
        {&TopPanel::sn_panel_triggered, &TopPanelHandlers::on_sn_panel_triggered},
        {&TopPanel::calib_triggered, &TopPanelHandlers::on_calib_triggered},
        {&TopPanel::help_triggered, &TopPanelHandlers::on_help_triggered},
        {&TopPanel::enable_triggered, &TopPanelHandlers::on_enable_triggered, "enable"},
        {&TopPanel::disable_triggered, &TopPanelHandlers::on_disable_triggered, "disable"},
        {&TopPanel::clear_fault_triggered, &TopPanelHandlers::on_clear_fault_triggered, "clear fault"},
        {&TopPanel::zero_position_triggered, &TopPanelHandlers::on_zero_position_triggered, "zero position"},
        {&TopPanel::pos_mode_triggered, &TopPanelHandlers::on_pos_mode_triggered, "position mode"},
        {&TopPanel::soft_reset_triggered, &TopPanelHandlers::on_soft_reset_triggered, "soft reset"},
        {&TopPanel::factory_reset_triggered, &TopPanelHandlers::on_factory_reset_triggered, "factory reset"},
        {&TopPanel::demo_triggered, &TopPanelHandlers::on_demo_triggered, "demo"},
        {&TopPanel::glove_triggered, &TopPanelHandlers::on_glove_triggered, "glove pose"},
        {&TopPanel::trajectory_triggered, &TopPanelHandlers::on_trajectory_triggered, "trajectory"},
        {&TopPanel::glove_replay_triggered, &TopPanelHandlers::on_glove_replay_triggered, "replay"},
        {&TopPanel::language_triggered, &TopPanelHandlers::on_language_triggered},
        {&TopPanel::invisible_btn_triggered, &TopPanelHandlers::on_invisible_btn_triggered},
    };
    for (const PlainSlot& row : plain) {
        connect(p, row.signal, this, guarded([this, row] {
                    // The null test comes first, so the check, which logs the name and may open a
                    // box, is skipped for rows that need no hand.
                    if (!row.needs_hand || !refused_while_disconnected(row.needs_hand)) (this->*row.slot)();
                }));
    }
    if (p->demo_speed_slider) {
        connect(p->demo_speed_slider, &QSlider::valueChanged, this,
                guarded([this](int value) { on_demo_speed_changed(value); }));
    }
    // This is the handler's own signal, connected back to itself, so whoever emits it needs no
    // knowledge of what the end of a demo involves.
    connect(this, &TopPanelHandlers::demo_finished, this, guarded([this] { on_demo_finished(); }));

    // Filled after the wiring, which only stored lambdas; a panel signal emitted before this block
    // is complete would reach slots whose members are not set yet. The moves empty the parameters,
    // so the lines below use the members, and the config can be fetched only once the client is in
    // place.
    client = std::move(client_);
    config = client->config();
    od = std::move(od_);
    hand = std::move(hand_);
    manager = manager_;
    transport_adapter = std::make_shared<TransportAdapter>(client);
    od_adapter = ObjectDictionaryAdapter::get(od);
    // Owned by Qt as a child of this handler, hence the plain pointer. Children are deleted after
    // the destructor body, so the body can still call it.
    callback_manager = new UniversalCallbackManager(top_panel->callback_panel(), std::nullopt, this);
    controller = std::move(controller_);
    pdo_controller = controller->pdo_controller;
    sdo_controller = controller->sdo_controller;
    device_controller = std::make_shared<DeviceController>(transport_adapter);
}

TopPanelHandlers::~TopPanelHandlers() {
    // No stream may outlive the handler whose state it reads.
    _stop_position_streams();
    // Cleared after the stop, because a thread that outlasts its wait is parked in this list.
    parked_threads.clear();
    if (callback_manager) callback_manager->stop_all_operations();
}

bool TopPanelHandlers::refused_while_disconnected(const char* command) {
    // The leading :: is needed: inside the class the plain name finds this one-argument member and
    // hides the free function that shows the box.
    return ::refused_while_disconnected(this, command, top_panel);
}

// The text is the caption from before the press. Successive presses thus arrive as "PDO",
// "enable", "disable", "enable": the first opens the channel, and the later ones switch it on and
// off. The comparison uses fixed English words, so a translated caption would match no branch and
// do nothing.
void TopPanelHandlers::on_pdo_triggered(const QString& text) {
    const std::string name = config->get_text("user", "device_name");
    const std::string ip = config->get_text("comm", "local_host");
    const int port = static_cast<int>(config->get_int("comm", "pdo_local_port"));
    if (text == QLatin1String("PDO")) {
        pdo_controller->open_pdo_channel(name, {ip, port});
        device_controller->reset_comm();
        transport_adapter->config_update(config);
        hmi_log()->info("create a pdo channel");
    } else if (text == QLatin1String("enable")) {
        pdo_controller->pdo_enable(name);
        hmi_log()->info("pdo enabled");
    } else if (text == QLatin1String("disable")) {
        pdo_controller->pdo_disable(name);
        hmi_log()->info("pdo disabled");
    }
}

// Checks run from connection to spelling to duplicates, and each refusal returns before the client
// or the config is touched. While connected, even retyping the bound name is refused, since the
// names are not compared.
void TopPanelHandlers::on_device_name_triggered(const QString& text) {
    const std::string name = text.toStdString();
    // The connection goes on with the device it bound: a new name would send
    // its hub commands (and the disconnect's removal) to a device the hub does
    // not have, while the old one stays bound to the hand's port.
    if (connected()) {
        hmi_log()->warning(fmt::format("device name {} refused: connected to device {}", name, connected_device));
        show_warning(
            top_panel, language_text("warning"),
            language_text("device_name_while_connected") + ": '" + QString::fromStdString(connected_device) + "'");
        // Puts the bound name back, so the field does not go on showing the refused one.
        if (top_panel->device_name_input)
            top_panel->device_name_input->setText(QString::fromStdString(connected_device));
        return;
    }
    // A name that the hub's command line would read differently is refused
    // before anything changes.
    try {
        check_command_word("device name", name);
    } catch (const std::invalid_argument& e) {
        show_warning(top_panel, language_text("warning"),
                     language_text("input_error") + ": " + QString::fromStdString(e.what()));
        return;
    }
    const auto binds = client->binds();
    // The client's binds are keyed by device name: with "hand1" among them, entering "hand1" stops
    // here, while "hand2" goes on.
    if (binds.count(name)) {
        show_warning(top_panel, language_text("warning"), language_text("device_name_duplicate") + ": '" + text + "'");
        return;
    }
    show_information(top_panel, language_text("set_device_name"),
                     language_text("device_name_set_to") + ": '" + text + "'");
    client->set_device_name(name);
    // on_pdo_triggered reads this entry on each press to name its device, so it has to change
    // together with the client's name.
    config->update("user", {{"device_name", ConfigValue(name)}});
    hmi_log()->info("device name set to " + name);
}

void TopPanelHandlers::on_scope_triggered() {
    if (scope_window) scope_window->open_window();
    hmi_log()->info("scope window shown");
}

void TopPanelHandlers::on_diagnostic_triggered() {
    if (diagnostic_dialog) diagnostic_dialog->open_window();
    hmi_log()->info("diagnostic window shown");
}

void TopPanelHandlers::on_spinal_comm_ctrl_triggered() {
    if (spinal_comm_ctrl_dialog) spinal_comm_ctrl_dialog->open_window();
    hmi_log()->info("spinal comm ctrl window shown");
}

void TopPanelHandlers::on_calib_triggered() {
    if (!calib_panel) {
        hmi_log()->error("display calib panel failed: no calibration window");
        return;
    }
    // A failure to open is logged here with its reason and goes no further, so the slot returns
    // normally.
    try {
        hmi_log()->info("display calib panel");
        calib_panel->open_window();
    } catch (const std::exception& e) {
        hmi_log()->error(std::string("display calib panel failed: ") + e.what());
    }
}

void TopPanelHandlers::on_help_triggered() {
    hmi_log()->info("help triggered");
    manager->_open_connection_guide();
}

// Handles three cases. An open window is only raised, with no new read. A window not built yet is
// made by the factory and kept for later presses. One that was built and then closed is reused,
// and its handler is told that it is being shown again.
void TopPanelHandlers::on_sn_panel_triggered() {
    if (sn_panel && sn_panel->is_open()) {
        sn_panel->bring_to_front();
        hmi_log()->info("SN panel window activated");
        return;
    }
    if (!sn_panel) {
        // A panel built without a window factory has no serial-number window.
        if (!top_panel->window_factory) return;
        SNWindowParts parts = top_panel->window_factory->make_sn_panel(top_panel, make_top_panel_sn_owner(top_panel));
        sn_panel = parts.window;
        // The window is a Qt child of the panel, but its handler belongs to this object, so the
        // two are released by different owners.
        sn_panel_handler = std::move(parts.handler);
    } else if (sn_panel_handler) {
        sn_panel_handler->on_panel_show();
    }
    sn_panel->open_window();
    hmi_log()->info("SN panel window shown");
    // The window opens without a hand too; only the read depends on the connection. It comes after
    // opening, so the window is already up when the read starts.
    if (connected() && sn_panel_handler) sn_panel_handler->read_sn();
}
