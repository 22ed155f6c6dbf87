#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>
#include <string_view>

#include "foundation/language_formatter.h"

namespace {

struct GivenText {
    const char* key;
    const char* zh;
    const char* en;
};

const GivenText kGiven[] = {
#include "given_texts.inc"
};

}  // namespace

// Each of the table's 475 keys, once, gives its own row's text in each
// language.
TEST(LanguageFormatter, EveryRowsKeyGivesItsTextInBothLanguages) {
    const auto& table = builtin_language_table();
    ASSERT_EQ(table.size(), 475u);
    std::set<std::string> keys;
    LanguageFormatter f;
    for (const auto& row : table) {
        EXPECT_TRUE(keys.insert(row.key).second) << "key twice: " << row.key;
        EXPECT_STRNE(row.zh_CN, "") << row.key;
        EXPECT_STRNE(row.en_US, "") << row.key;
    }
    for (const char* language : {"zh_CN", "en_US"}) {
        f.set_language(language);
        for (const auto& row : table) {
            std::string text = language == std::string("zh_CN") ? row.zh_CN : row.en_US;
            // The one text that ends with the build's tool address (its own
            // test is below).
            if (row.key == std::string("firmware_to_old_info")) text = with_ota_tool_address(text, ota_tool_address());
            EXPECT_EQ(f.get_text(row.key), text) << language << " " << row.key;
        }
    }
    EXPECT_EQ(f.key_count("zh_CN"), 475u);
    EXPECT_EQ(f.key_count("en_US"), 475u);
    EXPECT_EQ(f.get_supported_languages(), (std::vector<std::string>{"zh_CN", "en_US"}));
}

