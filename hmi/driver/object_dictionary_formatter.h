// Loader of the device description file kelo_hand.xml.
//
// One streaming pass (QXmlStreamReader) over the file collects the object
// records (objects, their sub-items, the sub-items of the structured data
// types) whose index lies in the dictionary's index range, and the data
// types by name. ObjectDictionaryAdapter::xml_to_od then turns the records
// into dictionary entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

class ObjectDictionary;

// A failure to read the description: the file cannot be opened, is not
// well-formed XML, or holds a number that does not convert.
class DeviceDescriptionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One record of the objects table: an object, a sub-item of an object (a
// sub-object) or a sub-item of a data type. Texts the file does not give are
// empty optionals.
struct XmlRecord {
    enum class Kind { Object, SubObject, DataTypeItem };
    Kind kind = Kind::Object;
    std::string key;  // index text, "{index}.{n}" or "{data type}.{n}"
    std::optional<std::string> name;
    std::optional<std::string> type;
    std::optional<std::string> bit_size;
    std::optional<std::string> bit_offset;
    std::optional<std::string> access;  // sub-items only
    std::optional<std::string> default_data;
    std::optional<std::string> sub_idx;  // sub-items only
    std::string parent;                  // sub-items: the object's index text or the data type's name
    std::vector<XmlRecord> sub_objects;  // objects only
};

struct XmlDataType {
    std::optional<std::string> name;
    std::optional<std::string> type;
    std::optional<std::string> bit_size;
    std::vector<XmlRecord> sub_items;
};

// The parse result: the objects table in completion order (a key seen again
// replaces its record in place) and the data types by name.
struct XmlDict {
    std::vector<XmlRecord> objects;
    std::unordered_map<std::string, std::size_t> object_position;
    std::unordered_map<std::string, XmlDataType> data_types;

    const XmlRecord* find_object(const std::string& key) const;
    XmlRecord* find_object(const std::string& key);
    void put_object(XmlRecord record);
};

class ObjectDictionaryFormatter {
public:
    // The index range that the loader keeps, both ends included.
    static constexpr std::int64_t kIndexStart = 0x2000;
    static constexpr std::int64_t kIndexEnd = 0x52A4;

    ObjectDictionaryFormatter(std::shared_ptr<ObjectDictionary> od, std::filesystem::path file_path);

    // Reads the whole file, completes the "SubIndex ..." names of
    // sub-objects, keeps the result and returns it. Throws
    // DeviceDescriptionError; the message names the file (and, when the
    // adapter found no file, the places it searched).
    const XmlDict& parse();

    bool parsed() const { return parsed_; }
    // The last parse result; empty before the first parse.
    const XmlDict& xml_dict() const { return dict_; }
    const std::filesystem::path& file_path() const { return file_path_; }
    const std::shared_ptr<ObjectDictionary>& od() const { return od_; }

    // The places searched for the file when none of them existed; named in
    // the error of a parse that cannot open the file.
    void set_searched_paths(std::vector<std::filesystem::path> searched) { searched_ = std::move(searched); }

    // Number conversions as the loader applies them; throw
    // DeviceDescriptionError on text that is not a number of that base.
    static std::int64_t parse_hex(const std::string& text);
    static std::int64_t parse_decimal(const std::string& text);

private:
    std::shared_ptr<ObjectDictionary> od_;
    std::filesystem::path file_path_;
    std::vector<std::filesystem::path> searched_;
    XmlDict dict_;
    bool parsed_ = false;
};
