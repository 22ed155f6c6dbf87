#include "panels/spinal_comm/spinal_comm_ctrl_panel_managers.h"

#include <QLabel>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTime>

#include "control/enhanced_base_controller.h"
#include "driver/hand.h"
#include "driver/object_dictionary_adapter.h"
#include "driver/socket_client.h"
#include "foundation/global_config.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/slots/slot_guard.h"
#include "panels/common/widgets/widget_updates.h"
#include "panels/spinal_comm/spinal_comm_ctrl_panel.h"
#include "panels/spinal_comm/spinal_comm_settings.h"
#include "panels/common/interfaces/hand_link.h"

SpinalCommCtrlPanelManagers::SpinalCommCtrlPanelManagers(std::shared_ptr<EnhancedBaseController> controller_,
                                                         std::shared_ptr<SocketClient> client_,
                                                         std::shared_ptr<HandLink> window_app_,
                                                         SpinalCommCtrlPanel* panel_)
    : QObject(panel_),
      controller(std::move(controller_)),
      client(std::move(client_)),
      window_app(std::move(window_app_)),
      panel(panel_) {
    refresh_timer = new QTimer(this);
    refresh_timer->setInterval(kIntervalMs);
    connect(refresh_timer, &QTimer::timeout, this, guarded([this] { refresh_spinal_comm_data(); }));
    spinal_comm_ctrl_timer = new QTimer(this);
    spinal_comm_ctrl_timer->setInterval(kIntervalMs);
    connect(spinal_comm_ctrl_timer, &QTimer::timeout, this, guarded([this] { update_spinal_comm_ctrl_status(); }));
}

std::shared_ptr<ObjectDictionaryAdapter> SpinalCommCtrlPanelManagers::od_adapter() const {
    if (window_app) {
        if (auto adapter = window_app->od_adapter()) return adapter;
    }
    const auto od = client ? client->od() : nullptr;
    return od ? ObjectDictionaryAdapter::get(od) : nullptr;
}

std::string SpinalCommCtrlPanelManagers::device_name() const {
    if (window_app) {
        if (auto name = window_app->hand_dev_name()) return *name;
    }
    return client ? client->device_name() : std::string();
}

void SpinalCommCtrlPanelManagers::update_spinal_comm_ctrl_status() {
    if (!client || !global_config().background_query_enable() || !spinal_comm_ctrl_enable) return;
    if (!client->od() || !controller) return;
    const std::string device = device_name();
    for (const SpinalCommSetting& s : spinal_comm_settings()) (controller.get()->*s.read)(device);
}

void SpinalCommCtrlPanelManagers::refresh_spinal_comm_data() {
    if (!spinal_comm_ctrl_enable) return;
    const auto adapter = od_adapter();
    const auto& settings = spinal_comm_settings();
    for (std::size_t i = 0; i < settings.size(); ++i) {
        const auto value = adapter ? adapter->get_value_by_name(settings[i].cache_name) : std::nullopt;
        set_text_if_changed(panel->value_labels[i],
                            QString::fromStdString(format_spinal_value(value, settings[i].label_format)));
    }
    set_spinal_comm_content(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) + "\n" +
                            QString::fromStdString(get_spinal_comm_info()));
}

std::string SpinalCommCtrlPanelManagers::get_spinal_comm_info() const {
    const auto adapter = od_adapter();
    std::string out;
    for (const SpinalCommSetting& s : spinal_comm_settings()) {
        if (!s.realtime_key) continue;
        const auto value = adapter ? adapter->get_value_by_name(s.cache_name) : std::nullopt;
        out += language_string(s.realtime_key) + ": " + format_spinal_value(value, s.realtime_format) + "\n";
    }
    return out;
}

void SpinalCommCtrlPanelManagers::set_spinal_comm_content(const QString& text) {
    QScrollBar* bar = panel->realtime_text->verticalScrollBar();
    const int old = bar->value();
    const bool at_end = old >= bar->maximum() - 10;
    panel->realtime_text->setPlainText(text);
    bar->setValue(at_end ? bar->maximum() : old);
}

void SpinalCommCtrlPanelManagers::add_spinal_comm_info(const QString& text) {
    QTextEdit* area = panel->operation_text;
    QScrollBar* bar = area->verticalScrollBar();
    const bool at_end = bar->value() >= bar->maximum() - 10;
    const bool empty = area->document()->isEmpty();
    QTextCursor cursor(area->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(empty ? text : "\n" + text);
    if (at_end) bar->setValue(bar->maximum());
}
