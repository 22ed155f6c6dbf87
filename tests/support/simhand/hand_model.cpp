/*
 * Simulates the joints and main board of a hand, with the object dictionary as its face to the
 * hub. Writes from the hub arrive through after_write and cyclic targets through on_rpdo; they
 * change the state, target or calibration of a joint. tick then moves the joints, advances
 * calibrations and refreshes readings and link statistics at slower rates. The model keeps its own
 * state per joint and publishes it with put, so a change to a joint has to be followed by the
 * matching write. One mutex guards joints and options: public methods take it, the helpers expect
 * it held, and the dictionary locks itself inside. reset sets the start state and the times from
 * which tick measures.
 */
#include "simhand/hand_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace simhand {

namespace {

using Clock = std::chrono::steady_clock;
using namespace joint_entry;

constexpr double COUNTS_PER_TURN = 2147483647.0;
// One degree is about 5,965,232 counts.
constexpr double COUNTS_PER_DEG = COUNTS_PER_TURN / 360.0;
constexpr double PI = 3.14159265358979323846;

// Error word bits by severity, and the bits that "Reset Error" cannot clear.
constexpr std::uint32_t FATAL_BITS = 0x000001 | 0x000008 | 0x000080 | 0x008000;
// Comes to 0x7F76, so fatal, error and warning bits never overlap and a word can be sorted by
// plain masks.
constexpr std::uint32_t ERROR_BITS = 0x00FFFF & ~FATAL_BITS;
constexpr std::uint32_t WARNING_BITS = 0x7F0000;
// After a reset, 0x010010 becomes 0x010000: the error bit goes and the sticky warning stays.
constexpr std::uint32_t STICKY_BITS = FATAL_BITS | 0x010000 | 0x400000;

// SDO error words of a joint the main board cannot reach.
constexpr std::uint16_t ERR_REMOTE_WRITE = 0xE000;
constexpr std::uint16_t ERR_REMOTE_READ = 0xE100;

// Calibration state entries: limit calibration 2..13 while running, then
// 14 valid or 15 failed; cogging 2..9, then 11 valid or 10 failed; both 1 at rest.
constexpr std::uint8_t CALIB_IDLE = 1;
constexpr std::uint8_t LIMIT_FIRST = 2, LIMIT_LAST = 13, LIMIT_VALID = 14, LIMIT_FAIL = 15;
constexpr std::uint8_t COGGING_FIRST = 2, COGGING_LAST = 9, COGGING_VALID = 11, COGGING_FAIL = 10;

// User settings that "User Config Init" 1 restores.
struct Default_Setting {
    Joint_Entry entry;
    std::int64_t value;
};
// Applied through put_int, which passes over a setting that the dictionary does not hold.
constexpr Default_Setting USER_DEFAULTS[] = {
    {TL_IQ_LIMIT, 1500},  {L1_TEMPERATURE, 80}, {L2_TEMPERATURE, 95}, {RE_TEMPERATURE, 70},  {OPENLOOP_CURRENT, 500},
    {COGGING_CURRENT, 0}, {CSP_SIN_LEVEL, 0},   {MODE_SELECT, 2},     {OPENLOOP_CONTROL, 0}, {COGGING_COMPENSATION, 0},
};
constexpr std::uint16_t DEFAULT_RANGE_TENTHS = 900;  // 90 degrees of travel
constexpr std::uint16_t DEFAULT_BACKLASH_TENTHS = 5;

std::uint64_t raw_float(float v) { return raw_from_float(v); }

// The joint of a joint entry's index, or nullopt.
std::optional<std::size_t> joint_of(std::uint16_t index) {
    // Joint indexes lie from 0x2000 up to 0x47FF, in blocks of 0x800 per finger. For 0x2964 the
    // offset is 0x964: finger block 1, joint 1 within it, so the result is 5 (F2J2).
    if (index < 0x2000 || index >= 0x2000 + FINGERS * 0x800) return std::nullopt;
    const unsigned rel = index - 0x2000u;
    // Only the first 0x400 of a finger's block belong to joints; 0x2400, for instance, is no joint
    // index and is treated as a board entry.
    if (rel % 0x800 >= JOINTS_PER_FINGER * 0x100) return std::nullopt;
    return (rel / 0x800) * JOINTS_PER_FINGER + (rel % 0x800) / 0x100;
}

bool has(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

}  // namespace

// Accepts either a whole version word or three dotted numbers with an optional one-character
// suffix. Anything else gives nullopt, never a partly read version.
std::optional<std::uint32_t> parse_version(const std::string& text) {
    if (text.find('.') == std::string::npos) {  // the word itself, decimal or 0x hexadecimal
        try {
            std::size_t used = 0;
            // Base 0 takes the base from the prefix, so a leading 0 without x means octal: "010"
            // is 8. Text without digits or with too large a number throws and ends as nullopt.
            const unsigned long long n = std::stoull(text, &used, 0);
            // The whole text must be used, which refuses "12abc". "-1" wraps to the largest 64-bit
            // number and fails the range check.
            if (used == text.size() && n <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(n);
        } catch (const std::exception&) {
        }
        return std::nullopt;
    }
    unsigned v[3] = {0, 0, 0};
    std::size_t k = 0;
    for (int part = 0; part < 3; ++part) {
        if (part > 0) {
            if (k >= text.size() || text[k] != '.') return std::nullopt;
            ++k;
        }
        const std::size_t first = k;
        // At most three digits are read, which rules out overflow. A fourth digit is left standing
        // and fails the next check, since a dot, a dash or the end is expected there.
        while (k < text.size() && text[k] >= '0' && text[k] <= '9' && k - first < 3)
            v[part] = v[part] * 10 + static_cast<unsigned>(text[k++] - '0');
        // An empty part, as in "1..2", and a part above 255 are refused, so each number fits in
        // one byte.
        if (k == first || v[part] > 255) return std::nullopt;
    }
    char letter = 0;
    if (k < text.size()) {
        // The suffix is a dash and exactly one character at the end: "1.2.3-b" passes, "1.2.3-"
        // and "1.2.3-rc" do not. Without a suffix the letter stays 0.
        if (text[k] != '-' || k + 2 != text.size()) return std::nullopt;
        letter = text[k + 1];
    }
    return version_word(v[0], v[1], v[2], letter);
}

// Names count from one and plain numbers from zero, so "F2J3" and "6" both give 6, by (2 - 1) * 4
// + (3 - 1).
std::optional<std::size_t> parse_joint(const std::string& text) {
    if (text.size() == 4 && (text[0] == 'F' || text[0] == 'f') && (text[2] == 'J' || text[2] == 'j')) {
        // A character that is no digit lands outside the accepted range after the subtraction, so
        // it needs no test of its own.
        const int f = text[1] - '0';
        const int j = text[3] - '0';
        if (f >= 1 && f <= static_cast<int>(FINGERS) && j >= 1 && j <= static_cast<int>(JOINTS_PER_FINGER))
            return static_cast<std::size_t>((f - 1) * JOINTS_PER_FINGER + (j - 1));
        return std::nullopt;
    }
    // Two digits at most keep n below 100, and "06" is read as 6.
    if (text.empty() || text.size() > 2) return std::nullopt;
    std::size_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    if (n >= MODEL_JOINTS) return std::nullopt;
    return n;
}

// Packs the text four characters to a word, the first in the lowest byte: "ABCD" gives 0x44434241
// in the first part. Shorter text is filled with zero bytes and anything past 24 characters is
// dropped.
std::array<std::uint32_t, 6> serial_number_parts(const std::string& text) {
    std::array<std::uint8_t, 24> bytes{};
    std::memcpy(bytes.data(), text.data(), std::min(text.size(), bytes.size()));
    std::array<std::uint32_t, 6> parts{};
    for (std::size_t k = 0; k < parts.size(); ++k)
        for (std::size_t b = 0; b < 4; ++b) parts[k] |= static_cast<std::uint32_t>(bytes[4 * k + b]) << (8 * b);
    return parts;
}

Hand_Model::Hand_Model(Dictionary& dictionary, Model_Options options)
    : dictionary_(dictionary), options_(std::move(options)) {}

// ---------------------------------------------------------------------------
// Dictionary access (mutex_ held)

std::optional<std::uint64_t> Hand_Model::get(std::uint16_t index, std::uint8_t subindex) const {
    const auto e = dictionary_.get(index, subindex);
    if (!e) return std::nullopt;
    return e->value;
}

// The result of set is ignored on purpose of the callers' simplicity: an entry absent from the
// dictionary is passed over, and the model keeps working with its own state.
void Hand_Model::put(std::uint16_t index, std::uint8_t subindex, std::uint64_t raw) {
    dictionary_.set(index, subindex, raw);
}

// The entry has to be of type FLOAT, because the bit pattern is stored as it is and not converted
// to the entry's type.
void Hand_Model::put_float(std::uint16_t index, std::uint8_t subindex, float value) {
    dictionary_.set(index, subindex, raw_float(value));
}

void Hand_Model::put_int(std::size_t j, Joint_Entry e, std::int64_t value) {
    put(j, e, static_cast<std::uint64_t>(value));  // the dictionary cuts it to the entry's size
}

// The fallback stands in for a missing entry only; a stored 0 comes back as 0.
std::uint64_t Hand_Model::get_or(Board_Entry e, std::uint64_t fallback) const {
    return get(e.index, e.subindex).value_or(fallback);
}

std::uint64_t Hand_Model::get_or(std::size_t j, Joint_Entry e, std::uint64_t fallback) const {
    return get(j, e).value_or(fallback);
}

// ---------------------------------------------------------------------------
// Start state

void Hand_Model::reset(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // All clocks start from the same moment, so the first tick measures its step and its
    // statistics window from the reset.
    start_ = last_tick_ = last_readings_ = last_statistics_ = now;
    silent_until_ = {};
    stores_ = 0;
    board_diagnostics_ = false;
    last_link_ = {};
    put(board_entry::HANDEDNESS, options_.handedness);
    put(board_entry::FIRMWARE_VERSION, options_.main_firmware);
    put(board_entry::SYSTEM_VERSION, options_.system_version);
    put(board_entry::DIAGNOSTIC_CONTROL, 0);
    put(board_entry::SYSTEM_TIME, 0);
    write_serial_number(options_.serial_number);
    for (std::size_t j = 0; j < MODEL_JOINTS; ++j) {
        Joint& joint = joints_[j];
        // The position is carried over the reset while the rest of the joint returns to its
        // defaults. Making the target equal to it keeps the joint at rest.
        const double position = joint.position;
        joint = Joint{};
        joint.position = joint.target = position;
        joint.connected = (options_.connection_bitmap >> j) & 1;
        joint.follows =
            std::find(options_.unresponsive.begin(), options_.unresponsive.end(), j) == options_.unresponsive.end();
        put(j, FIRMWARE_VERSION, options_.joint_firmware);
        put(j, JOINT_INFO, joint_type_at(j));
        put(j, FSM_STATE, FSM_READY);
        put(j, ERROR_CODE, 0);
        for (Joint_Entry e : {MOTOR_CALIBRATED, LIMIT_CALIBRATED, COGGING_CALIBRATED, FACTORY_CALIB_VALID})
            put(j, e, 1);
        // Command and error entries are emptied, so no request from before the reset is left to be
        // read back.
        for (Joint_Entry e :
             {MOTOR_CALIB_ERROR, LIMIT_CALIB_ERROR, COGGING_CALIB_ERROR, MOTOR_CALIBRATION, LIMIT_CALIBRATION,
              COGGING_CALIBRATION, RESET_ERROR, SOFT_RESET, OPENLOOP_CONTROL, DIAGNOSTIC_CONTROL, CONTROL_WORD})
            put(j, e, 0);
        put(j, LIMIT_CALIB_RUNNING, CALIB_IDLE);
        put(j, COGGING_FSM_STATE, CALIB_IDLE);
        put(j, ZERO_OFFSET, 0);
        default_limits(j);
        put_int(j, TARGET_POSITION, std::llround(position));
        put_float(j, COGGING_MAX_VALUE, 0.05f + 0.002f * static_cast<float>(j));
        put_float(j, ENCODER1_OFFSET, 12.5f + static_cast<float>(j));
        write_position(j);
    }
    // The configured faults come after the loop, which would otherwise overwrite them with the
    // normal values. Joint numbers out of range are skipped.
    for (const Joint_Fault& f : options_.firmware_faults)
        if (f.joint < MODEL_JOINTS) put(f.joint, FIRMWARE_VERSION, f.value);
    for (const Joint_Fault& f : options_.joint_info_faults)
        if (f.joint < MODEL_JOINTS) put(f.joint, JOINT_INFO, f.value);
    for (const Calibration_Fault& f : options_.calibration_faults)
        if (f.joint < MODEL_JOINTS) joints_[f.joint].calibration_fault[static_cast<std::size_t>(f.kind)] = f.error;
    // apply_error also changes the state machine, so it has to follow the loop's FSM_READY and
    // cleared error code.
    for (const Joint_Fault& f : options_.joint_errors)
        if (f.joint < MODEL_JOINTS) apply_error(f.joint, f.value);
    // Needed even though apply_error writes the bitmaps too, because without configured errors it
    // is never called.
    write_bitmaps();
    write_readings(now);
}

void Hand_Model::write_serial_number(const std::string& text) {
    const auto parts = serial_number_parts(text);
    for (std::size_t k = 0; k < parts.size(); ++k)
        put(board_entry::SN_INDEX, static_cast<std::uint8_t>(k + 1), parts[k]);
}

// Rebuilds all three bitmaps from the joints, so it has to run after a change to a connection or
// an error word. Bit j stands for joint j; if joint 5 has the word 0x010010, bit 5 (0x20) is set
// in both the error and the warning bitmap.
void Hand_Model::write_bitmaps() {
    std::uint32_t connected = 0, errors = 0, warnings = 0;
    for (std::size_t j = 0; j < MODEL_JOINTS; ++j) {
        const Joint& joint = joints_[j];
        if (joint.connected) connected |= 1u << j;
        if (joint.error & (FATAL_BITS | ERROR_BITS)) errors |= 1u << j;
        if (joint.error & WARNING_BITS) warnings |= 1u << j;
    }
    put(board_entry::CONNECTION_BITMAP, connected);
    put(board_entry::ERROR_BITMAP, errors);
    put(board_entry::WARNING_BITMAP, warnings);
}

// ---------------------------------------------------------------------------
// Requests from the hub

std::optional<std::uint16_t> Hand_Model::access_error(std::uint16_t index, std::uint8_t, bool write) {
    // Board entries are reachable at all times and are not counted. For a joint, nullopt means
    // that the access may go ahead.
    const auto j = joint_of(index);
    if (!j) return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex_);
    Joint& joint = joints_[*j];
    // Counted before the connection test, because the statistics report requests to an unconnected
    // joint as timeouts.
    ++joint.sdo_requests;
    if (!joint.connected) return write ? ERR_REMOTE_WRITE : ERR_REMOTE_READ;
    return std::nullopt;
}

// Takes the lock once for the whole reaction and turns a joint index into the joint and the offset
// within its block. An index outside the joint blocks goes to board_write.
void Hand_Model::after_write(std::uint16_t index, std::uint8_t subindex, std::uint64_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto j = joint_of(index))
        joint_write(*j, static_cast<std::uint16_t>(index - joint_base(*j)), subindex, value);
    else
        board_write(index, subindex, value);
}

