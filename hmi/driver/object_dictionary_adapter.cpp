/*
 * Ties each dictionary to one adapter through a process-wide registry, locates the device
 * description and fills the dictionary from it. Construction chooses the file and builds the
 * formatter; set_description_file may replace that formatter before xml_to_od turns its records
 * into entries. Value reads and writes then go through the dictionary's visit, so the access check
 * and the copy or store happen under a single lock. With the output option, loading also collects
 * rows that are written as a spreadsheet through libxlsxwriter.
 */
#include "driver/object_dictionary_adapter.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <fmt/format.h>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <unordered_map>

#include <xlsxwriter.h>

#include "foundation/global_config.h"

namespace {

// Adapters are keyed by the dictionary's address. Each adapter shares ownership of its dictionary,
// so an address cannot be reused by another dictionary while it is registered here.
struct Registry {
    std::shared_mutex mutex;
    std::unordered_map<const ObjectDictionary*, std::shared_ptr<ObjectDictionaryAdapter>> adapters;
};

// The local static is built at the first call, and the language makes that safe when several
// threads arrive together.
Registry& registry() {
    static Registry r;
    return r;
}

std::string local_timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // localtime_r fills the caller's own struct, whereas localtime shares one static buffer
    // between threads.
    localtime_r(&now, &tm);
    std::array<char, 32> buf{};
    std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H:%M:%S", &tm);
    return buf.data();
}

// Splits a record key into index and subindex as the dictionary uses them;
// none for a key that does not read as numbers.
std::optional<OdKey> key_address(const std::string& key) {
    // Only the part before the first dot holds the index, and the part between the first and
    // second dots the subindex. "#x2000.3.1" gives the index text "2000" and subindex 3, and the
    // rest is ignored; a key without a dot gets subindex 0.
    const auto first_dot = key.find('.');
    const std::string head = key.substr(0, first_dot);
    std::string index_text = head;
    // The text after the last "DT" is taken, or failing that after the last "#x"; a head with
    // neither marker is parsed whole.
    if (auto pos = head.rfind("DT"); pos != std::string::npos) {
        index_text = head.substr(pos + 2);
    } else if (auto pos2 = head.rfind("#x"); pos2 != std::string::npos) {
        index_text = head.substr(pos2 + 2);
    }
    std::int64_t index = 0;
    std::int64_t subindex = 0;
    try {
        index = ObjectDictionaryFormatter::parse_hex(index_text);
        if (first_dot != std::string::npos) {
            const auto second_dot = key.find('.', first_dot + 1);
            subindex = ObjectDictionaryFormatter::parse_decimal(key.substr(
                first_dot + 1, second_dot == std::string::npos ? std::string::npos : second_dot - first_dot - 1));
        }
    } catch (const DeviceDescriptionError&) {
        return std::nullopt;
    }
    // The range is checked before narrowing, because a cast would silently cut 0x1A000 to 0xA000
    // and address a different object.
    if (index < 0 || index > 0xFFFF || subindex < 0 || subindex > 0xFF) return std::nullopt;
    return OdKey{static_cast<std::uint16_t>(index), static_cast<std::uint8_t>(subindex)};
}

}  // namespace

std::shared_ptr<ObjectDictionaryAdapter> ObjectDictionaryAdapter::get(const std::shared_ptr<ObjectDictionary>& od,
                                                                      bool output) {
    if (!od) throw std::invalid_argument("ObjectDictionaryAdapter needs a dictionary");
    auto& r = registry();
    {
        // The common case, an adapter that exists already, needs only the shared lock, so such
        // callers do not block one another.
        std::shared_lock lock(r.mutex);
        if (auto it = r.adapters.find(od.get()); it != r.adapters.end()) return it->second;
    }
    std::unique_lock lock(r.mutex);
    // A shared lock cannot be upgraded, so it was released first, and another thread may have
    // registered an adapter in between. Without this second lookup two adapters could be made for
    // one dictionary.
    if (auto it = r.adapters.find(od.get()); it != r.adapters.end()) return it->second;
    // The constructor is private, so make_shared cannot reach it. It runs with the exclusive lock
    // held, so nothing in it may call get, find or clear_instances, which would deadlock.
    std::shared_ptr<ObjectDictionaryAdapter> adapter(new ObjectDictionaryAdapter(od, output));
    r.adapters.emplace(od.get(), adapter);
    return adapter;
}

