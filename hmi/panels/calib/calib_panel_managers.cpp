/*
 * Turns the hand model's record of each joint into label texts on a timer that starts in the
 * constructor. A pass asks once whether the hand answers, then takes each joint down one of two
 * paths: show_not_live greys its labels, or the formatter's status is split into flags and handed
 * to update_merged_status. An empty string stands for an unreported flag all along the live path,
 * and the text builders turn it into the grey mark. Both paths write the same labels, so each must
 * set the style and tooltip that the other may have left.
 */
#include "panels/calib/calib_panel_managers.h"

#include <QTextDocument>
#include <QLabel>
#include <QTimer>

#include <fmt/format.h>

#include "control/joint_formatter.h"
#include "driver/hand.h"
#include "driver/hand_shape.h"
#include "driver/socket_client.h"
#include "panels/calib/calib_panel_ui.h"
#include "panels/common/widgets/error_tooltip_label.h"
#include "panels/common/hand/hand_liveness.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/slots/slot_guard.h"
#include "panels/common/widgets/widget_updates.h"

namespace {

const char* kGreen = "#4CAF50";
const char* kRed = "#ff6b6b";

const QString kMergedStyle = QStringLiteral(
    "font-weight: bold; font-size: 10px; background-color: white; border: 1px solid #cccccc; border-radius: 1px;"
    " padding: 2px;");
const QString kErrorStyle = QStringLiteral(
    "font-size: 7px; color: black; background-color: white; border: 1px solid #cccccc; border-radius: 1px;"
    " padding: 1px;");
// Differs from kErrorStyle in the text colour alone, so a joint going silent does not shift the
// layout. The grey is written out here and in kLimitNotLiveStyle and must be kept equal to
// kNotLiveColour.
const QString kErrorNotLiveStyle = QStringLiteral(
    "font-size: 7px; color: #666; background-color: white; border: 1px solid #cccccc; border-radius: 1px;"
    " padding: 1px;");
const QString kLimitStyle = QStringLiteral("font-size: 9px;");
const QString kLimitNotLiveStyle = QStringLiteral("font-size: 9px; color: #666;");
// Serves as a marker as well as a text: update_merged_status compares the error text with it to
// choose the grey style.
const char* kUnknown = "--";
// Two ideographic spaces between neighbouring parts. QString::fromStdString reads UTF-8, so this
// narrow literal has to be compiled as UTF-8.
const char* kGap = "\u3000\u3000";

// A status entry that is not a number becomes empty, which limit_text shows as "-" instead of
// failing the pass.
std::optional<double> number_of(const nlohmann::ordered_json& v) {
    if (v.is_number()) return v.get<double>();
    return std::nullopt;
}

// Stricter than number_of: an absent or non-text entry throws, which ends the running pass at that
// joint.
std::string string_of(const nlohmann::ordered_json& d, const char* key) {
    const auto it = d.find(key);
    if (it == d.end() || !it->is_string()) throw std::runtime_error(fmt::format("status has no text '{}'", key));
    return it->get<std::string>();
}

// A merged label as every refresh writes it: centred rich text that breaks
// only where the text says, in the merged line's style.
void prepare_merged_label(QLabel* label) {
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(false);
    label->setAlignment(Qt::AlignCenter);
    set_style_if_changed(label, kMergedStyle);
}

}  // namespace

// The UI object is the parent and the timer is a child of this object, so deleting the UI stops
// the refresh with it and the raw `ui` pointer is not used afterwards.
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
    // Reads the member at each call, since the parameter has been moved from. Without a client the
    // answer is false and all joints show as not live.
    answers_live = [this] { return client && hand_answers_live(*client); };
    connect(refresh_timer, &QTimer::timeout, this, guarded([this] { refresh_calib_data(); }));
    refresh_timer->start();
}

CalibPanelManagers::~CalibPanelManagers() = default;

// Counts become degrees as a share of one turn: a quarter of kCountsPerTurn gives "90.00°", and
// with no lower limit the label reads "90.00° -". A reported 0 is a value and prints "0.00°".
QString CalibPanelManagers::limit_text(std::optional<double> up, std::optional<double> down) {
    auto angle = [](std::optional<double> v) {
        return v ? fmt::format("{:.2f}°", *v / kCountsPerTurn * 360.0) : std::string("-");
    };
    return QString::fromStdString(angle(up) + " " + angle(down));
}

