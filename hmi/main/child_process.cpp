/*
 * Runs a program as a child in a process group of its own, with pipes on its standard streams, and
 * turns signals sent to this process into bytes on a pipe. spawn() starts the child and two reader
 * threads: one looks for the mark in standard output, the other gathers standard error, and both
 * leave their results under `mutex_` for the waiting methods. Only terminate_group() reaps the
 * child; until then its process id cannot be reused, which the group kills depend on. The signal
 * pipe is separate and shared by the whole process.
 */
#include "main/child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The default takes errno at the moment of the call. The posix_spawn functions return their error
// code instead of setting errno, so their callers pass it in.
std::system_error os_error(const std::string& what, int code = errno) {
    return std::system_error(code, std::generic_category(), what);
}

// The -1 makes a second call harmless, so an end can be closed early and again by a destructor.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Owns both ends, so an exception in spawn() closes whatever has not been handed over.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        // The flag is set as the pipe is made: a program started by another thread at that moment
        // cannot inherit an end and hold the pipe open.
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw os_error("cannot create a pipe");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        close_fd(read);
        close_fd(write);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
};

// A pidfd becomes readable when its process ends, so poll() can wait for that with a time limit.
// With -1 the callers fall back on waitid().
int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#else
    (void)pid;
#endif
    return -1;
}

// Polls one descriptor for input; true when it became readable in time.
bool poll_readable(int fd, std::chrono::milliseconds timeout) {
    // The end time is fixed once, so a wait interrupted by signals does not grow longer.
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left < 0 ? 0 : left));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

std::string ChildProcess::Exit::describe() const {
    if (status) return "exit status " + std::to_string(*status);
    if (signal) return "signal " + std::to_string(*signal) + " (" + ::strsignal(*signal) + ")";
    // Reached when waitpid() in terminate_group() failed and left both fields empty.
    return "unknown end";
}

std::unique_ptr<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  const std::filesystem::path& working_dir,
                                                  const std::string& stdout_mark) {
    Pipe in;
    Pipe out;
    Pipe err;
    // Not for the child: a byte written here ends both reader threads.
    Pipe wake;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int rc = ::posix_spawn_file_actions_init(&actions)) throw os_error("posix_spawn_file_actions_init", rc);
    if (int rc = ::posix_spawnattr_init(&attr)) {
        ::posix_spawn_file_actions_destroy(&actions);
        throw os_error("posix_spawnattr_init", rc);
    }
    // Releases both objects on every way out from here on, whether by exception or by return.
    struct Cleanup {
        posix_spawn_file_actions_t* a;
        posix_spawnattr_t* t;
        ~Cleanup() {
            ::posix_spawn_file_actions_destroy(a);
            ::posix_spawnattr_destroy(t);
        }
    } cleanup{&actions, &attr};

    // The pipe ends are close-on-exec; the copies on 0, 1 and 2 are not.
    int rc = ::posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
    if (!rc) rc = ::posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    if (!rc) rc = ::posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    // Changes the folder in the child only; this process keeps its own.
    if (!rc) rc = ::posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    if (rc) throw os_error("cannot prepare the child's streams", rc);

    // Blocked and ignored signals survive the start of a new program. The child therefore gets an
    // empty mask and default handling; otherwise it might never notice the SIGTERM from
    // terminate_group().
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD, SIGQUIT}) sigaddset(&defaults, s);
    rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 makes the child the leader of a new group whose id is its own pid. That is what lets
    // kill(-pid_) reach the child and its helpers without hitting this process.
    if (!rc) rc = ::posix_spawnattr_setpgroup(&attr, 0);
    if (!rc) rc = ::posix_spawnattr_setsigmask(&attr, &none);
    if (!rc) rc = ::posix_spawnattr_setsigdefault(&attr, &defaults);
    if (rc) throw os_error("cannot prepare the child's attributes", rc);

    std::vector<char*> argv;
    // The pointers lead into `args`, which outlives the call. `args` is the complete argument
    // list, so its first entry is what the child sees as its own name.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    if (rc) throw os_error("cannot start " + program.string(), rc);

    std::unique_ptr<ChildProcess> child(new ChildProcess());
    child->stdout_mark_ = stdout_mark;
    // From here on the object answers for the process: if a thread cannot be started below, the
    // destructor kills and reaps the child.
    child->pid_ = pid;
    child->pidfd_ = open_pidfd(pid);
    // The child's ends are not needed here; ours are kept.
    close_fd(in.read);
    // While a copy of a write end stayed open here, the readers would never see the end of the
    // child's output.
    close_fd(out.write);
    close_fd(err.write);
    // After the swap the Pipe no longer holds this descriptor, so its destructor does not close
    // it.
    std::swap(child->stdin_write_, in.write);
    std::swap(child->stdout_read_, out.read);
    std::swap(child->stderr_read_, err.read);
    std::swap(child->wake_read_, wake.read);
    std::swap(child->wake_write_, wake.write);
    // The threads keep a plain pointer to the object, so they must be joined before it goes. They
    // start last because they use the descriptors set above.
    ChildProcess* self = child.get();
    child->stdout_reader_ = std::thread([self] { self->reader_loop(self->stdout_read_, false); });
    child->stderr_reader_ = std::thread([self] { self->reader_loop(self->stderr_read_, true); });
    return child;
}

