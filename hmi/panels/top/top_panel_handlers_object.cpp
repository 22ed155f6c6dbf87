// The engineering view's object fields: an entry's address ("index/subindex",
// read at once and then shown by the object value pass) and a value written
// to it. Input that does not parse is refused with a box. GUI thread.
#include "panels/top/top_panel_handlers.h"

#include <QTimer>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "control/enhanced_base_controller.h"
#include "driver/hand.h"
#include "panels/common/dialogs.h"
#include "panels/common/language_rows.h"
#include "panels/common/panel_log.h"
#include "panels/top/top_panel.h"
#include "panels/top/top_panel_managers.h"

namespace {

std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

// A whole number as int(text, base) reads it: blanks around, a sign, for base
// 16 an optional "0x". Raises with Python's message otherwise.
long long parse_whole(const std::string& text, int base) {
    std::string t = trimmed(text);
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.erase(0, 1);
    }
    if (base == 16 && t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.erase(0, 2);
    bool ok = !t.empty();
    unsigned long long v = 0;
    for (char c : t) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) {
            ok = false;
            break;
        }
        // Saturate: anything this large is out of every range checked here.
        v = v > (1ULL << 40) ? v : v * static_cast<unsigned long long>(base) + static_cast<unsigned long long>(d);
    }
    if (!ok) {
        throw std::invalid_argument(fmt::format("invalid literal for int() with base {}: '{}'", base, text));
    }
    const auto magnitude = static_cast<long long>(v);
    return negative ? -magnitude : magnitude;
}

double parse_float(const std::string& text) {
    const std::string t = trimmed(text);
    if (!t.empty() && t.find_first_of("xX") == std::string::npos) {
        char* end = nullptr;
        errno = 0;
        const double v = std::strtod(t.c_str(), &end);
        if (end == t.c_str() + t.size()) return v;
    }
    throw std::invalid_argument("could not convert string to float: '" + text + "'");
}

// An entry "index/subindex" of the object field: the index hexadecimal
// (0x optional), the subindex decimal; text after a second "/" is ignored.
// Throws std::invalid_argument with what is wrong.
std::pair<int, int> parse_object_address(const std::string& t) {
    const auto slash = t.find('/');
    const std::string index_text = t.substr(0, slash);
    long long index = 0;
    try {
        index = parse_whole(index_text, 16);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument(fmt::format("index '{}' is not a hexadecimal number", trimmed(index_text)));
    }
    if (index < 0 || index > 0xFFFF)
        throw std::invalid_argument(fmt::format("index {} is outside 0x0000-0xFFFF", index_text));
    if (slash == std::string::npos)
        throw std::invalid_argument(fmt::format("'{}' has no subindex (index/subindex, e.g. 2000/1)", t));
    const std::string rest = t.substr(slash + 1);
    const std::string sub_text = rest.substr(0, rest.find('/'));
    long long sub = 0;
    try {
        sub = parse_whole(sub_text, 10);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument(fmt::format("subindex '{}' is not a decimal number", trimmed(sub_text)));
    }
    if (sub < 0 || sub > 255) throw std::invalid_argument(fmt::format("subindex {} is outside 0-255", sub_text));
    return {static_cast<int>(index), static_cast<int>(sub)};
}

}  // namespace

void TopPanelHandlers::on_object_index_triggered(const QString& text) {
    const std::string t = text.toStdString();
    std::pair<int, int> address;
    try {
        address = parse_object_address(t);
    } catch (const std::invalid_argument& e) {
        hmi_log()->warning("object index refused: " + std::string(e.what()));
        show_warning(top_panel, language_text("warning"),
                     language_text("input_index_error") + ": " + QString::fromStdString(e.what()));
        return;
    }
    const auto [index, sub] = address;
    manager->object_main_index = index;
    manager->object_sub_index = sub;
    controller->motor_read_index(hand->dev_name(), static_cast<std::uint16_t>(index), static_cast<std::uint8_t>(sub));
    manager->object_index_timer->start();
    hmi_log()->info("object index set to " + t);
}

void TopPanelHandlers::on_object_value_triggered(const QString& text) {
    double value = 0;
    try {
        value = parse_float(text.toStdString());
    } catch (const std::invalid_argument& e) {
        hmi_log()->warning("object value refused: " + std::string(e.what()));
        show_warning(top_panel, language_text("warning"),
                     language_text("input_error") + ": " + QString::fromStdString(e.what()));
        return;
    }
    controller->motor_write_index(hand->dev_name(), static_cast<std::uint16_t>(manager->object_main_index),
                                  static_cast<std::uint8_t>(manager->object_sub_index), CommandValue(value));
    manager->object_index_timer->start();
    hmi_log()->info("object value set " + text.toStdString());
}
