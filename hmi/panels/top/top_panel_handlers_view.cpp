// The engineering view: the unlabeled button at the end of the top panel
// switches, on every third click, between the user view (the everyday
// controls and the log panel) and the engineering view (the expert controls
// of the top panel, the axis panel and the finger panel's expert widgets).
// Which of the top panel's widgets belongs to which view is read from its
// widget rows; the axis, log and finger panels show their own widgets of the
// view entered. Only visibility changes: values, timers, operations and
// playbacks go on. GUI thread.
#include <QWidget>

#include "panels/common/interfaces/top_panel_peers.h"
#include "panels/common/widgets/widget_updates.h"
#include "panels/top/top_panel.h"
#include "panels/top/top_panel_handlers.h"

namespace {

// Clicks of the hidden button per switch of the view.
constexpr int kClicksPerSwitch = 3;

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
        set_shown_if_changed(top_panel->widget(row.name), (row.view == TopPanelView::Engineering) == engineering);
    }
    // A panel the top panel does not have is skipped.
    for (EngineeringView* panel :
         {static_cast<EngineeringView*>(top_panel->axis_panel), static_cast<EngineeringView*>(log_panel),
          static_cast<EngineeringView*>(top_panel->fingers_panel)}) {
        if (panel) panel->show_engineering_view(engineering);
    }
}
