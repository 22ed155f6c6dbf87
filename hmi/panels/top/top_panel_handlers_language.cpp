// The language switch of the top panel: sets the process-wide language,
// gives the top panel's fixed texts their texts in the new language and has
// the log panel, the finger panel, the axis panel and the calibration window
// re-label themselves, in this order. Each panel's own table of language
// rows says what is re-labelled; texts that the data managers write on every
// update follow the language by themselves. GUI thread.
#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>

#include <exception>
#include <string>

#include <fmt/format.h>

#include "foundation/global_config.h"
#include "panels/common/slots/dialogs.h"
#include "panels/common/text/joint_titles.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/slots/panel_log.h"
#include "panels/common/interfaces/top_panel_peers.h"
#include "panels/common/widgets/widget_updates.h"
#include "panels/top/top_panel.h"
#include "panels/top/top_panel_handlers.h"

QString TopPanelHandlers::_get_joint_node_name(int finger, int joint) { return joint_node_name(finger, joint); }

void TopPanelHandlers::on_language_triggered() {
    log_info("language triggered");
    const std::string current = global_config().language_formatter().get_current_language();
    _switch_language(current == "zh_CN" ? "en_US" : "zh_CN");
}

void TopPanelHandlers::_switch_language(const std::string& code) {
    try {
        global_config().language_formatter().set_language(code);
    } catch (const std::exception& e) {
        hmi_log()->error(fmt::format("Failed to switch language: {}", e.what()));
        show_critical(top_panel, language_text("error_with_english"),
                      language_text("language_switch_failed") + ": " + QString::fromUtf8(e.what()));
        return;
    }
    log_info(fmt::format("Language switched to: {}", code));
    _refresh_ui_after_language_change();
}

void TopPanelHandlers::_refresh_ui_after_language_change() {
    try {
        _refresh_top_panel_ui();
        _refresh_log_panel_ui();
        _refresh_fingers_panel_ui();
        _refresh_axis_panel_ui();
        _refresh_calib_panel_ui();
        log_info("UI components refreshed after language change");
    } catch (const std::exception& e) {
        hmi_log()->error(fmt::format("Failed to refresh UI after language change: {}", e.what()));
    }
}

void TopPanelHandlers::_refresh_top_panel_ui() {
    if (!top_panel) return;
    for (const TopPanelWidgetRow& row : TopPanel::widget_rows()) {
        if (!row.relabel) continue;
        QWidget* widget = top_panel->widget(row.name);
        if (!widget) continue;
        if (row.text_is_key && *row.text) {
            const QString text = TopPanel::row_text(row);
            if (auto* button = qobject_cast<QAbstractButton*>(widget))
                set_text_if_changed(button, text);
            else if (auto* label = qobject_cast<QLabel*>(widget))
                set_text_if_changed(label, text);
        }
        if (*row.tooltip_key) set_tooltip_if_changed(widget, language_text(row.tooltip_key));
        if (*row.placeholder_key) {
            if (auto* edit = qobject_cast<QLineEdit*>(widget))
                edit->setPlaceholderText(language_text(row.placeholder_key));
        }
    }
    // These two follow their state: the next press of either still does what
    // its caption offered before the switch.
    set_text_if_changed(top_panel->connect_btn, language_text(connected() ? "disconnect" : "connect"));
    show_connected_device();
    _set_demo_button_state(demo_running);
}

void TopPanelHandlers::_refresh_log_panel_ui() {
    if (log_panel) log_panel->relabel_after_language_switch();
}

void TopPanelHandlers::_refresh_fingers_panel_ui() {
    if (top_panel && top_panel->fingers_panel) top_panel->fingers_panel->relabel_after_language_switch();
}

void TopPanelHandlers::_refresh_axis_panel_ui() {
    if (top_panel && top_panel->axis_panel) top_panel->axis_panel->relabel_after_language_switch();
}

void TopPanelHandlers::_refresh_calib_panel_ui() {
    if (calib_panel) calib_panel->relabel_after_language_switch();
}
