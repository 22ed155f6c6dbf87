// The main board's status in the top panel: the status pass (handedness,
// running time, input voltage, every 10 ms), the firmware and system version
// passes, the version and date words of the hand and the joints' firmware
// lines, which only boards without a system version show.
#include "panels/top/top_panel_managers.h"

#include <QLabel>
#include <QTimer>

#include <cmath>

#include <fmt/format.h>

#include "driver/firmware_words.h"
#include "driver/hand_shape.h"
#include "driver/object_dictionary_adapter.h"
#include "driver/object_mapping.h"
#include "driver/socket_client.h"
#include "panels/common/interfaces/finger_controls.h"
#include "panels/common/hand/hand_liveness.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/widgets/widget_updates.h"
#include "panels/top/top_panel.h"

std::string format_running_time(std::int64_t milliseconds) {
    // Whole seconds cut toward zero; minutes and seconds as floor division and modulo.
    const std::int64_t seconds = milliseconds / 1000;
    std::int64_t minutes = seconds / 60;
    std::int64_t rest = seconds % 60;
    if (rest < 0) {
        rest += 60;
        --minutes;
    }
    return fmt::format("{}m{}s", minutes, rest);
}

bool firmware_reports_system_version(const std::string& firmware_text) {
    const auto version = parse_firmware_version(firmware_text);
    return version && *version > FirmwareVersion{3, 1, 0, "C"};
}

void TopPanelManagers::set_status_label(const QString& text, const QString& color) { emit status_changed(text, color); }

void TopPanelManagers::set_visible_status_label(const QString& text, const QString& color) {
    emit visible_status_changed(text, color);
}

void TopPanelManagers::set_visible_status_tooltip(const QString& text) { emit visible_status_tooltip_changed(text); }

void TopPanelManagers::show_firmware_labels(bool visible) {
    if (!fingers_panel) return;
    for (int f = 1; f <= GlobalConfig::FINGER_PER_HAND; ++f) {
        for (int j = 1; j <= GlobalConfig::JOINT_PER_FINGER; ++j)
            set_shown_if_changed(fingers_panel->firmware_value_label(object_mapping::joint_key(f, j)), visible);
    }
}

// Main-board status pass, every 10 ms.
void TopPanelManagers::update_spinal_status() {
    if (!client->od()) return;
    // Values the sweep no longer refreshes (disconnected, or a hand gone
    // silent) count as unknown: the running time reads "time" again.
    const bool live = hand_answers_live(*client, now_seconds());
    std::optional<OdValue> hand_value, time_value, voltage_value;
    if (live) {
        hand_value = od_adapter->get_value_by_name(main_board_entry::Handedness.name);
        time_value = od_adapter->get_value_by_name(main_board_entry::System_Time.name);
        voltage_value = od_adapter->get_value_by_name(main_board_entry::DC_Input_Voltage.name);
    } else {
        format_time = "time";
    }

    if (time_value) format_time = format_running_time(static_cast<std::int64_t>(std::trunc(time_value->as_double())));
    if (!hand_value) {
        handedness = "R/L";
    } else {
        handedness = hand_value->as_int() == 1 ? "Left" : "Right";
    }
    const double voltage = voltage_value ? voltage_value->as_double() : 0.0;
    set_status_label(QString::fromStdString(fmt::format("{} {} {:.1f}V", *handedness, format_time, voltage)));

    // Boards newer than 3.1.0-C report a system version.
    if (spinal_firmware_version == "version") {
        system_version_enable = false;
        show_firmware_labels(false);
    } else {
        system_version_enable = firmware_reports_system_version(spinal_firmware_version);
        if (!system_version_enable) show_firmware_labels(true);
    }

    const std::string& version = system_version_enable ? system_firmware_version : spinal_firmware_version;
    set_visible_status_label(QString::fromStdString(*handedness + " " + version + " " + format_time));
    set_visible_status_tooltip(
        language_text("left_right") + " " +
        language_text(system_version_enable ? "system_firmware_version" : "spinal_firmware_version") + " " +
        language_text("running_time"));
}

// Main-board firmware pass, every 100 ms. Only a hand that answers has a
// firmware: once it is gone (disconnected, unplugged, silent) the version is
// unknown again and the label shows its caption, not the last hand's version.
void TopPanelManagers::update_spinal_firmware_info() {
    if (!client->od()) return;
    if (!hand_answers_live(*client, now_seconds())) {
        spinal_firmware_version = "version";
        if (top_panel && top_panel->firmware_info_label)
            set_text_if_changed(top_panel->firmware_info_label, language_text("firmware_info"));
        return;
    }
    const auto version = od_adapter->get_value_by_name(main_board_entry::Firmware_Version.name);
    const auto date = od_adapter->get_value_by_name(main_board_entry::Firmware_Date.name);
    if (version) spinal_firmware_version = format_firmware_version_word(static_cast<std::uint32_t>(version->as_int()));
    const std::string date_text =
        date ? format_firmware_date_word(static_cast<std::uint32_t>(date->as_int())) : std::string();
    if (top_panel && top_panel->firmware_info_label) {
        set_text_if_changed(top_panel->firmware_info_label,
                            QString::fromStdString(spinal_firmware_version + " " + date_text));
    }
}

// System version pass, every 100 ms from connect until a version is known.
void TopPanelManagers::update_system_firmware_info() {
    if (!client->od()) return;
    if (const auto v = od_adapter->get_value_by_name(main_board_entry::System_Version.name)) {
        system_firmware_version = format_system_version_word(static_cast<std::uint32_t>(v->as_int()));
    }
    if (system_firmware_version != "version") system_firmware_timer->stop();
}
