// Why a number typed into a field that writes to the hand is refused, in the
// current language: the reason the field shows on itself (see
// common/widgets/field_refusal.h). GUI thread.
#pragma once

#include <QString>

#include <optional>
#include <string>

class ObjectDictionary;

// "“abc” is not a whole number".
QString not_whole_number_text(const QString& typed);

// Why the entry named `entry_name` cannot take `value`, typed as `typed`,
// or none when it can: out of the range of its type ("70000 is out of range:
// a whole number from 0 to 65535"), or the entry missing from the
// dictionary or of a type that cannot be written. `detail`, when given,
// receives the codec's English reason for the log.
std::optional<QString> entry_refusal_text(const ObjectDictionary& od, const std::string& entry_name, double value,
                                          const QString& typed, std::string* detail = nullptr);
