/*
 * Takes 32-bit words apart byte by byte, lowest byte first, to build version and date texts, and
 * reads version texts back. Both readers share one splitter, but parse_firmware_version tolerates
 * extra pieces while is_plain_firmware_version does not.
 */
#include "driver/firmware_words.h"

#include <fmt/format.h>

#include <vector>

#include "foundation/text_numbers.h"

namespace {

// Empty pieces are kept and there is always at least one, so callers may use pieces[0] even for an
// empty text. The views point into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

// 0x44000103 gives "3.1.0-D": 0x44 is the code of D.
std::string format_firmware_version_word(std::uint32_t w) {
    return format_system_version_word(w) + "-" + std::string(1, static_cast<char>((w >> 24) & 0xFF));
}

std::string format_system_version_word(std::uint32_t w) {
    return fmt::format("{}.{}.{}", w & 0xFF, (w >> 8) & 0xFF, (w >> 16) & 0xFF);
}

std::string format_firmware_date_word(std::uint32_t w) {
    // The year's high byte comes first: 0x0703E907 has 7 * 256 + 233 = 2025, then month 3 and day
    // 7.
    const unsigned year = (w & 0xFF) * 256 + ((w >> 8) & 0xFF);
    return fmt::format("{}-{}-{}", year, (w >> 16) & 0xFF, (w >> 24) & 0xFF);
}

std::optional<FirmwareVersion> parse_firmware_version(std::string_view text) {
    const auto pieces = split(text, '-');
    const auto numbers = split(pieces[0], '.');
    if (numbers.size() < 3) return std::nullopt;
    const auto major = parse_whole_number(numbers[0], 10);
    const auto minor = parse_whole_number(numbers[1], 10);
    const auto patch = parse_whole_number(numbers[2], 10);
    if (!major || !minor || !patch) return std::nullopt;
    return FirmwareVersion{*major, *minor, *patch, std::string(pieces.size() > 1 ? pieces[1] : std::string_view())};
}

bool is_plain_firmware_version(std::string_view text) {
    const auto pieces = split(text, '-');
    if (pieces.size() != 2 || pieces[1].size() != 1) return false;
    const char letter = pieces[1][0];
    if (!((letter >= 'A' && letter <= 'Z') || letter == '~')) return false;
    const auto numbers = split(pieces[0], '.');
    return numbers.size() == 3 && all_digits(numbers[0]) && all_digits(numbers[1]) && all_digits(numbers[2]);
}
