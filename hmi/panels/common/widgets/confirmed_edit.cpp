#include "panels/common/widgets/confirmed_edit.h"

#include <QLineEdit>
#include <QWidget>

#include "panels/common/slots/slot_guard.h"

void on_confirmed_change(QLineEdit* edit, QObject* context, std::function<void()> take) {
    QObject::connect(edit, &QLineEdit::editingFinished, context, guarded([edit, take = std::move(take)] {
                         if (!edit->isModified()) return;
                         edit->setModified(false);
                         take();
                     }));
}

void end_confirmed_changes(QWidget* window) {
    for (QLineEdit* edit : window->findChildren<QLineEdit*>()) edit->blockSignals(true);
}
