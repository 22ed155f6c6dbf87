// A small start-up: builds the process-wide store (language texts, logging
// stack, log clean-up), logs a few lines, runs the update check and closes
// the logging at exit.
#include <exception>

#include <QApplication>

#include "foundation/global_config.h"
#include "foundation/log_cleanup.h"
#include "foundation/logger_selection.h"
#include "foundation/update_check.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    GlobalConfig& store = global_config();
    LoggerPtr log = store.logger();
    int status = 0;
    try {
        log->info("language: " + store.language_formatter().get_current_language() + " (" +
                  store.language_formatter().get_text("welcome_to_kelohand_qt_hmi") + ")");
        if (auto manager = store.logger_manager()) {
            log->info("log file path: " + manager->file_path().string());
        } else {
            log->error("no logger manager");
        }
        // The update check; without a configured endpoint it only logs that none is set.
        VersionChecker checker(QStringLiteral("v1.5.1"));
        checker.check_for_updates();
        checker.stop_check();
    } catch (const std::exception& e) {
        log->error(std::string("error running program: ") + e.what());
        status = 1;
    }
    stop_log_cleanup_system();
    if (auto manager = store.logger_manager()) manager->close();
    return status;
}
