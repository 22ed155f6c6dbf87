/*
 * Lays out a grid of checkable joint buttons with selector check boxes along its edges and command
 * widgets to the right, and turns what the operator does there into the panel's signals. One set
 * of string keys ties the parts together: the language rows name a widget by key, widget_by_key
 * finds it, and a joint button's key also yields the finger and axis sent with its signal.
 * Construction order matters, because the manager stores the joint buttons that the layout creates
 * and the signal wiring then walks. Each labelling pass ends by refitting widths, and a language
 * switch also carries refusal marks across the new texts.
 */
#include "panels/axis/axis_panel.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLineEdit>
#include <QPushButton>

#include <string_view>

#include <fmt/format.h>

#include "driver/hand_shape.h"
#include "panels/axis/axis_panel_handlers.h"
#include "panels/axis/axis_panel_managers.h"
#include "panels/common/slots/panel_log.h"
#include "panels/common/slots/slot_guard.h"
#include "panels/common/widgets/confirmed_edit.h"
#include "panels/common/widgets/field_refusal.h"
#include "panels/common/widgets/text_fit.h"
#include "panels/common/widgets/widget_updates.h"

namespace {

const QString kAxisButtonStyle = QStringLiteral(
    "QPushButton { border-radius: 3px; font-size: 12px; padding: 1px; margin: 1px;"
    " background-color: #ffffff; color: #000000; border: 1px solid #666666; }"
    "QPushButton:checked { background-color: #2196F3; color: white; border: 1px solid #2196F3; }");

// The fixed 24 px height with a 12 px radius gives the button fully rounded ends, so a change to
// one of the two needs the other to follow.
const QString kCommandButtonStyle = QStringLiteral(
    "QPushButton { background-color: #4a90e2; color: white; border-radius: 12px; padding: 2px; font-size: 10px;"
    " min-height: 24px; max-height: 24px; margin: 1px; }"
    "QPushButton:hover { background-color: #357abd; }"
    "QPushButton:pressed { background-color: #2c5c8f; }");

const QString kInputFieldStyle = QStringLiteral(
    "QLineEdit { background-color: #21d1d4; color: white; border-radius: 12px; padding: 2px; font-size: 10px;"
    " min-height: 24px; max-height: 24px; margin: 1px;"
    " border: 0px solid #357abd; }"
    "QLineEdit:hover { border-color: #2c5c8f; }");
// Built from the string above it, so it must stay below it in this file: namespace-scope objects
// are initialised in order of definition. The appended rule has the same selector as the first one
// and comes later, so its 2 px red border replaces the 0 px one while the other properties stay.
const QString kRefusedInputFieldStyle = kInputFieldStyle + QStringLiteral("QLineEdit { border: 2px solid #ff0000; }");

// Check boxes differ only in the colour of the checked indicator.
QString check_box_style(const char* checked_colour) {
    // The marker %1 stands twice, for fill and border, and one arg() call replaces both with the
    // same colour.
    return QStringLiteral(
               "QCheckBox { font-size: 11px; padding: 1px; color: #000000; background: transparent; }"
               "QCheckBox::indicator { width: 12px; height: 12px; }"
               "QCheckBox::indicator:unchecked { background-color: white; border: 1px solid #666666;"
               " border-radius: 2px; }"
               "QCheckBox::indicator:checked { background-color: %1; border: 1px solid %1; border-radius: 2px; }")
        .arg(QLatin1String(checked_colour));
}

// Reduces the integer of stateChanged to a bool. A partially checked box (state 1) counts as not
// checked, just like state 0; state 2 gives true.
bool is_checked(int state) { return state == Qt::Checked; }

// Widths of the command buttons and fields: at least 36 px of content (the
// style's 2 px padding and 1 px margin on each side around it), wider where
// the label needs it; the rounded ends take 6 px on each side.
constexpr int kCommandMinWidth = 36 + 4 + 2;
// Comes to 18 px beside the text. A 50 px caption therefore needs 68 px, more than the 42 px
// minimum, while a 20 px caption needs 38 px and stays at 42.
constexpr int kCommandTextExtra = 4 + 2 + 12;
// Check boxes: the indicator, its spacing and the padding beside the text.
constexpr int kCheckBoxTextExtra = 12 + 6 + 2 + 4;

std::vector<LanguageRow> make_language_rows() {
    const PanelView view = PanelView::Engineering;  // the whole panel belongs to the engineering view
    // A widget may have two rows, one for its text and one for its tooltip. For the input fields
    // the text row is the caption shown as the field's content. Each widget key here must be one
    // that widget_by_key can resolve.
    std::vector<LanguageRow> rows = {
        {"multi_function_btn", "enable", TextRole::Text, view},
        {"multi_disable_btn", "disable", TextRole::Text, view},
        {"multi_pos_reset_btn", "pos_reset", TextRole::Text, view},
        {"multi_reset_errorcode_btn", "reset_errorcode", TextRole::Text, view},
        {"multi_factory_reset_btn", "factory_reset", TextRole::Text, view},
        {"multi_factory_reset_btn", "factory_reset_input_tooltip", TextRole::Tooltip, view},
        {"multi_soft_reset_btn", "soft_reset", TextRole::Text, view},
        {"multi_sine_btn", "sine", TextRole::Text, view},
        {"multi_sine_btn", "sin_input_tooltip", TextRole::Tooltip, view},
        {"multi_iq_limit_btn", "iq_limit", TextRole::Text, view},
        {"multi_iq_limit_btn", "iq_limit_input_tooltip", TextRole::Tooltip, view},
        {"multi_switch_mode_btn", "switch_mode", TextRole::Text, view},
        {"multi_switch_mode_btn", "switch_mode_input_tooltip", TextRole::Tooltip, view},
        {"multi_l1_temp_btn", "L1_Temp_input", TextRole::Text, view, false},
        {"multi_l1_temp_btn", "L1_Temp_input_tooltip", TextRole::Tooltip, view},
        {"multi_l2_temp_btn", "L2_Temp_input", TextRole::Text, view, false},
        {"multi_l2_temp_btn", "L2_Temp_input_tooltip", TextRole::Tooltip, view},
        {"multi_re_temp_btn", "Re_Temp_input", TextRole::Text, view, false},
        {"multi_re_temp_btn", "Re_Temp_input_tooltip", TextRole::Tooltip, view},
        {"all_axes_checkbox", "all_axes_selected", TextRole::Text, view},
    };
    // Paired with finger_names() by position, so both lists need the same order. The loop below is
    // bounded by finger_names(), and a sixth name without a sixth key here would read past this
    // array.
    const char* finger_keys[] = {"thumb_zh", "index_zh", "middle_zh", "ring_zh", "pinky_zh"};
    for (std::size_t f = 0; f < AxisPanel::finger_names().size(); ++f)
        rows.push_back({"finger_checkbox_" + AxisPanel::finger_names()[f], finger_keys[f], TextRole::Text, view});
    // For joint 2 the widget key is "axis_checkbox_2" and the text is
    // "{axis}2{all_axes_selected}": two language keys in braces around the plain number.
    for (int j = 1; j <= GlobalConfig::JOINT_PER_FINGER; ++j)
        rows.push_back({"axis_checkbox_" + std::to_string(j), "{axis}" + std::to_string(j) + "{all_axes_selected}",
                        TextRole::Text, view});
    // The keys take the form "ring_axis4". The part "_axis" is what the language switch later uses
    // to recognise a joint button, so the form must match in both places.
    for (const auto& finger : AxisPanel::finger_names())
        for (int j = 1; j <= GlobalConfig::JOINT_PER_FINGER; ++j)
            rows.push_back({finger + "_axis" + std::to_string(j), "{axis}" + std::to_string(j), TextRole::Text, view});
    return rows;
}

}  // namespace

