// The finger panel's widgets: the rows of a joint frame, the frames and
// groups built from them, the registry filled with them and the widgets'
// signals turned into the panel's own (with the client's device name and the
// joint key). What the panel offers the other windows stands in
// finger_panel_peers.cpp, its texts in finger_panel_texts.cpp. GUI thread.
#include "panels/finger/finger_panel.h"

#include <QApplication>
#include <QFocusEvent>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSizePolicy>
#include <QSlider>

#include <array>
#include <exception>
#include <string_view>

#include "control/joint_formatter.h"
#include "driver/hand.h"
#include "driver/hand_shape.h"
#include "driver/object_mapping.h"
#include "driver/socket_client.h"
#include "panels/common/widgets/error_tooltip_label.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/slots/slot_guard.h"

namespace {

using K = FingerWidgetKind;
using V = FingerView;

// clang-format off
constexpr std::array<FingerControlRow, 38> kRows = {{
    // Caption and value labels of the status rows.
    {.suffix = "label_0", .kind = K::Caption, .row = 0, .column = 0, .view = V::User, .joint_title = true},
    {.suffix = "status_0", .kind = K::Value, .row = 0, .column = 1, .view = V::Engineering},
    {.suffix = "label_1", .kind = K::Caption, .row = 1, .column = 0, .view = V::User, .text_key = "motor_status", .tooltip_key = "motor_status_tooltip"},
    {.suffix = "status_1", .kind = K::Value, .row = 1, .column = 1, .view = V::User},
    {.suffix = "label_2", .kind = K::Caption, .row = 2, .column = 0, .view = V::User, .text_key = "motor_temp", .tooltip_key = "motor_temp_tooltip"},
    {.suffix = "status_2", .kind = K::Value, .row = 2, .column = 1, .view = V::User},
    {.suffix = "label_3", .kind = K::Caption, .row = 3, .column = 0, .view = V::User, .text_key = "current_mode", .tooltip_key = "motor_mode_tooltip"},
    {.suffix = "status_3", .kind = K::Value, .row = 3, .column = 1, .view = V::User},
    {.suffix = "label_4", .kind = K::Caption, .row = 4, .column = 0, .view = V::User, .text_key = "motor_position", .tooltip_key = "motor_position_feedback_tooltip"},
    {.suffix = "status_4", .kind = K::Value, .row = 4, .column = 1, .view = V::User},
    {.suffix = "label_5", .kind = K::Caption, .row = 5, .column = 0, .view = V::User, .text_key = "position_reference", .tooltip_key = "motor_position_reference_tooltip"},
    {.suffix = "status_5", .kind = K::Value, .row = 5, .column = 1, .view = V::User},
    {.suffix = "label_6", .kind = K::Caption, .row = 6, .column = 0, .view = V::Engineering, .text_key = "running_time"},
    {.suffix = "status_6", .kind = K::Value, .row = 6, .column = 1, .view = V::Engineering},
    {.suffix = "label_7", .kind = K::Caption, .row = 7, .column = 0, .view = V::Engineering, .text_key = "motor_error1"},
    {.suffix = "status_7", .kind = K::ErrorValue, .row = 7, .column = 1, .view = V::Engineering},
    {.suffix = "label_8", .kind = K::Caption, .row = 8, .column = 0, .view = V::Engineering, .text_key = "actual_voltage"},
    {.suffix = "status_8", .kind = K::Value, .row = 8, .column = 1, .view = V::Engineering},
    // Expert readouts.
    {.suffix = "electrical_angle2_label", .kind = K::ExtraLabel, .row = 8, .column = 2, .view = V::Engineering, .text_key = "electrical_angle2", .tooltip_key = "output_angle_tooltip"},
    {.suffix = "electrical_angle1_label", .kind = K::ExtraLabel, .row = 5, .column = 3, .view = V::Engineering, .tooltip_key = "electrical_angle1_tooltip"},
    {.suffix = "outrange_label", .kind = K::ExtraLabel, .row = 9, .column = 2, .view = V::Engineering, .text_key = "total_range", .tooltip_key = "output_range_angle_tooltip"},
    {.suffix = "cogging_label", .kind = K::ExtraLabel, .row = 6, .column = 3, .view = V::Engineering, .tooltip_key = "cogging_max_tooltip"},
    // Until its value is read each of these says what it is for. The
    // velocity shows that again after a language switch until the next
    // update; the other three keep a value and say it again in the new
    // language while they have none.
    {.suffix = "velocity_real_label", .kind = K::ExtraLabel, .row = 10, .column = 2, .view = V::Engineering, .text_key = "v_real", .tooltip_key = "velocity_real_tooltip"},
    {.suffix = "position_zero_offset_label", .kind = K::ExtraLabel, .row = 9, .column = 3, .view = V::Engineering, .text_key = "zero_offset", .tooltip_key = "position_zero_offset_tooltip", .relabel = false},
    {.suffix = "output_power_label", .kind = K::ExtraLabel, .row = 7, .column = 2, .view = V::Engineering, .text_key = "output_power", .tooltip_key = "output_power_tooltip", .relabel = false},
    {.suffix = "joint_info_label", .kind = K::ExtraLabel, .row = 11, .column = 2, .view = V::Engineering, .text_key = "joint_info", .tooltip_key = "joint_info", .relabel = false},
    // Buttons.
    {.suffix = "enable", .kind = K::Button, .row = 4, .column = 2, .view = V::Engineering, .text_key = "motor_enable"},
    {.suffix = "reset_errorcode", .kind = K::Button, .row = 5, .column = 2, .view = V::Engineering, .text_key = "motor_reset_errorcode"},
    {.suffix = "factory_reset", .kind = K::Button, .row = 3, .column = 2, .view = V::User, .text_key = "motor_flash_operation", .tooltip_key = "factory_reset_tooltip"},
    {.suffix = "soft_reset", .kind = K::Button, .row = 6, .column = 2, .view = V::Engineering, .text_key = "motor_soft_reset"},
    {.suffix = "openloop_cw", .kind = K::Button, .row = 1, .column = 2, .view = V::User, .text_key = "openloop_cw", .tooltip_key = "drag_to_move"},
    {.suffix = "openloop_ccw", .kind = K::Button, .row = 2, .column = 2, .view = V::User, .text_key = "openloop_ccw", .tooltip_key = "drag_to_move"},
    {.suffix = "set_origin_control", .kind = K::Button, .row = 1, .column = 3, .view = V::User, .text_key = "set_origin_control", .tooltip_key = "set_origin_control_tooltip"},
    {.suffix = "reset_origin_control", .kind = K::Button, .row = 2, .column = 3, .view = V::User, .text_key = "reset_origin_control", .tooltip_key = "reset_origin_control_tooltip"},
    // Inputs (the text key is the placeholder).
    {.suffix = "sine_input", .kind = K::Input, .row = 3, .column = 3, .view = V::Engineering, .text_key = "sin_test", .tooltip_key = "sin_input_tooltip"},
    {.suffix = "iq_limit_input", .kind = K::Input, .row = 4, .column = 3, .view = V::Engineering, .text_key = "iq_limit", .tooltip_key = "iq_limit_input_tooltip"},
    // The slider row: both in one container spanning columns 0 and 1.
    {.suffix = "slider_label", .kind = K::SliderLabel, .row = 9, .column = 0, .view = V::User, .text_key = "pos_ctrl", .tooltip_key = "pos_ctrl_tooltip"},
    {.suffix = "slider", .kind = K::Slider, .row = 9, .column = 0, .view = V::User, .tooltip_key = "fdb/targ"},
}};
// clang-format on

constexpr std::array<std::string_view, 5> kFingerTitleKeys = {"thumb_zh", "index_zh", "middle_zh", "ring_zh",
                                                              "pinky_zh"};

const QString kCaptionStyle = QString::fromLatin1(FingerPanel::kRowLabelBox) + " color: #000000;";
const QString kTitleCaptionStyle = kCaptionStyle + " font-weight: bold;";
const QString kFirmwareValueStyle = "font-size: 12px; " + kCaptionStyle;
const char* const kExtraLabelStyle = "font-size: 9px; padding: 2px; color: #000000;";
const QString kSliderLabelStyle = kCaptionStyle + " margin-top: 0px;";
// Side padding 2 px: beside the widest English captions ("Open loop CCW")
// the frame keeps room for "Motor position" on one line.
const char* const kButtonStyle =
    "QPushButton { background-color: #ffffff; color: #000000; border-radius: 4px; padding: 1px 2px;"
    " font-size: 11px; font-weight: 500; border: 0.01px solid #cccccc; }"
    "QPushButton:hover { background-color: #f8f9fa; border-color: #5CBFC3; color: #2c3e50; }"
    "QPushButton:pressed { background-color: #e3f2fd; border-color: #2196f3; color: #1976d2; }"
    "QPushButton:disabled { background-color: #f5f5f5; color: #999999; border-color: #e0e0e0; }";
const char* const kInputStyle =
    "QLineEdit { background-color: #ffffff; color: #000000; border-radius: 3px; padding: 2px;"
    " font-size: 11px; border: 0.1px solid #cccccc; }"
    "QLineEdit:hover { background-color: #f8f9fa; border-color: #5CBFC3; color: #2c3e50; }"
    "QLineEdit:focus { background-color: #ffffff; border-color: #2196f3; color: #1976d2; }"
    "QLineEdit:disabled { background-color: #f5f5f5; color: #999999; border-color: #e0e0e0; }";
const char* const kSliderStyle =
    "QSlider { min-height: 20px; margin-top: 0px; }"
    "QSlider::groove:horizontal { height: 6px; background: #e0e0e0; border-radius: 3px; }"
    "QSlider::handle:horizontal { width: 12px; margin: -3px 0; border-radius: 6px; background: #808080; }"
    "QSlider::handle:horizontal:hover { background: #5CBFC3; }"
    "QSlider::handle:horizontal:pressed { background: #3d8b40; }"
    "QSlider::handle:horizontal:disabled { background: #c8c8c8; }";
const char* const kGroupStyle =
    "QGroupBox { font-size: 12px; font-weight: bold; padding-top: 3px; padding-bottom: 1px; color: #000000;"
    " background: transparent; border: none; }";

// An input whose text (often a read-back "value/target" left by a
// verification) is wiped when the user starts typing into it.
class FingerInput : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    void focusInEvent(QFocusEvent* event) override {
        clear();
        QLineEdit::focusInEvent(event);
    }
};

