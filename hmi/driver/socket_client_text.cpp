/*
 * Checks and converts raw bytes without keeping state: UTF-8 validation, hexadecimal text both
 * ways, quoted name lists. The larger part cuts a byte stream into replies. take_replies joins the
 * leftover of earlier reads to the new chunk, splits at line feeds and passes lines and remainder
 * through reply_of, which can recover a JSON object behind a broken one. The caller owns the
 * pending string and must pass the same one for successive reads of a connection, in order.
 */
#include "driver/socket_client_text.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace client_text {

// Decodes one code point per turn: the lead byte fixes the length and gives the first bits, then
// each continuation byte adds six. E2 82 AC starts at 2, becomes 130, then 8364 (U+20AC). Empty
// input is valid.
bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        // C0 and C1 are left out because they could only begin overlong two-byte forms. Longer
        // overlong forms are caught after decoding: E0 80 80 gives 0, below 0x800.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07u;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(bytes[i + k]);
            if ((cc & 0xC0u) != 0x80u) return false;
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        i += len;
    }
    return true;
}

std::string to_hex_text(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(' ');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

std::string to_hex_text(std::string_view bytes) {
    return to_hex_text(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

namespace {
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::vector<std::uint8_t> from_hex_text(std::string_view text) {
    std::string digits;
    digits.reserve(text.size());
    for (char c : text) {
        if (c != ' ') digits.push_back(c);
    }
    if (digits.size() % 2 != 0) throw std::invalid_argument("odd number of hexadecimal digits");
    std::vector<std::uint8_t> out;
    out.reserve(digits.size() / 2);
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int hi = hex_digit(digits[i]);
        const int lo = hex_digit(digits[i + 1]);
        if (hi < 0 || lo < 0) {
            // The position counts digits after the blanks are gone: "12 3g" reports 3, not 4.
            throw std::invalid_argument("non-hexadecimal number found at position " +
                                        std::to_string(hi < 0 ? i : i + 1));
        }
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "'" + names[i] + "'";
    }
    out += "]";
    return out;
}

namespace {

bool is_json(std::string_view text) { return nlohmann::json::accept(text); }

// A text that is not JSON may end in a whole list reply behind a cut one
// ("{\"ports\":[\"a\"" + "{\"ports\":[]}"): the first such tail, looked for at the
// first few places where an object begins; none: the text as it is.
std::string reply_of(std::string text) {
    constexpr int kMaxTries = 16;
    if (is_json(text)) return text;
    // The search starts at index 1, since the whole text has just failed. In the example above the
    // match is at 13, and the tail from there parses.
    std::size_t at = 0;
    for (int tries = 0; tries < kMaxTries; ++tries) {
        at = text.find("{\"", at + 1);
        if (at == std::string::npos) break;
        if (is_json(std::string_view(text).substr(at))) return text.substr(at);
    }
    return text;
}

// Leading blanks count towards the limit. It bounds what is carried between reads, so an endless
// reply cannot grow pending forever.
bool may_begin_reply(std::string_view rest) {
    const std::size_t first = rest.find_first_not_of(" \t\r");
    return first != std::string_view::npos && rest[first] == '{' && rest.size() <= kMaxPendingReply;
}

}  // namespace

std::vector<std::string> take_replies(std::string& pending, std::string_view chunk) {
    std::vector<std::string> out;
    std::string data = std::move(pending);
    pending.clear();
    data.append(chunk);
    std::size_t start = 0;
    // With {"a": pending and a chunk of 1}\r\n{"b", the loop yields {"a":1} and {"b" waits for the
    // next read. Complete lines that are not JSON are delivered too.
    for (std::size_t end; (end = data.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = data.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.push_back(reply_of(std::move(line)));
    }
    std::string rest = reply_of(data.substr(start));
    if (rest.find_first_not_of(" \t\r") == std::string::npos) return out;
    if (is_json(rest)) {
        out.push_back(std::move(rest));
    } else if (may_begin_reply(rest)) {
        pending = std::move(rest);
    }
    return out;
}

}  // namespace client_text