// Carries out what a written entry demands of a joint. Entries without a branch here are plain
// storage and change nothing in the model.
void Hand_Model::joint_write(std::size_t j, std::uint16_t offset, std::uint8_t subindex, std::uint64_t value) {
    Joint& joint = joints_[j];
    // A joint that does not follow gives no reaction at all: commands are not carried out and
    // command entries are not cleared.
    if (!joint.follows) return;
    const auto is = [&](Joint_Entry e) { return e.offset == offset && e.subindex == subindex; };
    const Time now = Clock::now();
    if (is(CONTROL_WORD)) {
        // Enabling needs a ready, motor-calibrated joint without error bits; warnings alone do not
        // prevent it. A refused enable leaves the state as it was, and the hub can tell by reading
        // FSM State.
        if (value == 1 && joint.fsm == FSM_READY && get_or(j, MOTOR_CALIBRATED, 0) == 1 &&
            (joint.error & (FATAL_BITS | ERROR_BITS)) == 0) {
            // The target is set to the present position before the joint runs, since a target from
            // earlier would make it move off at once.
            joint.target = joint.position;
            put_int(j, TARGET_POSITION, std::llround(joint.position));
            set_fsm(j, FSM_RUN);
        } else if (value == 5 && joint.fsm == FSM_RUN) {
            set_fsm(j, FSM_READY);
        }
    } else if (is(TARGET_POSITION)) {
        // A target that arrives in another state or mode is not taken over, nor is it kept for
        // later.
        if (joint.fsm == FSM_RUN && position_mode(j)) {
            // The raw word has no sign of its own; the cast through int32 makes 0xFFFFFFFF into -1
            // before the limits are applied.
            joint.target = clamp_to_limits(j, static_cast<double>(static_cast<std::int32_t>(value)));
            write_position(j);
        }
    } else if (is(MODE_SELECT)) {
        joint.target = joint.position;  // a new mode starts where the joint is
        write_position(j);
    } else if (is(RESET_ERROR)) {
        if (value != 0) {
            // Sticky bits stay, so a joint with a fatal bit remains in its fatal state. If no
            // error bits are left, apply_error returns it to ready.
            apply_error(j, joint.error & STICKY_BITS);
            put(j, RESET_ERROR, 0);
        }
    } else if (is(SOFT_RESET)) {
        if (value != 0) {
            // Cancelled before the state is set, so the calibration's control and state entries
            // are brought to rest as well.
            if (joint.calibrating) end_calibration(j, true);
            put(j, OPENLOOP_CONTROL, 0);
            if ((joint.error & (FATAL_BITS | ERROR_BITS)) == 0) set_fsm(j, FSM_READY);  // a fault outlives it
            put(j, SOFT_RESET, 0);
        }
    } else if (is(MOTOR_CALIBRATION) || is(LIMIT_CALIBRATION) || is(COGGING_CALIBRATION)) {
        const Calibration kind = is(MOTOR_CALIBRATION)   ? Calibration::MOTOR
                                 : is(LIMIT_CALIBRATION) ? Calibration::LIMIT
                                                         : Calibration::COGGING;
        // Writing 0 does not stop a running calibration.
        if (value != 0) start_calibration(j, kind, now);
    } else if (is(USER_CONFIG_INIT)) {
        factory_reset(j, value);
    } else if (is(SET_ORIGIN)) {
        set_origin(j, value);
    } else if (is(DIAGNOSTIC_CONTROL)) {
        // Only switches the joint's link statistics on or off; write_statistics fills them later.
        // After switching off, the last figures stay.
        joint.diagnostics = value != 0;
    }
}

