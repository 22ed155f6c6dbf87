/*
 * Builds the calibration window and keeps pointers to its widgets in maps under string keys, one
 * entry per joint, finger or row. Widget changes go out as the window's own signals, which carry
 * the key or index and leave the work to the handlers. Most texts come from one static table of
 * rows: apply_language_texts walks it at build and again at a language switch, and widget_by_key
 * turns each row's string into a widget. Construction has a fixed order: widgets and first texts,
 * then the manager, then the handlers that take the manager, and the scroll wrapping last.
 */
#include "panels/calib/calib_panel_ui.h"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QScrollArea>
#include <QSplitter>
#include <QVBoxLayout>

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "driver/hand_shape.h"
#include "panels/calib/calib_panel_handlers.h"
#include "panels/calib/calib_panel_managers.h"
#include "panels/common/widgets/error_tooltip_label.h"
#include "panels/common/widgets/confirmed_edit.h"
#include "panels/common/widgets/field_refusal.h"
#include "panels/common/slots/panel_log.h"
#include "panels/common/widgets/screen_fit.h"
#include "panels/common/interfaces/secondary_window.h"
#include "panels/common/slots/slot_guard.h"
#include "panels/common/widgets/text_fit.h"
#include "panels/common/widgets/widget_updates.h"
#include "panels/common/widgets/window_style.h"

