/*
 * Keeps the HMI's texts per language and fills templates with them. The constructor splits the
 * built-in table into two languages and hands them to register_language(), which later additions
 * also go through. Look-ups read the current language under a shared lock, while registering and
 * switching take the same mutex exclusively, so no reader meets a half-merged language. A key
 * missing from the current language is not searched for in another one.
 */
#include "foundation/language_formatter.h"

#include <array>
#include <mutex>
#include <stdexcept>

#ifndef KELO_OTA_TOOL_URL
#define KELO_OTA_TOOL_URL ""
#endif

const std::vector<LanguageTableRow>& builtin_language_table() {
    static const std::vector<LanguageTableRow> table = {
#include "foundation/language_table.inc"
    };
    return table;
}

std::string ota_tool_address() { return KELO_OTA_TOOL_URL; }

// Without an address, "See manual, OTA tool: " loses the label and then the comma and blank before
// it, leaving "See manual". A label counts only at the very end of the text and must match byte
// for byte.
std::string with_ota_tool_address(const std::string& text, const std::string& address) {
    if (!address.empty()) return text + address;
    static constexpr std::array<std::string_view, 2> labels = {"OTA升级工具地址：", "OTA tool: "};
    std::string out = text;
    for (std::string_view label : labels) {
        if (out.size() >= label.size() && out.compare(out.size() - label.size(), label.size(), label) == 0) {
            out.resize(out.size() - label.size());
            break;
        }
    }
    // The separator before the label goes with it.
    while (!out.empty() && (out.back() == ' ' || out.back() == ',')) out.pop_back();
    return out;
}

LanguageFormatter::LanguageFormatter() {
    Texts zh, en;
    const auto& table = builtin_language_table();
    zh.reserve(table.size());
    en.reserve(table.size());
    const std::string ota_address = ota_tool_address();
    for (const auto& row : table) {
        // This row is completed while loading, so get_text() can return it like any other text.
        if (std::string_view(row.key) == "firmware_to_old_info") {
            zh.emplace_back(row.key, with_ota_tool_address(row.zh_CN, ota_address));
            en.emplace_back(row.key, with_ota_tool_address(row.en_US, ota_address));
            continue;
        }
        zh.emplace_back(row.key, row.zh_CN);
        en.emplace_back(row.key, row.en_US);
    }
    // The order of these two calls is the order that get_supported_languages() reports.
    register_language("zh_CN", zh);
    register_language("en_US", en);
}

std::string LanguageFormatter::get_text(std::string_view key) const {
    std::shared_lock lock(mutex_);
    auto lang = languages_.find(current_language_);
    if (lang != languages_.end()) {
        auto it = lang->second.find(key);
        if (it != lang->second.end()) return it->second;
    }
    return std::string(key);
}

void LanguageFormatter::set_language(const std::string& language_code) {
    std::unique_lock lock(mutex_);
    // Checked before the assignment, so a refused code leaves the current language as it was.
    if (languages_.find(language_code) == languages_.end())
        throw std::invalid_argument("Unsupported language: " + language_code);
    current_language_ = language_code;
}

std::string LanguageFormatter::get_current_language() const {
    std::shared_lock lock(mutex_);
    return current_language_;
}

void LanguageFormatter::register_language(const std::string& language_code, const Texts& texts) {
    std::unique_lock lock(mutex_);
    auto [it, inserted] = languages_.try_emplace(language_code);
    // Only a new code is appended, so registering a language again merges its texts without
    // listing it twice.
    if (inserted) order_.push_back(language_code);
    for (const auto& [key, text] : texts) it->second.insert_or_assign(key, text);
}

std::vector<std::string> LanguageFormatter::get_supported_languages() const {
    std::shared_lock lock(mutex_);
    return order_;
}

void LanguageFormatter::add_custom_field(const std::string& language_code, const std::string& key,
                                         const std::string& text) {
    // The mutex must not be held here, since register_language() locks it itself. An unknown code
    // creates a language with just this one key.
    register_language(language_code, {{key, text}});
}

std::size_t LanguageFormatter::key_count(const std::string& language_code) const {
    std::shared_lock lock(mutex_);
    auto it = languages_.find(language_code);
    return it == languages_.end() ? 0 : it->second.size();
}

std::string LanguageFormatter::format_message(std::string_view template_text,
                                              const std::map<std::string, std::string>& values) const {
    // One pass per kind of placeholder: first the language's keys, then the values.
    auto replace_all = [](std::string_view in, auto&& lookup) {
        std::string out;
        std::size_t i = 0;
        while (i < in.size()) {
            auto open = in.find('{', i);
            // A brace without its partner ends the loop, and the rest of the text is copied
            // unchanged after it.
            if (open == std::string_view::npos) break;
            auto close = in.find('}', open + 1);
            if (close == std::string_view::npos) break;
            out.append(in.substr(i, open - i));
            std::string_view name = in.substr(open + 1, close - open - 1);
            if (const std::string* text = lookup(name)) {
                out += *text;
            } else {
                // An unknown name keeps its braces, so a "{port}" that is no language key survives
                // the first pass and can be filled from the values in the second.
                out.append(in.substr(open, close - open + 1));
            }
            // Inserted text is not scanned again within the same pass. The second pass does scan
            // what the first one inserted, so a language text may itself contain "{name}" for a
            // value.
            i = close + 1;
        }
        out.append(in.substr(std::min(i, in.size())));
        return out;
    };
    std::string first;
    {
        // Held for the whole first pass because the look-up returns pointers into the map. The
        // second pass reads only local text and the caller's values, so it needs no lock.
        std::shared_lock lock(mutex_);
        auto lang = languages_.find(current_language_);
        first = replace_all(template_text, [&](std::string_view name) -> const std::string* {
            if (lang == languages_.end() || name.empty()) return nullptr;
            auto it = lang->second.find(name);
            return it == lang->second.end() ? nullptr : &it->second;
        });
    }
    return replace_all(first, [&](std::string_view name) -> const std::string* {
        auto it = values.find(std::string(name));
        return it == values.end() ? nullptr : &it->second;
    });
}
