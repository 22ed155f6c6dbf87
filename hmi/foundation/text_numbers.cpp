/*
 * Turns text into whole, floating and fixed-point numbers, answering std::nullopt for text that is
 * no number. The string_view readers cut the ASCII blanks with trimmed() and then have to account
 * for every character left, so rubbish behind a number makes the whole text fail. The QString
 * forms at the end cut the blanks Qt knows and hand the rest on as UTF-8; int_text_or_throw()
 * alone turns a missing value into an exception. Nothing is kept between calls.
 */
#include "foundation/text_numbers.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// 99 lies above both bases in use, so the caller's one test `d >= base` refuses a non-digit as
// well as a digit too large for the base ('a' counts 10, refused in base 10).
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

}  // namespace

std::string trimmed(std::string_view text) {
    std::size_t b = 0, e = text.size();
    while (b < e && is_blank(text[b])) ++b;
    while (e > b && is_blank(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

std::optional<std::int64_t> parse_whole_number(std::string_view text, int base, NumberSign sign) {
    const std::string s = trimmed(text);
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        if (sign == NumberSign::Refused) return std::nullopt;
        negative = s[i++] == '-';
    }
    // The prefix stands behind the sign: "-0x1F" gives -31. For "0x" alone nothing is left, which
    // the next test refuses.
    if (base == 16 && i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) i += 2;
    if (i >= s.size()) return std::nullopt;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (; i < s.size(); ++i) {
        const int d = digit_value(s[i]);
        if (d >= base) return std::nullopt;
        // The limit is tested before multiplying, since signed overflow is undefined. In base 10,
        // 922337203685477580 followed by 7 still fits, followed by 8 it saturates. The loop runs
        // on after that, so a bad character further along still gives no number.
        value = value > (kMax - d) / base ? kMax : value * base + d;
    }
    // Saturation is symmetric: the lowest result is -9223372036854775807, whose negation always
    // fits.
    return negative ? -value : value;
}

std::optional<double> parse_floating_number(std::string_view text) {
    std::string s = trimmed(text);
    if (!s.empty() && s[0] == '+') {
        // std::from_chars takes a leading minus but no plus, so the plus is removed by hand.
        // Without the test below, "+-1" would be read as -1.
        s.erase(0, 1);
        if (!s.empty() && s[0] == '-') return std::nullopt;  // one sign only
    }
    if (s.empty() || s[0] == '+') return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: infinity or zero, as the
        // digits say; from_chars leaves the value alone then.
        const bool negative = s[0] == '-';
        const bool tiny =
            s.find_first_of("eE") != std::string::npos && s.find('-', s.find_first_of("eE")) != std::string::npos;
        // Even out of range, `end` stands behind the characters that formed the number, so
        // "1e999x" is refused here.
        if (end != s.data() + s.size()) return std::nullopt;
        if (tiny) return negative ? -0.0 : 0.0;
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    // from_chars counts "3.5x" as a success that stopped at the x; only `end` tells that text was
    // left over.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> parse_decimal_fixed(std::string_view text, int places) {
    const std::string s = trimmed(text);
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    const auto is_digit = [&s](std::size_t at) { return at < s.size() && s[at] >= '0' && s[at] <= '9'; };
    // The digits without their point, and how many of them stand before it.
    std::string digits;
    std::int64_t before_point = 0;
    for (; is_digit(i); ++i, ++before_point) digits += s[i];
    if (i < s.size() && s[i] == '.') {
        for (++i; is_digit(i); ++i) digits += s[i];
    }
    // "5." and ".5" pass, while "", "-" and "." have no digit.
    if (digits.empty()) return std::nullopt;
    // An exponent beyond this moves every digit out of a 64-bit value, or
    // below the last place, either way.
    constexpr std::int64_t kExponentBound = 100000;
    std::int64_t exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool exponent_negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) exponent_negative = s[i++] == '-';
        if (!is_digit(i)) return std::nullopt;
        // Clamping at each digit keeps the exponent from overflowing, however many digits it has.
        for (; is_digit(i); ++i) exponent = std::min<std::int64_t>(exponent * 10 + (s[i] - '0'), kExponentBound);
        if (exponent_negative) exponent = -exponent;
    }
    if (i != s.size()) return std::nullopt;
    // Leading zeros carry nothing: the first digit left is the value's first.
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return 0;
    // This may go below zero: "0.05" has the digits "005" with 1 before the point; without the two
    // zeros that is "5" with -1. With 3 places, 2 whole digits remain, which gives 50.
    before_point -= static_cast<std::int64_t>(first);
    digits.erase(0, first);
    // The whole number of the places' unit is made of the digits that stand
    // before the point once it has moved `places` to the right.
    const std::int64_t whole_digits = before_point + exponent + places;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    // Positions behind the last digit count as zeros, digits beyond `whole_digits` are dropped,
    // and a count of zero or less gives 0. "2.01" with 3 places: 1 + 0 + 3 = 4 digits, so "201"
    // becomes 2010. As the first digit is not zero, saturation ends the loop after some twenty
    // turns even for a huge exponent.
    for (std::int64_t k = 0; k < whole_digits; ++k) {
        const int d = k < static_cast<std::int64_t>(digits.size()) ? digits[static_cast<std::size_t>(k)] - '0' : 0;
        if (value > (kMax - d) / 10) {
            value = kMax;
            break;
        }
        value = value * 10 + d;
    }
    return negative ? -value : value;
}

std::optional<std::int64_t> parse_int_text(const QString& text) {
    return parse_whole_number(text.trimmed().toStdString(), 10);
}

std::optional<double> parse_float_text(const QString& text) {
    return parse_floating_number(text.trimmed().toStdString());
}

std::optional<std::int64_t> parse_decimal_text(const QString& text, int places) {
    return parse_decimal_fixed(text.trimmed().toStdString(), places);
}

std::int64_t int_text_or_throw(const QString& text) {
    const auto value = parse_int_text(text);
    if (!value) throw std::invalid_argument("invalid literal for int() with base 10: '" + text.toStdString() + "'");
    return *value;
}