void Hand_Model::board_write(std::uint16_t index, std::uint8_t subindex, std::uint64_t value) {
    const auto is = [&](Board_Entry e) { return e.index == index && e.subindex == subindex; };
    if (is(board_entry::DIAGNOSTIC_CONTROL)) {
        board_diagnostics_ = value != 0;
        // The entry reads back as the configured answer, not as the value written, whenever the
        // hub switches diagnostics on.
        put(board_entry::DIAGNOSTIC_CONTROL, value != 0 ? options_.diagnostic_answer : 0);
    } else if (is(board_entry::WRITE_CONTROL)) {
        if (value != 1) return;
        ++stores_;
        // A configured error wins. Otherwise the first five stores since the reset succeed with 0,
        // and from the sixth on the result is 12.
        const std::uint8_t result = options_.store_error != 0 ? options_.store_error : stores_ > 5 ? 12 : 0;
        put(board_entry::LAST_ERROR, result);
        put(board_entry::WRITE_CONTROL, 0);
        // The result is put in place before the silence begins, so it can be read once the board
        // answers again.
        if (options_.restart_silence.count() > 0) silent_until_ = Clock::now() + options_.restart_silence;
    }
}

void Hand_Model::on_rpdo(const std::uint8_t* data, std::size_t length) {
    // Byte 0 is the ID, byte 1 is not looked at, and the targets follow from byte 2, four bytes
    // per joint; joint 3 is at bytes 14 to 17. Extra bytes at the end are ignored.
    if (length < 2 + 4 * MODEL_JOINTS) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // A dictionary without this entry counts as disabled.
    if (get_or(board_entry::PDO_ENABLE, 0) != 1) return;
    if (data[0] != get_or(board_entry::GLOBAL_RPDO_ID, 1)) return;
    for (std::size_t j = 0; j < MODEL_JOINTS; ++j) {
        Joint& joint = joints_[j];
        // A joint that cannot take the target is passed over by itself, and the others in the same
        // frame still get theirs.
        if (!joint.connected || !joint.follows || joint.fsm != FSM_RUN || !cyclic_mode(j)) continue;
        std::uint32_t raw = 0;
        for (std::size_t b = 0; b < 4; ++b) raw |= static_cast<std::uint32_t>(data[2 + 4 * j + b]) << (8 * b);
        // Same signed reading and limits as for a target written to the entry, but the Target
        // Position entry keeps its old value; only POS Set Value shows the new one.
        joint.target = clamp_to_limits(j, static_cast<double>(static_cast<std::int32_t>(raw)));
        write_position(j);
    }
}