namespace {

// The title is placed in the margin (subcontrol-origin: margin), so margin-top is the room it has
// above the border.
const QString kStatusGroupStyle = QStringLiteral(
    "QGroupBox { font-weight: bold; font-size: 14px; color: black; border: 2px solid #4d4d4d; border-radius: 5px;"
    " margin-top: 10px; padding-top: 10px; }"
    "QGroupBox::title { subcontrol-origin: margin; left: 10px; padding: 0 5px 0 5px; }");

// A style sheet also reaches nested widgets, so the status group's QGroupBox rules would apply to
// the finger groups inside it. Their own sheet wins for the properties it names.
const QString kFingerGroupStyle = QStringLiteral(
    "QGroupBox { font-weight: bold; font-size: 12px; color: black; background-color: white;"
    " border: 1px solid #4d4d4d; border-radius: 3px; padding-top: 8px; margin: 2px; }"
    "QGroupBox::title { subcontrol-origin: margin; left: 8px; padding: 0 3px 0 3px; }");

// The selector names the object because QLabel is itself a QFrame: a plain QFrame rule would draw
// this border around every label in the joint frame too.
const QString kJointFrameStyle = QStringLiteral(
    "QFrame#joint_frame { border: 1px solid #666; border-radius: 2px; background-color: white;"
    " margin: 1px; }");

const QString kJointNameStyle = QStringLiteral("font-weight: bold; font-size: 12px; color: black;");
const QString kCaptionStyle = QStringLiteral(
    "font-size: 9px; color: black; background-color: white; border: 1px solid #cccccc; border-radius: 2px;"
    " padding: 2px;");
const QString kMergedStartStyle = QStringLiteral(
    "font-size: 10px; color: black; background-color: white; border: 1px solid #cccccc; border-radius: 2px;"
    " padding: 2px;");
const QString kErrorStartStyle = QStringLiteral(
    "font-size: 9px; color: black; background-color: white; border: 1px solid #cccccc; border-radius: 2px;");
const QString kLimitStyle = QStringLiteral("font-size: 9px;");
const QString kFieldCaptionStyle = QStringLiteral(
    "font-size: 9px; color: black; background-color: white; border: 1px solid #cccccc; border-radius: 2px;");
const QString kFieldStyle = QStringLiteral("font-size: 9px;");
// Repeats the 9px of kFieldStyle, since a widget has a single style sheet and setting this one
// replaces the other.
const QString kRefusedFieldStyle = QStringLiteral("font-size: 9px; border: 1px solid #ff0000;");

// One arg() fills both %1 places, so the indicator is always square: 16 gives "width: 16px;
// height: 16px".
QString check_box_style(int indicator) {
    return QStringLiteral(
               "QCheckBox { font-size: 12px; color: black; padding: 2px; }"
               "QCheckBox::indicator { width: %1px; height: %1px; }"
               "QCheckBox::indicator:unchecked { background-color: white; border: 2px solid black;"
               " border-radius: 3px; }"
               "QCheckBox::indicator:checked { background-color: #4a90e2; border: 2px solid black;"
               " border-radius: 3px; }")
        .arg(indicator);
}

// The three colours are the normal, hover and pressed shades of one hue. The sheet also limits the
// height, while the width is left to fit_widths.
QString button_style(bool green) {
    const char* normal = green ? "#4CAF50" : "#4a90e2";
    const char* hover = green ? "#45a049" : "#357abd";
    const char* pressed = green ? "#3d8b40" : "#2c5c8f";
    return QStringLiteral(
               "QPushButton { background-color: %1; color: white; font-weight: bold; font-size: 10px;"
               " border-radius: 8px; padding: 3px 6px; min-height: 20px; max-height: 25px; margin: 1px; }"
               "QPushButton:hover { background-color: %2; }"
               "QPushButton:pressed { background-color: %3; }")
        .arg(QLatin1String(normal), QLatin1String(hover), QLatin1String(pressed));
}

// Only the full check counts; Qt::PartiallyChecked would be reported as unchecked.
bool is_checked(int state) { return state == Qt::Checked; }

// Buttons: 45-50 px of content inside 6 px of padding and 1 px of margin on
// each side, wider where a label needs it.
constexpr int kButtonMinWidth = 45 + 12 + 2;
// The two limits come to 59 and 64 px, margins and padding included, and the room added to a
// label's text below comes to 18 px.
constexpr int kButtonMaxWidth = 50 + 12 + 2;
constexpr int kButtonTextExtra = 12 + 2 + 4;
// Check boxes: the indicator, its spacing and the padding beside the text.
constexpr int kCheckBoxTextExtra = 16 + 6 + 4 + 4;
// Field captions: the border and a little air.
constexpr int kCaptionTextExtra = 8;

// Each row pairs a widget key, as widget_by_key reads it, with a text key and the role the text
// fills. With five fingers of four joints the table has 9 + 5 * 3 + 20 * 7 = 164 rows.
std::vector<LanguageRow> make_language_rows() {
    std::vector<LanguageRow> rows = {
        {"window", "calib_panel", TextRole::Title},
        {"status_group", "calibrate_status", TextRole::Title, PanelView::User, false},
        {"motor_calib_btn", "motor_calibrate"},
        {"limit_calib_btn", "limit_calibrate"},
        {"cogging_calib_btn", "cogging_calibrate"},
        {"open_level3_btn", "selfcalib_panel"},
        {"compensation_on_btn", "compensation_on"},
        {"compensation_off_btn", "compensation_off"},
        {"all_axes_checkbox", "all_axes_selected"},
    };
    // Indexed by f - 1, so F1 takes "thumb_zh" and F5 "pinky_zh". The array has five entries and
    // FINGER_PER_HAND must not exceed that.
    const char* finger_names[] = {"thumb_zh", "index_zh", "middle_zh", "ring_zh", "pinky_zh"};
    for (int f = 1; f <= GlobalConfig::FINGER_PER_HAND; ++f) {
        const std::string finger = fmt::format("F{}", f);
        // The key is the map member's name, a dot and the map's own key, for example
        // "finger_status_groups.F2". Renaming the prefix here means renaming it in widget_by_key
        // too.
        rows.push_back({"finger_status_groups." + finger, finger, TextRole::Title});
        // Built with the finger's short key; a language switch gives them the
        // finger names.
        rows.push_back({"finger_checkboxes." + finger, finger, TextRole::Text, PanelView::User, false, true});
        // Second row for the same check box: the two flags at the end are the reverse of the row
        // above, so each of the two passes sets one of the texts.
        rows.push_back(
            {"finger_checkboxes." + finger, finger_names[f - 1], TextRole::Text, PanelView::User, true, false});
    }
    // Seven rows per joint follow, in the key order of calib_keys(). The input fields have none,
    // as they hold numbers and not language texts.
    for (const auto& key : CalibPanelUI::calib_keys()) {
        rows.push_back({"joint_types_labels." + key, "merged_motor_calibrate"});
        // The refresh writes the merged line in the current language.
        rows.push_back(
            {"joint_calib_status_labels." + key, "merged_uncalibrated", TextRole::Text, PanelView::User, false});
        rows.push_back({"joint_error_labels." + key, "merged_error_code"});
        // Sets only the tooltip. The visible text of this label is the joint's position limits,
        // written through set_limit_label_text.
        rows.push_back({"joint_limit_labels." + key, "limit_up_down", TextRole::Tooltip});
        rows.push_back({"joint_calib_current_labels." + key, "calib_current"});
        rows.push_back({"joint_positive_limit_labels." + key, "positive_limit"});
        rows.push_back({"joint_negative_limit_labels." + key, "negative_limit"});
    }
    return rows;
}

// A template because the maps hold different widget classes; the pointer found converts to
// QWidget*. A missing key gives nullptr and adds no entry, which operator[] would do.
template <class Map>
QWidget* find_in(const Map& map, const std::string& key) {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : it->second;
}

}  // namespace

