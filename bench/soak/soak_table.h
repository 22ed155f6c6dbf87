// The fault soak's hand: the value table it answers reads from (entries
// with distinct, known values, so that a value delivered for the wrong entry
// or shifted by a byte is seen) and the content of its TPDO answers (a
// counter, its complement and words derived from it, so that every datagram
// can be checked whole). Shared by the soak and the benchmarks that count
// wrong values; no state beyond the table, any thread once built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "simhand/sim_hand.h"

namespace soak {

struct Table_Entry {
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    simhand::Data_Type type = simhand::Data_Type::UINT32;
    std::uint64_t value = 0;  // little-endian in its low size bytes
    std::size_t size() const { return simhand::size_of(type); }
    // The command of the hand's read answer (two extension bytes) and its length.
    std::uint8_t answer_command() const;
    std::size_t answer_length() const { return 6 + size(); }
};

class Value_Table {
public:
    // `entries` entries from index 0x3000 on, 16 subindexes to an index;
    // mostly 4-byte values, some of 1, 2 and 8 bytes; values from `seed`.
    explicit Value_Table(std::size_t entries = 4096, std::uint64_t seed = 1);
    const std::vector<Table_Entry>& entries() const { return entries_; }
    const Table_Entry* find(std::uint16_t index, std::uint8_t subindex) const;
    void install(simhand::Sim_Hand& hand) const;

private:
    std::vector<Table_Entry> entries_;
};

// A read request of the two-extension form; byte 4 (the link id) is the
// hub's to write, byte 5 a tag the hand copies into its answer.
std::vector<std::uint8_t> read_request(const Table_Entry& entry, std::uint8_t tag);

// What a delivered read answer is against the entry it names.
enum class Answer_Check {
    RIGHT,   // the entry's command, length and value
    WRONG,   // anything else that is no error answer
    FAILED,  // an SDO error answer (0x63, 0x73)
};
Answer_Check check_answer(const Table_Entry& entry, const std::uint8_t* message, std::size_t length);

// TPDO answers: data bytes of the answer that carries `counter` (82 bytes:
// 0, the TPDO id, twenty 32-bit words: the counter, its complement, 17 words
// made from it and a checksum of the 80 bytes before it).
inline constexpr std::size_t TPDO_DATA = 82;
std::vector<std::uint8_t> tpdo_data(std::uint32_t counter, std::uint8_t tpdo_id);
// A TPDO datagram as the hub forwards it: the answer's data and its padding
// (`length` bytes). Whether it is exactly the answer of some counter, and
// which counter it names (from the counter word or its complement) when it
// can tell.
struct Tpdo_Check {
    bool right = false;
    std::optional<std::uint32_t> counter;
};
Tpdo_Check check_tpdo(const std::uint8_t* data, std::size_t length, std::uint8_t tpdo_id);
// Bytes the hub forwards for a TPDO answer: its data with the frame's padding.
std::size_t tpdo_datagram_length();

}  // namespace soak