// The position in this list is also the index into finger_checkboxes and, plus one, the grid
// column. A name must not contain an underscore, since joint button keys are cut at the first one
// to get the finger back.
const std::vector<std::string>& AxisPanel::finger_names() {
    static const std::vector<std::string> names = {"thumb", "index", "middle", "ring", "pinky"};
    return names;
}

// Needs at least JOINT_PER_FINGER entries, because the layout reads entry j - 1 for each joint row
// j.
const std::vector<std::string>& AxisPanel::axis_names() {
    static const std::vector<std::string> names = {"axis1", "axis2", "axis3", "axis4"};
    return names;
}

// Built at the first call and shared by all panels after that. The rows hold keys and not
// translated texts, so they stay valid across a language switch.
const std::vector<LanguageRow>& AxisPanel::language_rows() {
    static const std::vector<LanguageRow> rows = make_language_rows();
    return rows;
}

AxisPanel::AxisPanel(std::shared_ptr<ObjectDictionary> od_, std::shared_ptr<Hand> hand_,
                     std::shared_ptr<SocketClient> client_, FingerControls* fingers_panel_,
                     OpenableWindow* scope_window_, std::shared_ptr<ObjectDictionaryAdapter> od_adapter,
                     QWidget* parent)
    : QWidget(parent) {
    // Comes first because build_widgets hands every joint button to the manager. It also has to
    // precede the moves below, which leave the od_, hand_ and client_ parameters empty.
    manager = new AxisPanelManagers(od_, hand_, client_, fingers_panel_, scope_window_, od_adapter, this);
    manager->setParent(this);
    od = std::move(od_);
    hand = std::move(hand_);
    client = std::move(client_);
    fingers_panel = fingers_panel_;
    scope_window = scope_window_;
    // The widgets must exist before they are wired, and the wiring reads the buttons the manager
    // has collected by then. The handlers follow last and receive a panel whose widget pointers
    // are all set.
    build_widgets();
    connect_signals();
    handler = new AxisPanelHandlers(this, manager, client, fingers_panel, std::move(od_adapter));
}