std::string CalibPanelUI::calib_key(int finger, int joint) { return fmt::format("F{}_joint_{}", finger, joint); }

const std::vector<std::string>& CalibPanelUI::calib_keys() {
    // Built once, on the first call, and shared from then on. With one-digit numbers the order is
    // also the string order in which std::map iterates: F1_joint_1 to F1_joint_4, then F2_joint_1.
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k;
        for (int f = 1; f <= GlobalConfig::FINGER_PER_HAND; ++f)
            for (int j = 1; j <= GlobalConfig::JOINT_PER_FINGER; ++j) k.push_back(calib_key(f, j));
        return k;
    }();
    return keys;
}

std::string CalibPanelUI::joint_key_of(const std::string& key) {
    const std::string marker = "_joint_";
    const auto at = key.find(marker);
    // A key already in the short form, such as "F2J3", lacks the marker and throws as well, so a
    // converted key cannot be converted twice.
    if (at == std::string::npos) throw std::invalid_argument("not a calibration widget key: " + key);
    // For "F2_joint_3" the marker is found at 2 and is 7 long, so the parts are "F2" and the rest
    // from 9, "3", joined to "F2J3". Neither part is checked to be a number.
    return key.substr(0, at) + "J" + key.substr(at + marker.size());
}

const std::vector<LanguageRow>& CalibPanelUI::language_rows() {
    // The table holds strings and no widget pointers, so one copy serves any window and stays
    // valid when a window is destroyed.
    static const std::vector<LanguageRow> rows = make_language_rows();
    return rows;
}

CalibPanelUI::CalibPanelUI(SecondaryWindow* self_calib_panel, std::shared_ptr<SocketClient> client_,
                           std::shared_ptr<Hand> hand_, std::shared_ptr<ObjectDictionary> od_,
                           std::shared_ptr<ObjectDictionaryAdapter> od_adapter_, JointSoftLimits* fingers_panel_,
                           QWidget* parent)
    : QMainWindow(parent),
      self_calib_panel_ui(self_calib_panel),
      client(std::move(client_)),
      hand(std::move(hand_)),
      od(std::move(od_)),
      od_adapter(std::move(od_adapter_)),
      fingers_panel(fingers_panel_) {
    set_fusion_style(this);
    // Comes before the manager and the handlers: both are given this window, and its widget maps
    // and buttons must be filled by then.
    build_widgets();
    // The arguments here and below are the members, not the parameters with the trailing
    // underscore, which the initialiser list has moved from and left empty.
    manager = new CalibPanelManagers(client, hand, od, od_adapter, this);
    handler = new CalibPanelHandlers(this, fingers_panel, self_calib_panel_ui, manager, client, hand, od, od_adapter);
    // Needs the central widget that build_widgets has set.
    scroll_central_widget(this);
}

// The work added here goes through run_guarded because Qt does not support exceptions that leave
// an event handler. The handler pointer is tested since it stays null until the constructor has
// made it.
void CalibPanelUI::showEvent(QShowEvent* event) {
    // Fitted before the base class handles the event, so the size is settled early in the opening.
    run_guarded([this] { fit_into_screen(this); });
    QMainWindow::showEvent(event);
    // Opened (not a minimised window coming back): the fields show what the
    // hand holds, an edit dropped at the last closing among them.
    if (!event->spontaneous() && handler) run_guarded([this] { handler->read_calib_currents(); });
}

