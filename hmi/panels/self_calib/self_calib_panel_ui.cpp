/*
 * Lays out the finger buttons, the two text areas and the action buttons, and turns what the user
 * does into signals. Control flows outward through those signals to the handler object, and text
 * flows back through the setters, which touch a widget mostly when its content differs because the
 * refresh calls them many times a second. The chosen finger is the state kept here. Escape, the
 * window's close button and close_panel() all end in closeEvent, which halts the refresh.
 */
#include "panels/self_calib/self_calib_panel_ui.h"

#include <QButtonGroup>
#include <QClipboard>
#include <QCloseEvent>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QShowEvent>
#include <QSplitter>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "driver/hand_shape.h"
#include "driver/object_dictionary_adapter.h"
#include "driver/socket_client.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/slots/panel_log.h"
#include "panels/common/widgets/screen_fit.h"
#include "panels/common/slots/slot_guard.h"
#include "panels/common/widgets/window_style.h"
#include "panels/self_calib/self_calib_panel_handlers.h"
#include "panels/self_calib/self_calib_panel_managers.h"

namespace {

// Within this many scroll steps of the bottom counts as "at the bottom".
constexpr int kFollowEndSlack = 10;

}  // namespace

// The order matters: the manager and the handler receive this window and use its widgets and
// signals, so build_widgets() has to run before either is created, and the handler also needs the
// finished manager.
SelfCalibPanelUI::SelfCalibPanelUI(std::shared_ptr<SocketClient> client_, std::shared_ptr<Hand> hand_, QWidget* parent)
    : QMainWindow(parent), client(std::move(client_)), hand(std::move(hand_)) {
    // Without a client, or with a client that has no dictionary, od_adapter stays null, so users
    // of the member must check it.
    if (client && client->od()) od_adapter = ObjectDictionaryAdapter::get(client->od());
    set_fusion_style(this);
    build_widgets();
    manager = new SelfCalibPanelManagers(this, client, hand);
    handler = new SelfCalibPanelHandlers(this, manager, client, hand);
    // Works on the central widget, which exists only after build_widgets() has set it.
    scroll_central_widget(this);
}

SelfCalibPanelUI::~SelfCalibPanelUI() = default;

void SelfCalibPanelUI::open_window() { show(); }

// The null test covers a call made before the constructor has created the manager.
void SelfCalibPanelUI::stop_refresh() {
    if (manager) manager->stop_auto_refresh();
}

