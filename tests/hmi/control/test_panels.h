// Small stand-ins for the panels that verify their writes: each offers what
// the write-verification manager reads (its data manager's dictionary adapter
// and controller, the hand's device name, the client's device name), takes
// its reports (progress into display fields, confirmations on to the
// follow-ups of its handler) and owns one UniversalCallbackManager built with
// itself. The follow-ups do what the real panels do after the user's choice,
// with the choice scripted.
#pragma once

#include <QLineEdit>
#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/universal_callback_manager.h"
#include "driver/object_mapping.h"
#include "recording_transport.h"

namespace ops_test {

// One hand: the dictionary (every object of the name table, as 2-byte
// entries named like the device description names them), its adapter, the
// recording transport and a controller over it.
class HandContext {
public:
    HandContext() : od(make_dictionary()), adapter(ObjectDictionaryAdapter::get(od)), hub(od) {
        controller = std::make_unique<EnhancedBaseController>(od, hub.client(), hub.config());
    }

    // A read reply for the named entry, stored as the SDO receive thread does.
    void reply(const std::string& name, const OdValue& value) {
        const auto key = od->index_of(name);
        ASSERT_TRUE(key.has_value()) << name;
        adapter->set_value_by_index(key->index, key->subindex, value);
    }

    std::shared_ptr<ObjectDictionary> od;
    std::shared_ptr<ObjectDictionaryAdapter> adapter;
    RecordingTransport hub;
    std::unique_ptr<EnhancedBaseController> controller;

private:
    static std::shared_ptr<ObjectDictionary> make_dictionary() {
        auto od = std::make_shared<ObjectDictionary>();
        for (const auto& e : object_mapping::entries()) {
            std::string name = e.name;
            for (auto& c : name)
                if (c == '_') c = ' ';
            od->add_object(e.address.index, e.address.subindex, name, "uint16", "rw");
        }
        return od;
    }
};

// What every test panel shares: the contract accessors, and a hook that sees
// every time the manager takes the controller for a re-send.
class TestPanelBase : public CallbackPanel {
public:
    explicit TestPanelBase(HandContext& hand) : hand_(hand) {}

    ObjectDictionaryAdapter* od_adapter() override { return hand_.adapter.get(); }
    EnhancedBaseController* controller() override {
        if (on_controller) on_controller();
        return hand_.controller.get();
    }
    std::string hand_dev_name() override { return "hand"; }
    std::optional<std::string> client_device_name() override { return hand_.hub.client()->device_name(); }

    std::function<void()> on_controller;

protected:
    HandContext& hand_;
};

class TestFingerPanel;

// The finger panel's handler: after a confirmed factory reset it asks which
// reset to perform (scripted: 1 reset part of the parameters, 5 save user
// parameters, none cancel), sends it and verifies it under the same id.
class FingerPanelHandler : public QObject {
public:
    FingerPanelHandler(HandContext& hand, UniversalCallbackManager*& manager) : hand_(hand), manager_(manager) {}

    void on_motor_factory_reset_success_callback(const std::string& device_name, const std::string& joint) {
        ++calls;
        last_device = device_name;
        if (!choice) return;  // cancelled: nothing started
        hand_.controller->motor_factory_reset(device_name, joint, CommandValue(std::int64_t{*choice}));
        manager_->start_operation("factory_reset", {.joint_name = joint,
                                                    .target_value = VerifyValue(std::int64_t{*choice}),
                                                    .max_retries = 10,
                                                    .parameter_name = "User Config Init"});
    }

    std::optional<int> choice = 1;
    int calls = 0;
    std::string last_device;

private:
    HandContext& hand_;
    UniversalCallbackManager*& manager_;
};

class TestFingerPanel : public TestPanelBase {
public:
    explicit TestFingerPanel(HandContext& hand) : TestPanelBase(hand), handler_(hand, manager_ptr_), manager(this) {
        manager_ptr_ = &manager;
        for (int f = 1; f <= 5; ++f)
            for (int j = 1; j <= 4; ++j)
                for (const char* field : {"iq_limit_input", "sine_input"})
                    finger_controls[object_mapping::joint_key(f, j) + "_" + field] = std::make_unique<QLineEdit>();
    }

