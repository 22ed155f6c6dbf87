// The port list pass of the top panel's manager (every second: the hub's
// serial ports into the port box, a bound port that has gone), the
// connection guide of the very first run and the user guide it opens.
#include "panels/top/top_panel_managers.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "control/device_controller.h"
#include "driver/socket_client.h"
#include "driver/user_config.h"
#include "foundation/global_config.h"
#include "panels/common/slots/dialogs.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/slots/panel_log.h"
#include "panels/common/slots/slot_guard.h"
#include "panels/top/top_panel.h"

namespace {

std::optional<std::string> user_text(const UserConfig& config, const char* key) {
    const auto user = config.user();
    if (!user) return std::nullopt;
    const auto it = user->find(key);
    if (it == user->end() || !it->second.is_string()) return std::nullopt;
    return it->second.to_text();
}

bool user_flag(const UserConfig& config, const char* key) {
    const auto user = config.user();
    if (!user) return false;
    const auto it = user->find(key);
    return it != user->end() && it->second.is_bool() && it->second.to_bool();
}

std::mutex& url_opener_mutex() {
    static std::mutex m;
    return m;
}
UrlOpener& url_opener_slot() {
    static UrlOpener opener;
    return opener;
}

// The connect button offers to disconnect: the interface's connection state.
bool offers_disconnect(const TopPanel& panel) {
    return panel.connect_btn && panel.connect_btn->text() != language_text("connect");
}

}  // namespace

void set_url_opener(UrlOpener opener) {
    std::lock_guard lock(url_opener_mutex());
    url_opener_slot() = std::move(opener);
}

bool open_url(const QUrl& url) {
    UrlOpener opener;
    {
        std::lock_guard lock(url_opener_mutex());
        opener = url_opener_slot();
    }
    if (opener) return opener(url);
    return QDesktopServices::openUrl(url);
}

void TopPanelManagers::port_connected(const QString& port) {
    if (!port.isEmpty()) wanted_port = port;
}

// Port list pass, every second. Once the HMI is ending (the hub lost for
// good, whose box is up, or the client stopped) it asks nothing and warns
// of nothing.
void TopPanelManagers::update_port_list() {
    if (client->ending()) return;
    device_controller->reset_ports();
    QComboBox* combo = top_panel->port_combo;
    const QString remembered = combo->currentText();
    // A port the user picked since the last pass is the one wanted now.
    if (!remembered.isEmpty() && remembered != shown_port_) wanted_port = remembered;

    // First run: clear the switch and save before the guide shows, so that the
    // guide comes once even if this timer fires again while it is open.
    if (user_flag(*config, "first_qt")) {
        config->update("user", {{"first_qt", ConfigValue(false)}});
        config->save_to_file();
        show_connection_guide_dialog();
    }

    const auto ports = client->ports();
    if (!ports) {
        combo->clear();
        shown_port_.clear();
        top_panel->connect_btn->setEnabled(offers_disconnect(*top_panel));
        return;
    }
    // An empty port would make the connect send "bind {name} " with no port.
    top_panel->connect_btn->setEnabled(!ports->empty() || offers_disconnect(*top_panel));

    if (const auto bound = client->device_port()) {
        if (std::find(ports->begin(), ports->end(), *bound) == ports->end()) {
            // Cleared before the box: the box's own event loop runs this pass again.
            client->set_device_port(std::nullopt);
            // Nothing answers through a port that has gone: the panel
            // disconnects (which also stops the heartbeat's own box), so no
            // value stays on show as if it were live.
            if (offers_disconnect(*top_panel)) {
                hmi_log()->error("the bound port " + *bound + " is gone: disconnecting");
                emit connection_lost();
            }
            show_warning(top_panel, language_text("port_error"), language_text("port_error_message"));
        }
    }

    // Refilled only when the list changed, so an open drop-down is not emptied
    // under the user every second.
    QStringList items;
    for (const auto& p : *ports) items << QString::fromStdString(p);
    QStringList shown;
    for (int i = 0; i < combo->count(); ++i) shown << combo->itemText(i);
    if (items != shown) {
        combo->clear();
        combo->addItems(items);
        // The wanted port when the hub lists it, else the one shown before,
        // else the first; a fallback is logged, so the change of port is seen.
        const int wanted = wanted_port.isEmpty() ? -1 : combo->findText(wanted_port);
        const int again = combo->findText(remembered);
        if (wanted >= 0) {
            combo->setCurrentIndex(wanted);
        } else if (again >= 0) {
            combo->setCurrentIndex(again);
        } else if (!remembered.isEmpty() && combo->count() > 0) {
            hmi_log()->warning(fmt::format("port {} is not listed any more: the port box shows {}",
                                           remembered.toStdString(), combo->currentText().toStdString()));
        }
    }
    shown_port_ = combo->currentText();
}

