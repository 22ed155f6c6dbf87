// The HMI's cache of the hand's object dictionary.
//
// Every entry that the device description declares, keyed by (index,
// subindex), with its name, data type, access text and the last value the
// hand reported (empty until a read reply or a PDO feedback stores one).
// Entries are added while the description is loaded; afterwards only values
// change. Every operation takes the store's one mutex, so each single read or
// write of a value is atomic with respect to the others.
#pragma once

#include <concepts>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "driver/object_mapping.h"

// A cached value: a whole number for the integer types, a floating number
// for "float". Two values compare equal when their numbers are equal
// (60 == 60.0).
class OdValue {
public:
    template <std::integral T>
    OdValue(T v) : v_(static_cast<std::int64_t>(v)) {}
    template <std::floating_point T>
    OdValue(T v) : v_(static_cast<double>(v)) {}

    bool is_integer() const { return std::holds_alternative<std::int64_t>(v_); }
    bool is_float() const { return std::holds_alternative<double>(v_); }
    // The whole number; a floating value is cut toward zero.
    std::int64_t as_int() const;
    double as_double() const;
    // "42", "-7", "24.0", "0.1".
    std::string to_string() const;
    const std::variant<std::int64_t, double>& raw() const { return v_; }

    friend bool operator==(const OdValue& a, const OdValue& b);

private:
    std::variant<std::int64_t, double> v_;
};

// The entry types that the loader produces.
inline constexpr std::string_view kOdEntryTypes[] = {"uint8", "int8", "uint16", "uint32", "int32", "float", "bool"};

struct OdEntry {
    std::string name;
    std::string type;    // one of kOdEntryTypes
    std::string access;  // tested only for the letters 'r' and 'w'
    std::optional<OdValue> value;
    // Values stored so far (read replies and feedback); never goes back, not
    // even when the value is cleared, so a newer reply can be told apart from
    // one already in the cache.
    std::uint64_t reply_count = 0;

    bool readable() const { return access.find('r') != std::string::npos; }
    bool writable() const { return access.find('w') != std::string::npos; }
};

using OdKey = ObjectAddress;

class ObjectDictionary {
public:
    ObjectDictionary() = default;
    ObjectDictionary(const ObjectDictionary&) = delete;
    ObjectDictionary& operator=(const ObjectDictionary&) = delete;

    // Adds the entry, or replaces the whole entry at an existing key (its
    // value becomes empty, it keeps its place in the order); the name then
    // points at the key. A name that pointed at the key before keeps
    // pointing at it.
    void add_object(std::uint16_t index, std::uint8_t subindex, std::string name, std::string type = "uint16",
                    std::string access = "rw");

    // A copy of the entry, or none.
    std::optional<OdEntry> get_object(std::uint16_t index, std::uint8_t subindex) const;
    // Empties the value of an existing entry; an unknown key does nothing.
    void clear_object(std::uint16_t index, std::uint8_t subindex);
    // Empties every value; the entries stay.
    void clear_all_objects();

    // The key a name points at (the name_to_index map), or none.
    std::optional<OdKey> index_of(std::string_view name) const;
    bool contains(OdKey key) const;
    bool has_name(std::string_view name) const;
    std::size_t size() const;

    // Snapshots of the two maps: entries in insertion order, and the
    // name-to-key map.
    std::vector<std::pair<OdKey, OdEntry>> objects() const;
    std::unordered_map<std::string, OdKey> name_to_index() const;

    // Runs f(entry) under the store's lock on the entry at the key, or on
    // the entry the name points at; false when there is none.
    template <typename F>
    bool visit(OdKey key, F&& f) {
        std::lock_guard lock(mutex_);
        OdEntry* e = find_locked(key);
        if (!e) return false;
        f(*e);
        return true;
    }
    template <typename F>
    bool visit(std::string_view name, F&& f) {
        std::lock_guard lock(mutex_);
        OdEntry* e = find_named_locked(name);
        if (!e) return false;
        f(*e);
        return true;
    }

private:
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    struct Slot {
        OdKey key;
        OdEntry entry;
    };
    // Key to slot position, open addressing in one flat array: a read reply
    // looks its entry up while the sweep's answers come in (about 50,000 a
    // second), and a node-based map's chains cost cache misses on each.
    class KeyIndex {
    public:
        // The position stored for the key, or NONE.
        std::size_t find(OdKey key) const;
        // Stores a new key's position (the key must not be stored yet).
        void insert(OdKey key, std::size_t position);
        static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

    private:
        struct Cell {
            std::uint32_t key = EMPTY;
            std::uint32_t position = 0;
        };
        static constexpr std::uint32_t EMPTY = 0xFFFFFFFFu;
        static std::uint32_t code(OdKey key) { return static_cast<std::uint32_t>(key.index) << 8 | key.subindex; }
        std::size_t first_cell(std::uint32_t code) const;
        std::vector<Cell> cells_;  // a power of two, at most half full
        std::size_t used_ = 0;
    };

    OdEntry* find_locked(OdKey key);
    OdEntry* find_named_locked(std::string_view name);

    mutable std::mutex mutex_;
    std::vector<Slot> slots_;
    KeyIndex position_;
    std::unordered_map<std::string, OdKey, NameHash, std::equal_to<>> name_to_index_;
};