// The child widgets are deleted later, in the base class destructor, when the CalibPanelUI part is
// already gone. The callbacks of the input fields emit signals of this class, so they are ended
// here while the object is still whole.
CalibPanelUI::~CalibPanelUI() { end_confirmed_changes(this); }

void CalibPanelUI::build_widgets() {
    setMinimumSize(1400, 800);
    // Only the starting size; showEvent fits the window to the screen when it opens.
    resize(1400, 1100);
    setWindowFlag(Qt::WindowMaximizeButtonHint, true);
    setWindowFlag(Qt::WindowCloseButtonHint, true);

    auto* splitter = new QSplitter(Qt::Vertical, this);
    splitter->setObjectName(QStringLiteral("calib_splitter"));
    splitter->setContentsMargins(10, 10, 10, 10);
    setCentralWidget(splitter);
    splitter->addWidget(build_status_area());
    QWidget* grid = build_control_grid();
    splitter->addWidget(grid);
    // The control grid as high as its rows need and no higher; the status
    // area above takes the rest, so that on a 1080-line screen the four
    // joints of every finger show without scrolling.
    grid->ensurePolished();
    // The grid is polished first so that its style sheets count in the size hint. QSplitter treats
    // the two numbers as weights when their sum differs from the height it has, so 800 is not an
    // exact height.
    splitter->setSizes({800, grid->minimumSizeHint().height()});
    // The factors govern later resizing: extra height goes to the status area and the control grid
    // keeps its own.
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 0);

    // Must come after both areas are built: the rows look their widgets up in the maps, and
    // fit_widths dereferences every button and the all-axes box.
    apply_language_texts(LabelPass::Build);
}

QWidget* CalibPanelUI::build_status_area() {
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("status_scroll_area"));
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the area grow with the viewport; otherwise it would stay at its size hint and leave the
    // rest of the pane empty.
    scroll->setWidgetResizable(true);
    auto* area = new QWidget(scroll);
    auto* layout = new QVBoxLayout(area);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* group = new QGroupBox(area);
    // The name is also the lookup key: no member points to this group, and widget_by_key finds it
    // with findChild under exactly this name.
    group->setObjectName(QStringLiteral("status_group"));
    group->setStyleSheet(kStatusGroupStyle);
    auto* row = new QHBoxLayout(group);
    row->setSpacing(15);
    for (int f = 1; f <= GlobalConfig::FINGER_PER_HAND; ++f) {
        const std::string finger = fmt::format("F{}", f);
        auto* finger_group = new QGroupBox(group);
        finger_group->setStyleSheet(kFingerGroupStyle);
        auto* column = new QVBoxLayout(finger_group);
        column->setSpacing(3);
        column->setContentsMargins(8, 8, 8, 8);
        for (int j = 1; j <= GlobalConfig::JOINT_PER_FINGER; ++j)
            column->addWidget(build_joint_frame(f, j, finger_group));
        // The map only refers to the group; the Qt parent owns and deletes it. The same holds for
        // every widget map of the window.
        finger_status_groups[finger] = finger_group;
        row->addWidget(finger_group);
    }
    layout->addWidget(group);
    // Called once the area has its layout and content, as QScrollArea requires. The scroll area
    // then owns the widget.
    scroll->setWidget(area);
    return scroll;
}

