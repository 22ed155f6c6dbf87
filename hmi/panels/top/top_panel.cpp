/*
 * Builds a row of controls from one table and turns their events into the panel's signals. kRows
 * gives the widgets their text, size, look and view; build_widgets creates them through make,
 * which also records them by name for the layout and for widget(). Clicks and entered texts leave
 * as signals for the handler, while the manager's signals come back as label texts or as a lost
 * connection. The constructor's order matters: controller, manager, windows, widgets, signal
 * wiring, then the handler, which is given the manager and the windows. The destructor ends the
 * handler before the manager.
 */
#include "panels/top/top_panel.h"

#include <QColor>
#include <QFontMetrics>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QSizePolicy>
#include <QStringList>

#include <algorithm>
#include <array>

#include "control/enhanced_base_controller.h"
#include "control/universal_callback_manager.h"
#include "driver/hand.h"
#include "driver/object_dictionary_adapter.h"
#include "driver/socket_client.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/slots/slot_guard.h"
#include "panels/common/interfaces/top_panel_peers.h"
#include "panels/common/widgets/widget_updates.h"
#include "panels/common/interfaces/window_factory.h"
#include "panels/top/top_panel_handlers.h"
#include "panels/top/top_panel_managers.h"
#include "panels/top/top_panel_owners.h"
#include "panels/top/top_row_layout.h"

