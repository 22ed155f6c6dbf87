/*
 * Converts values to and from the raw 64-bit words that entries hold, and keeps the entries in a
 * map behind one mutex. A value stored through install or set is cut to its entry's size, so the
 * bits above it are zero. Lookups hand out copies, so no caller keeps a reference into the map
 * after the lock is released. A get followed by a set takes the lock twice, and another thread may
 * write in between.
 */
#include "simhand/dictionary.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace simhand {

std::size_t size_of(Data_Type type) {
    switch (type) {
        case Data_Type::UINT8:
        case Data_Type::INT8:
        case Data_Type::BOOL: return 1;
        case Data_Type::UINT16:
        case Data_Type::INT16: return 2;
        case Data_Type::UINT32:
        case Data_Type::INT32:
        case Data_Type::FLOAT: return 4;
        case Data_Type::UINT64:
        case Data_Type::INT64:
        case Data_Type::DOUBLE: return 8;
    }
    return 4;
}

namespace {
struct Type_Name {
    Data_Type type;
    std::string_view name;
};
// Serves both directions, name to type and type to name. A new Data_Type needs a row here and a
// case in size_of, which otherwise gives it 4 bytes.
constexpr Type_Name type_names[] = {
    {Data_Type::UINT8, "uint8"}, {Data_Type::INT8, "int8"},     {Data_Type::UINT16, "uint16"},
    {Data_Type::INT16, "int16"}, {Data_Type::UINT32, "uint32"}, {Data_Type::INT32, "int32"},
    {Data_Type::FLOAT, "float"}, {Data_Type::BOOL, "bool"},     {Data_Type::UINT64, "uint64"},
    {Data_Type::INT64, "int64"}, {Data_Type::DOUBLE, "double"},
};

// Shifting a 64-bit word by 64 is undefined, so size 8 is handled apart; size 2 gives 0xFFFF.
std::uint64_t mask_for(std::size_t size) { return size >= 8 ? ~0ULL : ((1ULL << (8 * size)) - 1); }
}  // namespace

std::optional<Data_Type> parse_data_type(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& t : type_names)
        if (t.name == lower) return t.type;
    return std::nullopt;
}

std::string_view to_string(Data_Type type) {
    for (const auto& t : type_names)
        if (t.type == type) return t.name;
    return "?";
}

std::uint64_t raw_from_float(float v) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

float float_from_raw(std::uint64_t raw) {
    const auto bits = static_cast<std::uint32_t>(raw);
    float v = 0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Negative values keep their two's complement bits: -1 as INT16 becomes 0xFFFF. A reader has to
// cast back to the signed type, as nothing here extends the sign.
std::uint64_t raw_from_int(std::int64_t v, Data_Type type) {
    return static_cast<std::uint64_t>(v) & mask_for(size_of(type));
}

void Dictionary::install(Entry entry) {
    entry.value &= mask_for(entry.size());
    std::lock_guard<std::mutex> lock(mutex_);
    // std::move is only a cast here; the key is computed before the assignment empties the entry.
    entries_[key(entry.index, entry.subindex)] = std::move(entry);
}

void Dictionary::install(const std::vector<Entry>& entries) {
    // The lock is taken per entry, so another thread can see a part of the list installed. Of two
    // entries with the same key the later one stays.
    for (const Entry& e : entries) install(e);
}

std::optional<Entry> Dictionary::get(std::uint16_t index, std::uint8_t subindex) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key(index, subindex));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

bool Dictionary::set(std::uint16_t index, std::uint8_t subindex, std::uint64_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key(index, subindex));
    if (it == entries_.end()) return false;
    it->second.value = value & mask_for(it->second.size());
    return true;
}

bool Dictionary::erase(std::uint16_t index, std::uint8_t subindex) {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.erase(key(index, subindex)) != 0;
}

void Dictionary::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

std::size_t Dictionary::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

// The copies come out in key order, by index and then by subindex.
std::vector<Entry> Dictionary::entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Entry> out;
    out.reserve(entries_.size());
    for (const auto& [k, e] : entries_) out.push_back(e);
    return out;
}

}  // namespace simhand
