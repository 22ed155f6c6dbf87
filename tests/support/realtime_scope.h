// Real-time scheduling for the test threads that stand in for hardware: the
// simulated hand and the session threads that talk to it answer on time on a
// busy test machine, as a real hand and its link would.
#pragma once

#include <pthread.h>
#include <sched.h>

namespace hub_test {

// Gives the calling thread a real-time policy (SCHED_FIFO 10) while it
// lives, where the machine grants one; the threads it starts meanwhile keep
// that policy. Without the grant it changes nothing.
struct Realtime_Scope {
    bool granted = false;
    Realtime_Scope() {
        sched_param p{};
        p.sched_priority = 10;
        granted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
    }
    ~Realtime_Scope() {
        sched_param p{};
        if (granted) pthread_setschedparam(pthread_self(), SCHED_OTHER, &p);
    }
    Realtime_Scope(const Realtime_Scope&) = delete;
    Realtime_Scope& operator=(const Realtime_Scope&) = delete;
};

}  // namespace hub_test
