// The platform services of platform.h on Linux, threads and signals: the
// calling thread's scheduling class, real-time priority and niceness, and
// the process's SIGPIPE disposition. Each call acts on the calling thread
// (or the process) and keeps no state: any thread.
#include "platform.h"

#include <cerrno>
#include <csignal>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Kelohub_Core::Platform {

int set_current_thread_priority(Thread_Priority priority) {
    sched_param param{};
    int policy = SCHED_OTHER;
    switch (priority) {
        case Thread_Priority::HIGHEST:
            policy = SCHED_RR;
            param.sched_priority = 2;
            break;
        case Thread_Priority::ABOVE_NORMAL:
            policy = SCHED_RR;
            param.sched_priority = 1;
            break;
        case Thread_Priority::NORMAL:
            policy = SCHED_OTHER;
            param.sched_priority = 0;
            break;
    }
    return ::pthread_setschedparam(::pthread_self(), policy, &param);
}

int set_current_thread_niceness(int niceness) {
    // On Linux the niceness belongs to the thread (its id as the process).
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    return ::setpriority(PRIO_PROCESS, tid, niceness) == 0 ? 0 : errno;
}

int current_thread_niceness(int& niceness) {
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;  // -1 is a niceness as well as the failure value
    const int n = ::getpriority(PRIO_PROCESS, tid);
    if (n == -1 && errno != 0) return errno;
    niceness = n;
    return 0;
}

void ignore_sigpipe() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace Kelohub_Core::Platform
