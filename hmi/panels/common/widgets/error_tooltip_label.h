// A label that shows a joint's error words in hexadecimal and explains them
// in a tooltip while the mouse moves over it: one line per active flag,
// grouped under a heading per word, in the current language (the flag texts
// in the language of the moment the label was built). The finger panel shows
// the motor error word in kind 1 labels; the calibration window shows the
// calibration, limit and cogging words in kind 2 labels. GUI thread.
#pragma once

#include <QLabel>
#include <QString>

#include <memory>

#include "panels/common/widgets/tip_label_manager.h"

class QEvent;
class QMouseEvent;

class ErrorTooltipLabel : public QLabel {
    Q_OBJECT

public:
    // `id`: kMotorErrorLabel or kCalibrationErrorLabel.
    ErrorTooltipLabel(const QString& text, int id, QWidget* parent = nullptr);

    // The tooltip text for the current label text: the decoded lines joined
    // by line breaks, or the label's own text when it is not made of
    // hexadecimal words (such as the "--" shown before the first refresh).
    QString tooltip_text() const;

    int id;
    std::unique_ptr<TipLabelManager> manager;

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
};
