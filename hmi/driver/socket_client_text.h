// Small text helpers shared by the settings file and the hub client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace client_text {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Two lower-case hexadecimal digits per byte, joined by one blank.
std::string to_hex_text(std::span<const std::uint8_t> bytes);
std::string to_hex_text(std::string_view bytes);

// Blanks removed, then hexadecimal digit pairs decoded. Throws
// std::invalid_argument naming the fault for anything else.
std::vector<std::uint8_t> from_hex_text(std::string_view text);

// A list of names as "['a', 'b']".
std::string quoted_list(const std::vector<std::string>& names);

}  // namespace client_text
