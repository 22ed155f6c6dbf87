// The clean-up of the logs folder: which files a pass finds, which of them
// the retention policy selects (never one this run writes), the pass that
// deletes them and the background thread that runs a pass every few hours.
// The process-wide manager, set up from the environment, stands in
// log_cleanup_system.cpp.
#include "foundation/log_cleanup.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <sys/stat.h>

#include "foundation/log_record.h"
#include "foundation/logger_selection.h"
#include "foundation/standard_logger.h"
#include "foundation/text_numbers.h"

namespace fs = std::filesystem;

namespace {

constexpr double kMiB = 1048576.0;

// The exact length matters as much as the digits, because the caller cuts fields at fixed offsets.
// The unsigned char parameter keeps bytes above 127 valid for isdigit.
bool all_digits(const std::string& s, std::size_t n) {
    return s.size() == n && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Case counts and the ending must be last: "a.LOG" and "a.log.1" are both left out of the
// clean-up.
bool ends_with_log_or_json(const std::string& name) { return name.ends_with(".log") || name.ends_with(".json"); }

std::string time_text(double seconds) {
    auto tp = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
    return format_local_time(tp, "%Y-%m-%d %H:%M:%S");
}

}  // namespace

LoggerPtr cleanup_logger() {
    static auto* made = new std::once_flag();
    auto logger = standard_logger("kelohand.log_cleanup");
    // The handler is added on the first call only; adding it on each call would risk printing
    // every line several times.
    std::call_once(*made, [&] {
        logger->set_level(LogLevel::Info);
        logger->add_handler(std::make_shared<StreamHandler>(stderr, [](const LogRecord& r) {
            return format_local_millis(r.time, true) + " - " + r.logger_name + " - " + r.level_text() + " - " +
                   r.message;
        }));
    });
    return logger;
}

// "kelohand_structured_20240131_235959.json" loses both prefixes, leaving date "20240131" and time
// "235959", which are read as local time and returned in epoch seconds. A name that doesn't fit
// gives nullopt, and the file's age then comes from its modification time.
std::optional<double> parse_name_time_stamp(const std::string& filename) {
    if (filename.find("kelohand_") == std::string::npos) return std::nullopt;
    std::string rest = filename;
    for (const std::string cut : {"structured_", "kelohand_"}) {
        for (auto pos = rest.find(cut); pos != std::string::npos; pos = rest.find(cut)) rest.erase(pos, cut.size());
    }
    auto underscore = rest.find('_');
    if (underscore == std::string::npos) return std::nullopt;
    std::string date = rest.substr(0, underscore);
    std::string time = rest.substr(underscore + 1);
    // Anything after a second underscore is dropped, so "20240131_235959_1.log" gives the same
    // stamp as the name without "_1".
    time = time.substr(0, time.find('_'));
    if (auto dot = time.find('.'); dot != std::string::npos) time.resize(dot);
    if (!all_digits(date, 8) || !all_digits(time, 6)) return std::nullopt;
    std::tm tm{};
    // Fixed-width digit fields, checked above: each reads as a number.
    auto field = [](const std::string& text, std::size_t at, std::size_t width) {
        return static_cast<int>(parse_whole_number(std::string_view(text).substr(at, width), 10).value_or(0));
    };
    // std::tm counts years from 1900 and months from zero, hence the two subtractions.
    tm.tm_year = field(date, 0, 4) - 1900;
    tm.tm_mon = field(date, 4, 2) - 1;
    tm.tm_mday = field(date, 6, 2);
    tm.tm_hour = field(time, 0, 2);
    tm.tm_min = field(time, 2, 2);
    tm.tm_sec = field(time, 4, 2);
    // A value of -1 lets mktime work out whether daylight saving applied on that date; a fixed 0
    // would shift summer stamps by an hour.
    tm.tm_isdst = -1;
    // mktime would roll an hour of 25 into the next day instead of failing, so such names are
    // turned away first.
    if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
        return std::nullopt;
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<double>(t);
}

LogFileInfo LogFileInfo::examine(const fs::path& path) {
    LogFileInfo info;
    info.file_path = path;
    info.filename = path.filename().string();
    // Errors go into the code and are not thrown. If stat fails, because the file vanished after
    // it was listed for example, the size and times keep their defaults.
    std::error_code ec;
    info.absolute_path = fs::absolute(path, ec);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        info.size_bytes = static_cast<std::uintmax_t>(st.st_size);
        info.modified_time = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
        info.created_time = static_cast<double>(st.st_ctim.tv_sec) + st.st_ctim.tv_nsec / 1e9;
    }
    info.timestamp = parse_name_time_stamp(info.filename);
    return info;
}

