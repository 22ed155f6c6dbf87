// The codec's de-duplicating logger and the log panel at exit. Its flush
// threads write into the log panel from their own threads, and the SDO and
// PDO receive threads go on reporting while the main window goes: the panel's
// manager is taken out of their reach (threads stopped, logger replaced)
// before it is destroyed. Run under the sanitizer builds too (label tsan).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "control/transport_formatter.h"
#include "foundation/global_config.h"
#include "foundation/log_panel_manager.h"

namespace {

QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "transport_log_panel_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* instance =
        QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);  // lives to the end
    (void)instance;
    return *QCoreApplication::instance();
}

// A log panel's manager that records its lines (GUI thread).
class Panel : public LogPanelManagerInterface {
public:
    void add_operation_content(const QString& text, const QString&) override { add(text); }
    void add_realtime_content(const QString& text, const QString&) override { add(text); }
    std::vector<QString> lines;
    bool off_gui_thread = false;

private:
    void add(const QString& text) {
        if (QThread::currentThread() != app().thread()) off_gui_thread = true;
        lines.push_back(text);
    }
};

// Stands in for a receive thread: reports one codec error after another.
class Reporter {
public:
    Reporter()
        : thread_([this] {
              while (!stop_) {
                  transport_report(LogLevel::Error, "SDO reply error: index 0x2001");
                  ++count_;
                  std::this_thread::yield();
              }
          }) {}
    ~Reporter() {
        stop_ = true;
        thread_.join();
    }
    // Waits until `n` more reports went out.
    void wait_reports(int n) const {
        const int until = count_.load() + n;
        while (count_.load() < until) std::this_thread::yield();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> count_{0};
    std::thread thread_;
};

const QString kSummary = QStringLiteral("[Aggregated Log] SDO reply error: index <ADDR>");

bool holds_summary(const Panel& panel) {
    for (const auto& l : panel.lines)
        if (l.startsWith(kSummary)) return true;
    return false;
}

TEST(TransportLogPanel, DetachStopsTheFlushThreadsBeforeTheManagerGoes) {
    app();
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        auto panel = std::make_unique<Panel>();
        global_config().set_ui_log_manager(panel.get());
        Reporter reporter;
        // The codec's logger takes the new manager at the next report, and
        // groups the reports after it.
        reporter.wait_reports(50);
        detach_transport_log_panel(panel.get());
        EXPECT_EQ(global_config().get_ui_log_manager(), nullptr);
        // What the flush threads held came here, on this thread, at once.
        EXPECT_TRUE(holds_summary(*panel));
        EXPECT_FALSE(panel->off_gui_thread);
        QCoreApplication::sendPostedEvents();  // any line a flush thread queued before
        // From here nothing reaches it: neither the reports that go on nor
        // a flush of everything the codec's logger holds.
        const std::size_t lines = panel->lines.size();
        reporter.wait_reports(50);
        refresh_transport_log_manager();
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(panel->lines.size(), lines);
        // The window goes while the receive threads still report.
        panel.reset();
        reporter.wait_reports(50);
    }
    refresh_transport_log_manager();
}

// Another manager in the store stays there; only the codec's logger is
// renewed (and follows the store).
TEST(TransportLogPanel, DetachLeavesAnotherRegisteredManager) {
    app();
    Panel registered;
    Panel other;
    global_config().set_ui_log_manager(&registered);
    detach_transport_log_panel(&other);
    EXPECT_EQ(global_config().get_ui_log_manager(), &registered);
    {
        Reporter reporter;
        reporter.wait_reports(10);
    }
    refresh_transport_log_manager();
    EXPECT_TRUE(holds_summary(registered));
    EXPECT_TRUE(other.lines.empty());
    detach_transport_log_panel(&registered);
}

}  // namespace
