/*
 * Keeps the event loop going when an exception escapes an event handler: notify catches it and
 * handle_exception turns it into log lines. The application object also owns the native event
 * filter and keeps its installation in step with that ownership.
 */
#include "panels/common/slots/slot_guard.h"

#include <clocale>
#include <string>

#include "panels/common/slots/panel_log.h"

void handle_exception(std::exception_ptr error) noexcept {
    try {
        std::string text;
        try {
            // Rethrown so that it is the current exception while current_exception_text() reads
            // it.
            std::rethrow_exception(error);
        } catch (...) {
            text = current_exception_text();
        }
        LoggerPtr log = hmi_log();
        if (!log) return;
        log->error("Uncaught exception:\n" + text);
        if (text.find("QTextLine") != std::string::npos || text.find("layouting") != std::string::npos) {
            log->error("QTextLine layout error detected - this is likely a Qt text rendering issue");
            log->error("Consider updating the Qt libraries or checking the system's font configuration");
        }
    } catch (...) {
        // Logging itself failed: nothing more can be done here.
    }
}

bool SafeQApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        handle_exception(std::current_exception());
        // False tells Qt that the event was not handled.
        return false;
    }
}

SafeQApplication::SafeQApplication(int& argc, char** argv) : QApplication(argc, argv) {
    std::setlocale(LC_NUMERIC, "C");
}

SafeQApplication::~SafeQApplication() {
    if (native_filter_) removeNativeEventFilter(native_filter_.get());
}

void SafeQApplication::set_native_event_filter(std::unique_ptr<QAbstractNativeEventFilter> filter) {
    // The old filter is taken off before the assignment below deletes it; passing null therefore
    // just removes the current one.
    if (native_filter_) removeNativeEventFilter(native_filter_.get());
    native_filter_ = std::move(filter);
    if (native_filter_) installNativeEventFilter(native_filter_.get());
}
