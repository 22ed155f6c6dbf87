// Checks of the top panel's row as laid out: every text widget at least as
// wide as its text needs (measured on a plain widget of the same kind, text,
// font and looks, free of the row's own widths), inside the panel, and no two
// widgets on top of each other. GUI thread.
#pragma once

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QString>

#include <vector>

#include "panels/top/top_panel.h"

namespace top_test {

// The width a widget wants in the row: its hint within its own bounds.
inline int row_width(const QWidget* w) {
    return w->sizeHint().boundedTo(w->maximumSize()).expandedTo(w->minimumSize()).width();
}

// The size hint of a plain QPushButton or QLabel showing `w`'s text with its
// font and looks; 0 for other widgets.
inline int text_hint_width(const QWidget* w) {
    auto measure = [&](auto& plain) {
        plain.setFont(w->font());
        plain.setStyle(w->style());
        plain.setStyleSheet(w->styleSheet());
        plain.ensurePolished();
        return plain.sizeHint().width();
    };
    if (const auto* b = qobject_cast<const QPushButton*>(w)) {
        QPushButton plain(b->text());
        return measure(plain);
    }
    if (const auto* l = qobject_cast<const QLabel*>(w)) {
        QLabel plain(l->text());
        return measure(plain);
    }
    return 0;
}

// The text a button or label shows; empty for other widgets.
inline QString shown_text(const QWidget* w) {
    if (const auto* b = qobject_cast<const QPushButton*>(w)) return b->text();
    if (const auto* l = qobject_cast<const QLabel*>(w)) return l->text();
    return {};
}

// Every shown widget of the row whole and apart, inside `top` as it is now;
// `where` names the case in the failure messages.
inline void expect_row_readable(TopPanel* top, const std::string& where) {
    std::vector<const QWidget*> shown;
    for (const auto& row : TopPanel::widget_rows()) {
        QWidget* w = top->widget(row.name);
        if (row.kind == TopPanelWidgetKind::Combo || w->isHidden()) continue;
        shown.push_back(w);
        const std::string at = std::string(row.name) + " " + where;
        EXPECT_GE(w->width(), row_width(w)) << at;
        EXPECT_GE(w->width(), text_hint_width(w)) << at << " text \"" << shown_text(w).toStdString() << "\"";
        EXPECT_GE(w->width(), QFontMetrics(w->font()).horizontalAdvance(shown_text(w))) << at;
        if (row.width > 0) {
            EXPECT_GE(w->width(), row.width) << at;
        }
        EXPECT_GE(w->geometry().left(), 0) << at;
        EXPECT_GE(w->geometry().top(), 0) << at;
        EXPECT_LE(w->geometry().right(), top->width() - 1) << at;
        EXPECT_LE(w->geometry().bottom(), top->height() - 1) << at;
    }
    for (std::size_t i = 0; i < shown.size(); ++i) {
        for (std::size_t k = i + 1; k < shown.size(); ++k) {
            EXPECT_FALSE(shown[i]->geometry().intersects(shown[k]->geometry()))
                << shown[i]->objectName().toStdString() << " and " << shown[k]->objectName().toStdString() << " "
                << where;
        }
    }
}

}  // namespace top_test
