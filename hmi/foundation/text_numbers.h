// Whole numbers and blanks in plain text, read one way across the HMI: the
// device description's keys, the object field's "index/subindex", the hub's
// replies and its error output. ASCII only, locale-independent. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The text without the blanks (space, tab, line feed, carriage return, form
// feed, vertical tab) at either end.
std::string trimmed(std::string_view text);

// A whole number in base 10 or 16: blanks around it, an optional sign and,
// for base 16, an optional "0x" or "0X"; none for anything else ("", "-",
// "0x", "1 2", "12G", a hexadecimal digit in base 10). A magnitude beyond
// 64 bits saturates at the largest one, so it fails every range check
// without passing for "no number".
std::optional<std::int64_t> parse_whole_number(std::string_view text, int base);