// Runs while the input fields still exist: the QWidget base destructor deletes the child widgets
// after this body has finished.
AxisPanel::~AxisPanel() { end_confirmed_changes(this); }

// Requires grid_ to be set. The button belongs to the panel as its Qt parent, and its object name
// equals the key under which widget_by_key finds it. It has no text yet; the labelling at the end
// of build_widgets sets that.
QPushButton* AxisPanel::make_command_button(const std::string& key, int row, int column) {
    auto* button = new QPushButton(this);
    button->setObjectName(QString::fromStdString(key));
    button->setStyleSheet(kCommandButtonStyle);
    grid_->addWidget(button, row, column);
    return button;
}

QLineEdit* AxisPanel::make_input_field(const std::string& key, int row, int column) {
    auto* field = new QLineEdit(this);
    field->setObjectName(QString::fromStdString(key));
    field->setStyleSheet(kInputFieldStyle);
    field->setAlignment(Qt::AlignCenter);
    grid_->addWidget(field, row, column);
    return field;
}

// Row 0 holds the selectors for everything and for whole fingers, column 0 those for joint rows,
// and the joint buttons fill the cells where they cross. Commands and fields start at column 6,
// right after the five finger columns, so another finger would collide with them.
void AxisPanel::build_widgets() {
    grid_ = new QGridLayout(this);
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setHorizontalSpacing(0);
    grid_->setVerticalSpacing(2);
    grid_->setColumnStretch(0, 0);
    // Column 1 is the one column with a stretch factor, so spare width goes there.
    grid_->setColumnStretch(1, 1);

    all_axes_checkbox = new QCheckBox(this);
    all_axes_checkbox->setStyleSheet(check_box_style("#2196F3"));
    // The width of 45, like the 60 and 70 of the other check boxes below, returns as the minimum
    // in fit_widths; change both together.
    all_axes_checkbox->setFixedSize(45, 20);
    all_axes_checkbox->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    grid_->addWidget(all_axes_checkbox, 0, 0);

    for (std::size_t f = 0; f < finger_names().size(); ++f) {
        auto* box = new QCheckBox(this);
        box->setStyleSheet(check_box_style("#FF9800"));
        box->setFixedSize(60, 20);
        grid_->addWidget(box, 0, static_cast<int>(f) + 1);
        finger_checkboxes.push_back(box);
    }
    for (int j = 1; j <= GlobalConfig::JOINT_PER_FINGER; ++j) {
        auto* box = new QCheckBox(this);
        box->setStyleSheet(check_box_style("#4CAF50"));
        box->setFixedSize(70, 20);
        box->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        grid_->addWidget(box, j, 0);
        axis_checkboxes.push_back(box);
    }
    // Joint buttons finger by finger, joint by joint: the selection order.
    for (std::size_t f = 0; f < finger_names().size(); ++f) {
        // Joints count from 1 because row 0 is taken by the finger check boxes. Joint 3 of "index"
        // (f = 1) lands in row 3, column 2, and is registered as "index" with "axis3".
        for (int j = 1; j <= GlobalConfig::JOINT_PER_FINGER; ++j) {
            auto* button = new QPushButton(this);
            button->setCheckable(true);
            button->setFixedSize(30, 30);
            button->setStyleSheet(kAxisButtonStyle);
            grid_->addWidget(button, j, static_cast<int>(f) + 1);
            manager->add_axis_button(finger_names()[f], axis_names()[j - 1], button);
        }
    }

    multi_function_btn = make_command_button("multi_function_btn", 1, 6);
    multi_disable_btn = make_command_button("multi_disable_btn", 2, 6);
    multi_pos_reset_btn = make_command_button("multi_pos_reset_btn", 3, 6);
    multi_reset_errorcode_btn = make_command_button("multi_reset_errorcode_btn", 4, 6);
    multi_factory_reset_btn = make_command_button("multi_factory_reset_btn", 1, 7);
    multi_soft_reset_btn = make_command_button("multi_soft_reset_btn", 2, 7);
    multi_sine_btn = make_input_field("multi_sine_btn", 1, 8);
    multi_iq_limit_btn = make_input_field("multi_iq_limit_btn", 2, 8);
    multi_switch_mode_btn = make_input_field("multi_switch_mode_btn", 3, 8);
    multi_l1_temp_btn = make_input_field("multi_l1_temp_btn", 1, 9);
    multi_l2_temp_btn = make_input_field("multi_l2_temp_btn", 2, 9);
    multi_re_temp_btn = make_input_field("multi_re_temp_btn", 3, 9);

    // Has to come last: the labelling looks widgets up by key and then measures each one, so all
    // of them must exist.
    apply_language_texts();
}

