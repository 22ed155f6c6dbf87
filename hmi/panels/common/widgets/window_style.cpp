/*
 * Builds a fixed light palette and puts it on one window, with or without first switching the
 * whole application to Qt's Fusion style.
 */
#include "panels/common/widgets/window_style.h"

#include <QApplication>
#include <QStyle>
#include <QWidget>

QPalette light_palette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(240, 240, 240));
    p.setColor(QPalette::WindowText, QColor(0, 0, 0));
    p.setColor(QPalette::Base, QColor(255, 255, 255));
    p.setColor(QPalette::AlternateBase, QColor(245, 245, 245));
    p.setColor(QPalette::ToolTipBase, QColor(255, 255, 255));
    p.setColor(QPalette::ToolTipText, QColor(0, 0, 0));
    p.setColor(QPalette::Text, QColor(0, 0, 0));
    p.setColor(QPalette::Button, QColor(240, 240, 240));
    p.setColor(QPalette::ButtonText, QColor(0, 0, 0));
    p.setColor(QPalette::BrightText, QColor(255, 0, 0));
    p.setColor(QPalette::Link, QColor(42, 130, 218));
    p.setColor(QPalette::Highlight, QColor(42, 130, 218));
    p.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
    return p;
}

void set_fusion_style(QWidget* window) {
    // Setting a style makes Qt restyle the widgets already built, so nothing is set when Fusion is
    // in use; the comparison ignores the name's case.
    if (QApplication::style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0) {
        QApplication::setStyle(QStringLiteral("Fusion"));
    }
    apply_light_palette(window);
}

void apply_light_palette(QWidget* window) {
    // Child widgets inherit these colours unless they set their own; a null window is skipped.
    if (window) window->setPalette(light_palette());
}
