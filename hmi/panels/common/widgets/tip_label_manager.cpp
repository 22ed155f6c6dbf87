/*
 * Turns the hexadecimal words of an error label into tooltip lines. Constant tables pair each flag
 * or code with a language key; the constructor resolves the keys into texts, and the _parse_
 * methods pick texts from those copies. tooltip_lines drives it all: it splits the label text by
 * the label's kind, decodes each nonzero word under a heading, then adds the driver words last
 * stored by driver_error_update. A text that does not parse gives no tooltip lines at all, while a
 * word that parses but matches no row still gets a line saying so.
 */
#include "panels/common/widgets/tip_label_manager.h"

#include <array>

#include <fmt/format.h>

#include "driver/hand_codes.h"
#include "foundation/text_numbers.h"
#include "panels/common/text/language_rows.h"

namespace {

// The list macro yields one row per entry and the array's size is deduced, so the table follows
// the list without a count to keep in step.
constexpr std::array kMotorErrors = {
#define KELO_MOTOR_ERROR_KEY(member, bit, severity, clearable, key) ErrorKeyRow{bit, key},
    KELO_MOTOR_ERROR_BITS(KELO_MOTOR_ERROR_KEY)
#undef KELO_MOTOR_ERROR_KEY
};

// Codes 32 and 33 share their text on purpose: both mean the joint could not
// be enabled for the calibration.
constexpr std::array<ErrorKeyRow, 22> kLimitErrors = {{
    {31, "motor_uncalibrated"},
    {32, "motor_enable_failed"},
    {33, "motor_enable_failed"},
    {34, "motor_cw_range_outof_limit"},
    {35, "motor_timeout"},
    {36, "motor_abnormal_disable"},
    {37, "motor_range_too_large"},
    {38, "motor_range_too_small"},
    {39, "motor_output_range_too_small"},
    {40, "motor_ccw_range_outof_limit"},
    {41, "motor_sample_range_too_large"},
    {42, "motor_sample_range_too_small"},
    {43, "motor_enc2_data_error"},
    {44, "motor_calibrate_data_error"},
    {45, "motor_data_insufficient"},
    {46, "motor_verify_range_too_large"},
    {47, "motor_verify_range_too_small"},
    {48, "motor_verify_enc2_data_error"},
    {49, "motor_verify_calibrate_bad_effect"},
    {50, "motor_verify_backlash_error"},
    {51, "motor_verify_backlash_too_large"},
    {52, "motor_save_flash_failed"},
}};

constexpr std::array<ErrorKeyRow, 8> kDriverErrors = {{
    {0x1, "fault"},
    {0x2, "over_temperature"},
    {0x4, "over_voltage"},
    {0x8, "npor"},
    {0x10, "over_current"},
    {0x20, "spi_fault"},
    {0x40, "buck_boost_fault"},
    {0x80, "reserved"},
}};

constexpr std::array<ErrorKeyRow, 8> kDriverRegister1 = {{
    {0x1, "outa_low_side_ocp"},
    {0x2, "outa_high_side_ocp"},
    {0x4, "outb_low_side_ocp"},
    {0x8, "outb_high_side_ocp"},
    {0x10, "outc_low_side_ocp"},
    {0x20, "outc_high_side_ocp"},
    {0x40, "over_temperature_shutdown"},
    {0x80, "over_temperature_warning"},
}};

// The language table keys these seven by their English texts.
constexpr std::array<ErrorKeyRow, 8> kDriverRegister2 = {{
    {0x1, "SPI address fault"},
    {0x2, "SPI clock fault"},
    {0x4, "SPI parity error"},
    {0x8, "VCP under voltage"},
    {0x10, "BUCK under voltage"},
    {0x20, "BUCK over current"},
    {0x40, "OTP error"},
    {0x80, ""},  // RSVD
}};

// The prefix and the stem are joined as adjacent string literals, so the stems must be literals.
// The cogging table below is made from the same list and differs only in its prefix.
constexpr std::array kCalibrateErrors = {
#define KELO_CALIBRATE_ERROR_KEY(member, bit, stem) ErrorKeyRow{bit, "calibrate_" stem},
    KELO_CALIBRATION_ERROR_BITS(KELO_CALIBRATE_ERROR_KEY)
#undef KELO_CALIBRATE_ERROR_KEY
};

constexpr std::array kCoggingErrors = {
#define KELO_COGGING_ERROR_KEY(member, bit, stem) ErrorKeyRow{bit, "cogging_" stem},
    KELO_CALIBRATION_ERROR_BITS(KELO_COGGING_ERROR_KEY)
#undef KELO_COGGING_ERROR_KEY
};

// An empty key becomes an empty optional and is never looked up, which lets the decoders tell a
// flag without text from one with a text.
TipLabelManager::Descriptions describe(std::span<const ErrorKeyRow> rows) {
    TipLabelManager::Descriptions out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        if (row.key.empty())
            out.emplace_back(row.value, std::nullopt);
        else
            out.emplace_back(row.value, language_string(row.key));
    }
    return out;
}