// The stamp in the name takes precedence over the modification time, so copying or touching a file
// doesn't make it younger. A stamp 864000 seconds back gives 10.0 days.
double LogFileInfo::age_days(double now) const { return (now - timestamp.value_or(modified_time)) / 86400.0; }

// Strictly greater: a file exactly 10.0 days old stays under a limit of 10.
bool LogFileInfo::is_expired(int max_age_days, double now) const { return age_days(now) > max_age_days; }

std::string LogFileInfo::describe(double now) const {
    return fmt::format("{} | Size: {:.2f}MB | Age: {:.1f} days | Timestamp: {}", filename, size_bytes / kMiB,
                       age_days(now), timestamp ? time_text(*timestamp) : std::string("Unknown"));
}

// ---------------------------------------------------------------------------

LogCleanupManager::LogCleanupManager(LogCleanupConfig config, Options options)
    : config_(std::move(config)),
      logs_directory_(options.logs_directory.empty() ? get_logs_directory() : options.logs_directory),
      log_(options.logger ? options.logger : cleanup_logger()),
      clock_(options.clock ? options.clock : epoch_seconds_now),
      active_files_(options.active_files ? options.active_files : active_log_files),
      remove_file_(options.remove_file) {}

// The thread is swapped out under the lock but joined after it is released, because the loop needs
// the same mutex to see the stop request; joining with it held would deadlock. A pass already
// running is finished first.
LogCleanupManager::~LogCleanupManager() {
    std::thread t;
    {
        std::lock_guard lock(thread_mutex_);
        stop_requested_ = true;
        t.swap(thread_);
    }
    stop_cv_.notify_all();
    if (t.joinable()) t.join();
}

double LogCleanupManager::now() const { return clock_(); }