// Tries the named members first, then the two check box lists, then leaves the key to the
// manager's joint buttons. The table is filled at each call, so it reflects the pointers as they
// are at that moment.
QWidget* AxisPanel::widget_by_key(const std::string& key) const {
    const std::pair<const char*, QWidget*> members[] = {
        {"multi_function_btn", multi_function_btn},
        {"multi_disable_btn", multi_disable_btn},
        {"multi_pos_reset_btn", multi_pos_reset_btn},
        {"multi_reset_errorcode_btn", multi_reset_errorcode_btn},
        {"multi_soft_reset_btn", multi_soft_reset_btn},
        {"multi_factory_reset_btn", multi_factory_reset_btn},
        {"multi_sine_btn", multi_sine_btn},
        {"multi_iq_limit_btn", multi_iq_limit_btn},
        {"multi_switch_mode_btn", multi_switch_mode_btn},
        {"multi_l1_temp_btn", multi_l1_temp_btn},
        {"multi_l2_temp_btn", multi_l2_temp_btn},
        {"multi_re_temp_btn", multi_re_temp_btn},
        {"all_axes_checkbox", all_axes_checkbox},
    };
    // The key is a std::string, so this compares characters and not addresses.
    for (const auto& [name, widget] : members)
        if (key == name) return widget;
    // The second bound covers a list that is not filled yet, as during construction.
    for (std::size_t f = 0; f < finger_names().size() && f < finger_checkboxes.size(); ++f)
        if (key == "finger_checkbox_" + finger_names()[f]) return finger_checkboxes[f];
    // Keys count joints from 1 and the list from 0: "axis_checkbox_1" gives entry 0.
    for (std::size_t j = 0; j < axis_checkboxes.size(); ++j)
        if (key == "axis_checkbox_" + std::to_string(j + 1)) return axis_checkboxes[j];
    return manager ? manager->axis_button(key) : nullptr;
}

