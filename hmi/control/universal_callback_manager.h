// Write verification by read-back.
//
// An SDO write is acknowledged by the hand without its value, so a panel that
// must know that a write took effect sends the command itself and then hands
// the expected result to UniversalCallbackManager. The manager compares the
// object-dictionary cache with the target every 10 ms, re-sends the command
// while the value stays wrong, gives up after a retry limit and, for factory
// resets, reports the success to the panel, which runs its follow-up. It
// touches no widget: the panel shows the progress that the manager reports.
// It sends no read requests: the panels' polling keeps the cache fresh. What
// a type compares and re-sends is its row of the joint commands
// (control/joint_commands.h), the table the panels send from.
//
// A write is confirmed only by a read reply that arrived after the operation
// started: every verified entry's reply count is noted at the start, and a
// value counts only once a newer reply has been stored. A value left in the
// cache from before (for example the old 0 of an open-loop drag that is being
// released) can therefore never confirm a write that may have been lost.
// Operations without a target succeed as soon as the entry is empty or
// unknown, fresh or not.
//
// Everything here runs on the GUI thread.
#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "control/joint_selection.h"
#include "control/verification_options.h"

class QTimer;
class ObjectDictionaryAdapter;
class EnhancedBaseController;
struct JointCommand;

// What the manager reports to the panel that owns it, from inside a check on
// the GUI thread. The panel writes its own display fields and runs its own
// follow-up; what it lets escape ends that check and is logged.
class VerificationReport {
public:
    virtual ~VerificationReport() = default;

    // A check's read-back for the display field `field` of joint `joint`:
    // "{current}/{target}" ("300/500", "None/500"). A panel without such a
    // field skips it.
    virtual void show_progress(const std::string& /*joint*/, const std::string& /*field*/,
                               const std::string& /*text*/) {}
    // An operation on selected joints that asked for its follow-up
    // (callback_enable) is confirmed, whatever its type, and has ended: the
    // client's device name (none without a client) and the joints confirmed,
    // so that the follow-up goes to exactly those joints.
    virtual void selected_joints_confirmed(const std::string& /*type*/,
                                           const std::optional<std::string>& /*device_name*/,
                                           const std::vector<SelectedAxis>& /*joints*/) {}
    // A factory reset of one joint that asked for its follow-up is confirmed
    // and has ended; reported only while the client has a device name.
    virtual void joint_factory_reset_confirmed(const std::string& /*device_name*/, const std::string& /*joint*/) {}
};

// What a panel offers the manager that it owns: what the checks read and the
// re-sends go through, and the reports.
class CallbackPanel : public VerificationReport {
public:
    // manager.od_adapter: the dictionary adapter, for the reads by name.
    virtual ObjectDictionaryAdapter* od_adapter() = 0;
    // manager.controller: the controller that the re-sends go through.
    virtual EnhancedBaseController* controller() = 0;
    // hand.dev_name: the device name of the re-sends.
    virtual std::string hand_dev_name() = 0;
    // client.device_name, handed to the follow-ups; none without a client.
    virtual std::optional<std::string> client_device_name() { return std::nullopt; }
};

class UniversalCallbackManager : public QObject {
    Q_OBJECT

public:
    // The key of an operation: "{joint}_{type}", "multi_{type}", or none for
    // the one slot that all main-board operations share.
    using OperationId = std::optional<std::string>;

    struct OperationRecord {
        std::string type;
        // The type's row of the joint commands (its state or entry, its
        // re-send); null for a type without one, which is never re-sent.
        const JointCommand* command = nullptr;
        std::optional<std::string> joint_name;
        std::optional<std::vector<SelectedAxis>> selected_axes;
        std::optional<VerifyValue> target_value;
        std::optional<std::string> parameter_name;
        std::optional<std::string> display_control_name;
        bool spinal_oper = false;
        int timeout_count = 0;
        int retry_count = 0;
        int max_timeout = 5;
        int max_retries = 20;
        bool callback_enable = false;
        std::vector<std::string> failed_joint_index;
        // Checks run so far (visible for diagnostics and tests).
        int check_count = 0;
        // Reply counts of the verified entries when the operation started.
        std::map<std::string, std::optional<std::uint64_t>> reply_baseline;
        QTimer* timer = nullptr;
        std::uint64_t serial = 0;
    };

