// The serial-number window's handler: construction, the timed steps, the
// window's and the application log's messages, the support check, asking
// again for missing answers, and closing (which ends a read; a write goes
// on) and reopening the window. The read
// and the write are in sn_panel_handlers_read.cpp and _write.cpp, the
// serial number's form in _format.cpp.
#include "panels/sn/sn_panel_handlers.h"

#include <QTime>
#include <QTimer>

#include <fmt/format.h>

#include "control/enhanced_base_controller.h"
#include "driver/object_dictionary_adapter.h"
#include "panels/common/slots/panel_log.h"
#include "panels/common/slots/slot_guard.h"
#include "panels/common/hand/sn_parts.h"
#include "panels/sn/sn_panel_ui.h"

namespace {

std::string version_text(const SNPanelOwner::Version& v) { return fmt::format("{}.{}.{}", v[0], v[1], v[2]); }

}  // namespace

SNPanelHandlers::SNPanelHandlers(SNPanelUI* panel, std::shared_ptr<SNPanelOwner> window_app, Scheduler scheduler)
    : QObject(panel), panel_(panel), owner_(std::move(window_app)), scheduler_(std::move(scheduler)) {
    if (!scheduler_) {
        scheduler_ = [this](int ms, std::function<void()> step) {
            QTimer::singleShot(ms, this, guarded(std::move(step)));
        };
    }
    connect(panel_, &SNPanelUI::sn_read_triggered, this, guarded([this] { read_sn(); }));
    connect(panel_, &SNPanelUI::sn_write_triggered, this, guarded([this] { write_sn(); }));
    connect(panel_, &SNPanelUI::close_requested, this, guarded([this] { _on_panel_close(); }));
}

void SNPanelHandlers::read_step_after(int ms, void (SNPanelHandlers::*step)()) {
    const std::uint64_t generation = generation_;
    scheduler_(ms, [this, generation, step] {
        if (generation != generation_ || _panel_closed) return;
        (this->*step)();
    });
}

void SNPanelHandlers::write_step_after(int ms, void (SNPanelHandlers::*step)()) {
    scheduler_(ms, [this, step] { (this->*step)(); });
}

void SNPanelHandlers::_log(const std::string& message) {
    const QString stamp = QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
    panel_->add_log("[" + stamp + "] " + QString::fromStdString(message));
    hmi_log()->info("[SN Panel] " + message);
}

void SNPanelHandlers::_log_error(const std::string& message) {
    const QString stamp = QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
    panel_->add_log("[" + stamp + "] ERROR: " + QString::fromStdString(message));
    hmi_log()->error("[SN Panel] " + message);
}

bool SNPanelHandlers::may_start(bool busy, const char* busy_message) {
    if (busy) {
        _log_error(busy_message);
        return false;
    }
    if (!owner_->connected()) {
        _log_error("Device not connected");
        return false;
    }
    return _check_sn_support();
}

bool SNPanelHandlers::_check_sn_support() {
    if (!owner_->has_manager()) {
        _log_error("Manager not available");
        return false;
    }
    const auto version = owner_->system_version();
    if (!version) {
        _log_error("System version not available");
        return false;
    }
    if (!owner_->check_sn_support()) {
        _log_error(fmt::format("SN feature requires system version >= {}, current: {}",
                               version_text(owner_->min_system_version()), version_text(*version)));
        return false;
    }
    return true;
}

void SNPanelHandlers::ask_again(bool last_error) {
    const auto controller = owner_->controller();
    const auto adapter = owner_->od_adapter();
    const std::string device = owner_->dev_name();
    // Without a connection there is no one to ask; the checks go on counting.
    if (!controller || !adapter || device.empty() || !owner_->connected()) return;
    try {
        // Only the entries the cache does not hold yet: an answer lost on the
        // way does not fail the check, and those already answered stay.
        if (last_error && !adapter->get_value_by_name(kSnLastErrorName))
            controller->spinal_sn_last_error_update(device);
        for (std::size_t k = 0; k < kSnPartNames.size(); ++k) {
            if (!adapter->get_value_by_name(kSnPartNames[k])) request_sn_part(*controller, k, device);
        }
    } catch (const std::exception& e) {
        hmi_log()->debug(std::string("[SN Panel] read requests not sent again: ") + e.what());
    }
}

// The window.

void SNPanelHandlers::_on_panel_close() {
    _panel_closed = true;
    ++generation_;
    _read_in_progress = false;
    if (_write_in_progress) {
        // Its buttons come back when it ends.
        _log("SN panel closed: the SN write goes on until it is verified");
        return;
    }
    panel_->set_write_enabled(true);
    panel_->set_read_enabled(true);
    hmi_log()->debug("SN panel closed, operations stopped");
}

void SNPanelHandlers::on_panel_show() {
    if (!_panel_closed) return;
    _panel_closed = false;
    hmi_log()->debug("SN panel handler reset for reuse");
}