// Stacks the joint's name, a caption, the merged calibration line, the error and limit row and
// three input rows. The widgets are entered in the maps under one calib_key, so they can be found
// together by joint.
QWidget* CalibPanelUI::build_joint_frame(int finger, int joint, QWidget* parent) {
    const std::string key = calib_key(finger, joint);
    auto* frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("joint_frame"));
    // A starting height; fit_joint_frames raises it for all joints alike when the content of one
    // needs more.
    frame->setFixedHeight(kJointFrameHeight);
    frame->setStyleSheet(kJointFrameStyle);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(5, 5, 5, 5);
    layout->setSpacing(3);

    auto* name = new QLabel(QString::fromStdString(fmt::format("J{}", joint)), frame);
    name->setStyleSheet(kJointNameStyle);
    name->setAlignment(Qt::AlignCenter);
    layout->addWidget(name);

    auto* caption = new QLabel(frame);
    caption->setStyleSheet(kCaptionStyle);
    caption->setAlignment(Qt::AlignCenter);
    layout->addWidget(caption);
    joint_types_labels[key] = caption;

    // Must be a direct child of the frame: fit_joint_frames reaches the frame through this label's
    // parentWidget().
    auto* merged = new QLabel(frame);
    merged->setStyleSheet(kMergedStartStyle);
    merged->setAlignment(Qt::AlignCenter);
    layout->addWidget(merged);
    joint_calib_status_labels[key] = merged;

    auto* error_row = new QHBoxLayout();
    error_row->setContentsMargins(0, 0, 0, 0);
    error_row->setSpacing(2);
    auto* error = new ErrorTooltipLabel(QString(), kCalibrationErrorLabel, frame);
    error->setStyleSheet(kErrorStartStyle);
    error->setAlignment(Qt::AlignCenter);
    // The stretch of 1 here and 2 for the limit label shares the row's width at about one third to
    // two thirds.
    error_row->addWidget(error, 1);
    joint_error_labels[key] = error;
    auto* limit = new QLabel(frame);
    limit->setStyleSheet(kLimitStyle);
    limit->setMinimumWidth(20);
    limit->setAlignment(Qt::AlignCenter);
    error_row->addWidget(limit, 2);
    joint_limit_labels[key] = limit;
    layout->addLayout(error_row);

    // One input row described as data: the two maps that take its widgets and the signal it emits.
    // A signal is an ordinary member function, so a pointer to it can be stored and called later.
    struct FieldRow {
        std::map<std::string, QLabel*>* captions;
        std::map<std::string, QLineEdit*>* edits;
        void (CalibPanelUI::*changed)(const QString&, const QString&);
    };
    // The order here is the order of the rows on screen.
    const FieldRow fields[] = {
        {&joint_calib_current_labels, &joint_calib_current_edits, &CalibPanelUI::calib_current_changed},
        {&joint_positive_limit_labels, &joint_positive_limit_edits, &CalibPanelUI::positive_limit_changed},
        {&joint_negative_limit_labels, &joint_negative_limit_edits, &CalibPanelUI::negative_limit_changed},
    };
    const QString qkey = QString::fromStdString(key);
    // The callback below copies the signal pointer into itself, because this array is gone once
    // the function returns while the field lives on.
    for (const auto& field : fields) {
        auto* line = new QHBoxLayout();
        auto* label = new QLabel(frame);
        label->setStyleSheet(kFieldCaptionStyle);
        label->setMinimumWidth(60);
        // The textEdited signal connected below comes only from typing. A setText from code does
        // not send it and so does not clear a refusal mark.
        auto* edit = new QLineEdit(frame);
        edit->setStyleSheet(kFieldStyle);
        edit->setMinimumWidth(40);
        line->addWidget(label);
        line->addWidget(edit);
        layout->addLayout(line);
        (*field.captions)[key] = label;
        (*field.edits)[key] = edit;
        // A value is taken when the operator confirms it, with Enter or by
        // moving on to another field after a change, once, never a
        // half-typed one (closing the window drops it).
        on_confirmed_change(edit, this,
                            [this, qkey, edit, signal = field.changed] { emit(this->*signal)(qkey, edit->text()); });
        // A refusal is of the text confirmed: the operator's next edit takes
        // the mark away.
        connect(edit, &QLineEdit::textEdited, this, guarded([this, edit] { show_field_refusal(edit, RefusalText()); }));
    }
    return frame;
}

// The button starts without text; apply_language_texts supplies the label and fit_widths then the
// width.
QPushButton* CalibPanelUI::make_button(QWidget* parent, bool green) {
    auto* button = new QPushButton(parent);
    button->setStyleSheet(button_style(green));
    return button;
}