// The status key that construction shows in a value label before the first
// pass: the connection text in row 0, the status pass's own keys below.
const char* first_fill_key(int row) {
    if (row == FingerPanel::motor_firmware_line) return "connection_status";
    return FingerPanelManagers::status_row_keys()[static_cast<std::size_t>(row)];
}

}  // namespace

std::span<const FingerControlRow> FingerPanel::control_rows() { return kRows; }

std::span<const std::string_view> FingerPanel::finger_title_keys() { return kFingerTitleKeys; }

std::string FingerPanel::control_key(const std::string& joint, std::string_view suffix) {
    return joint + "_" + std::string(suffix);
}

std::string FingerPanel::layout_key(const std::string& joint) { return "temp_" + joint + "_layout"; }

std::string FingerPanel::joint_key(int finger, int joint) { return object_mapping::joint_key(finger, joint); }

FingerPanel::FingerPanel(std::shared_ptr<SocketClient> client_, std::shared_ptr<ObjectDictionary> od_,
                         std::shared_ptr<Hand> hand_, std::shared_ptr<UserConfig> config_, QWidget* parent)
    : QWidget(parent),
      client(std::move(client_)),
      od(std::move(od_)),
      hand(std::move(hand_)),
      config(std::move(config_)) {
    // Tooltips appear at once and menus open at once, for the whole application.
    QApplication::setEffectEnabled(Qt::UI_AnimateTooltip, false);
    QApplication::setEffectEnabled(Qt::UI_FadeTooltip, false);
    QApplication::setEffectEnabled(Qt::UI_AnimateMenu, false);
    QApplication::setEffectEnabled(Qt::UI_FadeMenu, false);

    // The manager starts its timers now; they first fire from the event loop,
    // when the registry below is complete.
    manager_ = new FingerPanelManagers(client, od, hand, this);
    setup_ui();
    hide_controls();
    collect_finger_controls();
    signal_emit();
    handler_ = new FingerPanelHandlers(manager_, this);
}