bool Hand_Model::silent(Clock::time_point now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The model only tells whether the board is silent; withholding answers is up to the caller.
    // The end of the period is no longer silent.
    return now < silent_until_;
}

// ---------------------------------------------------------------------------
// Joint behaviour (mutex_ held)

void Hand_Model::set_fsm(std::size_t j, std::uint8_t fsm) {
    Joint& joint = joints_[j];
    // Outside the running state the target is tied to the position, so leaving it drops the rest
    // of the motion.
    if (fsm != FSM_RUN) joint.target = joint.position;
    joint.fsm = fsm;
    put(j, FSM_STATE, fsm);
    write_position(j);
}

// Replaces the joint's whole error word and brings its report, state and the bitmaps in line. A
// word of 0x010010 holds an error and a warning and is reported as 3.
void Hand_Model::apply_error(std::size_t j, std::uint32_t error_word) {
    Joint& joint = joints_[j];
    joint.error = error_word;
    put(j, ERROR_CODE, error_word);
    put(j, ERROR_STATE_REPORT,
        ((error_word & (FATAL_BITS | ERROR_BITS)) ? 1u : 0u) | ((error_word & WARNING_BITS) ? 2u : 0u));
    if (error_word & (FATAL_BITS | ERROR_BITS)) {
        // The calibration has to end first, because end_calibration puts the joint back to ready;
        // the error state set afterwards is the one that stays. A fatal bit outweighs the other
        // errors.
        if (joint.calibrating) end_calibration(j, true);
        set_fsm(j, (error_word & FATAL_BITS) ? FSM_FATAL : FSM_ERROR);
    } else if (joint.fsm == FSM_ERROR || joint.fsm == FSM_FATAL) {
        // Only a joint held by an error goes back to ready, so a word with nothing but warnings
        // does not interrupt a run or a calibration.
        set_fsm(j, FSM_READY);
    }
    write_bitmaps();
}

void Hand_Model::start_calibration(std::size_t j, Calibration kind, Time now) {
    Joint& joint = joints_[j];
    if (joint.calibrating) return;  // already running: the write is a repeat
    const Joint_Entry control = kind == Calibration::MOTOR   ? MOTOR_CALIBRATION
                                : kind == Calibration::LIMIT ? LIMIT_CALIBRATION
                                                             : COGGING_CALIBRATION;
    // Checked before anything is changed, so a refusal keeps earlier calibration results. The hub
    // sees it by the control entry going back to 0 without FSM_CALIBRATE.
    if ((joint.fsm != FSM_READY && joint.fsm != FSM_RUN) || (joint.error & (FATAL_BITS | ERROR_BITS))) {
        put(j, control, 0);  // refused
        return;
    }
    joint.calibrating = kind;
    joint.calibration_start = now;
    // The calibrated flag is withdrawn at the start, not at the end. A cancelled or failed run
    // therefore leaves the joint uncalibrated, and in the motor's case it can no longer be
    // enabled.
    switch (kind) {
        case Calibration::MOTOR:
            put(j, MOTOR_CALIBRATED, 0);
            put(j, MOTOR_CALIB_ERROR, 0);
            break;
        case Calibration::LIMIT:
            put(j, LIMIT_CALIBRATED, 0);
            put(j, LIMIT_CALIB_ERROR, 0);
            put(j, LIMIT_CALIB_RUNNING, LIMIT_FIRST);
            break;
        case Calibration::COGGING:
            put(j, COGGING_CALIBRATED, 0);
            put(j, COGGING_CALIB_ERROR, 0);
            put(j, COGGING_FSM_STATE, COGGING_FIRST);
            break;
    }
    // Also sets the target to the position, which stops a joint that was running.
    set_fsm(j, FSM_CALIBRATE);
}

// Needs a calibration in progress. Its progress comes from the clock and not from a count of
// ticks, so irregular ticks do not stretch it.
void Hand_Model::step_calibration(std::size_t j, Time now) {
    Joint& joint = joints_[j];
    const auto total = options_.calibration_time;
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - joint.calibration_start);
    // Also covers a calibration time of zero, which ends on the first step and never reaches the
    // division below.
    if (elapsed >= total) {
        end_calibration(j, false);
        return;
    }
    const double fraction =
        static_cast<double>(elapsed.count()) / static_cast<double>(std::chrono::microseconds(total).count());
    if (*joint.calibrating == Calibration::LIMIT) {
        // Spreads the twelve states 2 to 13 evenly over the time: at half of it step is 6 and the
        // state 8. The upper bound keeps a running calibration from showing a finished state.
        const auto step = static_cast<unsigned>(fraction * (LIMIT_LAST - LIMIT_FIRST + 1));
        put(j, LIMIT_CALIB_RUNNING, std::min<unsigned>(LIMIT_FIRST + step, LIMIT_LAST));
    } else if (*joint.calibrating == Calibration::COGGING) {
        // Eight states here, so half the time gives step 4 and state 6. A motor calibration has no
        // such progress entry.
        const auto step = static_cast<unsigned>(fraction * (COGGING_LAST - COGGING_FIRST + 1));
        put(j, COGGING_FSM_STATE, std::min<unsigned>(COGGING_FIRST + step, COGGING_LAST));
    }
}

// Finishes a calibration, by time or by cancelling, and must only be called while one is in
// progress, as it reads the optional without a test.
void Hand_Model::end_calibration(std::size_t j, bool cancelled) {
    Joint& joint = joints_[j];
    const Calibration kind = *joint.calibrating;
    joint.calibrating.reset();
    // The fault is looked up at the end, so one configured during the run still decides its
    // result.
    const std::uint32_t fault = joint.calibration_fault[static_cast<std::size_t>(kind)];
    // A cancelled run is no success but reports no fault either: its error entry keeps the 0 from
    // the start and its state goes to rest instead of failed.
    const bool ok = !cancelled && fault == 0;
    switch (kind) {
        case Calibration::MOTOR:
            put(j, MOTOR_CALIBRATION, 0);
            put(j, MOTOR_CALIBRATED, ok ? 1 : 0);
            if (!cancelled) put(j, MOTOR_CALIB_ERROR, fault);
            // The quarter added sets the result apart from the start value; joint 0 goes from 12.5
            // to 12.75.
            if (ok) put_float(j, ENCODER1_OFFSET, 12.5f + static_cast<float>(j) + 0.25f);
            break;
        case Calibration::LIMIT:
            put(j, LIMIT_CALIBRATION, 0);
            put(j, LIMIT_CALIBRATED, ok ? 1 : 0);
            if (!cancelled) put(j, LIMIT_CALIB_ERROR, fault);
            put(j, LIMIT_CALIB_RUNNING, cancelled ? CALIB_IDLE : ok ? LIMIT_VALID : LIMIT_FAIL);
            if (ok) default_limits(j);
            break;
        case Calibration::COGGING:
            put(j, COGGING_CALIBRATION, 0);
            put(j, COGGING_CALIBRATED, ok ? 1 : 0);
            if (!cancelled) put(j, COGGING_CALIB_ERROR, fault);
            put(j, COGGING_FSM_STATE, cancelled ? CALIB_IDLE : ok ? COGGING_VALID : COGGING_FAIL);
            if (ok) put_float(j, COGGING_MAX_VALUE, 0.04f + 0.002f * static_cast<float>(j));
            break;
    }
    // A joint that has already left FSM_CALIBRATE keeps its state.
    if (joint.fsm == FSM_CALIBRATE) set_fsm(j, FSM_READY);
}