namespace {

using Kind = TopPanelWidgetKind;
using Look = TopPanelLook;
using View = TopPanelView;

// name, kind, width, height, look, text, text is a key, suffix, tooltip key,
// placeholder, placeholder key after a language switch, re-labelled, view.
constexpr std::array<TopPanelWidgetRow, 37> kRows{{
    {"port_group", Kind::Group, 0, 0, Look::Group, "port_select", true, "", "", "", "", false, View::Always},
    {"port_combo", Kind::Combo, 0, 0, Look::Combo, "", false, "", "", "", "", false, View::Always},
    {"device_name_input", Kind::LineEdit, 50, 25, Look::Input, "hand", false, "", "", "", "", false, View::Engineering},
    {"connect_btn", Kind::Button, 60, 25, Look::Green, "connect", true, "", "", "", "", false, View::Always},
    {"visible_status_label", Kind::Label, 118, 25, Look::Value, "left_right version time", true, "", "", "", "", true,
     View::User},
    {"firmware_info_label", Kind::Label, 120, 25, Look::Value, "firmware_info", true, "", "", "", "", false,
     View::Engineering},
    {"sn_label", Kind::Label, 150, 25, Look::Value, "SN: --", false, "", "serial_number", "", "", false, View::Always},
    {"enable_btn", Kind::Button, 50, 25, Look::Green, "enable", true, "", "", "", "", true, View::User},
    {"disable_btn", Kind::Button, 50, 25, Look::Green, "disable", true, "", "", "", "", true, View::User},
    {"clear_fault_btn", Kind::Button, 51, 25, Look::Green, "reset_errorcode", true, "", "", "", "", true, View::User},
    {"zero_position_btn", Kind::Button, 60, 25, Look::Green, "pos_reset", true, "", "", "", "", true, View::User},
    {"pos_mode_btn", Kind::Button, 70, 25, Look::Green, "position_mode", true, "", "", "", "", true, View::User},
    {"soft_reset_btn", Kind::Button, 70, 25, Look::Green, "motor_soft_reset", true, "", "", "", "", true, View::User},
    {"language_btn", Kind::Button, 70, 25, Look::Green, "change_language", true, "", "", "", "", true, View::User},
    {"demo_btn", Kind::Button, 70, 25, Look::Demo, "demo", true, "", "demo_tooltip", "", "", false, View::User},
    {"demo_speed_label", Kind::Label, 60, 25, Look::None, "demo_speed", true, "", "", "", "", true, View::User},
    {"demo_speed_slider", Kind::Slider, 90, 25, Look::None, "", false, "", "demo_speed_tooltip", "", "", true,
     View::User},
    {"demo_speed_value_label", Kind::Label, 27, 25, Look::None, "1.0x", false, "", "", "", "", false, View::User},
    {"glove_btn", Kind::Button, 70, 25, Look::Green, "glove_pose", true, "", "", "", "", true, View::User},
    {"status_label", Kind::Label, 120, 25, Look::Value, "system_time temperature voltage", true, "", "", "", "", true,
     View::Engineering},
    {"scope_btn", Kind::Button, 60, 25, Look::Blue, "Scope", false, "", "", "", "", false, View::Engineering},
    {"pdo_btn", Kind::Button, 60, 25, Look::Blue, "PDO", false, "", "", "", "", false, View::Engineering},
    {"glove_replay_btn", Kind::Button, 60, 25, Look::Blue, "replay", false, "", "", "", "", false, View::Engineering},
    {"trajectory_btn", Kind::Button, 60, 25, Look::Blue, "traject", false, "", "", "", "", false, View::Engineering},
    {"calib_btn", Kind::Button, 60, 25, Look::Blue, "Calib", false, "", "", "", "", false, View::Engineering},
    {"diagnostic_btn", Kind::Button, 60, 25, Look::Blue, "diag", false, "", "", "", "", false, View::Engineering},
    {"spinal_comm_ctrl_btn", Kind::Button, 60, 25, Look::Blue, "comm", false, "", "", "", "", false, View::Engineering},
    {"sn_panel_btn", Kind::Button, 60, 25, Look::Blue, "SN", false, "", "", "", "", false, View::Engineering},
    {"factory_reset_btn", Kind::Button, 60, 25, Look::Blue, "factory", false, "", "", "", "", false, View::Engineering},
    // The index and value fields keep their own placeholders: the scope's
    // main-index and subindex hints, which a language switch would give
    // them, name other inputs (this field takes "index/subindex", e.g.
    // 2000/1, and refuses the main index alone).
    {"object_index_input", Kind::LineEdit, 60, 25, Look::Input, "", false, "", "", "id/subid", "", true,
     View::Engineering},
    {"object_index_label", Kind::Label, 100, 25, Look::Value, "index_value", true, "", "", "", "", true,
     View::Engineering},
    {"object_value_input", Kind::LineEdit, 60, 25, Look::Input, "", false, "", "", "val in", "", true,
     View::Engineering},
    {"iq_limit_label", Kind::Label, 70, 25, Look::Caption, "iq_limit", true, ":", "", "", "", true, View::User},
    {"iq_limit_input", Kind::LineEdit, 40, 25, Look::Input, "", false, "", "iq_limit_input_tooltip", "", "", true,
     View::User},
    {"iq_limit_btn", Kind::Button, 100, 25, Look::Green, "Set_Iq_Limit", true, "", "", "", "", true, View::User},
    {"help_btn", Kind::Button, 60, 25, Look::Green, "help", true, "", "", "", "", true, View::Always},
    {"invisible_btn", Kind::Button, 60, 25, Look::Invisible, "", false, "", "", "", "", false, View::Always},
}};

// A button or label that takes its width in the row (the widths fit the
// Chinese texts), or more when its text needs it; never less, so its text is
// never cut (the row continues on a second line instead).
template <class Base>
class RowWidget : public Base {
public:
    RowWidget(int floor_width, bool is_label, QWidget* parent)
        : Base(parent), floor_width_(floor_width), is_label_(is_label) {}
    // Setting a text on a button or label makes Qt ask for this hint again, so a longer text after
    // a language switch widens the widget without further calls.
    QSize sizeHint() const override {
        QSize s = Base::sizeHint();
        // A label's hint leaves out the value look's border and padding.
        const int frame = is_label_ ? 8 : 0;
        // The frame is added before the comparison. With a floor of 60, a button hint of 48 gives
        // 60 and one of 75 gives 75; a label hint of 115 with a floor of 120 gives 123.
        s.setWidth(std::max(s.width() + frame, floor_width_));
        return s;
    }
    // With the minimum equal to the hint, a layout that respects minimum sizes cannot squeeze the
    // widget below its text.
    QSize minimumSizeHint() const override { return sizeHint(); }

private:
    // In pixels, from the table's width column; make() uses this class only when that width is
    // above 0.
    int floor_width_;
    bool is_label_;
};

const QString kGreenButton = QStringLiteral(
    "QPushButton { background-color: #4CAF50; color: white; border-radius: 3px; padding: 2px; font-size: 12px; }"
    " QPushButton:hover { background-color: #45a049; }");
const QString kBlueButton = QStringLiteral(
    "QPushButton { background-color: #2196F3; color: white; border-radius: 3px; padding: 2px; font-size: 12px; }"
    " QPushButton:hover { background-color: #1976D2; } QPushButton:pressed { background-color: #1565C0; }");
const QString kCaptionLabel = QStringLiteral(
    "QLabel { background-color: transparent; border: none; padding: 2px; font-size: 12px; color: #666; }");
// The 11 px font and the padding here go into the width that build_widgets works out for the
// device name field; change them together.
const QString kInputField = QStringLiteral(
    "QLineEdit { background-color: #e0e0e0; color: #000000; border-radius: 4px; padding: 2px; font-size: 11px;"
    " border: none; } QLineEdit:hover { background-color: #d0d0d0; }");
// Text and background stay transparent in the normal, hover and pressed states, so the button
// keeps its 60 by 25 place in the row and takes clicks without being seen.
const QString kInvisibleButton = QStringLiteral(
    "QPushButton { background-color: transparent; color: transparent; border: none; border-radius: 3px;"
    " padding: 2px; font-size: 12px; } QPushButton:hover { background-color: transparent; }"
    " QPushButton:pressed { background-color: transparent; }");
// build_widgets repeats the title's numbers (bold, 10 px, 8 px from the left, 3 px padding on both
// sides) to find the group's minimum width. A change here needs the same change there, or the
// title may be cut.
const QString kPortGroup = QStringLiteral(
    "QGroupBox { background-color: white; border: 1px solid #dee2e6; border-radius: 4px; margin-top: 8px;"
    " padding-top: 3px; font-weight: bold; color: #000000; font-size: 10px; }"
    " QGroupBox::title { subcontrol-origin: margin; left: 8px; padding: 0 3px 0 3px; color: #000000;"
    " font-size: 10px; }");
const QString kPortCombo = QStringLiteral(
    "QComboBox { background-color: transparent; border: 1px solid #ccc; border-radius: 3px; padding: 2px;"
    " font-size: 9px; color: #000000; } QComboBox:hover { background-color: rgba(255, 255, 255, 0.8); }"
    " QComboBox::drop-down { border: none; } QComboBox::down-arrow { image: none; }"
    " QComboBox QAbstractItemView { background-color: white; border: 1px solid #ccc;"
    " selection-background-color: #e3f2fd; selection-color: #000000; }");
// make() applies this look through the table, so the demo button starts with it. The constructor
// copies this one and the running look into the panel's members.
const QString kDemoDefault = QStringLiteral(
    "QPushButton { background-color: #FF9800; color: white; border: 1px solid #FF9800; border-radius: 3px;"
    " padding: 2px; font-size: 12px; } QPushButton:hover { background-color: #FB8C00; border: 2px solid #E65100; }"
    " QPushButton:pressed { background-color: #E65100; border: 2px solid #BF360C; }");
const QString kDemoRunning = QStringLiteral(
    "QPushButton { background-color: #D32F2F; color: white; border: 1px solid #D32F2F; border-radius: 3px;"
    " padding: 2px; font-size: 12px; } QPushButton:hover { background-color: #C62828; border: 2px solid #B71C1C; }"
    " QPushButton:pressed { background-color: #B71C1C; border: 2px solid #880E0E; }");

// The value-label look (status texts) in a text colour.
QString value_label_style(const QString& color) {
    // Only the colour varies. A status change therefore sets the whole sheet again through
    // show_status, and border, padding and font stay the same for all value labels.
    return QStringLiteral(
               "QLabel { background-color: #f5f5f5; border: 1px solid #ddd; border-radius: 3px; padding: 2px;"
               " font-size: 12px; color: %1; }")
        .arg(color);
}

// Gives the style sheet for a row's look. Look::None, and a look added later without a case, end
// in the empty string, for which make() sets no style sheet at all.
QString look_style(Look look) {
    switch (look) {
        case Look::Green: return kGreenButton;
        case Look::Blue: return kBlueButton;
        case Look::Value: return value_label_style(QStringLiteral("#666"));
        case Look::Caption: return kCaptionLabel;
        case Look::Input: return kInputField;
        case Look::Demo: return kDemoDefault;
        case Look::Invisible: return kInvisibleButton;
        case Look::Group: return kPortGroup;
        case Look::Combo: return kPortCombo;
        case Look::None: break;
    }
    return {};
}

// What the write-verification manager reaches through the panel, and where
// its reports go.
class TopPanelCallbackContract : public CallbackPanel {
public:
    // Keeps only a reference and reads the panel's members at each call. It has to: the
    // constructor creates this object in its initialiser list, before the controller, the manager
    // and the peer panels are set.
    explicit TopPanelCallbackContract(TopPanel& panel) : panel_(panel) {}

