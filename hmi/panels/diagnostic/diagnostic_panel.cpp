/*
 * Builds the diagnostics window's widgets and turns the operator's actions into signals. Apart
 * from closing, an action travels from a button through one of the window's signals to the
 * handler, which drives the manager or calls back into the window; the manager hands each rendered
 * text back through set_diagnostic_content. Manager and handler are created as children of the
 * window, after the widgets they reach into. The connection's start and stop act on the read timer
 * alone, while showing and closing act on the rendering and on the flag that lets reads through.
 */
#include "panels/diagnostic/diagnostic_panel.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "driver/hand_shape.h"
#include "panels/common/widgets/screen_fit.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/widgets/text_areas.h"
#include "panels/diagnostic/diagnostic_panel_handlers.h"
#include "panels/diagnostic/diagnostic_panel_managers.h"

namespace {

// The window's language texts, one row per widget: the widget's key and
// the language key of its text.
constexpr WidgetText kTextRows[] = {
    {"window_title", "diagnostic_panel"},
    {"finger_group", "select_finger"},
    {"info_group", "diagnostic_info"},
    {"current_finger_label", "current_selected"},
    {"refresh_label", "refresh_frequency"},
    {"auto_refresh_btn", "start_auto_refresh"},
    {"diagnostic_text", "diagnostic_info_placeholder"},
    {"refresh_btn", "refresh_btn"},
    {"clear_btn", "clear_btn"},
    {"copy_btn", "copy_btn"},
    {"close_btn", "close_btn"},
};

QString row_text(const char* widget) { return widget_text(kTextRows, widget); }

}  // namespace

DiagnosticPanel::DiagnosticPanel(std::shared_ptr<SocketClient> client_, std::shared_ptr<Hand> hand_, QWidget* parent)
    : PanelWindow(parent, {.title = row_text("window_title"),
                           .size = {1000, 600},
                           .sizing = Sizing::Fixed,
                           .flags = Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                    Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint,
                           .escape_closes = true}),
      client(std::move(client_)),
      hand(std::move(hand_)) {
    // The order matters: the manager takes its read interval from this window, and the handler's
    // constructor renders the readout at once, so the text widget and the manager must exist by
    // then.
    build_widgets();
    manager = new DiagnosticPanelManagers(this, client, hand);
    handler = new DiagnosticPanelHandlers(this, manager, client, hand);
    scroll_central_widget(this);
}

DiagnosticPanel::~DiagnosticPanel() = default;

void DiagnosticPanel::start_refresh() {
    // Starting the timer does not by itself send reads: each pass returns at once until
    // diagnostic_enable is set by the handshake or the auto-refresh button.
    if (manager) manager->diagnostic_timer->start();
}

void DiagnosticPanel::stop_refresh() {
    if (manager) manager->diagnostic_timer->stop();
}

