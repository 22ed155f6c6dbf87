/*
 * Checks text and formats numbers bound for a command line, throwing std::invalid_argument rather
 * than repairing bad input.
 */
#include "control/command_words.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include <boost/asio/ip/address_v4.hpp>

void check_command_word(const std::string& what, const std::string& word) {
    bool bad = word.empty() || word[0] == '-';
    for (char c : word) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the 0x20 test; as
        // unsigned, UTF-8 names pass.
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) bad = true;
    }
    if (bad) {
        throw std::invalid_argument("Invalid " + what + " '" + word +
                                    "': it must not be empty, hold white space or control characters, or begin "
                                    "with '-'");
    }
}

void check_ipv4_word(const std::string& what, const std::string& word) {
    boost::system::error_code ec;
    boost::asio::ip::make_address_v4(word, ec);
    if (ec) throw std::invalid_argument("Invalid " + what + " '" + word + "': not a dotted IPv4 address");
}

std::string number_word(double v) {
    if (!std::isfinite(v)) throw std::invalid_argument("frequency must be a finite number");
    // Below 1e15 a double holds whole numbers exactly and the cast cannot overflow: 50.0 gives
    // "50", while 0.5 goes on to to_chars.
    if (v == std::trunc(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, ec == std::errc() ? p : buf);
}
