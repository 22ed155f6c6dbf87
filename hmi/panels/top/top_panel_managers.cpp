#include "panels/top/top_panel_managers.h"

#include <QDesktopServices>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <regex>
#include <tuple>

#include <fmt/format.h>

#include "control/device_controller.h"
#include "control/enhanced_base_controller.h"
#include "control/joint_formatter.h"
#include "control/transport_adapter.h"
#include "control/universal_callback_manager.h"
#include "driver/hand.h"
#include "driver/object_dictionary_adapter.h"
#include "driver/object_mapping.h"
#include "driver/socket_client.h"
#include "driver/user_config.h"
#include "foundation/global_config.h"
#include "panels/common/dialogs.h"
#include "panels/common/hand_liveness.h"
#include "panels/common/language_rows.h"
#include "panels/common/panel_log.h"
#include "panels/common/slot_guard.h"
#include "panels/common/sn_parts.h"
#include "panels/common/widget_updates.h"
#include "panels/top/top_panel.h"
#include "panels/top/top_panel_handlers.h"
#include "panels/top/top_panel_links.h"

namespace {

// clang-format off
#define KELO_SWEEP_JOINT(op) {#op, [](EnhancedBaseController& c, const std::string& d, const std::string& j) { c.op(d, j); }, 1}
#define KELO_SWEEP_SPINAL(op, gated) {#op, [](EnhancedBaseController& c, const std::string& d) { c.op(d); }, gated}
// clang-format on

// The joint entries every sweep pass requests, in order.
const SweepJointRead kJointReads[] = {
    KELO_SWEEP_JOINT(motor_pos_ref_update),
    KELO_SWEEP_JOINT(motor_position_update),
    KELO_SWEEP_JOINT(motor_voltage_update),
    KELO_SWEEP_JOINT(motor_error_update),
    KELO_SWEEP_JOINT(motor_status_update),
    KELO_SWEEP_JOINT(motor_calibration_status_update),
    KELO_SWEEP_JOINT(motor_limit_calibration_status_update),
    KELO_SWEEP_JOINT(motor_temperature_update),
    KELO_SWEEP_JOINT(motor_csp_sin_level_update),
    KELO_SWEEP_JOINT(motor_cali_current_update),
    KELO_SWEEP_JOINT(motor_limit_error_update),
    KELO_SWEEP_JOINT(motor_openloop_drag_update),
    // IC status, status 1, status 2.
    {"motor_driver_status_update",
     [](EnhancedBaseController& c, const std::string& d, const std::string& j) { c.motor_driver_status_update(d, j); },
     3},
    KELO_SWEEP_JOINT(motor_output_range_update),
    KELO_SWEEP_JOINT(motor_output_backlash_update),
    KELO_SWEEP_JOINT(motor_output_speed_lpf_update),
    KELO_SWEEP_JOINT(motor_system_time_update),
    KELO_SWEEP_JOINT(motor_cw_pos_limit_update),
    KELO_SWEEP_JOINT(motor_ccw_pos_limit_update),
    KELO_SWEEP_JOINT(motor_diagnostic_control_update),
    KELO_SWEEP_JOINT(motor_firmware_date_update),
    KELO_SWEEP_JOINT(motor_firmware_version_update),
    KELO_SWEEP_JOINT(motor_tl_iq_limit_update),
    KELO_SWEEP_JOINT(motor_calibrate_errorcode_update),
    KELO_SWEEP_JOINT(motor_cogging_calibrate_errorcode_update),
    KELO_SWEEP_JOINT(motor_cogging_fsm_state_update),
    KELO_SWEEP_JOINT(motor_cogging_calibrated_update),
    KELO_SWEEP_JOINT(motor_cogging_calibration_update),
    KELO_SWEEP_JOINT(motor_cogging_compensation_update),
    KELO_SWEEP_JOINT(motor_cogging_current_limit_update),
    KELO_SWEEP_JOINT(motor_mode_select_update),
    KELO_SWEEP_JOINT(motor_cogging_max_value_update),
    KELO_SWEEP_JOINT(motor_set_origin_control_update),
    KELO_SWEEP_JOINT(motor_position_up_limit_update),
    KELO_SWEEP_JOINT(motor_position_down_limit_update),
    KELO_SWEEP_JOINT(motor_limit_calib_running_update),
    KELO_SWEEP_JOINT(motor_factory_reset_update),
    KELO_SWEEP_JOINT(motor_encoder2_pos_fdbk_update),
    KELO_SWEEP_JOINT(motor_encoder1_offset_update),
    KELO_SWEEP_JOINT(motor_error_state_report_update),
    KELO_SWEEP_JOINT(motor_position_zero_offset_update),
    KELO_SWEEP_JOINT(motor_output_power_update),
    KELO_SWEEP_JOINT(motor_l1_temp_update),
    KELO_SWEEP_JOINT(motor_l2_temp_update),
    KELO_SWEEP_JOINT(motor_re_temp_update),
    KELO_SWEEP_JOINT(motor_factory_calib_valid_update),
    KELO_SWEEP_JOINT(motor_joint_info_update),
};

// The main-board entries of every pass, in order; the last two only while the
// board reports a system version.
const SweepSpinalRead kSpinalReads[] = {
    KELO_SWEEP_SPINAL(spinal_connection_bitmap_update, false),
    KELO_SWEEP_SPINAL(spinal_system_time_update, false),
    KELO_SWEEP_SPINAL(spinal_diagnostic_control_update, false),
    KELO_SWEEP_SPINAL(spinal_mcu_temperature_update, false),
    KELO_SWEEP_SPINAL(spinal_dc_input_voltage_update, false),
    KELO_SWEEP_SPINAL(spinal_firmware_version_update, false),
    KELO_SWEEP_SPINAL(spinal_firmware_date_update, false),
    KELO_SWEEP_SPINAL(spinal_handedness_update, false),
    KELO_SWEEP_SPINAL(spinal_joints_error_bitmap_update, false),
    KELO_SWEEP_SPINAL(spinal_joints_warning_bitmap_update, false),
    KELO_SWEEP_SPINAL(spinal_joints_pre_error_bitmap_update, false),
    KELO_SWEEP_SPINAL(spinal_pdo_enable_update, false),
    KELO_SWEEP_SPINAL(spinal_csp_sin_level_update, false),
    KELO_SWEEP_SPINAL(spinal_system_version_update, true),
    KELO_SWEEP_SPINAL(spinal_system_version_date_update, true),
};

#undef KELO_SWEEP_JOINT
#undef KELO_SWEEP_SPINAL

const QString kNoSn = QStringLiteral("SN: --");

// A whole number as Python's int() reads it: blanks around, an optional sign, digits.
std::optional<long long> parse_int(std::string_view t) {
    const auto first = t.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos) return std::nullopt;
    t = t.substr(first, t.find_last_not_of(" \t\r\n\v\f") - first + 1);
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    long long v = 0;
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

// The valid UTF-8 sequences of `bytes`, every invalid part dropped.
std::string utf8_valid_part(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        int len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (b < 0x80) {
            len = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            ++i;  // not a lead byte
            continue;
        }
        int k = 1;
        for (; k < len && i + k < n; ++k) {
            const auto c = static_cast<unsigned char>(bytes[i + k]);
            const unsigned char l = k == 1 ? lo : 0x80;
            const unsigned char h = k == 1 ? hi : 0xBF;
            if (c < l || c > h) break;
        }
        if (k == len) out.append(bytes.substr(i, static_cast<std::size_t>(len)));
        i += static_cast<std::size_t>(k);
    }
    return out;
}

