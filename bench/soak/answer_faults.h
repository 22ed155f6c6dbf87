// The fault soak's fault injection: the simulated hand's answer filter that,
// in a set share of its answers, drops a byte, inserts noise or a false frame
// start, flips a bit, truncates, duplicates, delays past the hub's bound or
// withholds the answer, and writes noise bursts between frames; it also
// gives every TPDO answer its checkable content (soak_table.h). It keeps a
// record of every answer and of what it did to it, so that a wrong or lost
// item can be traced to the fault that caused it. The soak and the
// benchmarks that count wrong values use this one mechanism.
//
// Threads: the filter runs on the hand's thread; the look-ups may be called
// from any thread (one lock).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "simhand/sim_hand.h"

namespace soak {

using Clock = std::chrono::steady_clock;

enum class Fault_Kind : std::uint8_t {
    NONE,
    DROP,
    NOISE,
    FALSE_START,
    FLIP,
    TRUNCATE,
    DUPLICATE,
    DELAY,
    WITHHOLD,
    HEADER_START,  // a false start of the hand's right after the header (not in "all")
};
inline constexpr std::size_t FAULT_KINDS = 10;
inline constexpr std::array<Fault_Kind, 8> ALL_FAULTS{Fault_Kind::DROP,  Fault_Kind::NOISE,    Fault_Kind::FALSE_START,
                                                      Fault_Kind::FLIP,  Fault_Kind::TRUNCATE, Fault_Kind::DUPLICATE,
                                                      Fault_Kind::DELAY, Fault_Kind::WITHHOLD};
// "drop", "noise", "false-start", "flip", "truncate", "duplicate", "delay",
// "withhold", "header-start" ("none" for NONE).
const char* name_of(Fault_Kind kind);
std::optional<Fault_Kind> parse_fault(std::string_view name);
// A comma-separated list of names, or "all"; empty on a name it does not know.
std::vector<Fault_Kind> parse_faults(std::string_view list);
// Faults that change the answer's bytes (the others change when or how
// often it comes).
bool damages(Fault_Kind kind);

struct Fault_Options {
    double rate = 0.01;  // share of the answers faulted
    std::vector<Fault_Kind> kinds{ALL_FAULTS.begin(), ALL_FAULTS.end()};
    double burst_rate = 0.002;  // share of the answers with a noise burst on the line before them
    unsigned applies_to = simhand::ANSWER_ANY;
    bool crc = true;                        // the answers carry a CRC
    std::chrono::microseconds delay{2000};  // of a delayed answer: past the hub's bound for it
    std::uint64_t seed = 1;
    std::uint8_t tpdo_id = 0;
};

// Names one SDO answer: its link id (byte 4), index, subindex and tag (byte 5).
using Sdo_Key = std::uint64_t;
inline Sdo_Key sdo_key(std::uint8_t link, std::uint16_t index, std::uint8_t subindex, std::uint8_t tag) {
    return static_cast<Sdo_Key>(link) << 32 | static_cast<Sdo_Key>(index) << 16 | static_cast<Sdo_Key>(subindex) << 8 |
           tag;
}
// The key of a message of the two-extension form (at least 6 bytes).
inline Sdo_Key sdo_key_of(const std::uint8_t* m) {
    return sdo_key(m[4], static_cast<std::uint16_t>(m[1] << 8 | m[2]), m[3], m[5]);
}

// One answer of the hand and what was done to it.
struct Answer_Record {
    std::uint64_t seq = 0;   // the hand's answers in order, from 1
    unsigned kind = 0;       // simhand::ANSWER_TPDO or ANSWER_NRT
    Clock::time_point at{};  // when it went on the line (a delay's pause included)
    std::size_t length = 0;  // the frame as built
    Fault_Kind fault = Fault_Kind::NONE;
    std::size_t position = 0;  // the frame byte the fault hit (bytes kept of a truncated answer)
    std::uint8_t bit = 0;      // of a flip
    // Damage on a link without CRC that leaves the frame the hub reads one
    // the format and its exchange allow (a flip in a value, in TPDO data,
    // in the reply quota or a message's byte 5, noise inside a TPDO answer
    // no longer than its padding, ...): no check can see it.
    bool unseen = false;
    bool burst = false;  // a noise burst went before it
    std::uint8_t inserted_len = 0;
    std::array<std::uint8_t, 8> inserted{};     // the noise or false start put in (first bytes)
    std::array<std::uint8_t, 8> burst_bytes{};  // the burst before it (first bytes)
    std::uint8_t burst_len = 0;                 // of those first bytes
    std::uint8_t burst_size = 0;                // of the whole burst
    std::uint32_t tpdo_counter = 0;             // of a TPDO answer
    std::uint16_t messages = 0;                 // SDO answers in an NRT answer

    // "NRT answer #12 (32 bytes): byte 15 dropped".
    std::string what() const;
    // The fault's name with the answer's kind: "drop (NRT)", "none (TPDO)".
    std::string label() const;
};

struct Fault_Counts {
    std::array<std::uint64_t, 2> answers{};                          // [0] TPDO, [1] NRT
    std::array<std::array<std::uint64_t, 2>, FAULT_KINDS> faults{};  // by kind, then TPDO / NRT
    std::array<std::uint64_t, 2> unseen{};                           // damage no check can see (no CRC)
    std::uint64_t bursts = 0;
};

class Answer_Faults {
public:
    explicit Answer_Faults(Fault_Options options);
    Answer_Faults(const Answer_Faults&) = delete;
    Answer_Faults& operator=(const Answer_Faults&) = delete;

    // The hand's answer filter, bound to this object (which must outlive the
    // hand's run). Hand's thread.
    simhand::Answer_Filter filter();
    std::vector<simhand::Line_Piece> apply(unsigned kind, std::vector<std::uint8_t> frame);

    // The first answer on the line at or after `sent` that carried the SDO
    // answer `key` (a key comes round again: its tag is one byte), and the
    // last one on the line at or before `until`.
    std::optional<Answer_Record> carrier(Sdo_Key key, Clock::time_point sent) const;
    std::optional<Answer_Record> carrier_until(Sdo_Key key, Clock::time_point until) const;
    std::optional<Answer_Record> record(std::uint64_t seq) const;
    std::optional<Answer_Record> tpdo_answer(std::uint32_t counter) const;
    // The latest faulted answer (or one with a burst before it) on the line
    // at or before `t`.
    std::optional<Answer_Record> last_fault_before(Clock::time_point t) const;
    std::vector<Answer_Record> tpdo_answers() const;
    Fault_Counts counts() const;
    const Fault_Options& options() const { return options_; }

private:
    Fault_Kind choose(unsigned kind);
    void note_messages(const std::vector<std::uint8_t>& frame, Answer_Record& r,
                       std::vector<std::array<std::uint8_t, 5>>& asked);
    std::vector<std::uint8_t> noise(std::size_t min, std::size_t max);
    std::vector<std::uint8_t> false_start();
    std::vector<std::uint8_t> burst();

    const Fault_Options options_;
    mutable std::mutex mutex_;
    std::mt19937_64 rng_;                                               // hand's thread
    std::vector<Answer_Record> records_;                                // records_[seq - 1]
    std::unordered_map<Sdo_Key, std::vector<std::uint64_t>> carriers_;  // seqs, in order
    std::vector<std::uint64_t> tpdo_seqs_;                              // by counter
    std::vector<std::uint64_t> faulted_;                                // seqs of faulted answers, in order
    std::uint32_t next_counter_ = 0;
    Fault_Counts counts_;
};

}  // namespace soak
