#include "panels/top/top_panel_handlers.h"

#include <QTimer>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "control/command_words.h"
#include "control/data_update_thread.h"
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
#include "panels/common/dialogs.h"
#include "panels/common/language_rows.h"
#include "panels/common/panel_log.h"
#include "panels/common/secondary_window.h"
#include "panels/common/slot_guard.h"
#include "panels/common/sn_window.h"
#include "panels/common/top_panel_peers.h"
#include "panels/common/window_factory.h"
#include "panels/top/top_panel.h"
#include "panels/top/top_panel_managers.h"
#include "panels/top/top_panel_owners.h"

namespace {

std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

// A whole number as int(text, base) reads it: blanks around, a sign, for base
// 16 an optional "0x". Raises with Python's message otherwise.
long long parse_whole(const std::string& text, int base) {
    std::string t = trimmed(text);
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.erase(0, 1);
    }
    if (base == 16 && t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.erase(0, 2);
    bool ok = !t.empty();
    unsigned long long v = 0;
    for (char c : t) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) {
            ok = false;
            break;
        }
        // Saturate: anything this large is out of every range checked here.
        v = v > (1ULL << 40) ? v : v * static_cast<unsigned long long>(base) + static_cast<unsigned long long>(d);
    }
    if (!ok) {
        throw std::invalid_argument(fmt::format("invalid literal for int() with base {}: '{}'", base, text));
    }
    const auto magnitude = static_cast<long long>(v);
    return negative ? -magnitude : magnitude;
}

double parse_float(const std::string& text) {
    const std::string t = trimmed(text);
    if (!t.empty() && t.find_first_of("xX") == std::string::npos) {
        char* end = nullptr;
        errno = 0;
        const double v = std::strtod(t.c_str(), &end);
        if (end == t.c_str() + t.size()) return v;
    }
    throw std::invalid_argument("could not convert string to float: '" + text + "'");
}

}  // namespace

TopPanelHandlers::TopPanelHandlers(std::shared_ptr<SocketClient> client_, std::shared_ptr<ObjectDictionary> od_,
                                   std::shared_ptr<Hand> hand_, TopPanelManagers* manager_, TopPanel* top_panel_,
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
    // Signals to slots, all direct (the panel and this object live on the GUI thread).
    TopPanel* p = top_panel;
    connect(p, &TopPanel::connection_changed, this,
            guarded([this](const QString& port, bool on) { on_connection_changed(port, on); }));
    connect(p, &TopPanel::pdo_triggered, this, guarded([this](const QString& t) { on_pdo_triggered(t); }));
    connect(p, &TopPanel::device_name_triggered, this,
            guarded([this](const QString& t) { on_device_name_triggered(t); }));
    connect(p, &TopPanel::object_index_triggered, this,
            guarded([this](const QString& t) { on_object_index_triggered(t); }));
    connect(p, &TopPanel::object_value_triggered, this,
            guarded([this](const QString& t) { on_object_value_triggered(t); }));
    connect(p, &TopPanel::iq_limit_triggered, this, guarded([this](const QString& t) { on_iq_limit_triggered(t); }));
    const std::pair<void (TopPanel::*)(), void (TopPanelHandlers::*)()> plain[] = {
        {&TopPanel::scope_triggered, &TopPanelHandlers::on_scope_triggered},
        {&TopPanel::diagnostic_triggered, &TopPanelHandlers::on_diagnostic_triggered},
        {&TopPanel::spinal_comm_ctrl_triggered, &TopPanelHandlers::on_spinal_comm_ctrl_triggered},
        {&TopPanel::sn_panel_triggered, &TopPanelHandlers::on_sn_panel_triggered},
        {&TopPanel::calib_triggered, &TopPanelHandlers::on_calib_triggered},
        {&TopPanel::help_triggered, &TopPanelHandlers::on_help_triggered},
        {&TopPanel::enable_triggered, &TopPanelHandlers::on_enable_triggered},
        {&TopPanel::disable_triggered, &TopPanelHandlers::on_disable_triggered},
        {&TopPanel::clear_fault_triggered, &TopPanelHandlers::on_clear_fault_triggered},
        {&TopPanel::zero_position_triggered, &TopPanelHandlers::on_zero_position_triggered},
        {&TopPanel::pos_mode_triggered, &TopPanelHandlers::on_pos_mode_triggered},
        {&TopPanel::soft_reset_triggered, &TopPanelHandlers::on_soft_reset_triggered},
        {&TopPanel::factory_reset_triggered, &TopPanelHandlers::on_factory_reset_triggered},
        {&TopPanel::demo_triggered, &TopPanelHandlers::on_demo_triggered},
        {&TopPanel::glove_triggered, &TopPanelHandlers::on_glove_triggered},
        {&TopPanel::trajectory_triggered, &TopPanelHandlers::on_trajectory_triggered},
        {&TopPanel::glove_replay_triggered, &TopPanelHandlers::on_glove_replay_triggered},
        {&TopPanel::language_triggered, &TopPanelHandlers::on_language_triggered},
        {&TopPanel::invisible_btn_triggered, &TopPanelHandlers::on_invisible_btn_triggered},
    };
    for (const auto& [signal, slot] : plain)
        connect(p, signal, this, guarded([this, slot = slot] { (this->*slot)(); }));
    if (p->demo_speed_slider) {
        connect(p->demo_speed_slider, &QSlider::valueChanged, this,
                guarded([this](int value) { on_demo_speed_changed(value); }));
    }
    connect(this, &TopPanelHandlers::demo_finished, this, guarded([this] { on_demo_finished(); }));

    client = std::move(client_);
    config = client->config();
    od = std::move(od_);
    hand = std::move(hand_);
    manager = manager_;
    transport_adapter = std::make_shared<TransportAdapter>(client);
    od_adapter = ObjectDictionaryAdapter::get(od);
    callback_manager = new UniversalCallbackManager(top_panel->callback_panel(), std::nullopt, this);
    controller = std::make_shared<EnhancedBaseController>(od, client, config);
    pdo_controller = std::make_shared<PDOController>(transport_adapter);
    sdo_controller = std::make_shared<SDOController>(transport_adapter);
    device_controller = std::make_shared<DeviceController>(transport_adapter);
}

