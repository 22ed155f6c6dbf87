/*
 * Shows log text in two read-only areas and lets the user copy, clear or export it from a
 * right-click menu. Appended text for either area runs through one helper that writes at the
 * document's end and scrolls there. Titles and menu texts come from two tables of language keys: a
 * language switch runs the title table again, while a menu is built afresh for each right click
 * and so takes the language of that moment. Copying and clearing act directly on the areas, but an
 * export is just announced by a signal.
 */
#include "panels/log/log_panel.h"

#include <QColor>
#include <QFont>
#include <QHBoxLayout>
#include <QScrollBar>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QVBoxLayout>

#include "panels/common/text/language_rows.h"
#include "panels/common/slots/slot_guard.h"
#include "panels/common/widgets/widget_updates.h"
#include "panels/common/widgets/window_style.h"

namespace {

// The panel's texts by language key: the two group titles.
struct TitleRow {
    QGroupBox* LogPanel::*group;
    const char* key;
};
// Pointers to members let this constant table name fields of a panel that does not exist yet;
// retranslate_ui applies them to its own object.
constexpr TitleRow kTitleRows[] = {
    {&LogPanel::realtime_group, "realtime_log"},
    {&LogPanel::operation_group, "operation_log"},
};

// The entries of each area's menu, in order.
enum class MenuAction { Copy, Export, Clear, ClearAll };
// Each entry carries one key per area, because copy and clear are worded for the clicked area.
// Where the two keys are equal, the action does not depend on which area was clicked.
struct MenuRow {
    MenuAction action;
    const char* realtime_key;
    const char* operation_key;
};
constexpr MenuRow kMenuRows[] = {
    {MenuAction::Copy, "copy_realtime", "copy_operation"},
    {MenuAction::Export, "export_log", "export_log"},
    {MenuAction::Clear, "clear_realtime", "clear_operation"},
    {MenuAction::ClearAll, "clear_all", "clear_all"},
};

// Returns the area without a parent; adding it to a group's layout gives it one, and with that an
// owner.
QTextEdit* make_area(const QString& placeholder, const char* background, const char* border) {
    auto* area = new QTextEdit();
    area->setFont(QFont(QStringLiteral("Consolas"), 9));
    area->setReadOnly(true);
    area->setPlaceholderText(placeholder);
    // With this policy Qt opens no standard edit menu and emits customContextMenuRequested
    // instead, which the constructor connects to the panel's own menu.
    area->setContextMenuPolicy(Qt::CustomContextMenu);
    // The document itself enforces the limit: once it holds 5000 blocks, each new block pushes out
    // the first. Setting a limit also turns off the document's undo history.
    area->document()->setMaximumBlockCount(LogPanel::kMaxLines);
    area->setStyleSheet(QStringLiteral("QTextEdit { background-color: %1; border: 1px solid %2; border-radius: 4px; "
                                       "padding: 8px; color: #000000; }")
                            .arg(QLatin1String(background), QLatin1String(border)));
    return area;
}

}  // namespace

LogPanel::LogPanel(QWidget* parent) : QWidget(parent) {
    auto* main_layout = new QVBoxLayout(this);
    main_layout->setSpacing(5);
    main_layout->setContentsMargins(5, 5, 5, 5);
    auto* frame = new QGroupBox(this);
    auto* areas = new QHBoxLayout(frame);
    main_layout->addWidget(frame);

    realtime_group = new QGroupBox(frame);
    realtime_text = make_area(QStringLiteral("system log will be shown here..."), "#f8f9fa", "#dee2e6");
    (new QVBoxLayout(realtime_group))->addWidget(realtime_text);
    operation_group = new QGroupBox(frame);
    operation_text = make_area(QStringLiteral("operation log will be shown here..."), "#fff3cd", "#ffeaa7");
    (new QVBoxLayout(operation_group))->addWidget(operation_text);
    // Equal stretch factors share the width evenly between the two groups.
    areas->addWidget(realtime_group, 1);
    areas->addWidget(operation_group, 1);
    // Must come after both groups are created, since it sets their titles through the member
    // pointers.
    retranslate_ui();

    connect(realtime_text, &QTextEdit::customContextMenuRequested, this,
            guarded([this](const QPoint& pos) { show_context_menu(realtime_text, true, pos); }));
    connect(operation_text, &QTextEdit::customContextMenuRequested, this,
            guarded([this](const QPoint& pos) { show_context_menu(operation_text, false, pos); }));

    set_fusion_style(this);
}