    ObjectDictionaryAdapter* od_adapter() override {
        // While there is a manager its adapter is the answer, even a null one. The panel's own
        // adapter serves before the manager is assigned and after the destructor has cleared it.
        return panel_.manager ? panel_.manager->od_adapter.get() : panel_.od_adapter.get();
    }
    EnhancedBaseController* controller() override { return panel_.controller.get(); }
    std::string hand_dev_name() override { return panel_.device_name(); }
    std::optional<std::string> client_device_name() override {
        // No client gives nullopt, which a caller can tell apart from a client whose device name
        // is empty.
        if (!panel_.client) return std::nullopt;
        return panel_.client->device_name();
    }
    void show_progress(const std::string& joint, const std::string& field, const std::string& text) override {
        if (!panel_.fingers_panel) return;
        // The key is joint and field joined by an underscore, so "a" and "b" look up "a_b". The
        // cast gives null when the control found is not a line edit, and the text is then dropped.
        if (auto* input = qobject_cast<QLineEdit*>(panel_.fingers_panel->registered_control(joint + "_" + field)))
            input->setText(QString::fromStdString(text));
    }
    // The whole-hand factory reset goes on in the axis panel's second stage.
    void selected_joints_confirmed(const std::string& /*type*/, const std::optional<std::string>& device_name,
                                   const std::vector<SelectedAxis>& joints) override {
        // The operation type is not used; device name and joints go on unchanged. Without an axis
        // panel the confirmation ends here.
        if (panel_.axis_panel) panel_.axis_panel->on_multi_axis_factory_reset_success_callback(device_name, joints);
    }

private:
    // Not owned: the panel owns this object, so the reference holds for as long as the object
    // lives.
    TopPanel& panel_;
};

}  // namespace

