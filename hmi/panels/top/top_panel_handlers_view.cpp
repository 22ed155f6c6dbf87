// The engineering view: the unlabeled button at the end of the top panel
// switches, on every third click, between the user view (the everyday
// controls and the log panel) and the engineering view (the expert controls
// of the top panel, the axis panel and the finger panel's expert widgets).
// Which widget belongs to which view is read from the panels' own widget rows.
// Only visibility changes: values, timers, operations and playbacks go on.
// GUI thread.
#include <QWidget>

#include "panels/axis/axis_panel.h"
#include "panels/finger/finger_panel.h"
#include "panels/log/log_panel.h"
#include "panels/top/top_panel.h"
#include "panels/top/top_panel_handlers.h"

namespace {

// Clicks of the hidden button per switch of the view.
constexpr int kClicksPerSwitch = 3;

void set_shown(QWidget* w, bool shown) {
    if (w && w->isHidden() == shown) w->setVisible(shown);
}

}  // namespace

void TopPanelHandlers::on_invisible_btn_triggered() {
    ++clicked_invisible_btn_count;
    if (clicked_invisible_btn_count % kClicksPerSwitch != 0) return;
    visible_panel = !visible_panel;
    // Either view is entered in Chinese, with every panel re-labelled.
    _switch_language("zh_CN");
    _show_engineering_view(visible_panel);
}

void TopPanelHandlers::_show_engineering_view(bool engineering) {
    for (const auto& row : TopPanel::widget_rows()) {
        if (row.view == TopPanelView::Always) continue;
        set_shown(top_panel->widget(row.name), (row.view == TopPanelView::Engineering) == engineering);
    }
    set_shown(top_panel->axis_panel, engineering);
    set_shown(log_panel, !engineering);
    FingerPanel* fingers = top_panel->fingers_panel;
    if (!fingers) return;
    for (int f = 1; f <= 5; ++f) {
        for (int j = 1; j <= 4; ++j) {
            const std::string joint = FingerPanel::joint_key(f, j);
            for (const auto& row : FingerPanel::control_rows()) {
                if (row.view != FingerView::Engineering) continue;
                // A widget the panel does not have is skipped.
                set_shown(fingers->control<QWidget>(FingerPanel::control_key(joint, row.suffix)), engineering);
            }
        }
    }
}
