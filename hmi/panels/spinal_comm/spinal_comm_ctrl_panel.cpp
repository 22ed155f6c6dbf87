/*
 * Builds a window in which groups of settings can be read and written, with two text areas for
 * information below them. One table, spinal_comm_settings, drives the rows: the index of a setting
 * in it is also the index of its value label and its input, and the number that the input signals
 * carry. Buttons and inputs only emit signals. The manager holds the refresh timer and fills the
 * inputs, and the handler is told when the window closes. The widgets must exist before both of
 * these are made, as the constructor does.
 */
#include "panels/spinal_comm/spinal_comm_ctrl_panel.h"

#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTextEdit>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include "panels/common/widgets/field_refusal.h"
#include "panels/common/widgets/screen_fit.h"
#include "panels/common/widgets/typed_spin_box.h"
#include "panels/common/slots/slot_guard.h"
#include "panels/common/text/language_rows.h"
#include "panels/spinal_comm/spinal_comm_ctrl_panel_handlers.h"
#include "panels/spinal_comm/spinal_comm_ctrl_panel_managers.h"

namespace {

// The window's language texts, one row per widget: the widget's key and the
// language key of its text.
constexpr WidgetText kTextRows[] = {
    {"window_title", "spinal_comm_ctrl"},
    {"joint_mask_group", "joint_mask_bitmap"},
    {"csp_group", "spinal_csp_simulation"},
    {"pdo_group", "PDO_config"},
    {"write_btn", "write"},
    {"info_group", "spinal_comm_info"},
    {"realtime_group", "realtime_info"},
    {"operation_group", "operation_info"},
    {"auto_refresh_btn", "start_auto_refresh"},
    {"refresh_btn", "refresh_btn"},
    {"clear_btn", "clear"},
    {"copy_btn", "copy_btn"},
    {"close_btn", "close_btn"},
};

// The key passed here has to be one of the rows above. The RTS group has no row, so its title is a
// literal in build_widgets.
QString row_text(const char* widget) { return widget_text(kTextRows, widget); }

// The last rule is needed: for a checked button under the mouse, the plain hover rule would
// otherwise win over the checked one as the later of two equals, and give white text on light
// grey.
const QString kToolBarStyle = QStringLiteral(
    "QToolBar { background: transparent; border-bottom: 1px solid #ccc; spacing: 10px; padding: 5px; }"
    "QToolButton { background-color: white; color: black; border: 1px solid black; border-radius: 4px;"
    " padding: 8px 16px; font-weight: bold; font-size: 12px; }"
    "QToolButton:checked { background-color: #00B4D8; color: white; }"
    "QToolButton:hover { background-color: #e0e0e0; }"
    "QToolButton:checked:hover { background-color: #0099C7; }");
const QString kValueLabelStyle =
    QStringLiteral("QLabel { background-color: #f0f0f0; color: black; padding: 5px; border: 1px solid #ccc; }");
const QString kSmallWriteStyle = QStringLiteral(
    "QPushButton { background-color: #00B4D8; color: white; font-weight: bold; font-size: 12px; border: none;"
    " border-radius: 6px; padding: 8px 16px; }"
    "QPushButton:hover { background-color: #0099C7; }"
    "QPushButton:pressed { background-color: #0088B3; }");
const QString kPdoWriteStyle = QStringLiteral(
    "QPushButton { background-color: #00B4D8; color: white; font-weight: bold; font-size: 12px; border: none;"
    " border-radius: 6px; padding: 10px 20px; min-width: 120px; }"
    "QPushButton:hover { background-color: #0099C7; }");
const QString kRtsWriteStyle = QStringLiteral(
    "QPushButton { background-color: #00B4D8; color: black; font-weight: bold; font-size: 12px; border: none;"
    " border-radius: 6px; padding: 10px 20px; min-width: 120px; }"
    "QPushButton:hover { background-color: #0099C7; }"
    "QPushButton:pressed { background-color: #0088B3; }");

// The selector keeps the red border to the spin box itself; a bare property would pass on to its
// child widgets too. A type selector also matches derived classes, so it reaches the TypedSpinBox
// inputs.
const QString kRefusedInputStyle = QStringLiteral("QSpinBox { border: 1px solid #ff0000; }");

// The text colour is fixed to black because the backgrounds passed in are light; a dark desktop
// theme would otherwise put light text on them. Both colours are filled in by one arg call, and
// the parent owns the area returned.
QTextEdit* info_area(QWidget* parent, const QString& placeholder, const char* background, const char* border) {
    auto* area = new QTextEdit(parent);
    area->setReadOnly(true);
    QFont mono(QStringLiteral("Consolas"), 9);
    mono.setStyleHint(QFont::Monospace);
    area->setFont(mono);
    area->setPlaceholderText(placeholder);
    area->setStyleSheet(QStringLiteral("QTextEdit { background-color: %1; border: 1px solid %2; border-radius: 4px;"
                                       " padding: 8px; color: black; }")
                            .arg(QLatin1String(background), QLatin1String(border)));
    return area;
}

}  // namespace

