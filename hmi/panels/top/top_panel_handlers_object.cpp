// The engineering view's object fields: an entry's address ("index/subindex",
// read at once and then shown by the object value pass) and a value written
// to it. Input that does not parse, or does not fit the entry, is refused
// with a box before anything is sent. GUI thread.
#include "panels/top/top_panel_handlers.h"

#include <QTimer>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "control/enhanced_base_controller.h"
#include "control/transport_formatter.h"
#include "driver/hand.h"
#include "foundation/text_numbers.h"
#include "panels/common/slots/dialogs.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/slots/panel_log.h"
#include "panels/top/top_panel.h"
#include "panels/top/top_panel_managers.h"

namespace {

// An entry "index/subindex" of the object field: the index hexadecimal
// (0x optional), the subindex decimal; text after a second "/" is ignored.
// Throws std::invalid_argument with what is wrong.
std::pair<int, int> parse_object_address(const std::string& t) {
    const auto slash = t.find('/');
    const std::string index_text = t.substr(0, slash);
    const auto parsed_index = parse_whole_number(index_text, 16);
    if (!parsed_index)
        throw std::invalid_argument(fmt::format("index '{}' is not a hexadecimal number", trimmed(index_text)));
    const std::int64_t index = *parsed_index;
    if (index < 0 || index > 0xFFFF)
        throw std::invalid_argument(fmt::format("index {} is outside 0x0000-0xFFFF", index_text));
    if (slash == std::string::npos)
        throw std::invalid_argument(fmt::format("'{}' has no subindex (index/subindex, e.g. 2000/1)", t));
    const std::string rest = t.substr(slash + 1);
    const std::string sub_text = rest.substr(0, rest.find('/'));
    const auto parsed_sub = parse_whole_number(sub_text, 10);
    if (!parsed_sub)
        throw std::invalid_argument(fmt::format("subindex '{}' is not a decimal number", trimmed(sub_text)));
    const std::int64_t sub = *parsed_sub;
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
    controller->motor_read_index(device_name(), static_cast<std::uint16_t>(index), static_cast<std::uint8_t>(sub));
    manager->object_index_timer->start();
    hmi_log()->info("object index set to " + t);
}

void TopPanelHandlers::on_object_value_triggered(const QString& text) {
    // Everything that cannot go out as typed is refused here, before
    // anything is sent, with the same box: text that is no number, an
    // address the dictionary lacks, and a number the entry's type does not
    // hold (its type and range named). The log panel is hidden in the
    // engineering view, so a refusal that only logged would be invisible.
    std::string refusal;
    const auto parsed = parse_float_text(text);
    if (!parsed) {
        refusal = "could not convert string to float: '" + text.toStdString() + "'";
    } else if (!od) {
        refusal = "the object dictionary is not loaded";
    } else if (auto why = TransportFormatter::write_refusal(manager->object_main_index, manager->object_sub_index,
                                                            *parsed, *od)) {
        refusal = std::move(*why);
    }
    if (!refusal.empty()) {
        hmi_log()->warning("object value refused: " + refusal);
        show_warning(top_panel, language_text("warning"),
                     language_text("input_error") + ": " + QString::fromStdString(refusal));
        return;
    }
    controller->motor_write_index(device_name(), static_cast<std::uint16_t>(manager->object_main_index),
                                  static_cast<std::uint8_t>(manager->object_sub_index), CommandValue(*parsed));
    manager->object_index_timer->start();
    hmi_log()->info("object value set " + text.toStdString());
}