// Looks at the folder itself, not its subfolders. A folder that can't be opened gives an empty
// list, and an error part-way ends the listing with the files found so far.
std::vector<LogFileInfo> LogCleanupManager::get_log_files() const {
    std::vector<LogFileInfo> files;
    std::error_code ec;
    std::set<fs::path> seen;
    for (fs::directory_iterator it(logs_directory_, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (!it->is_regular_file(fec)) continue;
        const std::string name = it->path().filename().string();
        if (!ends_with_log_or_json(name)) continue;
        if (seen.insert(it->path()).second) files.push_back(LogFileInfo::examine(it->path()));
    }
    return files;
}

// Decides only whether a clean-up is due and why; select() chooses the files. One exceeded limit
// is enough, and reaching a limit exactly doesn't exceed it.
CleanupAnalysis LogCleanupManager::analyze_cleanup_needed() const {
    CleanupAnalysis a;
    a.max_size_mb = config_.max_total_size_mb;
    a.max_files = config_.max_file_count;
    a.max_age_days = config_.max_age_days;
    a.all_files = get_log_files();
    if (a.all_files.empty()) {
        a.reason = "No log files found";
        return a;
    }
    // One clock reading for all files, so they are judged at the same moment.
    const double t = now();
    std::uintmax_t total = 0;
    for (const auto& f : a.all_files) {
        total += f.size_bytes;
        // Files of this run are counted here too, so a clean-up can be reported as needed while
        // select() finds nothing it may take.
        if (f.is_expired(config_.max_age_days, t)) ++a.expired_files;
    }
    a.total_files = static_cast<int>(a.all_files.size());
    a.total_size_mb = total / kMiB;
    if (a.expired_files > 0)
        a.reasons.push_back(fmt::format("{} files expired (> {} days)", a.expired_files, config_.max_age_days));
    if (a.total_size_mb > config_.max_total_size_mb)
        a.reasons.push_back(
            fmt::format("Total size {:.1f}MB exceeds limit {}MB", a.total_size_mb, config_.max_total_size_mb));
    if (a.total_files > config_.max_file_count)
        a.reasons.push_back(fmt::format("File count {} exceeds limit {}", a.total_files, config_.max_file_count));
    a.needs_cleanup = !a.reasons.empty();
    return a;
}

bool LogCleanupManager::is_active(const LogFileInfo& file) const {
    std::error_code ec;
    for (const auto& p : active_files_()) {
        if (p.empty()) continue;
        // Compares the files themselves, so two spellings of a path or a link to the file still
        // match. When that comparison fails, for a missing file for instance, the absolute paths
        // decide.
        if (fs::equivalent(p, file.file_path, ec)) return true;
        if (fs::absolute(p, ec) == file.absolute_path) return true;
    }
    return false;
}

// Works in two stages: expired files go regardless of the other limits, then the oldest remaining
// ones go until both size and count fit.
std::vector<LogFileInfo> LogCleanupManager::select(const CleanupAnalysis& analysis) const {
    std::vector<LogFileInfo> taken;
    if (!analysis.needs_cleanup) return taken;
    const double t = now();
    std::vector<LogFileInfo> rest;
    for (const auto& f : analysis.all_files) {
        if (f.is_expired(config_.max_age_days, t) && !is_active(f)) {
            taken.push_back(f);
        } else {
            // An expired file that this run still writes lands here, so its size keeps counting
            // towards the totals.
            rest.push_back(f);
        }
    }
    // Oldest first by modification time, not by the stamp in the name.
    std::stable_sort(rest.begin(), rest.end(),
                     [](const LogFileInfo& a, const LogFileInfo& b) { return a.modified_time < b.modified_time; });
    std::uintmax_t total = 0;
    for (const auto& f : rest) total += f.size_bytes;
    std::size_t count = rest.size();
    // A negative limit is raised to 0 before the cast, which would otherwise turn it into a huge
    // unsigned number and disable the limit.
    const std::uintmax_t max_bytes = static_cast<std::uintmax_t>(std::max(config_.max_total_size_mb, 0)) * 1048576u;
    const std::size_t max_count = static_cast<std::size_t>(std::max(config_.max_file_count, 0));
    for (const auto& f : rest) {
        // Five files of 30 MB under a limit of 100 MB: the total falls from 150 to 120 to 90, so
        // the two oldest are taken and the loop ends.
        if (!(total > max_bytes || count > max_count)) break;
        // The skipped file stays in the total and the count, so a newer file may have to go in its
        // place.
        if (is_active(f)) continue;  // this run's own files stay
        taken.push_back(f);
        total -= f.size_bytes;
        --count;
    }
    // Merges the two stages into one order, so the pass deletes from the oldest on.
    std::stable_sort(taken.begin(), taken.end(),
                     [](const LogFileInfo& a, const LogFileInfo& b) { return a.modified_time < b.modified_time; });
    return taken;
}

std::vector<LogFileInfo> LogCleanupManager::identify_files_for_cleanup() const {
    return select(analyze_cleanup_needed());
}

bool LogCleanupManager::is_file_locked(const fs::path& path) {
    // Append mode tests for write access without touching the existing content.
    std::FILE* f = std::fopen(path.c_str(), "ab");
    if (f) {
        std::fclose(f);
        return false;
    }
    const std::string e = lower(std::strerror(errno));
    // Any other reason for a failed open counts as not locked; the deletion is then tried and
    // reports its own error.
    for (const char* word : {"in use", "locked", "being used", "access denied"})
        if (e.find(word) != std::string::npos) return true;
    return false;
}

CleanupResult LogCleanupManager::perform_cleanup() {
    // Passes started by different threads run one after another. The lock is held until the
    // callback has returned, so a slow callback delays the next pass.
    std::lock_guard serial(cleanup_mutex_);
    CleanupResult result;
    result.dry_run = config_.dry_run;
    log_->info("Starting log cleanup operation...");
    // Selected afresh under the lock, so files removed by an earlier pass are no longer
    // candidates.
    const auto files = identify_files_for_cleanup();
    // Returning here also skips the callback, which hears only of passes that had candidates.
    if (files.empty()) {
        log_->info("No files need cleanup");
        result.message = "No files need cleanup";
        return result;
    }
    const double t = now();
    log_->info(
        fmt::format("Found {} files for cleanup ({})", files.size(), config_.dry_run ? "dry run" : "actual deletion"));
    for (const auto& f : files) log_->debug("Cleanup candidate: " + f.describe(t));

    for (const auto& f : files) {
        CleanupFileRecord rec;
        rec.file = f.filename;
        rec.path = f.file_path;
        rec.size_mb = f.size_bytes / kMiB;
        // A dry run adds to the selected size but not to the freed size or the deleted count, and
        // the record isn't marked as deleted.
        if (config_.dry_run) {
            log_->info("[DRY RUN] Would delete: " + f.describe(t));
            result.total_size_selected_mb += rec.size_mb;
            result.files_deleted.push_back(rec);
            continue;
        }
        if (is_file_locked(f.file_path)) {
            log_->warning(fmt::format("Skipping locked file: {} (in use)", f.filename));
            // A locked file is listed as skipped and isn't an error, so it leaves the pass
            // successful.
            rec.skipped = true;
            rec.reason = "File is locked/in use";
            result.files_deleted.push_back(rec);
            continue;
        }
        std::error_code ec;
        bool removed = false;
        if (remove_file_) {
            ec = remove_file_(f.file_path);
            removed = !ec;
        } else {
            // fs::remove returns false without an error code when the file is already gone, which
            // is where the "file not found" text below comes from.
            removed = fs::remove(f.file_path, ec);
        }
        if (removed && !ec) {
            log_->info("Deleted: " + f.describe(t));
            rec.deleted = true;
            result.total_size_freed_mb += rec.size_mb;
            result.total_size_selected_mb += rec.size_mb;
            ++result.files_deleted_count;
            result.files_deleted.push_back(rec);
        } else {
            const std::string why = ec ? ec.message() : std::string("file not found");
            const std::string text = fmt::format("Failed to delete {}: {}", f.filename, why);
            log_->error(text);
            // A failure goes to the errors and not to files_deleted, and the loop carries on with
            // the next file.
            result.errors.push_back(text);
            result.success = false;
        }
    }
    // Covers deleted, skipped and dry-run entries: with five candidates, three deleted, one locked
    // and one failed, this is 4 beside one error.
    result.files_processed = static_cast<int>(result.files_deleted.size());
    const double size = config_.dry_run ? result.total_size_selected_mb : result.total_size_freed_mb;
    log_->info(fmt::format("{}Cleanup completed. Files processed: {}, Size freed: {:.2f}MB, Errors: {}",
                           config_.dry_run ? "DRY RUN: " : "", result.files_processed, size, result.errors.size()));
    if (config_.cleanup_callback) {
        // The files are already gone at this point, so a throwing callback is logged and the
        // caller still gets the result.
        try {
            config_.cleanup_callback(result);
        } catch (const std::exception& e) {
            log_->error(std::string("Cleanup callback failed: ") + e.what());
        }
    }
    return result;
}

CleanupResult LogCleanupManager::startup_cleanup() {
    if (!config_.cleanup_on_startup) {
        CleanupResult r;
        r.message = "Startup cleanup disabled";
        return r;
    }
    log_->info("Performing startup log cleanup...");
    return perform_cleanup();
}

void LogCleanupManager::start_scheduled_cleanup() {
    if (config_.cleanup_interval_hours <= 0) {
        log_->debug("Scheduled cleanup disabled (interval <= 0)");
        return;
    }
    std::lock_guard lock(thread_mutex_);
    // A second call while the thread exists changes nothing, so there is at most one scheduled
    // thread per manager.
    if (thread_.joinable()) return;
    log_->info(fmt::format("Starting scheduled cleanup every {} hours", config_.cleanup_interval_hours));
    // Cleared under the lock before the thread starts; otherwise a restart after a stop would end
    // at once.
    stop_requested_ = false;
    thread_ = std::thread([this] { scheduled_loop(); });
}

// The wait comes first, so the first scheduled pass runs one full interval after the start: 24
// hours means 86400 seconds.
void LogCleanupManager::scheduled_loop() {
    const long interval_s = static_cast<long>(config_.cleanup_interval_hours) * 3600;
    for (;;) {
        {
            // The lock ends with this block, before the pass runs, so a stop request or a status
            // query needn't wait for a long pass.
            std::unique_lock lock(thread_mutex_);
            // The interval in steps of one second, looking at the stop request after each.
            for (long waited = 0; waited < interval_s && !stop_requested_; ++waited)
                stop_cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stop_requested_; });
            if (stop_requested_) return;
        }
        // An exception leaving the thread's function would end the whole process; caught here, it
        // costs only this pass.
        try {
            log_->info("Performing scheduled log cleanup...");
            perform_cleanup();
        } catch (const std::exception& e) {
            log_->error(std::string("Error in scheduled cleanup: ") + e.what());
        }
    }
}

