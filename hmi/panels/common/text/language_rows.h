// The language texts of a window's widgets, kept as one list of rows per
// window: which widget (by the window's own key), which language text, what
// it sets (text, tooltip, placeholder, title) and in which view the widget
// belongs. Construction labels the widgets from the rows, and the language
// switch and the engineering view read the same rows, so no label is written
// out twice.
//
//   for (const auto& row : AxisPanel::language_rows()) apply_language_row(panel.widget_by_key(row.widget_key), row);
//
// GUI thread.
#pragma once

#include <QString>

#include <exception>
#include <functional>
#include <span>
#include <string>
#include <string_view>

class QWidget;

enum class TextRole { Text, Tooltip, Placeholder, Title };

// User: shown in the everyday view; Engineering: shown only in the
// engineering view (an expert widget, or a widget of a panel that only the
// engineering view shows).
enum class PanelView { User, Engineering };

struct LanguageRow {
    std::string widget_key;
    // A language key ("enable"), or a template of keys in braces with fixed
    // text between them ("{axis}2{all_axes_selected}").
    std::string language_key;
    TextRole role = TextRole::Text;
    PanelView view = PanelView::User;
    // False for a text set only when the widget is built, which the language
    // switch leaves as it is (an input field whose first content is a label).
    bool on_switch = true;
    // False for a text that only the language switch sets (a widget built
    // with another text).
    bool on_build = true;
};

// When a window labels its widgets: once when it builds them, and again at
// every language switch.
enum class LabelPass { Build, Switch };

inline bool row_applies(const LanguageRow& row, LabelPass pass) {
    return pass == LabelPass::Build ? row.on_build : row.on_switch;
}

// The row's text in the current language.
QString language_row_text(const LanguageRow& row);

// Sets the row's text on the widget by its role: a button's or label's text,
// a line edit's content (Text) or placeholder, a group box's or window's
// title, any widget's tooltip. A null widget is skipped.
void apply_language_row(QWidget* widget, const LanguageRow& row);

// Labels every row that the pass sets, on the widget that `widget_of` finds
// by the row's key. A row whose widget fails goes to `passed_over` when one
// is given: it logs the failure and returns true to go on with the next row,
// or false to end the labelling with that failure; without one, every
// failure ends it.
using WidgetOfKey = std::function<QWidget*(const std::string& key)>;
using RowPassedOver = std::function<bool(const LanguageRow& row, const std::exception& error)>;
void apply_language_rows(std::span<const LanguageRow> rows, LabelPass pass, const WidgetOfKey& widget_of,
                         const RowPassedOver& passed_over = {});

// The text of a language key in the current language, as the widgets take
// it and as the log lines and composed texts take it.
QString language_text(std::string_view key);
std::string language_string(std::string_view key);

// A window that the language switch does not re-label keeps only which
// widget takes which language text, looked up when the window builds it:
//
//   constexpr WidgetText kTextRows[] = {{"window_title", "diagnostic_panel"}, {"clear_btn", "clear_btn"}};
//   setWindowTitle(widget_text(kTextRows, "window_title"));
struct WidgetText {
    const char* widget;
    const char* language_key;
};

// The current language's text of `widget`'s row; empty for a widget without a row.
QString widget_text(std::span<const WidgetText> rows, std::string_view widget);
