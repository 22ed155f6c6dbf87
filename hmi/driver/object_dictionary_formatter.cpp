/*
 * Streams the device description once and builds an XmlDict from it, held in locals until the
 * whole file has been read. Start tags open a current object, data type or sub-item, field
 * elements fill whichever is open, and end tags key the record, test its index and store it.
 * Sub-items close before the object that holds them, so they enter the table first. A second pass
 * over the finished table then fills in placeholder names, because it needs parents and data types
 * that the stream may deliver later. Only after that does parse() replace the stored result.
 */
#include "driver/object_dictionary_formatter.h"

#include <QFile>
#include <QXmlStreamReader>

#include "driver/object_dictionary.h"
#include "foundation/global_config.h"
#include "foundation/text_numbers.h"

// The header repeats the two limits as literals; a change to one side alone stops the build here.
static_assert(ObjectDictionaryFormatter::kIndexStart == GlobalConfig::ObjectIndexStartFrom);
static_assert(ObjectDictionaryFormatter::kIndexEnd == GlobalConfig::ObjectIndexEndTo);

const XmlRecord* XmlDict::find_object(const std::string& key) const {
    auto it = object_position.find(key);
    return it == object_position.end() ? nullptr : &objects[it->second];
}

XmlRecord* XmlDict::find_object(const std::string& key) {
    auto it = object_position.find(key);
    return it == object_position.end() ? nullptr : &objects[it->second];
}

// The slot number is the vector's size before the push, so the first key gets 0. A repeated key
// overwrites its slot and leaves the other positions valid. Growth can move the vector's storage,
// so pointers from find_object do not survive a call that adds a key.
void XmlDict::put_object(XmlRecord record) {
    if (auto it = object_position.find(record.key); it != object_position.end()) {
        objects[it->second] = std::move(record);
        return;
    }
    object_position.emplace(record.key, objects.size());
    objects.push_back(std::move(record));
}

namespace {

bool in_range(std::int64_t index) {
    return index >= ObjectDictionaryFormatter::kIndexStart && index <= ObjectDictionaryFormatter::kIndexEnd;
}

// The tail after the key's last "." must be a decimal number.
void check_tail(const std::string& key) {
    const auto dot = key.rfind('.');
    if (dot != std::string::npos) ObjectDictionaryFormatter::parse_decimal(key.substr(dot + 1));
}

// Kept test of a key that names its index after a marker: the marker, and
// a hexadecimal index in range after its last occurrence, up to the first
// "." after it. Objects and sub-objects are marked "#x", a data type's
// sub-items "DT".
bool keep_key(const std::string& key, const std::string& marker) {
    const auto pos = key.rfind(marker);
    if (pos == std::string::npos) return false;
    const std::string rest = key.substr(pos + marker.size());
    // For "#x2005.2" the rest is "2005.2" and the index 0x2005. Without a dot, find gives npos and
    // substr takes the whole rest. A key lacking the marker has already returned false, so it does
    // not reach a conversion that could throw.
    const std::int64_t index = ObjectDictionaryFormatter::parse_hex(rest.substr(0, rest.find('.')));
    // Runs before the range test, so a bad tail fails the load even when the index lies outside
    // the range.
    check_tail(key);
    return in_range(index);
}

bool keep_object_key(const std::string& key) { return keep_key(key, "#x"); }
bool keep_data_type_key(const std::string& key) { return keep_key(key, "DT"); }

std::string tail_after_last_dot(const std::string& key) {
    const auto dot = key.rfind('.');
    return dot == std::string::npos ? key : key.substr(dot + 1);
}

bool starts_with(const std::optional<std::string>& s, std::string_view prefix) {
    return s && s->compare(0, prefix.size(), prefix) == 0;
}

std::string describe(const std::filesystem::path& path, const std::vector<std::filesystem::path>& searched) {
    std::string out = "device description file '" + path.string() + "'";
    if (!searched.empty()) {
        out += " (kelo_hand.xml was found in none of:";
        for (const auto& p : searched) out += " " + p.string() + ";";
        // The loop leaves a ";" after the last path; it becomes the closing parenthesis.
        out.back() = ')';
    }
    return out;
}

}  // namespace

