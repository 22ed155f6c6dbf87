#include "panels/common/widgets/confirmed_edit.h"

#include <QApplication>
#include <QEvent>
#include <QLineEdit>
#include <QPointer>
#include <QWidget>

#include <utility>

#include "panels/common/slots/slot_guard.h"
#include "panels/common/widgets/field_refusal.h"

namespace {

const QString kWatcherName = QStringLiteral("confirmed_edit");

// Watches one field: its Enter, where its focus goes when it leaves, and
// its hiding. A child of the field, so it goes with it.
class ConfirmedEdit : public QObject {
public:
    ConfirmedEdit(QLineEdit* edit, QObject* context, std::function<void()> take)
        : QObject(edit), edit_(edit), context_(context), take_(std::move(take)), fallback_(edit->text()) {
        setObjectName(kWatcherName);
        edit->installEventFilter(this);
        connect(edit, &QLineEdit::returnPressed, this, guarded([this] { confirm(); }));
        // A text the window puts in (setText clears the modified flag) is
        // what an edit falls back to; the operator's typing is not.
        connect(edit, &QLineEdit::textChanged, this, guarded([this] {
                    if (!edit_->isModified()) fallback_ = edit_->text();
                }));
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != edit_) return false;
        if (event->type() == QEvent::FocusOut) {
            // Qt has made the widget that takes the focus the focus widget
            // before the field hears that it lost it: none (the window
            // closing or losing its activation) or one of another window
            // confirms nothing.
            run_guarded([this] {
                const QWidget* to = QApplication::focusWidget();
                if (to && to != edit_ && to->window() == edit_->window()) confirm();
            });
        } else if (event->type() == QEvent::Hide && !event->spontaneous()) {
            // The window closes or is hidden (a minimised window's hiding
            // is spontaneous and keeps the edit).
            run_guarded([this] { drop(); });
        }
        return false;
    }

private:
    void confirm() {
        if (!edit_->isModified() || !context_) return;
        edit_->setModified(false);
        take_();
        if (!field_refused(edit_)) fallback_ = edit_->text();
    }

    void drop() {
        if (!edit_->isModified()) return;
        edit_->setText(fallback_);
    }

    QLineEdit* edit_;
    QPointer<QObject> context_;
    std::function<void()> take_;
    QString fallback_;
};

}  // namespace

void on_confirmed_change(QLineEdit* edit, QObject* context, std::function<void()> take) {
    new ConfirmedEdit(edit, context, std::move(take));
}

void end_confirmed_changes(QWidget* window) {
    for (QLineEdit* edit : window->findChildren<QLineEdit*>()) {
        for (QObject* watcher : edit->findChildren<QObject*>(kWatcherName, Qt::FindDirectChildrenOnly)) delete watcher;
    }
}
