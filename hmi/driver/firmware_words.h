// The hand's version and date words as text: the main board and every joint
// report their firmware version and date (and newer main boards a system
// version) as one 32-bit word each, decoded here for every window and log;
// and a version text read back and compared, for the checks that decide by
// the firmware's version. Any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Version words: bits 0-7 major, 8-15 minor, 16-23 patch, 24-31 the
// character code of a suffix letter.
std::string format_firmware_version_word(std::uint32_t word);  // "3.1.0-D"
std::string format_system_version_word(std::uint32_t word);    // "1.1.0", no suffix
// Date words: bits 0-7 the year's high byte, 8-15 its low byte, 16-23 month,
// 24-31 day.
std::string format_firmware_date_word(std::uint32_t word);  // "2025-3-7"

// A firmware version text read back: split at every "-", the first piece
// split at "." gives the three numbers (its first three pieces, read as
// every whole number is, so one beyond 64 bits is newer than any), the
// second piece, or the empty text without one, the suffix.
struct FirmwareVersion {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;
    std::string suffix;
    // Numbers by value, major first, then the suffix as text by character
    // code (so "~" is newer than "Z").
    auto operator<=>(const FirmwareVersion&) const = default;
};

// None for a text without three whole numbers before its first "-".
std::optional<FirmwareVersion> parse_firmware_version(std::string_view text);

// Whether the text has the joints' plain form "{digits}.{digits}.{digits}-{L}",
// L one letter A to Z or "~", and nothing else.
bool is_plain_firmware_version(std::string_view text);
