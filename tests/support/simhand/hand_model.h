// The simulated hand's device model: what the joints and the main board do
// with the entries the hub writes, kept in the hand's object dictionary.
//
//  - Each joint has a state machine ("FSM State": READY 1, RUN 2,
//    CALIBRATE 3, WARNING 5, ERROR 6, FATAL 7): "Control Word" 1 enables, 5
//    disables; "Reset Error" clears the error word's clearable bits; "Soft
//    Reset" returns to READY; the three calibration switches run a timed
//    calibration that steps its state entry, then sets its "... Calibrated"
//    flag (or an error word) and returns to READY.
//  - Each joint has one position, the one of "Position Actual Value" and of
//    the TPDO answers. While it runs it moves toward its target at a bounded
//    speed: "Target Position" in the position modes, the RPDO packets' counts
//    in the cyclic modes (when the packet's id is "Global RPDO ID" and "PDO
//    Enable" is 1). A joint at rest drifts while "Openloop Control" drags it.
//  - The main board reports its firmware, system version, serial number,
//    running time, handedness and the joints' connection bitmap; a write of 1
//    to "WriteControl" stores the serial number and sets "LastError".
//  - The link statistics count while their diagnostics switches are on; the
//    live readings (voltages, temperatures, currents, speeds) vary a little.
//  - Each joint's "DRV Joint Info" names the type of its place (CMC1, CMC2
//    on the thumb, MCP1, MCP2 on the other fingers, then PIP and DIP).
//  - Faults: an error word on a joint, a joint disconnected (its entries then
//    answer with an error), a calibration that fails, old joint firmware, a
//    board of another type at a place.
//
// Positions are counts: 2147483647 counts are one turn. Joints are numbered
// 0 (F1J1) to 19 (F5J4).
//
// Threads: every public function may be called from any thread; one mutex
// guards the model's state. The hand's thread calls the access, write, RPDO
// and tick functions; tests and the program call the setters.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "simhand/dictionary.h"
#include "simhand/hand_entries.h"

namespace simhand {

inline constexpr std::size_t MODEL_JOINTS = FINGERS * JOINTS_PER_FINGER;

// Joint states ("FSM State").
enum Fsm_State : std::uint8_t {
    FSM_DEFAULT = 0,
    FSM_READY = 1,
    FSM_RUN = 2,
    FSM_CALIBRATE = 3,
    FSM_WARNING = 5,
    FSM_ERROR = 6,
    FSM_FATAL = 7
};

enum class Calibration : std::uint8_t { MOTOR, LIMIT, COGGING };

// A version word: major in bits 0-7, minor 8-15, patch 16-23, the suffix
// letter's code in 24-31.
constexpr std::uint32_t version_word(unsigned major, unsigned minor, unsigned patch, char letter = 0) {
    return (major & 0xFFu) | ((minor & 0xFFu) << 8) | ((patch & 0xFFu) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(letter)) << 24);
}
// "3.2.0-A", "1.2.0" or a number; nullopt for anything else.
std::optional<std::uint32_t> parse_version(const std::string& text);
// "F2J3" or "6" (0-19) to 0-19; nullopt for anything else.
std::optional<std::size_t> parse_joint(const std::string& text);
// The six "SN_Part" values of a serial number: its bytes, zero-filled to 24,
// four to a part, the first in the low byte. Longer texts are cut.
std::array<std::uint32_t, 6> serial_number_parts(const std::string& text);

struct Joint_Fault {
    std::size_t joint = 0;
    std::uint32_t value = 0;
};

struct Calibration_Fault {
    std::size_t joint = 0;
    Calibration kind = Calibration::MOTOR;
    std::uint32_t error = 0;  // the calibration's error word when it ends
};

