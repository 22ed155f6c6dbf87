#include "panels/calib/calib_panel_managers.h"

#include <QLabel>
#include <QTimer>

#include <fmt/format.h>

#include "control/joint_formatter.h"
#include "driver/hand.h"
#include "panels/calib/calib_panel_ui.h"
#include "panels/common/error_tooltip_label.h"
#include "panels/common/language_rows.h"
#include "panels/common/slot_guard.h"
#include "panels/common/widget_updates.h"

namespace {

constexpr double kCountsPerTurn = 2147483647.0;
const char* kGreen = "#4CAF50";
const char* kRed = "#ff6b6b";

const QString kMergedStyle = QStringLiteral(
    "font-weight: bold; font-size: 10px; background-color: white; border: 1px solid #cccccc; border-radius: 1px;"
    " padding: 2px;");
const QString kErrorStyle = QStringLiteral(
    "font-size: 7px; color: black; background-color: white; border: 1px solid #cccccc; border-radius: 1px;"
    " padding: 1px;");

std::optional<double> number_of(const nlohmann::ordered_json& v) {
    if (v.is_number()) return v.get<double>();
    return std::nullopt;
}

std::string string_of(const nlohmann::ordered_json& d, const char* key) {
    const auto it = d.find(key);
    if (it == d.end() || !it->is_string()) throw std::runtime_error(fmt::format("status has no text '{}'", key));
    return it->get<std::string>();
}

}  // namespace

CalibPanelManagers::CalibPanelManagers(std::shared_ptr<SocketClient> client_, std::shared_ptr<Hand> hand_,
                                       std::shared_ptr<ObjectDictionary> od_,
                                       std::shared_ptr<ObjectDictionaryAdapter> od_adapter_, CalibPanelUI* ui_)
    : QObject(ui_),
      client(std::move(client_)),
      hand(std::move(hand_)),
      od(std::move(od_)),
      od_adapter(std::move(od_adapter_)),
      ui(ui_) {
    refresh_timer = new QTimer(this);
    refresh_timer->setInterval(kRefreshMs);
    connect(refresh_timer, &QTimer::timeout, this, guarded([this] { refresh_calib_data(); }));
    refresh_timer->start();
}

CalibPanelManagers::~CalibPanelManagers() = default;

QString CalibPanelManagers::limit_text(std::optional<double> up, std::optional<double> down) {
    auto angle = [](std::optional<double> v) {
        return v ? fmt::format("{:.2f}°", *v / kCountsPerTurn * 360.0) : std::string("-");
    };
    return QString::fromStdString(angle(up) + " " + angle(down));
}

QString CalibPanelManagers::merged_text(const std::string& motor, const std::string& limit, const std::string& cogging,
                                        const std::string& factory) {
    auto part = [](bool on, const char* on_key, const char* off_key) {
        return fmt::format("<span style=\"color: {};\">{}</span>", on ? kGreen : kRed,
                           language_string(on ? on_key : off_key));
    };
    const std::string gap = "\u3000\u3000";
    const std::string line = part(motor == "1", "calibrated", "uncalibrated") + gap +
                             part(limit == "1", "calibrated", "uncalibrated") + gap +
                             part(cogging == "1", "calibrated", "uncalibrated") + gap +
                             part(factory == "1", "factory_calib_valid", "factory_calib_invalid");
    return QString::fromStdString("<div style=\"text-align: center; white-space: nowrap; letter-spacing: 2px;\">" +
                                  line + "</div>");
}

QString CalibPanelManagers::merged_tooltip(const std::string& motor, const std::string& limit,
                                           const std::string& cogging, const std::string& factory) {
    auto state = [](const std::string& flag) { return language_string(flag == "1" ? "calibrated" : "uncalibrated"); };
    return QString::fromStdString(language_string("motor_calibrate") + ": " + state(motor) + "\n" +
                                  language_string("limit_calibrate") + ": " + state(limit) + "\n" +
                                  language_string("cogging_calibrate") + ": " + state(cogging) + "\n" +
                                  language_string(factory == "1" ? "factory_calib_valid" : "factory_calib_invalid"));
}

void CalibPanelManagers::update_merged_status(const std::string& finger, int joint_index, const std::string& motor,
                                              const std::string& limit, const std::string& cogging,
                                              const std::string& error_text, const std::string& factory) {
    const std::string key = finger + "_joint_" + std::to_string(joint_index + 1);
    if (auto it = ui->joint_calib_status_labels.find(key); it != ui->joint_calib_status_labels.end()) {
        QLabel* label = it->second;
        label->setTextFormat(Qt::RichText);
        label->setWordWrap(false);
        label->setAlignment(Qt::AlignCenter);
        set_text_if_changed(label, merged_text(motor, limit, cogging, factory));
        set_tooltip_if_changed(label, merged_tooltip(motor, limit, cogging, factory));
        set_style_if_changed(label, kMergedStyle);
    }
    if (auto it = ui->joint_error_labels.find(key); it != ui->joint_error_labels.end()) {
        set_text_if_changed(it->second, QString::fromStdString(error_text));
        set_style_if_changed(it->second, kErrorStyle);
    }
}

void CalibPanelManagers::refresh_calib_data() {
    if (!hand) return;
    for (int f = 1; f <= 5; ++f) {
        for (int j = 1; j <= 4; ++j) {
            Joint& joint = hand->finger(f).joint(j);
            const auto status = JointFormatter(joint).format_status_dict();
            ui->set_limit_label_text(
                CalibPanelUI::calib_key(f, j),
                limit_text(number_of(status.at("position_up_limit")), number_of(status.at("position_down_limit"))));
            const std::string flags = string_of(status, "calibrate_status");
            const auto first = flags.find('/');
            const auto second = flags.find('/', first == std::string::npos ? first : first + 1);
            if (first == std::string::npos || second == std::string::npos)
                throw std::runtime_error("calibration flags without three parts: " + flags);
            update_merged_status(fmt::format("F{}", f), j - 1, flags.substr(0, first),
                                 flags.substr(first + 1, second - first - 1), flags.substr(second + 1),
                                 string_of(status, "motor_error2"), string_of(status, "factory_calib_valid"));
        }
    }
}
