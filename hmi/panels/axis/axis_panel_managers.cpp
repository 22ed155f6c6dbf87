/*
 * Keeps the axis panel's joint buttons in a flat list of key and button, and derives the selection
 * from their checked state at each query. The constructor also builds the controller that the
 * panel's handlers copy, so the manager has to be built before them.
 */
#include "panels/axis/axis_panel_managers.h"

#include <QPushButton>

#include "control/enhanced_base_controller.h"
#include "driver/hand.h"
#include "driver/socket_client.h"

AxisPanelManagers::AxisPanelManagers(std::shared_ptr<ObjectDictionary> od_, std::shared_ptr<Hand> hand_,
                                     std::shared_ptr<SocketClient> client_, FingerControls* fingers_panel_,
                                     OpenableWindow* scope_window_,
                                     std::shared_ptr<ObjectDictionaryAdapter> od_adapter_, AxisPanel* panel)
    : finger_map(default_finger_map()),
      hand(std::move(hand_)),
      client(std::move(client_)),
      od(std::move(od_)),
      od_adapter(std::move(od_adapter_)),
      fingers_panel(fingers_panel_),
      scope_window(scope_window_),
      axis_panel_ui(panel) {
    // Raw pointers into the hand's own fingers; the shared hand member keeps them alive.
    if (hand) {
        for (const auto& finger : hand->fingers()) fingers.push_back(finger.get());
    }
    // The controller needs a client; without one every command stops at the
    // handlers' "communication not initialized" check.
    if (client) {
        config = client->config();
        controller = std::make_shared<EnhancedBaseController>(od, client, config);
    }
}

AxisPanelManagers::~AxisPanelManagers() = default;

void AxisPanelManagers::add_axis_button(const std::string& finger, const std::string& axis, QPushButton* button) {
    // Duplicates are not filtered: axis_button finds the first entry of a key, while the selection
    // would list each.
    axis_buttons.emplace_back(finger + "_" + axis, button);
}

QPushButton* AxisPanelManagers::axis_button(const std::string& key) const {
    for (const auto& [k, button] : axis_buttons)
        if (k == key) return button;
    return nullptr;
}

std::vector<SelectedAxis> AxisPanelManagers::get_selected_axes() const {
    std::vector<SelectedAxis> selected;
    for (const auto& [key, button] : axis_buttons) {
        if (!button || !button->isChecked()) continue;
        // Splits at the first underscore, "thumb_axis1" into "thumb" and "axis1", so a finger name
        // must not contain one.
        const auto cut = key.find('_');
        selected.emplace_back(key.substr(0, cut), key.substr(cut + 1));
    }
    return selected;
}
