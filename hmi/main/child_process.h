// A child program with its three standard streams on pipes: the platform
// layer under the HMI's hub child (kelohub_process.h).
//
// POSIX form: the child is started with posix_spawn in a process group of its
// own (so a stop reaches every process it starts), in the given working
// folder, with its signal mask cleared and the handled signals back at their
// defaults. Every pipe end is created close-on-exec. The parent keeps the
// write end of the child's standard input open and never writes to it (the
// hub's console ends the hub at the end of its input), and reads standard
// output and standard error on two threads until each pipe ends. Standard
// output is discarded, except that the reader notes when a given text (the
// child's "ready" line) has passed by.
//
// The child is reaped only by `terminate_group` (or the destructor): until
// then an ended child stays a zombie, so its process id, which is also its
// process group id, cannot name another process, and a signal sent to it can
// never reach a stranger. Where the system has pidfds, the child's exit is
// awaited through one (no polling).
//
// Every member function may be called from any thread; the reader threads
// only touch the collected text, under its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class ChildProcess {
public:
    // How the child ended: its exit status, or the signal that ended it.
    struct Exit {
        std::optional<int> status;
        std::optional<int> signal;
        std::string describe() const;  // "exit status 3", "signal 9 (Killed)"
    };

    // What `terminate_group` did.
    enum class Stop {
        AlreadyEnded,  // the child had ended before the stop
        Terminated,    // it ended within the wait after SIGTERM
        Killed,        // it outlived the wait and was killed with SIGKILL
    };

    // Most bytes of standard error kept while collecting (the latest ones).
    static constexpr std::size_t kMaxCollected = 64 * 1024;

    // What `wait_for_stdout_mark` saw.
    enum class MarkWait {
        Seen,      // the mark has appeared on standard output (and the child still ran)
        Ended,     // the child ended first
        TimedOut,  // neither within the time-out
    };

    // Starts `program` with `args` as its command-line words (the first is the
    // program's own name) in `working_dir`. A non-empty `stdout_mark` is
    // looked for on standard output from the first byte on (see
    // `wait_for_stdout_mark`). Throws std::system_error when the pipes cannot
    // be made or the program cannot be started.
    static std::unique_ptr<ChildProcess> spawn(const std::filesystem::path& program,
                                               const std::vector<std::string>& args,
                                               const std::filesystem::path& working_dir,
                                               const std::string& stdout_mark = {});

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return pid_; }

    // True while the child has not ended (it is not reaped by asking).
    bool running() const;
    // Waits up to `timeout` for the child to end; true when it has ended.
    bool wait_for_exit(std::chrono::milliseconds timeout) const;

    // Waits up to `timeout` until the spawn's `stdout_mark` has appeared on
    // standard output (also when it came split over several reads), or the
    // child has ended. Without a mark it answers at once: Ended when the
    // child has ended, else TimedOut.
    MarkWait wait_for_stdout_mark(std::chrono::milliseconds timeout) const;

    // Standard error is collected from the start; `stop_collecting` drops what
    // was kept and discards what comes later. Standard output is always discarded.
    void stop_collecting_stderr();
    // What was collected so far.
    std::string collected_stderr() const;
    // Waits up to `timeout` until standard error has ended (all the child
    // wrote is then collected); true when it has.
    bool wait_for_stderr_end(std::chrono::milliseconds timeout) const;

    // Sends SIGTERM to the child's process group, waits up to `wait` for the
    // child to end, then sends SIGKILL to the group; reaps the child and ends
    // the reader threads. Runs once; later calls answer what the first did.
    Stop terminate_group(std::chrono::milliseconds wait);
    // How the child ended; empty until `terminate_group` has reaped it.
    std::optional<Exit> exit_info() const;

private:
    ChildProcess() = default;
    void reader_loop(int fd, bool is_stderr);
    // Standard output reader: looks for the mark in what it read.
    void note_stdout(std::string_view chunk);
    void end_readers();

    int pid_ = -1;
    int pidfd_ = -1;        // -1 where the system has no pidfds
    int stdin_write_ = -1;  // held open for the child's life, never written
    int stdout_read_ = -1;
    int stderr_read_ = -1;
    int wake_read_ = -1;  // readers end when this pipe becomes readable
    int wake_write_ = -1;
    std::thread stdout_reader_;
    std::thread stderr_reader_;

    std::mutex stop_mutex_;     // one stop at a time
    mutable std::mutex mutex_;  // guards everything below
    mutable std::condition_variable stderr_ended_cv_;
    mutable std::condition_variable mark_seen_cv_;
    std::string stdout_mark_;  // set before the readers start, then only read
    std::string stdout_tail_;  // the last bytes read that may begin the mark
    bool mark_seen_ = false;
    bool stderr_ended_ = false;
    bool collecting_ = true;
    std::string collected_;
    bool reaped_ = false;
    Stop stop_result_ = Stop::AlreadyEnded;
    std::optional<Exit> exit_;
};

// The self-pipe of the process's signal handling: installs one handler for
// each signal that only writes the signal's number to a pipe; the program
// reads the numbers from `signal_pipe_read_fd` on its main thread. Call once,
// before any thread is started; the pipe lives until the process ends.
void install_signal_pipe(const std::vector<int>& signal_numbers);
// The read end (non-blocking), or -1 before install_signal_pipe.
int signal_pipe_read_fd();
// The next signal number waiting in the pipe, or none.
std::optional<int> read_pending_signal();

// The signals of an ordered end: SIGINT, SIGTERM and, where defined, SIGHUP.
std::vector<int> termination_signals();
