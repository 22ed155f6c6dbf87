#include "panels/sn/sn_panel_handlers.h"

#include <QTime>
#include <QTimer>

#include <fmt/format.h>

#include "control/enhanced_base_controller.h"
#include "driver/object_dictionary_adapter.h"
#include "panels/common/panel_log.h"
#include "panels/common/slot_guard.h"
#include "panels/common/sn_parts.h"
#include "panels/sn/sn_panel_ui.h"

namespace {

using C = EnhancedBaseController;
using Write = void (C::*)(const std::string&, const std::optional<CommandValue>&);

const std::array<Write, 6> kPartWrites{&C::spinal_sn_part1, &C::spinal_sn_part2, &C::spinal_sn_part3,
                                       &C::spinal_sn_part4, &C::spinal_sn_part5, &C::spinal_sn_part6};

std::string version_text(const SNPanelOwner::Version& v) { return fmt::format("{}.{}.{}", v[0], v[1], v[2]); }

}  // namespace

bool SNPanelHandlers::is_valid_sn(const std::string& sn) {
    if (sn.size() != 17) return false;
    for (std::size_t i = 0; i < sn.size(); ++i) {
        const char c = sn[i];
        if (i < 6) {
            if (c < 'A' || c > 'Z') return false;
        } else if (i == 6 || i == 13) {
            if (c != '.') return false;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

std::optional<SNPanelHandlers::Parts> SNPanelHandlers::sn_to_parts(const std::string& sn) { return sn_text_parts(sn); }

std::string SNPanelHandlers::parts_to_sn(const Parts& parts) {
    std::string bytes = sn_part_bytes(parts);
    while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString();
}

std::string SNPanelHandlers::format_parts(const Parts& parts) {
    std::string out = "[";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += ", ";
        out += fmt::format("'0x{:x}'", parts[k]);
    }
    return out + "]";
}

std::string SNPanelHandlers::last_error_text(std::int64_t code) {
    switch (code) {
        case 0: return "Success";
        case 1: return "FLASH erase failed";
        case 2: return "BOARD_INFO write failed";
        case 3: return "SN_INFO write failed";
        case 10: return "Failed to disable WRP";
        case 11: return "Failed to re-enable WRP";
        case 12: return "Write limit exceeded (max 5 per power cycle)";
        case 255: return "Write not executed";
        default: return "Unknown error";
    }
}

SNPanelHandlers::SNPanelHandlers(SNPanelUI* panel, TopPanel* window_app)
    : SNPanelHandlers(panel, make_top_panel_sn_owner(window_app)) {}

SNPanelHandlers::SNPanelHandlers(SNPanelUI* panel, std::shared_ptr<SNPanelOwner> owner, Scheduler scheduler)
    : QObject(panel), panel_(panel), owner_(std::move(owner)), scheduler_(std::move(scheduler)) {
    if (!scheduler_) {
        scheduler_ = [this](int ms, std::function<void()> step) {
            QTimer::singleShot(ms, this, guarded(std::move(step)));
        };
    }
    connect(panel_, &SNPanelUI::sn_read_triggered, this, guarded([this] { read_sn(); }));
    connect(panel_, &SNPanelUI::sn_write_triggered, this, guarded([this] { write_sn(); }));
    connect(panel_, &SNPanelUI::close_requested, this, guarded([this] { _on_panel_close(); }));
}

void SNPanelHandlers::after(int ms, void (SNPanelHandlers::*step)()) {
    const std::uint64_t generation = generation_;
    scheduler_(ms, [this, generation, step] {
        if (generation != generation_ || _panel_closed) return;
        (this->*step)();
    });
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

// ---- Read ----

void SNPanelHandlers::read_sn() {
    if (_read_in_progress) {
        _log_error("Read operation already in progress");
        return;
    }
    if (!owner_->connected()) {
        _log_error("Device not connected");
        return;
    }
    if (!_check_sn_support()) return;
    if (!owner_->controller() || !owner_->od_adapter() || owner_->dev_name().empty()) {
        _log_error("Controller or adapter not available");
        return;
    }
    _read_in_progress = true;
    _log("Reading SN from device...");
    panel_->set_read_enabled(false);
    _sn_read_retry = 0;
    _poll_read_sn();
}

void SNPanelHandlers::_poll_read_sn() {
    const auto controller = owner_->controller();
    const auto adapter = owner_->od_adapter();
    const std::string device = owner_->dev_name();
    if (!controller || !adapter || device.empty()) {
        _log_error("Controller or adapter not available");
        _end_read();
        return;
    }
    try {
        for (const char* name : kSnPartNames) adapter->clear_value_by_name(name);
        request_sn_parts(*controller, device);
        after(SDO_RESPONSE_WAIT_MS, &SNPanelHandlers::_check_sn_read_result);
    } catch (const std::exception& e) {
        _log_error(std::string("Failed to send SN read request: ") + e.what());
        _end_read();
    }
}

void SNPanelHandlers::_check_sn_read_result() {
    try {
        const auto adapter = owner_->od_adapter();
        if (!adapter) {
            _log_error("OD adapter not available");
            _end_read();
            return;
        }
        const auto parts = complete_sn_parts(*adapter);
        if (!parts) {
            ++_sn_read_retry;
            if (_sn_read_retry < SN_READ_MAX_RETRY) {
                _log(fmt::format("SN read retry {}/{}...", _sn_read_retry, SN_READ_MAX_RETRY));
                ask_again(/*last_error=*/false);
                after(RETRY_WAIT_MS, &SNPanelHandlers::_check_sn_read_result);
            } else {
                _log_error(fmt::format("SN read failed after {} retries", SN_READ_MAX_RETRY));
                panel_->set_sn_display(QStringLiteral("(read failed)"));
                _end_read();
            }
            return;
        }
        const std::string sn = parts_to_sn(*parts);
        if (!sn.empty()) {
            panel_->set_sn_display(QString::fromStdString(sn));
            _log("Current SN: " + sn);
        } else {
            panel_->set_sn_display(QStringLiteral("(empty)"));
            _log("SN is empty or not set");
        }
        _end_read();
    } catch (const std::exception& e) {
        _log_error(std::string("Failed to read SN result: ") + e.what());
        _end_read();
    }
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

void SNPanelHandlers::_end_read() {
    _read_in_progress = false;
    panel_->set_read_enabled(true);
}

// ---- Write ----

void SNPanelHandlers::write_sn() {
    if (_write_in_progress) {
        _log_error("Write operation already in progress");
        return;
    }
    if (!owner_->connected()) {
        _log_error("Device not connected");
        return;
    }
    if (!_check_sn_support()) return;
    const std::string sn = panel_->get_sn_input().toStdString();
    if (sn.empty()) {
        _log_error("SN cannot be empty");
        return;
    }
    if (!is_valid_sn(sn)) {
        _log_error("Invalid SN format. Expected: XXXXXX.YYMMDD.NNN (e.g., MRVDKP.250926.001)");
        return;
    }
    const auto controller = owner_->controller();
    const std::string device = owner_->dev_name();
    if (!controller || device.empty()) {
        _log_error("Controller not available");
        return;
    }
    _write_in_progress = true;
    _pending_sn = sn;
    write_port_ = owner_->connected_port();
    panel_->set_write_enabled(false);
    panel_->set_read_enabled(false);
    _log("Starting SN write: " + sn);
    try {
        const Parts parts = *sn_to_parts(sn);
        _log("SN parts: " + format_parts(parts));
        for (std::size_t k = 0; k < parts.size(); ++k) {
            (controller.get()->*kPartWrites[k])(device, CommandValue(std::int64_t{parts[k]}));
        }
        _log("SN parts written, triggering FLASH write...");
        after(PRE_FLASH_WRITE_WAIT_MS, &SNPanelHandlers::_trigger_flash_write);
    } catch (const std::exception& e) {
        _log_error(std::string("Failed to write SN parts: ") + e.what());
        _finish_write(false);
    }
}

void SNPanelHandlers::_trigger_flash_write() {
    const auto controller = owner_->controller();
    const std::string device = owner_->dev_name();
    if (!controller || device.empty()) {
        _log_error("Controller not available for FLASH trigger");
        _finish_write(false);
        return;
    }
    try {
        controller->spinal_sn_write_control(device, CommandValue(std::int64_t{1}));
        _log("FLASH write triggered, waiting 1s for firmware...");
        after(FLASH_WRITE_WAIT_MS, &SNPanelHandlers::_auto_disconnect);
    } catch (const std::exception& e) {
        _log_error(std::string("Failed to trigger FLASH write: ") + e.what());
        _finish_write(false);
    }
}

void SNPanelHandlers::_auto_disconnect() {
    _log("Auto disconnecting...");
    try {
        if (owner_->connected()) {
            if (auto port = owner_->connected_port()) write_port_ = std::move(port);
            owner_->toggle_connection();
            _log("Disconnected, waiting before reconnect...");
        } else {
            _log("Already disconnected, waiting before reconnect...");
        }
        after(DISCONNECT_WAIT_MS, &SNPanelHandlers::_auto_reconnect);
    } catch (const std::exception& e) {
        _log_error(std::string("Failed to disconnect: ") + e.what());
        _finish_write(false);
    }
}

void SNPanelHandlers::_auto_reconnect() {
    _log("Auto reconnecting...");
    try {
        if (owner_->connected()) {
            _log("Already connected, verifying SN...");
        } else {
            if (write_port_ && !owner_->select_port(*write_port_)) {
                _log_error("Failed to reconnect: port " + *write_port_ + " is no longer listed");
                _finish_write(false);
                return;
            }
            owner_->toggle_connection();
            if (!owner_->connected()) {
                _log_error("Failed to reconnect: the connection was not made");
                _finish_write(false);
                return;
            }
            _log("Reconnected, verifying SN...");
        }
        after(RECONNECT_STABILIZE_WAIT_MS, &SNPanelHandlers::_verify_sn);
    } catch (const std::exception& e) {
        _log_error(std::string("Failed to reconnect: ") + e.what());
        _finish_write(false);
    }
}

void SNPanelHandlers::_verify_sn() {
    _log("Starting SN verification with polling...");
    _verify_retry = 0;
    _poll_verify_sn();
}

void SNPanelHandlers::_poll_verify_sn() {
    const auto controller = owner_->controller();
    const auto adapter = owner_->od_adapter();
    const std::string device = owner_->dev_name();
    if (!controller || !adapter || device.empty()) {
        _log_error("Cannot verify - controller/adapter not available");
        _finish_write(false);
        return;
    }
    if (!owner_->connected()) {
        _log_error("Cannot verify - device not connected");
        _finish_write(false);
        return;
    }
    try {
        adapter->clear_value_by_name(kSnLastErrorName);
        for (const char* name : kSnPartNames) adapter->clear_value_by_name(name);
        controller->spinal_sn_last_error_update(device);
        request_sn_parts(*controller, device);
        after(VERIFY_RESPONSE_WAIT_MS, &SNPanelHandlers::_check_verify_result);
    } catch (const std::exception& e) {
        _log_error(std::string("Failed to request verification data: ") + e.what());
        _finish_write(false);
    }
}

void SNPanelHandlers::_check_verify_result() {
    try {
        const auto adapter = owner_->od_adapter();
        if (!adapter) {
            _log_error("OD adapter not available");
            _finish_write(false);
            return;
        }
        const auto parts = complete_sn_parts(*adapter);
        const auto last_error = parts ? adapter->get_value_by_name(kSnLastErrorName) : std::nullopt;
        // Without the store's result the write is not verified: wait for it
        // like for a missing part.
        if (!parts || !last_error) {
            ++_verify_retry;
            if (_verify_retry < SN_VERIFY_MAX_RETRY) {
                _log(fmt::format("SN verify retry {}/{}...", _verify_retry, SN_VERIFY_MAX_RETRY));
                ask_again(/*last_error=*/true);
                after(VERIFY_RETRY_WAIT_MS, &SNPanelHandlers::_check_verify_result);
            } else if (!parts) {
                _log_error(fmt::format("SN verification failed after {} retries", SN_VERIFY_MAX_RETRY));
                _finish_write(false);
            } else {
                _log_error(
                    fmt::format("SN not verified: no store result (LastError) after {} retries", SN_VERIFY_MAX_RETRY));
                _finish_write(false);
            }
            return;
        }
        if (last_error->as_int() != 0) {
            _log_error(fmt::format("Write failed: {} (code: {})", last_error_text(last_error->as_int()),
                                   last_error->as_int()));
            _finish_write(false);
            return;
        }
        const std::string read = parts_to_sn(*parts);
        if (_pending_sn && read == *_pending_sn) {
            _log("SN verified successfully: " + read);
            panel_->set_sn_display(QString::fromStdString(read));
            owner_->set_device_sn(read);
            owner_->display_sn(read);
            _finish_write(true);
        } else {
            _log_error(fmt::format("SN mismatch! Expected: {}, Got: {}", _pending_sn.value_or(""), read));
            panel_->set_sn_display(read.empty() ? QStringLiteral("(error)") : QString::fromStdString(read));
            _finish_write(false);
        }
    } catch (const std::exception& e) {
        _log_error(std::string("Verification failed: ") + e.what());
        _finish_write(false);
    }
}

void SNPanelHandlers::_finish_write(bool success) {
    _write_in_progress = false;
    _pending_sn.reset();
    panel_->set_write_enabled(true);
    panel_->set_read_enabled(true);
    _log(success ? "=== SN write completed successfully ===" : "=== SN write failed ===");
}

// ---- Window ----

void SNPanelHandlers::_on_panel_close() {
    _panel_closed = true;
    ++generation_;
    _write_in_progress = false;
    _read_in_progress = false;
    _pending_sn.reset();
    panel_->set_write_enabled(true);
    panel_->set_read_enabled(true);
    hmi_log()->debug("SN panel closed, operations stopped");
}

void SNPanelHandlers::on_panel_show() {
    if (!_panel_closed) return;
    _panel_closed = false;
    hmi_log()->debug("SN panel handler reset for reuse");
}
