#include "panels/common/widgets/error_tooltip_label.h"

#include <QMouseEvent>
#include <QToolTip>

ErrorTooltipLabel::ErrorTooltipLabel(const QString& text, int id_, QWidget* parent)
    : QLabel(text, parent), id(id_), manager(std::make_unique<TipLabelManager>(id_, this)) {
    setMouseTracking(true);
}

QString ErrorTooltipLabel::tooltip_text() const {
    // A text that is no error word yet is shown as it is; it is no fault, so
    // nothing is logged (the label is hovered many times a second).
    const auto lines = manager->tooltip_lines(text().toStdString());
    if (!lines) return text();
    QStringList out;
    for (const auto& line : *lines) out << QString::fromStdString(line);
    return out.join('\n');
}

void ErrorTooltipLabel::mouseMoveEvent(QMouseEvent* event) {
    QToolTip::showText(event->globalPosition().toPoint(), tooltip_text(), this);
    QLabel::mouseMoveEvent(event);
}

void ErrorTooltipLabel::leaveEvent(QEvent* event) {
    QToolTip::hideText();
    QLabel::leaveEvent(event);
}