// Row 0 and column 0 hold the group check boxes, with the all-axes box in the corner. The joint
// boxes fill rows 1 to 4 and columns 1 to 5, and the buttons stand in columns 6 and 7.
QWidget* CalibPanelUI::build_control_grid() {
    auto* area = new QWidget(this);
    auto* grid = new QGridLayout(area);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(5);
    grid->setVerticalSpacing(5);

    all_axes_checkbox = new QCheckBox(area);
    all_axes_checkbox->setStyleSheet(check_box_style(16));
    all_axes_checkbox->setFixedSize(80, 30);
    grid->addWidget(all_axes_checkbox, 0, 0);
    // stateChanged is also sent when code changes a box, not only on a click. Whoever sets other
    // boxes in answer to one of these signals sets off their signals too, unless they are blocked.
    connect(all_axes_checkbox, &QCheckBox::stateChanged, this,
            guarded([this](int state) { emit all_axes_checkbox_changed(is_checked(state)); }));

    for (int f = 1; f <= GlobalConfig::FINGER_PER_HAND; ++f) {
        const std::string finger = fmt::format("F{}", f);
        auto* box = new QCheckBox(area);
        box->setStyleSheet(check_box_style(14));
        box->setFixedSize(60, 30);
        grid->addWidget(box, 0, f);
        finger_checkboxes[finger] = box;
        const QString name = QString::fromStdString(finger);
        connect(box, &QCheckBox::stateChanged, this,
                guarded([this, name](int state) { emit finger_checkbox_changed(name, is_checked(state)); }));
    }
    for (int j = 1; j <= GlobalConfig::JOINT_PER_FINGER; ++j) {
        const std::string row = fmt::format("J{}", j);
        auto* box = new QCheckBox(QString::fromStdString(row), area);
        box->setStyleSheet(check_box_style(16));
        box->setFixedSize(60, 25);
        grid->addWidget(box, j, 0);
        row_checkboxes[row] = box;
        // The signal carries the row counted from 0, so J3 is sent as 2, while the joint numbers
        // in the keys count from 1.
        connect(box, &QCheckBox::stateChanged, this,
                guarded([this, j](int state) { emit row_checkbox_changed(j - 1, is_checked(state)); }));
    }
    for (int f = 1; f <= GlobalConfig::FINGER_PER_HAND; ++f) {
        for (int j = 1; j <= GlobalConfig::JOINT_PER_FINGER; ++j) {
            const std::string key = calib_key(f, j);
            auto* box = new QCheckBox(area);
            box->setStyleSheet(check_box_style(16));
            box->setFixedSize(25, 25);
            // The joint is the row and the finger the column: F2_joint_3 sits at row 3, column 2,
            // under the box of F2 and beside the box of J3.
            grid->addWidget(box, j, f);
            axis_checkboxes[key] = box;
            const QString qkey = QString::fromStdString(key);
            connect(box, &QCheckBox::stateChanged, this,
                    guarded([this, qkey](int state) { emit axis_checkbox_changed(qkey, is_checked(state)); }));
        }
    }

    motor_calib_btn = make_button(area);
    limit_calib_btn = make_button(area);
    cogging_calib_btn = make_button(area);
    open_level3_btn = make_button(area, true);
    compensation_on_btn = make_button(area);
    compensation_off_btn = make_button(area);
    // Column 6 is the first one free after five fingers; with more fingers the buttons would share
    // cells with check boxes.
    grid->addWidget(motor_calib_btn, 1, 6);
    grid->addWidget(limit_calib_btn, 2, 6);
    grid->addWidget(cogging_calib_btn, 3, 6);
    grid->addWidget(open_level3_btn, 4, 6);
    grid->addWidget(compensation_on_btn, 1, 7);
    grid->addWidget(compensation_off_btn, 2, 7);
    // Nothing in the HMI offers the self-calibration window to the user.
    open_level3_btn->hide();

    // These signals carry no joints; the selection is available from get_selected_axes().
    connect(motor_calib_btn, &QPushButton::clicked, this, guarded([this] { emit motor_calib_triggered(); }));
    connect(limit_calib_btn, &QPushButton::clicked, this, guarded([this] { emit limit_calib_triggered(); }));
    connect(cogging_calib_btn, &QPushButton::clicked, this, guarded([this] { emit cogging_calib_triggered(); }));
    connect(open_level3_btn, &QPushButton::clicked, this, guarded([this] { emit open_selfcalib_panel_triggered(); }));
    connect(compensation_on_btn, &QPushButton::clicked, this, guarded([this] { emit compensation_on_triggered(); }));
    connect(compensation_off_btn, &QPushButton::clicked, this, guarded([this] { emit compensation_off_triggered(); }));
    return area;
}

