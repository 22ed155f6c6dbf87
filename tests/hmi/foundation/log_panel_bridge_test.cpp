/*
 * Follows log messages from a facade through a logger to a recording panel, checking which pane
 * they reach, their colour and the thread they arrive on. Delivery is asynchronous, so the tests
 * wait for lines to arrive before comparing them. The fixture moves the process-wide logs folder
 * to a temporary one and puts it back afterwards. Other cases cover a facade without a panel and
 * the cut-off once the log size limit is reached.
 */
#include <gtest/gtest.h>

#include <thread>

#include "foundation/async_logger.h"
#include "foundation/log_panel_bridge.h"
#include "foundation/log_platform.h"
#include "foundation/logger_selection.h"
#include "test_support.h"

namespace {

class PanelBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_app();
        // Read before the override is set; otherwise the temporary folder would be saved and
        // restored as if it were the program's own.
        logs_before = get_logs_directory();
        set_logs_directory_override(dir.path());
    }
    void TearDown() override {
        // The asynchronous logger is closed while its folder still exists, since the temporary
        // folder is removed with the fixture after TearDown.
        close_async_logger();
        set_logs_directory_override(logs_before);
    }
    // Waits for at least n lines. It cannot notice surplus ones, so callers follow it with an
    // exact size check.
    bool wait_lines(std::size_t n) {
        return spin_until([&] { return panel.lines.size() >= n; });
    }
    TempDir dir;
    std::filesystem::path logs_before;  // the program's own logs folder
    // Belongs to the fixture, so it outlives the facades that the tests create as locals and that
    // point to it.
    RecordingPanel panel;
};

}  // namespace

// Without a usable target the level decides: info goes to the ordinary pane, warning and above to
// the realtime pane. The target "realtime" moves an info line over, while the unknown "elsewhere"
// falls back to the level's choice. An explicit colour replaces the level's colour. Eight calls
// give seven lines because debug is not shown.
TEST_F(PanelBridgeTest, RoutesAndColoursPlatformRecordsOnTheGuiThread) {
    auto logger = std::make_shared<PlatformLogger>();
    LogPanelAdapter facade(logger, dir.path() / "kelo_hand_hmi_x.log", &panel);
    ASSERT_TRUE(facade.attached());
    EXPECT_TRUE(facade.wraps_platform_logger());

    // Logging from another thread gives the on_gui_thread checks their meaning: the lines must be
    // handed over, not delivered by the caller.
    std::thread worker([&] {
        facade.info("plain info");
        facade.warning("a warning");
        facade.debug("not shown");
        facade.info("to realtime", {.log_target = "realtime"});
        facade.info("odd target", {.log_target = "elsewhere"});
        facade.warning("odd warning", {.log_target = "elsewhere"});
        facade.error("green error", {.color = "green"});
        facade.critical("critical one");
    });
    worker.join();
    // Two queues are drained in order: first the platform's own, then the lines on their way to
    // the GUI thread. The join above ensures that all eight calls were made before the flush.
    ASSERT_TRUE(LogPlatform::instance().flush(std::chrono::seconds(60)));
    ASSERT_TRUE(wait_lines(7));
    // Gives a surplus eighth line the chance to arrive before the exact count is taken.
    run_posted_events();
    ASSERT_EQ(panel.lines.size(), 7u);

    struct Want {
        bool realtime;
        const char* colour;
        const char* text_end;
    };
    const Want want[] = {
        {false, "blue", "[INFO] plain info"},      {true, "orange", "[WARNING] a warning"},
        {true, "blue", "[INFO] to realtime"},      {false, "blue", "[INFO] odd target"},
        {true, "orange", "[WARNING] odd warning"}, {true, "green", "[ERROR] green error"},
        {true, "red", "[CRITICAL] critical one"},
    };
    for (std::size_t i = 0; i < 7; ++i) {
        const auto& l = panel.lines[i];
        EXPECT_EQ(l.realtime, want[i].realtime) << i;
        EXPECT_EQ(l.color.toStdString(), want[i].colour) << i;
        // Only the end is compared, because the text begins with a bracketed part that differs
        // from run to run.
        EXPECT_TRUE(l.text.endsWith(QString::fromUtf8(want[i].text_end))) << l.text.toStdString();
        EXPECT_TRUE(l.text.startsWith(QLatin1Char('['))) << i;
        EXPECT_TRUE(l.on_gui_thread) << i;
    }
    facade.remove_log_panel_handler();
    EXPECT_FALSE(facade.attached());
    facade.info("after detaching");
    // Flushing and running events again makes the unchanged count meaningful: a line still under
    // way would have arrived by now.
    ASSERT_TRUE(LogPlatform::instance().flush(std::chrono::seconds(60)));
    run_posted_events();
    EXPECT_EQ(panel.lines.size(), 7u);
}