void AxisPanel::apply_language_texts(LabelPass pass) {
    // A joint check box or joint button that fails at a switch is logged and
    // the next one follows; any other failure ends the re-labelling.
    const auto passed_over = [](const LanguageRow& row, const std::exception& e) {
        // The prefix is cut off for the log, so "axis_checkbox_2" is reported as axis checkbox 2,
        // whereas a joint button is logged with its full key.
        constexpr std::string_view checkboxes = "axis_checkbox_";
        const std::string& key = row.widget_key;
        if (key.starts_with(checkboxes)) {
            log_warning(fmt::format("Failed to refresh axis checkbox {}: {}", key.substr(checkboxes.size()), e.what()));
            return true;
        }
        if (key.find("_axis") != std::string::npos) {
            log_warning(fmt::format("Failed to refresh axis button {}: {}", key, e.what()));
            return true;
        }
        return false;
    };
    // While the panel is being built an empty function is passed, so no failing row is passed
    // over; the tolerance applies to a switch alone.
    apply_language_rows(
        language_rows(), pass, [this](const std::string& key) { return widget_by_key(key); },
        pass == LabelPass::Switch ? RowPassedOver(passed_over) : RowPassedOver());
    // Widths depend on the texts just set, so this must follow the labelling.
    fit_widths();
}

void AxisPanel::relabel_after_language_switch() {
    // A refused field keeps its mark while it still shows the refused text;
    // its own tooltip, put back when the mark goes, is re-labelled
    // underneath. A field whose text the switch replaces with its caption
    // loses the mark with the text.
    struct Refused {
        QLineEdit* field;
        QString text;
        // A refused field carries its reason as its tooltip, so the reason is read from there.
        QString reason;
    };
    std::vector<Refused> refused;
    for (QLineEdit* f : {multi_sine_btn, multi_iq_limit_btn, multi_switch_mode_btn, multi_l1_temp_btn,
                         multi_l2_temp_btn, multi_re_temp_btn}) {
        // Fields without a mark are left out, so their tooltips are never mistaken for a refusal
        // reason.
        if (!field_refused(f)) continue;
        refused.push_back({f, f->text(), f->toolTip()});
        // The mark has to go before the re-labelling. Otherwise the new tooltip would overwrite
        // the reason, and removing the mark later would bring back the tooltip of the previous
        // language. Text and reason are saved first because this call changes the tooltip.
        show_field_refusal(f, {});
    }
    apply_language_texts(LabelPass::Switch);
    for (const auto& r : refused)
        if (r.field->text() == r.text) show_field_refusal(r.field, r.reason);
}

void AxisPanel::show_engineering_view(bool engineering) { set_shown_if_changed(this, engineering); }

void AxisPanel::on_multi_axis_factory_reset_success_callback(const std::optional<std::string>& device_name,
                                                             const std::vector<SelectedAxis>& joints) {
    // The handler is created last in the constructor and is null until then; a callback arriving
    // without it is dropped.
    if (handler) handler->on_multi_axis_factory_reset_success_callback(device_name, joints);
}

// The leading :: in the body is needed: inside the class the plain name finds this member, which
// hides the free function with the three parameters.
void AxisPanel::show_field_refusal(QLineEdit* field, const QString& reason) {
    ::show_field_refusal(field, reason, kRefusedInputFieldStyle);
}

// Each widget is measured with the text it holds now. For an input field that is its content,
// which may be the caption or something the operator typed.
void AxisPanel::fit_widths() {
    for (QPushButton* b : {multi_function_btn, multi_disable_btn, multi_pos_reset_btn, multi_reset_errorcode_btn,
                           multi_soft_reset_btn, multi_factory_reset_btn})
        fit_width_to_text(b, b->text(), kCommandMinWidth, kCommandMinWidth, kCommandTextExtra);
    for (QLineEdit* f : {multi_sine_btn, multi_iq_limit_btn, multi_switch_mode_btn, multi_l1_temp_btn,
                         multi_l2_temp_btn, multi_re_temp_btn})
        fit_width_to_text(f, f->text(), kCommandMinWidth, kCommandMinWidth, kCommandTextExtra);
    fit_width_to_text(all_axes_checkbox, all_axes_checkbox->text(), 45, 45, kCheckBoxTextExtra);
    for (QCheckBox* box : finger_checkboxes) fit_width_to_text(box, box->text(), 60, 60, kCheckBoxTextExtra);
    for (QCheckBox* box : axis_checkboxes) fit_width_to_text(box, box->text(), 70, 70, kCheckBoxTextExtra);
}