// The model's settings; the defaults are a healthy hand.
struct Model_Options {
    std::chrono::milliseconds calibration_time{1000};
    double speed_deg_s = 360;  // bound of a running joint's speed
    double drag_deg_s = 20;    // open-loop drag
    std::uint32_t main_firmware = version_word(3, 2, 0, 'A');
    std::uint32_t system_version = version_word(1, 2, 0);
    std::uint32_t joint_firmware = version_word(6, 4, 0, 'L');
    std::string serial_number = "KELOSM.250101.001";
    std::uint8_t handedness = 1;  // 1 left, 0 right
    std::uint32_t connection_bitmap = 0xFFFFF;
    // What the main board's "RTS Diagnostic Control" reads once switched on:
    // 2 with the four joints' 1 makes the sum the diagnostics window accepts.
    std::uint8_t diagnostic_answer = 2;
    // "LastError" after a store: 0 succeeds (up to the board's 5 stores per
    // power cycle, then 12); any other value is reported for every store.
    std::uint8_t store_error = 0;
    // The board is silent this long after a store, as it restarts.
    std::chrono::milliseconds restart_silence{0};
    std::vector<Joint_Fault> joint_errors;     // error words
    std::vector<Joint_Fault> firmware_faults;  // firmware words of single joints
    // "DRV Joint Info" words of single joints (a board fitted at the wrong
    // place); the others report the type of their place (joint_type_at).
    std::vector<Joint_Fault> joint_info_faults;
    std::vector<Calibration_Fault> calibration_faults;
    // Joints that store and acknowledge every write but do nothing with it.
    std::vector<std::size_t> unresponsive;
    std::chrono::milliseconds tick{5};
};

class Hand_Model {
public:
    explicit Hand_Model(Dictionary& dictionary, Model_Options options = {});
    Hand_Model(const Hand_Model&) = delete;
    Hand_Model& operator=(const Hand_Model&) = delete;

    // Writes the start state into the dictionary (after its entries are
    // installed); `now` starts the clocks.
    void reset(std::chrono::steady_clock::time_point now);

    // --- the hand's thread ---
    // The error word of an SDO error answer for this access, or nullopt to
    // serve it (a disconnected joint's entries answer 0xE100 / 0xE000).
    std::optional<std::uint16_t> access_error(std::uint16_t index, std::uint8_t subindex, bool write);
    // After the value of a write has been stored.
    void after_write(std::uint16_t index, std::uint8_t subindex, std::uint64_t value);
    // An RPDO frame's data (RPDO id byte, TPDO id byte, 20 int32 LE counts, ...).
    void on_rpdo(const std::uint8_t* data, std::size_t length);
    // True while the board restarts after a store: nothing is answered.
    bool silent(std::chrono::steady_clock::time_point now) const;
    // Advances motion, calibrations, clocks and readings to `now`. The link
    // counters feed the board's own statistics.
    struct Link_Counts {
        std::uint64_t frames_in = 0, bad_frames = 0, crc_errors = 0, bytes_in = 0, bytes_out = 0, answers = 0, rpdo = 0,
                      tpdo = 0, sdo_requests = 0, sdo_unanswered = 0;
    };
    void tick(std::chrono::steady_clock::time_point now, const Link_Counts& link);
    std::chrono::milliseconds tick_period() const;
    std::array<std::int32_t, MODEL_JOINTS> positions() const;

    // --- tests and the program (any thread) ---
    void set_position(std::size_t joint, std::int32_t counts);  // the joint is there at once, at rest
    void set_joint_error(std::size_t joint, std::uint32_t error_word);
    void set_connected(std::size_t joint, bool connected);
    void set_connection_bitmap(std::uint32_t bitmap);
    // false: the joint keeps its state and position whatever is written.
    void set_follows(std::size_t joint, bool follows);
    // error 0 lets that calibration succeed again.
    void set_calibration_fault(std::size_t joint, Calibration kind, std::uint32_t error);
    void set_joint_firmware(std::size_t joint, std::uint32_t word);
    void set_joint_info(std::size_t joint, std::uint32_t word);
    void set_main_firmware(std::uint32_t word);
    void set_system_version(std::uint32_t word);
    void set_serial_number(const std::string& text);
    void set_handedness(std::uint8_t value);
    void set_diagnostic_answer(std::uint8_t value);
    void set_store_error(std::uint8_t code);
    void set_restart_silence(std::chrono::milliseconds silence);
    void set_calibration_time(std::chrono::milliseconds duration);
    void set_speed(double deg_per_s);