TEST_F(PanelBridgeTest, StandardLoggerHandlerFeedsThePanel) {
    auto standard = standard_logger("panel_bridge_test");
    // The logger itself lets debug records through, so the missing debug line shows that the panel
    // side filters it.
    standard->set_level(LogLevel::Debug);
    LogPanelAdapter facade(standard, dir.path() / "kelo_hand_hmi_y.log", &panel);
    ASSERT_TRUE(facade.attached());
    EXPECT_FALSE(facade.wraps_platform_logger());
    facade.info("standard info");
    facade.debug("standard debug");
    facade.error("standard error");
    ASSERT_TRUE(wait_lines(2));
    ASSERT_EQ(panel.lines.size(), 2u);
    EXPECT_FALSE(panel.lines[0].realtime);
    EXPECT_EQ(panel.lines[0].color, QStringLiteral("blue"));
    // The text is matched up to the colon after the file name, so moving the logging call to
    // another line does not break the test.
    EXPECT_TRUE(panel.lines[0].text.contains(QStringLiteral("] [INFO] standard info (log_panel_bridge_test.cpp:")));
    EXPECT_TRUE(panel.lines[1].realtime);
    EXPECT_EQ(panel.lines[1].color, QStringLiteral("darkred"));
    facade.close();
    // Closing the facade must take its handler off the standard logger, which would otherwise keep
    // feeding a panel that is about to go away.
    EXPECT_TRUE(standard->handlers().empty());
}

// The facade still passes messages on when it has no panel. The unknown target "nowhere" is
// replaced by "operation", while a call without a target keeps it empty. After close() messages
// are dropped, so the count stays at two.
TEST_F(PanelBridgeTest, WithoutAManagerNothingIsAttached) {
    auto recorder = std::make_shared<RecordingLogger>();
    LogPanelAdapter facade(recorder, dir.path() / "k.log", nullptr);
    EXPECT_FALSE(facade.attached());
    facade.info("still logged", {.log_target = "nowhere"});
    facade.log(LogLevel::Warning, "plain");
    ASSERT_EQ(recorder->lines.size(), 2u);
    EXPECT_EQ(recorder->lines[0].options.log_target, "operation");
    EXPECT_EQ(recorder->lines[1].options.log_target, "");
    facade.close();
    facade.info("after close");
    EXPECT_EQ(recorder->lines.size(), 2u);
}

TEST_F(PanelBridgeTest, AfterTheSizeLimitOneRedWarningThenNothing) {
    // Must come first: it creates the process-wide adapter that the next line fetches and whose
    // limit flag the facade obeys.
    get_async_logger();  // the process-wide adapter, in the temporary folder
    auto adapter = get_global_async_adapter();
    ASSERT_TRUE(adapter);
    auto logger = std::make_shared<PlatformLogger>();
    LogPanelAdapter facade(logger, dir.path() / "kelo_hand_hmi_z.log", &panel);
    EXPECT_FALSE(check_global_size_limit());
    adapter->mark_size_limit_exceeded();
    EXPECT_TRUE(check_global_size_limit());
    // The first message after the limit is replaced by the fixed warning, and the second produces
    // nothing. The warning is red and in the realtime pane, unlike an ordinary warning, which is
    // orange.
    facade.info("first after the limit");
    facade.error("second after the limit");
    ASSERT_TRUE(LogPlatform::instance().flush(std::chrono::seconds(60)));
    ASSERT_TRUE(wait_lines(1));
    run_posted_events();
    ASSERT_EQ(panel.lines.size(), 1u);
    EXPECT_TRUE(panel.lines[0].realtime);
    EXPECT_EQ(panel.lines[0].color, QStringLiteral("red"));
    EXPECT_TRUE(panel.lines[0].text.endsWith(
        QStringLiteral("] [WARNING] Log file size limit exceeded. LOG PANEL output stopped. New messages will not be "
                       "displayed.")));
}

// Numbers between the named levels take the colour of the next lower one: 55 counts as critical
// and 35 as warning. Anything below debug, such as 5, is light gray.
TEST(PanelColours, ByLevelNumber) {
    EXPECT_EQ(colour_for_level(55), QStringLiteral("red"));
    EXPECT_EQ(colour_for_level(40), QStringLiteral("darkred"));
    EXPECT_EQ(colour_for_level(35), QStringLiteral("orange"));
    EXPECT_EQ(colour_for_level(20), QStringLiteral("blue"));
    EXPECT_EQ(colour_for_level(10), QStringLiteral("gray"));
    EXPECT_EQ(colour_for_level(5), QStringLiteral("lightgray"));
}
