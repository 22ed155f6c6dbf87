/*
 * Resolves language keys into texts and puts them on widgets. apply_language_rows walks a window's
 * rows, keeps those of the pass, has the window find the widget and leaves the setting to
 * apply_language_row. Each lookup goes to the formatter in the global configuration, so a second
 * walk over the rows is enough to re-label a window.
 */
#include "panels/common/text/language_rows.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

#include "foundation/global_config.h"

std::string language_string(std::string_view key) { return global_config().language_formatter().get_text(key); }

QString language_text(std::string_view key) { return QString::fromStdString(language_string(key)); }

QString widget_text(std::span<const WidgetText> rows, std::string_view widget) {
    // The first matching row wins; a later duplicate is not reached.
    for (const WidgetText& row : rows) {
        if (widget == row.widget) return language_text(row.language_key);
    }
    return {};
}

QString language_row_text(const LanguageRow& row) {
    const LanguageFormatter& texts = global_config().language_formatter();
    // A brace anywhere marks a template: "enable" is looked up as one key, while
    // "{axis}2{all_axes_selected}" goes to format_message.
    const std::string text = row.language_key.find('{') == std::string::npos ? texts.get_text(row.language_key)
                                                                             : texts.format_message(row.language_key);
    return QString::fromStdString(text);
}

void apply_language_row(QWidget* widget, const LanguageRow& row) {
    if (!widget) return;
    const QString text = language_row_text(row);
    switch (row.role) {
        case TextRole::Tooltip: widget->setToolTip(text); return;
        case TextRole::Title:
            if (auto* group = qobject_cast<QGroupBox*>(widget))
                group->setTitle(text);
            else
                widget->setWindowTitle(text);
            return;
        case TextRole::Placeholder:
            // On a widget that is no line edit, a placeholder row does nothing.
            if (auto* edit = qobject_cast<QLineEdit*>(widget)) edit->setPlaceholderText(text);
            return;
        case TextRole::Text:
            // The casts give null for another class, so the first class that fits takes the text
            // and a widget of none of these four stays as it is.
            if (auto* button = qobject_cast<QAbstractButton*>(widget))
                button->setText(text);
            else if (auto* label = qobject_cast<QLabel*>(widget))
                label->setText(text);
            else if (auto* edit = qobject_cast<QLineEdit*>(widget))
                edit->setText(text);
            else if (auto* group = qobject_cast<QGroupBox*>(widget))
                group->setTitle(text);
            return;
    }
}

void apply_language_rows(std::span<const LanguageRow> rows, LabelPass pass, const WidgetOfKey& widget_of,
                         const RowPassedOver& passed_over) {
    for (const LanguageRow& row : rows) {
        if (!row_applies(row, pass)) continue;
        try {
            // The lookup stands inside the try, so an exception from widget_of is treated like one
            // from the setting. A null widget is no failure and does not reach passed_over.
            apply_language_row(widget_of(row.widget_key), row);
        } catch (const std::exception& e) {
            // The bare throw passes on the original exception; rows already labelled keep their
            // new text.
            if (!passed_over || !passed_over(row, e)) throw;
        }
    }
}
