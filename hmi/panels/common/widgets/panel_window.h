// The frame of the HMI's secondary windows (diagnostics, main-board
// communication, scope): a Qt main window that sets its flags, title and
// size and takes the shared window style when it is built, is built once and
// only hidden by closing, opens within its screen (screen_fit.h; the window
// puts its content into a scroll area once built) and runs its own steps at
// every show and close inside the slot guard.
//
//   DiagnosticPanel::DiagnosticPanel(...)
//       : PanelWindow(parent, {.title = row_text("window_title"), .size = {1000, 600},
//                              .sizing = PanelWindow::Sizing::Fixed, .escape_closes = true}) { ... }
//   void DiagnosticPanel::on_shown() { manager->refresh_diagnostic_data(); }
//
// GUI thread.
#pragma once

#include <QMainWindow>
#include <QSize>
#include <QString>

#include <optional>

class PanelWindow : public QMainWindow {
    Q_OBJECT
public:
    // Fixed: the window keeps its size; Initial: the size it opens with.
    enum class Sizing { Fixed, Initial };

    struct Frame {
        QString title;
        QSize size;
        Sizing sizing = Sizing::Initial;
        // Set as the window's flags before anything else; none: Qt's own.
        std::optional<Qt::WindowFlags> flags = std::nullopt;
        // The Escape key closes the window (other keys go to the base class).
        bool escape_closes = false;
    };

protected:
    PanelWindow(QWidget* parent, const Frame& frame);

    // After the base class has shown the window, at every show.
    virtual void on_shown() {}
    // Before the close is accepted (close button, Escape, title bar, the main
    // window's close); the window is then only hidden.
    virtual void on_closed() {}

    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    bool escape_closes_ = false;
};
