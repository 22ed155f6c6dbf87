// When a field that writes to the hand takes its text: once per change the
// operator confirms, by Enter or by moving on to another widget of the same
// window (Tab, a click). Leaving the field any other way confirms nothing:
// the window closing (title bar, Escape, the program ending) or another
// window taking the focus takes the field's focus too, and a half-typed
// value must not reach the hand then. A field whose window is hidden or
// closed drops the edit it was not given: it shows again what it showed
// before (the value last taken, or the text the window last put there).
// The line edit's modified flag (set by the operator's edits, cleared by
// setText and by each taking) lets only the first confirmation of a change
// through, so Enter then Tab takes one value once, and Enter on a field left
// unchanged takes nothing. GUI thread.
//
//   on_confirmed_change(edit, this, [this, edit] { emit current_changed(edit->text()); });
#pragma once

#include <functional>

class QLineEdit;
class QObject;
class QWidget;

// Runs `take` (inside the slot guard) when the operator confirms an edited
// text of `edit`, once per edit; `context` ends the taking when it goes. A
// take after which the field shows a refusal (field_refusal.h) leaves the
// text an edit falls back to as it was.
void on_confirmed_change(QLineEdit* edit, QObject* context, std::function<void()> take);

// For the destructor of a window whose fields use on_confirmed_change: the
// window's own part is gone by the time QWidget's destructor closes it, and
// nothing may be taken into a window that no longer is. Every line edit of
// `window` stops taking.
void end_confirmed_changes(QWidget* window);
