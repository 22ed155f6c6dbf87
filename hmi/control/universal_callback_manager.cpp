/*
 * Follows up each command by polling the cached dictionary entries until they show the commanded
 * value, and re-sends the command while they don't. start_operation notes the target and the
 * entries' current reply counts, then gives the operation its own QTimer. Each tick goes through
 * run_check to state_check or parameter_check, and from there to succeed, or through begin_retry
 * to a re-send or to fail. All of them share operations_, which holds one record per id without a
 * lock, so calls belong on this object's thread. Ending an operation erases its record, so no
 * reference to it may be used after succeed, fail or stop_operation.
 */
#include "control/universal_callback_manager.h"

#include <QTimer>

#include <cmath>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "control/enhanced_base_controller.h"
#include "control/joint_commands.h"
#include "driver/object_dictionary_adapter.h"
#include "driver/object_mapping.h"
#include "foundation/global_config.h"

namespace {

// The text is dropped when no logger is set, so no caller has to check for one.
void verification_log(LogLevel level, const std::string& text) {
    if (auto log = global_config().logger()) log->log(level, text);
}

// A float entry becomes a double and all others go through as_int, so a truth value is compared
// and shown as a number.
VerifyValue to_verify_value(const OdValue& v) {
    if (v.is_float()) return VerifyValue(v.as_double());
    return VerifyValue(v.as_int());
}

// The target state of a state type (enable, disable, calibrate); none for
// the parameter types.
std::optional<std::int64_t> state_target(const UniversalCallbackManager::OperationRecord& op) {
    return op.command ? op.command->state : std::nullopt;
}

bool is_state_type(const UniversalCallbackManager::OperationRecord& op) { return state_target(op).has_value(); }

std::string py_text(const std::optional<std::string>& s) { return s ? *s : std::string("None"); }
std::string py_bool(bool b) { return b ? "True" : "False"; }

// Two axes read "[('a', 'b'), ('c', 'd')]", an empty list "[]" and an absent one "None".
std::string py_axes(const std::optional<std::vector<SelectedAxis>>& axes) {
    if (!axes) return "None";
    std::string out = "[";
    for (std::size_t i = 0; i < axes->size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("('{}', '{}')", (*axes)[i].first, (*axes)[i].second);
    }
    return out + "]";
}

std::string py_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += "'" + items[i] + "'";
    }
    return out + "]";
}

std::string id_text(const UniversalCallbackManager::OperationId& id) { return id ? *id : std::string("None"); }

}  // namespace

// The text for the log and the progress field: no value gives "None", a truth value "True" or
// "False".
std::string format_verify_value(const std::optional<VerifyValue>& value) {
    if (!value) return "None";
    return std::visit(
        [](auto v) -> std::string {
            using T = decltype(v);
            if constexpr (std::is_same_v<T, bool>) {
                return v ? "True" : "False";
            } else if constexpr (std::is_same_v<T, double>) {
                // A whole double keeps one decimal, 5.0 giving "5.0", because the plain form would
                // drop it and look like an integer. From 1e16 on, and for infinities and NaN, the
                // plain form is used; 0.25 also takes it and stays "0.25".
                if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e16) return fmt::format("{:.1f}", v);
                return fmt::format("{}", v);
            } else {
                return fmt::format("{}", v);
            }
        },
        *value);
}

// Two absent values are equal, and an absent one never equals a present one. The comparison has no
// tolerance, and a NaN equals nothing, itself included.
bool verify_values_equal(const std::optional<VerifyValue>& a, const std::optional<VerifyValue>& b) {
    if (!a || !b) return !a && !b;
    auto as_long_double = [](const VerifyValue& v) {
        return std::visit([](auto x) { return static_cast<long double>(x); }, v);
    };
    const bool a_double = std::holds_alternative<double>(*a);
    const bool b_double = std::holds_alternative<double>(*b);
    // Without a double on either side both go to 64-bit integers, so true equals 1 and large whole
    // numbers keep all their digits.
    if (!a_double && !b_double) {
        auto as_int = [](const VerifyValue& v) {
            return std::visit([](auto x) { return static_cast<std::int64_t>(x); }, v);
        };
        return as_int(*a) == as_int(*b);
    }
    // With a double on either side, both are widened to long double, so the integer 5 equals 5.0.
    // Where long double is wider than double, this also keeps 9007199254740993 apart from
    // 9007199254740992.0, which a cast to double would merge.
    return as_long_double(*a) == as_long_double(*b);
}

