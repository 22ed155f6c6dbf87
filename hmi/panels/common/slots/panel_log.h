// The windows' way to the process logger: the logger of the moment (the main
// window replaces the first one with the log panel's facade once), and one
// line at a level with the caller's place in the source. A missing logger
// writes nothing.
//
//   log_info("scope started");
//   log_at(LogLevel::Error, fmt::format("{} limit must be between 0 and 100", name));
//   hmi_log()->info("done", {.color = "green"});  // extras: the logger itself
//
// Any thread.
#pragma once

#include <string_view>

#include "foundation/global_config.h"
#include "foundation/logger.h"

// hmi_log(): the process logger now (foundation/global_config.h).

void log_at(LogLevel level, std::string_view text, const Logger::Where& where = Logger::Where::current());
void log_debug(std::string_view text, const Logger::Where& where = Logger::Where::current());
void log_info(std::string_view text, const Logger::Where& where = Logger::Where::current());
void log_warning(std::string_view text, const Logger::Where& where = Logger::Where::current());
void log_error(std::string_view text, const Logger::Where& where = Logger::Where::current());

// A flag as the log lines write it: "True" or "False".
inline const char* flag_text(bool flag) { return flag ? "True" : "False"; }
