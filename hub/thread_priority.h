// Scheduling of the hub's threads that must keep up with the hand and the
// network on a busy computer: the session threads and the SDO service thread.
#pragma once

#include <string>

#include "platform.h"

namespace Kelohub_Core {

// Raises the calling thread to `level`, or to the next lower real-time level,
// where the system grants it; otherwise to a lower niceness where that is
// granted; otherwise it stays at the normal priority. Logs what it got, once:
// INFO "<thread> runs at <level>" or WARN "<thread> runs at the normal
// priority: the system refuses a higher one (error: <n>)".
void raise_thread_priority(const std::string& thread, Platform::Thread_Priority level);

}  // namespace Kelohub_Core