bool is_space(char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == ' ' || (u >= 0x09 && u <= 0x0D) || (u >= 0x1C && u <= 0x1F);
}

std::string parts_text(const std::vector<std::optional<std::int64_t>>& parts) {
    std::string out = "[";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ", ";
        out += parts[i] ? std::to_string(*parts[i]) : std::string("None");
    }
    return out + "]";
}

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

std::span<const SweepJointRead> sweep_joint_reads() { return kJointReads; }
std::span<const SweepSpinalRead> sweep_spinal_reads() { return kSpinalReads; }

std::string format_firmware_version_word(std::uint32_t w) {
    return fmt::format("{}.{}.{}-", w & 0xFF, (w >> 8) & 0xFF, (w >> 16) & 0xFF) +
           std::string(1, static_cast<char>((w >> 24) & 0xFF));
}

std::string format_system_version_word(std::uint32_t w) {
    return fmt::format("{}.{}.{}", w & 0xFF, (w >> 8) & 0xFF, (w >> 16) & 0xFF);
}

std::string format_firmware_date_word(std::uint32_t w) {
    const unsigned year = (w & 0xFF) * 256 + ((w >> 8) & 0xFF);
    return fmt::format("{}-{}-{}", year, (w >> 16) & 0xFF, (w >> 24) & 0xFF);
}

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
    const auto pieces = split(firmware_text, '-');
    const std::string suffix = pieces.size() > 1 ? pieces[1] : std::string();
    const auto numbers = split(pieces[0], '.');
    if (numbers.size() < 3) return false;
    const auto major = parse_int(numbers[0]);
    const auto minor = parse_int(numbers[1]);
    const auto patch = parse_int(numbers[2]);
    if (!major || !minor || !patch) return false;
    if (*major > 3) return true;
    if (*major == 3 && *minor > 1) return true;
    if (*major == 3 && *minor == 1 && *patch > 0) return true;
    return *major == 3 && *minor == 1 && *patch == 0 && suffix > "C";
}