TopPanelHandlers::~TopPanelHandlers() {
    // No stream may outlive the handler whose state it reads.
    _stop_position_streams();
    parked_threads.clear();
    if (callback_manager) callback_manager->stop_all_operations();
}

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
        show_critical(top_panel, QStringLiteral("Connection Error"),
                      QStringLiteral("Connection operation failed: ") + QString::fromStdString(error));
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
    connected_ = true;
    // The initialising steps run at the first connect after start-up or after a disconnect.
    if (!client->init_flag) {
        const std::string name = client->device_name();
        client->set_device_port(port);
        device_controller->device(name, port);
        device_controller->open_device(name);
        sdo_controller->add_sdo_link(name, {client->local_host(), client->sdo_local_port()});
        // The GUI thread waits here until both list replies came or the tries ran out.
        bind_confirmed = device_controller->reset_comm();
        transport_adapter->config_update(config);
        pdo_controller = std::make_shared<PDOController>(transport_adapter);
        sdo_controller = std::make_shared<SDOController>(transport_adapter);
        hand = std::make_shared<Hand>(od, client, client->device_name());
        client->start_udp();
        client->init_flag = true;
        client->reset_sdo_try_count = 0;
        client->reset_pdo_try_count = 0;
        client->reset_port_try_count = 0;
        client->reset_binds_try_count = 0;
        client->reset_devices_try_count = 0;
    }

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
    // Only the hub's lists tell whether the device exists: a bind to a port
    // that cannot be opened answers no mailbox list.
    if (bind_confirmed) {
        hmi_log()->info("connection established");
    } else {
        client->set_device_port(std::nullopt);
        hmi_log()->error(fmt::format("connection not established: the hub did not list device {} on port {}",
                                     client->device_name(), port));
    }
}

