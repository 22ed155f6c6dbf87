// What the windows' read-only text areas (QTextEdit, QPlainTextEdit) share.
// GUI thread.
#pragma once

#include <QTextCursor>

// Copies the area's whole text to the clipboard, then moves the cursor to
// the end so that nothing stays selected.
template <class TextArea>
void copy_whole_text(TextArea* area) {
    area->selectAll();
    area->copy();
    QTextCursor cursor = area->textCursor();
    cursor.movePosition(QTextCursor::End);
    area->setTextCursor(cursor);
}