std::int64_t ObjectDictionaryFormatter::parse_hex(const std::string& text) {
    auto v = parse_whole_number(text, 16);
    if (!v) throw DeviceDescriptionError("invalid hexadecimal number '" + text + "'");
    return *v;
}

std::int64_t ObjectDictionaryFormatter::parse_decimal(const std::string& text) {
    auto v = parse_whole_number(text, 10);
    if (!v) throw DeviceDescriptionError("invalid decimal number '" + text + "'");
    return *v;
}

ObjectDictionaryFormatter::ObjectDictionaryFormatter(std::shared_ptr<ObjectDictionary> od,
                                                     std::filesystem::path file_path)
    : od_(std::move(od)), file_path_(std::move(file_path)) {}

// The returned reference is to the member, so the next successful parse changes what it shows. If
// this one throws, dict_ and parsed_ keep their earlier values.
const XmlDict& ObjectDictionaryFormatter::parse() {
    QFile file(QString::fromStdString(file_path_.string()));
    if (!file.open(QIODevice::ReadOnly)) {
        throw DeviceDescriptionError("cannot open " + describe(file_path_, searched_) + ": " +
                                     file.errorString().toStdString());
    }
    QXmlStreamReader xml(&file);
    XmlDict dict;

    std::optional<XmlRecord> object;
    std::size_t object_count = 0;  // the object's sub-items keyed by count
    std::optional<XmlDataType> data_type;
    std::size_t data_type_count = 0;
    std::optional<XmlRecord> sub_item;
    bool in_info = false;
    bool in_sub_item = false;

    auto set_field = [](std::optional<std::string>& field, const QString& text) {
        // An element with no text counts as absent, so the presence tests on sub_idx, name and
        // type below treat both cases alike.
        if (text.isEmpty()) {
            field.reset();
        } else {
            field = text.toStdString();
        }
    };

    auto field_element = [&](QStringView name) {
        // Reads on through the element's own end tag, so the main loop does not see the end of a
        // field element.
        const QString text = xml.readElementText(QXmlStreamReader::IncludeChildElements);
        // Inside Info, an object's Name or DefaultData is read and dropped, whereas the sub-item
        // branch below ignores in_info and takes fields from there too.
        if (object && !in_info && !in_sub_item) {
            if (name == u"Index") {
                object->key = text.toStdString();
                return;
            }
            if (name == u"Name") return set_field(object->name, text);
            if (name == u"Type") return set_field(object->type, text);
            if (name == u"BitSize") return set_field(object->bit_size, text);
            if (name == u"DefaultData") return set_field(object->default_data, text);
        }
        if (in_sub_item && sub_item) {
            if (name == u"SubIdx") return set_field(sub_item->sub_idx, text);
            if (name == u"Name") return set_field(sub_item->name, text);
            if (name == u"Type") return set_field(sub_item->type, text);
            if (name == u"BitSize") return set_field(sub_item->bit_size, text);
            if (name == u"BitOffs") return set_field(sub_item->bit_offset, text);
            if (name == u"DefaultData") return set_field(sub_item->default_data, text);
            if (name == u"Access") return set_field(sub_item->access, text);
        }
        if (data_type && !in_sub_item && !object) {
            if (name == u"Name") return set_field(data_type->name, text);
            if (name == u"Type") return set_field(data_type->type, text);
            if (name == u"BitSize") return set_field(data_type->bit_size, text);
        }
    };

    auto end_sub_item = [&]() {
        XmlRecord item = std::move(*sub_item);
        sub_item.reset();
        if (object) {
            // An explicit SubIdx wins; otherwise a named item takes the next count, and an item
            // with neither is dropped. Under "#x2005" two named items without SubIdx become
            // "#x2005.0" and "#x2005.1". The object's Index has to come before its sub-items,
            // since the key is built from it now.
            if (item.sub_idx) {
                item.key = object->key + "." + *item.sub_idx;
            } else if (item.name) {
                item.key = object->key + "." + std::to_string(object_count++);
            } else {
                return;
            }
            if (starts_with(item.name, "SubIndex ") && object->type) {
                if (auto dt = dict.data_types.find(*object->type); dt != dict.data_types.end()) {
                    for (const auto& d : dt->second.sub_items) {
                        if (d.key == item.key) {
                            item.name = d.name;
                            break;
                        }
                    }
                }
            }
            item.kind = XmlRecord::Kind::SubObject;
            item.parent = object->key;
            // The table receives a copy and the object's list the original, so a name completed
            // later in the table does not change the one in sub_objects.
            if (keep_object_key(item.key)) dict.put_object(item);
            object->sub_objects.push_back(std::move(item));
        } else if (data_type) {
            const std::string dt_name = data_type->name.value_or("");
            if (item.sub_idx) {
                item.key = dt_name + "." + *item.sub_idx;
            } else if (item.name) {
                item.key = dt_name + "." + std::to_string(data_type_count++);
            } else {
                return;
            }
            item.kind = XmlRecord::Kind::DataTypeItem;
            item.parent = dt_name;
            if (keep_data_type_key(item.key)) dict.put_object(item);
            // Kept whatever the range test said, so that the name completion after the loop can
            // also use types whose names carry no "DT".
            data_type->sub_items.push_back(std::move(item));
        }
    };

    while (!xml.atEnd()) {
        // The try sits inside the loop so that the reader still stands near the failing record and
        // can give its line number. Malformed XML throws nothing: it ends the loop through atEnd()
        // and is reported below.
        try {
            const auto token = xml.readNext();
            if (token == QXmlStreamReader::StartElement) {
                const QStringView name = xml.name();
                if (name == u"Object") {
                    object.emplace();
                    object->kind = XmlRecord::Kind::Object;
                    object_count = 0;
                    in_info = false;
                    in_sub_item = false;
                } else if (name == u"DataType") {
                    data_type.emplace();
                    data_type_count = 0;
                } else if (name == u"Info") {
                    in_info = true;
                } else if (name == u"SubItem") {
                    sub_item.emplace();
                    in_sub_item = true;
                } else if (name == u"Index" || name == u"Name" || name == u"Type" || name == u"BitSize" ||
                           name == u"BitOffs" || name == u"DefaultData" || name == u"SubIdx" || name == u"Access") {
                    field_element(name);
                }
            } else if (token == QXmlStreamReader::EndElement) {
                const QStringView name = xml.name();
                if (name == u"Info") {
                    in_info = false;
                } else if (name == u"SubItem") {
                    if (sub_item) end_sub_item();
                    in_sub_item = false;
                } else if (name == u"Object") {
                    if (object && keep_object_key(object->key)) dict.put_object(std::move(*object));
                    object.reset();
                } else if (name == u"DataType") {
                    if (data_type && data_type->name) {
                        // Copied first, because the move in the next call takes the name along
                        // with the type. A later type of the same name replaces the earlier one.
                        const std::string dt_name = *data_type->name;
                        dict.data_types.insert_or_assign(dt_name, std::move(*data_type));
                    }
                    data_type.reset();
                }
            }
        } catch (const DeviceDescriptionError& e) {
            throw DeviceDescriptionError(describe(file_path_, {}) + ", line " + std::to_string(xml.lineNumber()) +
                                         ": " + e.what());
        }
    }
    if (xml.hasError()) {
        throw DeviceDescriptionError(
            describe(file_path_, {}) + " is not well-formed XML: " + xml.errorString().toStdString() + " at line " +
            std::to_string(xml.lineNumber()) + ", column " + std::to_string(xml.columnNumber()));
    }

    // Sub-objects still named "SubIndex ..." take the name of their object's
    // data type's sub-item with the same number.
    for (auto& record : dict.objects) {
        // Only names change here; keys and the vector's size stay, so positions and the parent
        // pointer remain valid.
        if (record.kind != XmlRecord::Kind::SubObject || !starts_with(record.name, "SubIndex ")) continue;
        const XmlRecord* parent = dict.find_object(record.parent);
        if (!parent || !parent->type) continue;
        auto dt = dict.data_types.find(*parent->type);
        if (dt == dict.data_types.end()) continue;
        const std::string tail = tail_after_last_dot(record.key);
        for (const auto& item : dt->second.sub_items) {
            // Compares tails as text: "#x2005.3" takes the name of "DT2005.3", while "03" and "3"
            // would not match. The first match ends the search.
            if (tail_after_last_dot(item.key) == tail) {
                record.name = item.name;
                break;
            }
        }
    }

    dict_ = std::move(dict);
    parsed_ = true;
    return dict_;
}
