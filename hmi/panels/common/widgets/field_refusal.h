// How an input field shows that the value typed into it was refused: a red
// frame and the reason as its tooltip, on the field itself, where the
// operator typed it (a log line alone is not seen, and the log panel is
// hidden in the engineering view). Taking the mark away gives the field its
// own look and tooltip back. A reason given as the function that makes it
// follows the language switch. GUI thread.
#pragma once

#include <QString>

#include <functional>

class QWidget;

// Makes a refusal's reason in the current language.
using RefusalText = std::function<QString()>;

// Marks `field` refused with `reason`, in `refused_style` (the field's own
// style sheet with a red frame); an empty reason takes the mark away. The
// field's style and tooltip of before the first mark are kept on the field
// and put back then. Returns whether the field was marked before.
bool show_field_refusal(QWidget* field, const QString& reason, const QString& refused_style);

// The same with the reason made by `reason` (none takes the mark away),
// kept on the field so that retranslate_field_refusals makes it again.
bool show_field_refusal(QWidget* field, const RefusalText& reason, const QString& refused_style);

// After a language switch: the tooltip of every field marked with a
// RefusalText, `root` and the widgets under it, made again in the current
// language.
void retranslate_field_refusals(QWidget* root);

// Whether the field shows a refusal.
bool field_refused(const QWidget* field);
