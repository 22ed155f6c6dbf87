// The serial-number window's read: the six parts requested, then checked
// in the cache until they are all there or the checks run out.
#include "panels/sn/sn_panel_handlers.h"

#include <fmt/format.h>

#include "control/enhanced_base_controller.h"
#include "driver/object_dictionary_adapter.h"
#include "panels/common/hand/sn_parts.h"
#include "panels/sn/sn_panel_ui.h"

// Only starts the read and returns. The answers are looked at by timer steps, so _read_in_progress
// stays set after this method ends and turns a second read away until _end_read clears it.
void SNPanelHandlers::read_sn() {
    // The window opened again while a write goes on: the write's own
    // verification reads the number, and a read now would clear its answers.
    if (_write_in_progress) {
        _log("SN write in progress: its verification reads the number back");
        return;
    }
    if (!may_start(_read_in_progress, "Read operation already in progress")) return;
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

// Clears the six cached parts before asking for them, so that the next check counts only answers
// that came after this point. Without the clearing, parts left from an earlier read would look
// complete and an old number could be shown as the current one.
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
        read_step_after(SDO_RESPONSE_WAIT_MS, &SNPanelHandlers::_check_sn_read_result);
    } catch (const std::exception& e) {
        _log_error(std::string("Failed to send SN read request: ") + e.what());
        _end_read();
    }
}

// The first check comes 300 ms after the request and the next ones 200 ms apart, at about 300,
// 500, 700, 900 and 1100 ms. The fifth check without all parts brings the count to 5, which is not
// below the limit, and ends the read as failed.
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
                read_step_after(RETRY_WAIT_MS, &SNPanelHandlers::_check_sn_read_result);
            } else {
                _log_error(fmt::format("SN read failed after {} retries", SN_READ_MAX_RETRY));
                panel_->set_sn_display(QStringLiteral("(read failed)"));
                _end_read();
            }
            return;
        }
        const std::string sn = parts_to_sn(*parts);
        // Six zero parts are a complete answer with an empty text, so this ends the read normally
        // and is not retried.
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

// Also called from the catch blocks: a flag left set would have may_start refuse each later read.
void SNPanelHandlers::_end_read() {
    _read_in_progress = false;
    panel_->set_read_enabled(true);
}
