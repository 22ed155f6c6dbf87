/*
 * Checks how the interface language is derived from a locale reader, and how the process-wide
 * store comes up with that language, its logger and the log cleanup. Most language tests inject a
 * small reader; one sets environment variables and reads them back through the real one. The store
 * test puts its log folder, locale and environment in place first, because the first call for the
 * store builds it from them, and then checks values, replacements and the log file written
 * meanwhile.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "foundation/global_config.h"
#include "foundation/log_cleanup.h"
#include "foundation/logger_selection.h"
#include "test_support.h"

namespace {

// The lambda keeps only the pointer, so the text must outlive the reader. The literals passed here
// do, even in the reader that the store test installs process-wide.
LocaleReader named(const char* name) {
    return [name] { return SystemLocale{std::string(name), std::nullopt}; };
}
LocaleReader lcid(int id) {
    return [id] { return SystemLocale{std::nullopt, id}; };
}

}  // namespace

// Both zh names give zh_CN whatever their region or encoding suffix; the other names fall back to
// en_US.
TEST(SystemLanguage, FromTheLocaleName) {
    EXPECT_EQ(get_system_language(named("zh_TW")), "zh_CN");
    EXPECT_EQ(get_system_language(named("zh_CN.UTF-8")), "zh_CN");
    EXPECT_EQ(get_system_language(named("de_DE")), "en_US");
    EXPECT_EQ(get_system_language(named("en_GB.UTF-8")), "en_US");
}

// The identifier counts when the name is absent: 2052 gives zh_CN, 1041 gives en_US, and a reader
// that finds neither also ends at en_US.
TEST(SystemLanguage, WithoutANameTheWindowsIdentifierDecides) {
    EXPECT_EQ(get_system_language(lcid(2052)), "zh_CN");
    EXPECT_EQ(get_system_language(lcid(1041)), "en_US");
    EXPECT_EQ(get_system_language([] { return SystemLocale{}; }), "en_US");
}

TEST(SystemLanguage, AFailingReaderLogsAndGivesEnglish) {
    RecordingLogger log;
    auto failing = []() -> SystemLocale { throw std::runtime_error("no locale service"); };
    EXPECT_EQ(get_system_language(failing, &log), "en_US");
    EXPECT_TRUE(log.has(LogLevel::Error, "Failed to detect system language: no locale service"));
    EXPECT_EQ(get_default_language(failing, &log), "en_US");
}

TEST(SystemLanguage, ReadsTheEnvironmentOnLinux) {
    // Cleared so that LANG alone decides; a value inherited from the caller's shell could
    // otherwise win.
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    unsetenv("LANGUAGE");
    setenv("LANG", "zh_CN.UTF-8", 1);
    EXPECT_EQ(read_system_locale().name.value_or(""), "zh_CN.UTF-8");
    // "C" names no language, so LANG still decides; a real name in the same variable then takes
    // precedence over LANG.
    setenv("LC_ALL", "C", 1);
    EXPECT_EQ(read_system_locale().name.value_or(""), "zh_CN.UTF-8");
    setenv("LC_ALL", "de_DE", 1);
    EXPECT_EQ(read_system_locale().name.value_or(""), "de_DE");
}

// The store is built once per process: one test sees it whole.
TEST(GlobalConfigStore, BuiltWithConstantsLanguageAndLogging) {
    TempDir dir;
    const auto logs_before = get_logs_directory();
    // The overrides from here on must come before the first global_config() call, since later
    // changes would not reach a store already built.
    set_logs_directory_override(dir.path());
    set_locale_reader(named("zh_TW"));
    // An interval of 0 means no cleanup thread, which the status check and the "interval: 0h" text
    // below rely on.
    setenv("KELOHAND_LOG_CLEANUP_INTERVAL_HOURS", "0", 1);
    unsetenv("KELOHAND_FORCE_STANDARD_LOGGER");
    unsetenv("KELOHAND_LOG_CLEANUP_ENABLED");

    GlobalConfig& store = global_config();
    EXPECT_EQ(&store, &global_config());
    EXPECT_TRUE(GlobalConfig::DESKTOP_VERSION);
    EXPECT_EQ(GlobalConfig::Scope_Channel_Count, 4);
    EXPECT_EQ(GlobalConfig::FINGER_PER_HAND, 5);
    EXPECT_EQ(GlobalConfig::JOINT_PER_FINGER, 4);
    EXPECT_EQ(GlobalConfig::ObjectIndexStartFrom, 8192);
    EXPECT_EQ(GlobalConfig::ObjectIndexEndTo, 21156);
    EXPECT_TRUE(GlobalConfig::background_query_enable);
    EXPECT_FALSE(store.Scope_start());
    EXPECT_EQ(store.default_language(), "zh_CN");
    EXPECT_EQ(store.language_formatter().get_current_language(), "zh_CN");
    EXPECT_EQ(store.language_formatter().get_text("connected"), "已连接");
    EXPECT_TRUE(store.logger_system_initialized());
    EXPECT_TRUE(store.log_cleanup_system_initialized());
    ASSERT_TRUE(store.logger());
    ASSERT_TRUE(store.logger_manager());
    EXPECT_EQ(store.get_ui_log_manager(), nullptr);
    EXPECT_FALSE(get_cleanup_status().scheduled_cleanup_active);

    // The scope window's assignment.
    store.set_Scope_start(true);
    EXPECT_TRUE(store.Scope_start());

    // The log panel's manager once registered, and the facade that replaces the logger.
    test_app();
    // The store is handed a plain pointer to this local, so it is set back to null before the
    // panel goes out of scope.
    RecordingPanel panel;
    store.set_ui_log_manager(&panel);
    EXPECT_EQ(store.get_ui_log_manager(), &panel);
    auto previous = store.logger();
    auto replacement = std::make_shared<RecordingLogger>();
    store.update_global_logger(replacement);
    EXPECT_EQ(store.logger(), replacement);
    EXPECT_NE(previous, replacement);
    store.set_ui_log_manager(nullptr);

    // Records may still be queued in the asynchronous logger; without the flush the file could be
    // read too early.
    store.logger_manager()->flush();
    const std::string text = read_file(store.logger_manager()->file_path());
    EXPECT_NE(text.find("Default logger system initialized successfully"), std::string::npos);
    EXPECT_NE(text.find("Async logger is active and working as default"), std::string::npos);
    EXPECT_NE(text.find("Log cleanup system initialized (max age: 7 days, max size: 100MB, interval: 0h)"),
              std::string::npos);
    EXPECT_NE(text.find("  Scheduled cleanup active: False"), std::string::npos);
    store.logger_manager()->close();
    set_logs_directory_override(logs_before);
}