    QLineEdit* finger_control(const std::string& key) {
        const auto it = finger_controls.find(key);
        return it == finger_controls.end() ? nullptr : it->second.get();
    }
    void show_progress(const std::string& joint, const std::string& field, const std::string& text) override {
        if (QLineEdit* input = finger_control(joint + "_" + field)) input->setText(QString::fromStdString(text));
    }
    void joint_factory_reset_confirmed(const std::string& device_name, const std::string& joint) override {
        handler_.on_motor_factory_reset_success_callback(device_name, joint);
    }
    FingerPanelHandler& finger_handler() { return handler_; }

    std::map<std::string, std::unique_ptr<QLineEdit>> finger_controls;

private:
    UniversalCallbackManager* manager_ptr_ = nullptr;
    FingerPanelHandler handler_;

public:
    UniversalCallbackManager manager;
};

// The axis panel's handler: after a confirmed multi-joint factory reset it
// asks which reset to perform (scripted: 1, 5, 25, 30 or none), sends it to
// every joint of the confirmed operation and verifies it on the same joints.
class AxisPanelHandler : public QObject {
public:
    AxisPanelHandler(HandContext& hand, std::function<std::vector<SelectedAxis>()> selected,
                     UniversalCallbackManager*& manager)
        : hand_(hand), selected_(std::move(selected)), manager_(manager) {}

    void on_multi_axis_factory_reset_success_callback(const std::optional<std::string>& device_name,
                                                      const std::vector<SelectedAxis>& confirmed_axes) {
        ++calls;
        last_device = device_name;
        last_confirmed = confirmed_axes;
        if (!choice) return;
        const auto& axes = confirmed_axes;
        for (const auto& axis : axes)
            hand_.controller->motor_factory_reset(device_name.value_or(""), manager_->joint_key(axis),
                                                  CommandValue(std::int64_t{*choice}));
        manager_->start_operation("factory_reset", {.target_value = VerifyValue(std::int64_t{*choice}),
                                                    .max_retries = 50,
                                                    .parameter_name = "User Config Init",
                                                    .selected_axes = axes});
    }

    std::optional<int> choice = 25;
    int calls = 0;
    std::optional<std::string> last_device;
    std::vector<SelectedAxis> last_confirmed;

private:
    HandContext& hand_;
    std::function<std::vector<SelectedAxis>()> selected_;
    UniversalCallbackManager*& manager_;
};

class TestAxisPanel : public TestPanelBase {
public:
    TestAxisPanel(HandContext& hand, TestFingerPanel& fingers_panel)
        : TestPanelBase(hand),
          fingers_panel_(fingers_panel),
          handler_(
              hand, [this] { return get_selected_axes(); }, manager_ptr_),
          manager(this) {
        manager_ptr_ = &manager;
    }

    // The display fields are the finger panel's.
    void show_progress(const std::string& joint, const std::string& field, const std::string& text) override {
        fingers_panel_.show_progress(joint, field, text);
    }
    void selected_joints_confirmed(const std::string&, const std::optional<std::string>& device_name,
                                   const std::vector<SelectedAxis>& joints) override {
        handler_.on_multi_axis_factory_reset_success_callback(device_name, joints);
    }
    AxisPanelHandler& axis_handler() { return handler_; }

    std::vector<SelectedAxis> get_selected_axes() const { return selected_axes; }
    std::vector<SelectedAxis> selected_axes;

private:
    TestFingerPanel& fingers_panel_;
    UniversalCallbackManager* manager_ptr_ = nullptr;
    AxisPanelHandler handler_;

public:
    UniversalCallbackManager manager;
};

// The top panel: whole-hand operations on all 20 joints; its multi-joint
// follow-up is the axis panel handler's.
class TestTopPanel : public TestPanelBase {
public:
    TestTopPanel(HandContext& hand, TestAxisPanel& axis_panel)
        : TestPanelBase(hand), axis_panel_(axis_panel), manager(this) {}

    void selected_joints_confirmed(const std::string&, const std::optional<std::string>& device_name,
                                   const std::vector<SelectedAxis>& joints) override {
        axis_panel_.axis_handler().on_multi_axis_factory_reset_success_callback(device_name, joints);
    }

    static std::vector<SelectedAxis> all_joints() {
        std::vector<SelectedAxis> axes;
        for (const char* finger : {"thumb", "index", "middle", "ring", "pinky"})
            for (int j = 1; j <= 4; ++j) axes.emplace_back(finger, "axis" + std::to_string(j));
        return axes;
    }

private:
    TestAxisPanel& axis_panel_;

public:
    UniversalCallbackManager manager;
};

}  // namespace ops_test