// make() first gives the button the table's green look, which has no pressed colour. This one
// takes its place when toggle_connection goes back to "connect". The string is built once, at the
// first call, and the reference stays valid afterwards.
const QString& TopPanel::connect_button_style() {
    static const QString style = QStringLiteral(
        "QPushButton { background-color: #4CAF50; color: white; border-radius: 3px; padding: 2px; font-size: 12px; }"
        " QPushButton:hover { background-color: #45a049; } QPushButton:pressed { background-color: #3d8b40; }");
    return style;
}

const QString& TopPanel::disconnect_button_style() {
    static const QString style = QStringLiteral(
        "QPushButton { background-color: #f44336; color: white; border-radius: 3px; padding: 2px; font-size: 12px; }"
        " QPushButton:hover { background-color: #da190b; } QPushButton:pressed { background-color: #d32f2f; }");
    return style;
}

// The table has static storage, so the span stays valid for the whole run and needs no panel to
// exist.
std::span<const TopPanelWidgetRow> TopPanel::widget_rows() { return kRows; }

// Searches the table from the front and returns a pointer into it, or null for a name it does not
// hold. Names have to be unique, as a second row with the same name would never be found.
const TopPanelWidgetRow* TopPanel::find_row(const std::string& name) {
    for (const auto& row : kRows)
        if (name == row.name) return &row;
    return nullptr;
}

// A key text may hold several language keys separated by spaces: "left_right version time" gives
// three translated texts joined by single spaces. The suffix is added to key texts only, as with
// "iq_limit" and ":"; a literal such as "SN: --" returns before that.
QString TopPanel::row_text(const TopPanelWidgetRow& row) {
    const QString text = QString::fromUtf8(row.text);
    if (!row.text_is_key) return text;
    QStringList parts;
    for (const auto& key : text.split(' ', Qt::SkipEmptyParts)) parts << language_text(key.toUtf8().constData());
    return parts.join(' ') + QString::fromUtf8(row.text_suffix);
}

