/*
 * Tests the logging stack from single line formats up to the choice of logger for the whole
 * process. Records pass through formatters into a text file, an optional JSON file and the
 * console, so the tests read those outputs back and compare them. Each test gets its own log
 * folder and two temporary files in place of the console streams. Output is normally queued, so a
 * flush must come between logging and reading. Environment variables steer the selection and have
 * to be set before the first global logger is requested.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "foundation/async_logger.h"
#include "foundation/log_formatters.h"
#include "foundation/log_platform.h"
#include "foundation/logger_selection.h"
#include "foundation/standard_logger.h"
#include "test_support.h"

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// 1 March 2025, 08:15:42.123 in UTC; the tests run with TZ=UTC.
std::chrono::system_clock::time_point fixed_time() {
    std::tm tm{};
    // Years in std::tm count from 1900 and months from 0, so 125 and 2 stand for March 2025.
    tm.tm_year = 125;
    tm.tm_mon = 2;
    tm.tm_mday = 1;
    tm.tm_hour = 8;
    tm.tm_min = 15;
    tm.tm_sec = 42;
    // timegm reads the fields as UTC whatever TZ says. It yields whole seconds, so the
    // milliseconds are added afterwards.
    return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(123);
}

// Fills every field that the formatters print with a constant, so that whole lines can be
// compared. The level is a number: 20 for INFO, 30 for WARNING.
LogRecord fixed_record(int level, std::string message) {
    LogRecord r;
    r.time = fixed_time();
    r.level = level;
    r.message = std::move(message);
    r.module = "hub_client";
    r.function = "SocketClient::start_tcp";
    r.file_path = "/src/hmi/driver/hub_client.cpp";
    r.line = 42;
    r.thread_id = 7;
    r.process_id = 99;
    return r;
}

// Returns everything written to the stream since it was created, not just what is new. The flush
// brings buffered output into the file before the rewind, and reading ends at the end of the file,
// so later writes are appended.
std::string read_stream(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    // Appends exactly the number of bytes read, so a short last block and embedded zero bytes come
    // through correctly.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    return out;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // Moves on by one character after each match, so overlapping matches count: "aa" is found
    // twice in "aaa".
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
}

class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        // Clears a value inherited from the shell or left by another test, which would otherwise
        // force the standard logger on tests that expect the asynchronous one.
        unsetenv("KELOHAND_FORCE_STANDARD_LOGGER");
        logs_before = get_logs_directory();
        set_logs_directory_override(dir.path());
        out = std::tmpfile();
        err = std::tmpfile();
    }
    void TearDown() override {
        // The logging stack is reset before the streams are closed and the folder is restored, so
        // no global logger is left writing to either.
        reset_logging_stack_for_tests();
        set_logs_directory_override(logs_before);
        std::fclose(out);
        std::fclose(err);
    }
    // Options for an adapter that writes into this test's folder and prints to the two temporary
    // files. Colour is switched off explicitly so that printed text can be searched without escape
    // codes.
    AsyncLoggerOptions options() {
        AsyncLoggerOptions o;
        o.logs_directory = dir.path();
        o.streams = {out, err};
        o.console_colour = false;
        return o;
    }
    TempDir dir;
    std::filesystem::path logs_before;  // the program's own logs folder
    std::FILE* out = nullptr;
    std::FILE* err = nullptr;
};

}  // namespace

TEST_F(LoggingTest, LineFormatsWithAFixedClock) {
    const LogRecord r = fixed_record(30, "port COM3 lost");
    // The text format pads the level to eight characters, so WARNING gets one extra blank before
    // the bar. The bracketed format on the next check drops both the milliseconds and the call
    // site.
    EXPECT_EQ(format_text_log_line(r),
              "2025-03-01 08:15:42.123 | WARNING  | hub_client:SocketClient::start_tcp:42 | port COM3 lost");
    EXPECT_EQ(LoggerFormatter().format(r), "[2025-03-01 08:15:42] [WARNING] - port COM3 lost");
    EXPECT_EQ(format_console_log_line(r),
              "\033[32m2025-03-01 08:15:42.123\033[0m | \033[33mWARNING \033[0m | "
              "\033[36mhub_client:SocketClient::start_tcp:42\033[0m | \033[33mport COM3 lost\033[0m");

    LogRecord j = fixed_record(20, "连接 ok");
    j.extra = {{"name", "Kelo-Hand-HMI"}, {"log_target", "operation"}};
    const ojson line = ojson::parse(format_json_log_line(j));
    // The JSON line holds the message twice: "text" is the rendered form with a newline, while
    // record.message is the bare text.
    EXPECT_EQ(line["text"], "连接 ok\n");
    EXPECT_EQ(line["record"]["message"], "连接 ok");
    EXPECT_EQ(line["record"]["level"]["name"], "INFO");
    EXPECT_EQ(line["record"]["level"]["no"], 20);
    EXPECT_EQ(line["record"]["function"], "SocketClient::start_tcp");
    EXPECT_EQ(line["record"]["line"], 42);
    EXPECT_EQ(line["record"]["extra"]["log_target"], "operation");
    // The time keeps six decimals and a UTC offset, so 123 milliseconds appear as .123000.
    EXPECT_EQ(line["record"]["time"]["repr"], "2025-03-01T08:15:42.123000+00:00");
    EXPECT_EQ(line["record"]["process"]["id"], 99);
    EXPECT_TRUE(line["record"]["exception"].is_null());
    // Non-ASCII text is kept as it is.
    EXPECT_NE(format_json_log_line(j).find("连接"), std::string::npos);
}

TEST_F(LoggingTest, StructuredFormatterRenderings) {
    StructuredFormatter human;
    // Context set on the formatter comes before the record's own extras in the output, hence
    // sdk_version ahead of user.
    human.add_context({{"sdk_version", "1.5.1"}});
    LogRecord r = fixed_record(20, "ready");
    r.time -= std::chrono::milliseconds(123);
    // A key that starts with an underscore is internal and must stay out of the human text, the
    // structured text and the JSON context.
    r.extra = {{"_hidden", 1}, {"user", "op"}};
    EXPECT_EQ(
        human.format_record(r),
        "[2025-03-01 08:15:42] [INFO] [hub_client:SocketClient::start_tcp:42] ready | sdk_version=1.5.1, user=op");

    StructuredFormatter::Settings s;
    s.format_type = FormatType::STRUCTURED_TEXT;
    // A new formatter without added context, so the line carries user=op alone. Unlike the human
    // format, this one also prints the module in brackets of its own.
    StructuredFormatter text(s);
    r.exception = "std::runtime_error: boom";
    EXPECT_EQ(text.format_record(r),
              "[2025-03-01 08:15:42] [INFO] [hub_client] [hub_client:SocketClient::start_tcp:42] ready | user=op | "
              "EXCEPTION: std::runtime_error: boom");

    s.format_type = FormatType::JSON;
    StructuredFormatter json(s);
    const ojson j = ojson::parse(json.format_record(r));
    EXPECT_EQ(j["message"], "ready");
    EXPECT_EQ(j["context"]["user"], "op");
    EXPECT_FALSE(j["context"].contains("_hidden"));
    // The type ends at the colon followed by a blank. Splitting at the first colon would cut
    // std::runtime_error down to "std".
    EXPECT_EQ(j["exception"]["type"], "std::runtime_error");
    EXPECT_EQ(json.platform_format(), "{message}");

    // The clone takes over the context of its source, while the new values land in its
    // custom_fields setting. Both places are checked.
    StructuredFormatter clone = human.clone_with_context({{"session", 3}});
    EXPECT_EQ(clone.settings().custom_fields["session"], 3);
    EXPECT_EQ(clone.get_context()["sdk_version"], "1.5.1");
}

TEST_F(LoggingTest, PlatformLoggerWritesBothFilesWithExtras) {
    AsyncLoggerAdapter adapter("KeloHandAsync", "DEBUG", AsyncConfig{}, true, options());
    // Extras in the JSON file come from three places: this adapter context, the name given to
    // get_logger, and the target and colour passed with the single call.
    adapter.add_context({{"session", "s1"}});
    auto log = adapter.get_logger("Kelo-Hand-HMI");
    log->info("hello", {.log_target = "realtime", .color = "green"});
    log->debug("details");
    // Records are queued, so the files may still be incomplete until this returns.
    adapter.flush();
    const auto text = read_lines(adapter.text_log_path());
    ASSERT_EQ(text.size(), 2u);
    // The module is taken from the calling source file, here this test file without its extension.
    EXPECT_NE(text[0].find(" | INFO     | logging_test:"), std::string::npos) << text[0];
    EXPECT_TRUE(text[0].ends_with(" | hello"));
    const auto json = read_lines(adapter.json_log_path());
    ASSERT_EQ(json.size(), 2u);
    const ojson first = ojson::parse(json[0]);
    EXPECT_EQ(first["record"]["extra"]["name"], "Kelo-Hand-HMI");
    EXPECT_EQ(first["record"]["extra"]["session"], "s1");
    EXPECT_EQ(first["record"]["extra"]["log_target"], "realtime");
    EXPECT_EQ(first["record"]["extra"]["color"], "green");
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix.
    EXPECT_EQ(adapter.text_log_path().filename().string().rfind("kelo_hand_hmi_", 0), 0u);
    EXPECT_EQ(adapter.json_log_path().filename().string().rfind("structured_kelohand_", 0), 0u);
}

// The console carries colour codes only on a terminal (never into a pipe or
// a file) and shows INFO and above unless KELOHAND_CONSOLE_LOG_LEVEL asks
// for more; the files keep every DEBUG line.
TEST_F(LoggingTest, ConsoleIsInfoAndPlainUnlessATerminalOrAsked) {
    struct Case {
        const char* asked;  // KELOHAND_CONSOLE_LOG_LEVEL, or none
        bool debug_on_console;
    };
    int n = 0;
    // Covers an unset variable, a valid name in lower case, and an unknown name, which falls back
    // to INFO instead of failing.
    for (const Case c : {Case{nullptr, false}, Case{"debug", true}, Case{"no-such-level", false}}) {
        if (c.asked)
            setenv(kConsoleLogLevelVariable, c.asked, 1);
        else
            unsetenv(kConsoleLogLevelVariable);
        // A new stream for each case, since text printed by an earlier case would satisfy or spoil
        // the searches below.
        std::FILE* console = std::tmpfile();
        AsyncLoggerOptions o = options();
        o.streams = {console, err};
        // The colour decided by the stream: a file has none.
        o.console_colour.reset();
        o.logs_directory = dir.path() / std::to_string(++n);  // a file of its own
        std::filesystem::create_directories(o.logs_directory);
        AsyncLoggerAdapter adapter("KeloHandAsync", "DEBUG", AsyncConfig{}, false, o);
        auto log = adapter.get_logger("Kelo-Hand-HMI");
        log->debug("connect details");
        log->info("connected");
        adapter.flush();
        const std::string shown = read_stream(console);
        EXPECT_EQ(shown.find('\033'), std::string::npos) << shown;
        EXPECT_NE(shown.find("connected"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("connect details") != std::string::npos, c.debug_on_console) << shown;
        // Both lines are in the file in all three cases, so the variable affects the console
        // alone.
        EXPECT_EQ(read_lines(adapter.text_log_path()).size(), 2u);
        std::fclose(console);
    }
    unsetenv(kConsoleLogLevelVariable);
    EXPECT_EQ(console_log_level(LogLevel::Warning), LogLevel::Warning) << "never below the logger's own level";
}

TEST_F(LoggingTest, SizeLimitStopsAllOutputUntilReconfigured) {
    AsyncConfig config;
    // One megabyte here means 1048576 bytes. At 900 bytes of payload, 1300 messages come to at
    // least 1,170,000, so the limit is reached before the loop runs out.
    config.max_file_size_mb = 1;
    // Without the JSON sink, so that the text file is the one that reaches the limit.
    AsyncLoggerAdapter adapter("KeloHandAsync", "DEBUG", config, false, options());
    auto log = adapter.get_logger();
    const std::string payload(900, 'x');
    for (int i = 0; i < 1300 && !adapter.size_limit_exceeded(); ++i) {
        log->info(payload);
        // Writing happens behind the caller's back, so the flag can lag. A flush every 100
        // messages lets it catch up and end the loop early.
        if (i % 100 == 0) adapter.flush();
    }
    adapter.flush();
    ASSERT_TRUE(adapter.size_limit_exceeded());
    // Sent at a high level on purpose: once the limit is hit even errors are dropped, and the
    // checks below look for this text in both the file and the printed output.
    log->error("after the limit");
    adapter.flush();

    const auto lines = read_lines(adapter.text_log_path());
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with(
        " | WARNING  | SizeLimitedFileHandler | [SIZE_LIMIT] File log file size limit (1.0MB) exceeded. "
        "Discarding new log messages."))
        << lines.back();
    EXPECT_EQ(lines.back().front(), '[');
    // Everything but the warning line fits the limit.
    std::uintmax_t without_warning = fs::file_size(adapter.text_log_path()) - (lines.back().size() + 1);
    // The extra byte subtracted above is the newline of the warning line. What remains must fit
    // the limit, so a message that would cross it is dropped and not written in part.
    EXPECT_LE(without_warning, 1048576u);
    for (const auto& l : lines) EXPECT_EQ(l.find("after the limit"), std::string::npos);

    const std::string printed = read_stream(out);
    // One notice per stream, however many messages were dropped: the file handler reports on the
    // first stream, the console sink on the second.
    EXPECT_EQ(count_of(printed, "WARNING: "), 1u) << printed;
    EXPECT_NE(printed.find("log file size limit (1.0MB) exceeded. Discarding new log messages."), std::string::npos);
    EXPECT_EQ(printed.find("after the limit"), std::string::npos);
    const std::string errors = read_stream(err);
    EXPECT_EQ(count_of(errors, "WARNING: Log file size limit exceeded. Console output stopped."), 1u) << errors;

    // A limit of 0 re-opens the sinks without limits and clears the flag.
    adapter.configure_file_size_limit(0);
    EXPECT_FALSE(adapter.size_limit_exceeded());
    log->info("writing again");
    adapter.flush();
    EXPECT_TRUE(read_lines(adapter.text_log_path()).back().ends_with(" | writing again"));
    EXPECT_THROW(adapter.configure_file_size_limit(-1), std::invalid_argument);
    EXPECT_THROW(set_async_file_size_limit(-2), std::invalid_argument);
}

TEST_F(LoggingTest, SetLevelTakesNamesAndKeepsOnNumbers) {
    AsyncLoggerAdapter adapter("KeloHandAsync", "DEBUG", AsyncConfig{}, true, options());
    // Level names are accepted in any case and read back in capitals, as "info" becoming "INFO"
    // shows.
    adapter.set_level("info");
    EXPECT_EQ(adapter.log_level(), "INFO");
    // 20 is the number of INFO, which is already set, so the name read back is unchanged.
    adapter.set_level(20);
    EXPECT_EQ(adapter.log_level(), "INFO");
    adapter.get_logger()->debug("hidden");
    adapter.get_logger()->info("shown");
    adapter.flush();
    const auto lines = read_lines(adapter.text_log_path());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("shown"));
    // An unknown level name throws here, unlike an unknown name in the console variable, which
    // falls back quietly.
    EXPECT_THROW(adapter.set_level("verbose"), std::invalid_argument);
}

TEST_F(LoggingTest, UnopenableFileGivesOneMessageAndASilentSink) {
    // An ordinary file stands where a folder would be needed, so opening fails whatever rights the
    // test runs with.
    const fs::path blocker = dir.path() / "not_a_folder";
    std::ofstream(blocker) << "x";
    // A failed open does not throw. The handler reports it once and starts out closed, and writes
    // then return 0 bytes.
    SizeLimitedFileHandler sink(blocker / "kelo_hand_hmi_x.log", 1048576, nullptr, {out, err});
    EXPECT_TRUE(sink.closed());
    EXPECT_EQ(sink.write("line\n"), 0u);
    const std::string printed = read_stream(out);
    EXPECT_EQ(count_of(printed, "Error opening file "), 1u) << printed;
    // A limit of 0 is rejected by the handler itself, although the adapter's
    // configure_file_size_limit takes 0 to mean no limit.
    EXPECT_THROW(SizeLimitedFileHandler(dir.path() / "a.log", 0, nullptr), std::invalid_argument);
}

TEST_F(LoggingTest, RotationKeepsTwoBackupsWithDotNumbers) {
    const fs::path file = dir.path() / "kelo_hand_hmi_20250301_081542.log";
    LoggerFormatter formatter;
    RotatingFileHandler handler(file, 300, 2, [formatter](const LogRecord& r) { return formatter.format(r); });
    // Each line takes about 45 bytes, so six fit into 300. Forty records therefore need seven
    // files, of which the newest three remain: the plain name and two backups.
    for (int i = 0; i < 40; ++i) handler.emit_record(fixed_record(20, "line number " + std::to_string(i)));
    handler.close();
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::exists(dir.path() / "kelo_hand_hmi_20250301_081542.log.1"));
    EXPECT_TRUE(fs::exists(dir.path() / "kelo_hand_hmi_20250301_081542.log.2"));
    EXPECT_FALSE(fs::exists(dir.path() / "kelo_hand_hmi_20250301_081542.log.3"));
    for (const char* suffix : {"", ".1", ".2"}) EXPECT_LE(fs::file_size(file.string() + suffix), 300u);
    // The newest records are in the file without a number; higher numbers are older.
    EXPECT_TRUE(read_lines(file).back().ends_with("line number 39"));
}

TEST_F(LoggingTest, ForcedStandardLoggerCarriesTheWholeHmi) {
    // The accepted values are matched without regard to case. Anything else, including "2" and an
    // empty value, leaves the standard logger unforced.
    for (const char* value : {"ON", "true", "Yes", "1"}) {
        setenv("KELOHAND_FORCE_STANDARD_LOGGER", value, 1);
        EXPECT_TRUE(force_standard_logger_requested()) << value;
    }
    for (const char* value : {"2", "off", ""}) {
        setenv("KELOHAND_FORCE_STANDARD_LOGGER", value, 1);
        EXPECT_FALSE(force_standard_logger_requested()) << value;
    }
    // Set before global_logger_manager() is called, because the kind of manager is chosen when it
    // is created. The loop above ended with an empty value, which does not force anything.
    setenv("KELOHAND_FORCE_STANDARD_LOGGER", "ON", 1);
    auto manager = std::dynamic_pointer_cast<LoggerAdapter>(global_logger_manager());
    ASSERT_TRUE(manager);
    // 10485760 bytes is 10 times 1024 times 1024.
    EXPECT_EQ(manager->max_bytes(), 10485760u);
    EXPECT_EQ(manager->backup_count(), 2);
    // The store's initialisation keeps the HMI on the same logger and file.
    LoggerSystemResult system = initialize_async_logger_system();
    ASSERT_TRUE(system.ok);
    EXPECT_EQ(system.logger, global_logger());
    system.logger->info("through the store");
    // With the standard logger forced, the initialisation must not create an asynchronous adapter
    // on the side.
    EXPECT_EQ(get_global_async_adapter(), nullptr);
    const std::string text = read_file(manager->file_path());
    EXPECT_NE(text.find("] [WARNING] - Using standard logger (async disabled or not available)"), std::string::npos);
    EXPECT_NE(text.find("] [INFO] - through the store"), std::string::npos);
    int text_logs = 0, json_logs = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        const std::string name = e.path().filename().string();
        if (name.ends_with(".json")) ++json_logs;
        if (name.ends_with(".log")) ++text_logs;
    }
    // One text file and no JSON file show that both ways of reaching the logger ended in the same
    // place.
    EXPECT_EQ(text_logs, 1);
    EXPECT_EQ(json_logs, 0);
}

TEST_F(LoggingTest, DefaultSelectionUsesTheAsynchronousLogger) {
    // Asking for information must not create a logger, so this comes before the first call that
    // does. It also relies on the reset after each test.
    EXPECT_EQ(get_logger_info()["logger_type"], "not_initialized");
    EXPECT_EQ(get_logger_info()["async_enabled"], false);
    auto bridge = std::dynamic_pointer_cast<AsyncLoggerBridge>(global_logger_manager());
    ASSERT_TRUE(bridge);
    EXPECT_TRUE(bridge->is_using_async());
    LoggerSystemResult system = initialize_async_logger_system();
    ASSERT_TRUE(system.ok);
    EXPECT_EQ(get_logger_info()["logger_type"], "async");
    system.logger->warning("from the store");
    // The asynchronous files are read directly below, so the queue has to be emptied first.
    flush_default_logs();
    auto adapter = get_global_async_adapter();
    ASSERT_TRUE(adapter);
    // The bridge and the global adapter must name the same file; otherwise the process would write
    // two separate text logs.
    EXPECT_EQ(bridge->file_path(), adapter->text_log_path());
    const std::string text = read_file(adapter->text_log_path());
    EXPECT_NE(text.find("| INFO     | "), std::string::npos);
    EXPECT_NE(text.find("Async logger initialized as default for KeloHand SDK"), std::string::npos);
    EXPECT_NE(text.find("Default logger system initialized successfully"), std::string::npos);
    EXPECT_NE(text.find("| WARNING  | logging_test:"), std::string::npos);
    const auto json = read_lines(adapter->json_log_path());
    ASSERT_FALSE(json.empty());
    // The last JSON line carries the HMI's name, so a message sent through the initialised system
    // is attributed to it.
    EXPECT_EQ(ojson::parse(json.back())["record"]["extra"]["name"], "Kelo-Hand-HMI");
    EXPECT_EQ(get_default_formatter().get_context()["component"], "Kelo-Hand-HMI");
}

TEST_F(LoggingTest, NamedLoggerDoesNotReachTheLogFiles) {
    auto bridge = std::dynamic_pointer_cast<AsyncLoggerBridge>(global_logger_manager());
    ASSERT_TRUE(bridge);
    auto named = get_logger("codec");
    EXPECT_NE(named, global_logger());
    named->warning("codec-only line");
    // A control line: finding it in the file proves that output was written and flushed, so the
    // absence of the named logger's line means something.
    global_logger()->info("process line");
    flush_default_logs();
    const std::string text = read_file(bridge->file_path());
    EXPECT_NE(text.find("process line"), std::string::npos);
    EXPECT_EQ(text.find("codec-only line"), std::string::npos);
}

TEST_F(LoggingTest, QueueingOffWritesOnTheCallersThread) {
    AsyncConfig config;
    // With queueing off the adapter writes in the calling thread, which costs the caller time but
    // leaves nothing waiting.
    config.enabled = false;
    AsyncLoggerAdapter adapter("KeloHandAsync", "DEBUG", config, false, options());
    adapter.get_logger()->info("direct");
    // No flush: the line is written before the call returns.
    EXPECT_TRUE(read_file(adapter.text_log_path()).find("direct") != std::string::npos);
    // The JSON path is still reported when that sink is off, but no file may appear there.
    EXPECT_FALSE(fs::exists(adapter.json_log_path()));
}

TEST_F(LoggingTest, EnvironmentPredicates) {
    unsetenv("KELOHAND_ASYNC_LOGGER");
    unsetenv("KELOHAND_DEV_MODE");
    unsetenv("KELOHAND_LOGGER_MIGRATION_WARNINGS");
    // With nothing set, asynchronous logging is on and migration warnings are off.
    EXPECT_TRUE(should_enable_async_logger());
    EXPECT_FALSE(should_show_migration_warnings());
    setenv("KELOHAND_ASYNC_LOGGER", "Off", 1);
    EXPECT_FALSE(should_enable_async_logger());
    setenv("KELOHAND_DEV_MODE", "YES", 1);
    EXPECT_TRUE(should_show_migration_warnings());
    // The specific variable wins over development mode, which on its own had just switched the
    // warnings on.
    setenv("KELOHAND_LOGGER_MIGRATION_WARNINGS", "no", 1);
    EXPECT_FALSE(should_show_migration_warnings());
}
