// A busy machine beside a benchmark, as other programs on an operator's PC
// make it: processes that spin at the normal priority, one per core to be
// kept busy. They are made stopped and are started and stopped again
// between the quiet and the loaded half of a run, so that both figures come
// from one run.
//
// Make the load first thing in main, before any thread exists: each process
// is a fork of the benchmark that does nothing but spin.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace bench {

class Machine_Load {
public:
    explicit Machine_Load(int cores) {
        for (int i = 0; i < cores; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::raise(SIGSTOP);  // until the loaded half begins
                volatile unsigned long spin = 0;
                for (;;) spin = spin + 1;
            }
            if (pid < 0) {
                std::perror("fork");
                break;
            }
            pids_.push_back(pid);
        }
        // Stopped before anything else runs.
        for (const pid_t pid : pids_) {
            int status = 0;
            ::waitpid(pid, &status, WUNTRACED);
        }
    }
    ~Machine_Load() {
        for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    Machine_Load(const Machine_Load&) = delete;
    Machine_Load& operator=(const Machine_Load&) = delete;

    int cores() const { return static_cast<int>(pids_.size()); }
    void start() { signal_all(SIGCONT); }
    void stop() { signal_all(SIGSTOP); }

private:
    void signal_all(int sig) {
        for (const pid_t pid : pids_) ::kill(pid, sig);
    }
    std::vector<pid_t> pids_;
};

// The simulated hand's real-time priority in a loaded run (SCHED_FIFO 20:
// above the hub's own raised threads, as hardware is).
inline constexpr int HAND_REALTIME_PRIORITY = 20;

}  // namespace bench