// The texts of the set flags; a set flag without text gives `missing` when
// one is given, else nothing.
std::vector<std::string> set_flags(const TipLabelManager::Descriptions& table, std::uint64_t word,
                                   const std::optional<std::string>& missing) {
    std::vector<std::string> out;
    // Walks the table, not the word: texts come in table order, and a set bit without a row is
    // passed over. Driver word 0x5 gives the texts of fault and over_voltage, while 0x100 gives an
    // empty result, which callers have to handle.
    for (const auto& [flag, description] : table) {
        if ((word & flag) == 0) continue;
        if (description)
            out.push_back(*description);
        else if (missing)
            out.push_back(*missing);
    }
    return out;
}

// The three "/"-separated hexadecimal words of a text, or none.
std::optional<std::array<std::uint64_t, 3>> three_words(std::string_view s) {
    std::array<std::uint64_t, 3> words{};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t slash = s.find('/');
        // The first two words must be followed by a slash and the last must not: "1/2" fails at
        // the second word, "1/2/3/4" at the third, and "0/20/0" gives 0, 0x20 and 0.
        if ((i < 2) != (slash != std::string_view::npos)) return std::nullopt;
        const auto w = parse_hex_word(s.substr(0, slash));
        if (!w) return std::nullopt;
        words[i] = *w;
        s = slash == std::string_view::npos ? std::string_view() : s.substr(slash + 1);
    }
    return words;
}

void add_group(std::vector<std::string>& lines, const std::string& heading, const std::vector<std::string>& items) {
    lines.push_back(heading);
    for (const auto& item : items) lines.push_back("- " + item);
}

}  // namespace

// The spans point into constants of static storage, so they stay valid for the whole run.
std::span<const ErrorKeyRow> motor_error_rows() { return kMotorErrors; }
std::span<const ErrorKeyRow> limit_error_rows() { return kLimitErrors; }
std::span<const ErrorKeyRow> driver_error_rows() { return kDriverErrors; }
std::span<const ErrorKeyRow> driver_register1_rows() { return kDriverRegister1; }
std::span<const ErrorKeyRow> driver_register2_rows() { return kDriverRegister2; }
std::span<const ErrorKeyRow> calibrate_error_rows() { return kCalibrateErrors; }
std::span<const ErrorKeyRow> cogging_error_rows() { return kCoggingErrors; }

std::optional<std::uint64_t> parse_hex_word(std::string_view s) {
    // With signs refused, no negative number reaches the cast to unsigned.
    const auto value = parse_whole_number(s, 16, NumberSign::Refused);
    if (!value) return std::nullopt;
    return static_cast<std::uint64_t>(*value);
}

// The descriptions are fixed here, but headings and fallback texts are looked up at each decode.
// After a language switch the object has to be built anew, or its lines would mix two languages.
TipLabelManager::TipLabelManager(int id_, QLabel* label_)
    : id(id_),
      label(label_),
      motor_error_descriptions(describe(kMotorErrors)),
      limit_error_descriptions(describe(kLimitErrors)),
      driver_error_descriptions(describe(kDriverErrors)),
      driver_register1_descriptions(describe(kDriverRegister1)),
      driver_register2_descriptions(describe(kDriverRegister2)),
      calibrate_error_descriptions(describe(kCalibrateErrors)),
      cogging_error_descriptions(describe(kCoggingErrors)) {}

// Stored unchecked; tooltip_lines parses it on each call, and a malformed word shows up there as a
// missing result.
void TipLabelManager::driver_error_update(const std::string& word) { driver_error_ = word; }

std::vector<std::string> TipLabelManager::_parse_motor_error(std::uint64_t word) const {
    return set_flags(motor_error_descriptions, word, std::nullopt);
}

std::vector<std::string> TipLabelManager::_parse_limit_error(std::uint64_t word) const {
    // Compares the whole word as one code instead of testing bits. The label's "20" is 0x20, that
    // is 32, and gives motor_enable_failed.
    for (const auto& [code, description] : limit_error_descriptions) {
        if (code == word && description) return {*description};
    }
    // The number is printed in decimal, unlike in the label: a limit word "3C" ends in "(60)".
    return {fmt::format("{}({})", language_string("unknown_limit_error_code"), word)};
}

