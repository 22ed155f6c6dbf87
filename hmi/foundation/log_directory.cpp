/*
 * Picks the folder that log files go into and tries to create it on each call. An override, when
 * set, decides alone; otherwise the place of the executable chooses between a folder beside it and
 * one in the source tree. If that path does not end up as a directory, the answer is a folder
 * under the working directory.
 */
#include "foundation/log_directory.h"

#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

#ifndef KELO_FOUNDATION_SOURCE_DIR
#define KELO_FOUNDATION_SOURCE_DIR ""
#endif
#ifndef KELO_FOUNDATION_APP_DIR
#define KELO_FOUNDATION_APP_DIR ""
#endif

namespace {

std::mutex& override_mutex() {
    // Allocated once and not deleted, so a logger that asks for the folder during static
    // destruction still finds the mutex alive.
    static auto* m = new std::mutex();
    return *m;
}
std::optional<fs::path>& logs_override() {
    static auto* p = new std::optional<fs::path>();
    return *p;
}

fs::path executable_directory() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path(ec);
    return exe.parent_path();
}

}  // namespace

void set_logs_directory_override(std::optional<fs::path> dir) {
    std::lock_guard lock(override_mutex());
    logs_override() = std::move(dir);
}

fs::path get_logs_directory() {
    std::optional<fs::path> forced;
    {
        std::lock_guard lock(override_mutex());
        forced = logs_override();
    }
    std::error_code ec;
    fs::path dir;
    if (forced) {
        dir = *forced;
    } else {
        const fs::path exe_dir = executable_directory();
        const fs::path source_dir = KELO_FOUNDATION_SOURCE_DIR;
        const fs::path app_dir = KELO_FOUNDATION_APP_DIR;
        // The error-code overloads make a failed probe count as false instead of throwing. An
        // empty source_dir also selects exe_dir, since there is no tree to point at.
        const bool installed = fs::is_directory(exe_dir / "config", ec) ||
                               fs::is_directory(exe_dir / "_internal" / "config", ec) || source_dir.empty() ||
                               (!app_dir.empty() && fs::equivalent(exe_dir, app_dir, ec));
        dir = (installed ? exe_dir : source_dir) / "logs";
    }
    fs::create_directories(dir, ec);
    if (fs::is_directory(dir, ec)) return dir;
    fs::path fallback = fs::current_path(ec) / "logs";
    fs::create_directories(fallback, ec);
    return fallback;
}
