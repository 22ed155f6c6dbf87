/*
 * Fits a window into the free area of a screen in three steps: pick the screen, compute a geometry
 * that leaves room for the window's frame, then apply size and position. A property on the window
 * records that it was placed once, which decides between centring it and keeping its place. The
 * arithmetic sits in fitted_geometry, which touches no widget.
 */
#include "panels/common/widgets/screen_fit.h"

#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <QScrollArea>
#include <QVariant>
#include <QWidget>

#include <algorithm>

namespace {

// Set once a window has been placed by its first show.
constexpr const char* kPlacedProperty = "kelo_placed_in_screen";

// The frame a window manager adds, as room to leave before the window's own
// frame is known (its first show): a title bar and thin borders.
const QMargins kAssumedFrame(8, 36, 8, 8);

QMargins frame_of(const QWidget* window) {
    const QRect outer = window->frameGeometry();
    const QRect inner = window->geometry();
    const QMargins known(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                         outer.bottom() - inner.bottom());
    // Before the first placing, zero margins mean that the frame is not known yet; afterwards they
    // are believed, as for a frameless window.
    if (window->property(kPlacedProperty).toBool() || !known.isNull()) return known;
    return kAssumedFrame;
}

}  // namespace

void scroll_central_widget(QMainWindow* window) {
    // Taking the widget out hands it over; otherwise setCentralWidget below would delete the old
    // central widget, and the content with it.
    QWidget* content = window->takeCentralWidget();
    if (!content) return;
    auto* scroll = new QScrollArea(window);
    scroll->setObjectName(QStringLiteral("window_scroll_area"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setWidget(content);
    window->setCentralWidget(scroll);
}

QRect fitted_geometry(const QRect& wanted, const QRect& available, const QMargins& frame, const QPoint* centre) {
    const QSize room(std::max(1, available.width() - frame.left() - frame.right()),
                     std::max(1, available.height() - frame.top() - frame.bottom()));
    // With an area of 1920x1040 at 0,0 and margins 8, 36, 8, 8 the room is 1904x996, so a wanted
    // 1000x1200 becomes 1000x996 and its top can only be 36.
    const QSize size = wanted.size().boundedTo(room);
    QPoint top_left = wanted.topLeft();
    if (centre) top_left = *centre - QPoint(size.width() / 2, size.height() / 2);
    // The frame inside the area: left and top edges win over right and bottom.
    const int min_x = available.left() + frame.left();
    const int min_y = available.top() + frame.top();
    // Left plus width, because QRect::right() lies one pixel short of that edge.
    const int max_x = available.left() + available.width() - frame.right() - size.width();
    const int max_y = available.top() + available.height() - frame.bottom() - size.height();
    top_left.setX(std::max(min_x, std::min(top_left.x(), max_x)));
    top_left.setY(std::max(min_y, std::min(top_left.y(), max_y)));
    return {top_left, size};
}

void fit_into_screen(QWidget* window) {
    if (!window || !window->isWindow()) return;
    QWidget* parent_window = window->parentWidget() ? window->parentWidget()->window() : nullptr;
    // The parent's screen comes first, so that a window opens on the monitor of the window it
    // belongs to.
    QScreen* screen = parent_window && parent_window->screen() ? parent_window->screen() : window->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect available = screen->availableGeometry();
    const QMargins frame = frame_of(window);
    const bool first = !window->property(kPlacedProperty).toBool();

    QPoint centre = available.center();
    if (parent_window && parent_window != window && parent_window->isVisible())
        centre = parent_window->frameGeometry().center();
    const QRect fitted = fitted_geometry(window->geometry(), available, frame, first ? &centre : nullptr);

    // setFixedSize makes the minimum and maximum equal, which is how a fixed window is recognised
    // here.
    const bool fixed = window->minimumSize() == window->maximumSize();
    if (fixed) {
        if (fitted.size() != window->size()) window->setFixedSize(fitted.size());
    } else {
        // Lowered before the resize, which could not go below the old minimum.
        window->setMinimumSize(window->minimumSize().boundedTo(fitted.size()));
        if (fitted.size() != window->size()) window->resize(fitted.size());
    }
    // move() places the frame's corner.
    const QPoint corner = fitted.topLeft() - QPoint(frame.left(), frame.top());
    if (corner != window->pos()) window->move(corner);
    // Set last, since frame_of and the choice of centring both read it above.
    window->setProperty(kPlacedProperty, true);
}
