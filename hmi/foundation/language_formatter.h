// The texts that the HMI shows, by key, in Simplified Chinese and English.
//
//   global_config().language_formatter().get_text("connect")
//
// A key that the current language lacks yields the key itself. Callers fill
// the "{}" placeholders (`select_port`, `port_select_error_message_2`) and add
// their own punctuation. Safe to use from any thread.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class LanguageFormatter {
public:
    using Texts = std::vector<std::pair<std::string, std::string>>;

    // Registers "zh_CN" and "en_US" from the built-in table; "zh_CN" is current.
    LanguageFormatter();

    std::string get_text(std::string_view key) const;
    // Makes a registered language current; any other code throws
    // std::invalid_argument("Unsupported language: {code}") and changes nothing.
    void set_language(const std::string& language_code);
    std::string get_current_language() const;
    // Adds the language if new and merges the pairs (a present key takes the new text).
    void register_language(const std::string& language_code, const Texts& texts);
    // Registered codes in registration order.
    std::vector<std::string> get_supported_languages() const;
    void add_custom_field(const std::string& language_code, const std::string& key, const std::string& text);
    // Replaces each "{key}" naming a key of the current language by its text,
    // then each remaining "{name}" found in `values` by that value.
    std::string format_message(std::string_view template_text,
                               const std::map<std::string, std::string>& values = {}) const;

    // Number of keys of a language (0 when not registered).
    std::size_t key_count(const std::string& language_code) const;

private:
    mutable std::shared_mutex mutex_;
    std::vector<std::string> order_;
    std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> languages_;
    std::string current_language_ = "zh_CN";
};

// The built-in table: one row per key, in table order.
struct LanguageTableRow {
    const char* key;
    const char* zh_CN;
    const char* en_US;
};
const std::vector<LanguageTableRow>& builtin_language_table();

// The address of the OTA upgrade tool that "firmware_to_old_info" points to:
// a setting of the build (KELO_OTA_TOOL_URL), empty while none is set.
std::string ota_tool_address();
// A table text of "firmware_to_old_info", which ends with the label of the
// tool's address: with an address, the text followed by it; without one, the
// text up to that label, so no label is left without its address.
std::string with_ota_tool_address(const std::string& text, const std::string& address);
