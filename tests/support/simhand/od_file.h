// Entries of the simulated hand's dictionary from a device description file
// (the shipped config/kelo_hand.xml): the sub-items of its structured data
// types DT{index} and its single-value objects, each with the size of its
// file type, its access text and its DefaultData as the start value.
//
// A small reader of the file's own layout (elements, text, comments, no
// namespaces); it keeps this library free of Qt.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simhand/dictionary.h"

namespace simhand {

// Parses description text; throws std::runtime_error naming the line of a
// fault (unbalanced tags, a bad index, a bad DefaultData).
std::vector<Entry> parse_device_description(std::string_view xml);
// Reads and parses the file; throws std::runtime_error naming the file.
std::vector<Entry> load_device_description(const std::string& path);
// The file type ("USINT", "REAL", ...) as a simulated-hand type; nullopt for
// types it does not model (strings, structured types).
std::optional<Data_Type> description_type(std::string_view file_type);

}  // namespace simhand
