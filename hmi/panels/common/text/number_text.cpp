/*
 * Turns typed text into numbers with std::from_chars, which ignores the locale. Both parsers trim
 * the text, deal with a leading plus themselves because from_chars does not accept one, and take a
 * result only when the whole text was used. int_text_or_throw wraps the integer parser for callers
 * that want an exception.
 */
#include "panels/common/text/number_text.h"

#include <charconv>
#include <limits>
#include <string>
#include <system_error>

namespace {

std::string stripped(const QString& text) { return text.trimmed().toStdString(); }

}  // namespace

std::optional<std::int64_t> parse_int_text(const QString& text) {
    std::string s = stripped(text);
    bool negative = false;
    std::size_t at = 0;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        at = 1;
    }
    // Empty text and a lone sign both end here, as no digit follows.
    if (at >= s.size()) return std::nullopt;
    // With digits alone let through, "5.0" and "1e3" are refused here and overflow is the failure
    // left for from_chars to report.
    for (std::size_t i = at; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
    std::int64_t value = 0;
    // The minus is put back before parsing because the lowest value, -9223372036854775808, has no
    // positive counterpart in 64 bits.
    const std::string digits = (negative ? "-" : "") + s.substr(at);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range)
        return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::optional<double> parse_float_text(const QString& text) {
    std::string s = stripped(text);
    if (!s.empty() && s[0] == '+') {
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
        // A range error can also come with text left over, so "1e999x" is refused rather than read
        // as infinity.
        if (end != s.data() + s.size()) return std::nullopt;
        if (tiny) return negative ? -0.0 : 0.0;
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    // Trailing text makes it no number: "3.5mm" stops at the "m" and is refused.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

std::int64_t int_text_or_throw(const QString& text) {
    const auto value = parse_int_text(text);
    // The message quotes the text as typed, with the blanks that parsing ignores.
    if (!value) throw std::invalid_argument("invalid literal for int() with base 10: '" + text.toStdString() + "'");
    return *value;
}