void DiagnosticPanel::build_widgets() {
    auto* central = new QWidget(this);
    setCentralWidget(central);
    auto* row = new QHBoxLayout(central);

    auto* finger_group = new QGroupBox(row_text("finger_group"), central);
    finger_group->setFixedWidth(150);
    auto* finger_column = new QVBoxLayout(finger_group);
    for (int f = 1; f <= GlobalConfig::FINGER_PER_HAND; ++f) {
        const QString key = QStringLiteral("F%1").arg(f);
        auto* button = new QPushButton(key, finger_group);
        button->setCheckable(true);
        // F1 starts checked to match current_finger's initial value; as the toggled signal is
        // connected further down, this sends no selection.
        button->setChecked(f == 1);
        finger_buttons[key] = button;
        finger_column->addWidget(button);
        // toggled, not clicked: a click, the keyboard and an accessibility
        // "Toggle" all change the check state, and the handler sets the
        // states back without signals. Unchecking the selected finger is
        // selecting it again (the handler checks it again).
        connect(button, &QPushButton::toggled, this, [this, key] { emit finger_selected(key); });
    }
    finger_column->addStretch();
    row->addWidget(finger_group);

    auto* info_group = new QGroupBox(row_text("info_group"), central);
    auto* info = new QVBoxLayout(info_group);
    auto* controls = new QHBoxLayout();
    current_finger_label = new QLabel(row_text("current_finger_label") + ": " + current_finger, info_group);
    current_finger_label->setStyleSheet(QStringLiteral("QLabel { font-size: 12px; font-weight: bold; color: blue; }"));
    controls->addWidget(current_finger_label);
    controls->addStretch();
    // The rate shown is that of the read pass, not of the render pass: 1000.0 / 250 ms gives
    // "4.0Hz".
    refresh_label =
        new QLabel(row_text("refresh_label") + ":" + QString::number(1000.0 / diagnostic_timer_interval, 'f', 1) + "Hz",
                   info_group);
    controls->addWidget(refresh_label);
    auto_refresh_btn = new QPushButton(row_text("auto_refresh_btn"), info_group);
    auto_refresh_btn->setCheckable(true);
    controls->addWidget(auto_refresh_btn);
    info->addLayout(controls);

    diagnostic_text = new QPlainTextEdit(info_group);
    diagnostic_text->setReadOnly(true);
    QFont mono(QStringLiteral("Consolas"), 9);
    // Where Consolas is not installed, the hint makes Qt look for another fixed-width font.
    mono.setStyleHint(QFont::Monospace);
    diagnostic_text->setFont(mono);
    diagnostic_text->setPlaceholderText(row_text("diagnostic_text"));
    info->addWidget(diagnostic_text, 1);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    refresh_btn = new QPushButton(row_text("refresh_btn"), info_group);
    clear_btn = new QPushButton(row_text("clear_btn"), info_group);
    copy_btn = new QPushButton(row_text("copy_btn"), info_group);
    close_btn = new QPushButton(row_text("close_btn"), info_group);
    for (QPushButton* b : {refresh_btn, clear_btn, copy_btn, close_btn}) buttons->addWidget(b);
    info->addLayout(buttons);
    row->addWidget(info_group, 1);

    connect(auto_refresh_btn, &QPushButton::toggled, this,
            [this](bool checked) { emit auto_refresh_toggled(checked); });
    connect(refresh_btn, &QPushButton::clicked, this, [this] { emit refresh_requested(); });
    connect(clear_btn, &QPushButton::clicked, this, [this] { emit clear_requested(); });
    connect(copy_btn, &QPushButton::clicked, this, [this] { emit copy_requested(); });
    connect(close_btn, &QPushButton::clicked, this, &QWidget::close);
}

void DiagnosticPanel::set_diagnostic_content(const QString& text) {
    QScrollBar* bar = diagnostic_text->verticalScrollBar();
    // Replacing the text resets the view, so the position is taken first. With a maximum of 100, a
    // reader at 90 or beyond counts as being at the end and one at 89 does not.
    const int old = bar->value();
    // A readout that could not scroll yet (the first one) opens at its top.
    const bool at_end = bar->maximum() > 0 && old >= bar->maximum() - 10;
    diagnostic_text->setPlainText(text);
    if (at_end) {
        // The maximum is read again here because the new text may have changed it.
        bar->setValue(bar->maximum());
    } else {
        // If the new text is shorter, the scroll bar limits the old position to its new range.
        bar->setValue(old);
    }
}

void DiagnosticPanel::clear_content() { diagnostic_text->clear(); }

void DiagnosticPanel::copy_content() { copy_whole_text(diagnostic_text); }

// Renders what the dictionary holds at this moment; it sends no read request.
void DiagnosticPanel::on_shown() { manager->refresh_diagnostic_data(); }

void DiagnosticPanel::on_closed() {
    // With the flag down, the read passes return at once even while the connection keeps
    // diagnostic_timer running; that timer is left to start_refresh and stop_refresh.
    manager->diagnostic_enable = false;
    manager->refresh_timer->stop();
}