std::shared_ptr<ObjectDictionaryAdapter> ObjectDictionaryAdapter::find(const ObjectDictionary& od) {
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    auto it = r.adapters.find(&od);
    return it == r.adapters.end() ? nullptr : it->second;
}

// Adapters still held elsewhere live on, but a later get for the same dictionary creates a new one
// with a freshly searched description file.
void ObjectDictionaryAdapter::clear_instances() {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    r.adapters.clear();
}

std::vector<std::filesystem::path> ObjectDictionaryAdapter::description_candidates(
    const std::filesystem::path& executable_dir, const std::filesystem::path& working_dir) {
    std::vector<std::filesystem::path> out;
    for (const auto& root : {executable_dir, working_dir}) {
        for (const char* folder : {"config", "user_test/config", "src/user_test/config"}) {
            out.push_back(root / folder / "kelo_hand.xml");
        }
    }
    return out;
}

std::filesystem::path ObjectDictionaryAdapter::find_description_file(const std::filesystem::path& executable_dir,
                                                                     const std::filesystem::path& working_dir,
                                                                     bool* found) {
    for (const auto& candidate : description_candidates(executable_dir, working_dir)) {
        std::error_code ec;
        // The error_code form makes a path that cannot be examined count as absent instead of
        // throwing, so the search goes on to the next candidate.
        if (std::filesystem::exists(candidate, ec)) {
            if (found) *found = true;
            return candidate;
        }
    }
    if (found) *found = false;
    return "user_test/config/kelo_hand.xml";
}

std::filesystem::path ObjectDictionaryAdapter::executable_dir() {
    std::error_code ec;
    // On Linux this link names the running program's file, whatever the working directory is. If
    // it cannot be read, the working directory stands in.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) return exe.parent_path();
    return std::filesystem::current_path(ec);
}

std::filesystem::path ObjectDictionaryAdapter::resource_dir() {
    const auto exe_dir = executable_dir();
    std::error_code ec;
    if (std::filesystem::is_directory(exe_dir / "_internal", ec)) return exe_dir / "_internal";
    return exe_dir;
}

ObjectDictionaryAdapter::ObjectDictionaryAdapter(std::shared_ptr<ObjectDictionary> od, bool output)
    : od_(std::move(od)), output_(output) {
    const auto exe_dir = resource_dir();
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    bool found = false;
    const auto path = find_description_file(exe_dir, cwd, &found);
    od_formatter_ = std::make_unique<ObjectDictionaryFormatter>(od_, path);
    // When the search fails, the formatter holds the fallback path and also receives the list of
    // places tried.
    if (!found) od_formatter_->set_searched_paths(description_candidates(exe_dir, cwd));
}

// The old formatter is destroyed here, so a reference obtained earlier from od_formatter() must
// not be used afterwards.
void ObjectDictionaryAdapter::set_description_file(std::filesystem::path path) {
    od_formatter_ = std::make_unique<ObjectDictionaryFormatter>(od_, std::move(path));
}

std::optional<OdEntry> ObjectDictionaryAdapter::get_object_by_name(std::string_view name) const {
    std::optional<OdEntry> out;
    od_->visit(name, [&](OdEntry& e) { out = e; });
    return out;
}

