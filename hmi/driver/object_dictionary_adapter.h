// The access layer over the object-dictionary cache.
//
// Exactly one adapter exists per dictionary: ObjectDictionaryAdapter::get
// returns the registered adapter of a dictionary, creating it (and finding
// the device description file kelo_hand.xml) only at the first request. The
// registry keeps its adapters, and through them their dictionaries, until the
// process ends or clear_instances() empties it.
//
// Reads and writes by name apply the entry's access text: reads need an 'r',
// writes by name a 'w'. Writes by index (SDO replies) store into any entry.
// No call sends anything to the hub.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/object_dictionary.h"
#include "driver/object_dictionary_formatter.h"

class ObjectDictionaryAdapter {
public:
    // One row of the output option's log: the entry name, the index as
    // "0x" and four upper-case hex digits, the subindex, the local time.
    struct LogRow {
        std::string name;
        std::string main_index;
        int sub_index = 0;
        std::string timestamp;
    };

    // The adapter of the dictionary; created at the first request with the
    // output option given then, returned untouched afterwards.
    static std::shared_ptr<ObjectDictionaryAdapter> get(const std::shared_ptr<ObjectDictionary>& od,
                                                        bool output = false);
    // The registered adapter of the dictionary, or null.
    static std::shared_ptr<ObjectDictionaryAdapter> find(const ObjectDictionary& od);
    // Empties the registry.
    static void clear_instances();

    // The places searched for kelo_hand.xml, in order: config, user_test/config
    // and src/user_test/config inside the executable's folder, then the same
    // three inside the working directory.
    static std::vector<std::filesystem::path> description_candidates(const std::filesystem::path& executable_dir,
                                                                     const std::filesystem::path& working_dir);
    // The first candidate that exists, or the relative path
    // "user_test/config/kelo_hand.xml" when none does.
    static std::filesystem::path find_description_file(const std::filesystem::path& executable_dir,
                                                       const std::filesystem::path& working_dir, bool* found = nullptr);
    // The folder of the running executable.
    static std::filesystem::path executable_dir();
    // Where the installed program keeps its resources: `_internal` in the
    // executable's folder when it exists, else that folder itself. The
    // search above starts here.
    static std::filesystem::path resource_dir();

    ObjectDictionaryAdapter(const ObjectDictionaryAdapter&) = delete;
    ObjectDictionaryAdapter& operator=(const ObjectDictionaryAdapter&) = delete;

    const std::shared_ptr<ObjectDictionary>& od() const { return od_; }
    bool output() const { return output_; }
    ObjectDictionaryFormatter& od_formatter() { return *od_formatter_; }

    // The entry named so, or none.
    std::optional<OdEntry> get_object_by_name(std::string_view name) const;
    // The value of a readable entry; none, with the INFO line "Object {name}
    // not found or not readable", for a missing or unreadable one; none
    // without a line while a readable entry has no value yet.
    std::optional<OdValue> get_value_by_name(std::string_view name) const;
    // The value of a readable entry, else none; never logs.
    std::optional<OdValue> get_value_by_index(std::uint16_t index, std::uint8_t subindex) const;
    // Stores the value into a writable entry; false for a missing or
    // unwritable one.
    bool set_value_by_name(std::string_view name, const OdValue& value);
    // Stores the value into an existing entry, whatever its access.
    bool set_value_by_index(std::uint16_t index, std::uint8_t subindex, const OdValue& value);
    // Empties every value.
    void clear();
    // Empties the named value; false for an unknown name.
    bool clear_value_by_name(std::string_view name);
    void clear_value_by_index(std::uint16_t index, std::uint8_t subindex);

    // Replaces the loader with one for another description file (before
    // the parse; the file found at construction is then not read).
    void set_description_file(std::filesystem::path path);

    // Fills the dictionary from the loader's result: adds every record of a
    // known type whose key and name are not in the dictionary yet. Throws
    // DeviceDescriptionError for a kept record without a name. With the
    // output option it keeps a log row and an INFO line per entry added and
    // then saves the spreadsheet log (kExcelLogFile). The name table is made
    // when the program is built, never here.
    void xml_to_od();

    // With the output option: the rows of the loaded entries.
    const std::vector<LogRow>& log_rows() const { return log_rows_; }

    // The output option's spreadsheet log, saved in the working directory
    // by every xml_to_od.
    static constexpr const char* kExcelLogFile = "object_dictionary_log.xlsx";
    // Writes the log rows as one sheet "Object Dictionary Log" (bold centred
    // headers "Object Name", "Main Index", "Sub Index", "Timestamp", then one
    // centred row per entry, each column as wide as its longest text plus 2,
    // at most 50) and logs INFO "Excel log file saved: {file}", or ERROR
    // "Error saving excel file: {e}" on a failure.
    void save_excel_log(const std::filesystem::path& path) const;

    // The entry type of a file type text ("UDINT" -> "uint32"), or none.
    static std::optional<std::string> map_type(std::string_view file_type);

private:
    ObjectDictionaryAdapter(std::shared_ptr<ObjectDictionary> od, bool output);
    void write_excel_log(const std::filesystem::path& path) const;

    std::shared_ptr<ObjectDictionary> od_;
    bool output_;
    std::unique_ptr<ObjectDictionaryFormatter> od_formatter_;
    std::vector<LogRow> log_rows_;
};