bool joint_firmware_supports_rt_fcl(const std::string& version_text, bool* parsed) {
    static const std::regex pattern(R"(^(\d+)\.(\d+)\.(\d+)-([A-Z~])$)");
    std::smatch m;
    if (parsed) *parsed = false;
    if (!std::regex_match(version_text, m, pattern)) return false;
    std::array<unsigned long long, 3> n{};
    for (int i = 0; i < 3; ++i) {
        const std::string s = m[i + 1].str();
        const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n[static_cast<std::size_t>(i)]);
        if (ec != std::errc()) n[static_cast<std::size_t>(i)] = ~0ULL;  // too long to count: newer than any
        (void)p;
    }
    if (parsed) *parsed = true;
    const auto letter = static_cast<unsigned char>(m[4].str()[0]);
    return std::make_tuple(n[0], n[1], n[2], letter) >=
           std::make_tuple(6ULL, 4ULL, 0ULL, static_cast<unsigned char>('L'));
}

std::string parts_to_sn_string(const std::vector<std::int64_t>& parts, std::string* error) {
    std::vector<std::uint32_t> words;
    for (const auto v : parts) {
        if (v < 0 || v > 0xFFFFFFFFLL) {
            if (error) *error = v < 0 ? "can't convert negative int to unsigned" : "int too big to convert";
            return {};
        }
        words.push_back(static_cast<std::uint32_t>(v));
    }
    std::string s = utf8_valid_part(sn_part_bytes(words));
    while (!s.empty() && s.back() == '\0') s.pop_back();
    std::size_t first = 0;
    while (first < s.size() && is_space(s[first])) ++first;
    std::size_t last = s.size();
    while (last > first && is_space(s[last - 1])) --last;
    return s.substr(first, last - first);
}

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

TopPanelManagers::TopPanelManagers(std::shared_ptr<SocketClient> client_, std::shared_ptr<ObjectDictionary> od_,
                                   std::shared_ptr<Hand> hand_, ScopePanel* scope_window_, TopPanel* top_panel_,
                                   FingerPanel* fingers_panel_, UniversalCallbackManager* callback_manager_)
    : QObject(top_panel_),
      client(std::move(client_)),
      od(std::move(od_)),
      hand(std::move(hand_)),
      top_panel(top_panel_),
      fingers_panel(fingers_panel_),
      scope_window(scope_window_),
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
      now_seconds(&SocketClient::steady_seconds) {
    config = client->config();
    controller = std::make_shared<EnhancedBaseController>(od, client, config);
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
        {heart_beat_timer, 3000, &TopPanelManagers::update_heart_beat},
        {firmware_log_timer, 1000, &TopPanelManagers::update_firmware_log},
        {sn_read_timer, 500, &TopPanelManagers::update_device_sn},
    };
    for (const auto& [timer, interval, slot] : timers) {
        timer->setInterval(interval);
        connect(timer, &QTimer::timeout, this, guarded([this, slot = slot] { (this->*slot)(); }));
    }
    port_refresh_timer->start();
    spinal_status_timer->start();
    firmware_info_timer->start();
}