std::optional<OdValue> ObjectDictionaryAdapter::get_value_by_name(std::string_view name) const {
    std::optional<OdValue> value;
    bool readable = false;
    // The flag tells a missing or unreadable entry, which is logged, from a readable one that is
    // still empty. Logging waits until visit has returned, so the dictionary's lock is not held
    // meanwhile.
    od_->visit(name, [&](OdEntry& e) {
        readable = e.readable();
        if (readable) value = e.value;
    });
    if (!readable) {
        global_config().logger()->info(fmt::format("Object {} not found or not readable", name));
    }
    return value;
}

std::optional<OdValue> ObjectDictionaryAdapter::get_value_by_index(std::uint16_t index, std::uint8_t subindex) const {
    std::optional<OdValue> value;
    od_->visit(OdKey{index, subindex}, [&](OdEntry& e) {
        if (e.readable()) value = e.value;
    });
    return value;
}

bool ObjectDictionaryAdapter::set_value_by_name(std::string_view name, const OdValue& value) {
    // The result of visit only says that the entry exists; this flag also covers the refusal of an
    // unwritable one.
    bool stored = false;
    od_->visit(name, [&](OdEntry& e) {
        if (!e.writable()) return;
        e.value = value;
        ++e.reply_count;
        stored = true;
    });
    return stored;
}

bool ObjectDictionaryAdapter::set_value_by_index(std::uint16_t index, std::uint8_t subindex, const OdValue& value) {
    return od_->visit(OdKey{index, subindex}, [&](OdEntry& e) {
        e.value = value;
        // The count rises under the same lock as the store, so a reader using visit cannot see the
        // new value with the old count.
        ++e.reply_count;
    });
}

void ObjectDictionaryAdapter::clear() { od_->clear_all_objects(); }

bool ObjectDictionaryAdapter::clear_value_by_name(std::string_view name) {
    return od_->visit(name, [](OdEntry& e) { e.value.reset(); });
}

void ObjectDictionaryAdapter::clear_value_by_index(std::uint16_t index, std::uint8_t subindex) {
    od_->clear_object(index, subindex);
}

// The match is exact and case-sensitive: "udint" gives none, and xml_to_od then skips the record.
std::optional<std::string> ObjectDictionaryAdapter::map_type(std::string_view file_type) {
    static const std::unordered_map<std::string_view, std::string_view> kTypes{
        {"USINT", "uint8"}, {"SINT", "int8"},  {"UINT", "uint16"}, {"UDINT", "uint32"}, {"ULINT", "uint32"},
        {"INT", "int32"},   {"DINT", "int32"}, {"LINT", "int32"},  {"REAL", "float"},   {"BOOL", "bool"},
    };
    auto it = kTypes.find(file_type);
    if (it == kTypes.end()) return std::nullopt;
    return std::string(it->second);
}

void ObjectDictionaryAdapter::xml_to_od() {
    if (!od_formatter_->parsed()) return;  // the empty result adds nothing
    const XmlDict& dict = od_formatter_->xml_dict();
    for (const XmlRecord& record : dict.objects) {
        // The order of the checks matters: a record with an unusable key is skipped before its
        // name is looked at, so a missing name throws only for a usable key. Entries added before
        // a throw stay in the dictionary.
        const auto key = key_address(record.key);
        if (!key) continue;
        if (!record.name) {
            throw DeviceDescriptionError("device description record " + record.key + " has no name");
        }
        const std::string& name = *record.name;
        if (name.find("SubIndex") != std::string::npos) continue;
        const auto type = record.type ? map_type(*record.type) : std::nullopt;
        // The first record with a key or name wins. Adding again would empty a value already
        // cached, so a repeated load leaves existing entries untouched.
        if (od_->contains(*key) || od_->has_name(name) || !type) continue;
        od_->add_object(key->index, key->subindex, name, *type, record.access.value_or("rw"));
        if (output_) {
            log_rows_.push_back({name, fmt::format("0x{:04X}", key->index), key->subindex, local_timestamp()});
            global_config().logger()->info(fmt::format("{} 0x{:04X} {}", name, key->index, key->subindex));
        }
    }
    if (output_) save_excel_log(kExcelLogFile);
}

