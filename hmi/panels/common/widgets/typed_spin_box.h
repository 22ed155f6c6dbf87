// A spin box that keeps what the operator types. A plain QSpinBox drops,
// without a word, a keystroke that would make a text it cannot take (a
// letter, a number above its maximum), and on Enter or on leaving it puts
// its previous value back over such a text: it then shows another value than
// the one typed, and a Write would send that. This one takes every
// keystroke; a text it cannot take stays as typed when the operator confirms
// it, and `text_refused` tells the window, which marks the box with the
// reason. Its value follows the text only once the text is confirmed (no
// keyboard tracking), so no half-typed value is ever its value. GUI thread.
#pragma once

#include <QSpinBox>

#include <optional>

class TypedSpinBox : public QSpinBox {
    Q_OBJECT
public:
    explicit TypedSpinBox(QWidget* parent = nullptr);

    // A text the box cannot take is Intermediate, never Invalid: it stays
    // in the field as typed.
    QValidator::State validate(QString& text, int& pos) const override;

    // The number the text shows in the box's base, whether or not it lies in
    // the box's range; none for a text that is no whole number.
    std::optional<qint64> typed_number() const;

    // `value` as the box writes its numbers: its prefix, then the digits in
    // its base (upper-case).
    QString number_text(qint64 value) const;

signals:
    // The operator confirmed (Enter, or left the box) a text it cannot take.
    void text_refused();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
};
