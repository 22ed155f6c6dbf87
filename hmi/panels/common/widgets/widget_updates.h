// Re-label, restyle, show or hide a widget only when the value changes: the
// panels' timers refresh many labels every few milliseconds, and setting an
// equal style sheet still makes Qt re-polish the widget. GUI thread.
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QWidget>

#include <concepts>

// A label, a button, a line edit: any widget with text() and setText().
template <class Widget>
requires requires(Widget* w, const QString& t) {
    { w->text() } -> std::convertible_to<QString>;
    w->setText(t);
}
inline bool set_text_if_changed(Widget* widget, const QString& text) {
    if (!widget || widget->text() == text) return false;
    widget->setText(text);
    return true;
}

inline bool set_style_if_changed(QWidget* widget, const QString& style) {
    if (!widget || widget->styleSheet() == style) return false;
    widget->setStyleSheet(style);
    return true;
}

inline bool set_tooltip_if_changed(QWidget* widget, const QString& tip) {
    if (!widget || widget->toolTip() == tip) return false;
    widget->setToolTip(tip);
    return true;
}

// Shows or hides the widget (a null one is skipped).
inline bool set_shown_if_changed(QWidget* widget, bool shown) {
    if (!widget || widget->isHidden() != shown) return false;
    widget->setVisible(shown);
    return true;
}
