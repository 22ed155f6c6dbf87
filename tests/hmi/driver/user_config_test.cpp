// The settings file: loading, section replacement, updates, the sorted and
// escaped save, atomic replacement and the failure lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "driver/user_config.h"
#include "fake_hub.h"

using namespace hmi_test;
namespace fs = std::filesystem;

namespace {

// GoogleTest builds a new fixture for each test, so the folder, the log records and the settings
// file of one test do not reach the next.
struct UserConfigTest : ::testing::Test {
    TempDir dir;
    std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
    // Built from dir, so dir has to stay declared above it: members are initialised in the order
    // of their declaration.
    fs::path file = dir.path() / "user_params.yaml";

    // The returned object keeps the path of the file just written. A test can therefore rewrite
    // the file and load again, or save over it.
    std::shared_ptr<UserConfig> loaded(const std::string& text) {
        write_file(file, text);
        auto cfg = std::make_shared<UserConfig>(log, file.string());
        cfg->load_from_file();
        return cfg;
    }
};

// The file is there and filled, yet the sections stay empty until load_from_file() is called.
TEST_F(UserConfigTest, ConstructionReadsNothing) {
    write_file(file, settings_yaml({}));
    UserConfig cfg(log, file.string());
    EXPECT_TRUE(cfg.comm().empty());
    EXPECT_FALSE(cfg.has_user());
}

// The YAML spelling decides the type: a bare 50000 is an integer, a quoted '51000' stays text, and
// a key with nothing after it is present with a null value.
TEST_F(UserConfigTest, ValuesKeepTheirYamlTypes) {
    auto cfg = loaded(
        "comm:\n  ctrl_port: 50000\n  sdo_remote_port: '51000'\n  ratio: 1.5\n  local_host: 127.0.0.1\n"
        "user:\n  debug_mode: false\n  device_name: hand 1\n  empty:\n  quoted_true: 'true'\n");
    EXPECT_TRUE(cfg->get("comm", "ctrl_port").is_int());
    EXPECT_EQ(cfg->get_int("comm", "ctrl_port"), 50000);
    EXPECT_TRUE(cfg->get("comm", "sdo_remote_port").is_string());
    EXPECT_THROW(cfg->get_int("comm", "sdo_remote_port"), ConfigError);  // used as it stands
    EXPECT_EQ(cfg->get_int("comm", "sdo_remote_port", true), 51000);     // converted at use
    EXPECT_TRUE(cfg->get("comm", "ratio").is_double());
    EXPECT_EQ(cfg->get_text("comm", "local_host"), "127.0.0.1");
    EXPECT_FALSE(cfg->get_bool("user", "debug_mode"));
    EXPECT_EQ(cfg->get_text("user", "device_name"), "hand 1");
    EXPECT_TRUE(cfg->get("user", "empty").is_null());
    EXPECT_TRUE(cfg->get("user", "quoted_true").is_string());
}

// An absent section and an absent key inside a present section end in the same exception, so a
// reader has one failure to handle.
TEST_F(UserConfigTest, MissingSectionOrKeyFailsTheReader) {
    auto cfg = loaded("comm:\n  ctrl_port: 50000\n");
    EXPECT_FALSE(cfg->has_user());
    EXPECT_THROW(cfg->get("user", "device_name"), ConfigError);
    EXPECT_THROW(cfg->get("comm", "remote_host"), ConfigError);
}

TEST_F(UserConfigTest, SectionsAreReplacedWholeAndMissingOnesKept) {
    auto cfg = loaded("comm:\n  a: 1\n  b: 2\nuser:\n  device_name: one\n");
    write_file(file, "comm:\n  c: 3\n");
    cfg->load_from_file();
    // One key left shows that a and b went away with the old section; a merge would have given
    // three.
    EXPECT_EQ(cfg->comm().size(), 1u);
    EXPECT_EQ(cfg->get_int("comm", "c"), 3);
    // The second text has no user section, so the value from the first load remains.
    EXPECT_EQ(cfg->get_text("user", "device_name"), "one");
}

TEST_F(UserConfigTest, UpdateMergesOneSectionShallowly) {
    auto cfg = loaded("comm:\n  a: 1\n  b: 2\nuser:\n  device_name: one\n");
    // Key b is overwritten, z is added, and a, which the update does not name, keeps its 1.
    cfg->update("comm", {{"b", ConfigValue(20)}, {"z", ConfigValue("new")}});
    EXPECT_EQ(cfg->get_int("comm", "a"), 1);
    EXPECT_EQ(cfg->get_int("comm", "b"), 20);
    EXPECT_EQ(cfg->get_text("comm", "z"), "new");
    cfg->update("nonsense", {{"x", ConfigValue(1)}});  // ignored without a message
    EXPECT_TRUE(log->records().empty());
}

TEST_F(UserConfigTest, UpdateOfAbsentUserSectionChangesNothing) {
    UserConfig cfg(log, "");
    // Nothing was loaded, so there is no user section to merge into, and the update does not
    // create one.
    cfg.update("user", {{"device_name", ConfigValue("x")}});
    EXPECT_FALSE(cfg.has_user());
    EXPECT_TRUE(log->records().empty());
}

TEST_F(UserConfigTest, SaveWritesSortedBlockStyleAndRoundTrips) {
    auto cfg = loaded(settings_yaml({}));
    cfg->update("user", {{"device_name", ConfigValue("Hand \xE6\x89\x8B")}});  // "手"
    // Written without quotes, these digits would come back as an integer on the next load.
    cfg->update("comm", {{"sdo_remote_port", ConfigValue("51007")}});
    cfg->save_to_file();
    const std::string text = read_file(file);
    // comm before user, keys sorted, comments gone, non-ASCII escaped,
    // text that looks like a number stays text.
    EXPECT_EQ(text.find("comm:"), 0u);
    EXPECT_LT(text.find("ctrl_port"), text.find("local_host"));
    EXPECT_LT(text.find("local_host"), text.find("pdo_local_port"));
    EXPECT_LT(text.find("comm:"), text.find("user:"));
    EXPECT_LT(text.find("debug_mode"), text.find("window_enabled"));
    EXPECT_EQ(text.find("hand-written"), std::string::npos);
    EXPECT_NE(text.find("\"Hand \\u624b\""), std::string::npos) << text;
    EXPECT_NE(text.find("sdo_remote_port: \"51007\""), std::string::npos) << text;
    EXPECT_EQ(text.find('{'), std::string::npos) << "block style expected:\n" << text;
    // The unsigned type matters: where char is signed, a byte of 0x80 or more would be negative
    // and pass the comparison.
    for (unsigned char c : text) EXPECT_LT(c, 0x80);

    // A second object reads the file from the start, so equal sections prove that the saved text
    // alone carries the values and their types.
    UserConfig again(log, file.string());
    again.load_from_file();
    EXPECT_EQ(again.comm(), cfg->comm());
    EXPECT_EQ(*again.user(), *cfg->user());
    EXPECT_EQ(again.get_text("user", "device_name"), "Hand \xE6\x89\x8B");
}

TEST_F(UserConfigTest, SaveCreatesTheFolderAndLeavesNoTemporaryFile) {
    const fs::path nested = dir.path() / "a" / "b" / "user_params.yaml";
    UserConfig cfg(log, nested.string());
    // Filled from text rather than from disk, so the folders a and b do not exist before the save.
    cfg.load_from_yaml(settings_yaml({}));
    cfg.save_to_file();
    ASSERT_TRUE(fs::exists(nested));
    int files = 0;
    // Any temporary file beside the final one would raise the count above 1.
    for (const auto& e : fs::directory_iterator(nested.parent_path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1);
}

TEST_F(UserConfigTest, SaveReplacesTheFileByRenaming) {
    auto cfg = loaded(settings_yaml({}));
    // The inode number identifies the file behind the name. Writing in place would keep it, while
    // a rename brings in another file with its own number.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    cfg->save_to_file();
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // A new file took the old one's place whole; the old one was never
    // written in place.
    EXPECT_NE(before.st_ino, after.st_ino);
}

// Two saves fail at different steps: one at the final rename, the other earlier, because its
// folder would have to lie beneath a regular file. Neither may touch the good file or leave
// anything beside it.
TEST_F(UserConfigTest, FailedSaveThrowsAndKeepsTheOldFile) {
    auto cfg = loaded(settings_yaml({}));
    const std::string before = read_file(file);
    // The final name is taken by a folder: the rename fails.
    UserConfig blocked(log, (dir.path() / "taken").string());
    blocked.load_from_yaml(settings_yaml({}));
    // A rename cannot put a regular file over a folder, and the inner folder also keeps this one
    // from being empty.
    fs::create_directories(dir.path() / "taken" / "inner");
    EXPECT_ANY_THROW(blocked.save_to_file());
    // A folder that cannot be made.
    UserConfig no_folder(log, (file / "sub" / "user_params.yaml").string());
    no_folder.load_from_yaml(settings_yaml({}));
    EXPECT_ANY_THROW(no_folder.save_to_file());
    EXPECT_EQ(read_file(file), before);
    // The two expected entries are user_params.yaml and taken. The iterator does not descend, so
    // inner is not counted.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 2) << "no temporary file left behind";
}

// An empty path turns both calls into silent no-ops, unlike the path of a missing file, which logs
// an error.
TEST_F(UserConfigTest, EmptyPathReadsAndWritesNothing) {
    UserConfig cfg(log, "");
    cfg.load_from_file();
    cfg.save_to_file();
    EXPECT_TRUE(cfg.comm().empty());
    EXPECT_TRUE(log->records().empty());
}

TEST_F(UserConfigTest, ReadFailuresAreLoggedAndIgnored) {
    auto cfg = loaded(settings_yaml({}));
    // A copy of the good settings, against which the state after each failed load is compared.
    const auto comm = cfg->comm();
    struct Case {
        const char* name;
        std::string text;
        const char* prefix;
    };
    // The prefix separates two kinds of failure: text the YAML parser refuses, including the
    // object tag, and content that is empty, undecodable or not a mapping.
    const Case cases[] = {
        {"empty file", "", "failed loading config file: "},
        {"not a mapping", "- a\n- b\n", "failed loading config file: "},
        {"not UTF-8", "comm:\n  a: \xFF\xFE\n", "failed loading config file: "},
        {"bad YAML", "comm: [1, 2\n", "YAML format error: "},
        {"object tag", "comm: !!python/object:os.system {}\n", "YAML format error: "},
    };
    for (const auto& c : cases) {
        // Without this, errors of earlier cases would be counted in the check for exactly one.
        log->clear();
        write_file(file, c.text);
        cfg->load_from_file();
        const auto errors = log->messages(LogLevel::Error);
        // Ends the test here if there is no message, since the next line reads errors[0].
        ASSERT_EQ(errors.size(), 1u) << c.name;
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for the prefix.
        EXPECT_EQ(errors[0].rfind(c.prefix, 0), 0u) << c.name << ": " << errors[0];
        EXPECT_EQ(cfg->comm(), comm) << c.name;
    }
    log->clear();
    // A missing file is treated like an unreadable one: a single error and no exception.
    fs::remove(file);
    cfg->load_from_file();
    EXPECT_EQ(log->messages(LogLevel::Error).size(), 1u);
}

TEST(UserConfigPaths, ResourceAndUserConfigPaths) {
    // An absolute path comes back unchanged; the relative one below is made absolute.
    EXPECT_EQ(get_resource_path("/abs/user_params.yaml"), fs::path("/abs/user_params.yaml"));
    EXPECT_TRUE(get_resource_path("x.yaml").is_absolute());
    ::setenv("XDG_CONFIG_HOME", "/tmp/xdg", 1);
    EXPECT_EQ(get_user_config_dir(), fs::path("/tmp/xdg/kelo-hand-hmi"));
    // Just the file name of the request is kept; the folders a/b are dropped.
    EXPECT_EQ(get_user_config_path("a/b/user_params.yaml"), fs::path("/tmp/xdg/kelo-hand-hmi/user_params.yaml"));
    ::unsetenv("XDG_CONFIG_HOME");
    // Without the variable the parent folder depends on the machine, so the last component alone
    // is compared.
    EXPECT_EQ(get_user_config_dir().filename(), "kelo-hand-hmi");
}

// The control port the shipped hub settings give.
int shipped_hub_control_port() {
    const std::string ini = read_file(fs::path(KELO_SOURCE_DIR) / "hub" / "kelohub_cfg.ini");
    const auto section = ini.find("[control_service]");
    if (section == std::string::npos) return 50000;  // the hub's default
    // The search starts at the section header, so a port key of an earlier section is passed over.
    const auto key = ini.find("port", section);
    const auto eq = ini.find('=', key);
    // stoi skips leading blanks and stops at the first character that is not a digit, so "port =
    // 50000" followed by more lines gives 50000.
    return std::stoi(ini.substr(eq + 1));
}

TEST(UserConfigShipped, ShippedSettingsWorkWithTheShippedHub) {
    UserConfig cfg(nullptr, std::string(KELO_SOURCE_DIR) + "/config/user_params.yaml");
    cfg.load_from_file();
    for (const char* k : {"local_host", "remote_host"}) EXPECT_EQ(cfg.get_text("comm", k), "127.0.0.1");
    // Read without the conversion flag, so a quoted number in the shipped file would fail here.
    for (const char* k : {"ctrl_port", "sdo_remote_port", "sdo_local_port", "pdo_remote_port", "pdo_local_port",
                          "rpdo_id_csp", "tpdo_id_csp"}) {
        EXPECT_NO_THROW(cfg.get_int("comm", k)) << k;
    }
    // Client and hub settings live in separate files; this ties the two port values together.
    EXPECT_EQ(cfg.get_int("comm", "ctrl_port"), shipped_hub_control_port());
    EXPECT_NO_THROW(cfg.get_text("user", "device_name"));
    EXPECT_NO_THROW(cfg.get_text("user", "device_port"));
    for (const char* k : {kWindowSwitchKey, "tcp_echo", "sdo_echo", "pdo_echo", "udp_echo", "first_qt", "debug_mode"}) {
        EXPECT_NO_THROW(cfg.get_bool("user", k)) << k;
    }
}

}  // namespace