// Must run once, after build_widgets: a second run would connect the widgets again and emit each
// signal twice.
void AxisPanel::connect_signals() {
    for (const auto& [key, button] : manager->axis_buttons) {
        // Cuts at the first underscore: "thumb_axis1" gives "thumb" and "axis1", the same names
        // the check box signals carry.
        const auto cut = key.find('_');
        const QString finger = QString::fromStdString(key.substr(0, cut));
        const QString axis = QString::fromStdString(key.substr(cut + 1));
        // clicked comes from a press and not from setChecked, so selecting a joint from code does
        // not emit axis_clicked.
        connect(button, &QPushButton::clicked, this,
                guarded([this, finger, axis](bool checked) { emit axis_clicked(finger, axis, checked); }));
    }
    // Unlike clicked, stateChanged also fires when code changes the box. Whoever syncs these boxes
    // with the joint selection has to expect the signal or block it.
    for (std::size_t f = 0; f < finger_checkboxes.size(); ++f) {
        const QString finger = QString::fromStdString(finger_names()[f]);
        connect(finger_checkboxes[f], &QCheckBox::stateChanged, this,
                guarded([this, finger](int state) { emit finger_checkbox_changed(finger, is_checked(state)); }));
    }
    for (std::size_t j = 0; j < axis_checkboxes.size(); ++j) {
        const QString axis = QString::fromStdString(axis_names()[j]);
        connect(axis_checkboxes[j], &QCheckBox::stateChanged, this,
                guarded([this, axis](int state) { emit axis_checkbox_changed(axis, is_checked(state)); }));
    }
    connect(all_axes_checkbox, &QCheckBox::stateChanged, this,
            guarded([this](int state) { emit all_axes_checkbox_changed(is_checked(state)); }));

    connect(multi_function_btn, &QPushButton::clicked, this, guarded([this] { emit multi_function(); }));
    connect(multi_disable_btn, &QPushButton::clicked, this, guarded([this] { emit multi_disable(); }));
    connect(multi_pos_reset_btn, &QPushButton::clicked, this, guarded([this] { emit multi_pos_reset(); }));
    connect(multi_reset_errorcode_btn, &QPushButton::clicked, this, guarded([this] { emit multi_reset_errorcode(); }));
    connect(multi_soft_reset_btn, &QPushButton::clicked, this, guarded([this] { emit multi_soft_reset(); }));
    connect(multi_factory_reset_btn, &QPushButton::clicked, this, guarded([this] { emit multi_factory_reset(); }));

    // Pairs each field with the panel signal that carries its text, so one loop wires them all
    // alike. A new field needs an entry here, and also in widget_by_key, fit_widths and the list
    // in relabel_after_language_switch.
    const std::pair<QLineEdit*, void (AxisPanel::*)(const QString&)> fields[] = {
        {multi_sine_btn, &AxisPanel::multi_sine},
        {multi_iq_limit_btn, &AxisPanel::multi_iq_limit},
        {multi_switch_mode_btn, &AxisPanel::multi_switch_mode},
        {multi_l1_temp_btn, &AxisPanel::multi_l1_temp},
        {multi_l2_temp_btn, &AxisPanel::multi_l2_temp},
        {multi_re_temp_btn, &AxisPanel::multi_re_temp},
    };
    // The lambdas copy the pointers out of the pair because they outlive this local table, and the
    // text is read when the change is confirmed. textEdited reports typing but not setText, so a
    // caption set by a language switch does not clear a mark through this path.
    for (const auto& [field, signal] : fields) {
        // Taken once per confirmed change: Enter then Tab sends one command.
        on_confirmed_change(field, this,
                            [this, field = field, signal = signal] { emit(this->*signal)(field->text()); });
        // A refusal is of the text confirmed: the operator's next edit takes
        // the mark away.
        connect(field, &QLineEdit::textEdited, this, guarded([this, field = field] { show_field_refusal(field, {}); }));
    }
}
