// The hand's version and date words as text: the main board and every joint
// report their firmware version and date (and newer main boards a system
// version) as one 32-bit word each, decoded here for every window and log.
#pragma once

#include <cstdint>
#include <string>

// Version words: bits 0-7 major, 8-15 minor, 16-23 patch, 24-31 the
// character code of a suffix letter.
std::string format_firmware_version_word(std::uint32_t word);  // "3.1.0-D"
std::string format_system_version_word(std::uint32_t word);    // "1.1.0", no suffix
// Date words: bits 0-7 the year's high byte, 8-15 its low byte, 16-23 month,
// 24-31 day.
std::string format_firmware_date_word(std::uint32_t word);  // "2025-3-7"
