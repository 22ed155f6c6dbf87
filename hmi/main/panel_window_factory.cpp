/*
 * Builds the concrete panel windows and returns them through the interface types, moving the
 * shared pointers it is given into them.
 */
#include "main/panel_window_factory.h"

#include "panels/diagnostic/diagnostic_panel.h"
#include "panels/sn/sn_panel_handlers.h"
#include "panels/sn/sn_panel_ui.h"
#include "panels/spinal_comm/spinal_comm_ctrl_panel.h"

SecondaryWindow* PanelWindowFactory::make_diagnostic_window(std::shared_ptr<SocketClient> client,
                                                            std::shared_ptr<Hand> hand, QWidget* parent) {
    return new DiagnosticPanel(std::move(client), std::move(hand), parent);
}

std::unique_ptr<SecondaryWindow> PanelWindowFactory::make_spinal_comm_window(
    std::shared_ptr<EnhancedBaseController> controller, std::shared_ptr<SocketClient> client,
    std::shared_ptr<HandLink> hand_link) {
    return std::make_unique<SpinalCommCtrlPanel>(std::move(controller), std::move(client), std::move(hand_link));
}

SNWindowParts PanelWindowFactory::make_sn_panel(QWidget* parent, std::shared_ptr<SNPanelOwner> owner) {
    // The window comes first because the handlers are built on a pointer to it; both go back
    // together, the window as a plain pointer and the handlers owned by the result.
    auto* window = new SNPanelUI(parent);
    return {window, std::make_unique<SNPanelHandlers>(window, std::move(owner))};
}
