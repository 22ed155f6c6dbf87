// The log panel: lines and their colours in the two areas, the menus, lines
// from other threads, the bound on each area and the export of the log file.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>

#include <filesystem>
#include <thread>

#include "fake_hub.h"
#include "foundation/global_config.h"
#include "foundation/log_panel_bridge.h"
#include "panel_test_support.h"
#include "panels/log/log_panel.h"
#include "panels/log/log_panel_handlers.h"
#include "panels/log/log_panel_managers.h"

namespace {

using hmi_test::RecordingLogger;
using hmi_test::TempDir;

// Looked up on every call in whatever language is current then, so expected texts follow the same
// table as the panel's own.
QString log_text(const char* key) { return QString::fromStdString(global_config().language_formatter().get_text(key)); }

// Whether a logged message begins with `prefix`.
bool logged_with_prefix(const RecordingLogger& log, const std::string& prefix) {
    // Comparing only the start lets a test accept a message whose tail it can't predict, such as
    // the reason after "Failed to export log file <path>: ".
    for (const auto& m : log.messages()) {
        if (m.starts_with(prefix)) return true;
    }
    return false;
}

// The foreground colour names of an area's lines, line by line.
std::vector<QString> line_colours(QTextEdit* area) {
    std::vector<QString> out;
    // Each text block is one line of the area. Only the first fragment's colour is read, so a line
    // is taken to have a single colour.
    for (QTextBlock b = area->document()->begin(); b.isValid(); b = b.next()) {
        const auto it = b.begin();
        // A block without text has no fragment to read. It adds a null string instead of being
        // skipped, so entry n still belongs to line n.
        out.push_back(it.atEnd() ? QString() : it.fragment().charFormat().foreground().color().name());
    }
    return out;
}

// Builds a real panel with its manager and handler, with modal boxes answered by `dialogs` and log
// messages kept in `log`. `manager` and `handler` are built on the panel, so neither is used once
// TearDown has reset it.
struct LogPanelTest : ::testing::Test {
    std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
    LoggerPtr previous;
    panel_test::ScriptedDialogs dialogs;
    std::unique_ptr<LogPanel> panel;
    LogPanelManagers* manager = nullptr;
    LogPanelHandlers* handler = nullptr;
    TempDir dir;

    void SetUp() override {
        previous = global_config().logger();
        // The recorder becomes the global logger before the panel exists, so whatever is logged
        // through it during construction is recorded too.
        global_config().update_global_logger(log);
        panel = std::make_unique<LogPanel>();
        manager = new LogPanelManagers(panel.get());
        handler = new LogPanelHandlers(panel.get(), manager);
    }
    void TearDown() override {
        // The panel goes while the test's logger is still current; only then does the logger saved
        // in SetUp return for the next test.
        panel.reset();
        global_config().update_global_logger(previous);
    }

    // Runs the entry `index` of an area's context menu.
    void choose(bool realtime, int index) {
        // The caller owns the created menu, which is never shown: triggering the action runs the
        // entry directly. Index 0 copies, 1 exports, 2 clears this area and 3 clears both.
        std::unique_ptr<QMenu> menu(panel->create_context_menu(realtime));
        menu->actions().at(index)->trigger();
    }

