// Numbers and blanks in plain text, read one way across the HMI: the device
// description's keys, the object field's "index/subindex", the hub's replies,
// words and error output, the firmware's version text and what users type
// into the windows' fields. Digits are ASCII only (a full-width digit is no
// digit), locale-independent. Any thread.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The text without the blanks (space, tab, line feed, carriage return, form
// feed, vertical tab) at either end.
std::string trimmed(std::string_view text);

// Whether a whole number may carry a sign: the hub's hexadecimal words never do.
enum class NumberSign { Optional, Refused };

// A whole number in base 10 or 16: blanks around it, an optional sign (unless
// refused) and, for base 16, an optional "0x" or "0X"; none for anything else
// ("", "-", "0x", "1 2", "12G", "+-1", a hexadecimal digit in base 10). A
// magnitude beyond 64 bits saturates at the largest one, so it fails every
// range check without passing for "no number".
std::optional<std::int64_t> parse_whole_number(std::string_view text, int base, NumberSign sign = NumberSign::Optional);

// A floating number ("3.5", "-0.1", ".5", "1e-3", "inf", "nan") with blanks
// around it and one optional sign; none for text that is no number
// (hexadecimal forms included). Beyond a double's range: infinity or zero, as
// the digits say.
std::optional<double> parse_floating_number(std::string_view text);

// A decimal number ("2.01", "-0.5", ".29", "1e-3") read on its digits as a
// whole number of 10^-places of its unit: 2.01 with 3 places is 2010 exactly
// (2.01 x 1000 in double precision is 2009.99...), the digits beyond the
// places cut off toward zero (1.2345 gives 1234, -1.2345 gives -1234). Blanks
// around it and one optional sign, as parse_floating_number takes them; an
// exponent moves the point. None for text that is no finite decimal number
// ("inf", "nan", hexadecimal forms, no digit). A magnitude beyond 64 bits
// saturates at the largest one.
std::optional<std::int64_t> parse_decimal_fixed(std::string_view text, int places);

// What users type into a field: the blanks at either end are the ones Qt
// sees (an input method's ideographic space too), the rest is read as above,
// in base 10.
std::optional<std::int64_t> parse_int_text(const QString& text);
std::optional<double> parse_float_text(const QString& text);
std::optional<std::int64_t> parse_decimal_text(const QString& text, int places);

// The whole number of the typed text, or std::invalid_argument
// "invalid literal for int() with base 10: '{text}'".
std::int64_t int_text_or_throw(const QString& text);
