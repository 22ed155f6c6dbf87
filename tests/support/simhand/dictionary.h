// The simulated hand's object dictionary: entries keyed by index and
// subindex, each with a data type (which fixes its size) and a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace simhand {

enum class Data_Type : std::uint8_t { UINT8, INT8, UINT16, INT16, UINT32, INT32, FLOAT, BOOL, UINT64, INT64, DOUBLE };

// Size of a value of the type in bytes: 1, 2, 4 or 8.
std::size_t size_of(Data_Type type);
// "uint8", "int8", "uint16", "int16", "uint32", "int32", "float", "bool",
// "uint64", "int64", "double" (case-insensitive); nullopt for anything else.
std::optional<Data_Type> parse_data_type(std::string_view text);
std::string_view to_string(Data_Type type);

struct Entry {
    Entry() = default;
    Entry(std::uint16_t index_, std::uint8_t subindex_, Data_Type type_, std::uint64_t value_ = 0,
          bool readable_ = true, bool writable_ = true, std::string name_ = {})
        : index(index_),
          subindex(subindex_),
          type(type_),
          value(value_),
          readable(readable_),
          writable(writable_),
          name(std::move(name_)) {}

    std::uint16_t index = 0;
    std::uint8_t subindex = 0;
    Data_Type type = Data_Type::UINT32;
    // The value's bytes, little-endian, in the low size_of(type) bytes.
    std::uint64_t value = 0;
    bool readable = true;
    bool writable = true;
    std::string name;  // for messages only

    std::size_t size() const { return size_of(type); }
};

// Raw bits of typed values, for building entries.
std::uint64_t raw_from_float(float v);
std::uint64_t raw_from_int(std::int64_t v, Data_Type type);  // truncated to the type's size
float float_from_raw(std::uint64_t raw);

// Thread-safe store of entries.
class Dictionary {
public:
    // Adds or replaces an entry (the value is cut to the type's size).
    void install(Entry entry);
    void install(const std::vector<Entry>& entries);
    std::optional<Entry> get(std::uint16_t index, std::uint8_t subindex) const;
    // Sets the value of an existing entry; false when there is none.
    bool set(std::uint16_t index, std::uint8_t subindex, std::uint64_t value);
    bool erase(std::uint16_t index, std::uint8_t subindex);
    void clear();
    std::size_t size() const;
    std::vector<Entry> entries() const;

private:
    static std::uint32_t key(std::uint16_t index, std::uint8_t subindex) {
        return (static_cast<std::uint32_t>(index) << 8) | subindex;
    }
    mutable std::mutex mutex_;
    std::map<std::uint32_t, Entry> entries_;
};

}  // namespace simhand
