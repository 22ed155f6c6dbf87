/*
 * Turns joint and hand operations into SDO reads and writes, and replays recorded packets as PDO
 * writes. An operation's table row gives the entry name, the name is resolved to an index and
 * subindex, and the SDO controller sends the request through a transport adapter shared with the
 * PDO controller. Most operation methods are generated by macros and keep their row and addresses
 * in function statics, filled on the first call. Timestamp helpers at the end turn clock text into
 * seconds or microseconds.
 */
#include "control/enhanced_base_controller.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <fstream>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "driver/hand_shape.h"
#include "driver/object_mapping.h"
#include "driver/socket_client.h"
#include "driver/user_config.h"
#include "foundation/global_config.h"
#include "foundation/text_numbers.h"

namespace {

// For names that have to exist: an absent one becomes std::out_of_range carrying the name, where
// object_mapping::find returns an empty result.
ObjectAddress lookup(const std::string& constant_name) {
    const auto address = object_mapping::find(constant_name);
    if (!address) throw std::out_of_range(fmt::format("{} not found in object_mapping", constant_name));
    return *address;
}

// The generic lambda is instantiated for each alternative of the variant, so the value reaches
// CommandValue with its own type.
CommandValue to_command_value(const ControlValue& v) {
    return std::visit([](auto x) { return CommandValue(x); }, v);
}

// Turns a line of hexadecimal text into bytes, ignoring white space anywhere in it: "0A ff" gives
// 10 and 255. Upper and lower case are both accepted, and a line with no digits gives an empty
// vector.
std::vector<std::uint8_t> hex_bytes(const std::string& line) {
    std::string digits;
    for (char c : line)
        if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    // The pair loop below reads digits i and i + 1, so an odd count has to be refused first.
    if (digits.size() % 2 != 0) throw std::invalid_argument("odd number of hexadecimal digits: " + line);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(digits.size() / 2);
    auto nibble = [&line](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("not hexadecimal: " + line);
    };
    // The first digit of a pair is the high half: "2f" is 2 * 16 + 15 = 47.
    for (std::size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(nibble(digits[i]) * 16 + nibble(digits[i + 1])));
    return bytes;
}

}  // namespace

BaseController::BaseController(std::shared_ptr<ObjectDictionary> od_, std::shared_ptr<SocketClient> socket_client_,
                               std::shared_ptr<UserConfig> config_)
    : od(std::move(od_)), socket_client(std::move(socket_client_)), config(std::move(config_)) {}

// Keeps the bare pointer without taking ownership, so a child must be removed before it is
// destroyed. Adding the same child twice stores it twice.
void BaseController::add_child(BaseController* child) { children.push_back(child); }

void BaseController::remove_child(BaseController* child) {
    // Erases every occurrence of the pointer and deletes no object; an unknown child changes
    // nothing.
    children.erase(std::remove(children.begin(), children.end(), child), children.end());
}

namespace {

// Runs while the base class arguments are being built, before any member exists. A null dictionary
// is only logged, a null config is replaced by a new UserConfig, and a null client throws.
std::shared_ptr<UserConfig> checked_config(const std::shared_ptr<ObjectDictionary>& od,
                                           const std::shared_ptr<SocketClient>& socket_client,
                                           std::shared_ptr<UserConfig> config) {
    auto log = hmi_log();
    if (!od) log->error("od is None");
    if (!socket_client) log->error("socket_client is None");
    if (!config) {
        log->error("config is None");
        config = std::make_shared<UserConfig>(nullptr, std::string());
    }
    // Thrown last, so that every null argument has been logged by then.
    if (!socket_client) throw std::invalid_argument("EnhancedBaseController needs a socket client");
    return config;
}

}  // namespace

// The pointers are copied, not moved, into the base: checked_config reads the same parameters, and
// the order in which arguments are evaluated is not fixed.
EnhancedBaseController::EnhancedBaseController(std::shared_ptr<ObjectDictionary> od_,
                                               std::shared_ptr<SocketClient> socket_client_,
                                               std::shared_ptr<UserConfig> config_)
    : BaseController(od_, socket_client_, checked_config(od_, socket_client_, config_)) {
    // Created once the base holds the client; the SDO and PDO controllers then share this one
    // adapter.
    transport_adapter = std::make_shared<TransportAdapter>(socket_client);
    sdo_controller = std::make_shared<SDOController>(transport_adapter);
    pdo_controller = std::make_shared<PDOController>(transport_adapter);
}

