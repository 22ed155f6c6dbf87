// Whether this machine grants the tests a real-time priority, asked on a
// thread of its own so that the caller keeps its scheduling.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <thread>

namespace hub_test {

// Whether a thread of this process may run at SCHED_RR `priority`.
inline bool round_robin_granted(int priority) {
    bool granted = false;
    std::thread([&] {
        sched_param p{};
        p.sched_priority = priority;
        granted = ::pthread_setschedparam(::pthread_self(), SCHED_RR, &p) == 0;
    }).join();
    return granted;
}

}  // namespace hub_test
