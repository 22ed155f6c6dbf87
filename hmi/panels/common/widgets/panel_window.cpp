/*
 * Builds a window from a Frame and wraps Qt's show, key and close events, so that a subclass only
 * fills in on_shown and on_closed. The hooks and the fitting run through run_guarded; the base
 * class calls stay outside it.
 */
#include "panels/common/widgets/panel_window.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QShowEvent>

#include "panels/common/widgets/screen_fit.h"
#include "panels/common/slots/slot_guard.h"
#include "panels/common/widgets/window_style.h"

PanelWindow::PanelWindow(QWidget* parent, const Frame& frame)
    : QMainWindow(parent), escape_closes_(frame.escape_closes) {
    if (frame.flags) setWindowFlags(*frame.flags);
    setWindowTitle(frame.title);
    if (frame.sizing == Sizing::Fixed) {
        setFixedSize(frame.size);
    } else {
        resize(frame.size);
    }
    set_fusion_style(this);
}

void PanelWindow::showEvent(QShowEvent* event) {
    // Comes before the base class call, so on_shown finds the window already fitted.
    run_guarded([this] { fit_into_screen(this); });
    QMainWindow::showEvent(event);
    run_guarded([this] { on_shown(); });
}

void PanelWindow::keyPressEvent(QKeyEvent* event) {
    if (escape_closes_ && event->key() == Qt::Key_Escape) {
        // Goes through closeEvent, so Escape runs on_closed too.
        close();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

void PanelWindow::closeEvent(QCloseEvent* event) {
    run_guarded([this] { on_closed(); });
    event->accept();
}
