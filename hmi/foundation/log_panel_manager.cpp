/*
 * Runs an append on the thread that the manager object belongs to, at once if the caller is
 * already on it, otherwise through its event loop.
 */
#include "foundation/log_panel_manager.h"

#include <QMetaObject>
#include <QPointer>
#include <QThread>

void deliver_to_log_panel(LogPanelManagerInterface* manager, bool realtime, const QString& text, const QString& color) {
    if (!manager) return;
    QPointer<LogPanelManagerInterface> guard(manager);
    // The lambda owns copies of both strings, since a queued call outlives the caller's
    // references.
    auto append = [guard, realtime, text, color] {
        LogPanelManagerInterface* target = guard.data();
        if (target == nullptr) return;
        if (realtime) {
            target->add_realtime_content(text, color);
        } else {
            target->add_operation_content(text, color);
        }
    };
    if (QThread::currentThread() == manager->thread()) {
        append();
    } else {
        QMetaObject::invokeMethod(manager, append, Qt::QueuedConnection);
    }
}