UniversalCallbackManager::UniversalCallbackManager(CallbackPanel* panel,
                                                   std::optional<std::map<std::string, int>> finger_map,
                                                   QObject* parent)
    : QObject(parent), panel_(panel), finger_map_(finger_map ? std::move(*finger_map) : default_finger_map()) {}

UniversalCallbackManager::~UniversalCallbackManager() { stop_all_operations(); }

std::string UniversalCallbackManager::joint_key(const SelectedAxis& axis) const {
    return joint_key_of(axis, finger_map_);
}

// Needs a joint, a non-empty axis list or the spinal_oper flag; otherwise it logs an error and
// leaves the running operations alone. It sends nothing itself: the first re-send can come only
// from a later check.
void UniversalCallbackManager::start_operation(const std::string& operation_type, const OperationOptions& options) {
    const bool has_axes = options.selected_axes && !options.selected_axes->empty();
    if (!options.spinal_oper && !options.joint_name && !has_axes) {
        verification_log(LogLevel::Error, "joint_name or selected_axes is required");
        return;
    }
    verification_log(
        LogLevel::Debug,
        fmt::format("setup a callback for tracking operation, operation_type: {}, joint_name: {}, target_value: {}, "
                    "parameter_name: {}, selected_axes: {}, spinal_oper: {}, display_control_name: {}",
                    operation_type, py_text(options.joint_name), format_verify_value(options.target_value),
                    py_text(options.parameter_name), py_axes(options.selected_axes), py_bool(options.spinal_oper),
                    py_text(options.display_control_name)));

    // The id stays empty for an operation with neither joint nor axes, so all of those share one
    // slot and a new one replaces the last. A joint "X" with type "t" gives "X_t", and an axis
    // list gives "multi_t" whichever axes it holds.
    OperationId id;
    if (options.joint_name)
        id = *options.joint_name + "_" + operation_type;
    else if (has_axes)
        id = "multi_" + operation_type;

    // Done before the setup that may throw, so after a failed setup nothing runs under this id.
    // The erase is also needed because emplace below would not overwrite an existing record.
    stop_operation(id);

    OperationRecord op;
    op.type = operation_type;
    op.command = find_joint_command(operation_type);
    op.joint_name = options.joint_name;
    // An empty list is stored as none, so later code can take the mere presence of a list as a
    // sign of an operation on several joints.
    op.selected_axes = has_axes ? options.selected_axes : std::nullopt;
    op.target_value = options.target_value;
    op.parameter_name = options.parameter_name;
    op.display_control_name = options.display_control_name;
    op.spinal_oper = options.spinal_oper;
    op.max_retries = options.max_retries;
    op.callback_enable = options.callback_enable;
    // The id is reused by later operations, the serial is not; run_check compares it to tell a
    // late tick of an old timer from one of the current run.
    op.serial = next_serial_++;
    try {
        // The counts must be taken before any check runs, since confirmed_value accepts a value
        // only when a later reply stored it. The command, joints and parameter name have to be set
        // by now, because the entry names are built from them.
        for (const auto& name : verified_entries(op)) op.reply_baseline[name] = reply_count(name);
        supersede_overlapping(id, op);
    } catch (const std::exception& e) {
        verification_log(LogLevel::Error, fmt::format("operation {} setup failed: {}", id_text(id), e.what()));
        return;
    }

    auto* timer = new QTimer(this);
    timer->setInterval(kCheckIntervalMs);
    const std::uint64_t serial = op.serial;
    // The id and serial are captured by value, as the map key and the record are gone once the
    // operation is stopped.
    connect(timer, &QTimer::timeout, this, [this, id, serial] { run_check(id, serial); });
    op.timer = timer;
    operations_.emplace(id, std::move(op));
    timer->start();
}

