/*
 * Brings log lines to the panel on the thread that owns it and writes the log file, under a short
 * header, to a place the user picks. Both append operations share one helper that decides between
 * a direct and a queued call. The export reads and checks the whole source before it opens the
 * target, so a bad source leaves no trace there.
 */
#include "panels/log/log_panel_managers.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QPointer>
#include <QSaveFile>
#include <QStringDecoder>
#include <QThread>

#include "panels/common/slots/dialogs.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/slots/panel_log.h"
#include "panels/log/log_panel.h"

namespace {

#ifdef _WIN32
// Written out explicitly because the export opens its files without Qt's text mode, which would
// otherwise translate line ends.
constexpr const char* kLineEnd = "\r\n";
#else
constexpr const char* kLineEnd = "\n";
#endif

}  // namespace

LogPanelManagers::LogPanelManagers(LogPanel* log_panel) : LogPanelManagerInterface(log_panel), panel(log_panel) {}

void LogPanelManagers::add_realtime_content(const QString& text, const QString& color) {
    append(&LogPanel::add_realtime_content, text, color);
}

void LogPanelManagers::add_operation_content(const QString& text, const QString& color) {
    append(&LogPanel::add_operation_content, text, color);
}

// Takes the panel method as a member pointer, so the choice of thread is made in one place for
// both areas.
void LogPanelManagers::append(void (LogPanel::*add)(const QString&, const QString&), const QString& text,
                              const QString& color) {
    // thread() is the thread this object lives in. Widgets may be touched only from the GUI
    // thread, so other threads must take the queued path.
    if (QThread::currentThread() == thread()) {
        (panel->*add)(text, color);
        return;
    }
    // Queued calls from one thread are performed in the order it made them.
    QPointer<LogPanel> target(panel);
    // The strings are captured by value because the caller's references may be gone when the call
    // runs. The guarded pointer turns null if the panel is destroyed first, and the line is then
    // dropped.
    QMetaObject::invokeMethod(
        this,
        [target, add, text, color] {
            if (target) (target.data()->*add)(text, color);
        },
        Qt::QueuedConnection);
}

QString LogPanelManagers::get_realtime_content() const { return panel->get_realtime_content(); }

QString LogPanelManagers::get_operation_content() const { return panel->get_operation_content(); }

LogPanelManagers::ExportResult LogPanelManagers::export_log_file(const QString& file_path) {
    LoggerPtr log = hmi_log();
    // An empty path in the result tells the export handler to stay silent, so this case is
    // reported in the log alone.
    if (file_path.isEmpty()) {
        log->error("file_path parameter is required for export_log_file");
        return {};
    }
    const QFileInfo source(file_path);
    if (!source.exists()) {
        log->error("Source file does not exist: " + file_path.toStdString());
        return {false, file_path};
    }
    // Just the last suffix is replaced: "a.b.txt" is proposed as "a.b.log".
    const QString proposed = source.completeBaseName() + QStringLiteral(".log");
    QWidget* parent = panel->parentWidget() ? panel->parentWidget() : panel->window();
    const FileAnswer answer = dialogs().save_file({.parent = parent,
                                                   .caption = language_text("export_log_file"),
                                                   .directory = proposed,
                                                   .filter = language_text("export_log_file_extension")});
    if (answer.path.isEmpty()) {
        log->info("File export cancelled by user");
        return {};
    }
    const QString export_path = answer.path;
    try {
        QFile in(file_path);
        if (!in.open(QIODevice::ReadOnly)) throw std::runtime_error(in.errorString().toStdString());
        const QByteArray bytes = in.readAll();
        // readAll has no failure value of its own, so the error state is what tells a broken read
        // from a complete one.
        if (in.error() != QFileDevice::NoError) throw std::runtime_error(in.errorString().toStdString());
        QStringDecoder decode(QStringDecoder::Utf8);
        QString body = decode(bytes);
        // The conversion happens when the result is assigned to the QString, so the decoder knows
        // about errors only after that. Stopping here keeps replacement characters out of the
        // export.
        if (decode.hasError()) throw std::runtime_error("the log file is not valid UTF-8 text");
        const QString eol = QString::fromLatin1(kLineEnd);
        if (eol != QLatin1String("\n")) body.replace(QLatin1String("\n"), eol);
        QString out;
        out += QStringLiteral("Log File Export - ") +
               QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + eol;
        out += QStringLiteral("Source: ") + file_path + eol;
        out += QString(60, QLatin1Char('=')) + eol;
        out += eol;
        out += body;
        // QSaveFile writes to a temporary file and puts it in place on commit, so a failure before
        // that leaves an existing target as it was.
        QSaveFile target(export_path);
        if (!target.open(QIODevice::WriteOnly)) throw std::runtime_error(target.errorString().toStdString());
        const QByteArray encoded = out.toUtf8();
        // Both sizes are in bytes, which is why the encoded text is measured and not the string.
        // After a short write, commit is not reached.
        if (target.write(encoded) != encoded.size() || !target.commit()) {
            throw std::runtime_error(target.errorString().toStdString());
        }
    } catch (const std::exception& e) {
        log->error("Failed to export log file " + file_path.toStdString() + ": " + e.what());
        // Failures from here carry the source path, which the handler adds to its message.
        return {false, file_path};
    }
    log->info("Log file exported from " + file_path.toStdString() + " to: " + export_path.toStdString());
    return {true, export_path};
}
