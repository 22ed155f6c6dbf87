// The fault soak's value table and TPDO content (soak_table.h).
#include "soak_table.h"

#include <algorithm>

namespace soak {

namespace {

// splitmix64: well-spread values from a counter.
std::uint64_t mix(std::uint64_t x) {
    // Unsigned overflow wraps, and each step is reversible, so two different inputs never give the
    // same 64-bit result.
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Writes the low byte first, as get32 reads it; `out` must already hold at + 4 bytes.
void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    for (std::size_t b = 0; b < 4; ++b) out[at + b] = static_cast<std::uint8_t>(v >> (8 * b));
}

std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint32_t checksum(const std::uint8_t* p, std::size_t n) {
    std::uint32_t h = 2166136261u;  // FNV-1a
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

}  // namespace

std::uint8_t Table_Entry::answer_command() const {
    switch (size()) {
        case 1: return 0x75;
        case 2: return 0x77;
        case 4: return 0x79;
        default: return 0x7D;
    }
}

Value_Table::Value_Table(std::size_t entries, std::uint64_t seed) {
    entries_.reserve(entries);
    for (std::size_t i = 0; i < entries; ++i) {
        Table_Entry e;
        // find() reverses this layout, so the two must change together: entry 35 becomes index
        // 0x3002, subindex 3, and takes the one-byte type below.
        e.index = static_cast<std::uint16_t>(0x3000 + i / 16);
        e.subindex = static_cast<std::uint8_t>(i % 16);
        switch (i % 16) {
            case 3: e.type = simhand::Data_Type::UINT8; break;
            case 7:
            case 11: e.type = simhand::Data_Type::UINT16; break;
            case 13: e.type = simhand::Data_Type::UINT64; break;
            default: e.type = simhand::Data_Type::UINT32; break;
        }
        const std::uint64_t v = mix(seed * 0x100000001B3ull + i);
        // Cuts the value to the entry's width, e.g. mask 0xFF for one byte. Eight bytes go apart
        // because shifting a 64-bit value by 64 is undefined.
        e.value = e.size() == 8 ? v : v & ((1ull << (8 * e.size())) - 1);
        entries_.push_back(e);
    }
}

const Table_Entry* Value_Table::find(std::uint16_t index, std::uint8_t subindex) const {
    if (index < 0x3000) return nullptr;
    const std::size_t i = static_cast<std::size_t>(index - 0x3000) * 16 + subindex;
    // Without the subindex bound, 0x3000 with subindex 16 would give i = 16, the entry of 0x3001
    // with subindex 0.
    if (subindex >= 16 || i >= entries_.size()) return nullptr;
    return &entries_[i];
}

void Value_Table::install(simhand::Sim_Hand& hand) const {
    for (const Table_Entry& e : entries_) hand.install(simhand::Entry{e.index, e.subindex, e.type, e.value});
}

std::vector<std::uint8_t> read_request(const Table_Entry& entry, std::uint8_t tag) {
    return {
        0x70, static_cast<std::uint8_t>(entry.index >> 8), static_cast<std::uint8_t>(entry.index), entry.subindex, 0,
        tag};
}

Answer_Check check_answer(const Table_Entry& entry, const std::uint8_t* message, std::size_t length) {
    // Tested before the length, since an error answer need not have the length of the entry's
    // value answer.
    if (length >= 1 && (message[0] == 0x63 || message[0] == 0x73)) return Answer_Check::FAILED;
    // The length comes first: a match means at least 6 bytes, so an empty message never has its
    // command read.
    if (length != entry.answer_length() || message[0] != entry.answer_command()) return Answer_Check::WRONG;
    std::uint64_t value = 0;
    for (std::size_t b = 0; b < entry.size(); ++b) value |= static_cast<std::uint64_t>(message[6 + b]) << (8 * b);
    return value == entry.value ? Answer_Check::RIGHT : Answer_Check::WRONG;
}

std::vector<std::uint8_t> tpdo_data(std::uint32_t counter, std::uint8_t tpdo_id) {
    std::vector<std::uint8_t> d(TPDO_DATA, 0);
    d[1] = tpdo_id;
    put32(d, 2, counter);
    put32(d, 6, ~counter);
    // w stays below 32, so each pair of counter and word gives mix() its own input.
    for (std::size_t w = 2; w < 19; ++w) put32(d, 2 + 4 * w, static_cast<std::uint32_t>(mix(counter * 32ull + w)));
    // Must come last: it covers bytes 0 to 77, all written above, and fills 78 to 81.
    put32(d, 2 + 4 * 19, checksum(d.data(), 2 + 4 * 19));
    return d;
}

std::size_t tpdo_datagram_length() {
    // Payload header (2) and data, padded so that the frame is a multiple of 16.
    const std::size_t unpadded = 2 + TPDO_DATA;
    // Rounds the 84 bytes plus 8 of framing up to 96, then takes off the framing and the payload
    // header: 86 bytes, 4 of them padding.
    return ((unpadded + 23) / 16) * 16 - 8 - 2;
}

Tpdo_Check check_tpdo(const std::uint8_t* data, std::size_t length, std::uint8_t tpdo_id) {
    Tpdo_Check c;
    // 14 bytes reach to the end of the third word; anything shorter names no counter.
    if (length < 14) return c;
    // The counter word, or its complement where the two disagree and the
    // complement's counter makes the word after them.
    const std::uint32_t a = get32(data + 2);
    const std::uint32_t b = ~get32(data + 6);
    const std::uint32_t third = get32(data + 10);
    c.counter = a;
    // With a counter word damaged to 0x105 and an intact complement 0xFFFFFFFA, b is 5, and it is
    // taken only if the third word equals the low half of mix(162). Otherwise a stands, even if
    // damaged.
    if (a != b && third == static_cast<std::uint32_t>(mix(b * 32ull + 2))) c.counter = b;
    // A datagram of another length still names its counter but is never right; past here all 86
    // bytes may be read.
    if (length != tpdo_datagram_length()) return c;
    const std::vector<std::uint8_t> want = tpdo_data(*c.counter, tpdo_id);
    c.right = std::equal(want.begin(), want.end(), data) &&
              std::all_of(data + TPDO_DATA, data + length, [](std::uint8_t v) { return v == 0; });
    return c;
}

}  // namespace soak