FingerPanel::~FingerPanel() {
    // The handler and the manager (with its timers and verifications) go
    // before the widgets and the registry they reach into.
    delete handler_;
    handler_ = nullptr;
    delete manager_;
    manager_ = nullptr;
}

void FingerPanel::setup_ui() {
    auto* layout = new QHBoxLayout(this);
    layout->setSpacing(0);
    layout->setContentsMargins(1, 1, 1, 1);
    for (int f = 1; f <= GlobalConfig::FINGER_PER_HAND; ++f) {
        QGroupBox* group = create_finger_control(f);
        finger_groups.push_back(group);
        layout->addWidget(group);
    }
}

QGroupBox* FingerPanel::create_finger_control(int finger) {
    auto* group = new QGroupBox(language_text(kFingerTitleKeys[static_cast<std::size_t>(finger - 1)]), this);
    group->setStyleSheet(kGroupStyle);
    auto* column = new QVBoxLayout(group);
    column->setSpacing(0);
    // No side margins: the five columns fit a 1920 pixel wide window in
    // either language; none below: the four frames fit a 1080-line screen.
    column->setContentsMargins(0, column->contentsMargins().top(), 0, 0);
    for (int j = 1; j <= GlobalConfig::JOINT_PER_FINGER; ++j) column->addWidget(create_joint_frame(finger, j));
    return group;
}