    static constexpr int kCheckIntervalMs = 10;

    explicit UniversalCallbackManager(CallbackPanel* panel,
                                      std::optional<std::map<std::string, int>> finger_map = std::nullopt,
                                      QObject* parent = nullptr);
    ~UniversalCallbackManager() override;

    // Starts verifying an operation whose command the caller has already
    // sent. Replaces a running operation of the same id, and takes over the
    // joints whose entry another running operation verifies (that one ends
    // when no joint of its own is left).
    void start_operation(const std::string& operation_type, const OperationOptions& options = {});
    void stop_operation(const OperationId& operation_id);
    void stop_all_operations();

    // The running operation under that id, or null.
    const OperationRecord* operation(const OperationId& operation_id) const;
    std::size_t running_count() const { return operations_.size(); }

    // Paces the checks: each 10 ms tick of a running operation asks `gate`
    // first, and a tick it answers false is no check (nothing is counted,
    // compared or re-sent). Empty, the default: every tick checks. Tests
    // over a real link pace the checks by the read replies, so that a
    // loaded machine's slow round trip cannot use up an operation's checks
    // before the reply to its write is back.
    using CheckGate = std::function<bool(const OperationId& id, const OperationRecord& op)>;
    void set_check_gate(CheckGate gate) { check_gate_ = std::move(gate); }

    // Told of each operation's end by its own checks: confirmed (a fresh
    // read-back matched) or failed (its retries ran out); not of operations
    // stopped or replaced. For tests and benchmarks that count outcomes.
    using OutcomeObserver = std::function<void(const OperationId& id, const OperationRecord& op, bool confirmed)>;
    void set_outcome_observer(OutcomeObserver observer) { outcome_observer_ = std::move(observer); }

    // "F{finger}J{joint}" for a (finger name, "axis{j}") pair of this
    // manager's finger map; throws std::invalid_argument for names outside
    // the finger map or axis form.
    std::string joint_key(const SelectedAxis& axis) const;

private:
    void run_check(const OperationId& id, std::uint64_t serial);
    void state_check(const OperationId& id, OperationRecord& op);
    void parameter_check(const OperationId& id, OperationRecord& op);
    void state_resend(const OperationId& id, OperationRecord& op);
    void parameter_resend(const OperationId& id, OperationRecord& op);
    // A resend's first step: fails the operation once its retries are used
    // up (false); otherwise counts the retry and starts its time-outs anew.
    bool begin_retry(const OperationId& id, OperationRecord& op);
    void fail(const OperationId& id, OperationRecord& op);
    void succeed(const OperationId& id);
    void collect_failed_joints(OperationRecord& op);
    void supersede_overlapping(const OperationId& id, const OperationRecord& op);

    std::vector<std::string> verified_joints(const OperationRecord& op) const;
    std::vector<std::string> verified_entries(const OperationRecord& op) const;
    std::string entry_name(const OperationRecord& op, const std::string& joint) const;
    std::optional<VerifyValue> read_value(const std::string& name) const;
    std::optional<std::uint64_t> reply_count(const std::string& name) const;
    bool confirmed(const OperationRecord& op, const std::string& name) const;
    bool confirmed_value(const OperationRecord& op, const std::string& name,
                         const std::optional<VerifyValue>& value) const;
    void show(const OperationRecord& op, const std::string& joint, const std::optional<VerifyValue>& current);

    CallbackPanel* panel_;
    std::map<std::string, int> finger_map_;
    std::map<OperationId, OperationRecord> operations_;
    std::uint64_t next_serial_ = 1;
    CheckGate check_gate_;
    OutcomeObserver outcome_observer_;
};

// "True", "False", "300", "1.5"; the forms of the display fields and log lines.
std::string format_verify_value(const std::optional<VerifyValue>& value);
// Plain equality with numbers compared by value; none equals only none.
bool verify_values_equal(const std::optional<VerifyValue>& a, const std::optional<VerifyValue>& b);
