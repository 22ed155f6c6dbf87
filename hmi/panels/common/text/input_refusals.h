// Why a number typed into a field that writes to the hand is refused, in the
// current language: the reason the field shows on itself (see
// common/widgets/field_refusal.h). GUI thread.
#pragma once

#include <QString>

#include <optional>
#include <string>

class ObjectDictionary;
class TypedSpinBox;

// "“abc” is not a whole number".
QString not_whole_number_text(const QString& typed);

// "300 is out of range: a whole number from 0 to 255", the bounds as the
// field writes its numbers.
QString out_of_range_text(const QString& typed, const QString& low, const QString& high);

// Why `box` cannot take the text it shows: a number out of its range, or no
// whole number in its base.
QString typed_refusal_text(const TypedSpinBox& box);

// "The hand holds 0x1FF, which this field cannot show (0x0 to 0xFF)": a value
// read from the hand that the field leaves out rather than show another.
QString hand_value_unshown_text(const QString& held, const QString& low, const QString& high);

// Why the entry named `entry_name` cannot take `value`, typed as `typed`,
// or none when it can: out of the range of its type ("70000 is out of range:
// a whole number from 0 to 65535"), or the entry missing from the
// dictionary or of a type that cannot be written. `detail`, when given,
// receives the codec's English reason for the log.
std::optional<QString> entry_refusal_text(const ObjectDictionary& od, const std::string& entry_name, double value,
                                          const QString& typed, std::string* detail = nullptr);