QWidget* FingerPanel::create_joint_frame(int finger, int joint) {
    const std::string key = joint_key(finger, joint);
    auto* frame = new QFrame();
    frame->setObjectName(QString::fromStdString(key + "_frame"));
    // Scoped to the frame itself: its labels are QFrames too.
    // A margin of 2 px and no padding of its own: the room to spare across
    // goes to the captions, which then wrap less.
    frame->setStyleSheet(QStringLiteral("QFrame#%1 { margin: 2px; }").arg(frame->objectName()));
    frame->setMinimumHeight(160);
    auto* grid = new QGridLayout(frame);
    grid->setVerticalSpacing(2);
    grid->setHorizontalSpacing(2);
    // The frame's margin keeps the frames apart.
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setColumnStretch(0, 1);
    built_[layout_key(key)] = grid;

    // The first fill: the joint's state as the status pass would show it now
    // (before a connection, the disconnected look).
    nlohmann::ordered_json status;
    if (hand) {
        if (Joint* model = hand->find_joint(key)) {
            try {
                status = manager_ ? manager_->shown_status(*model) : JointFormatter(*model).format_status_dict();
            } catch (const std::exception&) {
                status = nlohmann::ordered_json::object();  // every value shows "--"
            }
        }
    }

    QWidget* slider_row = nullptr;
    QHBoxLayout* slider_box = nullptr;
    for (const auto& row : kRows) {
        QWidget* w = nullptr;
        switch (row.kind) {
            case K::Caption: {
                // 80 px wide, a longer caption on two lines; wider only for a
                // word that does not fit (fit_width).
                auto* label = new QLabel(frame);
                label->setWordWrap(true);
                label->setMinimumWidth(kCaptionWidth);
                label->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
                label->setMinimumHeight(kRowLabelHeight);
                label->setStyleSheet(row.row == motor_firmware_line ? kTitleCaptionStyle : kCaptionStyle);
                w = label;
                break;
            }
            case K::Value:
            case K::ErrorValue: {
                const QString text = FingerPanelManagers::status_text(status, first_fill_key(row.row));
                QLabel* label = row.kind == K::ErrorValue ? new ErrorTooltipLabel(text, kMotorErrorLabel, frame)
                                                          : new QLabel(text, frame);
                label->setFixedWidth(100);
                label->setMinimumHeight(kRowLabelHeight);
                label->setWordWrap(true);
                label->setStyleSheet(row.row == motor_firmware_line ? kFirmwareValueStyle : kCaptionStyle);
                w = label;
                break;
            }
            case K::ExtraLabel: {
                // 70 px wide, wider where a language's text needs it (fit_width).
                auto* label = new QLabel(frame);
                label->setFixedWidth(kExtraLabelWidth);
                label->setMinimumHeight(17);
                label->setAlignment(Qt::AlignCenter);
                label->setStyleSheet(kExtraLabelStyle);
                w = label;
                break;
            }
            case K::Button: {
                // 70 x 17, wider where a language's caption needs it (fit_width).
                auto* button = new QPushButton(frame);
                button->setMinimumWidth(kButtonWidth);
                button->setFixedHeight(17);
                button->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
                button->setStyleSheet(kButtonStyle);
                w = button;
                break;
            }
            case K::Input: {
                auto* edit = new FingerInput(frame);
                edit->setFixedSize(70, 17);
                edit->setAlignment(Qt::AlignCenter);
                edit->setStyleSheet(kInputStyle);
                w = edit;
                break;
            }
            case K::SliderLabel:
            case K::Slider: {
                if (!slider_row) {
                    slider_row = new QWidget(frame);
                    slider_row->setMinimumHeight(20);
                    slider_box = new QHBoxLayout(slider_row);
                    slider_box->setContentsMargins(0, 0, 0, 0);
                    slider_box->setSpacing(5);
                    slider_box->setAlignment(Qt::AlignVCenter);
                    grid->addWidget(slider_row, slider_line, 0, 1, 2);
                }
                if (row.kind == K::SliderLabel) {
                    // On one line: the slider gives way to it.
                    auto* label = new QLabel(slider_row);
                    label->setStyleSheet(kSliderLabelStyle);
                    w = label;
                } else {
                    auto* slider = new QSlider(Qt::Horizontal, slider_row);
                    slider->setRange(0, 100);
                    slider->setValue(0);
                    slider->setMinimumHeight(20);
                    slider->setStyleSheet(kSliderStyle);
                    w = slider;
                }
                slider_box->addWidget(w);
                if (row.kind == K::Slider) slider_box->addStretch();
                break;
            }
        }
        w->setObjectName(QString::fromStdString(control_key(key, row.suffix)));
        apply_row_texts(row, w, finger, joint, true);
        if (row.kind != K::SliderLabel && row.kind != K::Slider) grid->addWidget(w, row.row, row.column);
        // The expert status rows are hidden as they are placed.
        const bool expert_status_row =
            (row.kind == K::Caption || row.kind == K::Value || row.kind == K::ErrorValue) && row.row > visible_line;
        if (expert_status_row) w->hide();
        built_[control_key(key, row.suffix)] = w;
    }
    return frame;
}

