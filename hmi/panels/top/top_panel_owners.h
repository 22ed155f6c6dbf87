// What the top panel offers the secondary windows it builds: the
// serial-number window's owner and the main-board communication window's
// link to the hand, both over the real panel. GUI thread.
#pragma once

#include <memory>

class HandLink;
class SNPanelOwner;
class TopPanel;

std::shared_ptr<SNPanelOwner> make_top_panel_sn_owner(TopPanel* top_panel);
std::shared_ptr<HandLink> make_top_panel_hand_link(TopPanel* top_panel);
