// The hub's threads asking for a higher scheduling level: from the highest
// the system grants down to a raised niceness, and the PDO service thread's
// steps from the highest level down to the normal one.
#include "thread_priority.h"

#include <iterator>
#include <string>

#include "rt_serial/logger.h"

namespace Kelohub_Core {

using Platform::Thread_Priority;
using Utility::Log_Level;

namespace {

// A niceness that an rlimit may grant to an ordinary user where the
// real-time levels are refused.
constexpr int RAISED_NICENESS = -10;

const char* level_name(Thread_Priority level) {
    switch (level) {
        case Thread_Priority::HIGHEST: return "real-time priority 2";
        case Thread_Priority::ABOVE_NORMAL: return "real-time priority 1";
        case Thread_Priority::NORMAL: break;
    }
    return "the normal priority";
}

}  // namespace

void raise_thread_priority(const std::string& thread, Thread_Priority level, const Priority_Calls& calls) {
    int err = 0;
    for (Thread_Priority l : {Thread_Priority::HIGHEST, Thread_Priority::ABOVE_NORMAL}) {
        if (level == Thread_Priority::ABOVE_NORMAL && l == Thread_Priority::HIGHEST) continue;
        err = calls.set_priority(l);
        if (err == 0) {
            KELO_LOG(Log_Level::INFO, thread, " runs at ", level_name(l));
            return;
        }
    }
    // Setting a niceness can also lower it, which needs no right at all: a
    // thread that already runs higher keeps what it has.
    int now = 0;
    const bool known = calls.niceness(now) == 0;
    if (known && now <= RAISED_NICENESS) {
        KELO_LOG(Log_Level::INFO, thread, " runs at niceness ", now);
        return;
    }
    if (calls.set_niceness(RAISED_NICENESS) == 0) {
        KELO_LOG(Log_Level::INFO, thread, " runs at niceness ", RAISED_NICENESS);
        return;
    }
    if (known && now < 0) {
        KELO_LOG(Log_Level::INFO, thread, " runs at niceness ", now);
        return;
    }
    KELO_LOG(Log_Level::WARN, thread, " runs at the normal priority: the system refuses a higher one (error: ", err,
             ")");
}

void raise_pdo_thread_priority(const Priority_Calls& calls) {
    struct Step {
        Thread_Priority priority;
        const char* name;
    };
    static constexpr Step steps[] = {{Thread_Priority::HIGHEST, "THREAD_PRIORITY_HIGHEST"},
                                     {Thread_Priority::ABOVE_NORMAL, "THREAD_PRIORITY_ABOVE_NORMAL"},
                                     {Thread_Priority::NORMAL, "THREAD_PRIORITY_NORMAL"}};
    int err = 0;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        err = calls.set_priority(steps[i].priority);
        if (err == 0) {
            KELO_LOG(Log_Level::INFO, std::string("Thread priority set to ") + steps[i].name);
            return;
        }
        if (i + 1 < std::size(steps)) {
            KELO_LOG(Log_Level::WARN, std::string("Failed to set ") + steps[i].name +
                                          " (error: " + std::to_string(err) + "), trying " + steps[i + 1].name);
        }
    }
    KELO_LOG_ERROR("Failed to set any thread priority (error: " + std::to_string(err) + ")");
}

}  // namespace Kelohub_Core