void Hand_Model::factory_reset(std::size_t j, std::uint64_t stage) {
    switch (stage) {
        case 1:  // part parameters: user settings, the factory zero and the calibrated limits
            for (const Default_Setting& d : USER_DEFAULTS) put_int(j, d.entry, d.value);
            // The factory zero has to be back before default_limits runs, because the limits are
            // worked out relative to the zero offset.
            set_origin(j, 2);
            put(j, SET_ORIGIN, 0);
            default_limits(j);
            break;
        case 25: put(j, FACTORY_CALIB_VALID, 1); break;
        case 30:  // clear: the joint is uncalibrated and has no limits
            // Has to come before the clearing, as end_calibration writes some of the same entries.
            if (joints_[j].calibrating) end_calibration(j, true);
            for (Joint_Entry e : {MOTOR_CALIBRATED, LIMIT_CALIBRATED, COGGING_CALIBRATED, FACTORY_CALIB_VALID, UP_LIMIT,
                                  DOWN_LIMIT, OUTPUT_DEG_RANGE, BACKLASH_DEG})
                put(j, e, 0);
            // The limits are already 0 here, which set_origin takes as no limits and leaves alone.
            // With the zero range, the next default_limits falls back to the default travel.
            set_origin(j, 2);
            put(j, SET_ORIGIN, 0);
            if (joints_[j].fsm == FSM_RUN) set_fsm(j, FSM_READY);
            break;
        default: break;  // 0 (first stage) and 5 (save user parameters) change nothing visible
    }
}

// Moves the zero of the scale, not the joint. With how 1 at position 1000 and no offset, the shift
// is 1000: the position becomes 0, the offset 1000 and both limits drop by 1000. With how 2 the
// shift is -1000, which restores the position to 1000 and the offset to 0. Other values change
// nothing.
void Hand_Model::set_origin(std::size_t j, std::uint64_t how) {
    Joint& joint = joints_[j];
    std::int64_t shift = 0;  // counts subtracted from every position of the joint
    if (how == 1)
        shift = std::llround(joint.position);
    else if (how == 2)
        shift = -joint.zero_offset;
    else
        return;
    joint.zero_offset += shift;
    joint.position -= static_cast<double>(shift);
    // Shifted with the position, so a running joint keeps the same distance to go.
    joint.target -= static_cast<double>(shift);
    const auto [down, up] = limits(j);
    // Equal limits mean that the joint has none, and shifting them would turn that mark into
    // numbers.
    if (down < up) {
        put_int(j, DOWN_LIMIT, static_cast<std::int64_t>(down) - shift);
        put_int(j, UP_LIMIT, static_cast<std::int64_t>(up) - shift);
    }
    put_int(j, ZERO_OFFSET, joint.zero_offset);
    write_position(j);
}

// Puts the limits evenly around the factory zero, half the travel to each side, expressed on the
// joint's present scale.
void Hand_Model::default_limits(std::size_t j) {
    auto range = static_cast<std::uint16_t>(get_or(j, OUTPUT_DEG_RANGE, 0));
    // A range already in the dictionary is kept; only a missing or cleared one gets the default,
    // together with the default backlash.
    if (range == 0) {
        range = DEFAULT_RANGE_TENTHS;
        put(j, OUTPUT_DEG_RANGE, range);
        put(j, BACKLASH_DEG, DEFAULT_BACKLASH_TENTHS);
    }
    // Tenths of a degree over 20 are half the range in degrees: 900 gives 45 degrees, or
    // 268,435,456 counts.
    const auto half = static_cast<std::int64_t>(std::llround(range / 20.0 * COUNTS_PER_DEG));
    put_int(j, UP_LIMIT, half - joints_[j].zero_offset);
    put_int(j, DOWN_LIMIT, -half - joints_[j].zero_offset);
}

std::pair<double, double> Hand_Model::limits(std::size_t j) const {
    // Stored limits have zeros above their 32 bits, so the casts are what makes a negative limit
    // negative again.
    const auto down = static_cast<std::int32_t>(get_or(j, DOWN_LIMIT, 0));
    const auto up = static_cast<std::int32_t>(get_or(j, UP_LIMIT, 0));
    return {static_cast<double>(down), static_cast<double>(up)};
}

double Hand_Model::clamp_to_limits(std::size_t j, double counts) const {
    const auto [down, up] = limits(j);
    if (down < up) return std::clamp(counts, down, up);
    // Without a usable pair of limits the joint may go half a turn either way.
    return std::clamp(counts, -COUNTS_PER_TURN / 2, COUNTS_PER_TURN / 2);
}

// Modes in which a written Target Position moves the joint. A missing Mode Select counts as 2.
bool Hand_Model::position_mode(std::size_t j) const {
    switch (get_or(j, MODE_SELECT, 2)) {
        case 2:   // POS
        case 3:   // POS_PROFILE
        case 6:   // POS_FCL
        case 7:   // PP_FCL
        case 8:   // RT_POS
        case 9:   // RT_FCL
        case 18:  // SLOW_Pos
            return true;
        default: return false;
    }
}

// Modes in which the cyclic frame moves the joint. Modes 8 and 9 are in both lists and take a
// target either way; 4 and 5 take it from the frame alone.
bool Hand_Model::cyclic_mode(std::size_t j) const {
    switch (get_or(j, MODE_SELECT, 2)) {
        case 4:  // CSP
        case 5:  // CSP_FCL
        case 8:  // RT_POS
        case 9:  // RT_FCL
            return true;
        default: return false;
    }
}

// Advances one joint by dt_s seconds: toward its target when running, or by open-loop drag when
// ready. In other states it stays in place and its speed becomes 0.
void Hand_Model::move(std::size_t j, double dt_s) {
    Joint& joint = joints_[j];
    const double before = joint.position;
    if (joint.fsm == FSM_RUN) {
        // The farthest the joint may go in this step; 90 degrees/s over 0.01 s are 0.9 degrees,
        // about 5,368,709 counts. Limiting the remaining distance to it lets the joint land on the
        // target without overshooting. The speed must not be negative, since std::clamp needs its
        // lower bound first.
        const double step = options_.speed_deg_s * COUNTS_PER_DEG * dt_s;
        joint.position += std::clamp(joint.target - joint.position, -step, step);
    } else if (joint.fsm == FSM_READY) {
        const auto drag = get_or(j, OPENLOOP_CONTROL, 0);
        if (drag == 1 || drag == 2) {  // CW toward the down limit, CCW toward the up limit
            const double step = options_.drag_deg_s * COUNTS_PER_DEG * dt_s;
            joint.position = clamp_to_limits(j, joint.position + (drag == 1 ? -step : step));
            joint.target = joint.position;
        }
    }
    // Taken from the distance covered, so it falls to 0 once the target or a limit is reached. A
    // zero time step gives 0 and avoids the division.
    joint.speed = dt_s > 0 ? (joint.position - before) / COUNTS_PER_DEG / dt_s : 0;
    if (joint.position != before) write_position(j);
}