// The shared pointers are moved out of the parameters, so the body must use the members (client,
// od, hand, config) and not client_ and the others, which are empty by then. The raw peer pointers
// are only copied, and the panel does not delete them.
TopPanel::TopPanel(std::shared_ptr<SocketClient> client_, std::shared_ptr<ObjectDictionary> od_,
                   std::shared_ptr<Hand> hand_, OpenableWindow* scope_window_, FingerPanelPeer* fingers_panel_,
                   CalibPanelPeer* calib_panel_, AxisPanelPeer* axis_panel_, LogPanelPeer* log_panel_,
                   std::shared_ptr<UserConfig> config_, DataUpdateThread* data_thread_,
                   std::unique_ptr<WindowFactory> windows, QWidget* parent)
    : QWidget(parent),
      client(std::move(client_)),
      od(std::move(od_)),
      hand(std::move(hand_)),
      config(std::move(config_)),
      data_thread(data_thread_),
      window_factory(std::move(windows)),
      callback_panel_(std::make_unique<TopPanelCallbackContract>(*this)) {
    // 1. Collaborators: the one controller that the manager, the handlers
    // and the windows built here all send through.
    controller = std::make_shared<EnhancedBaseController>(od, client, config);
    // Kept in the panel as well, for the callback contract to use while no manager exists.
    od_adapter = ObjectDictionaryAdapter::get(od);
    // 2. The manager; its first ticks come from the event loop, after the widgets exist.
    manager = new TopPanelManagers(client, od, hand, controller, scope_window_, this, fingers_panel_);
    // 3. The panels given and the two windows built here.
    scope_window = scope_window_;
    fingers_panel = fingers_panel_;
    calib_panel = calib_panel_;
    axis_panel = axis_panel_;
    log_panel = log_panel_;
    // Both windows have to be made before step 6, which hands their pointers to the handler. The
    // main-board window gets the shared controller and reaches the panel through a hand link; the
    // diagnostic window gets the client and the hand.
    if (window_factory) {
        diagnostic_dialog = window_factory->make_diagnostic_window(client, hand, this);
        spinal_comm_ctrl_dialog =
            window_factory->make_spinal_comm_window(controller, client, make_top_panel_hand_link(this));
    }
    demo_btn_default_style = kDemoDefault;
    demo_btn_running_style = kDemoRunning;
    // 4. Widgets and layout.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Comes before the signal wiring, which reads the widget pointers set here, and before the
    // handler, so that a slot it connects finds its widgets in place.
    build_widgets();
    // 5. Widget events to the panel's signals.
    connect_signals();
    // 6. The handlers connect their slots to those signals.
    handler = new TopPanelHandlers(client, od, hand, controller, manager, this, diagnostic_dialog,
                                   spinal_comm_ctrl_dialog.get(), scope_window, calib_panel, log_panel);
    // 7. The manager verifies its mode switch through the handler's manager.
    manager->callback_manager = handler->callback_manager;
    // 8. What the manager's passes find, the panel shows or acts on itself.
    connect(manager, &TopPanelManagers::connection_lost, this, guarded([this] { toggle_connection(); }));
    // There is one signal per label because the labels belong to different views: status_label to
    // the engineering view, visible_status_label to the user view. The lambdas take the panel as
    // context, so Qt drops the connections when either side goes.
    connect(manager, &TopPanelManagers::status_changed, this,
            guarded([this](const QString& text, const QString& color) { show_status(status_label, text, color); }));
    connect(
        manager, &TopPanelManagers::visible_status_changed, this,
        guarded([this](const QString& text, const QString& color) { show_status(visible_status_label, text, color); }));
    connect(manager, &TopPanelManagers::visible_status_tooltip_changed, this,
            guarded([this](const QString& text) { set_visible_status_tooltip(text); }));
}

// Qt deletes child objects in the base class's destructor, when the panel's own members are
// already destroyed, so waiting for that would be too late here. The handler goes first because it
// was given the manager.
TopPanel::~TopPanel() {
    // The handler and the manager reach the panel's members; end them first.
    delete handler;
    // Cleared before the manager is deleted: a call of device_name() in between then takes the
    // hand's name instead of reaching the deleted handler.
    handler = nullptr;
    delete manager;
    manager = nullptr;
}

// Creates one widget from its table row: texts, tooltip, look, size and first visibility, then its
// entry in widgets_. W has to fit the row's kind, which is not compared here. For "connect_btn"
// this gives a button at least 60 px wide and exactly 25 high, with the translated "connect" as
// its text.
template <class W>
W* TopPanel::make(const char* name) {
    // The name must be one of kRows, because the row is read straight away.
    const TopPanelWidgetRow* row = find_row(name);
    // Worked out at compile time: buttons and labels may grow with their text, while line edits,
    // sliders, combo boxes and groups may not.
    constexpr bool text_widget = std::is_base_of_v<QAbstractButton, W> || std::is_base_of_v<QLabel, W>;
    W* w = nullptr;
    if constexpr (text_widget) {
        if (row->width > 0) {
            w = new RowWidget<W>(row->width, std::is_base_of_v<QLabel, W>, this);
        } else {
            w = new W(this);
        }
    } else {
        w = new W(this);
    }
    w->setObjectName(QString::fromUtf8(name));
    const QString text = row_text(*row);
    // These branches have to be "if constexpr": a combo box or slider has no setText, so an
    // ordinary "if" would not compile for them.
    if constexpr (std::is_base_of_v<QAbstractButton, W> || std::is_base_of_v<QLabel, W> ||
                  std::is_base_of_v<QLineEdit, W>) {
        if (!text.isEmpty()) w->setText(text);
    }
    if constexpr (std::is_base_of_v<QGroupBox, W>) w->setTitle(text);
    if constexpr (std::is_base_of_v<QLineEdit, W>) {
        // Tests the first character, so the table marks "no placeholder" with an empty string and
        // must not hold a null pointer. The tooltip key below follows the same rule.
        if (*row->placeholder) w->setPlaceholderText(QString::fromUtf8(row->placeholder));
    }
    if constexpr (std::is_base_of_v<QLabel, W>) w->setAlignment(Qt::AlignCenter);
    // Translated once, in the language in force while the panel is built.
    if (*row->tooltip_key) w->setToolTip(language_text(row->tooltip_key));
    const QString style = look_style(row->look);
    if (!style.isEmpty()) w->setStyleSheet(style);
    if (row->width > 0) {
        // Buttons and labels get only their height fixed, as their width comes from RowWidget's
        // hint. Other widgets are pinned both ways, the speed slider for instance to 90 by 25. A
        // width of 0 leaves the size open.
        if constexpr (text_widget) {
            w->setFixedHeight(row->height);
            w->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        } else {
            w->setFixedSize(row->width, row->height);
        }
    }
    // Engineering widgets start hidden, so the panel opens with the user view and the widgets
    // common to both.
    if (row->view == View::Engineering) w->hide();
    // The layout loop in build_widgets and widget() find the widget through this entry; making the
    // same name twice would replace the first one here.
    widgets_[name] = w;
    return w;
}

