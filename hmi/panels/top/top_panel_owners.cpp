// What the top panel offers the secondary windows it builds, over the real
// panel: the controller is the panel's one, made before any window; the
// manager and the handlers are asked at each call, since the main-board
// window's link is made before the panel has built them.
#include "panels/top/top_panel_owners.h"

#include <QComboBox>

#include "control/enhanced_base_controller.h"
#include "driver/hand.h"
#include "driver/object_dictionary_adapter.h"
#include "driver/socket_client.h"
#include "panels/common/interfaces/hand_link.h"
#include "panels/common/interfaces/sn_window.h"
#include "panels/top/top_panel.h"
#include "panels/top/top_panel_handlers.h"
#include "panels/top/top_panel_managers.h"

namespace {

class TopPanelSnOwner : public SNPanelOwner {
public:
    explicit TopPanelSnOwner(TopPanel* top) : top_(top) {}

    std::shared_ptr<EnhancedBaseController> controller() const override { return top_->controller; }
    std::shared_ptr<ObjectDictionaryAdapter> od_adapter() const override { return top_->od_adapter; }
    std::string dev_name() const override { return top_->device_name(); }
    bool connected() const override { return top_->handler && top_->handler->connected(); }
    bool has_manager() const override { return top_->manager != nullptr; }
    std::optional<Version> system_version() const override {
        return top_->manager ? top_->manager->_get_system_version() : std::nullopt;
    }
    bool check_sn_support() const override { return top_->manager && top_->manager->_check_sn_support(); }
    Version min_system_version() const override { return TopPanelManagers::SN_MIN_SYSTEM_VERSION; }
    void set_device_sn(const std::string& sn) override {
        if (top_->manager) top_->manager->device_sn = sn;
    }
    void display_sn(const std::string& sn) override {
        if (top_->manager) top_->manager->_display_sn(sn);
    }
    // Unknown until the readout has it; disconnected, the next connect reads it.
    void read_sn_again() override {
        if (!top_->manager) return;
        top_->manager->_display_sn("--");
        if (connected()) top_->manager->start_sn_read();
    }
    std::optional<std::string> connected_port() const override {
        if (!connected()) return std::nullopt;
        if (top_->client) {
            if (auto port = top_->client->device_port()) return port;
        }
        if (top_->port_combo && !top_->port_combo->currentText().isEmpty()) {
            return top_->port_combo->currentText().toStdString();
        }
        return std::nullopt;
    }
    bool select_port(const std::string& port) override {
        if (!top_->port_combo) return false;
        const int at = top_->port_combo->findText(QString::fromStdString(port));
        if (at < 0) return false;
        top_->port_combo->setCurrentIndex(at);
        return true;
    }
    void toggle_connection() override { top_->toggle_connection(); }

private:
    TopPanel* top_;
};

// The main-board communication window's view of the top panel.
class TopPanelHandLink : public HandLink {
public:
    explicit TopPanelHandLink(TopPanel* top) : top_(top) {}

    bool connected() const override { return top_->handler && top_->handler->connected(); }
    std::shared_ptr<ObjectDictionaryAdapter> od_adapter() const override { return top_->od_adapter; }
    std::optional<std::string> hand_dev_name() const override {
        if (!top_->handler && !top_->hand) return std::nullopt;
        return top_->device_name();
    }

private:
    TopPanel* top_;
};

}  // namespace

std::shared_ptr<SNPanelOwner> make_top_panel_sn_owner(TopPanel* top_panel) {
    return std::make_shared<TopPanelSnOwner>(top_panel);
}

std::shared_ptr<HandLink> make_top_panel_hand_link(TopPanel* top_panel) {
    return std::make_shared<TopPanelHandLink>(top_panel);
}
