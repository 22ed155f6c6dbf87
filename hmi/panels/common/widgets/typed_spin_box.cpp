#include "panels/common/widgets/typed_spin_box.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLineEdit>

#include "foundation/text_numbers.h"

TypedSpinBox::TypedSpinBox(QWidget* parent) : QSpinBox(parent) { setKeyboardTracking(false); }

QValidator::State TypedSpinBox::validate(QString& text, int& pos) const {
    const QValidator::State state = QSpinBox::validate(text, pos);
    return state == QValidator::Invalid ? QValidator::Intermediate : state;
}

std::optional<qint64> TypedSpinBox::typed_number() const {
    const auto number = parse_whole_number(cleanText().toStdString(), displayIntegerBase());
    if (!number) return std::nullopt;
    return static_cast<qint64>(*number);
}

QString TypedSpinBox::number_text(qint64 value) const {
    return prefix() + QString::number(value, displayIntegerBase()).toUpper();
}

void TypedSpinBox::keyPressEvent(QKeyEvent* event) {
    const bool confirm = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (!confirm || hasAcceptableInput()) {
        QSpinBox::keyPressEvent(event);
        return;
    }
    // The spin box's own Enter would put the previous value back.
    event->ignore();
    emit text_refused();
}

void TypedSpinBox::focusOutEvent(QFocusEvent* event) {
    if (hasAcceptableInput()) {
        QSpinBox::focusOutEvent(event);
        return;
    }
    // As the spin box's own, less putting the previous value back: the line
    // edit inside still learns that the focus went.
    QCoreApplication::sendEvent(lineEdit(), event);
    QWidget::focusOutEvent(event);
    emit text_refused();
}