// Must not be called from the scheduled thread, such as from the clean-up callback, since a thread
// can't join itself. It returns only after a pass in progress has finished.
void LogCleanupManager::stop_scheduled_cleanup() {
    std::thread t;
    {
        std::lock_guard lock(thread_mutex_);
        if (!thread_.joinable()) return;
        log_->info("Stopping scheduled cleanup...");
        stop_requested_ = true;
        // From here on scheduled_cleanup_active() reports false, although the thread may still be
        // finishing its pass.
        t.swap(thread_);
    }
    stop_cv_.notify_all();
    t.join();
    log_->info("Scheduled cleanup stopped");
}

bool LogCleanupManager::scheduled_cleanup_active() const {
    std::lock_guard lock(thread_mutex_);
    return thread_.joinable();
}

CleanupStatus LogCleanupManager::get_cleanup_status() const {
    CleanupStatus s;
    s.config = config_;
    // The copy handed out carries settings only, so a holder of the status can't call the callback
    // through it.
    s.config.cleanup_callback = nullptr;
    s.current_status = analyze_cleanup_needed();
    // Selects from the analysis just made, so the pending number and the totals describe the same
    // listing.
    s.files_pending_cleanup = static_cast<int>(select(s.current_status).size());
    s.scheduled_cleanup_active = scheduled_cleanup_active();
    return s;
}