// The name table never changes, so the addresses of an entry's name for the
// twenty joint keys are looked up once, when the operation is first used: a
// command of a joint F1J1 .. F5J4 then builds no name and looks none up. Any
// other joint key is looked up by its name as before, with its error.
class EnhancedBaseController::JointAddresses {
public:
    // A name that the table lacks leaves its slot empty instead of throwing, so one absent joint
    // entry does not block the other joints of the operation.
    explicit JointAddresses(std::string suffix) : suffix_(std::move(suffix)) {
        for (int f = 1; f <= GlobalConfig::FINGER_PER_HAND; ++f)
            for (int j = 1; j <= GlobalConfig::JOINT_PER_FINGER; ++j)
                addresses_[slot(f, j)] =
                    object_mapping::find(object_mapping::joint_constant_name(object_mapping::joint_key(f, j), suffix_));
    }
    // The address of "{joint}_{suffix}", or none when the table lacks it.
    std::optional<ObjectAddress> find(const std::string& joint) const {
        const int k = slot_of(joint);
        // Returns the slot as it is, even when empty: the table was already searched for this name
        // at construction.
        if (k >= 0) return addresses_[static_cast<std::size_t>(k)];
        return object_mapping::find(name(joint));
    }
    // The same, throwing "{name} not found in object_mapping" for none.
    ObjectAddress of(const std::string& joint) const {
        const int k = slot_of(joint);
        // An empty slot falls through to lookup, which searches again and throws with the full
        // name in its message.
        if (k >= 0 && addresses_[static_cast<std::size_t>(k)]) return *addresses_[static_cast<std::size_t>(k)];
        return lookup(name(joint));
    }
    std::string name(const std::string& joint) const { return object_mapping::joint_constant_name(joint, suffix_); }

private:
    static std::size_t slot(int f, int j) { return static_cast<std::size_t>(joint_index(f, j)); }
    // The slot of a joint key "F{1-5}J{1-4}", else -1.
    static int slot_of(const std::string& joint) {
        const auto numbers = object_mapping::parse_joint_key(joint);
        // -1 marks text that is not a joint key, which the callers then look up by its full name.
        if (!numbers) return -1;
        return static_cast<int>(slot(numbers->finger, numbers->joint));
    }

    std::string suffix_;
    std::array<std::optional<ObjectAddress>, kHandJoints> addresses_;
};

// Common path of the generated motor methods. A write must come with a value, because the optional
// is dereferenced without a check; only reads pass std::nullopt. Failures derived from
// std::exception, whether from the lookup or the transfer, leave as ControllerError.
void EnhancedBaseController::execute_joint(const OperationConfig& row, const JointAddresses& addresses,
                                           const std::string& joint, const std::optional<CommandValue>& value) {
    try {
        const ObjectAddress a = addresses.of(joint);
        if (row.is_read)
            sdo_controller->read_sdo(a.index, a.subindex);
        else
            sdo_controller->write_sdo(a.index, a.subindex, *value);
    } catch (const std::exception& e) {
        // The row's index is only the name suffix, without the joint; for a failed lookup the full
        // name appears in the inner message.
        throw ControllerError(
            fmt::format("execute {} operation '{}' failed: {}", row.is_read ? "read" : "write", row.index, e.what()));
    }
}

// Exceptions pass through unchanged here, unlike in execute_joint. A write without a value sends
// true, so such an operation can be called as a plain trigger.
void EnhancedBaseController::execute_spinal(const OperationConfig& row, const ObjectAddress& a,
                                            const std::optional<CommandValue>& value) {
    if (row.is_read)
        sdo_controller->read_sdo(a.index, a.subindex);
    else
        sdo_controller->write_sdo(a.index, a.subindex, value ? *value : CommandValue(true));
}

