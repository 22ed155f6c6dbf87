// What a secondary window reaches of the hand through the window that built
// it (the top panel, for the main-board communication window): whether it
// is connected (HandConnection), the cache adapter and the hand model's
// device name. Each is looked up at every use, since the top panel's
// handlers build a new hand model at a connect. GUI thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "panels/common/interfaces/hand_connection.h"

class ObjectDictionaryAdapter;

class HandLink : public HandConnection {
public:
    // The owner's cache adapter, or null while it has none.
    virtual std::shared_ptr<ObjectDictionaryAdapter> od_adapter() const = 0;
    // The owner's hand model's device name, or none while it has no hand model.
    virtual std::optional<std::string> hand_dev_name() const = 0;
};
