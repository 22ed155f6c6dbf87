// The serial-number window's sequences: reading the six parts of the serial
// number from the main board, and writing a new one (the six parts, the
// FLASH store trigger, a second for the firmware, an automatic disconnect
// and reconnect through the top panel, then reading the parts and the
// store's result back and comparing them).
//
// A check that finds entries not yet answered asks for those again before it
// waits for the next check; a read or write fails only when the hand's
// answers say so (a store error, a different number) or when it has not
// answered within all the checks.
//
// Every wait is a single-shot timer on the GUI thread. Closing the window
// ends a read: each read step carries the window's generation, which closing
// the window advances, so a step of a read that ended with the window never
// acts, also not after the window is opened again. A write goes on to its
// end when the window closes (the hand has been told to store the number
// and is reconnected; only the verification tells what it holds), and a
// write that does not end verified has the owner's readout read the number
// again, so that the owner shows what the hand holds. GUI thread.
#pragma once

#include <QObject>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "panels/common/hand/sn_parts.h"
#include "panels/common/interfaces/sn_window.h"

class SNPanelUI;

class SNPanelHandlers : public QObject, public SNSequences {
    Q_OBJECT
public:
    static constexpr int SDO_RESPONSE_WAIT_MS = 300;
    static constexpr int RETRY_WAIT_MS = 200;
    static constexpr int PRE_FLASH_WRITE_WAIT_MS = 100;
    static constexpr int FLASH_WRITE_WAIT_MS = 1000;
    static constexpr int DISCONNECT_WAIT_MS = 500;
    static constexpr int RECONNECT_STABILIZE_WAIT_MS = 1000;
    static constexpr int VERIFY_RESPONSE_WAIT_MS = 500;
    static constexpr int VERIFY_RETRY_WAIT_MS = 300;
    static constexpr int SN_READ_MAX_RETRY = 5;
    static constexpr int SN_VERIFY_MAX_RETRY = 5;

    using Parts = SnParts;
    // Runs `step` after `ms` milliseconds on the GUI thread.
    using Scheduler = std::function<void(int ms, std::function<void()> step)>;

    // A serial number: six capital letters A-Z, ".", six digits 0-9, ".",
    // three digits 0-9.
    static bool is_valid_sn(const std::string& sn);
    // The stored form: the UTF-8 bytes padded with zero bytes to 24, as six
    // little-endian 32-bit parts. None for a text longer than 24 bytes.
    static std::optional<Parts> sn_to_parts(const std::string& sn);
    // The text of the six parts: trailing zero bytes dropped, invalid UTF-8
    // replaced by U+FFFD; empty for six zero parts.
    static std::string parts_to_sn(const Parts& parts);
    // "['0x4456524d', ...]".
    static std::string format_parts(const Parts& parts);
    // The text of a LastError code.
    static std::string last_error_text(std::int64_t code);

    // Over the window that builds it (the top panel, through
    // make_top_panel_sn_owner), with the waits run by `scheduler` (tests), or by Qt
    // single-shot timers when none is given.
    SNPanelHandlers(SNPanelUI* panel, std::shared_ptr<SNPanelOwner> window_app, Scheduler scheduler = {});

    void read_sn() override;
    void write_sn();
    // The window is shown again: re-arms a closed handler.
    void on_panel_show() override;

    bool read_in_progress() const { return _read_in_progress; }
    bool write_in_progress() const { return _write_in_progress; }

private:
    void _on_panel_close();
    // The checks before a read or a write starts: none of its kind running
    // (`busy`, refused with `busy_message`), connected, a main board whose
    // system version has serial numbers. Each refusal is logged.
    bool may_start(bool busy, const char* busy_message);
    bool _check_sn_support();
    void _poll_read_sn();
    void _check_sn_read_result();
    void _end_read();
    void _trigger_flash_write();
    void _auto_disconnect();
    void _auto_reconnect();
    void _verify_sn();
    void _poll_verify_sn();
    void _check_verify_result();
    void _finish_write(bool success);
    // A check that finds entries missing sends their read requests again
    // (the parts, and LastError when `last_error`), so that one answer lost
    // on the way costs one check, not the whole read or write. A failure to
    // send is left to the next check.
    void ask_again(bool last_error);
    void _log(const std::string& message);
    void _log_error(const std::string& message);
    // Runs the read's `step` after `ms` unless the window has closed since.
    void read_step_after(int ms, void (SNPanelHandlers::*step)());
    // Runs the write's `step` after `ms`, whether the window is open or not.
    void write_step_after(int ms, void (SNPanelHandlers::*step)());

    SNPanelUI* panel_;
    std::shared_ptr<SNPanelOwner> owner_;
    Scheduler scheduler_;

    std::optional<std::string> _pending_sn;
    bool _write_in_progress = false;
    bool _read_in_progress = false;
    bool _panel_closed = false;
    int _sn_read_retry = 0;
    int _verify_retry = 0;
    std::uint64_t generation_ = 0;           // advanced by each close: ends a read
    std::optional<std::string> write_port_;  // the port connected when the write started
};
