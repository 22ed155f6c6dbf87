// The ways out of the HMI process besides run_main's own return: the exit
// hook, the end on a termination signal and the end on an error that nothing
// caught. (The ordered shutdown after the event loop is run_main's last step,
// in startup.cpp.) Main thread, but for the uncaught-error end, which runs on
// the thread that raised the error.
#include "main/startup.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include <QCoreApplication>

#include "control/data_update_thread.h"
#include "control/playback_threads.h"
#include "control/transport_adapter.h"
#include "foundation/global_config.h"
#include "foundation/log_cleanup.h"
#include "foundation/log_panel_bridge.h"
#include "foundation/logger_selection.h"
#include "foundation/standard_logger.h"
#include "foundation/update_check.h"
#include "main/child_process.h"
#include "main/kelohub_process.h"
#include "main/single_instance_checker.h"
#include "main/window_app.h"
#include "panels/common/slots/panel_log.h"
#include "panels/common/slots/slot_guard.h"

namespace {

// The logger that takes over once the logging stack is closed: the exit
// hook's last lines (and the hub's stop) still reach the console.
LoggerPtr console_logger() {
    static StandardLoggerPtr logger = [] {
        StandardLoggerPtr l = standard_logger("kelohand_shutdown");
        l->set_level(LogLevel::Info);
        if (l->handlers().empty()) {
            l->add_handler(std::make_shared<StreamHandler>(
                stderr, [](const LogRecord& r) { return "[" + r.level_text() + "] " + r.message; }));
        }
        return l;
    }();
    return logger;
}

[[noreturn]] void on_terminate() {
    // An error that nothing caught (on a worker thread, or outside the
    // event loop): logged as the uncaught-error handler logs, then the end.
    if (auto error = std::current_exception()) handle_exception(error);
    std::fflush(nullptr);
    std::abort();
}

}  // namespace

void install_process_hooks() {
    std::atexit(cleanup_resources);
    install_signal_pipe(termination_signals());
    std::set_terminate(on_terminate);
}

void cleanup_resources() {
    try {
        LoggerPtr logger = hmi_log();
        if (logger) logger->info("Cleaning up resources...");
        try {
            std::shared_ptr<LoggerManager> manager = global_config().logger_manager();
            if (auto* panel = dynamic_cast<LogPanelAdapter*>(logger.get())) {
                panel->remove_log_panel_handler();
                logger->info("Log panel handler removed");
            }
            if (manager) {
                manager->close();
                // From here on the logging stack writes nothing: the rest
                // of the way out goes to the console.
                global_config().update_global_logger(console_logger());
                logger = hmi_log();
                logger->info("Logger manager closed");
            }
            logger->info("Application shutdown - logs preserved");
        } catch (const std::exception& e) {
            if (logger) logger->error(std::string("Error during logger shutdown: ") + e.what());
        }
        HmiProcessState& state = hmi_process_state();
        if (state.instance) {
            logger->info("Releasing single instance shared memory...");
            state.instance->release();
            logger->info("Single instance shared memory released");
        }
        stop_kelohub();
    } catch (...) {
        // The hook runs at exit: nothing may escape it.
    }
}

void stop_workers(WindowApp* window, TransportAdapter* adapter) {
    LoggerPtr logger = hmi_log();
    if (window && window->data_thread) {
        window->data_thread->stop();
        window->data_thread->wait();
    }
    DataUpdateThread::stop_all();
    if (adapter) adapter->stop();
    PlaybackThread::stop_all();
    if (window && window->version_checker) window->version_checker->stop_check();
    stop_log_cleanup_system();
}

void signal_handler(int signal_number) {
    HmiProcessState& state = hmi_process_state();
    if (state.signal_end) return;  // one end is enough
    hmi_log()->info("Received signal " + std::to_string(signal_number) + ", shutting down...");
    try {
        stop_workers(state.window, state.adapter);
    } catch (const std::exception& e) {
        hmi_log()->error(std::string("error cleaning up resources: ") + e.what());
    }
    cleanup_resources();
    state.signal_end = true;
    // Every event loop of this thread returns; run_main then ends with
    // status 0, and the exit hook runs a second time on the way out.
    QCoreApplication::exit(0);
}
