/*
 * Turns a log record into one line of output. The simple formatter prints time, level and message.
 * The structured one works in two steps: it first collects the record's fields and merges the
 * contexts into a StructuredLogRecord, then renders that in the format its settings choose. The
 * shared context is read and changed under a lock, while the settings are fixed at construction
 * and read without one. One formatter is shared by the whole process and lives until exit.
 */
#include "foundation/log_formatters.h"

#include <fmt/format.h>

using ojson = nlohmann::ordered_json;

std::string LoggerFormatter::format(const LogRecord& record) const {
    return fmt::format("[{}] [{}] - {}", format_local_time(record.time, "%Y-%m-%d %H:%M:%S"), record.level_text(),
                       record.message);
}

std::string format_type_name(FormatType type) {
    switch (type) {
        case FormatType::HUMAN_READABLE: return "human";
        case FormatType::JSON: return "json";
        case FormatType::STRUCTURED_TEXT: return "structured";
    }
    // Reached only by a value outside the enumerators, for example from a cast; render falls back
    // to the human format in the same way.
    return "human";
}

StructuredFormatter::StructuredFormatter(Settings settings) : settings_(std::move(settings)) {}

// Written by hand because a mutex cannot be copied: the copy gets its own lock, and the context is
// read through get_context, which holds the other formatter's lock.
StructuredFormatter::StructuredFormatter(const StructuredFormatter& other)
    : settings_(other.settings_), context_(other.get_context()) {}

// Merges key by key: a later value replaces an earlier one and other keys stay. Anything but a
// JSON object is ignored, since it has no keys to merge.
void StructuredFormatter::add_context(const ojson& values) {
    if (!values.is_object()) return;
    std::lock_guard lock(lock_);
    for (auto it = values.begin(); it != values.end(); ++it) context_[it.key()] = it.value();
}

// Returns a copy, so the caller can walk it without the lock while other threads add context.
ojson StructuredFormatter::get_context() const {
    std::lock_guard lock(lock_);
    return context_;
}