SpinalCommCtrlPanel::SpinalCommCtrlPanel(std::shared_ptr<EnhancedBaseController> controller_,
                                         std::shared_ptr<SocketClient> client_, std::shared_ptr<HandLink> window_app_)
    : PanelWindow(nullptr, {.title = row_text("window_title"), .size = {1200, 800}}),
      controller(std::move(controller_)),
      client(std::move(client_)),
      window_app(std::move(window_app_)) {
    // The order matters: the manager and the handler get this window and may reach for its
    // widgets, the handler also needs the manager, and the scrolling needs the central widget that
    // build_widgets sets. From here on use the members, not the parameters with the trailing
    // underscore, which have been moved from and are empty.
    build_widgets();
    manager = new SpinalCommCtrlPanelManagers(controller, client, window_app, this);
    handler = new SpinalCommCtrlPanelHandlers(this, manager, controller, client, window_app);
    scroll_central_widget(this);
}

SpinalCommCtrlPanel::~SpinalCommCtrlPanel() = default;

// The timer starts whether the window is visible or not, but the inputs are filled only when it
// is. A window hidden at this time gets them filled by on_shown.
void SpinalCommCtrlPanel::start_refresh() {
    if (!manager) return;
    manager->spinal_comm_ctrl_timer->start();
    if (isVisible()) manager->read_into_inputs();
}

// The counterpart of start_refresh: besides stopping the timer it has the manager forget its
// reads, so both steps belong together.
void SpinalCommCtrlPanel::stop_refresh() {
    if (!manager) return;
    manager->spinal_comm_ctrl_timer->stop();
    manager->forget_reads();
}

void SpinalCommCtrlPanel::on_shown() {
    if (manager) manager->read_into_inputs();
}

// Has no default case, so that a compiler can warn when a group is added to SpinalGroup without a
// button here. The null after the switch is reached only by a value outside the four cases.
QPushButton* SpinalCommCtrlPanel::write_button(SpinalGroup group) const {
    switch (group) {
        case SpinalGroup::JointMask: return joint_mask_write_btn;
        case SpinalGroup::Csp: return csp_write_btn;
        case SpinalGroup::Pdo: return pdo_write_btn;
        case SpinalGroup::Rts: return rts_write_btn;
    }
    return nullptr;
}

void SpinalCommCtrlPanel::show_input_refusal(QSpinBox* input, const QString& reason) {
    show_field_refusal(input, reason, kRefusedInputStyle);
}

