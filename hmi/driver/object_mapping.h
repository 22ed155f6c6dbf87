// The name table: every named entry of the hand's object dictionary as a
// constant name (the entry name with blanks and '-' turned into '_') and its
// (index, subindex) pair. Built once from the layout rules in
// object_mapping_rules.h; read-only afterwards, safe to use from any thread.
// Also the names of an entry that the rules' constants give, with the joint
// key or the block prefix that the rows leave out.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/object_mapping_rules.h"

// An object-dictionary address.
struct ObjectAddress {
    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    friend auto operator<=>(const ObjectAddress&, const ObjectAddress&) = default;
};

struct ObjectAddressHash {
    std::size_t operator()(const ObjectAddress& a) const noexcept {
        return (static_cast<std::size_t>(a.index) << 8) | a.subindex;
    }
};

struct ObjectMappingEntry {
    std::string name;
    ObjectAddress address;
};

namespace object_mapping {

// Number of constants in the table (4062).
inline constexpr std::size_t kExpectedSize = 4062;

// All constants, ordered by index, then subindex.
const std::vector<ObjectMappingEntry>& entries();

// The pair of a constant name, e.g. "F3J2_TL_Iq_Limit"; none when the table
// lacks the name.
std::optional<ObjectAddress> find(std::string_view constant_name);

// The constant name of an entry name: blanks and '-' become '_', every other
// character that is neither an ASCII letter, a digit nor '_' is dropped,
// "OBJ_" goes in front of a result that begins with a digit, and an empty
// result becomes "UNKNOWN_OBJECT". (Also at compile time: the build checks
// the layout rows with it.)
constexpr std::string constant_name(std::string_view entry_name) {
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    std::string out;
    for (char c : entry_name) {
        if (c == ' ' || c == '-') {
            out.push_back('_');
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_') {
            out.push_back(c);
        }
    }
    if (out.empty()) return "UNKNOWN_OBJECT";
    if (is_digit(out.front())) out.insert(0, "OBJ_");
    return out;
}

// The dictionary name of a joint's entry: the joint key, a blank and the
// entry's name (joint_entry_name("F3J2", joint_entry::TL_Iq_Limit) is
// "F3J2 TL Iq Limit").
std::string joint_entry_name(std::string_view joint_key, std::string_view entry_name);
inline std::string joint_entry_name(std::string_view joint_key, const object_rules::Row& entry) {
    return joint_entry_name(joint_key, std::string_view(entry.name));
}
// Its name-table name: the joint key, '_' and the constant ("F3J2_TL_Iq_Limit").
std::string joint_constant_name(std::string_view joint_key, std::string_view constant);
// The dictionary name of an entry of finger n's link statistics
// ("S-F2 RSVD0") and of the bus statistics ("B-S SDO RX Per Sec").
std::string link_entry_name(int finger, std::string_view entry_name);
std::string bus_entry_name(std::string_view entry_name);

// The joint key of finger f (1-5) and joint j (1-4): "F{f}J{j}".
std::string joint_key(int finger, int joint);

// The two numbers of a joint key, both counted from 1.
struct JointNumbers {
    int finger = 0;
    int joint = 0;
};

// Finger (1-5) and joint (1-4) of a joint key "F{f}J{j}"; none for any other
// text ("F6J1", "F1J1 FSM State", "f1j1").
std::optional<JointNumbers> parse_joint_key(std::string_view key);

// The base index of a joint's block.
std::uint16_t joint_base_index(int finger, int joint);

// The table as text, one "{padded_name} = [0x{index:04X}, {subindex}]" line
// per constant under a header, ending with "Total objects: {n}". The
// generated_at text goes into the header.
std::string format_table(const std::vector<ObjectMappingEntry>& table, std::string_view generated_at);

}  // namespace object_mapping