// A newer write to an entry of a joint ends what an older operation still
// verifies there: the older one's re-sends would otherwise undo the newer
// command (an enable re-sent after the disable, the old mode after the new).
// An older operation on several joints keeps verifying the others.
void UniversalCallbackManager::supersede_overlapping(const OperationId& id, const OperationRecord& op) {
    const auto joints = verified_joints(op);
    if (joints.empty()) return;  // the main board's operations share one slot anyway
    std::set<std::string> entries;
    for (const auto& joint : joints) entries.insert(entry_name(op, joint));
    // Ids are gathered here and stopped after the loop, since erasing from operations_ inside it
    // would invalidate the iteration.
    std::vector<OperationId> ended;
    for (auto& [other_id, other] : operations_) {
        if (other_id == id) continue;
        std::vector<std::string> taken;
        if (other.joint_name) {
            if (entries.count(entry_name(other, *other.joint_name))) {
                taken.push_back(*other.joint_name);
                ended.push_back(other_id);
            }
        } else if (other.selected_axes) {
            auto& axes = *other.selected_axes;
            std::erase_if(axes, [&](const SelectedAxis& axis) {
                const std::string joint = joint_key(axis);
                const std::string entry = entry_name(other, joint);
                if (!entries.count(entry)) return false;
                other.reply_baseline.erase(entry);  // no longer verified here
                taken.push_back(joint);
                return true;
            });
            if (axes.empty()) ended.push_back(other_id);
        }
        if (!taken.empty())
            verification_log(LogLevel::Debug, fmt::format("operation {} superseded by {} for {}", id_text(other_id),
                                                          id_text(id), py_list(taken)));
    }
    for (const auto& other_id : ended) stop_operation(other_id);
}

// Ends an operation without telling the outcome observer or the panel; only succeed and fail
// report. An unknown id is ignored.
void UniversalCallbackManager::stop_operation(const OperationId& operation_id) {
    const auto it = operations_.find(operation_id);
    if (it == operations_.end()) return;
    QTimer* timer = it->second.timer;
    // The caller may have passed a reference to this record's own key, as stop_all_operations
    // does, so operation_id must not be read after the erase. The timer pointer is copied out
    // first for the same reason.
    operations_.erase(it);
    if (timer) {
        timer->stop();
        timer->disconnect();
        timer->deleteLater();  // may be the timer whose check is running now
    }
}

void UniversalCallbackManager::stop_all_operations() {
    while (!operations_.empty()) stop_operation(operations_.begin()->first);
}

const UniversalCallbackManager::OperationRecord* UniversalCallbackManager::operation(const OperationId& id) const {
    const auto it = operations_.find(id);
    return it == operations_.end() ? nullptr : &it->second;
}

// Runs one check per timer tick. The record may be erased by the call it makes, so nothing here
// touches op once a check has returned.
void UniversalCallbackManager::run_check(const OperationId& id, std::uint64_t serial) {
    const auto it = operations_.find(id);
    if (it == operations_.end() || it->second.serial != serial) return;  // no longer running
    OperationRecord& op = it->second;
    // A refused check is skipped whole: neither check_count nor the timeout and retry counts move,
    // and the timer tries again at the next tick.
    if (check_gate_ && !check_gate_(id, op)) return;
    ++op.check_count;
    try {
        if (op.command && !op.command->reads_back) {
            // Nothing to compare: the cache holds nothing of the hand's for an
            // entry that no poll reads, so the write stays the one sent.
            verification_log(LogLevel::Info,
                             fmt::format("operation {} ended unverified: nothing was read back ({} is read by no poll)",
                                         id_text(id), py_text(op.parameter_name)));
            succeed(id);
            return;
        }
        if (is_state_type(op))
            state_check(id, op);
        else
            parameter_check(id, op);
    } catch (const std::exception& e) {
        // The exception must not reach Qt's event loop. An operation still in the map keeps its
        // timer and is checked again; a failed read throws before timeout_count is raised, so it
        // uses up no retry.
        verification_log(LogLevel::Error, fmt::format("operation {} check failed: {}", id_text(id), e.what()));
    } catch (...) {
        verification_log(LogLevel::Error, fmt::format("operation {} check failed", id_text(id)));
    }
}

// The joint name wins over an axis list when both are set. The result is empty for the main
// board's operations, which callers use to tell them apart.
std::vector<std::string> UniversalCallbackManager::verified_joints(const OperationRecord& op) const {
    std::vector<std::string> joints;
    if (op.joint_name) {
        joints.push_back(*op.joint_name);
    } else if (op.selected_axes) {
        for (const auto& axis : *op.selected_axes) joints.push_back(joint_key(axis));
    }
    return joints;
}

// State types read back FSM_State whatever parameter name was given, because their target is the
// state the joint should reach.
std::string UniversalCallbackManager::entry_name(const OperationRecord& op, const std::string& joint) const {
    if (is_state_type(op)) return object_mapping::joint_entry_name(joint, joint_entry::FSM_State);
    return object_mapping::joint_entry_name(joint, op.parameter_name ? *op.parameter_name : std::string("None"));
}