// Failures end in the log and do not reach the caller, so a spreadsheet that cannot be written
// does not make xml_to_od fail.
void ObjectDictionaryAdapter::save_excel_log(const std::filesystem::path& path) const {
    try {
        write_excel_log(path);
        global_config().logger()->info(fmt::format("Excel log file saved: {}", path.string()));
    } catch (const std::exception& e) {
        global_config().logger()->error(fmt::format("Error saving excel file: {}", e.what()));
    }
}

void ObjectDictionaryAdapter::write_excel_log(const std::filesystem::path& path) const {
    static const std::array<const char*, 4> kHeaders{"Object Name", "Main Index", "Sub Index", "Timestamp"};
    std::array<std::size_t, 4> widths{};
    // Widths start from the headers, so a column with only short entries, or none, still fits its
    // title.
    for (std::size_t c = 0; c < kHeaders.size(); ++c) widths[c] = std::string_view(kHeaders[c]).size();
    for (const LogRow& row : log_rows_) {
        widths[0] = std::max(widths[0], row.name.size());
        widths[1] = std::max(widths[1], row.main_index.size());
        widths[2] = std::max(widths[2], std::to_string(row.sub_index).size());
        widths[3] = std::max(widths[3], row.timestamp.size());
    }

    const std::string filename = path.string();
    lxw_workbook* workbook = workbook_new(filename.c_str());
    if (!workbook) throw std::runtime_error("cannot create " + filename);
    lxw_worksheet* sheet = workbook_add_worksheet(workbook, "Object Dictionary Log");
    lxw_format* header = workbook_add_format(workbook);
    format_set_bold(header);
    format_set_align(header, LXW_ALIGN_CENTER);
    lxw_format* cell = workbook_add_format(workbook);
    format_set_align(cell, LXW_ALIGN_CENTER);
    // From here on a failure is carried in this variable instead of being thrown at once, because
    // the workbook must still reach workbook_close. Each later step runs only while no error is
    // set.
    lxw_error error = sheet ? LXW_NO_ERROR : LXW_ERROR_MEMORY_MALLOC_FAILED;
    for (std::size_t c = 0; error == LXW_NO_ERROR && c < kHeaders.size(); ++c) {
        const auto col = static_cast<lxw_col_t>(c);
        error = worksheet_write_string(sheet, 0, col, kHeaders[c], header);
        if (error == LXW_NO_ERROR) {
            // "Object Name" alone has 11 characters and gives width 13; a name of 60 characters is
            // held to 50.
            error = worksheet_set_column(sheet, col, col, static_cast<double>(std::min<std::size_t>(widths[c] + 2, 50)),
                                         nullptr);
        }
    }
    for (std::size_t r = 0; error == LXW_NO_ERROR && r < log_rows_.size(); ++r) {
        const LogRow& row = log_rows_[r];
        // Row 0 holds the headers, so the first entry goes to row 1.
        const auto at = static_cast<lxw_row_t>(r + 1);
        error = worksheet_write_string(sheet, at, 0, row.name.c_str(), cell);
        if (error == LXW_NO_ERROR) error = worksheet_write_string(sheet, at, 1, row.main_index.c_str(), cell);
        if (error == LXW_NO_ERROR) error = worksheet_write_number(sheet, at, 2, row.sub_index, cell);
        if (error == LXW_NO_ERROR) error = worksheet_write_string(sheet, at, 3, row.timestamp.c_str(), cell);
    }
    // Closing writes the file and frees the workbook with its sheet and formats, so it runs after
    // a failed write too, and none of those pointers may be used after it. Its own error is
    // reported only when no earlier one exists, which keeps the first cause.
    const lxw_error closed = workbook_close(workbook);
    if (error == LXW_NO_ERROR) error = closed;
    if (error != LXW_NO_ERROR) throw std::runtime_error(std::string(lxw_strerror(error)) + " (" + filename + ")");
}
