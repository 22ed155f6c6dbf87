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

// The control connection's reply framing. The hub ends every reply line with
// "\r\n", but a read may hold two replies, or part of one: `chunk` (one
// read) is appended to `pending` (what the reads before left over) and every
// whole line is taken out, without its line end; empty lines are skipped.
// What follows the last line end stays in `pending` for the next read when
// it may begin a list reply (it starts with "{", within kMaxPendingReply
// bytes); a rest that is a whole JSON value by itself is taken at once (a
// reply sent without a line end), and any other rest is dropped. A line (or
// rest) that is not JSON but ends in a JSON object behind a cut reply gives
// that object.
inline constexpr std::size_t kMaxPendingReply = 64 * 1024;
std::vector<std::string> take_replies(std::string& pending, std::string_view chunk);

}  // namespace client_text