// The entries whose reply counts are noted at the start. A main board parameter is looked up under
// its own name, with no joint in front; a state type without joints has no entry.
std::vector<std::string> UniversalCallbackManager::verified_entries(const OperationRecord& op) const {
    std::vector<std::string> names;
    for (const auto& joint : verified_joints(op)) names.push_back(entry_name(op, joint));
    if (names.empty() && !is_state_type(op) && op.spinal_oper && op.parameter_name) names.push_back(*op.parameter_name);
    return names;
}

// A missing adapter throws, which ends the current check, while a value the adapter can't give
// comes back as none and counts as a mismatch when there is a target.
std::optional<VerifyValue> UniversalCallbackManager::read_value(const std::string& name) const {
    ObjectDictionaryAdapter* adapter = panel_->od_adapter();
    if (!adapter) throw std::runtime_error("the panel has no dictionary adapter");
    const std::optional<OdValue> value = adapter->get_value_by_name(name);
    if (!value) return std::nullopt;
    return to_verify_value(*value);
}

// Unlike read_value this gives none instead of throwing when the adapter or dictionary is missing,
// so an operation can still be started then.
std::optional<std::uint64_t> UniversalCallbackManager::reply_count(const std::string& name) const {
    ObjectDictionaryAdapter* adapter = panel_->od_adapter();
    if (!adapter || !adapter->od()) return std::nullopt;
    std::optional<std::uint64_t> count;
    adapter->od()->visit(std::string_view(name), [&count](OdEntry& e) { count = e.reply_count; });
    return count;
}

// The entry confirms the operation: its value equals the target and, for an
// operation with a target, a reply newer than the operation's start stored it.
bool UniversalCallbackManager::confirmed(const OperationRecord& op, const std::string& name) const {
    return confirmed_value(op, name, read_value(name));
}

// Takes a value already read, so that the text shown and the verdict come from the same reading.
// For a state type the command's state replaces target_value.
bool UniversalCallbackManager::confirmed_value(const OperationRecord& op, const std::string& name,
                                               const std::optional<VerifyValue>& value) const {
    std::optional<VerifyValue> target = op.target_value;
    if (const auto state = state_target(op)) target = VerifyValue(*state);
    if (!verify_values_equal(value, target)) return false;
    if (!target) return true;
    const auto it = op.reply_baseline.find(name);
    const std::optional<std::uint64_t> before = it == op.reply_baseline.end() ? std::nullopt : it->second;
    const std::optional<std::uint64_t> now = reply_count(name);
    // An equal value left from before the start does not count: with a baseline of 7, a count of 7
    // is refused and 8 accepted. Without a baseline, any count that can be read now is enough.
    return now && (!before || *now > *before);
}

// Shows "current/target", such as "3/5", or "None/5" while nothing is cached. Operations without a
// display control show nothing.
void UniversalCallbackManager::show(const OperationRecord& op, const std::string& joint,
                                    const std::optional<VerifyValue>& current) {
    if (!op.display_control_name) return;
    panel_->show_progress(joint, *op.display_control_name,
                          format_verify_value(current) + "/" + format_verify_value(op.target_value));
}

void UniversalCallbackManager::state_check(const OperationId& id, OperationRecord& op) {
    bool matched = true;
    for (const auto& joint : verified_joints(op)) {
        if (!confirmed(op, entry_name(op, joint))) matched = false;  // every joint is read
    }
    if (matched) {
        succeed(id);
        return;
    }
    op.timeout_count += 1;
    // The count is 1 at the first mismatch and begin_retry sets it back to 0, so with a
    // max_timeout of 1 or more each failed check leads to a re-send or, once the retries are used
    // up, to the failure.
    if (op.timeout_count <= op.max_timeout) state_resend(id, op);
}

void UniversalCallbackManager::state_resend(const OperationId& id, OperationRecord& op) {
    if (!begin_retry(id, op)) return;
    EnhancedBaseController* c = panel_->controller();
    if (!c) throw std::runtime_error("the panel has no controller");
    const std::string dev = panel_->hand_dev_name();
    // Every joint still in the operation gets the command again, including those already in the
    // target state. op.command can't be null here, as a state type is recognised by its command.
    for (const auto& joint : verified_joints(op)) op.command->resend(*c, dev, joint, std::nullopt);
}

