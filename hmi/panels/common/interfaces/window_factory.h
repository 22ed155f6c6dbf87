// The secondary windows that the top panel builds, made by whoever puts the
// program together (the main window hands the top panel its factory), so
// that the top panel needs none of their classes. Each window is built once:
// the diagnostics and main-board communication windows with the top panel,
// the serial-number window at its first opening. GUI thread.
#pragma once

#include <memory>

#include "panels/common/interfaces/secondary_window.h"
#include "panels/common/interfaces/sn_window.h"

class EnhancedBaseController;
class Hand;
class HandLink;
class QWidget;
class SNPanelOwner;
class SocketClient;

class WindowFactory {
public:
    virtual ~WindowFactory() = default;

    // The diagnostics window, a Qt child of `parent`.
    virtual SecondaryWindow* make_diagnostic_window(std::shared_ptr<SocketClient> client, std::shared_ptr<Hand> hand,
                                                    QWidget* parent) = 0;
    // The main-board communication window, which reaches the hand through
    // `hand_link`. It has no Qt parent: the caller owns it.
    virtual std::unique_ptr<SecondaryWindow> make_spinal_comm_window(std::shared_ptr<EnhancedBaseController> controller,
                                                                     std::shared_ptr<SocketClient> client,
                                                                     std::shared_ptr<HandLink> hand_link) = 0;
    // The serial-number window, a Qt child of `parent`, and its handler over
    // `owner`, built in this order.
    virtual SNWindowParts make_sn_panel(QWidget* parent, std::shared_ptr<SNPanelOwner> owner) = 0;
};
