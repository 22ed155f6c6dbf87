// The axis panel's data manager: the joint buttons in selection order, the
// selection query that the handlers (and, through the process-wide axis
// selection, the joint formatter) read, and the controller that every
// axis-panel command goes through. GUI thread.
#pragma once

#include <QObject>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "control/universal_callback_manager.h"

class QPushButton;
class SocketClient;
class UserConfig;
class ObjectDictionary;
class ObjectDictionaryAdapter;
class EnhancedBaseController;
class Hand;
class Finger;
class FingerControls;
class OpenableWindow;
class AxisPanel;

class AxisPanelManagers : public QObject {
    Q_OBJECT

public:
    // Stores its members and builds its own controller over the dictionary,
    // the client and the client's settings (none without a client); starts
    // with no joint buttons.
    AxisPanelManagers(std::shared_ptr<ObjectDictionary> od, std::shared_ptr<Hand> hand,
                      std::shared_ptr<SocketClient> client, FingerControls* fingers_panel, OpenableWindow* scope_window,
                      std::shared_ptr<ObjectDictionaryAdapter> od_adapter, AxisPanel* panel);
    ~AxisPanelManagers() override;

    // Enters a joint button under "{finger}_{axis}"; the order of the calls is
    // the order of every selection list.
    void add_axis_button(const std::string& finger, const std::string& axis, QPushButton* button);
    // The button of a key, or null.
    QPushButton* axis_button(const std::string& key) const;

    // The checked joints as (finger name, joint text) pairs in button order;
    // a new list at every call.
    std::vector<SelectedAxis> get_selected_axes() const;

    // (key, button) in insertion order: thumb axis1..axis4, then index, ...
    std::vector<std::pair<std::string, QPushButton*>> axis_buttons;
    std::map<std::string, int> finger_map;

    std::shared_ptr<Hand> hand;
    std::vector<Finger*> fingers;
    std::shared_ptr<SocketClient> client;
    std::shared_ptr<UserConfig> config;
    std::shared_ptr<ObjectDictionary> od;
    std::shared_ptr<ObjectDictionaryAdapter> od_adapter;
    FingerControls* fingers_panel = nullptr;
    OpenableWindow* scope_window = nullptr;  // kept, not used here
    AxisPanel* axis_panel_ui = nullptr;
    std::shared_ptr<EnhancedBaseController> controller;
};
