// Reading numbers that users type into the windows' fields, the same way
// everywhere: blanks around the text are ignored, an optional sign, then a
// decimal whole number or a floating number. Locale-independent. Any thread.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <stdexcept>

// A decimal whole number ("12", " -5 ", "+7"); none for anything else ("5.0",
// "1e3", "0x10", "", "-"). A number beyond the 64-bit range is clamped to it,
// so it fails every range check without passing for "no number".
std::optional<std::int64_t> parse_int_text(const QString& text);

// A floating number ("3.5", "-0.1", "1e-3", "inf", "nan"); none for text that
// is no number (hexadecimal forms included).
std::optional<double> parse_float_text(const QString& text);

// The whole number of the text, or std::invalid_argument
// "invalid literal for int() with base 10: '{text}'".
std::int64_t int_text_or_throw(const QString& text);
