// When a field that writes to the hand takes its text: once per change the
// operator confirms. QLineEdit::editingFinished comes on Enter and again on
// leaving the field, so Enter then Tab would take one value twice; the line
// edit's modified flag (set by the operator's edits, cleared by setText and
// by each taking) lets only the first confirmation of a change through, and
// Enter on a field left unchanged takes nothing. GUI thread.
//
//   on_confirmed_change(edit, this, [this, edit] { emit current_changed(edit->text()); });
#pragma once

#include <functional>

class QLineEdit;
class QObject;
class QWidget;

// Runs `take` (inside the slot guard) when the operator confirms an edited
// text of `edit`, once per edit; `context` ends the connection.
void on_confirmed_change(QLineEdit* edit, QObject* context, std::function<void()> take);

// For the destructor of a window whose fields use on_confirmed_change: the
// window's own part is gone by the time QWidget's destructor closes it, and
// the focus then leaving an edited field would still confirm it, into a
// window that no longer is. Every line edit of `window` stops signalling.
void end_confirmed_changes(QWidget* window);