// This macro and the two after it generate the motor write, control and read methods. #key must
// match a key of the operation table, since .at() throws on the first call otherwise. The row and
// the addresses are function statics: the language makes their first initialization thread-safe,
// and later calls reuse them. The device name parameter is ignored. A control method has no value
// parameter and asks its row for the value on each call.
#define KELO_DEFINE_WRITE(key, suffix)                                                     \
    void EnhancedBaseController::motor_##key(const std::string&, const std::string& joint, \
                                             const CommandValue& value) {                  \
        static const OperationConfig& row = OperationAdapter::WRITE_OPERATIONS.at(#key);   \
        static const JointAddresses addresses(row.index);                                  \
        execute_joint(row, addresses, joint, value);                                       \
    }
// Adding an entry to the list defines its method here; the class needs the matching declaration
// and the table a matching row.
KELO_WRITE_OPERATIONS(KELO_DEFINE_WRITE)
#undef KELO_DEFINE_WRITE

#define KELO_DEFINE_CONTROL(key, suffix, fixed)                                                 \
    void EnhancedBaseController::motor_##key(const std::string&, const std::string& joint) {    \
        static const ControlConfig& row = OperationAdapter::CONTROL_OPERATIONS.at(#key);        \
        static const OperationConfig write{row.name, row.index, row.description, false, false}; \
        static const JointAddresses addresses(row.index);                                       \
        execute_joint(write, addresses, joint, to_command_value(row.value()));                  \
    }
KELO_CONTROL_OPERATIONS(KELO_DEFINE_CONTROL)
#undef KELO_DEFINE_CONTROL

#define KELO_DEFINE_READ(key, suffix)                                                                 \
    void EnhancedBaseController::motor_##key##_update(const std::string&, const std::string& joint) { \
        static const OperationConfig& row = OperationAdapter::READ_OPERATIONS.at(#key);               \
        static const JointAddresses addresses(row.index);                                             \
        execute_joint(row, addresses, joint, std::nullopt);                                           \
    }
KELO_READ_OPERATIONS(KELO_DEFINE_READ)
#undef KELO_DEFINE_READ

void EnhancedBaseController::motor_driver_status_update(const std::string&, const std::string& joint,
                                                        const std::optional<CommandValue>&) {
    static const SpecialConfig& row = OperationAdapter::SPECIAL_OPERATIONS.at("driver_status");
    // One address table for each entry that makes up the status, built on the first call and kept
    // for later ones.
    static const std::vector<JointAddresses> objects = [] {
        std::vector<JointAddresses> v;
        for (const auto& suffix : row.indexes) v.emplace_back(suffix);
        return v;
    }();
    for (const auto& object : objects) {
        // The try block sits inside the loop, so a failed read is logged and the remaining entries
        // are still requested. No exception from a read reaches the caller.
        try {
            const auto address = object.find(joint);
            // find is used instead of of() so that an absent entry gives a warning and is skipped,
            // rather than counting as an error.
            if (!address) {
                hmi_log()->warning(fmt::format("Warning: {} not found in object_mapping", object.name(joint)));
                continue;
            }
            sdo_controller->read_sdo(address->index, address->subindex);
        } catch (const std::exception& e) {
            hmi_log()->error(fmt::format("Error reading SDO for {}: {}", object.name(joint), e.what()));
        } catch (...) {
            hmi_log()->error(fmt::format("Error reading SDO for {}: unknown error", object.name(joint)));
        }
    }
}

// The spinal methods address one fixed object each, so a single static address is enough. If
// lookup throws, the static stays uninitialized and the next call tries again; the
// std::out_of_range reaches the caller without a ControllerError around it.
#define KELO_DEFINE_SPINAL_READ(key, object)                                              \
    void EnhancedBaseController::spinal_##key(const std::string&) {                       \
        static const OperationConfig& row = OperationAdapter::SPINAL_OPERATIONS.at(#key); \
        static const ObjectAddress address = lookup(row.index);                           \
        execute_spinal(row, address, std::nullopt);                                       \
    }
// The write variants defined after these differ only in passing on the caller's optional value.
KELO_SPINAL_READ_OPERATIONS(KELO_DEFINE_SPINAL_READ)
#undef KELO_DEFINE_SPINAL_READ

#define KELO_DEFINE_SPINAL_WRITE(key, object)                                                                 \
    void EnhancedBaseController::spinal_##key(const std::string&, const std::optional<CommandValue>& value) { \
        static const OperationConfig& row = OperationAdapter::SPINAL_OPERATIONS.at(#key);                     \
        static const ObjectAddress address = lookup(row.index);                                               \
        execute_spinal(row, address, value);                                                                  \
    }
KELO_SPINAL_WRITE_OPERATIONS(KELO_DEFINE_SPINAL_WRITE)
#undef KELO_DEFINE_SPINAL_WRITE

void EnhancedBaseController::spinal_finger_calibration_control(const std::string&, const std::optional<CommandValue>&) {
}

// Gives each listed operation an empty body: the call is valid and sends nothing to the hub.
#define KELO_DEFINE_NOOP(key) \
    void EnhancedBaseController::spinal_##key(const std::string&) {}
KELO_NOOP_OPERATIONS(KELO_DEFINE_NOOP)
#undef KELO_DEFINE_NOOP

void EnhancedBaseController::motor_setpoint(const std::string&, const std::string& joint, const std::string& mode,
                                            std::int64_t setpoint) {
    // The mode only selects which target entry is written; no mode change is sent. The comparison
    // is exact, so "pos" is refused, and both position modes share one entry.
    const char* suffix = nullptr;
    if (mode == "POS" || mode == "POS_PROFILE")
        suffix = joint_entry::Target_Position.constant;
    else if (mode == "VEL")
        suffix = joint_entry::Target_Velocity.constant;
    else if (mode == "TORQ")
        suffix = joint_entry::Target_Torque.constant;
    else
        throw std::invalid_argument("Invalid mode: " + mode);
    // The suffix varies with the mode, so the name is built and looked up on each call. An unknown
    // joint throws std::out_of_range.
    const ObjectAddress a = lookup(object_mapping::joint_constant_name(joint, suffix));
    sdo_controller->write_sdo(a.index, a.subindex, CommandValue(setpoint));
}

void EnhancedBaseController::motor_set_angle(const std::string& device_name, const std::string& joint, double angle) {
    // Truncation goes toward zero, so 12.9 counts become 12 and -12.9 become -12. The angle is in
    // degrees and is not wrapped: 90 gives a quarter of kCountsPerTurn, 720 gives twice
    // kCountsPerTurn.
    const double counts = std::trunc(angle / 360.0 * kCountsPerTurn);
    motor_setpoint(device_name, joint, "POS", static_cast<std::int64_t>(counts));
}

// Takes the address directly, bypassing the name table, so entries without a name can be read too.
void EnhancedBaseController::motor_read_index(const std::string&, std::uint16_t index, std::uint8_t subindex) {
    sdo_controller->read_sdo(index, subindex);
}

void EnhancedBaseController::motor_write_index(const std::string&, std::uint16_t index, std::uint8_t subindex,
                                               const CommandValue& value) {
    sdo_controller->write_sdo(index, subindex, value);
}

// Replays a text file, one packet in hexadecimal per line, on the calling thread, which is blocked
// until the end. Failures are logged and not thrown, so the caller cannot tell from the return
// whether the whole file was sent.
void EnhancedBaseController::glove_playback(const std::string& device_name, int,
                                            const std::optional<std::filesystem::path>& log_path,
                                            const std::function<bool()>& stop_requested) {
    auto log = hmi_log();
    // An empty path counts as none given; the default name is relative to the working directory.
    const std::filesystem::path path =
        (log_path && !log_path->empty()) ? *log_path : std::filesystem::path("glove_record.log");
    log->info(fmt::format("glove playback started, log_path: {}", path.string()));
    try {
        std::ifstream in(path);
        if (!in) {
            log->error(fmt::format("Log file not found: {}", path.string()));
        } else {
            std::string line;
            while (std::getline(in, line)) {
                // Asked before each line is handled, so after a request no further packet goes out
                // once the current send and its pause are over. An empty function means playback
                // runs to the end of the file.
                if (stop_requested && stop_requested()) {
                    log->info("glove playback stopped");
                    break;
                }
                const std::string text = trimmed(line);
                // Blank lines are passed over without a packet and without the pause.
                if (text.empty()) continue;
                log->info(text);
                // A malformed line throws out of the loop and ends the playback; the packets
                // before it have already been sent.
                const std::vector<std::uint8_t> packet = hex_bytes(text);
                pdo_controller->write_pdo(device_name, std::span<const std::uint8_t>(packet));
                // Spaces the packets by at least 10 ms, which limits playback to about 100 packets
                // a second.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    } catch (const std::exception& e) {
        log->error(fmt::format("Error during playback: {}", e.what()));
    } catch (...) {
        log->error("Error during playback: unknown error");
    }
    // Reached after a stop, a missing file or an error as well, so this message does not mean that
    // everything was sent.
    log->info("glove playback finished");
}

namespace {

// The parts of "HH:MM:SS.mmm": the whole hours and minutes and the seconds'
// text; std::invalid_argument for any other text.
struct TimestampParts {
    std::int64_t hours = 0;
    std::int64_t minutes = 0;
    std::string seconds;
};

TimestampParts timestamp_parts(const std::string& timestamp_str) {
    const auto first = timestamp_str.find(':');
    const auto second = first == std::string::npos ? first : timestamp_str.find(':', first + 1);
    // Exactly two colons are required: "12:30" has no second one and "1:2:3:4" has a third, so
    // both are refused.
    if (second == std::string::npos || timestamp_str.find(':', second + 1) != std::string::npos)
        throw std::invalid_argument("expected HH:MM:SS.mmm");
    auto whole = [](const std::string& part) {
        const auto v = parse_whole_number(part, 10);
        if (!v) throw std::invalid_argument("not a whole number: " + part);
        return *v;
    };
    // For "01:02:03.500" the colons are at 2 and 5, giving "01", "02" and "03.500". No range is
    // checked here, so 75 minutes simply count as 75 * 60 seconds.
    return {whole(timestamp_str.substr(0, first)), whole(timestamp_str.substr(first + 1, second - first - 1)),
            timestamp_str.substr(second + 1)};
}

// Shared by both timestamp functions so that their log messages read the same.
void log_timestamp_error(const std::string& timestamp_str, const std::exception& e) {
    hmi_log()->error(fmt::format("Error parsing timestamp '{}': {}", timestamp_str, e.what()));
}

// The timestamp in whole microseconds, counted on the digits of its seconds,
// so that differences are exact (01:02:04.100 less 01:02:03.500 is 600000
// us; in seconds of double precision it is 0.59999...). Any other text is
// logged as parse_timestamp_to_seconds logs it and counts as 0.
std::int64_t timestamp_microseconds(const std::string& timestamp_str) {
    try {
        const TimestampParts t = timestamp_parts(timestamp_str);
        const auto microseconds = parse_decimal_fixed(t.seconds, 6);
        if (!microseconds) throw std::invalid_argument("not a number: " + t.seconds);
        // 01:02:03.500 gives 3720 * 1000000 + 3500000 = 3723500000, which no longer fits in 32
        // bits; hence the 64-bit arithmetic.
        return (std::int64_t{t.hours} * 3600 + std::int64_t{t.minutes} * 60) * 1000000 + *microseconds;
    } catch (const std::exception& e) {
        log_timestamp_error(timestamp_str, e);
        return 0;
    }
}

}  // namespace

// Gives seconds since 00:00:00 as a double: 01:02:03.500 becomes 3600 + 120 + 3.5 = 3723.5.
// Malformed text is logged and gives 0.0, the same value as midnight, so a caller cannot tell them
// apart by the result.
double parse_timestamp_to_seconds(const std::string& timestamp_str) {
    try {
        const TimestampParts t = timestamp_parts(timestamp_str);
        const auto seconds = parse_floating_number(t.seconds);
        if (!seconds) throw std::invalid_argument("not a number: " + t.seconds);
        return static_cast<double>(t.hours) * 3600.0 + static_cast<double>(t.minutes) * 60.0 + *seconds;
    } catch (const std::exception& e) {
        log_timestamp_error(timestamp_str, e);
        return 0.0;
    }
}

// Negative when `later` is the smaller time of day. No day is added across midnight: from
// 23:59:59.900 to 00:00:00.100 the result is -86399800000. A malformed argument counts as 0, so
// the result is then the other time itself, negated if `later` was the malformed one.
std::int64_t calculate_timestamp_difference_us(const std::string& earlier, const std::string& later) {
    return timestamp_microseconds(later) - timestamp_microseconds(earlier);
}
