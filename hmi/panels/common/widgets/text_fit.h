// Room for a widget's own text: the windows give their small buttons,
// fields and check boxes a width range in pixels, and a language's text that
// needs more than the range allows widens the widget instead of being cut.
// GUI thread.
#pragma once

#include <QString>

class QWidget;

// Sets the widget's width range to [min_px, max_px], both raised to the
// width that `text` needs in the widget's polished font plus `extra_px` (its
// padding, border, margin and any indicator). max_px 0: no upper bound.
void fit_width_to_text(QWidget* widget, const QString& text, int min_px, int max_px, int extra_px);

// Lays out `root` and every widget in it now, the innermost first. Qt
// applies changed widths and heights in the layout requests it posts, one
// nested layout per pass of the event loop; a window that has just fitted
// its widgets to new texts is thereby whole when the fitting returns, for
// whatever reads or grabs it next.
void settle_layouts(QWidget* root);