QString CalibPanelManagers::merged_text(const std::string& motor, const std::string& limit, const std::string& cogging,
                                        const std::string& factory, bool two_lines) {
    // Three outcomes: empty is grey, "1" is green, and any other text counts as not done and is
    // red.
    auto part = [](const std::string& flag, const char* on_key, const char* off_key) {
        if (flag.empty()) return fmt::format("<span style=\"color: {};\">{}</span>", kNotLiveColour, kUnknown);
        const bool on = flag == "1";
        return fmt::format("<span style=\"color: {};\">{}</span>", on ? kGreen : kRed,
                           language_string(on ? on_key : off_key));
    };
    const std::string first =
        part(motor, "calibrated", "uncalibrated") + kGap + part(limit, "calibrated", "uncalibrated");
    const std::string second = part(cogging, "calibrated", "uncalibrated") + kGap +
                               part(factory, "factory_calib_valid", "factory_calib_invalid");
    if (two_lines) {
        return QString::fromStdString("<div style=\"text-align: center; white-space: nowrap;\">" + first + "<br>" +
                                      second + "</div>");
    }
    return QString::fromStdString("<div style=\"text-align: center; white-space: nowrap; letter-spacing: 2px;\">" +
                                  first + kGap + second + "</div>");
}

QString CalibPanelManagers::merged_tooltip(const std::string& motor, const std::string& limit,
                                           const std::string& cogging, const std::string& factory) {
    auto state = [](const std::string& flag) {
        return flag.empty() ? std::string(kUnknown) : language_string(flag == "1" ? "calibrated" : "uncalibrated");
    };
    const std::string factory_text =
        factory.empty() ? std::string(kUnknown)
                        : language_string(factory == "1" ? "factory_calib_valid" : "factory_calib_invalid");
    return QString::fromStdString(language_string("motor_calibrate") + ": " + state(motor) + "\n" +
                                  language_string("limit_calibrate") + ": " + state(limit) + "\n" +
                                  language_string("cogging_calibrate") + ": " + state(cogging) + "\n" + factory_text);
}

// `joint_index` counts from 0 while the key counts from 1: "F2" with index 0 gives "F2_joint_1".
// The key must match what CalibPanelUI::calib_key builds, because show_not_live looks in the same
// maps with that one. A key without a label is skipped.
void CalibPanelManagers::update_merged_status(const std::string& finger, int joint_index, const std::string& motor,
                                              const std::string& limit, const std::string& cogging,
                                              const std::string& error_text, const std::string& factory) {
    const std::string key = finger + "_joint_" + std::to_string(joint_index + 1);
    if (auto it = ui->joint_calib_status_labels.find(key); it != ui->joint_calib_status_labels.end()) {
        QLabel* label = it->second;
        prepare_merged_label(label);
        // One line where it fits a column (the Chinese texts), two where it
        // does not (the English ones): measured as the label lays it out,
        // when the line changes.
        const QString one_line = merged_text(motor, limit, cogging, factory);
        const QString two_lines = merged_text(motor, limit, cogging, factory, true);
        // Comparing with both forms leaves an unchanged line alone, whichever form it was given,
        // and saves a text layout per joint on each pass. The grey text of show_not_live equals
        // neither, so a joint that comes back is measured again.
        if (label->text() != one_line && label->text() != two_lines) {
            QTextDocument layout;
            // The document's default margin would otherwise be added to the measured width and
            // push lines that fit onto two rows.
            layout.setDocumentMargin(0);
            layout.setDefaultFont(label->font());
            layout.setHtml(one_line);
            // The limit itself still fits: a width of exactly 208 stays on one line, anything
            // above it takes two.
            label->setText(layout.idealWidth() > kOneLineWidthPx ? two_lines : one_line);
        }
        set_tooltip_if_changed(label, merged_tooltip(motor, limit, cogging, factory));
    }
    if (auto it = ui->joint_error_labels.find(key); it != ui->joint_error_labels.end()) {
        set_text_if_changed(it->second, QString::fromStdString(error_text));
        set_style_if_changed(it->second, error_text == kUnknown ? kErrorNotLiveStyle : kErrorStyle);
    }
}

