// The language switch of the top panel: sets the process-wide language and
// gives the fixed texts of the top panel, the log panel, the finger panel, the
// axis panel and the calibration window their texts in the new language. Each
// panel's own table of language rows says what is re-labelled; texts that the
// data managers write on every update follow the language by themselves.
// GUI thread.
#include <QAbstractButton>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

#include <array>
#include <charconv>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "foundation/global_config.h"
#include "panels/axis/axis_panel.h"
#include "panels/calib/calib_panel_ui.h"
#include "panels/common/dialogs.h"
#include "panels/common/language_rows.h"
#include "panels/common/panel_log.h"
#include "panels/common/widget_updates.h"
#include "panels/finger/finger_panel.h"
#include "panels/log/log_panel.h"
#include "panels/top/top_panel.h"
#include "panels/top/top_panel_handlers.h"

namespace {

// A whole number written out in full in `text`, or nothing.
std::optional<int> whole_number(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// A finger panel registry key "F{finger}J{joint}_{suffix}", both counted from 1.
struct FingerControlKey {
    int finger = 0;
    int joint = 0;
    std::string suffix;
};

std::optional<FingerControlKey> parse_finger_control_key(const std::string& key) {
    const auto j = key.find('J');
    const auto cut = key.find('_');
    if (key.empty() || key[0] != 'F' || j == std::string::npos || cut == std::string::npos || j > cut)
        return std::nullopt;
    const auto finger = whole_number(std::string_view(key).substr(1, j - 1));
    const auto joint = whole_number(std::string_view(key).substr(j + 1, cut - j - 1));
    if (!finger || !joint) return std::nullopt;
    return FingerControlKey{*finger, *joint, key.substr(cut + 1)};
}

const FingerControlRow* finger_row_of(std::string_view suffix) {
    for (const auto& row : FingerPanel::control_rows())
        if (row.suffix == suffix) return &row;
    return nullptr;
}

// "{prefix}{rest}" -> rest, or nothing when `key` does not start with prefix.
std::optional<std::string> after_prefix(const std::string& key, std::string_view prefix) {
    if (key.rfind(prefix, 0) != 0) return std::nullopt;
    return key.substr(prefix.size());
}

}  // namespace

QString TopPanelHandlers::_get_joint_node_name(int finger, int joint) {
    if (finger < 0 || finger > 4 || joint < 0 || joint > 3)
        throw std::out_of_range(fmt::format("no joint {} on finger {}", joint, finger));
    return FingerPanel::joint_node_name(finger + 1, joint + 1);
}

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
    _set_demo_button_state(demo_running);
}

void TopPanelHandlers::_refresh_log_panel_ui() {
    if (log_panel) log_panel->retranslate_ui();
}

void TopPanelHandlers::_refresh_fingers_panel_ui() {
    FingerPanel* panel = top_panel ? top_panel->fingers_panel : nullptr;
    if (!panel) return;
    const auto title_keys = FingerPanel::finger_title_keys();
    for (std::size_t f = 0; f < panel->finger_groups.size() && f < title_keys.size(); ++f)
        if (QGroupBox* group = panel->finger_groups[f]) group->setTitle(language_text(title_keys[f]));

    for (const auto& [key, object] : panel->finger_controls) {
        try {
            const auto parsed = parse_finger_control_key(key);
            if (!parsed) continue;  // the frames' layouts ("temp_F1J1_layout")
            const FingerControlRow* row = finger_row_of(parsed->suffix);
            if (!row) continue;
            if (row->joint_title) {
                if (auto* label = qobject_cast<QLabel*>(object)) {
                    set_text_if_changed(label, _get_joint_node_name(parsed->finger - 1, parsed->joint - 1));
                    FingerPanel::fit_width(*row, label);
                }
                continue;
            }
            FingerPanel::apply_row_texts(*row, object, parsed->finger, parsed->joint, false);
        } catch (const std::exception& e) {
            log_warning(fmt::format("Failed to refresh component {}: {}", key, e.what()));
        }
    }
}

void TopPanelHandlers::_refresh_axis_panel_ui() {
    AxisPanel* panel = top_panel ? top_panel->axis_panel : nullptr;
    if (!panel) return;
    for (const LanguageRow& row : AxisPanel::language_rows()) {
        if (!row_applies(row, LabelPass::Switch)) continue;
        try {
            apply_language_row(panel->widget_by_key(row.widget_key), row);
        } catch (const std::exception& e) {
            // A check box or joint button that fails is logged and the next
            // one follows; any other failure ends the re-labelling.
            if (const auto i = after_prefix(row.widget_key, "axis_checkbox_"))
                log_warning(fmt::format("Failed to refresh axis checkbox {}: {}", *i, e.what()));
            else if (row.widget_key.find("_axis") != std::string::npos)
                log_warning(fmt::format("Failed to refresh axis button {}: {}", row.widget_key, e.what()));
            else
                throw;
        }
    }
    panel->fit_widths();
}

void TopPanelHandlers::_refresh_calib_panel_ui() {
    if (!calib_panel) return;
    for (const LanguageRow& row : CalibPanelUI::language_rows()) {
        if (!row_applies(row, LabelPass::Switch)) continue;
        try {
            apply_language_row(calib_panel->widget_by_key(row.widget_key), row);
        } catch (const std::exception& e) {
            // An error label or limit tooltip that fails is logged and the
            // next one follows; any other failure ends the re-labelling.
            if (const auto joint = after_prefix(row.widget_key, "joint_error_labels."))
                log_warning(fmt::format("Failed to refresh error label for {}: {}", *joint, e.what()));
            else if (const auto limit = after_prefix(row.widget_key, "joint_limit_labels."))
                log_warning(fmt::format("Failed to refresh limit label tooltip for {}: {}", *limit, e.what()));
            else
                throw;
        }
    }
    // The row check boxes keep their short keys ("J1" ... "J4") in every language.
    for (const auto& [key, box] : calib_panel->row_checkboxes) set_text_if_changed(box, QString::fromStdString(key));
    calib_panel->fit_widths();
}