std::vector<std::string> CalibPanelUI::get_selected_axes() const {
    std::vector<std::string> selected;
    // Walks the keys and not the clicks, so the result has a fixed order. Only the joint boxes are
    // read: a finger, row or all-axes box counts only through the joint boxes set along with it.
    // Nothing checked gives an empty list.
    for (const auto& key : calib_keys()) {
        const auto it = axis_checkboxes.find(key);
        if (it != axis_checkboxes.end() && it->second->isChecked()) selected.push_back(key);
    }
    return selected;
}

void CalibPanelUI::set_limit_label_text(const std::string& key, const QString& text) {
    const auto it = joint_limit_labels.find(key);
    if (it == joint_limit_labels.end()) return;
    // The status area is refreshed every 100 ms, so an unchanged text is left alone and causes no
    // new layout or repaint.
    if (it->second->text() != text) it->second->setText(text);
}

void CalibPanelUI::fit_joint_frames() {
    // Every frame as high as the tallest content needs, so that the joints
    // of the five fingers stay side by side row by row; a two-line merged
    // line mostly fits in the room the fixed height leaves, so English and
    // Chinese frames are alike high and the window fits a 1080-line screen.
    int height = kJointFrameHeight;
    // First pass: finds the tallest need. If one frame asks for 204 and the rest for less than
    // 180, all get 204. The hint comes from the frame's layout and not from its fixed height, so
    // the frames can shrink back to 180 when the content does.
    for (const auto& [key, label] : joint_calib_status_labels) {
        if (QWidget* frame = label->parentWidget()) height = std::max(height, frame->minimumSizeHint().height());
    }
    // Second pass: applies the common height, only where it differs, so that a call with nothing
    // new does not disturb the layout.
    for (const auto& [key, label] : joint_calib_status_labels) {
        QWidget* frame = label->parentWidget();
        if (frame && (frame->minimumHeight() != height || frame->maximumHeight() != height))
            frame->setFixedHeight(height);
    }
    // The merged lines just written shown whole in their frames at once.
    settle_layouts(this);
}

// The leading :: is needed because this method hides the free function of the same name. The
// method adds only this window's style for a marked field.
void CalibPanelUI::show_field_refusal(QLineEdit* field, const RefusalText& reason) {
    ::show_field_refusal(field, reason, kRefusedFieldStyle);
}

void CalibPanelUI::relabel_after_language_switch() {
    apply_language_texts(LabelPass::Switch);
    // The refusal tooltips are not in language_rows(), so the pass above does not reach them and
    // they are translated separately.
    retranslate_field_refusals(this);
}

// The const_cast lets a const lookup return the window itself for "window". The method changes
// nothing, but its callers get a widget they can modify.
QWidget* CalibPanelUI::widget_by_key(const std::string& key) const {
    if (key == "window") return const_cast<CalibPanelUI*>(this);
    // Filled from the members at each call, so it gives the current pointers; a button not yet
    // built comes back as nullptr.
    const std::pair<const char*, QWidget*> members[] = {
        {"motor_calib_btn", motor_calib_btn},         {"limit_calib_btn", limit_calib_btn},
        {"cogging_calib_btn", cogging_calib_btn},     {"open_level3_btn", open_level3_btn},
        {"compensation_on_btn", compensation_on_btn}, {"compensation_off_btn", compensation_off_btn},
        {"all_axes_checkbox", all_axes_checkbox},
    };
    for (const auto& [name, widget] : members)
        if (key == name) return widget;
    if (key == "status_group") return findChild<QGroupBox*>(QStringLiteral("status_group"));
    // Splits at the first dot: "finger_checkboxes.F2" becomes the map "finger_checkboxes" and the
    // entry "F2". A key without a dot that matched nothing above is unknown.
    const auto dot = key.find('.');
    if (dot == std::string::npos) return nullptr;
    const std::string map = key.substr(0, dot);
    const std::string entry = key.substr(dot + 1);
    if (map == "finger_status_groups") return find_in(finger_status_groups, entry);
    if (map == "finger_checkboxes") return find_in(finger_checkboxes, entry);
    if (map == "row_checkboxes") return find_in(row_checkboxes, entry);
    if (map == "axis_checkboxes") return find_in(axis_checkboxes, entry);
    if (map == "joint_types_labels") return find_in(joint_types_labels, entry);
    if (map == "joint_calib_status_labels") return find_in(joint_calib_status_labels, entry);
    if (map == "joint_error_labels") return find_in(joint_error_labels, entry);
    if (map == "joint_limit_labels") return find_in(joint_limit_labels, entry);
    if (map == "joint_calib_current_labels") return find_in(joint_calib_current_labels, entry);
    if (map == "joint_positive_limit_labels") return find_in(joint_positive_limit_labels, entry);
    if (map == "joint_negative_limit_labels") return find_in(joint_negative_limit_labels, entry);
    // Reached for a map name not listed above. The three maps of input fields are among those, so
    // their keys give nullptr as well.
    return nullptr;
}

