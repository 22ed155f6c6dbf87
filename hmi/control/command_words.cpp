#include "control/command_words.h"

#include <stdexcept>

#include <boost/asio/ip/address_v4.hpp>

void check_command_word(const std::string& what, const std::string& word) {
    bool bad = word.empty() || word[0] == '-';
    for (char c : word) {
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
