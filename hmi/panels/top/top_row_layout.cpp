/*
 * Flows a layout's items into lines, with arrange as the one routine that decides where lines
 * break. heightForWidth and line_count run it as a measuring pass from the origin, and setGeometry
 * runs it again to place the items, so the promised height and the final positions come from the
 * same breaks. The size hints are worked out separately from the items' own hints. Items that
 * report themselves empty take neither width nor spacing.
 */
#include "panels/top/top_row_layout.h"

#include <QWidget>

#include <algorithm>
#include <vector>

TopRowLayout::TopRowLayout(QWidget* parent, int spacing) : QLayout(parent), spacing_(spacing) {}

// The layout owns its items. takeAt(0) unlinks one per turn and returns null once the list is
// empty, which ends the loop.
TopRowLayout::~TopRowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void TopRowLayout::addItem(QLayoutItem* item) { items_.append(item); }

QLayoutItem* TopRowLayout::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* TopRowLayout::takeAt(int index) {
    if (index < 0 || index >= items_.size()) return nullptr;
    return items_.takeAt(index);
}

int TopRowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

int TopRowLayout::line_count(int width) const {
    int lines = 0;
    arrange(QRect(0, 0, width, 0), false, &lines);
    return lines;
}

QSize TopRowLayout::sizeHint() const {
    // One line: every item side by side.
    int width = 0;
    int height = 0;
    int shown = 0;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const QSize s = item->sizeHint();
        width += s.width();
        height = std::max(height, s.height());
        ++shown;
    }
    const QMargins m = contentsMargins();
    // Spacing lies between items, so widths 40, 50 and 60 with spacing 3 need 150 + 2 * 3 = 156
    // plus margins. The max keeps a row with nothing shown from subtracting a spacing.
    return {width + std::max(0, shown - 1) * spacing_ + m.left() + m.right(), height + m.top() + m.bottom()};
}

QSize TopRowLayout::minimumSize() const {
    // The widest item alone on a line.
    QSize size;
    for (QLayoutItem* item : items_) {
        if (!item->isEmpty()) size = size.expandedTo(item->sizeHint());
    }
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void TopRowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int TopRowLayout::arrange(const QRect& rect, bool apply, int* lines) const {
    const QMargins m = contentsMargins();
    const QRect area = rect.adjusted(m.left(), m.top(), -m.right(), -m.bottom());
    // Break the items into lines first, then place each line centred on its height.
    std::vector<std::vector<QLayoutItem*>> rows(1);
    int x = 0;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const int w = item->sizeHint().width();
        // In a width of 100 with spacing 3, items of 40 and 50 reach 93, and a third of 30 would
        // need 126, so it opens a new line. An empty line is never broken, so an item wider than
        // the area still gets a line of its own.
        if (!rows.back().empty() && x + spacing_ + w > area.width()) {
            rows.emplace_back();
            x = 0;
        }
        x += (rows.back().empty() ? 0 : spacing_) + w;
        rows.back().push_back(item);
    }
    int y = area.y();
    for (const auto& row : rows) {
        int line_height = 0;
        for (QLayoutItem* item : row) line_height = std::max(line_height, item->sizeHint().height());
        if (apply) {
            int left = area.x();
            for (QLayoutItem* item : row) {
                const QSize s = item->sizeHint();
                item->setGeometry(QRect(QPoint(left, y + (line_height - s.height()) / 2), s));
                left += s.width() + spacing_;
            }
        }
        y += line_height + spacing_;
    }
    if (lines) *lines = static_cast<int>(rows.size());
    // The loop adds a spacing after the last line too, which is taken off here. With no items the
    // single empty row leaves just the margins.
    return y - spacing_ - area.y() + m.top() + m.bottom();
}