void SelfCalibPanelUI::build_widgets() {
    setWindowTitle(QStringLiteral("Calib Panel"));
    setFixedSize(1000, 600);
    // Window flags are changed here, before the first show, because changing them on a visible
    // window hides it.
    setWindowFlag(Qt::WindowMaximizeButtonHint, false);
    setWindowFlag(Qt::WindowCloseButtonHint, true);

    auto* central = new QWidget(this);
    setCentralWidget(central);
    auto* row = new QHBoxLayout(central);

    auto* finger_group = new QGroupBox(language_text("select_finger"), central);
    finger_group->setFixedWidth(200);
    auto* finger_layout = new QVBoxLayout(finger_group);
    finger_button_group = new QButtonGroup(this);
    finger_button_group->setExclusive(true);
    // Finger numbers start at 1 and serve both as button ids and in the keys: f = 2 gives id 2 and
    // the key "F2", which is also the text on the button and the value that finger_selected
    // carries.
    for (int f = 1; f <= GlobalConfig::FINGER_PER_HAND; ++f) {
        const std::string key = fmt::format("F{}", f);
        auto* button = new QPushButton(QString::fromStdString(key), finger_group);
        button->setCheckable(true);
        finger_button_group->addButton(button, f);
        finger_layout->addWidget(button);
        finger_buttons[key] = button;
        // toggled, not clicked: the keyboard and an accessibility "Toggle"
        // check a button too. In the exclusive group a finger is selected
        // when its button becomes checked.
        connect(button, &QPushButton::toggled, this, guarded([this, key](bool checked) {
                    // Switching from F1 to F3 fires this twice, once for F1 with false and once
                    // for F3 with true; only the second may select, or the finger being left would
                    // be announced as well.
                    if (!checked) return;
                    // Stored before the signal goes out, so a slot that calls
                    // get_selected_finger() already sees the new finger.
                    selected_finger = key;
                    selected_finger_label->setText(QStringLiteral("Selected: ") + QString::fromStdString(key));
                    emit finger_selected(QString::fromStdString(key));
                }));
    }
    finger_layout->addStretch();
    row->addWidget(finger_group);

    auto* info_group = new QGroupBox(language_text("calibration_info"), central);
    auto* info_layout = new QVBoxLayout(info_group);

    auto* top_row = new QHBoxLayout();
    selected_finger_label = new QLabel(QStringLiteral("Selected: None"), info_group);
    selected_finger_label->setStyleSheet(QStringLiteral("font-size: 12px; font-weight: bold; color: blue;"));
    top_row->addWidget(selected_finger_label);
    top_row->addStretch();
    auto_calib_btn = new QPushButton(start_text(), info_group);
    auto_calib_btn->setStyleSheet(
        QStringLiteral("QPushButton { background-color: #4CAF50; color: white; font-weight: bold; }"));
    top_row->addWidget(auto_calib_btn);
    progress_bar = new QProgressBar(info_group);
    progress_bar->setRange(0, 100);
    progress_bar->setValue(0);
    progress_bar->setVisible(true);
    progress_bar->setMaximumSize(100, 18);
    progress_bar->setAlignment(Qt::AlignCenter);
    progress_bar->setStyleSheet(QStringLiteral(
        "QProgressBar { border: 1px solid #ccc; border-radius: 3px; text-align: center; font-weight: bold;"
        " font-size: 10px; background-color: #f0f0f0; }"
        "QProgressBar::chunk { background-color: #4CAF50; border-radius: 2px; }"));
    top_row->addWidget(progress_bar);
    info_layout->addLayout(top_row);

    calib_splitter = new QSplitter(Qt::Horizontal, info_group);
    QFont mono(QStringLiteral("Consolas"), 9);
    // Where the named font is not installed, the hint makes Qt pick another fixed-width one.
    mono.setStyleHint(QFont::Monospace);
    calib_text_left = new QTextEdit(calib_splitter);
    calib_text_left->setReadOnly(true);
    calib_text_left->setFont(mono);
    calib_text_left->setPlaceholderText(QStringLiteral("Left calib info will be shown here..."));
    calib_text_right = new QTextEdit(calib_splitter);
    calib_text_right->setReadOnly(true);
    calib_text_right->setFont(mono);
    calib_text_right->setPlaceholderText(QStringLiteral("Right calib info will be shown here..."));
    calib_splitter->addWidget(calib_text_left);
    calib_splitter->addWidget(calib_text_right);
    // Equal numbers share the available width in halves; the splitter scales them to the space it
    // really has.
    calib_splitter->setSizes({400, 400});
    info_layout->addWidget(calib_splitter);

    auto* bottom_row = new QHBoxLayout();
    bottom_row->addStretch();
    clear_btn = new QPushButton(QStringLiteral("Clear"), info_group);
    copy_btn = new QPushButton(QStringLiteral("Copy"), info_group);
    close_btn = new QPushButton(QStringLiteral("Close"), info_group);
    bottom_row->addWidget(clear_btn);
    bottom_row->addWidget(copy_btn);
    bottom_row->addWidget(close_btn);
    info_layout->addLayout(bottom_row);
    row->addWidget(info_group);

    connect(auto_calib_btn, &QPushButton::clicked, this, guarded([this] { emit auto_calib_requested(); }));
    connect(clear_btn, &QPushButton::clicked, this, guarded([this] { emit clear_requested(); }));
    connect(copy_btn, &QPushButton::clicked, this, guarded([this] { emit copy_requested(); }));
    connect(close_btn, &QPushButton::clicked, this, guarded([this] { emit close_requested(); }));
}

// An empty style sheet restores the default text colour. The comparison matters because setting a
// style sheet makes Qt restyle the widget even when nothing changed, which would be costly at the
// refresh rate.
void SelfCalibPanelUI::set_calib_live(bool live) {
    const QString style = live ? QString() : QStringLiteral("QTextEdit { color: #666; }");
    for (QTextEdit* edit : {calib_text_left, calib_text_right})
        if (edit->styleSheet() != style) edit->setStyleSheet(style);
}