void TopPanelHandlers::disconnect_flow() {
    connected_ = false;
    // No position packet goes out after the user disconnected.
    _stop_position_streams();
    if (top_panel->pdo_btn) top_panel->pdo_btn->setText(QStringLiteral("PDO"));
    _set_demo_button_state(false);
    demo_running = false;

    device_controller->delete_device(client->device_name());
    // No port is bound any more: one that disappears later is no lost port.
    client->set_device_port(std::nullopt);
    if (top_panel->data_thread && top_panel->data_thread->hand) top_panel->data_thread->hand->reset_fingers();
    od_adapter->clear();
    // The hub removes the device meanwhile; no timer or verification runs.
    std::this_thread::sleep_for(disconnect_pause);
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
}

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

void TopPanelHandlers::on_device_name_triggered(const QString& text) {
    const std::string name = text.toStdString();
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
    if (binds.count(name)) {
        show_warning(top_panel, language_text("warning"), language_text("device_name_duplicate") + ": '" + text + "'");
        return;
    }
    show_information(top_panel, language_text("set_device_name"),
                     language_text("device_name_set_to") + ": '" + text + "'");
    client->set_device_name(name);
    config->update("user", {{"device_name", ConfigValue(name)}});
    hmi_log()->info("device name set to " + name);
}

namespace {

// An entry "index/subindex" of the object field: the index hexadecimal
// (0x optional), the subindex decimal; text after a second "/" is ignored.
// Throws std::invalid_argument with what is wrong.
std::pair<int, int> parse_object_address(const std::string& t) {
    const auto slash = t.find('/');
    const std::string index_text = t.substr(0, slash);
    long long index = 0;
    try {
        index = parse_whole(index_text, 16);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument(fmt::format("index '{}' is not a hexadecimal number", trimmed(index_text)));
    }
    if (index < 0 || index > 0xFFFF)
        throw std::invalid_argument(fmt::format("index {} is outside 0x0000-0xFFFF", index_text));
    if (slash == std::string::npos)
        throw std::invalid_argument(fmt::format("'{}' has no subindex (index/subindex, e.g. 2000/1)", t));
    const std::string rest = t.substr(slash + 1);
    const std::string sub_text = rest.substr(0, rest.find('/'));
    long long sub = 0;
    try {
        sub = parse_whole(sub_text, 10);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument(fmt::format("subindex '{}' is not a decimal number", trimmed(sub_text)));
    }
    if (sub < 0 || sub > 255) throw std::invalid_argument(fmt::format("subindex {} is outside 0-255", sub_text));
    return {static_cast<int>(index), static_cast<int>(sub)};
}

}  // namespace

void TopPanelHandlers::on_object_index_triggered(const QString& text) {
    const std::string t = text.toStdString();
    std::pair<int, int> address;
    try {
        address = parse_object_address(t);
    } catch (const std::invalid_argument& e) {
        hmi_log()->warning("object index refused: " + std::string(e.what()));
        show_warning(top_panel, language_text("warning"),
                     language_text("input_index_error") + ": " + QString::fromStdString(e.what()));
        return;
    }
    const auto [index, sub] = address;
    manager->object_main_index = index;
    manager->object_sub_index = sub;
    controller->motor_read_index(hand->dev_name(), static_cast<std::uint16_t>(index), static_cast<std::uint8_t>(sub));
    manager->object_index_timer->start();
    hmi_log()->info("object index set to " + t);
}

void TopPanelHandlers::on_object_value_triggered(const QString& text) {
    double value = 0;
    try {
        value = parse_float(text.toStdString());
    } catch (const std::invalid_argument& e) {
        hmi_log()->warning("object value refused: " + std::string(e.what()));
        show_warning(top_panel, language_text("warning"),
                     language_text("input_error") + ": " + QString::fromStdString(e.what()));
        return;
    }
    controller->motor_write_index(hand->dev_name(), static_cast<std::uint16_t>(manager->object_main_index),
                                  static_cast<std::uint8_t>(manager->object_sub_index), CommandValue(value));
    manager->object_index_timer->start();
    hmi_log()->info("object value set " + text.toStdString());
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
        sn_panel_handler = std::move(parts.handler);
    } else if (sn_panel_handler) {
        sn_panel_handler->on_panel_show();
    }
    sn_panel->open_window();
    hmi_log()->info("SN panel window shown");
    if (connected() && sn_panel_handler) sn_panel_handler->read_sn();
}
