// The settings file in memory: its values resolved as YAML 1.1 plain
// scalars and written back so that they read back alike, the file loaded,
// checked and saved in place of the old one, and the typed reads of a key.
// Where the file and the resources lie stands in user_config_paths.cpp.
#include "driver/user_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <system_error>

#include "driver/socket_client_text.h"
#include "foundation/text_numbers.h"

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Scalar resolution (YAML 1.1 plain scalars, as the settings file has always
// been read).

namespace {

// The types an untagged scalar can resolve to. Reading (from_yaml) and writing (emit_value) both
// go through plain_kind, which is what keeps a saved value's type the same after a reload.
enum class PlainKind { Null, Bool, Int, Float, Text };

bool is_one_of(const std::string& s, std::initializer_list<const char*> words) {
    for (const char* w : words) {
        if (s == w) return true;
    }
    return false;
}

// An empty optional means "not a truth word", which differs from a contained false. plain_kind
// tests for presence, so "no" is still a Bool.
std::optional<bool> plain_bool(const std::string& s) {
    if (is_one_of(s, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})) return true;
    if (is_one_of(s, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"})) return false;
    return std::nullopt;
}

bool plain_null(const std::string& s) { return is_one_of(s, {"", "~", "null", "Null", "NULL"}); }

// The patterns see the text with its underscores, the parser sees it without: "1_000" gives 1000.
// A leading zero fails the decimal pattern and lands in octal, so "010" is 8, while "08" matches
// nothing and stays text.
std::optional<std::int64_t> plain_int(const std::string& s) {
    static const std::regex dec("[-+]?(0|[1-9][0-9_]*)");
    static const std::regex hex("[-+]?0x[0-9a-fA-F_]+");
    static const std::regex oct("[-+]?0o?[0-7_]+");
    // The YAML forms are told apart here; their digits are read as every
    // whole number is.
    std::string t;
    for (char c : s) {
        if (c != '_') t.push_back(c);
    }
    if (std::regex_match(s, dec)) return parse_whole_number(t, 10);
    if (std::regex_match(s, hex)) return parse_whole_number(t, 16);
    if (!std::regex_match(s, oct)) return std::nullopt;
    // Octal: the sign, then the digits after "0o" or "0".
    const std::size_t sign = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    // For "-0o17" the sign takes one character and "0o" two, leaving "17", which is read as -17 in
    // base 8, or -15. "0_" leaves no digits once the underscore is gone and therefore counts as 0.
    std::string digits = t.substr(sign + (t.size() > sign + 1 && t[sign + 1] == 'o' ? 2 : 1));
    if (digits.empty()) digits = "0";
    return parse_whole_number(t.substr(0, sign) + digits, 8);
}

// A float needs a point or an exponent: "1e3" and "1_0.5" qualify, while "12" gives nothing and is
// left to plain_int.
std::optional<double> plain_float(const std::string& s) {
    static const std::regex fl("[-+]?([0-9][0-9_]*)?\\.[0-9_]*([eE][-+]?[0-9]+)?|[-+]?[0-9][0-9_]*[eE][-+]?[0-9]+");
    if (is_one_of(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) return HUGE_VAL;
    if (is_one_of(s, {"-.inf", "-.Inf", "-.INF"})) return -HUGE_VAL;
    if (is_one_of(s, {".nan", ".NaN", ".NAN"})) return std::nan("");
    // A lone point has to be refused by hand, because the digits on both sides of it are optional
    // in the pattern.
    if (s == "." || !std::regex_match(s, fl)) return std::nullopt;
    std::string t;
    for (char c : s) {
        if (c != '_') t.push_back(c);
    }
    return parse_floating_number(t);
}

// A text that has the form of a number but that the parser turns down falls through to Text, so
// from_yaml can dereference the matching parser's result for the other kinds.
PlainKind plain_kind(const std::string& s) {
    if (plain_null(s)) return PlainKind::Null;
    if (plain_bool(s)) return PlainKind::Bool;
    if (plain_int(s)) return PlainKind::Int;
    if (plain_float(s)) return PlainKind::Float;
    return PlainKind::Text;
}

std::string format_double(double d) {
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
    char buf[64];
    // Without a precision, to_chars writes the shortest digits that give the same double back,
    // which fits well within the buffer.
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string out(buf, ec == std::errc() ? p : buf);
    // 3.0 comes out as "3", which would read back as an Int; the added ".0" keeps it a Float.
    // "1e+22" already has its exponent and is left alone.
    if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
    return out;
}

bool has_non_ascii(const std::string& s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    }
    return false;
}

void emit_value(YAML::Emitter& out, const ConfigValue& v) {
    const auto& st = v.storage();
    if (std::holds_alternative<std::monostate>(st)) {
        out << YAML::Null;
    } else if (const bool* b = std::get_if<bool>(&st)) {
        out << (*b ? "true" : "false");
    } else if (const auto* i = std::get_if<std::int64_t>(&st)) {
        out << *i;
    } else if (const auto* d = std::get_if<double>(&st)) {
        out << format_double(*d);
    } else if (const auto* s = std::get_if<std::string>(&st)) {
        // Text that would read back as another type, or that holds
        // characters outside ASCII, is written double-quoted (escaped).
        if (plain_kind(*s) != PlainKind::Text || has_non_ascii(*s)) {
            // The text "010" shows why: unquoted, it would come back as the number 8.
            out << YAML::DoubleQuoted << *s;
        } else {
            out << *s;
        }
    } else {
        out << std::get<YAML::Node>(st);
    }
}

// Keys follow the same quoting rule as text values, so a key such as 12 or on stays text for a
// reader that resolves types. section_from_yaml takes keys as strings either way.
void emit_section(YAML::Emitter& out, const ConfigSection& section) {
    out << YAML::BeginMap;
    for (const auto& [key, value] : section) {
        out << YAML::Key;
        if (plain_kind(key) != PlainKind::Text || has_non_ascii(key)) {
            out << YAML::DoubleQuoted << key;
        } else {
            out << key;
        }
        out << YAML::Value;
        emit_value(out, value);
    }
    out << YAML::EndMap;
}

// A section that is present but null, such as a bare "comm:", becomes an empty section. A key that
// cannot be converted to a string throws a YAML exception, as does a value that contradicts its
// tag; nothing has been stored by then.
ConfigSection section_from_yaml(const YAML::Node& node, const char* name) {
    if (node.IsNull()) return {};
    if (!node.IsMap()) throw ConfigError(std::string("section ") + name + " is not a mapping");
    ConfigSection section;
    for (const auto& kv : node) {
        section[kv.first.as<std::string>()] = ConfigValue::from_yaml(kv.second);
    }
    return section;
}

// Walks the whole tree, mapping keys included, and throws at the first tag outside the list, with
// its place in the document. It runs before any value is converted, so one foreign tag refuses the
// entire file. The parser itself gives "?" to plain scalars and "!" to quoted ones.
void check_plain_data(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    static const char* allowed[] = {"",
                                    "?",
                                    "!",
                                    "tag:yaml.org,2002:str",
                                    "tag:yaml.org,2002:int",
                                    "tag:yaml.org,2002:float",
                                    "tag:yaml.org,2002:bool",
                                    "tag:yaml.org,2002:null",
                                    "tag:yaml.org,2002:map",
                                    "tag:yaml.org,2002:seq"};
    bool ok = false;
    for (const char* a : allowed) ok = ok || tag == a;
    if (!ok) throw YAML::Exception(node.Mark(), "tag " + tag + " is not allowed in the settings file");
    if (node.IsMap()) {
        for (const auto& kv : node) {
            check_plain_data(kv.first);
            check_plain_data(kv.second);
        }
    } else if (node.IsSequence()) {
        for (const auto& item : node) check_plain_data(item);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// ConfigValue

ConfigValue ConfigValue::from_yaml(const YAML::Node& node) {
    if (!node.IsDefined() || node.IsNull()) {
        // A quoted empty text is text, not null.
        if (node.IsDefined() && node.Tag() == "!") return ConfigValue(std::string());
        return ConfigValue();
    }
    if (!node.IsScalar()) {
        ConfigValue v;
        // A YAML node is a handle to shared data. The clone cuts the value loose from the loaded
        // document, so changes to one do not show in the other.
        v.v_ = YAML::Clone(node);
        return v;
    }
    const std::string& tag = node.Tag();
    const std::string& s = node.Scalar();
    // Quotes decide the type here: '12' arrives with the tag "!" and stays text, while a bare 12
    // goes on to plain_kind and becomes a whole number.
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return ConfigValue(s);
    // An explicit tag is binding: content that does not fit it throws instead of falling back to
    // text. Under load_from_yaml that abandons the load with both sections unchanged.
    if (tag == "tag:yaml.org,2002:int") {
        if (auto i = plain_int(s)) return ConfigValue(*i);
        throw YAML::Exception(node.Mark(), "invalid int: " + s);
    }
    if (tag == "tag:yaml.org,2002:float") {
        if (auto d = plain_float(s)) return ConfigValue(*d);
        // plain_float turns down a number without point or exponent, so a value tagged as float
        // and written "3" is read as a whole number and widened to 3.0.
        if (auto i = plain_int(s)) return ConfigValue(static_cast<double>(*i));
        throw YAML::Exception(node.Mark(), "invalid float: " + s);
    }
    if (tag == "tag:yaml.org,2002:bool") {
        if (auto b = plain_bool(s)) return ConfigValue(*b);
        throw YAML::Exception(node.Mark(), "invalid bool: " + s);
    }
    if (tag == "tag:yaml.org,2002:null") return ConfigValue();
    switch (plain_kind(s)) {
        case PlainKind::Null: return ConfigValue();
        case PlainKind::Bool: return ConfigValue(*plain_bool(s));
        case PlainKind::Int: return ConfigValue(*plain_int(s));
        case PlainKind::Float: return ConfigValue(*plain_float(s));
        case PlainKind::Text: break;
    }
    return ConfigValue(s);
}

// Truth values count as 1 and 0 in both modes. With allow_text, decimal text is parsed and a
// finite double loses its fraction, so 3.9 gives 3 and -3.9 gives -3. Without it even 3.0 throws.
// Null and structures throw in both modes.
std::int64_t ConfigValue::to_int(bool allow_text) const {
    if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
    if (const bool* b = std::get_if<bool>(&v_)) return *b ? 1 : 0;
    if (allow_text) {
        if (const auto* s = std::get_if<std::string>(&v_)) {
            if (const auto out = parse_whole_number(*s, 10)) return *out;
            throw std::invalid_argument("invalid literal for a whole number: '" + *s + "'");
        }
        if (const auto* d = std::get_if<double>(&v_)) {
            if (std::isfinite(*d)) return static_cast<std::int64_t>(*d);
        }
    }
    throw std::invalid_argument("not a whole number: " + describe());
}

bool ConfigValue::to_bool() const {
    if (const bool* b = std::get_if<bool>(&v_)) return *b;
    throw std::invalid_argument("not a truth value: " + describe());
}

// The reference points into this value: it must not outlive the value or be kept across an
// assignment to it. get_text returns a copy because its value is a local.
const std::string& ConfigValue::to_text() const {
    if (const auto* s = std::get_if<std::string>(&v_)) return *s;
    throw std::invalid_argument("not a text: " + describe());
}

// Made for messages, not for saving: text has no quotes here, so the text "12" and the number 12
// look alike. Structures are written in flow style, and operator== relies on that form.
std::string ConfigValue::describe() const {
    if (std::holds_alternative<std::monostate>(v_)) return "None";
    if (const bool* b = std::get_if<bool>(&v_)) return *b ? "true" : "false";
    if (const auto* i = std::get_if<std::int64_t>(&v_)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&v_)) return format_double(*d);
    if (const auto* s = std::get_if<std::string>(&v_)) return *s;
    YAML::Emitter out;
    out << YAML::Flow << std::get<YAML::Node>(v_);
    return out.c_str();
}

// Types must match first, so 1, 1.0 and true all differ. Structures are compared by their written
// form, because comparing nodes directly tests whether they are the same node; the order of keys
// therefore matters. Two NaNs count as equal, so an unchanged setting does not look changed.
bool ConfigValue::operator==(const ConfigValue& other) const {
    if (v_.index() != other.v_.index()) return false;
    if (is_structure()) return describe() == other.describe();
    if (const auto* d = std::get_if<double>(&v_)) {
        const double e = std::get<double>(other.v_);
        return *d == e || (std::isnan(*d) && std::isnan(e));
    }
    return v_ == other.v_;
}

// ---------------------------------------------------------------------------
// UserConfig

UserConfig::UserConfig(LoggerPtr logger, std::string file_path)
    : logger_(std::move(logger)), file_path_(std::move(file_path)) {}

// Failures are logged and not thrown, and the sections in memory stay as they were. A caller that
// needs to know whether the load worked has to look at the content afterwards.
void UserConfig::load_from_file() {
    if (file_path_.empty()) return;
    std::string text;
    try {
        const fs::path path = get_resource_path(file_path_);
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            throw std::runtime_error("[Errno " + std::to_string(errno) + "] " + std::strerror(errno) + ": '" +
                                     path.string() + "'");
        }
        std::ostringstream ss;
        ss << in.rdbuf();
        // An empty file passes this test, since the failure flag is then set on ss and not on in.
        // It is refused later, because an empty document is not a mapping.
        if (in.bad()) throw std::runtime_error("cannot read '" + path.string() + "'");
        text = ss.str();
        if (!client_text::is_valid_utf8(text)) {
            throw std::runtime_error("'" + path.string() + "' is not valid UTF-8 text");
        }
    } catch (const std::exception& e) {
        if (logger_) logger_->error(std::string("failed loading config file: ") + e.what());
        return;
    }
    // Kept outside the try block: load_from_yaml reports its own errors.
    load_from_yaml(text);
}

// Parsing and the tag check cover the whole document before anything is taken from it. Exceptions
// derived from std::exception end in the log here, whereas load_from_dict lets them reach a direct
// caller.
void UserConfig::load_from_yaml(const std::string& text) {
    YAML::Node doc;
    try {
        doc = YAML::Load(text);
        check_plain_data(doc);
    } catch (const YAML::Exception& e) {
        if (logger_) logger_->error(std::string("YAML format error: ") + e.what());
        return;
    }
    try {
        if (!doc.IsMap()) throw ConfigError("the settings document is not a mapping");
        load_from_dict(doc);
    } catch (const YAML::Exception& e) {
        if (logger_) logger_->error(std::string("YAML format error: ") + e.what());
    } catch (const std::exception& e) {
        if (logger_) logger_->error(std::string("failed loading config file: ") + e.what());
    }
}

void UserConfig::load_from_dict(const YAML::Node& mapping) {
    if (!mapping.IsMap()) throw ConfigError("the settings document is not a mapping");
    // Both sections are converted before the lock is taken and before either is stored, so a bad
    // "user" section also leaves comm_ untouched. A section missing from the mapping keeps its
    // current content; one that is present replaces the old one whole, without merging.
    std::optional<ConfigSection> comm;
    std::optional<ConfigSection> user;
    if (const YAML::Node c = mapping["comm"]; c.IsDefined()) comm = section_from_yaml(c, "comm");
    if (const YAML::Node u = mapping["user"]; u.IsDefined()) user = section_from_yaml(u, "user");
    std::lock_guard lock(mutex_);
    if (comm) comm_ = std::move(*comm);
    if (user) user_ = std::move(*user);
}

// Merges key by key: given keys are added or overwritten, the others stay. An unknown section, or
// "user" while there is none, is ignored silently, where get would throw. The change stays in
// memory until save_to_file is called.
void UserConfig::update(const std::string& section, const ConfigSection& values) {
    std::lock_guard lock(mutex_);
    ConfigSection* target = nullptr;
    if (section == "comm") {
        target = &comm_;
    } else if (section == "user" && user_) {
        target = &*user_;
    }
    if (!target) return;
    for (const auto& [k, v] : values) (*target)[k] = v;
}

std::string UserConfig::to_yaml() const {
    // Held until the text is complete, so both sections come from the same moment. The emit
    // helpers do not lock, and must not call back into methods that do.
    std::lock_guard lock(mutex_);
    YAML::Emitter out;
    out.SetOutputCharset(YAML::EscapeNonAscii);
    out.SetIndent(2);
    out << YAML::Block << YAML::BeginMap;
    out << YAML::Key << "comm" << YAML::Value;
    emit_section(out, comm_);
    if (user_) {
        out << YAML::Key << "user" << YAML::Value;
        emit_section(out, *user_);
    }
    out << YAML::EndMap;
    // The emitter records an error instead of throwing it. Without this check save_to_file could
    // replace a good file with a broken text.
    if (!out.good()) throw std::runtime_error("cannot write settings: " + out.GetLastError());
    return std::string(out.c_str()) + "\n";
}

namespace {

// Reads errno when called, so it must directly follow the failed system call; another call in
// between could change the reported cause.
std::system_error errno_error(const std::string& what, const fs::path& path) {
    return std::system_error(errno, std::generic_category(), what + " '" + path.string() + "'");
}

// A write may take less than it was given: if 4 of 10 bytes go out, the next turn offers the
// remaining 6. An interrupted call is repeated with done unchanged.
void write_all(int fd, const std::string& data, const fs::path& path) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw errno_error("cannot write", path);
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

// The new text goes to a temporary file that is then renamed over the old one, so a reader finds
// either the old settings or the new ones, never half a file. Unlike loading, failures are thrown
// to the caller.
void UserConfig::save_to_file() const {
    if (file_path_.empty()) return;
    // Built before the disk is touched, so a failure here leaves the old file alone. The lock is
    // released again on return, and the slow file work runs without it.
    const std::string text = to_yaml();
    const fs::path path = get_resource_path(file_path_);
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    fs::create_directories(folder);

    static std::atomic<unsigned> counter{0};
    // The temporary file lies in the target's folder because rename cannot cross file systems.
    // Process id and counter keep simultaneous saves apart: process 42 first writes
    // ".name.tmp-42-0" for a file called "name".
    const fs::path tmp = folder / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(counter.fetch_add(1)));
    // O_EXCL refuses a name that already exists. The throw below stands outside the try block, so
    // a file this call did not create is not removed.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw errno_error("cannot create", tmp);
    try {
        write_all(fd, text, tmp);
        // The content has to reach the disk before the rename, or a crash could leave the real
        // name on an incomplete file.
        if (::fsync(fd) != 0) throw errno_error("cannot flush", tmp);
        if (::close(fd) != 0) {
            throw errno_error("cannot close", tmp);
        }
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // The error is captured before unlink runs, since unlink may overwrite errno.
        const auto err = errno_error("cannot replace", path);
        ::unlink(tmp.c_str());
        throw err;
    }
    // Make the rename itself durable.
    const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // By now the new file is in place, so a folder that cannot be opened or flushed does not make
    // the save fail.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// Returns a copy made under the lock, so the caller can walk through it without holding mutex_.
ConfigSection UserConfig::comm() const {
    std::lock_guard lock(mutex_);
    return comm_;
}

// An empty optional means there is no user section, which is different from one without keys.
std::optional<ConfigSection> UserConfig::user() const {
    std::lock_guard lock(mutex_);
    return user_;
}

bool UserConfig::has_user() const {
    std::lock_guard lock(mutex_);
    return user_.has_value();
}

// There are no defaults: a missing section and a missing key both throw ConfigError, and the typed
// getters below pass that on.
ConfigValue UserConfig::get(const std::string& section, const std::string& key) const {
    std::lock_guard lock(mutex_);
    const ConfigSection* s = nullptr;
    if (section == "comm") {
        s = &comm_;
    } else if (section == "user" && user_) {
        s = &*user_;
    }
    if (!s) throw ConfigError("settings have no '" + section + "' section");
    const auto it = s->find(key);
    if (it == s->end()) throw ConfigError("settings section '" + section + "' has no key '" + key + "'");
    return it->second;
}

std::int64_t UserConfig::get_int(const std::string& section, const std::string& key, bool allow_text) const {
    const ConfigValue v = get(section, key);
    // to_int alone would turn true into 1; this test makes that an error in strict mode. With
    // allow_text, true gives 1 and the text "42" gives 42, and a failed conversion is rethrown
    // with the key's name.
    if (!allow_text && !v.is_int()) {
        throw ConfigError("settings key '" + section + "." + key + "' must be a whole number, not '" + v.describe() +
                          "'");
    }
    try {
        return v.to_int(allow_text);
    } catch (const std::invalid_argument& e) {
        throw ConfigError("settings key '" + section + "." + key + "': " + e.what());
    }
}

std::string UserConfig::get_text(const std::string& section, const std::string& key) const {
    const ConfigValue v = get(section, key);
    // Nothing is converted: a bare 12 in the file is a number and is refused, so it needs quotes
    // there to be read as text.
    if (!v.is_string()) {
        throw ConfigError("settings key '" + section + "." + key + "' must be text, not '" + v.describe() + "'");
    }
    return v.to_text();
}

bool UserConfig::get_bool(const std::string& section, const std::string& key) const {
    const ConfigValue v = get(section, key);
    // A bare yes or on passes, having become a truth value at load; the number 1 and a quoted
    // "true" do not.
    if (!v.is_bool()) {
        throw ConfigError("settings key '" + section + "." + key + "' must be true or false, not '" + v.describe() +
                          "'");
    }
    return v.to_bool();
}
