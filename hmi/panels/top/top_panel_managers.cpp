// The top panel's data manager: its collaborators and its nine timers, each
// with its interval and pass, and the object value pass. The other passes
// live in the files named after their concern (top_panel_managers_*.cpp).
#include "panels/top/top_panel_managers.h"

#include <QTimer>

#include <tuple>

#include "control/device_controller.h"
#include "control/enhanced_base_controller.h"
#include "control/transport_adapter.h"
#include "driver/hand.h"
#include "driver/object_dictionary_adapter.h"
#include "driver/socket_client.h"
#include "panels/common/slots/slot_guard.h"
#include "panels/common/widgets/widget_updates.h"
#include "panels/top/top_panel.h"

// Wires the polling behind the top panel: the timeout of each timer calls one member pass from the
// event loop. Three timers run from construction on, the other six wait until they are started.
// The passes share the client, the hand, the controller and the cache adapter set up here. An
// object read is a short polling loop: a tick shows what the cache holds, then requests a fresh
// value, whose answer a later tick can show. A retry counter ends that loop and resets itself for
// the next read.
TopPanelManagers::TopPanelManagers(std::shared_ptr<SocketClient> client_, std::shared_ptr<ObjectDictionary> od_,
                                   std::shared_ptr<Hand> hand_, std::shared_ptr<EnhancedBaseController> controller_,
                                   OpenableWindow* scope_window_, TopPanel* top_panel_, FingerControls* fingers_panel_,
                                   UniversalCallbackManager* callback_manager_)
    : QObject(top_panel_),
      client(std::move(client_)),
      od(std::move(od_)),
      hand(std::move(hand_)),
      top_panel(top_panel_),
      fingers_panel(fingers_panel_),
      scope_window(scope_window_),
      controller(std::move(controller_)),
      callback_manager(callback_manager_),
      port_refresh_timer(new QTimer(this)),
      object_index_timer(new QTimer(this)),
      spinal_status_timer(new QTimer(this)),
      motor_status_timer(new QTimer(this)),
      firmware_info_timer(new QTimer(this)),
      system_firmware_timer(new QTimer(this)),
      heart_beat_timer(new QTimer(this)),
      firmware_log_timer(new QTimer(this)),
      sn_read_timer(new QTimer(this)),
      now_seconds(&SocketClient::steady_seconds),
      check_seconds(&SocketClient::steady_seconds) {
    // Goes through the member, because the parameter client_ has already been moved from; the
    // client must not be null.
    config = client->config();
    od_adapter = ObjectDictionaryAdapter::get(od);
    transport_adapter = std::make_shared<TransportAdapter>(client);
    device_controller = std::make_shared<DeviceController>(transport_adapter);

    const std::tuple<QTimer*, int, void (TopPanelManagers::*)()> timers[] = {
        {port_refresh_timer, 1000, &TopPanelManagers::update_port_list},
        {object_index_timer, 10, &TopPanelManagers::update_object_index},
        {spinal_status_timer, 10, &TopPanelManagers::update_spinal_status},
        {motor_status_timer, 20, &TopPanelManagers::update_motor_status},
        {firmware_info_timer, 100, &TopPanelManagers::update_spinal_firmware_info},
        {system_firmware_timer, 100, &TopPanelManagers::update_system_firmware_info},
        {heart_beat_timer, heart_beat_first_check_ms(), &TopPanelManagers::update_heart_beat},
        {firmware_log_timer, 1000, &TopPanelManagers::update_firmware_log},
        {sn_read_timer, 500, &TopPanelManagers::update_device_sn},
    };
    for (const auto& [timer, interval, slot] : timers) {
        timer->setInterval(interval);
        // The closure keeps its own copy of the member pointer, since it outlives both the loop
        // and the table. With this as the context object, the connection ends with the manager.
        connect(timer, &QTimer::timeout, this, guarded([this, slot = slot] { (this->*slot)(); }));
    }
    if (config) {
        if (const auto user = config->user()) {
            const auto it = user->find("device_port");
            // A missing or non-string setting leaves wanted_port empty, and the port pass then
            // skips its search for a wanted port.
            if (it != user->end() && it->second.is_string()) wanted_port = QString::fromStdString(it->second.to_text());
        }
    }
    port_refresh_timer->start();
    spinal_status_timer->start();
    firmware_info_timer->start();
}

TopPanelManagers::~TopPanelManagers() = default;

std::optional<std::int64_t> TopPanelManagers::cached_int(const char* name) const {
    const auto v = od_adapter->get_value_by_name(name);
    // Keeps an entry that is not in the cache distinct from one whose value is 0.
    if (!v) return std::nullopt;
    return v->as_int();
}

// Object value pass, every 10 ms while an object read runs.
void TopPanelManagers::update_object_index() {
    const auto index = static_cast<std::uint16_t>(object_main_index);
    const auto sub = static_cast<std::uint8_t>(object_sub_index);
    if (client->od()) {
        // Read before this tick's request goes out, so the first tick can only show a value cached
        // earlier.
        if (const auto v = od_adapter->get_value_by_index(index, sub)) {
            set_text_if_changed(top_panel->object_index_label, QString::number(v->as_double(), 'f', 6));
        }
    }
    // With the default maximum of 20, ticks 1 to 20 each send a request; tick 21 sends none, but
    // has already shown the last cached value, and stops the timer after about 210 ms.
    if (obj_get_value_retry < obj_get_value_max_retry) {
        ++obj_get_value_retry;
        controller->motor_read_index(hand->dev_name(), index, sub);
    } else {
        // Without this reset the next read would stop on its first tick without sending a request.
        obj_get_value_retry = 0;
        object_index_timer->stop();
    }
}
