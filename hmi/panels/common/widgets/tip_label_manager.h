// The decode tables of the error labels and the tooltip text they build.
//
// A joint reports its faults as bit words and codes. Each table below maps
// one flag (or, for the limit calibration, one code) to a language key; a
// TipLabelManager turns those keys into texts once, in the language current
// when it is built, and decodes the hexadecimal words that its label shows
// into the lines of the label's tooltip. Kind 1 labels show the motor error
// word and also explain the driver words handed to them on every status
// refresh; kind 2 labels show "calibration/limit/cogging" words.
//
// GUI thread (the tables themselves are constant and may be read anywhere).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class QLabel;

// One flag or code of an error word and the language key of its text; an
// empty key: the flag exists but has no description.
struct ErrorKeyRow {
    std::uint32_t value;
    std::string_view key;
};

// The tables, in ascending bit (or code) order.
std::span<const ErrorKeyRow> motor_error_rows();       // MotorError flags
std::span<const ErrorKeyRow> limit_error_rows();       // LimitError codes
std::span<const ErrorKeyRow> driver_error_rows();      // DriverError flags
std::span<const ErrorKeyRow> driver_register1_rows();  // DriverRegister1 flags
std::span<const ErrorKeyRow> driver_register2_rows();  // DriverRegister2 flags (RSVD has no text)
std::span<const ErrorKeyRow> calibrate_error_rows();   // CalibrateError flags
std::span<const ErrorKeyRow> cogging_error_rows();     // CoggingError flags

// Error label kinds.
inline constexpr int kMotorErrorLabel = 1;        // "80": motor error word (plus driver words)
inline constexpr int kCalibrationErrorLabel = 2;  // "0/20/0": calibration/limit/cogging words

class TipLabelManager {
public:
    // A table of flag or code texts, in table order.
    using Descriptions = std::vector<std::pair<std::uint32_t, std::optional<std::string>>>;

    // Stores the kind and the label (not owned) and fills the seven tables
    // with the texts of the current language.
    TipLabelManager(int id, QLabel* label);

    // The driver word "ic/status1/status2" in hexadecimal, as the finger
    // panel's status pass hands it over; shown with kind 1 labels only.
    void driver_error_update(const std::string& word);
    const std::string& driver_error() const { return driver_error_; }

    // The tooltip lines for a label text (see the kinds above); none when
    // the text or the stored driver word is not made of hexadecimal words.
    std::optional<std::vector<std::string>> tooltip_lines(const std::string& text) const;

    // Decoders: the texts of the flags set in the word (see each).
    // Every set motor flag; bits above the table give nothing.
    std::vector<std::string> _parse_motor_error(std::uint64_t word) const;
    // The code's text, else "{unknown_limit_error_code}({word})".
    std::vector<std::string> _parse_limit_error(std::uint64_t word) const;
    // Every set flag, else "{unknown_cogging_error_code}({word})".
    std::vector<std::string> _parse_cogging_error(std::uint64_t word) const;
    // Every set flag; a set flag without text gives the text of unknown_error.
    std::vector<std::string> _parse_driver_error(std::uint64_t word) const;
    std::vector<std::string> _parse_driver_register1_error(std::uint64_t word) const;
    std::vector<std::string> _parse_driver_register2_error(std::uint64_t word) const;
    std::vector<std::string> _parse_calibrate_error(std::uint64_t word) const;

    int id;
    QLabel* label;

    Descriptions motor_error_descriptions;
    Descriptions limit_error_descriptions;
    Descriptions driver_error_descriptions;
    Descriptions driver_register1_descriptions;
    Descriptions driver_register2_descriptions;
    Descriptions calibrate_error_descriptions;
    Descriptions cogging_error_descriptions;

private:
    std::string driver_error_;
};

// A hexadecimal word as the joint formatter writes it ("80", "3E8"; an
// optional "0x" and surrounding blanks are taken too); none otherwise.
std::optional<std::uint64_t> parse_hex_word(std::string_view text);
