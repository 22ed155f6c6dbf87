/*
 * Turns the panel's export request into a series of checks, a copy made by the manager and a
 * message box with the outcome. The areas must show some text and the installed logger must reveal
 * its file before the manager is asked to export.
 */
#include "panels/log/log_panel_handlers.h"

#include "foundation/log_panel_bridge.h"
#include "panels/common/slots/dialogs.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/slots/panel_log.h"
#include "panels/common/slots/slot_guard.h"
#include "panels/log/log_panel.h"
#include "panels/log/log_panel_managers.h"

LogPanelHandlers::LogPanelHandlers(LogPanel* log_panel, LogPanelManagers* log_manager)
    : QObject(log_panel), panel(log_panel), manager(log_manager) {
    connect(panel, &LogPanel::export_all_requested, this, guarded([this] { export_all_content(); }));
}

void LogPanelHandlers::export_all_content() {
    try {
        // White space counts as empty, and text in one area is enough to go on. The areas just
        // decide whether there is something to export; the exported text comes from the log file.
        if (manager->get_realtime_content().trimmed().isEmpty() &&
            manager->get_operation_content().trimmed().isEmpty()) {
            show_warning(panel, language_text("no_content"), language_text("no_log_content_to_export"));
            return;
        }
        LoggerPtr logger = hmi_log();
        // Only this logger type is asked for its file path. For another type, or a null logger,
        // the cast gives null and the source stays empty, which ends in the warning below.
        const auto* adapter = dynamic_cast<const LogPanelAdapter*>(logger.get());
        const QString source = adapter ? QString::fromStdString(adapter->log_file_path().string()) : QString();
        if (source.isEmpty()) {
            show_warning(panel, language_text("export_failed"), language_text("get_current_log_filepath_failed"));
            return;
        }
        const LogPanelManagers::ExportResult result = manager->export_log_file(source);
        // A failure with an empty path means the user cancelled the file dialog, so no box
        // appears.
        if (result.ok) {
            show_information(panel, language_text("export_success"),
                             language_text("all_logs_exported") + ": " + result.path);
        } else if (!result.path.isEmpty()) {
            show_warning(panel, language_text("export_failed"),
                         language_text("export_all_failed") + ": " + result.path);
        }
    } catch (const std::exception& e) {
        // The exception is logged and shown here, so it does not travel on into the signal's
        // caller.
        hmi_log()->error(std::string("Failed to export all content: ") + e.what());
        show_warning(panel, language_text("export_failed"),
                     language_text("export_all_failed") + ": " + QString::fromUtf8(e.what()));
    }
}
