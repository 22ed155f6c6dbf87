// The HMI's settings file, user_params.yaml, held in memory.
//
// Two sections: `comm` (connection to the hub) and `user` (behaviour of this
// HMI). Values keep the types the YAML file gives them (whole numbers, text,
// truth values); readers convert at use. There are no built-in defaults: a
// key the file lacks is an error for whoever reads it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include <yaml-cpp/yaml.h>

#include "foundation/logger.h"

// One value of a settings section: empty, truth value, whole number,
// floating number, text, or any other YAML structure kept as it is.
class ConfigValue {
public:
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, YAML::Node>;

    ConfigValue() = default;
    ConfigValue(bool v) : v_(v) {}
    ConfigValue(int v) : v_(static_cast<std::int64_t>(v)) {}
    ConfigValue(std::int64_t v) : v_(v) {}
    ConfigValue(double v) : v_(v) {}
    ConfigValue(std::string v) : v_(std::move(v)) {}
    ConfigValue(const char* v) : v_(std::string(v)) {}

    // A YAML node: scalars are resolved to their type, other nodes kept.
    static ConfigValue from_yaml(const YAML::Node& node);

    bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
    bool is_bool() const { return std::holds_alternative<bool>(v_); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
    bool is_double() const { return std::holds_alternative<double>(v_); }
    bool is_string() const { return std::holds_alternative<std::string>(v_); }
    bool is_structure() const { return std::holds_alternative<YAML::Node>(v_); }

    // Whole number; with allow_text a decimal text converts too.
    // Throws std::invalid_argument for any other value.
    std::int64_t to_int(bool allow_text = false) const;
    // Truth value; throws std::invalid_argument for anything else.
    bool to_bool() const;
    // Text; throws std::invalid_argument for anything that is not text.
    const std::string& to_text() const;
    // Printable form for messages ("50000", "true", "COM3").
    std::string describe() const;

    const Storage& storage() const { return v_; }
    bool operator==(const ConfigValue& other) const;

private:
    Storage v_;
};

using ConfigSection = std::map<std::string, ConfigValue>;  // sorted by key

// Raised when a section or key that a reader needs is missing or has the
// wrong kind of value.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class UserConfig {
public:
    UserConfig(LoggerPtr logger, std::string file_path);

    // Reads the file (when a path is set). Failures are logged and ignored:
    // the sections keep what they held.
    void load_from_file();
    // Parses YAML text (plain data only) and takes its sections.
    void load_from_yaml(const std::string& text);
    // Takes `comm` and/or `user` from a mapping; each replaces its section whole.
    void load_from_dict(const YAML::Node& mapping);

    // Shallow merge of `values` into the named section ("comm" or "user").
    // A section the object does not have (such as `user` before any load)
    // is left alone without a message. Kept in memory until the next save.
    void update(const std::string& section, const ConfigSection& values);

    // Writes both sections, sorted, block style, non-ASCII escaped, to the
    // file. The file is written beside its final place and then renamed over
    // it, so a crash never leaves a half-written file. Throws on failure.
    void save_to_file() const;

    // The YAML document save_to_file writes.
    std::string to_yaml() const;

    // Section copies; `user` is empty when there is none.
    ConfigSection comm() const;
    std::optional<ConfigSection> user() const;
    bool has_user() const;

    // A key's value; throws ConfigError when the section or the key is missing.
    ConfigValue get(const std::string& section, const std::string& key) const;
    std::int64_t get_int(const std::string& section, const std::string& key, bool allow_text = false) const;
    std::string get_text(const std::string& section, const std::string& key) const;
    bool get_bool(const std::string& section, const std::string& key) const;

    const std::string& file_path() const { return file_path_; }
    LoggerPtr logger() const { return logger_; }

private:
    LoggerPtr logger_;
    std::string file_path_;
    mutable std::recursive_mutex mutex_;
    ConfigSection comm_;
    std::optional<ConfigSection> user_;
};

// The settings file's path joined with the resource base: the program's
// resource folder when installed, the working directory otherwise. An
// absolute path passes through unchanged.
std::filesystem::path get_resource_path(const std::filesystem::path& path);
// Where the program keeps its resources when installed (empty otherwise).
std::filesystem::path installed_resource_dir();
// $XDG_CONFIG_HOME/kelo-hand-hmi, or ~/.config/kelo-hand-hmi.
std::filesystem::path get_user_config_dir();
std::filesystem::path get_user_config_path(const std::filesystem::path& path);

// The `user` key that switches the HMI's window on (true) or runs the
// start-up exchange only (false).
inline constexpr const char* kWindowSwitchKey = "window_enabled";
