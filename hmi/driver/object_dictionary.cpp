/*
 * Stores the cached values and finds them again: entries lie in one vector in insertion order, an
 * open-addressed index turns a key into a slot position, and a hash map turns a name into a key. A
 * lookup by name thus takes two steps, name to key and then key to slot. No slot is erased or
 * reordered, so a stored position stays valid as long as the store lives. The store's public
 * methods take the lock themselves and then call helpers that rely on it being held.
 */
#include "driver/object_dictionary.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

std::int64_t OdValue::as_int() const {
    if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
    return static_cast<std::int64_t>(std::trunc(std::get<double>(v_)));
}

double OdValue::as_double() const {
    if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
    return std::get<double>(v_);
}

std::string OdValue::to_string() const {
    if (const auto* i = std::get_if<std::int64_t>(&v_)) return std::to_string(*i);
    std::string s = fmt::format("{}", std::get<double>(v_));
    // A whole double such as 24.0 can be formatted as "24", which would read like an integer, so
    // ".0" is added. Text with a point or an exponent stays as it is, and the 'n' in the set keeps
    // "nan" and "inf" unchanged.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

bool operator==(const OdValue& a, const OdValue& b) {
    if (a.is_integer() && b.is_integer()) return a.as_int() == b.as_int();
    if (a.is_float() && b.is_float()) return a.as_double() == b.as_double();
    // One whole number, one floating: equal when the floating value is that
    // exact whole number.
    const double d = a.is_float() ? a.as_double() : b.as_double();
    const std::int64_t i = a.is_integer() ? a.as_int() : b.as_int();
    // The range test must come before the cast, which is undefined outside the 64-bit range; 2^63
    // itself is one too large, hence the strict upper bound. NaN fails the first test and infinity
    // the range test. Comparing as integers keeps 2^53 + 1 distinct from the double 2^53.
    return std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18 &&
           static_cast<std::int64_t>(d) == i;
}

// The mask works only on a non-empty table whose size is a power of two: 64 cells give the mask
// 63.
std::size_t ObjectDictionary::KeyIndex::first_cell(std::uint32_t c) const {
    // Fibonacci hashing of the 24-bit code onto the table's power of two.
    return static_cast<std::size_t>((static_cast<std::uint64_t>(c) * 0x9E3779B97F4A7C15ull) >> 32) &
           (cells_.size() - 1);
}

std::size_t ObjectDictionary::KeyIndex::find(OdKey key) const {
    if (cells_.empty()) return NONE;
    const std::uint32_t c = code(key);
    // Probing wraps around at the end and must meet an empty cell, because insert keeps at least
    // half of the cells free.
    for (std::size_t i = first_cell(c);; i = (i + 1) & (cells_.size() - 1)) {
        if (cells_[i].key == c) return cells_[i].position;
        if (cells_[i].key == EMPTY) return NONE;
    }
}

void ObjectDictionary::KeyIndex::insert(OdKey key, std::size_t position) {
    // Growing happens before the table would pass half full: the first key creates 64 cells, and
    // the 33rd (33 * 2 = 66 > 64) doubles them to 128. Every key is placed anew because its first
    // cell depends on the table size; these nested inserts fit without growing again.
    if ((used_ + 1) * 2 > cells_.size()) {
        std::vector<Cell> old = std::move(cells_);
        cells_.assign(std::max<std::size_t>(64, old.size() * 2), Cell{});
        used_ = 0;
        for (const Cell& cell : old) {
            if (cell.key == EMPTY) continue;
            insert(OdKey{static_cast<std::uint16_t>(cell.key >> 8), static_cast<std::uint8_t>(cell.key & 0xFF)},
                   cell.position);
        }
    }
    const std::uint32_t c = code(key);
    std::size_t i = first_cell(c);
    while (cells_[i].key != EMPTY) i = (i + 1) & (cells_.size() - 1);
    cells_[i] = Cell{c, static_cast<std::uint32_t>(position)};
    ++used_;
}

void ObjectDictionary::add_object(std::uint16_t index, std::uint8_t subindex, std::string name, std::string type,
                                  std::string access) {
    std::lock_guard lock(mutex_);
    const OdKey key{index, subindex};
    // The name is copied here, since it is still needed as the map key below.
    OdEntry entry{name, std::move(type), std::move(access), std::nullopt};
    if (const std::size_t at = position_.find(key); at != KeyIndex::NONE) {
        slots_[at].entry = std::move(entry);
    } else {
        // The size before push_back is the position that the new slot will get, so the index must
        // be updated first.
        position_.insert(key, slots_.size());
        slots_.push_back({key, std::move(entry)});
    }
    name_to_index_.insert_or_assign(std::move(name), key);
}

std::optional<OdEntry> ObjectDictionary::get_object(std::uint16_t index, std::uint8_t subindex) const {
    std::lock_guard lock(mutex_);
    const std::size_t at = position_.find(OdKey{index, subindex});
    if (at == KeyIndex::NONE) return std::nullopt;
    return slots_[at].entry;
}

void ObjectDictionary::clear_object(std::uint16_t index, std::uint8_t subindex) {
    std::lock_guard lock(mutex_);
    if (OdEntry* e = find_locked(OdKey{index, subindex})) e->value.reset();
}

void ObjectDictionary::clear_all_objects() {
    std::lock_guard lock(mutex_);
    for (auto& slot : slots_) slot.entry.value.reset();
}

std::optional<OdKey> ObjectDictionary::index_of(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = name_to_index_.find(name);
    if (it == name_to_index_.end()) return std::nullopt;
    return it->second;
}

bool ObjectDictionary::contains(OdKey key) const {
    std::lock_guard lock(mutex_);
    return position_.find(key) != KeyIndex::NONE;
}

bool ObjectDictionary::has_name(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return name_to_index_.find(name) != name_to_index_.end();
}

std::size_t ObjectDictionary::size() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

std::vector<std::pair<OdKey, OdEntry>> ObjectDictionary::objects() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<OdKey, OdEntry>> out;
    out.reserve(slots_.size());
    for (const auto& slot : slots_) out.emplace_back(slot.key, slot.entry);
    return out;
}

std::unordered_map<std::string, OdKey> ObjectDictionary::name_to_index() const {
    std::lock_guard lock(mutex_);
    return {name_to_index_.begin(), name_to_index_.end()};
}

// The pointer leads into slots_, where a later push_back may move the entries, so use it only
// while the lock is held. The mutex is not recursive: this helper must not lock it, nor may a
// function passed to visit call back into the store.
OdEntry* ObjectDictionary::find_locked(OdKey key) {
    const std::size_t at = position_.find(key);
    return at == KeyIndex::NONE ? nullptr : &slots_[at].entry;
}

OdEntry* ObjectDictionary::find_named_locked(std::string_view name) {
    auto it = name_to_index_.find(name);
    return it == name_to_index_.end() ? nullptr : find_locked(it->second);
}