// A key the program looks up that the table lacks shows the user the key
// itself: every key named in the HMI's sources by a text look-up
// (language_text, language_string, get_text with a literal key, or with a
// choice of two literal keys; a refusal's text filled with values, `filled`
// with its key first), or by a widget table's row field that names a
// key (`.text_key = "..."`, `.tooltip_key = "..."`), is a row.
TEST(LanguageFormatter, EveryKeyTheProgramLooksUpIsInTheTable) {
    std::set<std::string> table_keys;
    for (const auto& row : builtin_language_table()) table_keys.insert(row.key);
    std::map<std::string, std::string> named;  // key -> where it was first seen
    // A whole name at `at`: not the end of a longer one.
    const auto starts_a_name = [](const std::string& line, std::size_t at) {
        return at == 0 || !(std::isalnum(static_cast<unsigned char>(line[at - 1])) || line[at - 1] == '_');
    };
    const auto look_ups_in = [&](const std::string& line, const std::string& where) {
        for (const std::string_view call : {"language_text(", "language_string(", "get_text(", "filled("}) {
            for (auto at = line.find(call); at != std::string::npos; at = line.find(call, at + 1)) {
                if (!starts_a_name(line, at)) continue;
                // The call's argument, up to its closing parenthesis.
                const auto from = at + call.size();
                std::size_t close = from;
                for (int depth = 1; close < line.size(); ++close) {
                    if (line[close] == '"') close = line.find('"', close + 1);
                    if (close == std::string::npos) break;
                    if (line[close] == '(') ++depth;
                    if (line[close] == ')' && --depth == 0) break;
                }
                if (close == std::string::npos || close >= line.size()) continue;
                const std::string args = line.substr(from, close - from);
                static const std::regex one_key(R"re(^"([^"]*)"$)re");
                static const std::regex two_keys(R"re(^[^"]*\?\s*"([^"]*)"\s*:\s*"([^"]*)"$)re");
                std::smatch m;
                // A text filled with values names its key first.
                static const std::regex key_then_values(R"re(^"([^"]*)"\s*,.*$)re");
                if (std::regex_match(args, m, one_key) ||
                    (call == "filled(" && std::regex_match(args, m, key_then_values))) {
                    named.emplace(m[1], where);
                } else if (std::regex_match(args, m, two_keys)) {
                    named.emplace(m[1], where);
                    named.emplace(m[2], where);
                }
            }
        }
        static const std::regex row_key(R"re(\.(text_key|tooltip_key)\s*=\s*"([^"]*)")re");
        for (std::sregex_iterator it(line.begin(), line.end(), row_key), end; it != end; ++it)
            named.emplace((*it)[2], where);
    };
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(std::filesystem::path(KELO_SOURCE_DIR) / "hmi")) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
        std::ifstream in(entry.path());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            const auto first = line.find_first_not_of(" \t");
            if (first != std::string::npos && line.compare(first, 2, "//") == 0) continue;  // a comment
            look_ups_in(line, entry.path().filename().string() + ":" + std::to_string(number));
        }
    }
    // The sources name about a hundred keys this way; far fewer means the
    // search missed them.
    EXPECT_GT(named.size(), 80u);
    for (const auto& [key, where] : named) EXPECT_TRUE(table_keys.count(key)) << key << " (" << where << ")";
}

TEST(LanguageFormatter, GivenTextsAreExact) {
    ASSERT_EQ(std::size(kGiven), 110u);
    LanguageFormatter f;
    for (const auto& g : kGiven) {
        f.set_language("zh_CN");
        EXPECT_EQ(f.get_text(g.key), g.zh) << g.key;
        f.set_language("en_US");
        EXPECT_EQ(f.get_text(g.key), g.en) << g.key;
    }
}

TEST(LanguageFormatter, OldFirmwareTextEndsWithTheToolAddressOrBeforeItsLabel) {
    const std::string zh = "请使用OTA升级工具升级SBOARD固件到3.0.0以上,低版本可能会出现通信卡顿问题";
    const std::string en =
        "Please use the OTA upgrade tool to upgrade SBOARD firmware to version 3.0.0 or above. Lower versions may "
        "cause communication lag.";
    const std::string url = "https://ota.example.com/tool";
    struct Case {
        std::string text;
        std::string address;
        std::string expected;
    } cases[] = {
        {zh + ",OTA升级工具地址：", "", zh},
        {zh + ",OTA升级工具地址：", url, zh + ",OTA升级工具地址：" + url},
        {en + " OTA tool: ", "", en},
        {en + " OTA tool: ", url, en + " OTA tool: " + url},
        {"No label here.", "", "No label here."},
    };
    for (const auto& c : cases) EXPECT_EQ(with_ota_tool_address(c.text, c.address), c.expected) << c.text;

    // This build's texts: the table's, with the build's address or none.
    const std::string address = ota_tool_address();
    LanguageFormatter f;
    EXPECT_EQ(f.get_text("firmware_to_old_info"), address.empty() ? zh : zh + ",OTA升级工具地址：" + address);
    f.set_language("en_US");
    EXPECT_EQ(f.get_text("firmware_to_old_info"), address.empty() ? en : en + " OTA tool: " + address);
}

TEST(LanguageFormatter, StartsInChineseAndSwitches) {
    LanguageFormatter f;
    EXPECT_EQ(f.get_current_language(), "zh_CN");
    EXPECT_EQ(f.get_text("connected"), "已连接");
    f.set_language("en_US");
    EXPECT_EQ(f.get_text("connected"), "connect");
    EXPECT_EQ(f.get_text("motor_not_running"), "Motor is not running, please enable the motor first");
    EXPECT_EQ(
        f.get_text("single_instance_warning_info"),
        "Another instance of Kelo Hand HMI is already running.\n\nPlease close the existing instance and try again.");
}

TEST(LanguageFormatter, MissingKeyYieldsTheKey) {
    LanguageFormatter f;
    EXPECT_EQ(f.get_text("no_such_key_anywhere"), "no_such_key_anywhere");
    f.set_language("en_US");
    EXPECT_EQ(f.get_text("no_such_key_anywhere"), "no_such_key_anywhere");
    // A key that only one language has falls back to the key in the other.
    f.add_custom_field("en_US", "only_english", "Only English");
    EXPECT_EQ(f.get_text("only_english"), "Only English");
    f.set_language("zh_CN");
    EXPECT_EQ(f.get_text("only_english"), "only_english");
}

TEST(LanguageFormatter, UnsupportedLanguageIsRefusedAndChangesNothing) {
    LanguageFormatter f;
    f.set_language("en_US");
    try {
        f.set_language("de_DE");
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unsupported language: de_DE");
    }
    EXPECT_EQ(f.get_current_language(), "en_US");
}

TEST(LanguageFormatter, RegisterMergesAndAddsLanguages) {
    LanguageFormatter f;
    f.register_language("en_US", {{"connect", "Link"}, {"brand_new", "New"}});
    f.set_language("en_US");
    EXPECT_EQ(f.get_text("connect"), "Link");
    EXPECT_EQ(f.get_text("brand_new"), "New");
    EXPECT_EQ(f.key_count("en_US"), builtin_language_table().size() + 1);
    f.add_custom_field("fr_FR", "connect", "Connecter");
    EXPECT_EQ(f.get_supported_languages().back(), "fr_FR");
    f.set_language("fr_FR");
    EXPECT_EQ(f.get_text("connect"), "Connecter");
}

TEST(LanguageFormatter, PlaceholdersAndFormatMessage) {
    LanguageFormatter f;
    f.set_language("en_US");
    EXPECT_EQ(f.get_text("select_port"), "Please select port number (1-{}): ");
    EXPECT_EQ(f.format_message("{error}: {detail} ({missing})", {{"detail", "port 3"}}), "Error: port 3 ({missing})");
}