void LogPanel::retranslate_ui() {
    for (const TitleRow& row : kTitleRows) (this->*row.group)->setTitle(language_text(row.key));
}

void LogPanel::show_engineering_view(bool engineering) { set_shown_if_changed(this, !engineering); }

// The menu is a child of the panel, so it goes with the panel at the latest if the caller does not
// delete it earlier.
QMenu* LogPanel::create_context_menu(bool realtime) {
    auto* menu = new QMenu(this);
    for (const MenuRow& row : kMenuRows) {
        QAction* action = menu->addAction(language_text(realtime ? row.realtime_key : row.operation_key));
        switch (row.action) {
            case MenuAction::Copy:
                // `realtime` is captured by value because the slot runs after this method has
                // returned.
                connect(action, &QAction::triggered, this,
                        guarded([this, realtime] { realtime ? copy_realtime_content() : copy_operation_content(); }));
                break;
            case MenuAction::Export:
                connect(action, &QAction::triggered, this, guarded([this] { emit export_all_requested(); }));
                break;
            case MenuAction::Clear:
                connect(action, &QAction::triggered, this,
                        guarded([this, realtime] { realtime ? clear_realtime_content() : clear_operation_content(); }));
                break;
            case MenuAction::ClearAll:
                connect(action, &QAction::triggered, this, guarded([this] { clear_all_content(); }));
                break;
        }
    }
    return menu;
}

void LogPanel::show_context_menu(QTextEdit* area, bool realtime, const QPoint& pos) {
    QMenu* menu = create_context_menu(realtime);
    // exec runs its own event loop and returns when the menu closes. deleteLater then leaves the
    // destruction to the event loop, so the menu is not destroyed while one of its own events may
    // still be in progress.
    menu->exec(area->mapToGlobal(pos));
    menu->deleteLater();
}

void LogPanel::append_line(QTextEdit* area, const QString& text, const QString& color) {
    // A separate cursor on the document leaves the area's own cursor alone, so adding a line does
    // not replace what the user has selected.
    QTextCursor cursor(area->document());
    cursor.movePosition(QTextCursor::End);
    // The break goes before the new text, not after it: adding "a" and then "b" gives "a\nb", two
    // blocks with no empty one at the end.
    if (!area->document()->isEmpty()) cursor.insertText(QStringLiteral("\n"));
    QTextCharFormat format;
    const QColor colour(color);
    // A string that Qt cannot read as a colour leaves the format plain, and the text shows in the
    // style sheet's black. Passing a format in either case keeps the previous line's colour from
    // carrying over.
    if (colour.isValid()) format.setForeground(colour);
    cursor.insertText(text, format);
    QScrollBar* bar = area->verticalScrollBar();
    // The maximum is read after the insertion, so it takes in the new text.
    bar->setValue(bar->maximum());
}

void LogPanel::add_realtime_content(const QString& text, const QString& color) {
    append_line(realtime_text, text, color);
}

void LogPanel::add_operation_content(const QString& text, const QString& color) {
    append_line(operation_text, text, color);
}

QString LogPanel::get_realtime_content() const { return realtime_text->toPlainText(); }

QString LogPanel::get_operation_content() const { return operation_text->toPlainText(); }

void LogPanel::clear_realtime_content() { realtime_text->clear(); }

void LogPanel::clear_operation_content() { operation_text->clear(); }

void LogPanel::clear_all_content() {
    clear_realtime_content();
    clear_operation_content();
}

// QTextEdit copies just what is selected, hence the select-all first. Moving the cursor to the end
// without keeping its anchor then drops the selection. An empty area has nothing to select, so the
// clipboard keeps its content.
void LogPanel::copy_area(QTextEdit* area) {
    area->selectAll();
    area->copy();
    QTextCursor cursor = area->textCursor();
    cursor.movePosition(QTextCursor::End);
    area->setTextCursor(cursor);
}

void LogPanel::copy_realtime_content() { copy_area(realtime_text); }

void LogPanel::copy_operation_content() { copy_area(operation_text); }
