// The slot guard keeps the event loop going and logs what escaped; the light
// palette and the Fusion style; boxes go through the injected service.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMainWindow>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QPushButton>
#include <QStyle>
#include <QTimer>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "fake_hub.h"
#include "foundation/global_config.h"
#include "panel_test_support.h"
#include "panels/common/widgets/screen_fit.h"
#include "panels/common/slots/slot_guard.h"
#include "panels/common/widgets/widget_updates.h"
#include "panels/common/widgets/window_style.h"

namespace {

using hmi_test::RecordingLogger;

struct GuardTest : ::testing::Test {
    std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
    LoggerPtr previous;
    void SetUp() override {
        previous = global_config().logger();
        global_config().update_global_logger(log);
    }
    void TearDown() override { global_config().update_global_logger(previous); }
};

TEST_F(GuardTest, AnErrorInATimerSlotIsLoggedAndTheLoopGoesOn) {
    QTimer failing;
    int ticks = 0;
    QObject::connect(&failing, &QTimer::timeout, &failing, guarded([&] {
        ++ticks;
        throw std::runtime_error("could not convert 'abc' to a number");
    }));
    failing.start(1);
    ASSERT_TRUE(panel_test::wait_until([&] { return ticks >= 3; }));
    failing.stop();
    EXPECT_GE(log->count("Uncaught exception:\nstd::runtime_error: could not convert 'abc' to a number"), 3u);
}

TEST_F(GuardTest, SlotsGetTheSignalsArgumentsOrNone) {
    QPushButton button;
    button.setCheckable(true);
    bool seen = false;
    int plain = 0;
    QObject::connect(&button, &QPushButton::toggled, &button, guarded([&](bool on) { seen = on; }));
    QObject::connect(&button, &QPushButton::toggled, &button, guarded([&] { ++plain; }));
    button.toggle();
    EXPECT_TRUE(seen);
    EXPECT_EQ(plain, 1);
}

TEST_F(GuardTest, TextLayoutFaultsGetTheAdviceLines) {
    run_guarded([] { throw std::runtime_error("QTextLine: layouting failed"); });
    EXPECT_TRUE(log->contains("QTextLine layout error detected - this is likely a Qt text rendering issue"));
    EXPECT_EQ(log->records().size(), 3u);
}

// An event handler that throws outside any guard: the application's notify catches it.
class ThrowingWidget : public QWidget {
protected:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::User) throw std::logic_error("handler failed");
        return QWidget::event(e);
    }
};

TEST_F(GuardTest, TheApplicationCatchesWhatAnEventHandlerThrows) {
    ASSERT_NE(dynamic_cast<SafeQApplication*>(QCoreApplication::instance()), nullptr);
    ThrowingWidget w;
    QEvent e(QEvent::User);
    EXPECT_FALSE(QApplication::sendEvent(&w, &e));
    EXPECT_TRUE(log->contains("Uncaught exception:\nstd::logic_error: handler failed"));
}

TEST(WindowStyle, LightPaletteOnTheWindowOnlyAndFusionForTheApplication) {
    QWidget styled, other;
    const QPalette before = other.palette();
    set_fusion_style(&styled);
    EXPECT_EQ(QApplication::style()->name().toLower(), "fusion");
    const QPalette p = styled.palette();
    EXPECT_EQ(p.color(QPalette::Window), QColor(240, 240, 240));
    EXPECT_EQ(p.color(QPalette::WindowText), QColor(0, 0, 0));
    EXPECT_EQ(p.color(QPalette::AlternateBase), QColor(245, 245, 245));
    EXPECT_EQ(p.color(QPalette::BrightText), QColor(255, 0, 0));
    EXPECT_EQ(p.color(QPalette::Highlight), QColor(42, 130, 218));
    EXPECT_EQ(p.color(QPalette::HighlightedText), QColor(255, 255, 255));
    EXPECT_EQ(other.palette(), before);
    // A child inherits it.
    QLabel child(&styled);
    EXPECT_EQ(child.palette().color(QPalette::Window), QColor(240, 240, 240));
}

TEST(Dialogs, BoxesGoThroughTheInjectedService) {
    panel_test::ScriptedDialogs scripted;
    scripted.message_answers.push_back(QMessageBox::No);
    EXPECT_EQ(ask_question(nullptr, "t", "q?"), QMessageBox::No);
    EXPECT_EQ(ask_question(nullptr, "t", "again?", QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes),
              QMessageBox::Yes);
    EXPECT_EQ(show_warning(nullptr, "w", "bad: x"), QMessageBox::Ok);
    ASSERT_EQ(scripted.messages.size(), 3u);
    EXPECT_EQ(scripted.messages[2].icon, QMessageBox::Warning);
    EXPECT_EQ(scripted.messages[2].text, "bad: x");
    EXPECT_TRUE(dialogs().save_file({.caption = "save"}).path.isEmpty());
}

