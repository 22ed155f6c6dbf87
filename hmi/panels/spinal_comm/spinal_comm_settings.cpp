/*
 * Turns a setting's number into its display text, decimal or "0x" hexadecimal, with the optional
 * overload going through the plain one.
 */
#include "panels/spinal_comm/spinal_comm_settings.h"

#include <fmt/format.h>

std::string format_spinal_value(std::int64_t value, SpinalValueFormat format) {
    switch (format) {
        case SpinalValueFormat::Hex: return fmt::format("0x{:X}", value);
        // The width is a minimum: 0x5 becomes 0x05, while 0x1FF stays whole.
        case SpinalValueFormat::Hex2: return fmt::format("0x{:02X}", value);
        case SpinalValueFormat::Hex4: return fmt::format("0x{:04X}", value);
        case SpinalValueFormat::Decimal: break;
    }
    return std::to_string(value);
}

std::string format_spinal_value(const std::optional<OdValue>& value, SpinalValueFormat format) {
    if (!value) return "None";
    return format_spinal_value(value->as_int(), format);
}