void CalibPanelUI::apply_language_texts(LabelPass pass) {
    // An error label or limit tooltip that fails at a switch is logged and
    // the next one follows; any other failure ends the re-labelling.
    const auto passed_over = [](const LanguageRow& row, const std::exception& e) {
        // The trailing dot belongs to the prefix, so cutting its length off
        // "joint_limit_labels.F2_joint_3" leaves the bare joint key "F2_joint_3" for the log.
        constexpr std::string_view errors = "joint_error_labels.", limits = "joint_limit_labels.";
        const std::string& key = row.widget_key;
        if (key.starts_with(errors)) {
            log_warning(fmt::format("Failed to refresh error label for {}: {}", key.substr(errors.size()), e.what()));
            return true;
        }
        if (key.starts_with(limits)) {
            log_warning(
                fmt::format("Failed to refresh limit label tooltip for {}: {}", key.substr(limits.size()), e.what()));
            return true;
        }
        return false;
    };
    // At build the empty RowPassedOver passes no failure over, so a wrong row shows up when the
    // window is constructed. The tolerance applies to a language switch only.
    apply_language_rows(
        language_rows(), pass, [this](const std::string& key) { return widget_by_key(key); },
        pass == LabelPass::Switch ? RowPassedOver(passed_over) : RowPassedOver());
    // The row check boxes keep their short keys in every language.
    for (const auto& [key, box] : row_checkboxes) set_text_if_changed(box, QString::fromStdString(key));
    // Runs after all texts are set, since it measures the texts the widgets hold at that moment.
    fit_widths();
}

// Defined here because turning a SecondaryWindow* into a ConnectionRefresh* needs the full class,
// which the header only declares. The result is null if the window was constructed without a
// self-calibration window.
ConnectionRefresh* CalibPanelUI::self_calib_refresh() const { return self_calib_panel_ui; }

// Used for the first texts and after each switch. The base widths are passed in anew every time,
// so a width does not build on the one left by the previous language.
void CalibPanelUI::fit_widths() {
    for (QPushButton* b : {motor_calib_btn, limit_calib_btn, cogging_calib_btn, open_level3_btn, compensation_on_btn,
                           compensation_off_btn})
        fit_width_to_text(b, b->text(), kButtonMinWidth, kButtonMaxWidth, kButtonTextExtra);
    // 80 is the fixed width the box was built with, as 60 is for the finger boxes below.
    fit_width_to_text(all_axes_checkbox, all_axes_checkbox->text(), 80, 80, kCheckBoxTextExtra);
    for (auto& [key, box] : finger_checkboxes) fit_width_to_text(box, box->text(), 60, 60, kCheckBoxTextExtra);
    // Takes the captions of the three input rows in turn; 60 is the minimum width they got in
    // build_joint_frame.
    for (const auto* captions :
         {&joint_calib_current_labels, &joint_positive_limit_labels, &joint_negative_limit_labels})
        for (const auto& [key, label] : *captions) fit_width_to_text(label, label->text(), 60, 0, kCaptionTextExtra);
    // The captions' fields moved beside their new widths at once.
    settle_layouts(this);
}
