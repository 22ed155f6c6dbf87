// Helpers of the foundation tests: a logger that records, a temporary folder,
// the Qt application and a recording log panel.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QThread>

#include "foundation/log_panel_manager.h"
#include "foundation/logger.h"

struct RecordedLine {
    LogLevel level;
    std::string message;
    LogOptions options;
    std::string exception;
};

class RecordingLogger : public Logger {
public:
    void write_record(LogLevel level, std::string_view message, const LogOptions& options, const Where&,
                      std::string_view exception_text) override {
        std::lock_guard lock(mutex);
        lines.push_back({level, std::string(message), options, std::string(exception_text)});
    }
    std::vector<RecordedLine> snapshot() const {
        std::lock_guard lock(mutex);
        return lines;
    }
    bool has(LogLevel level, const std::string& text) const {
        for (const auto& l : snapshot())
            if (l.level == level && l.message == text) return true;
        return false;
    }
    bool contains(const std::string& part) const {
        for (const auto& l : snapshot())
            if (l.message.find(part) != std::string::npos) return true;
        return false;
    }
    mutable std::mutex mutex;
    std::vector<RecordedLine> lines;
};

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
public:
    TempDir() {
        static int counter = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("kelo_foundation_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> read_lines(const std::filesystem::path& p) {
    std::vector<std::string> out;
    std::istringstream in(read_file(p));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

inline QApplication& test_app() {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "foundation_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Runs the Qt event loop until `done` holds or the time is up.
template <class Pred>
bool spin_until(Pred done, std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// Delivers what other threads have already posted to the GUI thread (queued
// signals and calls), without waiting for anything further.
inline void run_posted_events() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// The log panel's two views, recorded with the thread each append ran on.
class RecordingPanel : public LogPanelManagerInterface {
public:
    struct Line {
        bool realtime;
        QString text;
        QString color;
        bool on_gui_thread;
    };
    void add_operation_content(const QString& text, const QString& color) override { add(false, text, color); }
    void add_realtime_content(const QString& text, const QString& color) override { add(true, text, color); }
    std::vector<Line> lines;

private:
    void add(bool realtime, const QString& text, const QString& color) {
        lines.push_back({realtime, text, color, QThread::currentThread() == QCoreApplication::instance()->thread()});
    }
};