void FingerPanel::hide_controls() {
    for (int f = 1; f <= GlobalConfig::FINGER_PER_HAND; ++f) {
        for (int j = 1; j <= GlobalConfig::JOINT_PER_FINGER; ++j) {
            for (const auto& row : kRows) {
                if (row.view != FingerView::Engineering) continue;
                if (auto* w = qobject_cast<QWidget*>(built_[control_key(joint_key(f, j), row.suffix)])) w->hide();
            }
        }
    }
}

void FingerPanel::collect_finger_controls() { finger_controls = std::move(built_); }

QString FingerPanel::device_name() const { return client ? QString::fromStdString(client->device_name()) : QString(); }

void FingerPanel::signal_emit() {
    for (int f = 1; f <= GlobalConfig::FINGER_PER_HAND; ++f) {
        for (int j = 1; j <= GlobalConfig::JOINT_PER_FINGER; ++j) {
            const std::string key = joint_key(f, j);
            const QString joint = QString::fromStdString(key);
            auto button = [&](const char* suffix) { return control<QPushButton>(control_key(key, suffix)); };
            auto clicked = [&](const char* suffix, void (FingerPanel::*signal)(const QString&, const QString&)) {
                connect(button(suffix), &QPushButton::clicked, this,
                        guarded([this, joint, signal] { emit(this->*signal)(device_name(), joint); }));
            };
            clicked("enable", &FingerPanel::motor_enable);
            clicked("reset_errorcode", &FingerPanel::motor_reset_errorcode);
            clicked("soft_reset", &FingerPanel::motor_soft_reset);
            clicked("factory_reset", &FingerPanel::motor_factory_reset);
            clicked("set_origin_control", &FingerPanel::motor_set_origin_control);
            clicked("reset_origin_control", &FingerPanel::motor_reset_origin_control);

            auto* cw = button("openloop_cw");
            auto* ccw = button("openloop_ccw");
            connect(cw, &QPushButton::pressed, this,
                    guarded([this, joint] { emit openloop_cw_pressed(device_name(), joint); }));
            connect(cw, &QPushButton::released, this,
                    guarded([this, joint] { emit openloop_cw_released(device_name(), joint); }));
            connect(ccw, &QPushButton::pressed, this,
                    guarded([this, joint] { emit openloop_ccw_pressed(device_name(), joint); }));
            connect(ccw, &QPushButton::released, this,
                    guarded([this, joint] { emit openloop_ccw_released(device_name(), joint); }));

            auto* slider = control<QSlider>(control_key(key, "slider"));
            // Only the handle's drag takes the joint where the operator puts
            // it. Every other action (arrow, page, Home and End keys, a
            // click on the groove, the wheel, each repeat of a held key or
            // click) moves the joint one step from where it is, whatever
            // step the action would take: the slider is shown one step on
            // from the joint's position, which the data manager keeps it at.
            connect(slider, &QSlider::actionTriggered, this, guarded([this, joint, slider](int action) {
                        if (action == QAbstractSlider::SliderNoAction) return;
                        if (action == QAbstractSlider::SliderMove && slider->isSliderDown()) return;
                        const int from = slider->value();
                        const int to = slider->sliderPosition();
                        if (to == from) return;
                        const int direction = to > from ? 1 : -1;
                        // Between `from` and `to`, so within the range and a change.
                        slider->setSliderPosition(from + direction);
                        stepping_slider_ = slider;
                        emit slider_stepped(device_name(), joint, direction);
                    }));
            connect(slider, &QSlider::valueChanged, this, guarded([this, joint, slider](int value) {
                        if (stepping_slider_ == slider) {
                            stepping_slider_ = nullptr;
                            return;
                        }
                        emit slider_changed(device_name(), joint, value);
                    }));
            connect(slider, &QSlider::sliderPressed, this,
                    guarded([this, joint] { emit slider_clicked(device_name(), joint); }));

            auto* sine = control<QLineEdit>(control_key(key, "sine_input"));
            connect(sine, &QLineEdit::returnPressed, this,
                    guarded([this, joint, sine] { emit sine_test(device_name(), joint, sine->text().trimmed()); }));
            auto* iq = control<QLineEdit>(control_key(key, "iq_limit_input"));
            connect(iq, &QLineEdit::returnPressed, this,
                    guarded([this, joint, iq] { emit tl_iq_limit(device_name(), joint, iq->text().trimmed()); }));
        }
    }
}
