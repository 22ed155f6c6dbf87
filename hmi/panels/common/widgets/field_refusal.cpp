/*
 * Marks a field by swapping its style sheet and tooltip, with the plain ones held meanwhile in
 * dynamic properties of the field. The stored style doubles as the mark itself. A reason that can
 * be made again hangs on the field as a named child, which retranslation looks up and calls; the
 * overload taking a function goes through the text one first.
 */
#include "panels/common/widgets/field_refusal.h"

#include <QVariant>
#include <QWidget>

#include "panels/common/widgets/widget_updates.h"

namespace {

// The field's own look while it is marked.
constexpr const char* kPlainStyle = "kelo_plain_style";
constexpr const char* kPlainTooltip = "kelo_plain_tooltip";
constexpr const char* kReasonName = "kelo_refusal_reason";

// What makes a marked field's reason, a child of the field.
class RefusalReason : public QObject {
public:
    RefusalReason(RefusalText make, QObject* field) : QObject(field), make(std::move(make)) {
        setObjectName(QString::fromLatin1(kReasonName));
    }
    RefusalText make;
};

RefusalReason* reason_of(const QWidget* field) {
    // Without Q_OBJECT the class cannot be searched for by type, so the child is found by name and
    // then cast.
    return dynamic_cast<RefusalReason*>(
        field->findChild<QObject*>(QString::fromLatin1(kReasonName), Qt::FindDirectChildrenOnly));
}

// Deletes at once, not later, so that the name finds no old reason once a new one is added.
void forget_reason(QWidget* field) {
    if (RefusalReason* kept = reason_of(field)) delete kept;
}

}  // namespace

// A plain look of no style sheet still counts: a QVariant holding an empty string is valid, a
// property never set is not.
bool field_refused(const QWidget* field) { return field && field->property(kPlainStyle).isValid(); }

bool show_field_refusal(QWidget* field, const QString& reason, const QString& refused_style) {
    if (!field) return false;
    forget_reason(field);
    const bool marked = field_refused(field);
    if (reason.isEmpty()) {
        if (!marked) return false;
        set_style_if_changed(field, field->property(kPlainStyle).toString());
        set_tooltip_if_changed(field, field->property(kPlainTooltip).toString());
        // An invalid QVariant removes a dynamic property, which ends the mark; both values must
        // have been read by now.
        field->setProperty(kPlainStyle, QVariant());
        field->setProperty(kPlainTooltip, QVariant());
        return true;
    }
    // Only the first mark stores the look; storing it again on a second refusal would keep the
    // refused style as the plain one.
    if (!marked) {
        field->setProperty(kPlainStyle, field->styleSheet());
        field->setProperty(kPlainTooltip, field->toolTip());
    }
    set_style_if_changed(field, refused_style);
    set_tooltip_if_changed(field, reason);
    return marked;
}

bool show_field_refusal(QWidget* field, const RefusalText& reason, const QString& refused_style) {
    if (!field) return false;
    if (!reason) return show_field_refusal(field, QString(), refused_style);
    const bool marked = show_field_refusal(field, reason(), refused_style);
    // Added after the call above, which deletes any reason child it finds; the field owns the new
    // one.
    new RefusalReason(reason, field);
    return marked;
}

void retranslate_field_refusals(QWidget* root) {
    if (!root) return;
    QList<QWidget*> fields = root->findChildren<QWidget*>();
    fields.prepend(root);
    for (QWidget* field : fields) {
        // A field marked with a fixed text has no reason child, so its tooltip stays as it is.
        const RefusalReason* kept = field_refused(field) ? reason_of(field) : nullptr;
        if (kept) set_tooltip_if_changed(field, kept->make());
    }
}
