#include "panels/common/widgets/field_refusal.h"

#include <QVariant>
#include <QWidget>

#include "panels/common/widgets/widget_updates.h"

namespace {

// The field's own look while it is marked.
constexpr const char* kPlainStyle = "kelo_plain_style";
constexpr const char* kPlainTooltip = "kelo_plain_tooltip";

}  // namespace

bool field_refused(const QWidget* field) { return field && field->property(kPlainStyle).isValid(); }

bool show_field_refusal(QWidget* field, const QString& reason, const QString& refused_style) {
    if (!field) return false;
    const bool marked = field_refused(field);
    if (reason.isEmpty()) {
        if (!marked) return false;
        set_style_if_changed(field, field->property(kPlainStyle).toString());
        set_tooltip_if_changed(field, field->property(kPlainTooltip).toString());
        field->setProperty(kPlainStyle, QVariant());
        field->setProperty(kPlainTooltip, QVariant());
        return true;
    }
    if (!marked) {
        field->setProperty(kPlainStyle, field->styleSheet());
        field->setProperty(kPlainTooltip, field->toolTip());
    }
    set_style_if_changed(field, refused_style);
    set_tooltip_if_changed(field, reason);
    return marked;
}