// A window's place within the free area of its screen (1920 x 1040 here,
// below a task bar; a 32 px title bar): no larger than the area less the
// frame, its frame inside, centred when asked, else moved only as needed.
TEST(ScreenFit, GeometryFitsTheAvailableArea) {
    const QRect area(0, 0, 1920, 1040);
    const QMargins title(0, 32, 0, 0);
    const QPoint centre(960, 520);
    struct Case {
        const char* what;
        QRect wanted;
        const QPoint* centre;
        QRect fitted;
    };
    const Case cases[] = {
        {"fits, centred", QRect(0, 0, 1000, 600), &centre, QRect(460, 220, 1000, 600)},
        {"too high (calibration)", QRect(0, 0, 1400, 1100), &centre, QRect(260, 32, 1400, 1008)},
        {"too wide and high", QRect(0, 0, 2500, 1400), &centre, QRect(0, 32, 1920, 1008)},
        {"left where it was", QRect(300, 200, 800, 600), nullptr, QRect(300, 200, 800, 600)},
        {"moved back inside", QRect(1500, 900, 800, 600), nullptr, QRect(1120, 440, 800, 600)},
        {"title bar kept on screen", QRect(100, 0, 800, 600), nullptr, QRect(100, 32, 800, 600)},
    };
    for (const auto& c : cases) EXPECT_EQ(fitted_geometry(c.wanted, area, title, c.centre), c.fitted) << c.what;
    // An area that does not start at the screen's corner (a dock at the left).
    EXPECT_EQ(fitted_geometry(QRect(0, 0, 2000, 500), QRect(70, 27, 1850, 1013), title, nullptr),
              QRect(70, 59, 1850, 500));
}

// A window larger than its screen (the test screen is small) opens inside
// the free area, its fixed size cut too, and its content scrolls.
TEST(ScreenFit, AWindowLargerThanTheScreenOpensInsideAndScrolls) {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QMainWindow window;
    auto* content = new QWidget();
    content->setMinimumSize(area.width() + 600, area.height() + 500);
    window.setCentralWidget(content);
    scroll_central_widget(&window);
    window.setFixedSize(area.width() + 400, area.height() + 300);
    fit_into_screen(&window);
    window.show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(area.contains(window.frameGeometry())) << "frame inside the free area";
    EXPECT_LE(window.width(), area.width());
    EXPECT_EQ(window.minimumSize(), window.maximumSize()) << "a fixed size stays fixed";
    auto* scroll = qobject_cast<QScrollArea*>(window.centralWidget());
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(scroll->widget(), content);
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
    EXPECT_GT(scroll->horizontalScrollBar()->maximum(), 0);
}

TEST(WidgetUpdates, OnlyAChangeTouchesTheWidget) {
    QLabel label("a");
    EXPECT_FALSE(set_text_if_changed(&label, "a"));
    EXPECT_TRUE(set_text_if_changed(&label, "b"));
    EXPECT_TRUE(set_style_if_changed(&label, "color: red;"));
    EXPECT_FALSE(set_style_if_changed(&label, "color: red;"));
}

// Under a locale that writes a comma before the decimals, the application
// object keeps the C library's numbers in the C notation (the settings, the
// trajectory files and the hub's commands are read and written with it) and
// the rest of the user's locale. The child of the death test starts the whole
// program again, so its application object is made under that locale.
TEST(SafeQApplicationLocale, NumbersKeepTheirPointUnderACommaLocale) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr const char* kDirVariable = "KELO_TEST_LOCALE_DIR";
    std::optional<hmi_test::TempDir> dir;
    if (!std::getenv(kDirVariable)) {
        dir.emplace();
        const std::filesystem::path locale = dir->path() / "de_DE.UTF-8";
        const std::string make = "localedef -c -i de_DE -f UTF-8 '" + locale.string() + "' >/dev/null 2>&1";
        (void)std::system(make.c_str());
        if (!std::filesystem::exists(locale / "LC_NUMERIC"))
            GTEST_SKIP() << "localedef cannot make de_DE.UTF-8 here (Debian's locales package)";
        ::setenv(kDirVariable, dir->path().c_str(), 1);
        ::setenv("LOCPATH", dir->path().c_str(), 1);
        ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    }
    EXPECT_EXIT(
        {
            const char* messages = std::setlocale(LC_MESSAGES, nullptr);
            const bool users_locale = messages && std::string(messages).find("de_DE") != std::string::npos;
            const bool point = std::strtod("1.5", nullptr) == 1.5 && std::to_string(1.5) == "1.500000";
            std::fprintf(stderr, "messages %s, strtod(1.5) %g, to_string(1.5) %s\n", messages ? messages : "-",
                         std::strtod("1.5", nullptr), std::to_string(1.5).c_str());
            std::exit(users_locale && point ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "messages de_DE");
    ::unsetenv(kDirVariable);
    ::unsetenv("LOCPATH");
    ::unsetenv("LC_ALL");
}

}  // namespace
