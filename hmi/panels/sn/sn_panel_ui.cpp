/*
 * Lays the dialog out as three boxes, for the current number, the input and the log, and leaves
 * all work with the device to the listeners of its signals. A click on read or write goes out as a
 * signal, and the outcome comes back through set_sn_display, add_log and the two enable setters.
 * The close button and close_window both end in closeEvent, which announces the closing before it
 * accepts it.
 */
#include "panels/sn/sn_panel_ui.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

#include "panels/common/widgets/screen_fit.h"
#include "panels/common/slots/slot_guard.h"

SNPanelUI::SNPanelUI(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("SN Management"));
    setMinimumSize(500, 450);
    resize(550, 500);
    setModal(false);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    layout->setContentsMargins(15, 15, 15, 15);

    auto* current = new QGroupBox(QStringLiteral("Current SN"), this);
    auto* current_row = new QHBoxLayout(current);
    sn_label = new QLabel(QStringLiteral("--"), current);
    QFont sn_font(QStringLiteral("Consolas"), 14, QFont::Bold);
    // Where Consolas is not installed, the hint has Qt choose another fixed-width font.
    sn_font.setStyleHint(QFont::Monospace);
    sn_label->setFont(sn_font);
    sn_label->setStyleSheet(QStringLiteral("QLabel { color: #2196F3; padding: 5px; }"));
    // The label shows text read from the device. By default a QLabel guesses whether a text is
    // rich text and could take characters of it as markup.
    sn_label->setTextFormat(Qt::PlainText);
    sn_label->setAlignment(Qt::AlignCenter);
    sn_label->setMinimumHeight(40);
    current_row->addWidget(sn_label, 1);
    read_btn = new QPushButton(QStringLiteral("Read SN"), current);
    read_btn->setFixedSize(80, 35);
    current_row->addWidget(read_btn);
    layout->addWidget(current);

    auto* write = new QGroupBox(QStringLiteral("Write SN"), this);
    auto* write_column = new QVBoxLayout(write);
    auto* input_row = new QHBoxLayout();
    sn_input = new QLineEdit(write);
    sn_input->setPlaceholderText(QStringLiteral("XXXXXX.YYMMDD.NNN"));
    // The length of the form: 6 letters, a dot, 6 digits, a dot and 3 digits make 17. The field
    // limits only the length; the letters, digits and dots are checked by write_sn.
    sn_input->setMaxLength(17);
    sn_input->setMinimumHeight(35);
    QFont input_font(QStringLiteral("Consolas"), 11);
    input_font.setStyleHint(QFont::Monospace);
    sn_input->setFont(input_font);
    input_row->addWidget(sn_input, 1);
    write_btn = new QPushButton(QStringLiteral("Write SN"), write);
    write_btn->setFixedSize(80, 35);
    write_btn->setStyleSheet(
        QStringLiteral("QPushButton { background-color: #4CAF50; color: white; font-weight: bold; }"
                       "QPushButton:hover { background-color: #45a049; }"
                       "QPushButton:disabled { background-color: #cccccc; }"));
    input_row->addWidget(write_btn);
    write_column->addLayout(input_row);
    warning_label =
        new QLabel(QStringLiteral("Warning: Writing SN will cause device to restart automatically."), write);
    warning_label->setWordWrap(true);
    warning_label->setStyleSheet(QStringLiteral("QLabel { color: #FF9800; font-size: 11px; }"));
    write_column->addWidget(warning_label);
    layout->addWidget(write);

    auto* log_group = new QGroupBox(QStringLiteral("Operation Log"), this);
    auto* log_column = new QVBoxLayout(log_group);
    log_text = new QTextEdit(log_group);
    log_text->setReadOnly(true);
    QFont log_font(QStringLiteral("Consolas"), 10);
    log_font.setStyleHint(QFont::Monospace);
    log_text->setFont(log_font);
    log_text->setMinimumHeight(200);
    log_text->setStyleSheet(
        QStringLiteral("QTextEdit { background-color: #1e1e1e; color: #d4d4d4; border: 1px solid #3c3c3c; }"));
    log_column->addWidget(log_text);
    // The log is the only box with a stretch, so height gained by enlarging the window goes to it.
    layout->addWidget(log_group, 1);

    auto* bottom = new QHBoxLayout();
    bottom->addStretch();
    close_btn = new QPushButton(QStringLiteral("Close"), this);
    close_btn->setFixedSize(80, 30);
    bottom->addWidget(close_btn);
    layout->addLayout(bottom);

    connect(read_btn, &QPushButton::clicked, this, [this] { emit sn_read_triggered(); });
    connect(write_btn, &QPushButton::clicked, this, [this] { emit sn_write_triggered(); });
    connect(close_btn, &QPushButton::clicked, this, &QWidget::close);
}

// Writes through a cursor of its own on the document, not the view's cursor, so a read-only log
// can still be appended to and the user's caret is not used for it.
void SNPanelUI::add_log(const QString& message) {
    // As plain text: a message may carry characters that rich text would read.
    QTextCursor cursor(log_text->document());
    cursor.movePosition(QTextCursor::End);
    // A new block is started only when there is text already; otherwise the first message would
    // stand below an empty line.
    if (!log_text->document()->isEmpty()) cursor.insertBlock();
    cursor.insertText(message);
    log_text->verticalScrollBar()->setValue(log_text->verticalScrollBar()->maximum());
}

void SNPanelUI::clear_log() { log_text->clear(); }

void SNPanelUI::set_sn_display(const QString& text) { sn_label->setText(text); }

void SNPanelUI::set_write_enabled(bool enabled) { write_btn->setEnabled(enabled); }

void SNPanelUI::set_read_enabled(bool enabled) { read_btn->setEnabled(enabled); }

void SNPanelUI::bring_to_front() {
    raise();
    activateWindow();
}

QString SNPanelUI::get_sn_input() const { return sn_input->text().trimmed(); }

// Fitted at each show and not once in the constructor, so a window opened again is measured
// against the screen as it is then.
void SNPanelUI::showEvent(QShowEvent* event) {
    run_guarded([this] { fit_into_screen(this); });
    QDialog::showEvent(event);
}

// The signal goes out before the event is accepted, so directly connected listeners run while the
// window is still open. Nothing here sets WA_DeleteOnClose, so closing only hides the dialog, and
// its log and number are still there when it is shown again.
void SNPanelUI::closeEvent(QCloseEvent* event) {
    emit close_requested();
    event->accept();
}
