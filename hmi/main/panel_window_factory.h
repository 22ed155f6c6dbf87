// The window factory that the main window hands the top panel: it builds
// the diagnostics, main-board communication and serial-number windows by
// their classes, so that the top panel knows them only through the
// interfaces of panels/common/interfaces. GUI thread.
#pragma once

#include "panels/common/interfaces/window_factory.h"

class PanelWindowFactory : public WindowFactory {
public:
    SecondaryWindow* make_diagnostic_window(std::shared_ptr<SocketClient> client, std::shared_ptr<Hand> hand,
                                            QWidget* parent) override;
    std::unique_ptr<SecondaryWindow> make_spinal_comm_window(std::shared_ptr<EnhancedBaseController> controller,
                                                             std::shared_ptr<SocketClient> client,
                                                             std::shared_ptr<HandLink> hand_link) override;
    SNWindowParts make_sn_panel(QWidget* parent, std::shared_ptr<SNPanelOwner> owner) override;
};