// Returns null for a name that no widget was made under.
QWidget* TopPanel::widget(const std::string& name) const {
    const auto it = widgets_.find(name);
    return it == widgets_.end() ? nullptr : it->second;
}

// Makes every widget of the table, then lays them out. It runs once, from the constructor, and
// fills the public pointers that connect_signals reads next.
void TopPanel::build_widgets() {
    port_group = make<QGroupBox>("port_group");
    port_combo = make<QComboBox>("port_combo");
    // make() gives every widget the panel as parent; the combo belongs inside the group.
    port_combo->setParent(port_group);
    QFont combo_font = port_combo->font();
    combo_font.setPointSize(9);
    port_combo->setFont(combo_font);
    // As wide as the longest port listed, so that a long device path shows
    // whole (from 70 to kPortComboMaxWidth pixels; the tooltip names the
    // current port in any case).
    port_combo->setMinimumSize(70, 25);
    port_combo->setMaximumSize(kPortComboMaxWidth, 25);
    port_combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    port_combo->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Connected before the ports are added: the first item added to an empty combo box becomes the
    // current one, and its change signal then sets the tooltip as well.
    connect(port_combo, &QComboBox::currentTextChanged, this,
            guarded([this](const QString& port) { port_combo->setToolTip(port); }));
    // Wide enough for its title (bold 10 px, 8 px from the left, 3 px padding).
    QFont title_font = port_group->font();
    title_font.setPixelSize(10);
    title_font.setBold(true);
    // Left offset 8, padding 3 + 3, and 8 more on the right: a title 40 px wide gives a minimum of
    // 62. The font set up above must match the group's style sheet for this to fit.
    port_group->setMinimumWidth(QFontMetrics(title_font).horizontalAdvance(port_group->title()) + 8 + 6 + 8);
    auto* port_layout = new QHBoxLayout(port_group);
    port_layout->setContentsMargins(5, 2, 5, 2);
    port_layout->setSpacing(2);
    port_layout->addWidget(port_combo);
    // Filled by the manager's port list pass once the hub has answered.
    if (client) {
        // Without a list, or with an empty one, the combo stays empty here.
        if (const auto ports = client->ports()) {
            for (const auto& p : *ports) port_combo->addItem(QString::fromStdString(p));
        }
    }

    device_name_input = make<QLineEdit>("device_name_input");
    // The field shows the name in use (the settings' device name), not a
    // name the hub has never heard of.
    if (client && !client->device_name().empty()) {
        // Reached only for a name that is not empty; otherwise the field keeps the table's "hand".
        const QString name = QString::fromStdString(client->device_name());
        device_name_input->setText(name);
        // Puts the start of the name in view, as setText leaves the cursor at the end.
        device_name_input->setCursorPosition(0);
        // Wide enough for the whole name ("kelohand" does not fit the 50 px):
        // the field's padding, the line edit's own margins and the cursor.
        device_name_input->ensurePolished();
        // The field is polished first so that the metrics are those of the style sheet's font. A
        // name 60 px wide needs 72 and widens the field from 50; one of 38 px needs exactly 50 and
        // changes nothing.
        const int needed = device_name_input->fontMetrics().horizontalAdvance(name) + 12;
        if (needed > device_name_input->width()) device_name_input->setFixedWidth(needed);
    }
    connect_btn = make<QPushButton>("connect_btn");
    connect_btn->setEnabled(false);  // until the hub lists a port
    visible_status_label = make<QLabel>("visible_status_label");
    visible_status_label->setToolTip(QString());
    firmware_info_label = make<QLabel>("firmware_info_label");
    sn_label = make<QLabel>("sn_label");
    enable_btn = make<QPushButton>("enable_btn");
    disable_btn = make<QPushButton>("disable_btn");
    clear_fault_btn = make<QPushButton>("clear_fault_btn");
    zero_position_btn = make<QPushButton>("zero_position_btn");
    pos_mode_btn = make<QPushButton>("pos_mode_btn");
    soft_reset_btn = make<QPushButton>("soft_reset_btn");
    language_btn = make<QPushButton>("language_btn");
    demo_btn = make<QPushButton>("demo_btn");
    // setGraphicsEffect hands the effect to the button, which deletes it.
    auto* shadow = new QGraphicsDropShadowEffect(demo_btn);
    shadow->setBlurRadius(8);
    shadow->setOffset(2, 2);
    shadow->setColor(QColor(0, 0, 0, 80));
    demo_btn->setGraphicsEffect(shadow);
    demo_speed_label = make<QLabel>("demo_speed_label");
    // Replaces the centring that make() gives every label, so the caption and the speed value
    // beside the slider start at the left.
    demo_speed_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    demo_speed_slider = make<QSlider>("demo_speed_slider");
    demo_speed_slider->setOrientation(Qt::Horizontal);
    // The slider counts in tenths: 5 to 30 stands for 0.5x to 3.0x, and one step is 0.1x.
    demo_speed_slider->setRange(5, 30);
    demo_speed_slider->setTickPosition(QSlider::TicksBelow);
    demo_speed_slider->setTickInterval(5);
    demo_speed_slider->setSingleStep(1);
    demo_speed_slider->setPageStep(1);
    demo_speed_slider->setValue(10);
    demo_speed_value_label = make<QLabel>("demo_speed_value_label");
    demo_speed_value_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Called directly, because the slider's valueChanged is connected only later, in
    // connect_signals, and the starting value of 10 has already been set.
    show_demo_speed(demo_speed_slider->value());
    glove_btn = make<QPushButton>("glove_btn");
    status_label = make<QLabel>("status_label");
    scope_btn = make<QPushButton>("scope_btn");
    pdo_btn = make<QPushButton>("pdo_btn");
    glove_replay_btn = make<QPushButton>("glove_replay_btn");
    trajectory_btn = make<QPushButton>("trajectory_btn");
    calib_btn = make<QPushButton>("calib_btn");
    diagnostic_btn = make<QPushButton>("diagnostic_btn");
    spinal_comm_ctrl_btn = make<QPushButton>("spinal_comm_ctrl_btn");
    sn_panel_btn = make<QPushButton>("sn_panel_btn");
    factory_reset_btn = make<QPushButton>("factory_reset_btn");
    object_index_input = make<QLineEdit>("object_index_input");
    object_index_label = make<QLabel>("object_index_label");
    object_value_input = make<QLineEdit>("object_value_input");
    iq_limit_label = make<QLabel>("iq_limit_label");
    iq_limit_input = make<QLineEdit>("iq_limit_input");
    iq_limit_btn = make<QPushButton>("iq_limit_btn");
    help_btn = make<QPushButton>("help_btn");
    invisible_btn = make<QPushButton>("invisible_btn");

    // Left-aligned, in the rows' order; a window too narrow for the whole row
    // (English texts) continues it on a second line rather than cut texts.
    auto* layout = new TopRowLayout(this, 3);
    layout->setContentsMargins(2, 1, 2, 1);
    // The table's order is the order on screen. Hidden engineering widgets are added too, so they
    // have their place when they are shown.
    for (const auto& row : widget_rows()) {
        if (row.kind == Kind::Combo) continue;  // inside the port group
        // at() throws for a row that has no widget, so a new row in kRows needs its make() call
        // above.
        layout->addWidget(widgets_.at(row.name));
    }
}