void CalibPanelManagers::show_not_live(const std::string& key) {
    const QString unknown = QString::fromLatin1(kUnknown);
    if (auto it = ui->joint_calib_status_labels.find(key); it != ui->joint_calib_status_labels.end()) {
        QLabel* label = it->second;
        prepare_merged_label(label);
        set_text_if_changed(label, QString::fromStdString(fmt::format(
                                       "<div style=\"text-align: center;\"><span style=\"color: {};\">{}</span></div>",
                                       kNotLiveColour, kUnknown)));
        // Clears the tooltip too, or hovering would still show the calibration states from before
        // the joint went silent.
        set_tooltip_if_changed(label, QString());
    }
    if (auto it = ui->joint_error_labels.find(key); it != ui->joint_error_labels.end()) {
        set_text_if_changed(it->second, unknown);
        set_style_if_changed(it->second, kErrorNotLiveStyle);
    }
    if (auto it = ui->joint_limit_labels.find(key); it != ui->joint_limit_labels.end()) {
        set_text_if_changed(it->second, unknown);
        set_style_if_changed(it->second, kLimitNotLiveStyle);
    }
}

void CalibPanelManagers::refresh_calib_data() {
    if (!hand) return;
    // Asked once before the loops, so that one pass judges all joints by the same answer.
    const bool answering = answers_live ? answers_live() : true;
    for (int f = 1; f <= GlobalConfig::FINGER_PER_HAND; ++f) {
        for (int j = 1; j <= GlobalConfig::JOINT_PER_FINGER; ++j) {
            Joint& joint = hand->finger(f).joint(j);
            const std::string key = CalibPanelUI::calib_key(f, j);
            if (!answering || !joint.connected()) {
                show_not_live(key);
                continue;
            }
            const auto status = JointFormatter(joint).format_status_dict();
            // Takes back the grey that show_not_live may have set; the text call below is given
            // only the key and the text.
            if (auto it = ui->joint_limit_labels.find(key); it != ui->joint_limit_labels.end())
                set_style_if_changed(it->second, kLimitStyle);
            ui->set_limit_label_text(key, limit_text(number_of(status.at("position_up_limit")),
                                                     number_of(status.at("position_down_limit"))));
            // Three flags joined by slashes. For "1/0/1" the slashes are at 1 and 3, so the parts
            // are "1", "0" and "1".
            const std::string flags = string_of(status, "calibrate_status");
            const auto first = flags.find('/');
            // When no first slash was found, npos is passed on unchanged; adding 1 would wrap it
            // to 0 and search from the start.
            const auto second = flags.find('/', first == std::string::npos ? first : first + 1);
            if (first == std::string::npos || second == std::string::npos)
                throw std::runtime_error("calibration flags without three parts: " + flags);
            // The formatter gives "0" for a flag the hand has not reported;
            // the record tells which it has.
            const JointState s = joint.snapshot();
            // Keeps a reported "0" (red) apart from one that was never reported, which becomes
            // empty (grey).
            auto known = [](const JointValue& v, std::string flag) { return v ? flag : std::string(); };
            // The three error words share one text, so a single unreported word makes the whole
            // label "--".
            const bool words_known = s.motor_calibrate_error && s.motor_limit_error && s.motor_cogging_error;
            update_merged_status(fmt::format("F{}", f), j - 1, known(s.calibrate_status, flags.substr(0, first)),
                                 known(s.limit_calibration_status, flags.substr(first + 1, second - first - 1)),
                                 known(s.cogging_calibration_status, flags.substr(second + 1)),
                                 words_known ? string_of(status, "motor_error2") : std::string(kUnknown),
                                 known(s.factory_calib_valid, string_of(status, "factory_calib_valid")));
        }
    }
    // Runs once after all labels have their new texts. A pass that throws does not get here, nor
    // does one without a hand.
    ui->fit_joint_frames();
}