// Compares against target_value and updates the progress field. With no joint, axes or main board
// parameter to read, matched stays true and the operation succeeds at its first check.
void UniversalCallbackManager::parameter_check(const OperationId& id, OperationRecord& op) {
    bool matched = true;
    if (op.joint_name) {
        const std::string name = entry_name(op, *op.joint_name);
        const std::optional<VerifyValue> current = read_value(name);
        show(op, *op.joint_name, current);
        matched = confirmed_value(op, name, current);
    } else if (op.selected_axes) {
        // Every joint is read and shown at each check, so no field keeps the
        // text of an earlier check; then all must match.
        for (const auto& joint : verified_joints(op)) {
            const std::string name = entry_name(op, joint);
            const std::optional<VerifyValue> current = read_value(name);
            show(op, joint, current);
            if (!confirmed_value(op, name, current)) matched = false;
        }
    } else if (op.spinal_oper && op.parameter_name) {
        matched = confirmed(op, *op.parameter_name);
    }
    if (matched) {
        succeed(id);
        return;
    }
    op.timeout_count += 1;
    // Unlike the state check this waits for several mismatches: with a max_timeout of 3, two
    // failed checks pass and the third re-sends, after which begin_retry restarts the count.
    if (op.timeout_count >= op.max_timeout) parameter_resend(id, op);
}

void UniversalCallbackManager::parameter_resend(const OperationId& id, OperationRecord& op) {
    if (!begin_retry(id, op)) return;
    const JointCommand* row = op.command;
    if (!row) return;  // verified all the same, nothing to send
    EnhancedBaseController* c = panel_->controller();
    if (!c) throw std::runtime_error("the panel has no controller");
    const std::string dev = panel_->hand_dev_name();
    const auto joints = verified_joints(op);
    // No joints means a main board parameter, which is sent once without a joint.
    if (joints.empty()) {
        row->resend(*c, dev, std::nullopt, op.target_value);
        return;
    }
    for (const auto& joint : joints) row->resend(*c, dev, joint, op.target_value);
}

// Uses up one retry, or ends the operation when none is left; after false the record is gone and
// the caller must return at once. With max_retries of 3 there are three re-sends, and the fourth
// call fails. The retry counts even if the re-send then throws, so a panel without a controller
// still ends in failure.
bool UniversalCallbackManager::begin_retry(const OperationId& id, OperationRecord& op) {
    if (op.retry_count >= op.max_retries) {
        collect_failed_joints(op);
        fail(id, op);
        return false;
    }
    op.retry_count += 1;
    op.timeout_count = 0;
    return true;
}

// Reads the joints once more, so one confirmed since the last check is left out. Commands not
// marked for this leave the list empty, and fail then logs "[]" for an operation on several
// joints.
void UniversalCallbackManager::collect_failed_joints(OperationRecord& op) {
    op.failed_joint_index.clear();
    if (!op.command || !op.command->collects_failed_joints) return;
    for (const auto& joint : verified_joints(op)) {
        if (!confirmed(op, entry_name(op, joint))) op.failed_joint_index.push_back(joint);
    }
}

void UniversalCallbackManager::fail(const OperationId& id, OperationRecord& op) {
    verification_log(LogLevel::Info, fmt::format("operation failure, operation_id: {}", id_text(id)));
    std::string what;
    if (op.joint_name)
        what = *op.joint_name;
    else if (op.selected_axes)
        what = py_list(op.failed_joint_index);
    else
        what = py_text(op.parameter_name);
    verification_log(LogLevel::Error, fmt::format("Operation {} failed for {}", op.type, what));
    // The observer gets the record while it is still in the map, so it has to run before
    // stop_operation erases it.
    if (outcome_observer_) outcome_observer_(id, op, false);
    stop_operation(id);
}

void UniversalCallbackManager::succeed(const OperationId& id) {
    const auto it = operations_.find(id);
    if (it == operations_.end()) return;
    // Copied out because the panel is told after the record is erased. The axes are those left at
    // this point, so joints taken over by a newer operation are not reported as confirmed.
    const bool callback = it->second.callback_enable;
    const std::string type = it->second.type;
    const std::optional<std::string> joint = it->second.joint_name;
    const bool multi = it->second.selected_axes.has_value();
    const std::vector<SelectedAxis> confirmed_axes = multi ? *it->second.selected_axes : std::vector<SelectedAxis>{};
    if (outcome_observer_) outcome_observer_(id, it->second, true);
    stop_operation(id);  // first, so a follow-up under the same id runs to its own end
    if (!callback) return;

    const std::optional<std::string> device_name = panel_->client_device_name();
    if (multi) {
        // Called for every type of operation on several joints, even when the device name is
        // absent; a single joint is reported only for a factory reset with a known device name.
        panel_->selected_joints_confirmed(type, device_name, confirmed_axes);
        return;
    }
    if (joint && type == joint_command_type::factory_reset && device_name)
        panel_->joint_factory_reset_confirmed(*device_name, *joint);
}