void TopPanelManagers::show_connection_guide_dialog() {
    QDialog dialog(top_panel);
    dialog.setWindowTitle(language_text("connection_guide"));
    dialog.resize(400, 200);
    auto* layout = new QVBoxLayout(&dialog);
    auto* title = new QLabel(language_text("welcome_to_kelohand_qt_hmi"), &dialog);
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 16px; margin: 10px; color: #2E7D32;"));
    layout->addWidget(title);
    auto* info = new QLabel(language_text("connection_guide_info"), &dialog);
    info->setAlignment(Qt::AlignCenter);
    info->setWordWrap(true);
    info->setStyleSheet(QStringLiteral("font-size: 12px; margin: 10px; color: #666;"));
    layout->addWidget(info);
    auto* buttons = new QHBoxLayout();
    // A button named after its text's key, 40 px high.
    auto button = [&dialog](const char* key, int width, const QString& style) {
        auto* b = new QPushButton(language_text(key), &dialog);
        b->setObjectName(QString::fromLatin1(key));
        b->setFixedSize(width, 40);
        b->setStyleSheet(style);
        return b;
    };
    auto* guide = button(
        "connection_guide_btn", 180,
        QStringLiteral("QPushButton { background-color: #4CAF50; color: white; font-weight: bold; font-size: 12px;"
                       " border-radius: 6px; border: none; } QPushButton:hover { background-color: #45a049; }"
                       " QPushButton:pressed { background-color: #3d8b40; }"));
    auto* close = button(
        "close", 80,
        QStringLiteral("QPushButton { background-color: #f5f5f5; color: #333; font-weight: bold; font-size: 12px;"
                       " border-radius: 6px; border: 1px solid #ddd; } QPushButton:hover { background-color: #e0e0e0; }"
                       " QPushButton:pressed { background-color: #d0d0d0; }"));
    buttons->addWidget(guide);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    connect(guide, &QPushButton::clicked, this, guarded([this] { _open_connection_guide(); }));
    connect(close, &QPushButton::clicked, &dialog, &QDialog::reject);
    dialogs().exec(dialog);
}

void TopPanelManagers::_open_connection_guide() {
    const bool chinese = global_config().language_formatter().get_current_language() == "zh_CN";
    const char* key = chinese ? kUserGuideUrlZhKey : kUserGuideUrlEnKey;
    const std::string address = user_text(*config, key).value_or(std::string());
    if (address.empty()) {
        hmi_log()->info(fmt::format("No user guide address is set (user setting {})", key));
        show_information(top_panel, language_text("connection_guide"), language_text("user_guide_url_not_set"));
        return;
    }
    // Only web pages: an address from the settings file must not start a
    // local program or open a file.
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty()) {
        hmi_log()->warning(fmt::format("User guide address is not a web address (user setting {}): {}", key, address));
        show_warning(top_panel, language_text("connection_guide"),
                     language_text("user_guide_url_invalid") + ": " + QString::fromStdString(address));
        return;
    }
    if (!open_url(url)) hmi_log()->warning("Failed to open the user guide: " + address);
}