TopPanelManagers::~TopPanelManagers() = default;

std::optional<std::int64_t> TopPanelManagers::cached_int(const char* name) const {
    const auto v = od_adapter->get_value_by_name(name);
    if (!v) return std::nullopt;
    return v->as_int();
}

// Port list pass, every second.
void TopPanelManagers::update_port_list() {
    device_controller->reset_ports();
    QComboBox* combo = top_panel->port_combo;
    const QString remembered = combo->currentText();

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
                top_panel->toggle_connection();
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
    if (items == shown) return;
    combo->clear();
    combo->addItems(items);
    const int again = combo->findText(remembered);
    if (again >= 0) combo->setCurrentIndex(again);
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
    auto* guide = new QPushButton(language_text("connection_guide_btn"), &dialog);
    guide->setObjectName(QStringLiteral("connection_guide_btn"));
    guide->setFixedSize(180, 40);
    guide->setStyleSheet(
        QStringLiteral("QPushButton { background-color: #4CAF50; color: white; font-weight: bold; font-size: 12px;"
                       " border-radius: 6px; border: none; } QPushButton:hover { background-color: #45a049; }"
                       " QPushButton:pressed { background-color: #3d8b40; }"));
    auto* close = new QPushButton(language_text("close"), &dialog);
    close->setObjectName(QStringLiteral("close"));
    close->setFixedSize(80, 40);
    close->setStyleSheet(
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

// Object value pass, every 10 ms while an object read runs.
void TopPanelManagers::update_object_index() {
    const auto index = static_cast<std::uint16_t>(object_main_index);
    const auto sub = static_cast<std::uint8_t>(object_sub_index);
    if (client->od()) {
        if (const auto v = od_adapter->get_value_by_index(index, sub)) {
            set_text_if_changed(top_panel->object_index_label, QString::number(v->as_double(), 'f', 6));
        }
    }
    if (obj_get_value_retry < obj_get_value_max_retry) {
        ++obj_get_value_retry;
        controller->motor_read_index(hand->dev_name(), index, sub);
    } else {
        obj_get_value_retry = 0;
        object_index_timer->stop();
    }
}

void TopPanelManagers::set_status_label(const QString& text, const QString& color) {
    if (!top_panel || !top_panel->status_label) return;
    set_text_if_changed(top_panel->status_label, text);
    set_style_if_changed(top_panel->status_label, value_label_style(color));
}

void TopPanelManagers::set_visible_status_label(const QString& text, const QString& color) {
    if (!top_panel || !top_panel->visible_status_label) return;
    set_text_if_changed(top_panel->visible_status_label, text);
    set_style_if_changed(top_panel->visible_status_label, value_label_style(color));
}

void TopPanelManagers::set_visible_status_tooltip(const QString& text) {
    if (top_panel) top_panel->set_visible_status_tooltip(text);
}

void TopPanelManagers::show_firmware_labels(bool visible) {
    if (!fingers_panel) return;
    for (int f = 1; f <= 5; ++f) {
        for (int j = 1; j <= 4; ++j) {
            QWidget* w = top_links::finger_control(
                fingers_panel, top_links::firmware_value_label_key(object_mapping::joint_key(f, j)));
            if (w && w->isHidden() == visible) w->setVisible(visible);
        }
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
        hand_value = od_adapter->get_value_by_name("Handedness");
        time_value = od_adapter->get_value_by_name("System Time");
        voltage_value = od_adapter->get_value_by_name("DC Input Voltage");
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

// Main-board firmware pass, every 100 ms.
void TopPanelManagers::update_spinal_firmware_info() {
    if (!client->od()) return;
    const auto version = od_adapter->get_value_by_name("Firmware Version");
    const auto date = od_adapter->get_value_by_name("Firmware Date");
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
    if (const auto v = od_adapter->get_value_by_name("System Version")) {
        system_firmware_version = format_system_version_word(static_cast<std::uint32_t>(v->as_int()));
    }
    if (system_firmware_version != "version") system_firmware_timer->stop();
}

int TopPanelManagers::sweep_request_count() const {
    std::optional<std::int64_t> bitmap;
    if (client->od()) bitmap = cached_int("Joints Connection Bitmap");
    int joints = 0;
    for (int bit = 0; bit < 20; ++bit)
        if (!bitmap || ((*bitmap >> bit) & 1)) ++joints;
    int per_joint = 0;
    for (const auto& r : kJointReads) per_joint += r.requests;
    int spinal = 0;
    for (const auto& r : kSpinalReads)
        if (!r.needs_system_version || system_version_enable) ++spinal;
    return joints * per_joint + spinal;
}

// Status sweep, every 20 ms while connected.
void TopPanelManagers::update_motor_status() {
    if (!global_config().background_query_enable()) return;
    std::optional<std::int64_t> bitmap;
    if (client->od()) bitmap = cached_int("Joints Connection Bitmap");
    const std::string& device = hand->dev_name();
    // Each joint's reads (and then the main board's) leave together, in as
    // few system calls as the system allows; a send failure still ends the
    // pass at the joint where it happens.
    SocketClient::SdoSendHold hold(*client);
    for (int f = 1; f <= 5; ++f) {
        for (int j = 1; j <= 4; ++j) {
            const int bit = (f - 1) * 4 + (j - 1);
            if (bitmap && !((*bitmap >> bit) & 1)) continue;
            const std::string joint = object_mapping::joint_key(f, j);
            try {
                for (const auto& read : kJointReads) read.send(*controller, device, joint);
                hold.flush();
            } catch (const ControllerError& e) {
                hmi_log()->debug(fmt::format("Failed to update motor status for {}: {}", joint, e.what()));
                return;
            } catch (const ConnectionError& e) {
                hmi_log()->debug(fmt::format("Failed to update motor status for {}: {}", joint, e.what()));
                return;
            }
        }
    }
    try {
        for (const auto& read : kSpinalReads) {
            if (read.needs_system_version && !system_version_enable) continue;
            read.send(*controller, device);
        }
        hold.flush();
    } catch (const ControllerError& e) {
        hmi_log()->debug(fmt::format("Failed to update spinal status: {}", e.what()));
    } catch (const ConnectionError& e) {
        hmi_log()->debug(fmt::format("Failed to update spinal status: {}", e.what()));
    }
}

void TopPanelManagers::start_heart_beat() {
    heart_beat_watching_ = false;
    heart_beat_timer->setInterval(3000);
    heart_beat_timer->start();
}

// Heartbeat check: 3 s after connect the last datagram must be at most
// heart_beat_threshold_sec old; from then on, every second, a hand silent
// for longer than heart_beat_watch_sec (a pulled cable, a hung board) is
// lost the same way.
void TopPanelManagers::update_heart_beat() {
    if (!client->od()) return;
    const double age = now_seconds() - client->heart_beat_timestamp();
    const double limit = heart_beat_watching_ ? heart_beat_watch_sec : heart_beat_threshold_sec;
    if (age > limit) {
        hmi_log()->error(fmt::format("heart beat lost: no datagram from the hub for {:.1f} s", age));
        heart_beat_watching_ = false;
        top_panel->toggle_connection();
        // Stopped before the box: its event loop keeps the timers running.
        heart_beat_timer->stop();
        show_critical(top_panel, language_text("heart_beat_error"), language_text("heart_beat_error_info"));
    } else if (!heart_beat_watching_) {
        heart_beat_watching_ = true;
        heart_beat_timer->setInterval(1000);
    }
}

// Firmware check, every second from connect until every joint has reported.
void TopPanelManagers::update_firmware_log() {
    bool verdict = true;
    std::vector<std::string> versions;
    for (const auto& finger : hand->fingers()) {
        for (const auto& joint : finger->joints()) {
            const JointValue word = joint->get("firmware_version");
            if (!word) return;  // not reported yet: the next tick tries again
            JointFormatter formatter(*joint);
            formatter.format_firmware_version(word);
            const std::string& version = formatter.motor_firmware_version;
            versions.push_back(version);
            bool parsed = false;
            const bool ok = joint_firmware_supports_rt_fcl(version, &parsed);
            if (!parsed) hmi_log()->warning("Cannot parse firmware version: " + version);
            hmi_log()->debug(fmt::format("Checking motor firmware version {} (original: {}): {}", version,
                                         word->as_int(), ok ? "OK" : "TOO OLD"));
            if (!ok) {
                verdict = false;
                hmi_log()->debug(
                    fmt::format("Disabling RT_POS_FCL mode: motor firmware version {} < 6.4.0-L", version));
            }
        }
    }
    // Every joint has reported: only now does the verdict change.
    should_use_rt_pos_fcl = verdict;

    if (system_firmware_version != "version") {
        hmi_log()->info("System Version: " + system_firmware_version);
    } else {
        hmi_log()->info("Spinal Firmware Version: " + spinal_firmware_version);
        for (std::size_t f = 0; f < 5; ++f) {
            std::string line = fmt::format("4 Joints in Finger {} Firmware Versions:", f + 1);
            for (std::size_t j = 0; j < 4 && f * 4 + j < versions.size(); ++j) line += " " + versions[f * 4 + j];
            hmi_log()->info(line);
        }
    }

    if (should_use_rt_pos_fcl) {
        hmi_log()->debug("All motor firmware versions >= 6.4.0-L, setting all joints to RT_POS_FCL mode");
        const std::string& device = hand->dev_name();
        for (int f = 1; f <= 5; ++f) {
            for (int j = 1; j <= 4; ++j) {
                const std::string joint = object_mapping::joint_key(f, j);
                controller->motor_mode_select(device, joint, CommandValue(std::int64_t{9}));
                hmi_log()->debug("Set " + joint + " to RT_POS_FCL mode");
            }
        }
        if (callback_manager) {
            OperationOptions options;
            options.target_value = VerifyValue(std::int64_t{9});
            options.max_retries = 20;
            options.parameter_name = "Mode Select";
            options.selected_axes = TopPanelHandlers::whole_hand_axes();
            callback_manager->start_operation("switch_to_rt_pos_fcl_mode", options);
        } else {
            hmi_log()->warning("callback_manager not available, cannot verify mode switch");
        }
    } else {
        hmi_log()->debug("Some motor firmware versions < 6.4.0-L, not using RT_POS_FCL mode");
    }
    firmware_log_timer->stop();
}

void TopPanelManagers::start_sn_read() {
    ++connection_generation_;
    sn_read_attempted = false;
    device_sn.reset();
    for (const char* part : kSnPartNames) od_adapter->clear_value_by_name(part);
    hmi_log()->debug("SN cache cleared before reading");
    sn_read_timer->start(500);
    hmi_log()->info("SN read timer started");
}

void TopPanelManagers::stop_sn_read() {
    ++connection_generation_;
    sn_read_timer->stop();
    sn_read_attempted = false;
    device_sn.reset();
    // A second hand must never show the first one's number or system version.
    if (top_panel && top_panel->sn_label) set_text_if_changed(top_panel->sn_label, kNoSn);
    system_firmware_version = "version";
    hmi_log()->info("SN read timer stopped");
}

std::optional<std::array<int, 3>> TopPanelManagers::_get_system_version() {
    try {
        const auto v = od_adapter->get_value_by_name("System Version");
        if (!v) return std::nullopt;
        const auto w = static_cast<std::uint32_t>(v->as_int());
        return std::array<int, 3>{static_cast<int>(w & 0xFF), static_cast<int>((w >> 8) & 0xFF),
                                  static_cast<int>((w >> 16) & 0xFF)};
    } catch (const std::exception& e) {
        hmi_log()->error(std::string("Failed to get system version: ") + e.what());
        return std::nullopt;
    }
}

bool TopPanelManagers::_check_sn_support() {
    const auto v = _get_system_version();
    return v && *v >= SN_MIN_SYSTEM_VERSION;
}

void TopPanelManagers::_display_sn(const std::string& sn) {
    if (top_panel && top_panel->sn_label) set_text_if_changed(top_panel->sn_label, "SN: " + QString::fromStdString(sn));
}

std::string TopPanelManagers::_parts_to_sn_string(const std::vector<std::int64_t>& parts) {
    std::string error;
    std::string sn = parts_to_sn_string(parts, &error);
    if (!error.empty()) hmi_log()->error("Failed to convert SN parts to string: " + error);
    return sn;
}

void TopPanelManagers::request_sn_parts() { ::request_sn_parts(*controller, hand->dev_name()); }

std::vector<std::optional<std::int64_t>> TopPanelManagers::cached_sn_parts() const {
    const auto parts = ::cached_sn_parts(*od_adapter);
    return {parts.begin(), parts.end()};
}

void TopPanelManagers::settle_sn() {
    sn_read_attempted = true;
    sn_read_timer->stop();
}

// Serial-number readout, every 500 ms from connect until it settles.
void TopPanelManagers::update_device_sn() {
    if (sn_read_attempted) {
        sn_read_timer->stop();
        return;
    }
    if (!client->od()) return;
    const auto version = _get_system_version();
    if (!version) {
        hmi_log()->debug("SN read: system version not available yet");
        return;
    }
    if (*version < SN_MIN_SYSTEM_VERSION) {
        hmi_log()->info(fmt::format("SN not displayed: system version {}.{}.{} < 1.1.0", (*version)[0], (*version)[1],
                                    (*version)[2]));
        if (top_panel && top_panel->sn_label && top_panel->sn_label->text() != kNoSn) {
            top_panel->sn_label->setText(kNoSn);
            hmi_log()->debug("SN label reset to default due to unsupported system version");
        }
        settle_sn();
        return;
    }
    request_sn_parts();
    _sn_force_refresh_retry = 0;
    check_sn_parts(connection_generation_);
}

void TopPanelManagers::check_sn_parts(std::uint64_t generation) {
    // A re-check of an earlier connection ends here.
    if (generation != connection_generation_) return;
    const auto parts = cached_sn_parts();
    const bool missing = std::any_of(parts.begin(), parts.end(), [](const auto& p) { return !p.has_value(); });
    if (missing) {
        if (_sn_force_refresh_retry < 5) {
            ++_sn_force_refresh_retry;
            hmi_log()->debug(
                fmt::format("SN parts not ready yet (retry {}): {}", _sn_force_refresh_retry, parts_text(parts)));
            for (const char* part : kSnPartNames) od_adapter->clear_value_by_name(part);
            request_sn_parts();
            QTimer::singleShot(sn_recheck_delay_ms, this, guarded([this, generation] { check_sn_parts(generation); }));
        } else {
            hmi_log()->warning("SN parts not ready after retries: " + parts_text(parts));
            settle_sn();
        }
        return;
    }
    std::vector<std::int64_t> values;
    for (const auto& p : parts) values.push_back(*p);
    if (std::all_of(values.begin(), values.end(), [](std::int64_t v) { return v == 0; })) {
        hmi_log()->info("SN not displayed: SN not written (all zeros)");
        settle_sn();
        return;
    }
    const std::string sn = _parts_to_sn_string(values);
    if (!sn.empty()) {
        device_sn = sn;
        _display_sn(sn);
        hmi_log()->info("Device SN displayed: " + sn);
    } else {
        hmi_log()->info("SN not displayed: failed to convert SN parts to string");
    }
    settle_sn();
}
