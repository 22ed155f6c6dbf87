#include "panels/common/widgets/text_fit.h"

#include <QFontMetrics>
#include <QLayout>
#include <QWidget>

#include <algorithm>

void fit_width_to_text(QWidget* widget, const QString& text, int min_px, int max_px, int extra_px) {
    if (!widget) return;
    widget->ensurePolished();  // the style sheet's font
    const int needed = QFontMetrics(widget->font()).horizontalAdvance(text) + extra_px;
    widget->setMinimumWidth(std::max(min_px, needed));
    if (max_px > 0) widget->setMaximumWidth(std::max(max_px, needed));
}

void settle_layouts(QWidget* root) {
    if (!root) return;
    // findChildren lists every widget before the widgets inside it: backwards,
    // a layout is activated after those of its children, with their sizes
    // settled, and a child that it resizes lays itself out again at once.
    const QList<QWidget*> widgets = root->findChildren<QWidget*>();
    for (auto it = widgets.crbegin(); it != widgets.crend(); ++it)
        if (QLayout* layout = (*it)->layout()) layout->activate();
    if (QLayout* layout = root->layout()) layout->activate();
}
