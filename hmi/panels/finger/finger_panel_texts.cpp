// The finger panel's texts: each joint frame widget's text or placeholder
// and tooltip, applied from its row at construction and again after a
// language switch, and the widths that follow the texts. GUI thread.
#include "panels/finger/finger_panel.h"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

#include <algorithm>
#include <limits>
#include <exception>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "foundation/text_numbers.h"
#include "panels/common/slots/panel_log.h"
#include "panels/common/text/joint_titles.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/widgets/widget_updates.h"

namespace {

// The property of a readout label that holds the key of the text it shows
// while no value has been read.
constexpr const char* kUnreadKey = "unread_key";

}  // namespace

void FingerPanel::show_readout(QLabel* label, const QString& text, std::string_view unread_key) {
    if (!label) return;
    label->setProperty(kUnreadKey, QString::fromUtf8(unread_key.data(), static_cast<qsizetype>(unread_key.size())));
    set_text_if_changed(label, text);
}

void FingerPanel::apply_row_texts(const FingerControlRow& row, QObject* widget, int finger, int joint,
                                  bool construction) {
    // A readout keeps its value over a switch, and says again what it is for
    // in the new language while it has none; its tooltip follows.
    auto* readout = row.relabel ? nullptr : qobject_cast<QLabel*>(widget);
    if (readout && !construction) {
        const QString unread = readout->property(kUnreadKey).toString();
        if (!unread.isEmpty()) show_readout(readout, language_text(unread.toStdString()), unread.toStdString());
    }
    const bool with_text = construction || row.relabel;
    QString text;
    bool has_text = false;
    if (row.joint_title) {
        text = joint_node_name(finger - 1, joint - 1);
        has_text = with_text;
    } else if (!row.text_key.empty()) {
        text = language_text(row.text_key);
        has_text = with_text;
        if (readout && construction)
            readout->setProperty(kUnreadKey,
                                 QString::fromUtf8(row.text_key.data(), static_cast<qsizetype>(row.text_key.size())));
    }
    QString tooltip;
    bool has_tooltip = false;
    if (!row.tooltip_key.empty()) {
        tooltip = language_text(row.tooltip_key);
        has_tooltip = true;
    }

    if (has_text) {
        if (auto* edit = qobject_cast<QLineEdit*>(widget))
            edit->setPlaceholderText(text);
        else if (auto* label = qobject_cast<QLabel*>(widget))
            label->setText(text);
        else if (auto* button = qobject_cast<QAbstractButton*>(widget))
            button->setText(text);
    }
    if (has_tooltip) {
        if (auto* w = qobject_cast<QWidget*>(widget)) w->setToolTip(tooltip);
    }
    if (has_text) fit_width(row, qobject_cast<QWidget*>(widget));
}

void FingerPanel::fit_width(const FingerControlRow& row, QWidget* widget) {
    if (!widget) return;
    int least = 0;
    switch (row.kind) {
        case FingerWidgetKind::Caption: least = kCaptionWidth; break;
        case FingerWidgetKind::Button: least = kButtonWidth; break;
        case FingerWidgetKind::ExtraLabel: least = kExtraLabelWidth; break;
        case FingerWidgetKind::SliderLabel: least = 0; break;
        default: return;
    }
    // The style sheet's font decides the text's width. A widget with a style
    // sheet never hints less than its minimum width, so the width is measured
    // from the least width: a shorter text (after a switch back to the other
    // language) narrows the widget again.
    widget->ensurePolished();
    if (row.kind == FingerWidgetKind::ExtraLabel)
        widget->setFixedWidth(least);
    else
        widget->setMinimumWidth(least);
    int width = std::max(least, widget->sizeHint().width());
    // A caption wraps: only its longest word has to fit.
    auto* caption = qobject_cast<QLabel*>(widget);
    if (caption && caption->wordWrap()) {
        const QString text = caption->text();
        const QFontMetrics metrics(caption->font());
        QString longest;
        for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts))
            if (metrics.horizontalAdvance(word) > metrics.horizontalAdvance(longest)) longest = word;
        caption->setText(longest);
        width = std::max(least, caption->sizeHint().width());
        caption->setText(text);
    }
    if (row.kind == FingerWidgetKind::ExtraLabel) {
        // Fixed, so that the frame does not move as the values shown later change.
        widget->setFixedWidth(width);
    } else {
        widget->setMinimumWidth(width);
    }
}

namespace {

// A registry key "F{finger}J{joint}_{suffix}", both counted from 1.
struct ParsedControlKey {
    int finger = 0;
    int joint = 0;
    std::string suffix;
};

// A whole number written out in full in `text`, or nothing.
std::optional<int> whole_number_of(std::string_view text) {
    // Digits alone: a key has no blanks or signs.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const auto value = parse_whole_number(text, 10);
    if (!value || *value > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(*value);
}

// The key's parts, or nothing for the frames' layouts ("temp_F1J1_layout").
std::optional<ParsedControlKey> parse_control_key(const std::string& key) {
    const auto j = key.find('J');
    const auto cut = key.find('_');
    if (key.empty() || key[0] != 'F' || j == std::string::npos || cut == std::string::npos || j > cut)
        return std::nullopt;
    const auto finger = whole_number_of(std::string_view(key).substr(1, j - 1));
    const auto joint = whole_number_of(std::string_view(key).substr(j + 1, cut - j - 1));
    if (!finger || !joint) return std::nullopt;
    return ParsedControlKey{*finger, *joint, key.substr(cut + 1)};
}

const FingerControlRow* control_row_of(std::string_view suffix) {
    for (const auto& row : FingerPanel::control_rows())
        if (row.suffix == suffix) return &row;
    return nullptr;
}

}  // namespace

void FingerPanel::relabel_after_language_switch() {
    const auto title_keys = finger_title_keys();
    for (std::size_t f = 0; f < finger_groups.size() && f < title_keys.size(); ++f)
        if (QGroupBox* group = finger_groups[f]) group->setTitle(language_text(title_keys[f]));

    for (const auto& [key, object] : finger_controls) {
        try {
            const auto parsed = parse_control_key(key);
            if (!parsed) continue;
            const FingerControlRow* row = control_row_of(parsed->suffix);
            if (!row) continue;
            if (row->joint_title) {
                if (auto* label = qobject_cast<QLabel*>(object)) {
                    set_text_if_changed(label, joint_node_name(parsed->finger - 1, parsed->joint - 1));
                    fit_width(*row, label);
                }
                continue;
            }
            apply_row_texts(*row, object, parsed->finger, parsed->joint, false);
        } catch (const std::exception& e) {
            log_warning(fmt::format("Failed to refresh component {}: {}", key, e.what()));
        }
    }
    emit texts_relabelled();
}