std::vector<std::string> TipLabelManager::_parse_cogging_error(std::uint64_t word) const {
    auto out = set_flags(cogging_error_descriptions, word, std::nullopt);
    if (out.empty()) out.push_back(fmt::format("{}({})", language_string("unknown_cogging_error_code"), word));
    return out;
}

std::vector<std::string> TipLabelManager::_parse_driver_error(std::uint64_t word) const {
    return set_flags(driver_error_descriptions, word, language_string("unknown_error"));
}

std::vector<std::string> TipLabelManager::_parse_driver_register1_error(std::uint64_t word) const {
    return set_flags(driver_register1_descriptions, word, language_string("unknown_error"));
}

std::vector<std::string> TipLabelManager::_parse_driver_register2_error(std::uint64_t word) const {
    // Flag 0x80 has a row but no text, so it is the one that yields unknown_error here.
    return set_flags(driver_register2_descriptions, word, language_string("unknown_error"));
}

std::vector<std::string> TipLabelManager::_parse_calibrate_error(std::uint64_t word) const {
    return set_flags(calibrate_error_descriptions, word, language_string("unknown_error"));
}

std::optional<std::vector<std::string>> TipLabelManager::tooltip_lines(const std::string& label_text) const {
    std::vector<std::string> lines;
    if (id == kCalibrationErrorLabel) {
        const auto words = three_words(label_text);
        if (!words) return std::nullopt;
        const auto [calibrate, limit, cogging] = *words;
        if (calibrate != 0) {
            const auto found = _parse_calibrate_error(calibrate);
            // The word is nonzero but none of its bits has a row, so one line reports the code
            // itself instead of a heading with nothing under it.
            if (found.empty())
                lines.push_back(language_string("calibrate_error_code_exception"));
            else
                add_group(lines, language_string("calibrate_error"), found);
        }
        // No check for an empty result as above: the limit and cogging decoders return at least
        // one text, falling back to the unknown code.
        if (limit != 0) add_group(lines, language_string("limit_error"), _parse_limit_error(limit));
        if (cogging != 0) add_group(lines, language_string("cogging_error"), _parse_cogging_error(cogging));
    } else {
        const std::string_view s(label_text);
        // Only the part before the first slash counts; without a slash, find gives npos and substr
        // takes the whole text.
        const auto motor = parse_hex_word(s.substr(0, s.find('/')));
        if (!motor) return std::nullopt;
        if (*motor != 0) {
            const auto found = _parse_motor_error(*motor);
            if (found.empty())
                lines.push_back(language_string("motor_error_code_exception"));
            else
                add_group(lines, language_string("motor_error"), found);
        }
    }

    // Tells apart two cases with nothing to report: a driver word that was decoded and found to be
    // zero, and one that was absent or skipped.
    bool driver_word_all_zero = false;
    if (!driver_error_.empty() && driver_error_ != "0/0/0") {
        const auto words = three_words(driver_error_);
        // Lines already gathered from the label are dropped as well, so a tooltip is never built
        // from half of the input.
        if (!words) return std::nullopt;
        struct Part {
            std::uint64_t word;
            const char* heading;
            std::vector<std::string> (TipLabelManager::*decode)(std::uint64_t) const;
        };
        // Pairs each word with its heading and decoder in the order of the text. "1/0/80" gives
        // driver_error with the text of fault, skips the first register, and gives
        // driver_register2_error with unknown_error.
        const Part parts[] = {
            {(*words)[0], "driver_error", &TipLabelManager::_parse_driver_error},
            {(*words)[1], "driver_register1_error", &TipLabelManager::_parse_driver_register1_error},
            {(*words)[2], "driver_register2_error", &TipLabelManager::_parse_driver_register2_error},
        };
        driver_word_all_zero = true;
        for (const auto& part : parts) {
            if (part.word == 0) continue;
            driver_word_all_zero = false;
            const auto found = (this->*part.decode)(part.word);
            if (found.empty())
                lines.push_back(language_string("driver_error_code_exception"));
            else
                add_group(lines, language_string(part.heading) + ":", found);
        }
    }

    // The exact text "0/0/0" is skipped above and ends in error_none, while "00/0/0" is decoded
    // and ends in no_error.
    if (lines.empty()) lines.push_back(language_string(driver_word_all_zero ? "no_error" : "error_none"));
    return lines;
}