// Publishes the position in all its forms and has to follow a change to position, target or state.
// POS Set Value shows the target only while the joint runs and otherwise repeats the position.
void Hand_Model::write_position(std::size_t j) {
    const Joint& joint = joints_[j];
    const std::int64_t position = std::llround(joint.position);
    put_int(j, POSITION_ACTUAL, position);
    put_int(j, POS_SET_VALUE, joint.fsm == FSM_RUN ? std::llround(joint.target) : position);
    put_int(j, OUTPUT_POS, position);
    put_float(j, ENCODER2_POS_FDBK, static_cast<float>(joint.position / COUNTS_PER_DEG));
}

// ---------------------------------------------------------------------------
// Time

std::chrono::milliseconds Hand_Model::tick_period() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return options_.tick;
}

// One step of the simulation. The counts in link are running totals; the differences between calls
// are worked out here.
void Hand_Model::tick(Clock::time_point now, const Link_Counts& link) {
    std::lock_guard<std::mutex> lock(mutex_);
    const double dt = std::chrono::duration<double>(now - last_tick_).count();
    last_tick_ = now;
    for (std::size_t j = 0; j < MODEL_JOINTS; ++j) {
        // An unconnected joint stands still and its entries keep their last values. A calibration
        // caught by this is still timed by the clock and may end on the first tick after
        // reconnecting.
        if (!joints_[j].connected) continue;
        if (joints_[j].calibrating) step_calibration(j, now);
        // After a long pause between ticks the joint moves by at most a tenth of a second's
        // travel, not in one large jump.
        if (joints_[j].follows) move(j, std::min(dt, 0.1));
    }
    if (now - last_readings_ >= std::chrono::milliseconds(50)) {
        last_readings_ = now;
        write_readings(now);
    }
    const double since = std::chrono::duration<double>(now - last_statistics_).count();
    // The window is at least a second and often a little more, so the real length is passed on for
    // the rates.
    if (since >= 1.0) {
        last_statistics_ = now;
        Link_Counts d;
        d.frames_in = link.frames_in - last_link_.frames_in;
        d.bad_frames = link.bad_frames - last_link_.bad_frames;
        d.crc_errors = link.crc_errors - last_link_.crc_errors;
        d.bytes_in = link.bytes_in - last_link_.bytes_in;
        d.bytes_out = link.bytes_out - last_link_.bytes_out;
        d.answers = link.answers - last_link_.answers;
        d.rpdo = link.rpdo - last_link_.rpdo;
        d.tpdo = link.tpdo - last_link_.tpdo;
        d.sdo_requests = link.sdo_requests - last_link_.sdo_requests;
        d.sdo_unanswered = link.sdo_unanswered - last_link_.sdo_unanswered;
        last_link_ = link;
        // The counts are moved over before write_statistics, which reads sdo_rate, and the
        // counters start again for the next window.
        for (Joint& joint : joints_) {
            joint.sdo_rate = joint.sdo_requests;
            joint.sdo_requests = 0;
        }
        write_statistics(d, since);
    }
}

void Hand_Model::write_readings(Clock::time_point now) {
    std::uniform_real_distribution<float> jitter(-1.0f, 1.0f);
    const auto ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count());
    // After a restart silence has ended, the board's time counts from its end while the joints'
    // times run on. If the silence ended 10 s after the reset, then at 12 s the board shows 2000
    // ms and the joints 12000 ms.
    const auto board_ms = now > silent_until_ && silent_until_ > start_
                              ? std::chrono::duration_cast<std::chrono::milliseconds>(now - silent_until_).count()
                              : static_cast<long long>(ms);
    put(board_entry::SYSTEM_TIME, static_cast<std::uint64_t>(board_ms));
    const float minutes = static_cast<float>(ms) / 60000.0f;
    put_float(board_entry::DC_INPUT_VOLTAGE.index, board_entry::DC_INPUT_VOLTAGE.subindex,
              24.0f + 0.05f * jitter(noise_));
    put_float(board_entry::MCU_TEMPERATURE.index, board_entry::MCU_TEMPERATURE.subindex,
              36.0f + 0.4f * std::sin(minutes) + 0.05f * jitter(noise_));
    for (std::size_t j = 0; j < MODEL_JOINTS; ++j) {
        const Joint& joint = joints_[j];
        if (!joint.connected) continue;
        const float speed = static_cast<float>(joint.speed);
        const bool powered = joint.fsm == FSM_RUN || joint.fsm == FSM_CALIBRATE || get_or(j, OPENLOOP_CONTROL, 0) != 0;
        // The current grows with speed: a powered joint at 50 degrees/s gets 0.05 + 0.1 = 0.15 A,
        // give or take 0.005. Without power only noise around zero remains.
        const float iq =
            powered ? 0.05f + 0.002f * std::fabs(speed) + 0.005f * jitter(noise_) : 0.002f * jitter(noise_);
        // Reduced to one period in double before the cast, since a float would lose the fine part
        // of a large angle.
        const auto angle = static_cast<float>(std::fmod(joint.position / COUNTS_PER_TURN * 2 * PI * 7 * 100, 2 * PI));
        put(j, SYSTEM_TIME, ms);
        put_float(j, BUS_VOLTAGE, 24.0f + 0.05f * jitter(noise_));
        put_float(j, MCU_TEMPERATURE,
                  35.5f + 0.5f * std::sin(minutes + static_cast<float>(j)) + 0.05f * jitter(noise_));
        put_float(j, FOC_IQ, iq);
        put_float(j, FOC_ID, 0.003f * jitter(noise_));
        put_float(j, IPHASE_A, iq * std::sin(angle));
        // The phases are a third of a period (2.0943951 radians) apart, so the three currents add
        // up to about zero.
        put_float(j, IPHASE_B, iq * std::sin(angle - 2.0943951f));
        put_float(j, IPHASE_C, iq * std::sin(angle + 2.0943951f));
        put_float(j, OUTPUT_POWER, 24.0f * std::fabs(iq) * 0.1f);
        put_float(j, OUTPUT_SPEED_LPF, speed + 0.01f * jitter(noise_));
        put_float(j, OUTPUT_SPEED, speed);
        // Six degrees per second are one turn per minute; at 60 degrees/s the entry gets 1000.
        put_float(j, MOTOR_SPEED, speed / 6.0f * 100.0f);
        put_int(j, VELOCITY_ACTUAL, std::llround(joint.speed * COUNTS_PER_DEG));
    }
}