ChildProcess::~ChildProcess() {
    // With no time to wait, SIGTERM is followed at once by SIGKILL if the child still runs.
    if (pid_ > 0) terminate_group(std::chrono::milliseconds(0));
    end_readers();
    close_fd(pidfd_);
}

void ChildProcess::reader_loop(int fd, bool is_stderr) {
    // Its destructor runs on each return of the loop, so wait_for_stderr_end() learns of the end
    // whatever caused it. Setting the flag under the mutex keeps a waiter from missing the
    // notification.
    struct Ended {
        ChildProcess* self;
        bool is_stderr;
        ~Ended() {
            if (!is_stderr) return;
            {
                std::lock_guard lock(self->mutex_);
                self->stderr_ended_ = true;
            }
            self->stderr_ended_cv_.notify_all();
        }
    } ended{this, is_stderr};
    char buffer[65536];
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        const int n = ::poll(p, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The byte is never read, so a single write wakes both readers.
        if (p[1].revents) return;  // asked to end
        if (!p[0].revents) continue;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) return;  // the pipe ended
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return;
        }
        if (!is_stderr) {
            note_stdout(std::string_view(buffer, static_cast<std::size_t>(got)));
            continue;
        }
        std::lock_guard lock(mutex_);
        // The pipe is emptied even when nothing is kept; a full one would block the child in its
        // next write.
        if (!collecting_) continue;
        collected_.append(buffer, static_cast<std::size_t>(got));
        // Only the newest kMaxCollected bytes stay.
        if (collected_.size() > kMaxCollected) collected_.erase(0, collected_.size() - kMaxCollected);
    }
}

void ChildProcess::note_stdout(std::string_view chunk) {
    // Also protects the `size() - 1` below, which would wrap around for an empty mark.
    if (stdout_mark_.empty()) return;
    {
        std::lock_guard lock(mutex_);
        if (mark_seen_) return;
        // The mark may straddle two reads: the tail of the previous read
        // (shorter than the mark) is searched together with this one.
        std::string window = stdout_tail_;
        window.append(chunk);
        if (window.find(stdout_mark_) == std::string::npos) {
            // For a five-letter mark "ready" the last four characters are kept: "rea" from one
            // read and "dy" from the next are then found together.
            const std::size_t keep = std::min(window.size(), stdout_mark_.size() - 1);
            stdout_tail_.assign(window, window.size() - keep, keep);
            return;
        }
        mark_seen_ = true;
        stdout_tail_.clear();
    }
    mark_seen_cv_.notify_all();
}

ChildProcess::MarkWait ChildProcess::wait_for_stdout_mark(std::chrono::milliseconds timeout) const {
    // The child's end is looked at every 20 ms (a helper it left behind may
    // hold its output open, so the pipe's end does not tell).
    constexpr auto kSlice = std::chrono::milliseconds(20);
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Asked before the lock is taken, because running() locks `mutex_` itself. A child that
        // has ended gives Ended even if its mark was seen.
        if (!running()) return MarkWait::Ended;
        const auto now = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex_);
        // Tested before the time limit, so a mark seen by now wins over a timeout. An empty mark
        // times out at once.
        if (mark_seen_) return MarkWait::Seen;
        if (stdout_mark_.empty() || now >= until) return MarkWait::TimedOut;
        mark_seen_cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kSlice, until - now),
                               [this] { return mark_seen_; });
    }
}

void ChildProcess::end_readers() {
    if (wake_write_ >= 0) {
        const char b = 1;
        [[maybe_unused]] const ssize_t w = ::write(wake_write_, &b, 1);
    }
    // The threads are joined before the descriptors are closed; a closed number could be given to
    // another file while a reader still polls it.
    if (stdout_reader_.joinable()) stdout_reader_.join();
    if (stderr_reader_.joinable()) stderr_reader_.join();
    close_fd(stdout_read_);
    close_fd(stderr_read_);
    close_fd(wake_read_);
    close_fd(wake_write_);
    close_fd(stdin_write_);
}

