/*
 * Starts the hub program as a child, decides whether it came up, and later ends it. One slot
 * behind a mutex carries the child and its stop time from start_kelohub to stop_kelohub, and
 * kelohub_pid reads the same slot. A start spawns the child once, fills the slot, then repeats a
 * wait and a check until the hub is found running and ready or the attempts are used up. A start
 * that fails after the spawn leaves the child in the slot, so a later stop_kelohub still reaps it.
 */
#include "main/kelohub_process.h"

#include <memory>
#include <mutex>
#include <thread>

#include <QString>

#include "foundation/global_config.h"
#include "foundation/text_numbers.h"
#include "main/app_paths.h"
#include "main/child_process.h"

namespace fs = std::filesystem;

namespace {

struct HubSlot {
    std::mutex mutex;
    std::unique_ptr<ChildProcess> child;
    // Copied from the start's options, so that stop_kelohub, which takes no arguments, waits as
    // long as the start asked for.
    std::chrono::milliseconds stop_wait{5000};
};

HubSlot& slot() {
    // Never destroyed: the exit hook may stop the hub during the process's end.
    static auto* s = new HubSlot();
    return *s;
}

// After a check found the hub running: waits for its ready text. False when
// the hub ended meanwhile.
bool wait_until_ready(const ChildProcess& child, const HubStartOptions& options, const LoggerPtr& logger) {
    // Without a wait time or a text there is nothing to look for, and a hub that runs counts as
    // ready.
    if (options.ready_wait.count() <= 0 || options.ready_text.empty()) return true;
    switch (child.wait_for_stdout_mark(options.ready_wait)) {
        case ChildProcess::MarkWait::Seen: return true;
        case ChildProcess::MarkWait::Ended: return false;
        // Silence is not a failure: with the default options a hub that runs but never writes the
        // text is accepted after about 1 s of check interval plus 15 s of waiting.
        case ChildProcess::MarkWait::TimedOut:
            logger->warning("kelohub runs but did not report its control service started within " +
                            std::to_string(options.ready_wait.count()) + " ms; connecting anyway");
            return true;
    }
    return true;
}

}  // namespace

const char* kelohub_executable_name() {
#ifdef _WIN32
    return "kelohub.exe";
#else
    return "kelohub";
#endif
}

fs::path kelohub_path(const fs::path& app_dir) { return app_dir / "bin" / kelohub_executable_name(); }

bool start_kelohub() { return start_kelohub(HubStartOptions{}); }

bool start_kelohub(const HubStartOptions& options) {
    const LoggerPtr logger = hmi_log();
    try {
        const fs::path path = options.program.empty() ? kelohub_path(get_app_dir()) : options.program;
        // With the error code, exists does not throw on a path it cannot examine; such a path is
        // reported as not found.
        std::error_code ec;
        if (!fs::exists(path, ec)) {
            logger->error("kelohub not found at: " + path.string());
            return false;
        }
        logger->info("Starting kelohub from: " + path.string());
        ChildProcess* child = nullptr;
        {
            const bool wait_ready = options.ready_wait.count() > 0 && !options.ready_text.empty();
            // Spawned before the lock is taken: if this throws, the slot keeps what it held and
            // the outer catch turns the error into false.
            auto started = ChildProcess::spawn(path, {path.string()}, path.parent_path(),
                                               wait_ready ? options.ready_text : std::string());
            std::lock_guard lock(slot().mutex);
            slot().child = std::move(started);
            slot().stop_wait = options.stop_wait;
            child = slot().child.get();
        }
        // The slot keeps the child until stop_kelohub, which runs on this
        // same thread, so `child` stays valid here.
        for (int attempt = 1; attempt <= options.attempts; ++attempt) {
            // The attempts repeat only the check, never the spawn. With the defaults, a hub that
            // ends at once is looked at five times, 1 s apart, so the failure is reported after
            // about 5 s.
            if (options.wait_before_check) {
                options.wait_before_check(*child, options.check_interval);
            } else {
                std::this_thread::sleep_for(options.check_interval);
            }
            if (child->running() && wait_until_ready(*child, options, logger)) {
                child->stop_collecting_stderr();
                logger->info("kelohub started successfully");
                return true;
            }
            logger->warning("kelohub not ready yet, attempt " + std::to_string(attempt) + "/" +
                            std::to_string(options.attempts));
        }
        // An error while fetching the hub's own output must not keep the final failure line out of
        // the log.
        try {
            // The hub has ended: what it wrote is read to the end first (a
            // helper it left behind may hold the pipe, hence the bound).
            child->wait_for_stderr_end(std::chrono::seconds(1));
            const std::string text = trimmed(child->collected_stderr());
            if (!text.empty()) logger->error("kelohub stderr: " + QString::fromUtf8(text).toStdString());
        } catch (...) {
        }
        logger->error("kelohub failed to start after " + std::to_string(options.attempts) + " seconds");
        return false;
    } catch (const std::exception& e) {
        logger->error(std::string("Error starting kelohub: ") + e.what());
        return false;
    }
}

void stop_kelohub() {
    std::unique_ptr<ChildProcess> child;
    std::chrono::milliseconds wait{5000};
    {
        std::lock_guard lock(slot().mutex);
        // Taken out under the lock and ended outside it, so kelohub_pid is not blocked during the
        // wait; it answers none from here on, and a second stop finds the slot empty.
        child = std::move(slot().child);
        wait = slot().stop_wait;
    }
    if (!child) return;
    const LoggerPtr logger = hmi_log();
    try {
        logger->info("Stopping kelohub...");
        const ChildProcess::Stop how = child->terminate_group(wait);
        // Asked only after terminate_group, since the exit is unknown until the child has been
        // reaped.
        const auto exit = child->exit_info();
        const std::string end = exit ? exit->describe() : std::string("unknown end");
        switch (how) {
            case ChildProcess::Stop::Terminated: logger->info("kelohub stopped successfully"); break;
            case ChildProcess::Stop::AlreadyEnded: logger->info("kelohub had already ended (" + end + ")"); break;
            case ChildProcess::Stop::Killed:
                logger->error("Error stopping kelohub: it did not end within " + std::to_string(wait.count()) +
                              " ms of the termination signal and was killed (" + end + ")");
                break;
        }
    } catch (const std::exception& e) {
        logger->error(std::string("Error stopping kelohub: ") + e.what());
    }
}

std::optional<int> kelohub_pid() {
    std::lock_guard lock(slot().mutex);
    if (!slot().child) return std::nullopt;
    return slot().child->pid();
}