    // Installs a panel adapter whose current log file is `path` (empty: none).
    std::shared_ptr<LogPanelAdapter> install_adapter(const std::filesystem::path& path) {
        // The adapter is built over `log`, so tests can still look there for what is logged while
        // it is installed. The export takes its source file from the adapter that is the current
        // global logger.
        auto adapter = std::make_shared<LogPanelAdapter>(log, path, manager);
        global_config().update_global_logger(adapter);
        return adapter;
    }
};

TEST_F(LogPanelTest, LinesKeepTheirColoursAndOnlyLaterLinesStartANewLine) {
    manager->add_operation_content("[10:00:00.001] [INFO] first", "blue");
    // The first line must not be preceded by a line break; the check after the second line expects
    // exactly one break between the two.
    EXPECT_EQ(panel->get_operation_content(), "[10:00:00.001] [INFO] first");
    manager->add_operation_content("[10:00:00.002] [WARNING] second", "orange");
    manager->add_realtime_content("[10:00:00.003] [ERROR] third", "darkred");
    EXPECT_EQ(panel->get_operation_content(), "[10:00:00.001] [INFO] first\n[10:00:00.002] [WARNING] second");
    EXPECT_EQ(panel->get_realtime_content(), "[10:00:00.003] [ERROR] third");
    // Passing the expected names through QColor turns "blue" into "#0000ff", the form that
    // line_colours returns.
    EXPECT_EQ(line_colours(panel->operation_text),
              (std::vector<QString>{QColor("blue").name(), QColor("orange").name()}));
    EXPECT_EQ(line_colours(panel->realtime_text), (std::vector<QString>{QColor("darkred").name()}));
}

TEST_F(LogPanelTest, AReportWithItsOwnLineBreaksIsSeveralLinesInOneColour) {
    // One call with two line breaks must give three blocks, and the colour has to reach each of
    // them, not just the first.
    manager->add_operation_content("Statistics:\n  a: 1\n  b: 2", "blue");
    const QString blue = QColor("blue").name();
    EXPECT_EQ(line_colours(panel->operation_text), (std::vector<QString>{blue, blue, blue}));
}

TEST_F(LogPanelTest, TheAreasLookAsTheirTitlesAndStylesSay) {
    EXPECT_EQ(panel->realtime_group->title(), log_text("realtime_log"));
    EXPECT_EQ(panel->operation_group->title(), log_text("operation_log"));
    for (QTextEdit* area : {panel->realtime_text, panel->operation_text}) {
        EXPECT_TRUE(area->isReadOnly());
        EXPECT_EQ(area->font().family(), "Consolas");
        EXPECT_EQ(area->font().pointSize(), 9);
        // With this policy Qt emits a signal on a right click instead of opening the text area's
        // built-in menu, which leaves room for the panel's own.
        EXPECT_EQ(area->contextMenuPolicy(), Qt::CustomContextMenu);
    }
    EXPECT_EQ(panel->realtime_text->placeholderText(), "system log will be shown here...");
    EXPECT_EQ(panel->operation_text->placeholderText(), "operation log will be shown here...");
    EXPECT_TRUE(panel->realtime_text->styleSheet().contains("background-color: #f8f9fa"));
    EXPECT_TRUE(panel->realtime_text->styleSheet().contains("1px solid #dee2e6"));
    EXPECT_TRUE(panel->operation_text->styleSheet().contains("background-color: #fff3cd"));
    EXPECT_TRUE(panel->operation_text->styleSheet().contains("1px solid #ffeaa7"));
    EXPECT_EQ(panel->palette().color(QPalette::Window), QColor(240, 240, 240));

    // From here on the test only prepares a picture: one line in each area, so that the screenshot
    // shows both colours.
    manager->add_realtime_content("[10:00:00.000] [WARNING] port lost", "orange");
    manager->add_operation_content("[10:00:00.000] [INFO] connected", "blue");
    panel->resize(900, 300);
    panel->show();
    panel_test::save_screenshot(panel.get(), "log-panel-lines");
}

TEST_F(LogPanelTest, MenusHoldTheirEntriesInOrder) {
    struct Case {
        bool realtime;
        std::vector<const char*> keys;
    };
    const Case cases[] = {
        {true, {"copy_realtime", "export_log", "clear_realtime", "clear_all"}},
        {false, {"copy_operation", "export_log", "clear_operation", "clear_all"}},
    };
    for (const auto& c : cases) {
        std::unique_ptr<QMenu> menu(panel->create_context_menu(c.realtime));
        // Stops the test on a wrong count, because the loop below indexes the actions and the keys
        // up to 3.
        ASSERT_EQ(menu->actions().size(), 4);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(menu->actions()[i]->text(), log_text(c.keys[i]));
    }
}

TEST_F(LogPanelTest, ClearOneClearAllAndCopyWithoutSelection) {
    for (bool realtime : {true, false}) {
        manager->add_realtime_content("r", "red");
        manager->add_operation_content("o", "blue");
        choose(realtime, 2);  // clear this area
        // With `realtime` true the realtime area must be empty and the operation area must still
        // hold "o"; with false it is the other way round.
        EXPECT_EQ(panel->get_realtime_content().isEmpty(), realtime);
        EXPECT_EQ(panel->get_operation_content().isEmpty(), !realtime);
        // On the first pass this refills the area just cleared, so that "clear all" meets text in
        // both areas.
        manager->add_realtime_content("r", "red");
        choose(realtime, 3);  // clear all
        EXPECT_TRUE(panel->get_realtime_content().isEmpty());
        EXPECT_TRUE(panel->get_operation_content().isEmpty());
    }
    manager->add_operation_content("line one", "blue");
    manager->add_operation_content("line two", "blue");
    // With nothing selected, copying takes the whole area, its lines joined by '\n', and must
    // leave no selection behind.
    choose(false, 0);
    EXPECT_EQ(QApplication::clipboard()->text(), "line one\nline two");
    EXPECT_FALSE(panel->operation_text->textCursor().hasSelection());
}

TEST_F(LogPanelTest, LinesFromAnotherThreadArriveInOrderAfterTheEarlierOnes) {
    manager->add_realtime_content("gui 0", "red");
    constexpr int kLines = 200;
    std::thread sender([this] {
        for (int i = 1; i <= kLines; ++i) manager->add_realtime_content(QString("worker %1").arg(i), "orange");
    });
    // After the join all 200 calls have returned, but this thread has not run its event loop
    // since, so none of the lines may be visible yet.
    sender.join();
    // Queued: nothing is touched off the GUI thread.
    EXPECT_EQ(panel->get_realtime_content(), "gui 0");
    // Running the event loop delivers the queued lines. The count to wait for is 201 blocks: "gui
    // 0" and the 200 worker lines.
    ASSERT_TRUE(panel_test::wait_until([&] { return panel->realtime_text->document()->blockCount() == kLines + 1; }));
    const QStringList lines = panel->get_realtime_content().split('\n');
    ASSERT_EQ(lines.size(), kLines + 1);
    // Index 0 is "gui 0", so worker line i must stand exactly at index i; a lost or swapped line
    // shows up here.
    for (int i = 1; i <= kLines; ++i) EXPECT_EQ(lines[i], QString("worker %1").arg(i));
}

TEST_F(LogPanelTest, AFloodKeepsOnlyTheLatestLines) {
    for (int i = 0; i < LogPanel::kMaxLines + 100; ++i)
        manager->add_operation_content(QString("line %1").arg(i), "blue");
    EXPECT_EQ(panel->operation_text->document()->blockCount(), LogPanel::kMaxLines);
    EXPECT_TRUE(panel->get_operation_content().endsWith(QString("line %1").arg(LogPanel::kMaxLines + 99)));
}

TEST_F(LogPanelTest, ExportWritesTheHeaderAndTheLogFile) {
    const auto source = dir.path() / "kelo_hand_hmi_20240101.log";
    hmi_test::write_file(source, "first line\nsecond line ü\n");
    const auto target = dir.path() / "exported.txt";
    auto adapter = install_adapter(source);
    // An export with blank areas is refused, so there must be some content, although the exported
    // text comes from the log file and not from the area.
    manager->add_operation_content("something to export", "blue");
    // The answer has to be queued before the signal: with none left the scripted file chooser
    // cancels.
    dialogs.file_answers.push_back({QString::fromStdString(target.string()), {}});
    // Going through the signal also checks that the handler is connected to it. The checks below
    // rely on the export being finished when the emit returns.
    emit panel->export_all_requested();

    ASSERT_EQ(dialogs.files.size(), 1u);
    EXPECT_EQ(dialogs.files[0].caption, log_text("export_log_file"));
    // The chooser is offered the source file's bare name, without its folder.
    EXPECT_EQ(dialogs.files[0].directory, "kelo_hand_hmi_20240101.log");
    EXPECT_EQ(dialogs.files[0].filter, log_text("export_log_file_extension"));
    const std::string written = hmi_test::read_file(target);
    const auto first_end = written.find('\n');
    const std::string header = written.substr(0, first_end);
    // The prefix is 18 characters long, which is where the timestamp is cut out below. Without
    // this stop, a header shorter than that would make substr throw.
    ASSERT_TRUE(header.starts_with("Log File Export - ")) << written;
    EXPECT_TRUE(QDateTime::fromString(QString::fromStdString(header.substr(18)), "yyyy-MM-dd HH:mm:ss").isValid());
    // Everything after the first line is compared exactly: the source path, 60 equals signs, an
    // empty line, then the log file unchanged, including its non-ASCII letter.
    EXPECT_EQ(written.substr(first_end + 1),
              "Source: " + source.string() + "\n" + std::string(60, '=') + "\n\nfirst line\nsecond line ü\n");
    // These three bytes are the UTF-8 byte order mark, which the exported file must not begin
    // with.
    EXPECT_NE(written.substr(0, 3), "\xEF\xBB\xBF");
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_EQ(dialogs.messages[0].icon, QMessageBox::Information);
    EXPECT_EQ(dialogs.messages[0].text, log_text("all_logs_exported") + ": " + QString::fromStdString(target.string()));
    EXPECT_TRUE(log->contains("Log file exported from " + source.string() + " to: " + target.string()));
}

TEST_F(LogPanelTest, ExportRefusalsAndFailures) {
    const auto good = dir.path() / "current.txt";
    hmi_test::write_file(good, "text\n");
    const auto bad = dir.path() / "broken.log";
    // The byte 0xff can't occur in valid UTF-8, so reading this file as text has to fail.
    hmi_test::write_file(bad, "\xff\xfe not utf-8");
    // The parent folder is never created, so the target can't be opened for writing.
    const auto unwritable = dir.path() / "no-such-folder" / "out.txt";
    struct Case {
        const char* name;
        bool content;                                 // something in the areas
        std::optional<std::filesystem::path> source;  // the adapter's log file (none: no adapter)
        std::optional<std::filesystem::path> answer;  // the chosen file (none: cancelled)
        QString box_title;                            // empty: no box
        QString box_text;
        std::string logged;
    };
    // "missing source" has no scripted answer, yet expects the failure box and not the cancel
    // message, so the source must be checked before the chooser is asked. An empty `logged` means
    // that the log is not checked.
    const Case cases[] = {
        {"empty areas", false, good, std::nullopt, log_text("no_content"), log_text("no_log_content_to_export"), ""},
        {"no adapter", true, std::nullopt, std::nullopt, log_text("export_failed"),
         log_text("get_current_log_filepath_failed"), ""},
        {"cancelled", true, good, std::nullopt, "", "", "File export cancelled by user"},
        {"missing source", true, dir.path() / "gone.log", std::nullopt, log_text("export_failed"),
         log_text("export_all_failed") + ": " + QString::fromStdString((dir.path() / "gone.log").string()),
         "Source file does not exist: " + (dir.path() / "gone.log").string()},
        {"not utf-8", true, bad, dir.path() / "x.txt", log_text("export_failed"),
         log_text("export_all_failed") + ": " + QString::fromStdString(bad.string()),
         "Failed to export log file " + bad.string() + ": "},
        {"unwritable", true, good, unwritable, log_text("export_failed"),
         log_text("export_all_failed") + ": " + QString::fromStdString(good.string()),
         "Failed to export log file " + good.string() + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        panel->clear_all_content();
        // The blank case adds spaces instead of nothing, because an area holding only whitespace
        // must count as empty too.
        if (c.content)
            manager->add_realtime_content("  something  ", "red");
        else
            manager->add_realtime_content("   ", "red");
        std::shared_ptr<LogPanelAdapter> adapter;
        if (c.source)
            adapter = install_adapter(*c.source);
        else
            global_config().update_global_logger(log);
        dialogs.messages.clear();
        // Drops an answer that an earlier case left unused; otherwise the next chooser would take
        // it.
        dialogs.file_answers.clear();
        if (c.answer) dialogs.file_answers.push_back({QString::fromStdString(c.answer->string()), {}});
        // Cleared last, just before the export, so that a message from an earlier case or from the
        // preparation can't satisfy the check.
        log->clear();
        handler->export_all_content();
        if (c.box_title.isEmpty()) {
            EXPECT_TRUE(dialogs.messages.empty());
        } else {
            // A failure here leaves the whole test and skips the logger reset at the end of the
            // loop; TearDown still restores the earlier logger.
            ASSERT_EQ(dialogs.messages.size(), 1u);
            EXPECT_EQ(dialogs.messages[0].icon, QMessageBox::Warning);
            EXPECT_EQ(dialogs.messages[0].title, c.box_title);
            EXPECT_EQ(dialogs.messages[0].text, c.box_text);
        }
        if (!c.logged.empty()) {
            EXPECT_TRUE(logged_with_prefix(*log, c.logged)) << c.logged;
        }
        // Takes this case's adapter out of the global configuration, so the next case starts with
        // the plain recorder.
        global_config().update_global_logger(log);
    }
}

TEST_F(LogPanelTest, ExportWithoutAPathIsRefused) {
    // A null path must give a failed result with no path, plus a message at error level, not just
    // a silent refusal.
    const auto result = manager->export_log_file(QString());
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.path.isEmpty());
    EXPECT_TRUE(log->contains("file_path parameter is required for export_log_file", LogLevel::Error));
}

}  // namespace