bool ChildProcess::running() const {
    {
        std::lock_guard lock(mutex_);
        if (reaped_) return false;
    }
    if (pidfd_ >= 0) return !poll_readable(pidfd_, std::chrono::milliseconds(0));
    siginfo_t info{};
    // WNOWAIT leaves the ended child unreaped, so its pid stays reserved and terminate_group() can
    // still fetch the exit status. `si_pid` stays 0 while the child runs.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
}

bool ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) const {
    if (!running()) return true;
    if (pidfd_ >= 0) return poll_readable(pidfd_, timeout) || !running();
    // No pidfd: look again every 10 ms.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!running()) return true;
    }
    return !running();
}

bool ChildProcess::wait_for_stderr_end(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // False when the time ran out. A helper that inherited the stream can hold it open after the
    // child itself has ended.
    return stderr_ended_cv_.wait_for(lock, timeout, [this] { return stderr_ended_; });
}

void ChildProcess::stop_collecting_stderr() {
    std::lock_guard lock(mutex_);
    collecting_ = false;
    collected_.clear();
}

std::string ChildProcess::collected_stderr() const {
    std::lock_guard lock(mutex_);
    return collected_;
}

ChildProcess::Stop ChildProcess::terminate_group(std::chrono::milliseconds wait) {
    // Held for the whole stop, so a second caller waits and then gets the first one's result.
    // `mutex_` is taken only briefly, as running() and the readers need it; holding it while
    // joining them would deadlock.
    std::lock_guard stopping(stop_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (reaped_) return stop_result_;
    }
    Stop result = Stop::AlreadyEnded;
    if (running()) {
        ::kill(-pid_, SIGTERM);
        // SIGTERM went to the whole group, but only the child's own end is waited for.
        if (wait_for_exit(wait)) {
            result = Stop::Terminated;
        } else {
            ::kill(-pid_, SIGKILL);
            result = Stop::Killed;
        }
    }
    // Whatever else the child started in its group goes with it. The
    // unreaped child still holds the group's id, so no other group is hit.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    pid_t r;
    do {
        // Does not block for long, as the child has ended or been sent SIGKILL. Its pid is free
        // for reuse afterwards, so the group has to be killed before this.
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    Exit how;
    if (r == pid_) {
        if (WIFEXITED(status)) how.status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) how.signal = WTERMSIG(status);
    }
    {
        std::lock_guard lock(mutex_);
        // From here on running() answers false without using the pid.
        reaped_ = true;
        stop_result_ = result;
        exit_ = how;
    }
    // Ends the readers even if output is still in the pipes, so whoever wants the last of standard
    // error calls wait_for_stderr_end() before stopping the child.
    end_readers();
    return result;
}

std::optional<ChildProcess::Exit> ChildProcess::exit_info() const {
    std::lock_guard lock(mutex_);
    // Empty until terminate_group() has reaped the child, even if it ended on its own earlier.
    return exit_;
}

// ---------------------------------------------------------------------------
// Signal self-pipe

namespace {

// Global because a signal handler is given no object to work on.
int signal_pipe[2] = {-1, -1};

extern "C" void write_signal_number(int signal_number) {
    // The handler may interrupt code that is about to read errno, so the write must leave no trace
    // in it. write() is among the few calls allowed in a handler.
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] const ssize_t w = ::write(signal_pipe[1], &b, 1);
    errno = saved;
}

}  // namespace

void install_signal_pipe(const std::vector<int>& signal_numbers) {
    if (signal_pipe[0] < 0) {
        // Made before any handler is installed, and only once. Non-blocking, so a full pipe cannot
        // hang the handler and an empty one cannot hang read_pending_signal().
        if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw os_error("cannot create the signal pipe");
    }
    struct sigaction action {};
    action.sa_handler = write_signal_number;
    sigemptyset(&action.sa_mask);
    // Restarts many interrupted system calls, but not poll(), which is why the loops above handle
    // EINTR themselves.
    action.sa_flags = SA_RESTART;
    for (int s : signal_numbers) ::sigaction(s, &action, nullptr);
}

int signal_pipe_read_fd() { return signal_pipe[0]; }

// Gives one signal per call, in the order of arrival; nullopt means that none is waiting or that
// no pipe was installed.
std::optional<int> read_pending_signal() {
    if (signal_pipe[0] < 0) return std::nullopt;
    unsigned char b = 0;
    for (;;) {
        const ssize_t n = ::read(signal_pipe[0], &b, 1);
        if (n == 1) return static_cast<int>(b);
        if (n < 0 && errno == EINTR) continue;
        return std::nullopt;
    }
}

std::vector<int> termination_signals() {
    std::vector<int> out{SIGINT, SIGTERM};
#ifdef SIGHUP
    out.push_back(SIGHUP);
#endif
    return out;
}
