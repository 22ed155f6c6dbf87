// Line formats of the logging stack.
//
// `LoggerFormatter` formats the standard logger's console and file lines.
// `StructuredFormatter` renders a record as a human-readable line, a JSON
// object or structured text, merging a global context into every record.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/log_record.h"

// "[YYYY-mm-dd HH:MM:SS] [LEVEL] - message"
class LoggerFormatter {
public:
    explicit LoggerFormatter(bool include_source = true) : include_source_(include_source) {}
    std::string format(const LogRecord& record) const;
    bool include_source() const { return include_source_; }

private:
    bool include_source_;  // kept for callers; the line is the same either way
};

enum class FormatType { HUMAN_READABLE, JSON, STRUCTURED_TEXT };
// "human", "json", "structured"
std::string format_type_name(FormatType type);

struct StructuredLogRecord {
    std::string timestamp;
    std::string level;
    std::string message;
    std::string module;
    std::string function;
    int line_number = 0;
    std::uint64_t thread_id = 0;
    int process_id = 0;
    std::string logger_name;
    nlohmann::ordered_json context = nlohmann::ordered_json::object();
    nlohmann::ordered_json structured_data = nlohmann::ordered_json::object();
    std::optional<nlohmann::ordered_json> exception;  // type, value, traceback
    std::string file_path;
    std::string stack_info;
};

class StructuredFormatter {
public:
    struct Settings {
        FormatType format_type = FormatType::HUMAN_READABLE;
        bool include_source = true;
        bool include_context = true;
        nlohmann::ordered_json custom_fields = nlohmann::ordered_json::object();
        std::string date_format = "%Y-%m-%d %H:%M:%S";
    };

    StructuredFormatter() : StructuredFormatter(Settings{}) {}
    explicit StructuredFormatter(Settings settings);
    StructuredFormatter(const StructuredFormatter& other);
    StructuredFormatter& operator=(const StructuredFormatter&) = delete;

    void add_context(const nlohmann::ordered_json& values);
    nlohmann::ordered_json get_context() const;

    StructuredLogRecord build_record(const LogRecord& record) const;
    std::string render(const StructuredLogRecord& record) const;
    std::string format_record(const LogRecord& record) const { return render(build_record(record)); }
    // The matching line pattern for the logging platform, in fmt style over
    // the fields {time}, {level}, {name}, {function}, {line}, {message}.
    std::string platform_format() const;

    StructuredFormatter clone_with_context(const nlohmann::ordered_json& values) const;

    const Settings& settings() const { return settings_; }

private:
    Settings settings_;
    mutable std::mutex lock_;
    nlohmann::ordered_json context_ = nlohmann::ordered_json::object();
};

// The process-wide formatter and its context.
StructuredFormatter& get_default_formatter();
void add_global_context(const nlohmann::ordered_json& values);
