// How an input field shows that the value typed into it was refused: a red
// frame and the reason as its tooltip, on the field itself, where the
// operator typed it (a log line alone is not seen, and the log panel is
// hidden in the engineering view). Taking the mark away gives the field its
// own look and tooltip back. GUI thread.
#pragma once

#include <QString>

class QWidget;

// Marks `field` refused with `reason`, in `refused_style` (the field's own
// style sheet with a red frame); an empty reason takes the mark away. The
// field's style and tooltip of before the first mark are kept on the field
// and put back then. Returns whether the field was marked before.
bool show_field_refusal(QWidget* field, const QString& reason, const QString& refused_style);

// Whether the field shows a refusal.
bool field_refused(const QWidget* field);