// Turns the counts of one window into figures and spreads them over the board's, fingers' and
// joints' statistics entries. The board's link is measured, while those of fingers and joints are
// worked out from the cycle time, connections and request counts.
void Hand_Model::write_statistics(const Link_Counts& d, double seconds) {
    // Figures of one link, per second; the statistics entries are filled by
    // their names ("... TX Bit Rate", "... Real TPDO Freq-Joint2", ...).
    struct Figures {
        double tx_frames = 0, rx_frames = 0, ok_ratio = 1, timeout_ratio = 0, tx_bits = 0, rx_bits = 0, crc = 0,
               bad = 0, rpdo_hz = 0, tpdo_hz = 0, sdo_tx = 0, sdo_rx = 0, sdo_timeouts = 0, rpdo = 0, tpdo = 0;
    };
    struct Joint_Figures {
        double tpdo_hz = 0, ok = 1, tpdo_timeouts = 0, sdo = 0, sdo_timeouts = 0;
    };
    const double cycle_us = static_cast<double>(get_or(board_entry::JOINT_PDO_CYCLE, 10000));
    // The default cycle of 10000 microseconds gives 100 Hz; a cycle of 0 means no cyclic traffic.
    const double pdo_hz = cycle_us > 0 ? 1e6 / cycle_us : 0;
    constexpr double FRAME_BITS = 32 * 10;  // a 32-byte frame of 10-bit characters

    const auto value_of = [](std::string name, const Figures& f, const Joint_Figures* per_joint) -> double {
        // "Real TPDO Freq-Joint2" is cut to "Real TPDO Freq" and takes its figures from
        // per_joint[1]. The last character must be a digit from 1 to 4, as it indexes the finger's
        // joints.
        if (per_joint && name.size() > 7 && name.compare(name.size() - 7, 6, "-Joint") == 0) {
            const Joint_Figures& jf = per_joint[name.back() - '1'];
            name.resize(name.size() - 7);
            if (has(name, "TPDO Freq")) return jf.tpdo_hz;
            if (has(name, "TPDO RX Timeout")) return jf.tpdo_timeouts;
            if (has(name, "SDO RX Timeout")) return jf.sdo_timeouts;
            if (has(name, "SDO TX Per Sec")) return jf.sdo;
            return jf.ok;  // the OK and unpack rates
        }
        // The first match wins, so the order matters: "Timeout Rate" has to be tested before
        // "Timeout" and "Rate", and "TX Bit Rate" before "Rate" and "TX". A name that matches
        // nothing gets 0.
        if (has(name, "Error-NONE")) return f.rx_frames;
        if (has(name, "Error-CRC")) return f.crc;
        if (has(name, "Error-HEADER")) return f.bad;
        if (has(name, "Error-")) return 0;
        if (has(name, "Timeout Rate")) return f.timeout_ratio;
        if (has(name, "SDO TX Timeout")) return f.sdo_timeouts;
        if (has(name, "Timeout")) return 0;
        if (has(name, "TX Bit Rate")) return f.tx_bits;
        if (has(name, "RX Bit Rate")) return f.rx_bits;
        if (has(name, "Rate")) return f.ok_ratio;
        if (has(name, "RPDO Freq")) return f.rpdo_hz;
        if (has(name, "TPDO Freq")) return f.tpdo_hz;
        if (has(name, "SDO TX") || has(name, "NRT TX")) return f.sdo_tx;
        if (has(name, "SDO RX") || has(name, "NRT RX")) return f.sdo_rx;
        if (has(name, "RPDO")) return f.rpdo;
        if (has(name, "TPDO REQ")) return f.tpdo;
        if (has(name, "TX")) return f.tx_frames;
        if (has(name, "RX")) return f.rx_frames;
        return 0;
    };
    const auto fill = [&](std::uint16_t index, const std::string& prefix, const Figures& f,
                          const Joint_Figures* per_joint) {
        for (std::uint8_t sub = 1; sub < 64; ++sub) {
            const auto e = dictionary_.get(index, sub);
            // The entries are expected without gaps from subindex 1; the first missing one ends
            // the search.
            if (!e) break;
            // Entries with another prefix are left as they are, so unrelated ones under the same
            // index are not overwritten.
            if (e->name.compare(0, prefix.size(), prefix) != 0 || has(e->name, "RSVD")) continue;
            const double v = value_of(e->name.substr(prefix.size()), f, per_joint);
            // Other types take a rounded whole number, never below 0: a ratio of 0.6 becomes 1
            // there.
            if (e->type == Data_Type::FLOAT)
                dictionary_.set(index, sub, raw_float(static_cast<float>(v)));
            else
                dictionary_.set(index, sub, static_cast<std::uint64_t>(std::llround(std::max(v, 0.0))));
        }
    };

    if (board_diagnostics_) {
        const double s = seconds > 0 ? seconds : 1;
        Figures bus;
        bus.tx_frames = static_cast<double>(d.answers) / s;
        bus.rx_frames = static_cast<double>(d.frames_in) / s;
        const double all = static_cast<double>(d.frames_in + d.bad_frames + d.crc_errors);
        // With 98 frames in, one bad and one with a CRC error the ratio is 0.98. A window without
        // traffic counts as 1.
        bus.ok_ratio = all > 0 ? static_cast<double>(d.frames_in) / all : 1;
        bus.tx_bits = static_cast<double>(d.bytes_out) * 10 / s;
        bus.rx_bits = static_cast<double>(d.bytes_in) * 10 / s;
        bus.crc = static_cast<double>(d.crc_errors) / s;
        bus.bad = static_cast<double>(d.bad_frames) / s;
        bus.rpdo = bus.rpdo_hz = static_cast<double>(d.rpdo) / s;
        bus.tpdo = bus.tpdo_hz = static_cast<double>(d.tpdo) / s;
        bus.sdo_rx = static_cast<double>(d.sdo_requests) / s;
        // The smaller number is subtracted, so the result cannot fall below zero if more requests
        // went unanswered than were counted.
        bus.sdo_tx = static_cast<double>(d.sdo_requests - std::min(d.sdo_requests, d.sdo_unanswered)) / s;
        bus.sdo_timeouts = static_cast<double>(d.sdo_unanswered) / s;
        fill(board_entry::BUS_STATISTICS, "B-S ", bus, nullptr);

        for (std::size_t finger = 0; finger < FINGERS; ++finger) {
            Figures f;
            Joint_Figures jf[JOINTS_PER_FINGER];
            double connected = 0, sdo = 0;
            for (std::size_t k = 0; k < JOINTS_PER_FINGER; ++k) {
                const Joint& joint = joints_[finger * JOINTS_PER_FINGER + k];
                const auto requests = static_cast<double>(joint.sdo_rate);
                jf[k].sdo = requests;
                if (joint.connected) {
                    connected += 1;
                    jf[k].tpdo_hz = pdo_hz;
                } else {
                    jf[k].ok = 0;
                    // Every cyclic frame expected from an unconnected joint counts as a timeout,
                    // as do the requests sent to it.
                    jf[k].tpdo_timeouts = pdo_hz;
                    jf[k].sdo_timeouts = requests;
                }
                sdo += requests;
            }
            // The board sends to all four places whether or not a joint is there. At 100 Hz with
            // three joints and 20 requests, 420 frames go out, 320 come in and the timeout ratio
            // is 0.25.
            f.tx_frames = JOINTS_PER_FINGER * pdo_hz + sdo;
            f.rx_frames = connected * pdo_hz + sdo;
            f.timeout_ratio = 1.0 - connected / JOINTS_PER_FINGER;
            f.ok_ratio = connected > 0 ? 1 : 0;
            f.tx_bits = f.tx_frames * FRAME_BITS;
            f.rx_bits = f.rx_frames * FRAME_BITS;
            f.rpdo_hz = pdo_hz;
            f.rpdo = bus.rpdo;
            fill(static_cast<std::uint16_t>(board_entry::FINGER_STATISTICS + finger + 1),
                 "S-F" + std::to_string(finger + 1) + " ", f, jf);
        }
    }
    for (std::size_t j = 0; j < MODEL_JOINTS; ++j) {
        const Joint& joint = joints_[j];
        // Each joint has its own switch, independent of the board's.
        if (!joint.diagnostics || !joint.connected) continue;
        Figures f;
        f.sdo_rx = f.sdo_tx = static_cast<double>(joint.sdo_rate);
        f.tx_frames = f.rx_frames = pdo_hz + f.sdo_rx;
        f.tx_bits = f.rx_bits = f.tx_frames * FRAME_BITS;
        f.rpdo_hz = f.tpdo_hz = pdo_hz;
        const std::string key =
            "F" + std::to_string(j / JOINTS_PER_FINGER + 1) + "J" + std::to_string(j % JOINTS_PER_FINGER + 1) + " ";
        fill(static_cast<std::uint16_t>(joint_base(j) + STATISTICS_OFFSET), key, f, nullptr);
    }
}