// Any side other than exactly "right" means the left area, including an empty or misspelt one.
QTextEdit* SelfCalibPanelUI::area(const QString& side) const {
    return side == QStringLiteral("right") ? calib_text_right : calib_text_left;
}

void SelfCalibPanelUI::set_calib_content(const QString& text, const QString& side) {
    QTextEdit* edit = area(side);
    // Besides saving work, this keeps the user's selection and cursor, which replacing the text
    // would drop at each refresh pass.
    if (edit->toPlainText() == text) return;
    QScrollBar* bar = edit->verticalScrollBar();
    // Read before the text is replaced, since setPlainText can move the scroll bar.
    const int before = bar->value();
    edit->setPlainText(text);
    if (before >= bar->maximum() - kFollowEndSlack)
        bar->setValue(bar->maximum());
    else
        bar->setValue(before);
}

void SelfCalibPanelUI::add_calib_info(const QString& text, const QString& side) {
    QTextEdit* edit = area(side);
    QScrollBar* bar = edit->verticalScrollBar();
    // Measured before the text grows. With a maximum of 100, a position of 92 counts as the end
    // (92 >= 90) and 85 does not; an area too short to scroll has maximum 0 and always counts.
    const bool at_end = bar->value() >= bar->maximum() - kFollowEndSlack;
    const QString old = edit->toPlainText();
    edit->setPlainText(old.isEmpty() ? text : old + "\n" + text);
    bar->setValue(at_end ? bar->maximum() : std::min(bar->value(), bar->maximum()));
}

// Empty areas show their placeholder texts again. While the refresh is on, its next pass can fill
// them anew.
void SelfCalibPanelUI::clear_content() {
    calib_text_left->clear();
    calib_text_right->clear();
}

void SelfCalibPanelUI::copy_content() {
    calib_text_left->selectAll();
    // The clipboard gets the area's full plain text whatever the user had selected.
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(calib_text_left->toPlainText());
    QTextCursor cursor = calib_text_left->textCursor();
    // Moving without keeping the anchor drops the selection made above and leaves the cursor at
    // the end.
    cursor.movePosition(QTextCursor::End);
    calib_text_left->setTextCursor(cursor);
}

// The static string lives until the program ends, so the returned reference stays valid for
// callers that keep it.
const QString& SelfCalibPanelUI::start_text() {
    static const QString text = QStringLiteral("start auto calib");
    return text;
}

void SelfCalibPanelUI::set_auto_calib_button_text(const QString& text) {
    if (auto_calib_btn->text() != text) auto_calib_btn->setText(text);
}

void SelfCalibPanelUI::set_auto_calib_button_enabled(bool enabled) { auto_calib_btn->setEnabled(enabled); }

// The bar's range is 0 to 100, and QProgressBar ignores a value outside it: 120 leaves the
// previous progress standing.
void SelfCalibPanelUI::set_progress_text(int value) { progress_bar->setValue(value); }

void SelfCalibPanelUI::close_panel() { close(); }

// A main window, unlike a dialog, does not close on Escape by itself. Other keys go on to the base
// class.
void SelfCalibPanelUI::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

void SelfCalibPanelUI::showEvent(QShowEvent* event) {
    run_guarded([this] { fit_into_screen(this); });
    QMainWindow::showEvent(event);
    // Brings the texts up to date at once instead of at the next timer tick; the pass does nothing
    // while the refresh is off. Show events also arrive when a minimised window is restored, so
    // this can run many times.
    run_guarded([this] { manager->refresh_calib_data(); });
}

void SelfCalibPanelUI::closeEvent(QCloseEvent* event) {
    try {
        // Closing only hides the window and the manager lives on, so without these two steps the
        // timer would keep firing for a window nobody sees.
        manager->calib_enable = false;
        manager->refresh_timer->stop();
    } catch (const std::exception& e) {
        log_error(fmt::format("Close calib panel error: {}", e.what()));
    }
    // Reached after a caught exception too, so an error while stopping the refresh cannot keep the
    // window open.
    event->accept();
}
