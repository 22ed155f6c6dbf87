/*
 * Words the reasons why a typed number is refused. The plain texts fill a language template
 * through one helper, typed_refusal_text chooses between two of them by what the box holds, and
 * entry_refusal_text takes its verdict from the transport codec and only then looks for a range to
 * name.
 */
#include "panels/common/text/input_refusals.h"

#include <fmt/format.h>

#include "control/transport_formatter.h"
#include "driver/object_dictionary.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/widgets/typed_spin_box.h"

namespace {

// The language text of `key` with its "{}" filled; the text itself when it
// does not take the arguments.
template <class... Args>
QString filled(const char* key, const Args&... args) {
    const std::string pattern = language_string(key);
    try {
        // The pattern is known only at run time, so a mismatch shows up as an exception: three
        // "{}" with two arguments end in the catch below, and the operator sees the unfilled
        // pattern.
        return QString::fromStdString(fmt::format(fmt::runtime(pattern), args...));
    } catch (const fmt::format_error&) {
        return QString::fromStdString(pattern);
    }
}

}  // namespace

QString not_whole_number_text(const QString& typed) {
    return filled("input_not_whole_number", typed.trimmed().toStdString());
}

QString out_of_range_text(const QString& typed, const QString& low, const QString& high) {
    return filled("input_out_of_range", typed.trimmed().toStdString(), low.toStdString(), high.toStdString());
}

QString hand_value_unshown_text(const QString& held, const QString& low, const QString& high) {
    return filled("input_hand_value_unshown", held.toStdString(), low.toStdString(), high.toStdString());
}

QString typed_refusal_text(const TypedSpinBox& box) {
    // This does not test the bounds itself: a text that gives a number is reported as out of
    // range, so call it only for a text the box has refused.
    if (box.typed_number())
        return out_of_range_text(box.text(), box.number_text(box.minimum()), box.number_text(box.maximum()));
    return not_whole_number_text(box.cleanText());
}

std::optional<QString> entry_refusal_text(const ObjectDictionary& od, const std::string& entry_name, double value,
                                          const QString& typed, std::string* detail) {
    const auto why = TransportFormatter::write_refusal(entry_name, value, od);
    if (!why) return std::nullopt;
    // Written on refusal only; an accepted value leaves the caller's string as it was.
    if (detail) *detail = *why;
    std::optional<SdoValueRange> range;
    // The lookup serves the wording alone. An unknown name or object leaves the range empty, and
    // the codec's reason is shown instead.
    if (const auto key = od.index_of(entry_name)) {
        if (const auto entry = od.get_object(key->index, key->subindex))
            range = TransportFormatter::value_range(entry->type);
    }
    if (range && range->whole)
        return filled("input_out_of_range", typed.trimmed().toStdString(), static_cast<std::int64_t>(range->low),
                      static_cast<std::int64_t>(range->high));
    return language_text("input_error") + ": " + QString::fromStdString(*why);
}
