// Keeps the logs folder within a retention policy: files older than a number
// of days are deleted, then the oldest of the rest until the folder is within
// a total size and a file count. Runs at start-up and then every few hours on
// a background thread. The files this run is writing are never deleted.
#pragma once

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logger.h"

struct CleanupResult;

struct LogCleanupConfig {
    int max_age_days = 7;
    int max_total_size_mb = 100;
    int max_file_count = 50;
    bool cleanup_on_startup = true;
    int cleanup_interval_hours = 24;  // 0 or less: no scheduled clean-up
    bool dry_run = false;
    std::function<void(const CleanupResult&)> cleanup_callback;
};

struct LogFileInfo {
    std::filesystem::path file_path;
    std::string filename;
    std::filesystem::path absolute_path;
    std::uintmax_t size_bytes = 0;
    double modified_time = 0;  // seconds since the epoch; 0 when the file cannot be examined
    double created_time = 0;
    std::optional<double> timestamp;  // the date-time written in the name, seconds since the epoch

    static LogFileInfo examine(const std::filesystem::path& path);
    double age_days(double now) const;
    bool is_expired(int max_age_days, double now) const;
    // "{filename} | Size: {size_mb:.2f}MB | Age: {age_days:.1f} days | Timestamp: {timestamp_str}"
    std::string describe(double now) const;
};

// The time stamp of a name that contains "kelohand_" ("structured_kelohand_20250301_081542.json").
std::optional<double> parse_name_time_stamp(const std::string& filename);

struct CleanupAnalysis {
    bool needs_cleanup = false;
    int total_files = 0;
    double total_size_mb = 0;
    int expired_files = 0;
    int max_size_mb = 0;
    int max_files = 0;
    int max_age_days = 0;
    std::vector<std::string> reasons;
    std::string reason;  // "No log files found" for an empty folder
    std::vector<LogFileInfo> all_files;
};

struct CleanupFileRecord {
    std::string file;
    std::filesystem::path path;
    double size_mb = 0;
    bool deleted = false;
    bool skipped = false;
    std::string reason;
};

struct CleanupResult {
    bool success = true;
    std::vector<CleanupFileRecord> files_deleted;  // every file handled, with what became of it
    std::vector<std::string> errors;
    double total_size_freed_mb = 0;     // only files really deleted
    double total_size_selected_mb = 0;  // every selected file (what a dry run would free)
    bool dry_run = false;
    int files_deleted_count = 0;  // only files really deleted
    int files_processed = 0;      // deleted, skipped and dry-run alike
    std::string message;
};

struct CleanupStatus {
    LogCleanupConfig config;
    CleanupAnalysis current_status;
    int files_pending_cleanup = 0;
    bool scheduled_cleanup_active = false;
    std::string error;  // set when the status could not be had
};

struct LogCleanupOptions {
    std::filesystem::path logs_directory;  // empty: get_logs_directory()
    LoggerPtr logger;                      // empty: the clean-up's own standard-error logger
    std::function<double()> clock;         // seconds since the epoch; empty: the system clock
    // The files this run is writing; empty: those of the logging stack.
    std::function<std::vector<std::filesystem::path>()> active_files;
    // Deletes one file; empty: std::filesystem::remove.
    std::function<std::error_code(const std::filesystem::path&)> remove_file;
};

class LogCleanupManager {
public:
    using Options = LogCleanupOptions;

    explicit LogCleanupManager(LogCleanupConfig config = {}, Options options = {});
    ~LogCleanupManager();
    LogCleanupManager(const LogCleanupManager&) = delete;
    LogCleanupManager& operator=(const LogCleanupManager&) = delete;

    std::vector<LogFileInfo> get_log_files() const;
    CleanupAnalysis analyze_cleanup_needed() const;
    std::vector<LogFileInfo> identify_files_for_cleanup() const;
    CleanupResult perform_cleanup();
    CleanupResult startup_cleanup();
    void start_scheduled_cleanup();
    void stop_scheduled_cleanup();
    bool scheduled_cleanup_active() const;
    CleanupStatus get_cleanup_status() const;

    const LogCleanupConfig& config() const { return config_; }
    const std::filesystem::path& logs_directory() const { return logs_directory_; }

    // Open-for-append test: locked when that fails with an error that says
    // "in use", "locked", "being used" or "access denied".
    static bool is_file_locked(const std::filesystem::path& path);

private:
    double now() const;
    bool is_active(const LogFileInfo& file) const;
    std::vector<LogFileInfo> select(const CleanupAnalysis& analysis) const;
    void scheduled_loop();

    LogCleanupConfig config_;
    std::filesystem::path logs_directory_;
    LoggerPtr log_;
    std::function<double()> clock_;
    std::function<std::vector<std::filesystem::path>()> active_files_;
    std::function<std::error_code(const std::filesystem::path&)> remove_file_;

    mutable std::mutex thread_mutex_;
    std::condition_variable stop_cv_;
    bool stop_requested_ = false;
    std::thread thread_;
    std::mutex cleanup_mutex_;
};

// The clean-up's own logger, the manager's when it is given none: standard
// error, "time - name - LEVEL - message", INFO and above.
LoggerPtr cleanup_logger();

// The process-wide manager.
std::shared_ptr<LogCleanupManager> get_global_cleanup_manager();
std::shared_ptr<LogCleanupManager> configure_log_cleanup(LogCleanupConfig config, LogCleanupOptions options = {});
CleanupResult perform_startup_cleanup();
void start_scheduled_cleanup();
void stop_scheduled_cleanup();
CleanupStatus get_cleanup_status();

// The store's calls. `log` is where their own lines go (the process logger when empty).
bool initialize_log_cleanup_system(LoggerPtr log = nullptr, LogCleanupOptions options = {});
CleanupStatus get_log_cleanup_status(LoggerPtr log = nullptr);
void log_cleanup_info(LoggerPtr log = nullptr);
bool stop_log_cleanup_system(LoggerPtr log = nullptr);

// A whole decimal number from the environment, `fallback` when unset;
// throws std::invalid_argument naming the variable for any other text.
int env_whole_number(const char* variable, int fallback);
