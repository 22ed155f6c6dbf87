#include "driver/firmware_words.h"

#include <fmt/format.h>

std::string format_firmware_version_word(std::uint32_t w) {
    return format_system_version_word(w) + "-" + std::string(1, static_cast<char>((w >> 24) & 0xFF));
}

std::string format_system_version_word(std::uint32_t w) {
    return fmt::format("{}.{}.{}", w & 0xFF, (w >> 8) & 0xFF, (w >> 16) & 0xFF);
}

std::string format_firmware_date_word(std::uint32_t w) {
    const unsigned year = (w & 0xFF) * 256 + ((w >> 8) & 0xFF);
    return fmt::format("{}-{}-{}", year, (w >> 16) & 0xFF, (w >> 24) & 0xFF);
}
