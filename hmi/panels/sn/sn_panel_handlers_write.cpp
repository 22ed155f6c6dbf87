// The serial-number window's write: the six parts and the FLASH store
// trigger, the automatic disconnect and reconnect through the owner, then
// the parts and the store's result read back and compared.
#include "panels/sn/sn_panel_handlers.h"

#include <fmt/format.h>

#include "control/enhanced_base_controller.h"
#include "driver/object_dictionary_adapter.h"
#include "panels/common/hand/sn_parts.h"
#include "panels/sn/sn_panel_ui.h"

namespace {

using C = EnhancedBaseController;
using Write = void (C::*)(const std::string&, const std::optional<CommandValue>&);

// Entry k writes parts[k], so the order here is the byte order of the number: two entries swapped
// would exchange four characters of the stored text with four others.
const std::array<Write, 6> kPartWrites{&C::spinal_sn_part1, &C::spinal_sn_part2, &C::spinal_sn_part3,
                                       &C::spinal_sn_part4, &C::spinal_sn_part5, &C::spinal_sn_part6};

}  // namespace

// The refusals come before any state changes, so they leave the buttons and _pending_sn alone.
// Once _write_in_progress is set, each end of the sequence has to go through _finish_write, or the
// flag stays set and the next write is refused.
void SNPanelHandlers::write_sn() {
    if (!may_start(_write_in_progress, "Write operation already in progress")) return;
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
    // Noted before the disconnect so that the reconnect can select the same port. _auto_disconnect
    // replaces it only with a port that the owner reports at that time.
    write_port_ = owner_->connected_port();
    panel_->set_write_enabled(false);
    // A read clears the cached parts, the same ones the verification waits for, so reading is off
    // during a write too.
    panel_->set_read_enabled(false);
    _log("Starting SN write: " + sn);
    try {
        // The dereference relies on the format check above: a valid number has 17 bytes and fits
        // the 24, so there is a value. For MRVDKP.250926.001 the first part is M, R, V, D from the
        // low byte up, 0x4456524d. The fifth holds only the last digit, 0x31, and the sixth is 0
        // but is written as well, so that no earlier value is left there.
        const Parts parts = *sn_to_parts(sn);
        _log("SN parts: " + format_parts(parts));
        for (std::size_t k = 0; k < parts.size(); ++k) {
            (controller.get()->*kPartWrites[k])(device, CommandValue(std::int64_t{parts[k]}));
        }
        _log("SN parts written, triggering FLASH write...");
        write_step_after(PRE_FLASH_WRITE_WAIT_MS, &SNPanelHandlers::_trigger_flash_write);
    } catch (const std::exception& e) {
        _log_error(std::string("Failed to write SN parts: ") + e.what());
        _finish_write(false);
    }
}

// Asks the owner for the controller and device again instead of keeping those of write_sn, since
// they may have changed during the wait. A call that returns without an exception does not yet
// mean a stored number; LastError tells that later.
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
        write_step_after(FLASH_WRITE_WAIT_MS, &SNPanelHandlers::_auto_disconnect);
    } catch (const std::exception& e) {
        _log_error(std::string("Failed to trigger FLASH write: ") + e.what());
        _finish_write(false);
    }
}

// toggle_connection reverses whatever state there is, so it is called only while connected; on a
// link that is already down it would connect instead. The wait before the reconnect follows in
// both cases.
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
        write_step_after(DISCONNECT_WAIT_MS, &SNPanelHandlers::_auto_reconnect);
    } catch (const std::exception& e) {
        _log_error(std::string("Failed to disconnect: ") + e.what());
        _finish_write(false);
    }
}

void SNPanelHandlers::_auto_reconnect() {
    _log("Auto reconnecting...");
    try {
        // The link may have come up again during the wait, and a toggle would then cut it.
        if (owner_->connected()) {
            _log("Already connected, verifying SN...");
        } else {
            // The port has to be selected before the toggle makes the connection. Without a
            // remembered port the owner's present selection is used.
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
        write_step_after(RECONNECT_STABILIZE_WAIT_MS, &SNPanelHandlers::_verify_sn);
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
        // The result of an earlier store may still be cached; if it stayed, a 0 from then would
        // pass for the success of this one.
        adapter->clear_value_by_name(kSnLastErrorName);
        for (const char* name : kSnPartNames) adapter->clear_value_by_name(name);
        controller->spinal_sn_last_error_update(device);
        request_sn_parts(*controller, device);
        write_step_after(VERIFY_RESPONSE_WAIT_MS, &SNPanelHandlers::_check_verify_result);
    } catch (const std::exception& e) {
        _log_error(std::string("Failed to request verification data: ") + e.what());
        _finish_write(false);
    }
}

// The checks fall at about 500, 800, 1100, 1400 and 1700 ms after the requests. The fifth that
// still misses something ends the write as failed, with a message that tells missing parts from a
// missing store result.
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
                write_step_after(VERIFY_RETRY_WAIT_MS, &SNPanelHandlers::_check_verify_result);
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
        // Judged before the texts are compared: a store error fails the write even when the parts
        // read back match. Code 255, for example, ends here as "Write not executed".
        if (last_error->as_int() != 0) {
            _log_error(fmt::format("Write failed: {} (code: {})", last_error_text(last_error->as_int()),
                                   last_error->as_int()));
            _finish_write(false);
            return;
        }
        const std::string read = parts_to_sn(*parts);
        // parts_to_sn drops the zero padding, so the 24 bytes read back can equal the 17
        // characters typed. The owner is given the number only here, after both the store result
        // and the text have passed.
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

// Every end of a started write comes through here, failed or verified. A message that quotes the
// expected number has to be logged before the call, since _pending_sn is emptied here.
void SNPanelHandlers::_finish_write(bool success) {
    _write_in_progress = false;
    _pending_sn.reset();
    panel_->set_write_enabled(true);
    panel_->set_read_enabled(true);
    _log(success ? "=== SN write completed successfully ===" : "=== SN write failed ===");
    // A verified number is on show already; after any other end the parts
    // written may or may not be the hand's now.
    if (!success) owner_->read_sn_again();
}
