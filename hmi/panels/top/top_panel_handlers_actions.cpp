// The demo button's two looks, shared by the demo, the disconnect flow and
// the language switch. GUI thread.
#include "panels/common/text/language_rows.h"
#include "panels/top/top_panel.h"
#include "panels/top/top_panel_handlers.h"

void TopPanelHandlers::_set_demo_button_state(bool running) {
    QPushButton* button = top_panel->demo_btn;
    if (!button) return;
    button->setText(language_text(running ? "demo_stop" : "demo"));
    button->setToolTip(language_text(running ? "demo_stop_tooltip" : "demo_tooltip"));
    button->setStyleSheet(running ? top_panel->demo_btn_running_style : top_panel->demo_btn_default_style);
}