void TopPanel::show_demo_speed(int value) {
    // Dividing by 10.0 keeps the tenths: 15 gives "1.5x", where a division by 10 would give 1.
    set_text_if_changed(demo_speed_value_label, QString::number(value / 10.0, 'f', 1) + "x");
}

// Wires the widgets once they exist. The connect and PDO buttons go through methods of the panel,
// since their captions change with each press; the other buttons and the line edits go straight
// out as signals.
void TopPanel::connect_signals() {
    connect(connect_btn, &QPushButton::clicked, this, guarded([this] { toggle_connection(); }));
    connect(pdo_btn, &QPushButton::clicked, this, guarded([this] { on_pdo_enable(); }));
    // Pairs each button with the address of the signal it sends out. A new button that only
    // forwards its click needs one more line here.
    const std::pair<QPushButton*, void (TopPanel::*)()> clicks[] = {
        {scope_btn, &TopPanel::scope_triggered},
        {diagnostic_btn, &TopPanel::diagnostic_triggered},
        {enable_btn, &TopPanel::enable_triggered},
        {disable_btn, &TopPanel::disable_triggered},
        {clear_fault_btn, &TopPanel::clear_fault_triggered},
        {zero_position_btn, &TopPanel::zero_position_triggered},
        {pos_mode_btn, &TopPanel::pos_mode_triggered},
        {soft_reset_btn, &TopPanel::soft_reset_triggered},
        {language_btn, &TopPanel::language_triggered},
        {help_btn, &TopPanel::help_triggered},
        {factory_reset_btn, &TopPanel::factory_reset_triggered},
        {glove_replay_btn, &TopPanel::glove_replay_triggered},
        {trajectory_btn, &TopPanel::trajectory_triggered},
        {calib_btn, &TopPanel::calib_triggered},
        {spinal_comm_ctrl_btn, &TopPanel::spinal_comm_ctrl_triggered},
        {invisible_btn, &TopPanel::invisible_btn_triggered},
        {demo_btn, &TopPanel::demo_triggered},
        {glove_btn, &TopPanel::glove_triggered},
        {sn_panel_btn, &TopPanel::sn_panel_triggered},
    };
    for (const auto& [button, signal] : clicks) {
        // The signal's address is copied into the lambda, because the array is local and gone by
        // the time of a click.
        connect(button, &QPushButton::clicked, this, [this, signal = signal] { (this->*signal)(); });
    }
    const std::pair<QLineEdit*, void (TopPanel::*)(const QString&)> returns[] = {
        {device_name_input, &TopPanel::device_name_triggered},
        {object_index_input, &TopPanel::object_index_triggered},
        {object_value_input, &TopPanel::object_value_triggered},
    };
    for (const auto& [edit, signal] : returns) {
        // Sends the text on Enter only, not while it is typed, and reads it at that moment. The
        // text goes out as entered, without being parsed here.
        connect(edit, &QLineEdit::returnPressed, this,
                [this, edit = edit, signal = signal] { (this->*signal)(edit->text()); });
    }
    // The current limit is sent by its button and not by Enter, again as the raw text of its
    // field.
    connect(iq_limit_btn, &QPushButton::clicked, this, [this] { emit iq_limit_triggered(iq_limit_input->text()); });
    connect(demo_speed_slider, &QSlider::valueChanged, this, guarded([this](int value) { show_demo_speed(value); }));
}

