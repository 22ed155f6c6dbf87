/*
 * Runs the log cleanup against real files in a temporary folder and compares what is left on disk,
 * the returned result and the logged lines. The fixture makes files of a chosen name, age and
 * size, and hands the manager options that point at this folder, a recording logger and a list of
 * files in use. The tests then cover the age, count and size limits, dry run, failed deletion,
 * set-up from environment variables and the scheduled thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "foundation/log_cleanup.h"
#include "foundation/log_record.h"
#include "foundation/logger_selection.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// The manager's MB figures use this unit: twelve files of 10 * MiB are reported as 120.0MB.
constexpr std::uintmax_t MiB = 1048576;

// Googletest builds a fresh fixture for each test, so every test starts with its own folder, log
// and empty `active` list.
class CleanupTest : public ::testing::Test {
protected:
    // The variables belong to the process, not to the fixture: values set by the caller's shell or
    // left behind by an earlier test would otherwise change the limits.
    void SetUp() override {
        for (const char* v : {"KELOHAND_LOG_CLEANUP_ENABLED", "KELOHAND_LOG_MAX_AGE_DAYS", "KELOHAND_LOG_MAX_SIZE_MB",
                              "KELOHAND_LOG_MAX_FILES", "KELOHAND_LOG_CLEANUP_INTERVAL_HOURS"})
            unsetenv(v);
    }

    // A file of `size` bytes (sparse) whose modification time lies `age` back.
    fs::path make(const std::string& name, hours age = hours(0), std::uintmax_t size = 10, seconds extra = seconds(0)) {
        fs::path p = dir.path() / name;
        // The temporary stream is closed at the end of this statement, before the file is resized.
        std::ofstream(p) << "x";
        fs::resize_file(p, size);
        // Set last, because writing and resizing both move the modification time to now. `extra`
        // spreads files a few seconds apart, so that "oldest first" has one definite order.
        fs::last_write_time(p, fs::file_time_type::clock::now() - age - extra);
        return p;
    }
    // Gives the time stamp as it stands in log file names, for a moment `back` hours ago.
    std::string stamp(hours back) { return file_time_stamp(system_clock::now() - back); }

    LogCleanupOptions options() {
        LogCleanupOptions o;
        o.logs_directory = dir.path();
        o.logger = log;
        // `active` is read when the manager asks, not when the options are made. The lambda holds
        // the fixture's `this`, so it must not be called once the test is over.
        o.active_files = [this] { return active; };
        return o;
    }
    std::vector<std::string> remaining() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
        // Directory iteration has no fixed order; sorted names let tests compare against a literal
        // list, which must be sorted too.
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir;
    std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
    std::vector<fs::path> active;
};

}  // namespace

// A stamp is read only from the structured_kelohand_ form with eight date digits and six time
// digits. A kelo_hand_hmi_ name yields none even when its digits are well formed, so such files
// are aged by modification time.
TEST_F(CleanupTest, NameTimeStamps) {
    EXPECT_TRUE(parse_name_time_stamp("structured_kelohand_20250301_081542.json").has_value());
    EXPECT_FALSE(parse_name_time_stamp("kelo_hand_hmi_20250301_081542.log").has_value());
    EXPECT_FALSE(parse_name_time_stamp("structured_kelohand_2025031_081542.json").has_value());
    EXPECT_FALSE(parse_name_time_stamp("structured_kelohand_20250301_0815.json").has_value());
}

// A readable stamp in the name outranks the modification time. The first file is 8 days old by
// name and goes although just written; the last is 1 hour old by name and stays although 30 days
// old on disk. The two text logs are judged by disk time alone, so the fresh one stays and the
// 8-day one goes.
TEST_F(CleanupTest, ExpiredByNameOrByModificationTime) {
    const std::string old_by_name = "structured_kelohand_" + stamp(hours(24 * 8)) + ".json";  // fresh on disk
    const std::string text_log = "kelo_hand_hmi_" + stamp(hours(24 * 8)) + ".log";  // name says nothing: fresh
    const std::string old_on_disk = "kelo_hand_hmi_" + stamp(hours(24 * 9)) + "_old.log";
    const std::string young_by_name = "structured_kelohand_" + stamp(hours(1)) + ".json";  // old on disk
    make(old_by_name);
    make(text_log);
    make(old_on_disk, hours(24 * 8));
    make(young_by_name, hours(24 * 30));
    LogCleanupManager m({}, options());
    const CleanupResult r = m.startup_cleanup();
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.files_deleted_count, 2);
    EXPECT_EQ(remaining(), (std::vector<std::string>{text_log, young_by_name}));
    EXPECT_TRUE(log->has(LogLevel::Info, "Performing startup log cleanup..."));
    EXPECT_TRUE(log->has(LogLevel::Info, "Found 2 files for cleanup (actual deletion)"));
    EXPECT_TRUE(log->contains("Cleanup completed. Files processed: 2, Size freed: 0.00MB, Errors: 0"));
}

TEST_F(CleanupTest, CountLimitDeletesTheOldest) {
    // A smaller number means an older file: run_0 lies 100 seconds back, run_54 only 46. With 55
    // files and a limit of 50, run_0 to run_4 go. Ten bytes each and ages of seconds keep the
    // other limits out of it, hence the single reason.
    for (int i = 0; i < 55; ++i) make("run_" + std::to_string(i) + ".log", hours(0), 10, seconds(100 - i));
    LogCleanupManager m({}, options());
    const CleanupAnalysis a = m.analyze_cleanup_needed();
    EXPECT_TRUE(a.needs_cleanup);
    ASSERT_EQ(a.reasons.size(), 1u);
    EXPECT_EQ(a.reasons[0], "File count 55 exceeds limit 50");
    const CleanupResult r = m.perform_cleanup();
    EXPECT_EQ(r.files_deleted_count, 5);
    const auto left = remaining();
    EXPECT_EQ(left.size(), 50u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(std::count(left.begin(), left.end(), "run_" + std::to_string(i) + ".log"), 0) << i;
}

// The total falls from 120 to 110 to 100 MB as big_0 and big_1 go. Deletion stops there, since 100
// no longer exceeds the limit, and big_2 stays.
TEST_F(CleanupTest, SizeLimitDeletesOldestUntilWithin) {
    for (int i = 0; i < 12; ++i) make("big_" + std::to_string(i) + ".log", hours(1), 10 * MiB, seconds(100 - i));
    LogCleanupManager m({}, options());
    EXPECT_EQ(m.analyze_cleanup_needed().reasons.at(0), "Total size 120.0MB exceeds limit 100MB");
    const CleanupResult r = m.perform_cleanup();
    EXPECT_EQ(r.files_deleted_count, 2);
    EXPECT_NEAR(r.total_size_freed_mb, 20.0, 1e-9);
    EXPECT_FALSE(fs::exists(dir.path() / "big_0.log"));
    EXPECT_FALSE(fs::exists(dir.path() / "big_1.log"));
    EXPECT_TRUE(fs::exists(dir.path() / "big_2.log"));
}

TEST_F(CleanupTest, ExactlyAtTheLimitsNothingIsDeleted) {
    // 50 files of 2 MiB hit the count limit of 50 and the size limit of 100 MB at once; a limit is
    // broken only by going above it.
    for (int i = 0; i < 50; ++i) make("f" + std::to_string(i) + ".json", hours(1), 2 * MiB);
    LogCleanupManager m({}, options());
    EXPECT_FALSE(m.analyze_cleanup_needed().needs_cleanup);
    const CleanupResult r = m.perform_cleanup();
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.files_deleted_count, 0);
    EXPECT_EQ(remaining().size(), 50u);
    EXPECT_TRUE(log->has(LogLevel::Info, "No files need cleanup"));
}

// Names ending in .log.1, .log.2 or .txt are not listed, so they escape deletion even at 40 days
// old. They do not count towards the file total either.
TEST_F(CleanupTest, BackupsAndOtherFilesAreNotLogFiles) {
    make("kelo_hand_hmi_x.log");
    make("kelo_hand_hmi_x.log.1", hours(24 * 40));
    make("kelo_hand_hmi_x.log.2", hours(24 * 40));
    make("notes.txt", hours(24 * 40));
    LogCleanupManager m({}, options());
    const auto files = m.get_log_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename, "kelo_hand_hmi_x.log");
    m.perform_cleanup();
    EXPECT_EQ(remaining().size(), 4u);

    TempDir empty;
    LogCleanupOptions o = options();
    o.logs_directory = empty.path();
    LogCleanupManager none({}, o);
    const CleanupAnalysis a = none.analyze_cleanup_needed();
    EXPECT_FALSE(a.needs_cleanup);
    EXPECT_EQ(a.reason, "No log files found");
    EXPECT_EQ(a.total_files, 0);
}

// A dry run still picks its candidates and counts them as processed, while the deleted count and
// the freed size stay 0.
TEST_F(CleanupTest, DryRunDeletesNothingAndReportsEachFile) {
    make("a.log", hours(24 * 10));
    make("b.log", hours(24 * 9));
    LogCleanupConfig config;
    config.dry_run = true;
    LogCleanupManager m(config, options());
    const CleanupResult r = m.perform_cleanup();
    EXPECT_TRUE(r.dry_run);
    EXPECT_EQ(r.files_deleted_count, 0);
    EXPECT_EQ(r.files_processed, 2);
    EXPECT_EQ(r.total_size_freed_mb, 0.0);
    EXPECT_EQ(remaining().size(), 2u);
    int would = 0;
    // rfind with position 0 tests for a prefix, and the true or false result is added as 1 or 0.
    for (const auto& l : log->snapshot()) would += l.message.rfind("[DRY RUN] Would delete: ", 0) == 0;
    EXPECT_EQ(would, 2);
    EXPECT_TRUE(log->contains("DRY RUN: Cleanup completed. Files processed: 2"));
    // The name carries no stamp, hence "Unknown"; the age comes from the modification time.
    EXPECT_TRUE(log->contains("[DRY RUN] Would delete: a.log | Size: 0.00MB | Age: 10.0 days | Timestamp: Unknown"));
}

TEST_F(CleanupTest, AFailedDeletionIsAFailureAndIsNotCounted) {
    make("a.log", hours(24 * 10));
    make("b.log", hours(24 * 9));
    make("c.log", hours(24 * 8));
    LogCleanupOptions o = options();
    // Replaces the deletion step, so that one file can fail without depending on the permissions
    // of the user running the test.
    o.remove_file = [](const fs::path& p) -> std::error_code {
        if (p.filename() == "b.log") return std::make_error_code(std::errc::operation_not_permitted);
        std::error_code ec;
        fs::remove(p, ec);
        return ec;
    };
    std::vector<int> seen_counts;
    LogCleanupConfig config;
    // The callback sees the finished result: a single call, with the two successful deletions
    // already counted.
    config.cleanup_callback = [&](const CleanupResult& r) { seen_counts.push_back(r.files_deleted_count); };
    LogCleanupManager m(config, o);
    const CleanupResult r = m.perform_cleanup();
    // One failure makes the whole run unsuccessful but does not end it: a.log and c.log are still
    // deleted.
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.files_deleted_count, 2);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], "Failed to delete b.log: Operation not permitted");
    EXPECT_TRUE(log->has(LogLevel::Error, "Failed to delete b.log: Operation not permitted"));
    EXPECT_EQ(remaining(), (std::vector<std::string>{"b.log"}));
    EXPECT_EQ(seen_counts, (std::vector<int>{2}));
}

TEST_F(CleanupTest, TheFilesOfThisRunAreNeverDeleted) {
    fs::path mine = make("kelo_hand_hmi_now.log", hours(24 * 10));
    make("old.log", hours(24 * 10));
    // old.log goes by age, which leaves this run's file and n0 to n2, four against a limit of 2.
    // This run's file is the oldest but is passed over, so n0 and n1 go instead, making three
    // deletions.
    for (int i = 0; i < 3; ++i) make("n" + std::to_string(i) + ".json", hours(0), 10, seconds(10 - i));
    active = {mine};
    LogCleanupConfig config;
    config.max_file_count = 2;
    LogCleanupManager m(config, options());
    const CleanupResult r = m.perform_cleanup();
    EXPECT_TRUE(fs::exists(mine));
    EXPECT_FALSE(fs::exists(dir.path() / "old.log"));
    // Of the rest, the oldest go until two files remain; this run's file is one of them.
    EXPECT_EQ(remaining(), (std::vector<std::string>{"kelo_hand_hmi_now.log", "n2.json"}));
    EXPECT_EQ(r.files_deleted_count, 3);
}

TEST_F(CleanupTest, SetUpFromTheEnvironment) {
    // Past any age limit used here, so its presence after each attempt shows whether a cleanup
    // ran.
    make("old.log", hours(24 * 10));
    setenv("KELOHAND_LOG_MAX_FILES", "abc", 1);
    // A malformed number refuses the whole set-up rather than falling back to a default, and
    // nothing is deleted.
    EXPECT_FALSE(initialize_log_cleanup_system(log, options()));
    EXPECT_TRUE(
        log->has(LogLevel::Error,
                 "Failed to initialize log cleanup system: KELOHAND_LOG_MAX_FILES is not a whole number: 'abc'"));
    EXPECT_TRUE(fs::exists(dir.path() / "old.log"));

    unsetenv("KELOHAND_LOG_MAX_FILES");
    setenv("KELOHAND_LOG_CLEANUP_ENABLED", "OFF", 1);
    EXPECT_FALSE(initialize_log_cleanup_system(log, options()));
    EXPECT_TRUE(log->has(LogLevel::Info, "Log cleanup disabled by environment variable"));
    EXPECT_TRUE(fs::exists(dir.path() / "old.log"));

    // The switch must be cleared, or the next attempt would be refused as disabled too.
    unsetenv("KELOHAND_LOG_CLEANUP_ENABLED");
    setenv("KELOHAND_LOG_CLEANUP_INTERVAL_HOURS", "0", 1);
    setenv("KELOHAND_LOG_MAX_AGE_DAYS", "5", 1);
    // The startup cleanup runs within this call, so old.log, 10 days old against a limit of 5, is
    // gone on return. The interval of 0 leaves no scheduled thread behind.
    EXPECT_TRUE(initialize_log_cleanup_system(log, options()));
    EXPECT_FALSE(fs::exists(dir.path() / "old.log"));
    EXPECT_FALSE(get_cleanup_status().scheduled_cleanup_active);
    EXPECT_EQ(get_cleanup_status().config.max_age_days, 5);
    EXPECT_TRUE(
        log->has(LogLevel::Info, "Performing startup log cleanup (max age: 5 days, max size: 100MB, max files: 50)"));
    EXPECT_TRUE(log->has(LogLevel::Info, "Startup cleanup completed: 1 files deleted, 0.00MB freed"));
    EXPECT_TRUE(
        log->has(LogLevel::Info, "Log cleanup system initialized (max age: 5 days, max size: 100MB, interval: 0h)"));
    log_cleanup_info(log);
    EXPECT_TRUE(log->has(LogLevel::Info, "  Scheduled cleanup active: False"));
    // old.log was the only log file in the folder; the recording logger keeps its lines in memory.
    EXPECT_TRUE(log->has(LogLevel::Info, "  Current log files: 0"));
    EXPECT_TRUE(stop_log_cleanup_system(log));
    EXPECT_TRUE(log->has(LogLevel::Info, "Log cleanup system stopped"));
}

TEST_F(CleanupTest, ScheduledThreadStartsAndStops) {
    LogCleanupConfig config;
    config.cleanup_interval_hours = 1;
    LogCleanupManager m(config, options());
    m.start_scheduled_cleanup();
    EXPECT_TRUE(m.get_cleanup_status().scheduled_cleanup_active);
    // The stop does not wait out the hour's interval.
    auto stopped = std::async(std::launch::async, [&] { m.stop_scheduled_cleanup(); });
    // Sixty seconds leaves room for a slow machine yet is far below the hour's interval, so a stop
    // that slept through the interval would fail here. The future is declared after `m` and so is
    // destroyed first, waiting for its task while `m` still exists.
    ASSERT_EQ(stopped.wait_for(seconds(60)), std::future_status::ready);
    EXPECT_FALSE(m.scheduled_cleanup_active());
    EXPECT_TRUE(log->has(LogLevel::Info, "Starting scheduled cleanup every 1 hours"));
    EXPECT_TRUE(log->has(LogLevel::Info, "Scheduled cleanup stopped"));

    // With an interval of 0 the start call returns without a thread and leaves only a debug line.
    config.cleanup_interval_hours = 0;
    LogCleanupManager off(config, options());
    off.start_scheduled_cleanup();
    EXPECT_FALSE(off.scheduled_cleanup_active());
    EXPECT_TRUE(log->has(LogLevel::Debug, "Scheduled cleanup disabled (interval <= 0)"));
}
