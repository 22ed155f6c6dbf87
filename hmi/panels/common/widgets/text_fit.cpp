#include "panels/common/widgets/text_fit.h"

#include <QFontMetrics>
#include <QWidget>

#include <algorithm>

void fit_width_to_text(QWidget* widget, const QString& text, int min_px, int max_px, int extra_px) {
    if (!widget) return;
    widget->ensurePolished();  // the style sheet's font
    const int needed = QFontMetrics(widget->font()).horizontalAdvance(text) + extra_px;
    widget->setMinimumWidth(std::max(min_px, needed));
    if (max_px > 0) widget->setMaximumWidth(std::max(max_px, needed));
}
