// The hand's serial number as the main board keeps it: six 32-bit entries,
// "SN_Part1" to "SN_Part6", holding the text's bytes four to a part, the
// lowest byte first, with zero bytes after the text (24 bytes in all). The
// top panel's readout and the serial-number window read the same entries in
// the same layout; each turns the bytes into its own text (the readout drops
// what is not UTF-8 and trims, the window shows it with replacement
// characters).
//
// The codec: any thread. The read requests: GUI thread, as every controller
// command of the windows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "driver/object_mapping_rules.h"

class EnhancedBaseController;
class ObjectDictionaryAdapter;

// The cache names of the six parts, part 1 first.
inline constexpr std::array<const char*, 6> kSnPartNames{
    main_board_entry::SN_Part1.name, main_board_entry::SN_Part2.name, main_board_entry::SN_Part3.name,
    main_board_entry::SN_Part4.name, main_board_entry::SN_Part5.name, main_board_entry::SN_Part6.name};

// The cache name of the store's result code, which a write reads back.
inline constexpr const char* kSnLastErrorName = main_board_entry::LastError.name;

using SnParts = std::array<std::uint32_t, 6>;

// The bytes of the parts in order, each part lowest byte first.
std::string sn_part_bytes(std::span<const std::uint32_t> parts);
// The six parts of a text of at most 24 bytes; none for a longer text.
std::optional<SnParts> sn_text_parts(std::string_view sn);

// The six parts as the cache holds them now, part 1 first; no value for a
// part not answered yet.
std::array<std::optional<std::int64_t>, 6> cached_sn_parts(ObjectDictionaryAdapter& adapter);
// The six cached parts, or none while any is missing.
std::optional<SnParts> complete_sn_parts(ObjectDictionaryAdapter& adapter);

// Sends the read request of part `k` (0 for part 1 ... 5 for part 6).
void request_sn_part(EnhancedBaseController& controller, std::size_t k, const std::string& device);
// Sends the six read requests, part 1 to part 6.
void request_sn_parts(EnhancedBaseController& controller, const std::string& device);