// Stacks the window from top to bottom: tool bar, the row of setting groups, the information
// areas, the buttons. The lambdas share the table and the central widget, and the connections at
// the end need all buttons to exist. Meant to run once, since it fills the widget members.
void SpinalCommCtrlPanel::build_widgets() {
    auto* central = new QWidget(this);
    setCentralWidget(central);
    auto* layout = new QVBoxLayout(central);

    auto* tool_bar = new QToolBar(central);
    tool_bar->setStyleSheet(kToolBarStyle);
    layout->addWidget(tool_bar);

    const auto& settings = spinal_comm_settings();
    // The title's font through the style sheet, so the group's rows keep theirs.
    const QString title_style = QStringLiteral("QGroupBox { font-family: Arial; font-size: 12pt; font-weight: bold; }");
    auto make_group = [&](const QString& title, bool capped) {
        auto* group = new QGroupBox(title, central);
        group->setStyleSheet(title_style);
        // The groups share the width evenly through equal stretches. In a very wide window the
        // capped ones stop at 500 pixels and the joint mask group, the only one without a cap,
        // takes what is left.
        if (capped) group->setMaximumWidth(500);
        return group;
    };
    // The rows of one group's settings, value label first, input second.
    auto add_rows = [&](QFormLayout* form, SpinalGroup group, QWidget* owner) {
        // Walks the whole table and skips the rows of other groups, so i stays the table index and
        // is not the row number in the form. If a group's first setting is entry 3, its widgets go
        // to value_labels[3] and inputs[3]. Both must have room for each entry of the table.
        for (std::size_t i = 0; i < settings.size(); ++i) {
            const SpinalCommSetting& s = settings[i];
            if (s.group != group) continue;
            // Empty until the cache has a value to show: a level of 0 that
            // no board reported is no fact.
            auto* label = new QLabel(owner);
            label->setStyleSheet(kValueLabelStyle);
            auto* input = new TypedSpinBox(owner);
            // The range has to come before the value: a fresh QSpinBox allows 0 to 99 and would
            // cut a default of 200 down to 99. The lower end of 0 rules out negative inputs.
            input->setRange(0, s.input_max);
            input->setValue(s.input_default);
            // The prefix is only shown and is not part of the number: a value of 255 reads as
            // 0xff.
            if (s.hex_input) {
                input->setDisplayIntegerBase(16);
                input->setPrefix(QStringLiteral("0x"));
            }
            form->addRow(QString::fromUtf8(s.value_label), label);
            form->addRow(QString::fromUtf8(s.input_label), input);
            value_labels[i] = label;
            inputs[i] = input;
            // Typed (a text that is no number yet included) or stepped; the
            // manager tells these from the values it puts in itself.
            const int index = static_cast<int>(i);
            connect(input, &QSpinBox::valueChanged, this, [this, index] { emit input_edited(index); });
            // QSpinBox gives no public access to its line edit, so it is looked up as a child. One
            // keystroke can change both the text and the value and so emit input_edited twice; a
            // listener has to bear that.
            connect(input->findChild<QLineEdit*>(), &QLineEdit::textEdited, this,
                    [this, index] { emit input_edited(index); });
            connect(input, &TypedSpinBox::text_refused, this, guarded([this, index] { emit input_refused(index); }));
        }
    };
    auto make_write = [&](QWidget* owner, const QString& style) {
        auto* button = new QPushButton(row_text("write_btn"), owner);
        button->setStyleSheet(style);
        return button;
    };

    auto* groups = new QHBoxLayout();
    // A group of its settings' rows with its write button below them.
    auto add_group = [&](const QString& title, bool capped, SpinalGroup rows, const QString& write_style) {
        auto* group = make_group(title, capped);
        auto* v = new QVBoxLayout(group);
        auto* form = new QFormLayout();
        add_rows(form, rows, group);
        v->addLayout(form);
        QPushButton* write = make_write(group, write_style);
        v->addWidget(write);
        v->addStretch();
        groups->addWidget(group, 2);
        return write;
    };
    joint_mask_write_btn = add_group(row_text("joint_mask_group"), false, SpinalGroup::JointMask, kSmallWriteStyle);
    {
        // Put together by hand and not through add_group, because its rows and button sit in a
        // framed panel inside the group. The rows still come from add_rows, so their indices
        // follow the same table.
        auto* group = make_group(row_text("csp_group"), true);
        auto* v = new QVBoxLayout(group);
        auto* frame = new QFrame(group);
        frame->setFrameShape(QFrame::StyledPanel);
        auto* frame_layout = new QVBoxLayout(frame);
        auto* form = new QFormLayout();
        add_rows(form, SpinalGroup::Csp, frame);
        frame_layout->addLayout(form);
        csp_write_btn = make_write(frame, kSmallWriteStyle);
        frame_layout->addWidget(csp_write_btn);
        frame_layout->addStretch();
        v->addWidget(frame);
        groups->addWidget(group, 2);
    }
    pdo_write_btn = add_group(row_text("pdo_group"), true, SpinalGroup::Pdo, kPdoWriteStyle);
    rts_write_btn = add_group(QStringLiteral("RTS Control"), true, SpinalGroup::Rts, kRtsWriteStyle);
    layout->addLayout(groups);

    auto* info_group = new QGroupBox(row_text("info_group"), central);
    auto* info = new QHBoxLayout(info_group);
    auto* realtime_group = new QGroupBox(row_text("realtime_group"), info_group);
    auto* realtime_layout = new QVBoxLayout(realtime_group);
    realtime_text =
        info_area(realtime_group, QStringLiteral("realtime info will be shown here..."), "#f8f9fa", "#dee2e6");
    realtime_layout->addWidget(realtime_text);
    auto* operation_group = new QGroupBox(row_text("operation_group"), info_group);
    auto* operation_layout = new QVBoxLayout(operation_group);
    operation_text =
        info_area(operation_group, QStringLiteral("operation info will be shown here..."), "#fff3cd", "#ffeaa7");
    operation_layout->addWidget(operation_text);
    info->addWidget(realtime_group, 1);
    info->addWidget(operation_group, 1);
    // The setting groups are added without a stretch and this box with one, so spare height goes
    // to the two text areas, which share the width in equal halves.
    layout->addWidget(info_group, 1);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    auto_refresh_btn = new QPushButton(row_text("auto_refresh_btn"), central);
    // Checkable, so that the button itself keeps whether automatic refresh is on.
    auto_refresh_btn->setCheckable(true);
    refresh_btn = new QPushButton(row_text("refresh_btn"), central);
    clear_btn = new QPushButton(row_text("clear_btn"), central);
    copy_btn = new QPushButton(row_text("copy_btn"), central);
    close_btn = new QPushButton(row_text("close_btn"), central);
    for (QPushButton* b : {auto_refresh_btn, refresh_btn, clear_btn, copy_btn, close_btn}) buttons->addWidget(b);
    layout->addLayout(buttons);

    // toggled is used here and not clicked: it carries the new state and also fires when code
    // changes the state through setChecked, so the listeners follow the button in both cases.
    connect(auto_refresh_btn, &QPushButton::toggled, this, [this](bool on) { emit auto_refresh_toggled(on); });
    connect(refresh_btn, &QPushButton::clicked, this, [this] { emit refresh_requested(); });
    connect(clear_btn, &QPushButton::clicked, this, [this] { emit clear_requested(); });
    connect(copy_btn, &QPushButton::clicked, this, [this] { emit copy_requested(); });
    connect(close_btn, &QPushButton::clicked, this, [this] { emit close_requested(); });
    // The write signals carry no values, only which group was asked for; a listener has to take
    // the numbers from the inputs.
    connect(joint_mask_write_btn, &QPushButton::clicked, this, [this] { emit joint_mask_write_triggered(); });
    connect(csp_write_btn, &QPushButton::clicked, this, [this] { emit csp_write_triggered(); });
    connect(pdo_write_btn, &QPushButton::clicked, this, [this] { emit pdo_write_all_triggered(); });
    connect(rts_write_btn, &QPushButton::clicked, this, [this] { emit rts_write_triggered(); });
}

// Uses the handler without a check, so it must not be called before the constructor has made it.
void SpinalCommCtrlPanel::on_closed() { handler->on_panel_closed(); }
