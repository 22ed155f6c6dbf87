// The serial number's form: the format check, the six parts of a text and
// the text of six parts, the parts as the log shows them and the texts of the
// store's result codes.
#include "panels/sn/sn_panel_handlers.h"

#include <QString>

#include <fmt/format.h>

bool SNPanelHandlers::is_valid_sn(const std::string& sn) {
    if (sn.size() != 17) return false;
    for (std::size_t i = 0; i < sn.size(); ++i) {
        const char c = sn[i];
        if (i < 6) {
            if (c < 'A' || c > 'Z') return false;
        } else if (i == 6 || i == 13) {
            if (c != '.') return false;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

std::optional<SNPanelHandlers::Parts> SNPanelHandlers::sn_to_parts(const std::string& sn) { return sn_text_parts(sn); }

std::string SNPanelHandlers::parts_to_sn(const Parts& parts) {
    std::string bytes = sn_part_bytes(parts);
    while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString();
}

std::string SNPanelHandlers::format_parts(const Parts& parts) {
    std::string out = "[";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += ", ";
        out += fmt::format("'0x{:x}'", parts[k]);
    }
    return out + "]";
}

std::string SNPanelHandlers::last_error_text(std::int64_t code) {
    switch (code) {
        case 0: return "Success";
        case 1: return "FLASH erase failed";
        case 2: return "BOARD_INFO write failed";
        case 3: return "SN_INFO write failed";
        case 10: return "Failed to disable WRP";
        case 11: return "Failed to re-enable WRP";
        case 12: return "Write limit exceeded (max 5 per power cycle)";
        case 255: return "Write not executed";
        default: return "Unknown error";
    }
}
