/*
 * Passes one line to the process logger, which log_at asks for anew on each call, so a replaced
 * logger is used from the next line on.
 */
#include "panels/common/slots/panel_log.h"

#include "foundation/global_config.h"

void log_at(LogLevel level, std::string_view text, const Logger::Where& where) {
    if (auto log = hmi_log()) log->log(level, text, where);
}

// The place is handed on explicitly; the default argument would name this line instead of the
// caller's.
void log_debug(std::string_view text, const Logger::Where& where) { log_at(LogLevel::Debug, text, where); }
void log_info(std::string_view text, const Logger::Where& where) { log_at(LogLevel::Info, text, where); }
void log_warning(std::string_view text, const Logger::Where& where) { log_at(LogLevel::Warning, text, where); }
void log_error(std::string_view text, const Logger::Where& where) { log_at(LogLevel::Error, text, where); }