std::array<std::int32_t, MODEL_JOINTS> Hand_Model::positions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::array<std::int32_t, MODEL_JOINTS> out{};
    // Limited before the cast, because converting a double outside the int32 range is undefined.
    for (std::size_t j = 0; j < MODEL_JOINTS; ++j)
        out[j] =
            static_cast<std::int32_t>(std::clamp<double>(std::round(joints_[j].position), -2147483648.0, 2147483647.0));
    return out;
}

// ---------------------------------------------------------------------------
// Settings and faults

void Hand_Model::set_position(std::size_t joint, std::int32_t counts) {
    if (joint >= MODEL_JOINTS) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // The limits are not applied here. The target moves along, so a running joint stays at the new
    // place.
    joints_[joint].position = joints_[joint].target = counts;
    write_position(joint);
}

void Hand_Model::set_joint_error(std::size_t joint, std::uint32_t error_word) {
    if (joint >= MODEL_JOINTS) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // The fault is kept in the options as well, at most one per joint, so it returns with the next
    // reset even if the hub has cleared it meanwhile. A word of 0 removes it.
    auto& list = options_.joint_errors;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Joint_Fault& f) { return f.joint == joint; }),
               list.end());
    if (error_word != 0) list.push_back({joint, error_word});
    apply_error(joint, error_word);
}

void Hand_Model::set_connected(std::size_t joint, bool connected) {
    if (joint >= MODEL_JOINTS) return;
    std::lock_guard<std::mutex> lock(mutex_);
    joints_[joint].connected = connected;
    // The options follow the joint, since reset takes the connections from there.
    if (connected)
        options_.connection_bitmap |= 1u << joint;
    else
        options_.connection_bitmap &= ~(1u << joint);
    write_bitmaps();
}

void Hand_Model::set_connection_bitmap(std::uint32_t bitmap) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_.connection_bitmap = bitmap;
    for (std::size_t j = 0; j < MODEL_JOINTS; ++j) joints_[j].connected = (bitmap >> j) & 1;
    write_bitmaps();
}

void Hand_Model::set_follows(std::size_t joint, bool follows) {
    if (joint >= MODEL_JOINTS) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto& list = options_.unresponsive;
    list.erase(std::remove(list.begin(), list.end(), joint), list.end());
    if (!follows) list.push_back(joint);
    // Commands missed while the joint did not follow are not made up for.
    joints_[joint].follows = follows;
}

void Hand_Model::set_calibration_fault(std::size_t joint, Calibration kind, std::uint32_t error) {
    if (joint >= MODEL_JOINTS) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto& list = options_.calibration_faults;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const Calibration_Fault& f) { return f.joint == joint && f.kind == kind; }),
               list.end());
    if (error != 0) list.push_back({joint, kind, error});
    joints_[joint].calibration_fault[static_cast<std::size_t>(kind)] = error;
}

// Keeps the word for later resets and shows it at once. Callers pass a list from options_ before
// the lock is held, but its contents are touched only after locking. Unlike an error, a word of 0
// is stored like the others.
void Hand_Model::set_joint_word(std::vector<Joint_Fault>& faults, Joint_Entry entry, std::size_t joint,
                                std::uint32_t word) {
    if (joint >= MODEL_JOINTS) return;
    std::lock_guard<std::mutex> lock(mutex_);
    faults.erase(std::remove_if(faults.begin(), faults.end(), [&](const Joint_Fault& f) { return f.joint == joint; }),
                 faults.end());
    faults.push_back({joint, word});
    put(joint, entry, word);
}

void Hand_Model::set_joint_firmware(std::size_t joint, std::uint32_t word) {
    set_joint_word(options_.firmware_faults, FIRMWARE_VERSION, joint, word);
}

void Hand_Model::set_joint_info(std::size_t joint, std::uint32_t word) {
    set_joint_word(options_.joint_info_faults, JOINT_INFO, joint, word);
}

void Hand_Model::set_main_firmware(std::uint32_t word) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_.main_firmware = word;
    put(board_entry::FIRMWARE_VERSION, word);
}

void Hand_Model::set_system_version(std::uint32_t word) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_.system_version = word;
    put(board_entry::SYSTEM_VERSION, word);
}

void Hand_Model::set_serial_number(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_.serial_number = text;
    write_serial_number(text);
}

void Hand_Model::set_handedness(std::uint8_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_.handedness = value;
    put(board_entry::HANDEDNESS, value);
}

void Hand_Model::set_diagnostic_answer(std::uint8_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_.diagnostic_answer = value;
    // While diagnostics are off the entry stays 0 and the new answer waits for the next switch-on.
    if (board_diagnostics_) put(board_entry::DIAGNOSTIC_CONTROL, value);
}

void Hand_Model::set_store_error(std::uint8_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_.store_error = code;
}

void Hand_Model::set_restart_silence(std::chrono::milliseconds silence) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes effect at the next store; a silence already running keeps its end.
    options_.restart_silence = silence;
}

void Hand_Model::set_calibration_time(std::chrono::milliseconds duration) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A running calibration is measured against the new time from its next step on, so a shorter
    // one may end it at once.
    options_.calibration_time = duration;
}

void Hand_Model::set_speed(double deg_per_s) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Must not be negative, as move uses it for the bounds of a clamp.
    options_.speed_deg_s = deg_per_s;
}

std::uint8_t Hand_Model::state(std::size_t joint) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return joint < MODEL_JOINTS ? joints_[joint].fsm : static_cast<std::uint8_t>(FSM_DEFAULT);
}

std::uint32_t Hand_Model::stores() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts the stores asked for since the reset, including those answered with an error.
    return stores_;
}

}  // namespace simhand
