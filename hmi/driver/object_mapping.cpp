/*
 * Expands the layout rows into one table of prefixed constant names and addresses, and answers
 * lookups from it. The compile-time checks first prove that the two spellings in the rows agree;
 * the table is then built on first use, sorted by address and indexed by name, and not changed
 * again. The small name and key functions spell the prefixes for the builder and for callers
 * alike, while format_table works on whatever list it is given and does not touch the shared
 * table.
 */
#include "driver/object_mapping.h"

#include <algorithm>
#include <fmt/format.h>
#include <stdexcept>
#include <unordered_map>

#include "driver/hand_shape.h"

namespace object_mapping {

namespace {

// Every row's name turns into its constant, so that the device description
// written from the rows and the name table made from them name the same
// entries.
template <std::size_t N>
constexpr bool spellings_agree(const object_rules::Row (&rows)[N]) {
    for (const auto& row : rows)
        if (constant_name(row.name) != row.constant) return false;
    return true;
}
static_assert(spellings_agree(object_rules::kJointRows), "a joint row's name does not turn into its constant");
static_assert(spellings_agree(object_rules::kFingerLinkRows), "a link row's name does not turn into its constant");
static_assert(spellings_agree(object_rules::kBusRows), "a bus row's name does not turn into its constant");
static_assert(spellings_agree(object_rules::kMainBoardRows), "a main-board row's name does not turn into its constant");

// is_transparent, here and in std::equal_to<>, lets find() look up a string_view without building
// a std::string for it.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Table {
    std::vector<ObjectMappingEntry> sorted;
    std::unordered_map<std::string, ObjectAddress, NameHash, std::equal_to<>> by_name;
};

// Throws std::logic_error on a repeated name, so table() and its callers can throw on first use.
// For F3J2 the base is 0x3100, and the row TL_Iq_Limit (0x07, 2) becomes F3J2_TL_Iq_Limit at
// [0x3107, 2].
Table build_table() {
    namespace r = object_rules;
    Table t;
    auto& v = t.sorted;
    for (int f = 1; f <= GlobalConfig::FINGER_PER_HAND; ++f) {
        for (int j = 1; j <= GlobalConfig::JOINT_PER_FINGER; ++j) {
            const std::string key = joint_key(f, j);
            const std::uint16_t base = joint_base_index(f, j);
            for (const auto& row : r::kJointRows) {
                v.push_back({joint_constant_name(key, row.constant),
                             {static_cast<std::uint16_t>(base + row.index), row.subindex}});
            }
        }
    }
    for (int n = 1; n <= GlobalConfig::FINGER_PER_HAND; ++n) {
        const std::string prefix = fmt::format("S_F{}_", n);
        for (const auto& row : r::kFingerLinkRows) {
            v.push_back({prefix + row.constant, {static_cast<std::uint16_t>(r::kFingerLinkBase + n), row.subindex}});
        }
    }
    for (const auto& row : r::kBusRows) {
        v.push_back({std::string("B_S_") + row.constant, {r::kBusStatIndex, row.subindex}});
    }
    for (const auto& row : r::kMainBoardRows) {
        v.push_back({row.constant, {row.index, row.subindex}});
    }
    // Link, bus and main-board indexes interleave (0x51D0, 0x51D1, 0x51DA, 0x5201), so the order
    // of appending is not the address order.
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.address < b.address; });
    t.by_name.reserve(v.size());
    for (const auto& e : v) {
        // Names must be unique; two names at one address would pass this test.
        if (!t.by_name.emplace(e.name, e.address).second) {
            throw std::logic_error("duplicate object name in the layout rules: " + e.name);
        }
    }
    return t;
}

const Table& table() {
    // Built on the first call; the language makes concurrent first callers wait for the one that
    // builds.
    static const Table t = build_table();
    return t;
}

}  // namespace

const std::vector<ObjectMappingEntry>& entries() { return table().sorted; }

std::optional<ObjectAddress> find(std::string_view name) {
    const auto& m = table().by_name;
    auto it = m.find(name);
    if (it == m.end()) return std::nullopt;
    return it->second;
}

std::string joint_entry_name(std::string_view joint_key, std::string_view entry_name) {
    return fmt::format("{} {}", joint_key, entry_name);
}

std::string joint_constant_name(std::string_view joint_key, std::string_view constant) {
    return fmt::format("{}_{}", joint_key, constant);
}

std::string link_entry_name(int finger, std::string_view entry_name) {
    return fmt::format("S-F{} {}", finger, entry_name);
}

std::string bus_entry_name(std::string_view entry_name) { return fmt::format("B-S {}", entry_name); }

std::string joint_key(int finger, int joint) { return fmt::format("F{}J{}", finger, joint); }

std::optional<JointNumbers> parse_joint_key(std::string_view key) {
    if (key.size() != 4 || key[0] != 'F' || key[2] != 'J') return std::nullopt;
    // Compares characters: with five fingers the upper limit is '0' + 5, that is '5'. This works
    // because digit characters are consecutive and a key has one digit per number.
    if (key[1] < '1' || key[1] > '0' + GlobalConfig::FINGER_PER_HAND || key[3] < '1' ||
        key[3] > '0' + GlobalConfig::JOINT_PER_FINGER)
        return std::nullopt;
    return JointNumbers{key[1] - '0', key[3] - '0'};
}

// Both numbers count from 1 and are not checked here; F5J4 gives 0x2000 + 4 * 0x800 + 3 * 0x100 =
// 0x4300.
std::uint16_t joint_base_index(int finger, int joint) {
    return static_cast<std::uint16_t>(object_rules::kJointBase + (finger - 1) * object_rules::kFingerStride +
                                      (joint - 1) * object_rules::kJointStride);
}

std::string format_table(const std::vector<ObjectMappingEntry>& table_rows, std::string_view generated_at) {
    // Sorts a copy, so the caller's list keeps its order. For an empty list the width stays 0 and
    // the text is the header and a total of 0.
    std::vector<ObjectMappingEntry> rows = table_rows;
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.address < b.address; });
    std::size_t width = 0;
    for (const auto& e : rows) width = std::max(width, e.name.size());
    std::string out;
    out += "# Object name table: maps object names to [index, subindex].\n";
    out += fmt::format("# Generated from the XML configuration at {}.\n\n", generated_at);
    for (const auto& e : rows) {
        out += fmt::format("{:<{}} = [0x{:04X}, {}]\n", e.name, width, e.address.index, e.address.subindex);
    }
    out += fmt::format("\n# Total objects: {}\n", rows.size());
    return out;
}

}  // namespace object_mapping
