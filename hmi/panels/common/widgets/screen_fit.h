// Keeps the HMI's windows within the screen: a window opens inside the area
// its screen leaves free (without task bars), no larger than that area, and
// a window whose content is larger scrolls it rather than cutting it off.
//
//   CalibPanelUI::CalibPanelUI(...) { build_widgets(); scroll_central_widget(this); }
//   void CalibPanelUI::showEvent(QShowEvent* e) { fit_into_screen(this); QMainWindow::showEvent(e); }
//
// GUI thread.
#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

class QMainWindow;
class QWidget;

// Puts the central widget of `window` into a frameless scroll area that
// resizes it: while the window is as large as the content nothing changes;
// a smaller window shows scroll bars.
void scroll_central_widget(QMainWindow* window);

// The geometry (of the window without its frame) that fits `wanted` into
// `available` given the frame's margins: as large as wanted but no larger
// than the area less the frame; its frame inside the area, centred on
// `centre` when one is given, else moved no more than needed.
QRect fitted_geometry(const QRect& wanted, const QRect& available, const QMargins& frame,
                      const QPoint* centre = nullptr);

// Fits a top-level window into the available area of its screen before it
// is shown (call it from showEvent): its size, minimum size and (for a
// window of fixed size) fixed size are cut to the area; the first time it
// opens centred on its parent's window (or the area), later it stays where
// the user put it as far as the area allows.
void fit_into_screen(QWidget* window);
