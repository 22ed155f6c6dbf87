/*
 * Turns the XML text of a device description into dictionary entries in a single forward pass,
 * without an XML library. The loader reads the file and passes its text to a Reader, which keeps a
 * stack of open elements and gathers character data as it goes. When an element closes, its text
 * goes into the current item or object, and the end of a DataType or Object appends the finished
 * entries. Elements of unknown type give no entry, while broken markup or bad numbers throw with a
 * line number, to which the loader adds the path.
 */
#include "simhand/od_file.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace simhand {

namespace {

// Holds the raw text of one SubItem; nothing is converted until its DataType closes.
struct Item {
    std::string sub_idx, name, type, access, default_data;
};

struct Object {
    std::string index, name, type, access, default_data;
};

// Keeps only a view of the text, so the caller's string must outlive run(). Serves for one run,
// since run() moves the entries out.
class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    std::vector<Entry> run() {
        while (pos_ < s_.size()) {
            if (s_[pos_] == '<') {
                tag();
            } else {
                const std::size_t lt = s_.find('<', pos_);
                text_ += decode(s_.substr(pos_, lt == std::string_view::npos ? std::string_view::npos : lt - pos_));
                pos_ = lt == std::string_view::npos ? s_.size() : lt;
            }
        }
        // Elements left open at the end of the text mean a cut-off file, which is refused rather
        // than half loaded.
        if (!stack_.empty()) fail("element <" + stack_.back() + "> is not closed");
        return std::move(entries_);
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        std::size_t line = 1;
        // Counts the newlines before the current position, which may already lie past the element
        // at fault.
        for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) line += s_[i] == '\n';
        throw std::runtime_error("line " + std::to_string(line) + ": " + what);
    }

    void skip_past(std::string_view end) {
        const std::size_t e = s_.find(end, pos_);
        if (e == std::string_view::npos) fail("unterminated markup");
        pos_ = e + end.size();
    }

    void tag() {
        // The order of these tests matters: comments and CDATA also begin with "<!", and the
        // general case would end them at their first ">".
        if (s_.compare(pos_, 4, "<!--") == 0) return skip_past("-->");
        if (s_.compare(pos_, 2, "<?") == 0) return skip_past("?>");
        if (s_.compare(pos_, 9, "<![CDATA[") == 0) {
            const std::size_t b = pos_ + 9;
            skip_past("]]>");
            // skip_past() leaves pos_ just after "]]>", so three characters come off the end. The
            // content joins the text as it is, without entity decoding.
            text_ += std::string(s_.substr(b, pos_ - 3 - b));
            return;
        }
        if (s_.compare(pos_, 2, "<!") == 0) return skip_past(">");
        const std::size_t gt = s_.find('>', pos_);
        if (gt == std::string_view::npos) fail("unterminated tag");
        std::string_view body = s_.substr(pos_ + 1, gt - pos_ - 1);
        pos_ = gt + 1;
        const bool closing = !body.empty() && body.front() == '/';
        const bool empty = !body.empty() && body.back() == '/';
        if (closing) body.remove_prefix(1);
        if (empty) body.remove_suffix(1);
        const std::size_t name_end = body.find_first_of(" \t\r\n");
        // The name ends at the first white space, so attributes are ignored.
        const std::string name(body.substr(0, name_end));
        if (name.empty()) fail("tag without a name");
        if (closing) {
            if (stack_.empty() || stack_.back() != name) fail("unexpected </" + name + ">");
            // end() looks at the stack to find the element's parent, so the pop has to come after
            // it.
            end(name);
            stack_.pop_back();
        } else {
            stack_.push_back(name);
            start(name);
            // An element such as <Access/> has no closing tag, so it is opened and closed here and
            // yields empty text.
            if (empty) {
                end(name);
                stack_.pop_back();
            }
        }
    }

    bool inside(std::string_view name) const {
        for (const auto& s : stack_) {
            if (s == name) return true;
        }
        return false;
    }

    // Clears text left over from the parent, and resets the record being filled so that values
    // from the previous one cannot carry over.
    void start(const std::string& name) {
        text_.clear();
        if (name == "DataType") {
            dt_name_.clear();
            items_.clear();
        } else if (name == "SubItem") {
            item_ = Item{};
        } else if (name == "Object") {
            object_ = Object{};
        }
    }

    void end(const std::string& name) {
        const std::string text = trim(text_);
        text_.clear();
        const std::string parent = stack_.size() >= 2 ? stack_[stack_.size() - 2] : std::string();
        // Tested first, because a SubItem's Name or Type must not reach the enclosing type or
        // object. SubItems outside a DataType are read but not kept.
        if (inside("SubItem")) {
            if (name == "SubIdx")
                item_.sub_idx = text;
            else if (name == "Name")
                item_.name = text;
            else if (name == "Type")
                item_.type = text;
            else if (name == "DefaultData")
                item_.default_data = text;
            else if (name == "Access")
                item_.access = text;
            else if (name == "SubItem" && inside("DataType"))
                items_.push_back(item_);
            return;
        }
        if (inside("Object")) {
            // Index, Name and Type count only as direct children of Object; the same names deeper
            // down belong to something else. DefaultData is taken at any depth.
            if (parent == "Object" && name == "Index")
                object_.index = text;
            else if (parent == "Object" && name == "Name")
                object_.name = text;
            else if (parent == "Object" && name == "Type")
                object_.type = text;
            else if (name == "DefaultData")
                object_.default_data = text;
            else if (name == "Access" && parent == "Flags")
                object_.access = text;
            else if (name == "Object")
                add_object();
            return;
        }
        if (inside("DataType")) {
            if (parent == "DataType" && name == "Name")
                dt_name_ = text;
            else if (name == "DataType")
                add_data_type();
        }
    }

    // The index is in the type's name: "DT1018" gives 0x1018, and each of its items becomes one
    // subindex of it.
    void add_data_type() {
        if (dt_name_.size() < 3 || dt_name_.compare(0, 2, "DT") != 0) return;
        const auto index = number(dt_name_.substr(2), 16);
        if (!index || *index > 0xFFFF) return;  // array or enum types: not modelled
        for (const auto& item : items_) {
            const auto sub = number(item.sub_idx, 10);
            if (!sub || *sub > 0xFF) fail("bad SubIdx '" + item.sub_idx + "' in " + dt_name_);
            add(static_cast<std::uint16_t>(*index), static_cast<std::uint8_t>(*sub), item.type, item.name, item.access,
                item.default_data);
        }
    }

    void add_object() {
        // Indices are written like "#x2000"; objects with any other form are passed over, but bad
        // digits after the prefix are an error.
        if (object_.index.compare(0, 2, "#x") != 0) return;
        const auto index = number(object_.index.substr(2), 16);
        if (!index || *index > 0xFFFF) fail("bad object index '" + object_.index + "'");
        add(static_cast<std::uint16_t>(*index), 0, object_.type, object_.name, object_.access, object_.default_data);
    }

    void add(std::uint16_t index, std::uint8_t sub, const std::string& file_type, const std::string& name,
             const std::string& access, const std::string& default_data) {
        const auto type = description_type(file_type);
        // Also drops objects whose type is a DT structure, since that name is not in the type
        // table; their entries come from the DataType itself.
        if (!type) return;
        Entry e;
        e.index = index;
        e.subindex = sub;
        e.type = *type;
        e.name = name;
        // Missing access text means both readable and writable.
        e.readable = access.empty() || access.find('r') != std::string::npos;
        e.writable = access.empty() || access.find('w') != std::string::npos;
        e.value = default_value(default_data, e.size(), name);
        entries_.push_back(std::move(e));
    }

    // DefaultData: the value's bytes as hex digit pairs, little-endian.
    std::uint64_t default_value(const std::string& hex, std::size_t size, const std::string& name) const {
        if (hex.empty()) return 0;
        // Half a byte or more bytes than the type holds is an error. Fewer are fine: the missing
        // upper bytes stay zero.
        if (hex.size() % 2 != 0 || hex.size() > 2 * size) fail("bad DefaultData '" + hex + "' of " + name);
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            const auto byte = number(hex.substr(i, 2), 16);
            if (!byte) fail("bad DefaultData '" + hex + "' of " + name);
            // The first pair is the lowest byte: "E803" gives 0xE8 + (0x03 << 8) = 0x3E8, or 1000.
            v |= *byte << (8 * (i / 2));
        }
        return v;
    }

    static std::optional<std::uint64_t> number(const std::string& text, int base) {
        // Sixteen digits fit in 64 bits in base 16 as in base 10, so the sum below cannot
        // overflow.
        if (text.empty() || text.size() > 16) return std::nullopt;
        std::uint64_t v = 0;
        for (char c : text) {
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return std::nullopt;
            if (d >= base) return std::nullopt;
            v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        }
        return v;
    }

    static std::string trim(const std::string& s) {
        const auto b = s.find_first_not_of(" \t\r\n");
        if (b == std::string::npos) return {};
        return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
    }

    static std::string decode(std::string_view raw) {
        std::string out;
        out.reserve(raw.size());
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '&') {
                out.push_back(raw[i]);
                continue;
            }
            static const std::pair<std::string_view, char> entities[] = {
                {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
            bool matched = false;
            for (const auto& [entity, c] : entities) {
                if (raw.compare(i, entity.size(), entity) == 0) {
                    out.push_back(c);
                    // One less than the entity's length, because the loop adds the last step.
                    // Decoded output is not scanned again, so "&amp;lt;" becomes "&lt;".
                    i += entity.size() - 1;
                    matched = true;
                    break;
                }
            }
            // An unknown entity stays as written: the "&" is kept and the rest follows as plain
            // text.
            if (!matched) out.push_back('&');
        }
        return out;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    std::vector<std::string> stack_;
    std::string text_;
    std::string dt_name_;
    std::vector<Item> items_;
    Item item_;
    Object object_;
    std::vector<Entry> entries_;
};

}  // namespace

std::optional<Data_Type> description_type(std::string_view t) {
    static const std::map<std::string_view, Data_Type> types{
        {"USINT", Data_Type::UINT8}, {"SINT", Data_Type::INT8},    {"UINT", Data_Type::UINT16},
        {"INT", Data_Type::INT16},   {"UDINT", Data_Type::UINT32}, {"DINT", Data_Type::INT32},
        {"REAL", Data_Type::FLOAT},  {"BOOL", Data_Type::BOOL},    {"ULINT", Data_Type::UINT64},
        {"LINT", Data_Type::INT64},  {"LREAL", Data_Type::DOUBLE},
    };
    auto it = types.find(t);
    if (it == types.end()) return std::nullopt;
    return it->second;
}

std::vector<Entry> parse_device_description(std::string_view xml) { return Reader(xml).run(); }

std::vector<Entry> load_device_description(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open device description " + path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    try {
        // The temporary string lives until this call has returned, which is as long as the Reader
        // needs it.
        return parse_device_description(text.str());
    } catch (const std::runtime_error& e) {
        throw std::runtime_error("device description " + path + ", " + e.what());
    }
}

}  // namespace simhand
