// Scheduling of the hub's threads that must keep up with the hand and the
// network on a busy computer: the session threads, the SDO service thread
// and the PDO service thread.
#pragma once

#include <functional>
#include <string>

#include "platform.h"

namespace Kelohub_Core {

// The scheduling calls raise_thread_priority makes: the platform's, or a
// test's own.
struct Priority_Calls {
    std::function<int(Platform::Thread_Priority)> set_priority = Platform::set_current_thread_priority;
    std::function<int(int&)> niceness = Platform::current_thread_niceness;
    std::function<int(int)> set_niceness = Platform::set_current_thread_niceness;
};

// Raises the calling thread to `level`, or to the next lower real-time level,
// where the system grants it; otherwise to a lower niceness where that is
// granted, never to a higher one than it has (a process started with a lower
// niceness keeps it); otherwise it stays at the normal priority. Logs what
// it got, once: INFO "<thread> runs at <level>", INFO "<thread> runs at
// niceness <n>" or WARN "<thread> runs at the normal priority: the system
// refuses a higher one (error: <n>)".
void raise_thread_priority(const std::string& thread, Platform::Thread_Priority level,
                           const Priority_Calls& calls = {});

// The PDO service thread's steps: the highest level, the one above normal,
// then the normal one, each asked for in turn until one is granted. Logs
// INFO "Thread priority set to THREAD_PRIORITY_<level>" for the granted one,
// before it WARN "Failed to set THREAD_PRIORITY_<level> (error: <n>), trying
// THREAD_PRIORITY_<next>" for each refused one, and ERROR "Failed to set any
// thread priority (error: <n>)" when all three are refused. Only the calls'
// set_priority is used.
void raise_pdo_thread_priority(const Priority_Calls& calls = {});

}  // namespace Kelohub_Core
