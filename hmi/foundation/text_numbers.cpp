#include "foundation/text_numbers.h"

#include <charconv>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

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
    if (base == 16 && i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) i += 2;
    if (i >= s.size()) return std::nullopt;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (; i < s.size(); ++i) {
        const int d = digit_value(s[i]);
        if (d >= base) return std::nullopt;
        value = value > (kMax - d) / base ? kMax : value * base + d;
    }
    return negative ? -value : value;
}

std::optional<double> parse_floating_number(std::string_view text) {
    std::string s = trimmed(text);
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
        if (end != s.data() + s.size()) return std::nullopt;
        if (tiny) return negative ? -0.0 : 0.0;
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> parse_int_text(const QString& text) {
    return parse_whole_number(text.trimmed().toStdString(), 10);
}

std::optional<double> parse_float_text(const QString& text) {
    return parse_floating_number(text.trimmed().toStdString());
}

std::int64_t int_text_or_throw(const QString& text) {
    const auto value = parse_int_text(text);
    if (!value) throw std::invalid_argument("invalid literal for int() with base 10: '" + text.toStdString() + "'");
    return *value;
}