// Asks the handler once there is one. While the panel is being built or torn down the hand's name
// stands in, and without a hand the result is empty. The callback contract gets its device name
// here too.
std::string TopPanel::device_name() const {
    if (handler) return handler->device_name();
    return hand ? hand->dev_name() : std::string();
}

// The button's caption is the state: "connect" in the current language means not connected, and
// any other text counts as connected. It runs for a click and also when the manager reports a lost
// connection, where a button showing "disconnect" goes back to "connect" and false is sent.
void TopPanel::toggle_connection() {
    if (connect_btn->text() == language_text("connect")) {
        connect_btn->setText(language_text("disconnect"));
        set_style_if_changed(connect_btn, disconnect_button_style());
        // Sent after caption and colour have changed, so a slot that looks at the button already
        // sees the new state.
        emit connection_changed(port_combo->currentText(), true);
    } else {
        connect_btn->setText(language_text("connect"));
        set_style_if_changed(connect_btn, connect_button_style());
        emit connection_changed(port_combo->currentText(), false);
    }
}

// The caption steps from "PDO" to "enable", then back and forth between "disable" and "enable";
// any other caption stays. These are fixed words and not language keys, so the comparison does not
// depend on the language.
void TopPanel::on_pdo_enable() {
    const QString caption = pdo_btn->text();
    // The caption is read before the signal and changed after it, so slots receive the word that
    // was on the button when it was pressed: the first click sends "PDO".
    emit pdo_triggered(caption);
    if (caption == QLatin1String("PDO") || caption == QLatin1String("disable")) {
        pdo_btn->setText(QStringLiteral("enable"));
    } else if (caption == QLatin1String("enable")) {
        pdo_btn->setText(QStringLiteral("disable"));
    }
}

void TopPanel::set_visible_status_tooltip(const QString& text) { set_tooltip_if_changed(visible_status_label, text); }

// Shared by both status labels. The text and the colour come together from the manager, and a null
// label is ignored.
void TopPanel::show_status(QLabel* label, const QString& text, const QString& color) {
    if (!label) return;
    set_text_if_changed(label, text);
    set_style_if_changed(label, value_label_style(color));
}
