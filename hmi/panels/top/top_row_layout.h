// The top panel's row: its widgets left to right in their order, each at its
// own size (never squeezed below its text), continued on a second line when
// the window is too narrow for one (English texts are wider than the Chinese
// ones the row's sizes were made for). Items of a line are centred on the
// line's height. GUI thread.
#pragma once

#include <QLayout>
#include <QList>

class TopRowLayout : public QLayout {
public:
    explicit TopRowLayout(QWidget* parent, int spacing = 3);
    ~TopRowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

    // The number of lines the row takes at this width.
    int line_count(int width) const;

private:
    // Places the items in `rect` (or only measures when `apply` is false);
    // the height used and the number of lines.
    int arrange(const QRect& rect, bool apply, int* lines = nullptr) const;

    QList<QLayoutItem*> items_;
    int spacing_;
};
