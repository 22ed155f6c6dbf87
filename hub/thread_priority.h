// Scheduling of the hub's threads that must keep up with the hand and the
// network on a busy computer: the session threads and the SDO service thread.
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

}  // namespace Kelohub_Core
