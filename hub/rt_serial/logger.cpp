// The process-wide logger's line prefix and its single write per line.
#include "logger.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <iostream>

namespace Kelohub_Core::Utility {

Logger::Logger() : out_(&std::cout) {}

Logger& Logger::instance() {
    // The language makes this initialisation happen once, even when several threads log first at
    // the same moment.
    static Logger logger;
    return logger;
}

std::string_view Logger::level_to_string(Log_Level level) {
    switch (level) {
        case Log_Level::DEBUG: return "DEBUG";
        case Log_Level::INFO: return "INFO ";
        case Log_Level::WARN: return "WARN ";
        case Log_Level::ERROR: return "ERROR";
        case Log_Level::FATAL: return "FATAL";
    }
    // Reached only by a value cast from outside the enum; five characters keep the columns
    // aligned.
    return "?????";
}

std::string Logger::prefix(Log_Level level, std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto since_epoch = when.time_since_epoch();
    auto secs = duration_cast<seconds>(since_epoch);
    auto ms = duration_cast<milliseconds>(since_epoch - secs).count();
    // duration_cast truncates toward zero, so -1500 ms splits into -1 s and -500 ms; this turns it
    // into -2 s and 500 ms.
    if (ms < 0) {  // before 1970: keep the millisecond part in 0..999
        ms += 1000;
        secs -= seconds(1);
    }
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm local{};
    // Fills a caller-owned tm instead of the shared one of localtime, as prefix runs without the
    // lock.
    localtime_r(&t, &local);
    std::array<char, 16> hms{};
    std::strftime(hms.data(), hms.size(), "%H:%M:%S", &local);
    std::array<char, 8> millis{};
    std::snprintf(millis.data(), millis.size(), "%03d", static_cast<int>(ms));
    std::string line;
    line.reserve(32);
    line += '[';
    line += hms.data();
    line += '.';
    line += millis.data();
    line += "] [";
    line += level_to_string(level);
    line += "] ";
    return line;
}

void Logger::write_line(Log_Level level, std::string_view message) {
    // Built before the lock is taken, so threads wait only for the output itself; two lines may
    // therefore appear slightly out of time order.
    std::string line = prefix(level, std::chrono::system_clock::now());
    line.append(message);
    line += '\n';
    std::lock_guard<std::mutex> lock(write_mutex_);
    out_->write(line.data(), static_cast<std::streamsize>(line.size()));
    out_->flush();
}

void Logger::set_output(std::ostream* out) {
    // Waits for a line in progress, so the old stream is no longer used after return. The new one
    // is not owned and must outlive its use here.
    std::lock_guard<std::mutex> lock(write_mutex_);
    out_ = out ? out : &std::cout;
}

void set_log_level(Log_Level level) { Logger::instance().set_threshold(level); }

}  // namespace Kelohub_Core::Utility