namespace {

// Strings are taken as they are, because dump would put them in quotes and escape them.
std::string value_text(const ojson& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Joins the pairs in insertion order: {"axis": "X", "pos": 3} with separator ", " gives "axis=X,
// pos=3".
std::string pairs(const ojson& context, const char* separator) {
    std::string out;
    for (auto it = context.begin(); it != context.end(); ++it) {
        if (!out.empty()) out += separator;
        out += it.key() + "=" + value_text(it.value());
    }
    return out;
}

// A text line of the record: `head`, the source when asked, the message, the
// context's pairs joined by `separator` when asked, and the exception after
// `exception_label`.
std::string text_line(const StructuredLogRecord& r, std::string head, bool with_source, bool with_context,
                      const char* separator, const char* exception_label) {
    std::string out = std::move(head);
    if (with_source) out += fmt::format(" [{}:{}:{}]", r.module, r.function, r.line_number);
    out += " " + r.message;
    if (with_context) out += " | " + pairs(r.context, separator);
    // The const operator[] needs both keys to be present; build_record sets them whenever it sets
    // an exception.
    if (r.exception)
        out += exception_label + value_text((*r.exception)["type"]) + ": " + value_text((*r.exception)["value"]);
    return out;
}

}  // namespace

StructuredLogRecord StructuredFormatter::build_record(const LogRecord& record) const {
    StructuredLogRecord r;
    r.timestamp = format_local_time(record.time, settings_.date_format.c_str());
    r.level = record.level_text();
    r.message = record.message;
    // The logger's name takes precedence over the module, and the result fills both fields, so
    // "logger" and "module" are equal in the JSON output.
    r.module = record.logger_name.empty() ? record.module : record.logger_name;
    r.logger_name = r.module;
    r.function = record.function;
    r.line_number = record.line;
    r.thread_id = record.thread_id;
    r.process_id = record.process_id;
    r.file_path = record.file_path;
    // The global context first; then the record's own values (names beginning
    // with "_" are private), which do not override it; the custom fields win.
    {
        // The context is copied under the lock and merged afterwards, so other threads wait only
        // for the copy.
        std::lock_guard lock(lock_);
        r.context = context_;
    }
    for (auto it = record.extra.begin(); it != record.extra.end(); ++it) {
        if (!it.key().empty() && it.key()[0] == '_') continue;
        // With "job" as "A" in the global context, "B" in the record and "C" in the custom fields,
        // this line keeps "A" and the custom loop below then makes it "C".
        if (!r.context.contains(it.key())) r.context[it.key()] = it.value();
    }
    for (auto it = settings_.custom_fields.begin(); it != settings_.custom_fields.end(); ++it)
        r.context[it.key()] = it.value();
    if (!record.exception.empty()) {
        std::string type = record.exception, value;
        // Splits at the first ": " only, so "IOError: disk: full" gives type "IOError" and value
        // "disk: full". Text without that separator becomes the type, with an empty value.
        if (auto colon = record.exception.find(": "); colon != std::string::npos) {
            type = record.exception.substr(0, colon);
            value = record.exception.substr(colon + 2);
        }
        r.exception = ojson{{"type", type}, {"value", value}, {"traceback", nullptr}};
    }
    return r;
}

std::string StructuredFormatter::render(const StructuredLogRecord& r) const {
    // An empty context counts as none, so a text line does not end in a bare " | " and the JSON
    // has no empty "context" object.
    const bool with_context = settings_.include_context && !r.context.empty();
    switch (settings_.format_type) {
        case FormatType::JSON: {
            ojson j;
            j["timestamp"] = r.timestamp;
            j["level"] = r.level;
            j["message"] = r.message;
            j["logger"] = r.logger_name;
            if (settings_.include_source) {
                j["module"] = r.module;
                j["function"] = r.function;
                j["line_number"] = r.line_number;
                j["file_path"] = r.file_path;
            }
            j["thread_id"] = r.thread_id;
            j["process_id"] = r.process_id;
            if (with_context) j["context"] = r.context;
            if (r.exception) j["exception"] = *r.exception;
            if (!r.stack_info.empty()) j["stack_info"] = r.stack_info;
            // Indent -1 keeps the object on one line, and false leaves non-ASCII text as UTF-8.
            // The replace handler substitutes invalid UTF-8 bytes; the default handler would throw
            // and the record would be lost.
            return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
        }
        case FormatType::STRUCTURED_TEXT:
            return text_line(r, fmt::format("[{}] [{}] [{}]", r.timestamp, r.level, r.logger_name),
                             settings_.include_source, with_context, " ", " | EXCEPTION: ");
        case FormatType::HUMAN_READABLE:
        default:
            return text_line(r, fmt::format("[{}] [{}]", r.timestamp, r.level), settings_.include_source, with_context,
                             ", ", " | Exception: ");
    }
}

// The JSON pattern is the bare message, because a time or level in front of a rendered object
// would stop the line from parsing as JSON.
std::string StructuredFormatter::platform_format() const {
    switch (settings_.format_type) {
        case FormatType::JSON: return "{message}";
        case FormatType::STRUCTURED_TEXT: return "[{time}] [{level}] [{name}] {message}";
        case FormatType::HUMAN_READABLE:
        default:
            return settings_.include_source ? "[{time}] [{level}] [{name}:{function}:{line}] {message}"
                                            : "[{time}] [{level}] {message}";
    }
}

// The given values become custom fields of the clone, so they win over the global context and over
// a record's own values. This formatter is left unchanged.
StructuredFormatter StructuredFormatter::clone_with_context(const ojson& values) const {
    Settings s = settings_;
    if (values.is_object())
        for (auto it = values.begin(); it != values.end(); ++it) s.custom_fields[it.key()] = it.value();
    StructuredFormatter copy(s);
    // The clone gets the context as it is now; values added to this formatter later do not reach
    // it.
    copy.add_context(get_context());
    return copy;
}

StructuredFormatter& get_default_formatter() {
    // Not deleted, so code that logs during static destruction can still use it. The static
    // initialization runs once even when several threads call first.
    static auto* formatter = new StructuredFormatter();
    return *formatter;
}

void add_global_context(const ojson& values) { get_default_formatter().add_context(values); }