    std::uint8_t state(std::size_t joint) const;
    std::uint32_t stores() const;  // serial-number stores since start

private:
    struct Joint {
        std::uint8_t fsm = FSM_READY;
        double position = 0;  // counts from the joint's zero
        double target = 0;
        double speed = 0;  // degrees/s of the last tick
        std::int64_t zero_offset = 0;
        bool connected = true;
        bool follows = true;
        std::uint32_t error = 0;
        std::optional<Calibration> calibrating;
        std::chrono::steady_clock::time_point calibration_start{};
        std::array<std::uint32_t, 3> calibration_fault{};  // by Calibration
        bool diagnostics = false;
        std::uint64_t sdo_requests = 0;  // this second
        std::uint64_t sdo_rate = 0;      // last second
    };

    using Time = std::chrono::steady_clock::time_point;

    // Sets a word of one joint kept among `faults` (the model's options), so
    // that a reset keeps it; takes the lock.
    void set_joint_word(std::vector<Joint_Fault>& faults, Joint_Entry entry, std::size_t joint, std::uint32_t word);

    // All below: with mutex_ held.
    std::uint16_t index_of(std::size_t j, Joint_Entry e) const { return joint_base(j) + e.offset; }
    std::optional<std::uint64_t> get(std::uint16_t index, std::uint8_t subindex) const;
    void put(std::uint16_t index, std::uint8_t subindex, std::uint64_t raw);
    void put_float(std::uint16_t index, std::uint8_t subindex, float value);
    std::optional<std::uint64_t> get(std::size_t j, Joint_Entry e) const { return get(index_of(j, e), e.subindex); }
    void put(std::size_t j, Joint_Entry e, std::uint64_t raw) { put(index_of(j, e), e.subindex, raw); }
    void put_int(std::size_t j, Joint_Entry e, std::int64_t value);
    void put_float(std::size_t j, Joint_Entry e, float value) { put_float(index_of(j, e), e.subindex, value); }
    void put(Board_Entry e, std::uint64_t raw) { put(e.index, e.subindex, raw); }
    std::uint64_t get_or(Board_Entry e, std::uint64_t fallback) const;
    std::uint64_t get_or(std::size_t j, Joint_Entry e, std::uint64_t fallback) const;

    void joint_write(std::size_t j, std::uint16_t offset, std::uint8_t subindex, std::uint64_t value);
    void board_write(std::uint16_t index, std::uint8_t subindex, std::uint64_t value);
    void set_fsm(std::size_t j, std::uint8_t fsm);
    void apply_error(std::size_t j, std::uint32_t error_word);
    void start_calibration(std::size_t j, Calibration kind, Time now);
    void step_calibration(std::size_t j, Time now);
    void end_calibration(std::size_t j, bool cancelled);
    void factory_reset(std::size_t j, std::uint64_t stage);
    void set_origin(std::size_t j, std::uint64_t how);
    void default_limits(std::size_t j);
    std::pair<double, double> limits(std::size_t j) const;
    double clamp_to_limits(std::size_t j, double counts) const;
    bool position_mode(std::size_t j) const;
    bool cyclic_mode(std::size_t j) const;
    void move(std::size_t j, double dt_s);
    void write_position(std::size_t j);
    void write_readings(Time now);
    void write_statistics(const Link_Counts& delta, double seconds);
    void write_bitmaps();
    void write_serial_number(const std::string& text);

    Dictionary& dictionary_;
    mutable std::mutex mutex_;
    Model_Options options_;
    std::array<Joint, MODEL_JOINTS> joints_{};
    Time start_{};
    Time last_tick_{};
    Time last_readings_{};
    Time last_statistics_{};
    Time silent_until_{};
    Link_Counts last_link_{};
    bool board_diagnostics_ = false;
    std::uint32_t stores_ = 0;
    std::minstd_rand noise_{12345};
};

}  // namespace simhand
