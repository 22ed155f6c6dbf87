// The main window over a real hub and the simulated hand: its panels in
// their places and sizes, title and palette, full screen, the log panel fed
// by the process logger, the data-update thread, closing, and the stops of a
// signal's end.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QGroupBox>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTest>
#include <QTextEdit>

#include <thread>
#include <vector>

#include "control/data_update_thread.h"
#include "control/enhanced_base_controller.h"
#include "control/joint_formatter.h"
#include "control/playback_threads.h"
#include "control/transport_formatter.h"
#include "control/transport_adapter.h"
#include "foundation/logger_selection.h"
#include "foundation/update_check.h"
#include "main/startup.h"
#include "panels/axis/axis_panel.h"
#include "panels/calib/calib_panel_ui.h"
#include "panels/diagnostic/diagnostic_panel.h"
#include "panels/diagnostic/diagnostic_panel_managers.h"
#include "panels/log/log_panel_managers.h"
#include "panels/scope/scope_panel.h"
#include "panels/self_calib/self_calib_panel_ui.h"
#include "panels/finger/finger_panel.h"
#include "panels/log/log_panel.h"
#include "panels/top/top_panel.h"
#include "panels/top/top_row_checks.h"
#include "window_session_fixture.h"

namespace {

TEST(WindowGeometry, FollowsTheAvailableAreaAboveTheScaledBaseAndStaysInsideIt) {
    struct Case {
        double dpi;
        double ratio;
        QRect available;
        QRect expected;
    };
    const Case cases[] = {
        {96, 1.0, QRect(0, 0, 1920, 1040), QRect(144, 31, 1632, 977)},
        {96, 1.0, QRect(0, 0, 640, 480), QRect(0, 0, 640, 480)},          // the base, cut to the area
        {96, 1.0, QRect(0, 0, 900, 700), QRect(50, 21, 800, 658)},        // only the width's base wins
        {144, 1.0, QRect(0, 0, 1920, 1040), QRect(144, 31, 1632, 977)},   // base 1200 x 900
        {96, 2.0, QRect(0, 0, 1920, 1040), QRect(144, 0, 1632, 1040)},    // base 1600 x 1200, cut
        {96, 1.0, QRect(70, 27, 1850, 1013), QRect(209, 57, 1572, 952)},  // an area with a dock and a bar
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WindowApp::initial_geometry(c.dpi, c.ratio, c.available), c.expected)
            << c.dpi << " dpi, ratio " << c.ratio << ", " << c.available.width() << "x" << c.available.height();
    }
}

using WindowAppTest = hmi_test::WindowSessionFixture;

TEST_F(WindowAppTest, PanelsSitInTheirPlacesWithTheirSizes) {
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle(), "Kelo Hand HMI v1.5.1");
    EXPECT_EQ(WindowApp::get_gui_firmware_string(), "v1.5.1");
    EXPECT_EQ(window->focusPolicy(), Qt::StrongFocus);
    EXPECT_FALSE(window->is_fullscreen);

    QLayout* layout = window->centralWidget()->layout();
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->spacing(), 10);
    EXPECT_EQ(layout->contentsMargins(), QMargins(10, 10, 10, 10));
    ASSERT_EQ(layout->count(), 2);
    EXPECT_EQ(layout->itemAt(0)->widget(), window->top_panel);
    EXPECT_EQ(layout->itemAt(1)->widget(), window->main_splitter);

    QSplitter* splitter = window->main_splitter;
    EXPECT_EQ(splitter->orientation(), Qt::Vertical);
    EXPECT_FALSE(splitter->childrenCollapsible());
    EXPECT_EQ(splitter->handleWidth(), 8);
    ASSERT_EQ(splitter->count(), 3);
    EXPECT_EQ(splitter->widget(0), window->fingers_scroll_area);
    EXPECT_EQ(window->fingers_scroll_area->widget(), window->fingers_panel);
    EXPECT_EQ(splitter->widget(1), window->axis_panel);
    EXPECT_EQ(splitter->widget(2), window->log_panel);
    const int stretch[] = {5, 1, 1};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(splitter->widget(i)->sizePolicy().verticalStretch(), stretch[i]);
        EXPECT_EQ(splitter->widget(i)->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
        EXPECT_EQ(splitter->widget(i)->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    }

    EXPECT_EQ(window->top_panel->minimumHeight(), 60);
    EXPECT_EQ(window->top_panel->maximumHeight(), 80);
    EXPECT_EQ(window->fingers_panel->minimumHeight(), 400);
    EXPECT_EQ(window->axis_panel->minimumHeight(), 150);
    EXPECT_EQ(window->log_panel->minimumHeight(), 250);
    EXPECT_TRUE(window->axis_panel->isHidden());
    // Joint status formatting asks this axis panel which joints are selected.
    EXPECT_EQ(get_global_axis_manager(), static_cast<QObject*>(window->axis_panel->manager));

    // The secondary windows are top-level windows owned by the main window.
    for (QWidget* w : {static_cast<QWidget*>(window->scope_window), static_cast<QWidget*>(window->self_calib_panel_ui),
                       static_cast<QWidget*>(window->calib_panel)}) {
        EXPECT_TRUE(w->isWindow());
        EXPECT_EQ(w->parentWidget(), window.get());
        EXPECT_FALSE(w->isVisible());
    }

    // The size the screen gives, which is also the smallest the user can make it.
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect expected = WindowApp::initial_geometry(screen->logicalDotsPerInch(), screen->devicePixelRatio(),
                                                       screen->availableGeometry());
    EXPECT_EQ(window->size(), expected.size());
    EXPECT_EQ(window->minimumSize(), expected.size());
    EXPECT_EQ(window->fingers.size(), 5u);

    window->show();
    ASSERT_TRUE(panel_test::wait_until([&] { return window->isVisible(); }));
    QCoreApplication::processEvents();
    // Where the window is smaller than the joint frames need, the finger
    // panel keeps its size and scrolls: no text is squeezed over another.
    const QSize needed = window->fingers_panel->minimumSizeHint();
    EXPECT_GE(window->fingers_panel->width(), needed.width());
    EXPECT_GE(window->fingers_panel->height(), needed.height());
    EXPECT_GE(window->fingers_scroll_area->height(), 400);
    panel_test::save_screenshot(window.get(), "main-window");
}

// Where the window is so narrow that the top panel's row takes a third line
// (the test's screen leaves the 800 pixel base width), the panel grows to
// hold it, in either language: no button of the last line is cut off or
// hidden behind the splitter, whose panels keep their heights (the window
// grows as much). Where two lines do, the panel keeps its 80 pixels.
TEST_F(WindowAppTest, TheTopRowStaysWholeWhereTheWindowIsNarrow) {
    auto& texts = global_config().language_formatter();
    const std::string first = texts.get_current_language();
    window->show();
    ASSERT_TRUE(panel_test::wait_until([&] { return window->isVisible(); }));
    TopPanel* top = window->top_panel;
    QLayout* row = top->layout();
    ASSERT_NE(row, nullptr);
    // A new height re-lays the central widget out through posted requests.
    const auto settle = [] {
        for (int level = 0; level < 8; ++level) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
    };
    for (int pass = 0; pass < 2; ++pass) {
        settle();
        const std::string language = texts.get_current_language();
        const int lines = row->heightForWidth(top->width());
        ASSERT_GT(lines, WindowApp::kTopPanelMaxHeight) << language << ": three lines at " << top->width();
        EXPECT_EQ(top->height(), lines) << language;
        top_test::expect_row_readable(top, language + " narrow");
        EXPECT_LT(top->geometry().bottom(), window->main_splitter->geometry().top()) << language;
        // The window grew as much: the splitter's panels keep their heights, apart.
        EXPECT_GE(window->fingers_scroll_area->height(), 400) << language;
        EXPECT_GE(window->log_panel->height(), 250) << language;
        EXPECT_LT(window->fingers_scroll_area->geometry().bottom(), window->log_panel->geometry().top()) << language;
        panel_test::save_screenshot(window.get(), QString::fromStdString("main-window-narrow-" + language));
        top->language_btn->click();
    }
    ASSERT_EQ(texts.get_current_language(), first);
    window->resize(1632, window->height());
    settle();
    EXPECT_EQ(top->maximumHeight(), WindowApp::kTopPanelMaxHeight);
    EXPECT_LE(top->height(), WindowApp::kTopPanelMaxHeight);
    top_test::expect_row_readable(top, first + " wide");
}

TEST_F(WindowAppTest, TheWindowHasTheLightPalette) {
    const QPalette p = window->palette();
    EXPECT_EQ(p.color(QPalette::Window), QColor(240, 240, 240));
    EXPECT_EQ(p.color(QPalette::WindowText), QColor(0, 0, 0));
    EXPECT_EQ(p.color(QPalette::Base), QColor(255, 255, 255));
    EXPECT_EQ(p.color(QPalette::Highlight), QColor(42, 130, 218));
    EXPECT_EQ(p.color(QPalette::HighlightedText), QColor(255, 255, 255));
    EXPECT_EQ(p.color(QPalette::BrightText), QColor(255, 0, 0));
    // The panels in the splitter inherit it.
    EXPECT_EQ(window->fingers_panel->palette().color(QPalette::Window), QColor(240, 240, 240));
}

TEST_F(WindowAppTest, F11TogglesFullScreenAndEscapeOnlyLeavesIt) {
    window->show();
    QTest::keyClick(window.get(), Qt::Key_Escape);
    EXPECT_FALSE(window->is_fullscreen);
    EXPECT_FALSE(window->isFullScreen());
    QTest::keyClick(window.get(), Qt::Key_F11);
    EXPECT_TRUE(window->is_fullscreen);
    EXPECT_TRUE(window->isFullScreen());
    QTest::keyClick(window.get(), Qt::Key_F11);
    EXPECT_FALSE(window->is_fullscreen);
    EXPECT_FALSE(window->isFullScreen());
    QTest::keyClick(window.get(), Qt::Key_F11);
    QTest::keyClick(window.get(), Qt::Key_Escape);
    EXPECT_FALSE(window->is_fullscreen);
    EXPECT_FALSE(window->isFullScreen());
}

TEST_F(WindowAppTest, TheProcessLoggerFeedsTheLogPanel) {
    auto* adapter = dynamic_cast<LogPanelAdapter*>(global_config().logger().get());
    ASSERT_TRUE(adapter);
    EXPECT_EQ(adapter->log_file_path(), global_config().logger_manager()->file_path());
    EXPECT_EQ(global_config().get_ui_log_manager(), static_cast<LogPanelManagerInterface*>(window->log_manager));
    global_config().logger()->info("a line for the operation log");
    global_config().logger()->warning("a line for the system log");
    ASSERT_TRUE(panel_test::wait_until([&] {
        return window->log_panel->get_operation_content().contains("a line for the operation log") &&
               window->log_panel->get_realtime_content().contains("a line for the system log");
    }));
    EXPECT_TRUE(window->log_panel->get_operation_content().contains(
        QString::fromStdString("config file path: " + config->file_path())));
}

TEST_F(WindowAppTest, TheDataUpdateThreadRunsEveryMillisecondAndFillsTheHand) {
    ASSERT_TRUE(window->data_thread);
    EXPECT_TRUE(window->data_thread->is_running());
    EXPECT_DOUBLE_EQ(window->data_thread->update_interval.count(), 0.001);
    EXPECT_EQ(window->data_thread->hand, window->hand.get());
    EXPECT_EQ(client->od(), window->od);
    // The connection bitmap read through the hub reaches the hand model.
    const auto bitmap = window->od->index_of("Joints Connection Bitmap");
    ASSERT_TRUE(bitmap);
    hand->set(bitmap->index, bitmap->subindex, 0xFFFFF);
    auto controller = window->controller;
    ASSERT_TRUE(sent_once([&] { controller->spinal_connection_bitmap_update(client->device_name()); },
                          [&] { return window->hand->finger(5).joint(4).connected(); }));
    // The one read, answered once: no timer of the window sends while the
    // test holds the GUI thread.
    expect_each_answered_once(1);
}

TEST_F(WindowAppTest, ClosingStopsTheUpdateCheckAndTheLogCleanUp) {
    window->show();
    EXPECT_TRUE(window->close());
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(!window->version_checker->check_thread() || !window->version_checker->check_thread()->isRunning());
    EXPECT_FALSE(window->scope_window->isVisible());
}

TEST_F(WindowAppTest, ClosingClosesAnOpenDiagnosticsWindowAndStopsItsRefresh) {
    window->show();
    auto* diagnostics = dynamic_cast<DiagnosticPanel*>(window->top_panel->diagnostic_dialog);
    ASSERT_TRUE(diagnostics);
    diagnostics->show();
    diagnostics->auto_refresh_btn->click();
    ASSERT_TRUE(diagnostics->manager->refresh_timer->isActive());
    EXPECT_TRUE(window->close());
    EXPECT_FALSE(diagnostics->isVisible());
    EXPECT_FALSE(diagnostics->manager->refresh_timer->isActive());
    EXPECT_FALSE(diagnostics->manager->diagnostic_enable);
}

// The codec's de-duplicating logger writes into the log panel from its own
// flush threads: the window stops them and lets go of the panel before it
// goes, showing what they held first.
TEST_F(WindowAppTest, ClosingShowsTheCodecsPendingSummaryAndLetsGoOfTheLogPanel) {
    ASSERT_EQ(global_config().get_ui_log_manager(), static_cast<LogPanelManagerInterface*>(window->log_manager));
    std::thread receive([] { transport_report(LogLevel::Error, "SDO reply error: index 0x2001"); });
    receive.join();
    QString shown;
    QObject watcher;
    QObject::connect(window->log_panel->realtime_text, &QTextEdit::textChanged, &watcher,
                     [&, area = window->log_panel->realtime_text] { shown = area->toPlainText(); });
    window->close();
    window.reset();
    EXPECT_TRUE(shown.contains("[Aggregated Log] SDO reply error: index <ADDR>")) << shown.toStdString();
    EXPECT_EQ(global_config().get_ui_log_manager(), nullptr);
    // Reports that come later, and their flush, reach no panel.
    std::thread later([] { transport_report(LogLevel::Error, "SDO reply error: index 0x2002"); });
    later.join();
    refresh_transport_log_manager();
    QCoreApplication::sendPostedEvents();
}

TEST_F(WindowAppTest, ASignalsEndStopsEveryWorkerBeforeTheHub) {
    TransportAdapter adapter(client);
    stop_workers(window.get(), &adapter);
    EXPECT_FALSE(window->data_thread->is_running());
    EXPECT_FALSE(client->tcp_connected());
    EXPECT_FALSE(client->udp_running());
    EXPECT_EQ(PlaybackThread::running_count(), 0);
    EXPECT_TRUE(!window->version_checker->check_thread() || !window->version_checker->check_thread()->isRunning());
}

}  // namespace

namespace {

// The sizes the maximised main window has inside its frame on a 1920 x 1080
// and a 1366 x 768 screen (a 40-pixel task bar, a 30-pixel title bar).
const QSize kFullHdClient(1920, 1010);
const QSize kSmallClient(1366, 698);

// Everything of the main window shows at `where`: the five finger columns
// side by side without a horizontal scroll bar, every joint frame and every
// shown button of the frames wholly inside the finger panel's view across,
// every caption whole, the first joint of every finger wholly in view, and
// the top row whole. `all_in_view`: and no vertical scroll bar either, every
// finger column, joint frame and every shown widget of a frame wholly in
// view, none of a frame's over another.
void expect_everything_across(WindowApp& window, const std::string& where, bool all_in_view) {
    SCOPED_TRACE(where);
    QScrollArea* area = window.fingers_scroll_area;
    EXPECT_EQ(area->horizontalScrollBar()->maximum(), 0);
    if (all_in_view) {
        EXPECT_EQ(area->verticalScrollBar()->maximum(), 0);
        EXPECT_FALSE(area->verticalScrollBar()->isVisible());
    }
    QWidget* view = area->viewport();
    const auto in_view = [&](const QWidget* w) { return QRect(w->mapTo(view, QPoint(0, 0)), w->size()); };
    const auto across = [&](const QRect& r) { return r.left() >= 0 && r.right() < view->width(); };
    const auto inside = [&](const QRect& r) { return all_in_view ? view->rect().contains(r) : across(r); };
    for (QGroupBox* group : window.fingers_panel->finger_groups) {
        EXPECT_TRUE(inside(in_view(group))) << group->title().toStdString();
        EXPECT_GE(group->width(), group->minimumSizeHint().width()) << group->title().toStdString();
    }
    for (int f = 1; f <= 5; ++f) {
        for (int j = 1; j <= 4; ++j) {
            const std::string joint = FingerPanel::joint_key(f, j);
            auto* frame = window.fingers_panel->findChild<QFrame*>(QString::fromStdString(joint + "_frame"));
            ASSERT_NE(frame, nullptr) << joint;
            const QRect r = in_view(frame);
            EXPECT_TRUE(inside(r)) << joint << " " << r.y() << "+" << r.height() << " in " << view->height();
            if (j == 1) {
                EXPECT_TRUE(view->rect().contains(r)) << joint << " in view";
            }
            for (auto* button : frame->findChildren<QAbstractButton*>()) {
                if (button->isHidden()) continue;
                EXPECT_TRUE(across(in_view(button))) << joint << " " << button->text().toStdString();
                EXPECT_GE(button->width(), button->sizeHint().width()) << joint << " " << button->text().toStdString();
            }
            for (const auto& row : FingerPanel::control_rows()) {
                if (row.kind != FingerWidgetKind::Caption) continue;
                auto* caption = window.fingers_panel->control<QLabel>(FingerPanel::control_key(joint, row.suffix));
                if (!caption || caption->isHidden()) continue;
                // Whole: on one line, or on as many as its width needs.
                EXPECT_GE(caption->height(), caption->heightForWidth(caption->width()))
                    << joint << " " << caption->text().toStdString();
            }
            if (!all_in_view) continue;
            std::vector<QWidget*> shown;
            for (const auto& row : FingerPanel::control_rows()) {
                auto* w = window.fingers_panel->control<QWidget>(FingerPanel::control_key(joint, row.suffix));
                ASSERT_NE(w, nullptr) << joint << "_" << row.suffix;
                if (!w->isVisible()) continue;
                EXPECT_TRUE(r.contains(in_view(w))) << joint << "_" << row.suffix << " inside its frame";
                shown.push_back(w);
            }
            for (std::size_t a = 0; a < shown.size(); ++a)
                for (std::size_t b = a + 1; b < shown.size(); ++b)
                    EXPECT_FALSE(in_view(shown[a]).intersects(in_view(shown[b])))
                        << shown[a]->objectName().toStdString() << " over " << shown[b]->objectName().toStdString();
        }
    }
    top_test::expect_row_readable(window.top_panel, where);
}

// On a 1920 x 1080 screen the maximised main window shows all of every
// finger column in either language, connected to the hand: the user view
// without a scroll, the engineering view across (its joint frames a scroll
// down); on a 1366 x 768 screen it scrolls (pictures only).
TEST_F(WindowAppTest, OnAFullHdScreenEveryFingerColumnFrameAndButtonIsInsideTheWindow) {
    auto& texts = global_config().language_formatter();
    window->setMinimumSize(0, 0);  // as on a screen smaller than the test's own
    window->resize(kFullHdClient);
    window->show();
    ASSERT_TRUE(panel_test::wait_until([&] { return window->size() == kFullHdClient; }));
    TopPanel* top = window->top_panel;
    // Connected, the frames showing the hand's values.
    const QString port = QString::fromStdString(hand->slave_path());
    ASSERT_TRUE(panel_test::wait_until([&] { return top->port_combo->findText(port) >= 0; }, 10000));
    top->port_combo->setCurrentIndex(top->port_combo->findText(port));
    ASSERT_TRUE(panel_test::wait_until([&] { return top->connect_btn->isEnabled(); }, 5000));
    top->connect_btn->click();
    ASSERT_TRUE(top->handler->connected());
    auto* status = window->fingers_panel->control<QLabel>("F5J4_status_2");
    ASSERT_NE(status, nullptr);
    ASSERT_TRUE(panel_test::wait_until([&] { return status->text() != "--"; }, 10000));
    // The texts that came in (the serial number, say) laid out last, so that
    // the checks see each widget at the width its text asks for.
    const auto settle = [] {
        QCoreApplication::processEvents();
        for (int level = 0; level < 8; ++level) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    };
    const auto both_sizes = [&](const std::string& name, bool all_in_view) {
        settle();
        expect_everything_across(*window, name + " at 1920 x 1080", all_in_view);
        panel_test::save_screenshot(window.get(), QString::fromStdString("main-1920-" + name));
        window->resize(kSmallClient);
        settle();
        panel_test::save_screenshot(window.get(), QString::fromStdString("main-1366-" + name));
        window->resize(kFullHdClient);
        settle();
    };
    const auto language = [&] { return std::string(texts.get_current_language() == "zh_CN" ? "zh" : "en"); };
    for (int pass = 0; pass < 2; ++pass) {
        both_sizes(language(), true);
        top->language_btn->click();
    }
    // The engineering view shows every joint's expert widgets.
    for (int i = 0; i < 3; ++i) top->invisible_btn->click();
    ASSERT_TRUE(top->handler->visible_panel);
    for (int pass = 0; pass < 2; ++pass) {
        both_sizes("engineering-" + language(), false);
        top->language_btn->click();
    }
    for (int i = 0; i < 3; ++i) top->invisible_btn->click();
    texts.set_language("en_US");
}

TEST(ApplicationFont, AFontThatLeavesTheDegreeSignBlankGetsAFamilyThatDrawsIt) {
    const QString chinese_family = QStringLiteral("WenQuanYi Micro Hei");
    if (!QFontDatabase::hasFamily(chinese_family)) GTEST_SKIP() << "fonts-wqy-microhei is not installed";
    const QChar degree_celsius(0x2103);
    const QChar degree(0x00B0);
    QFont chinese(chinese_family);
    chinese.setPixelSize(12);
    ASSERT_FALSE(font_draws(chinese, degree_celsius)) << "the font's glyph has ink now: nothing to mend";
    const QFont fixed = font_drawing(chinese, QString(degree_celsius) + degree);
    EXPECT_TRUE(font_draws(fixed, degree_celsius));
    EXPECT_TRUE(font_draws(fixed, degree));
    ASSERT_GE(fixed.families().size(), 2);
    EXPECT_EQ(fixed.families().back(), chinese_family);
    EXPECT_EQ(fixed.pixelSize(), 12);

    // A temperature label drawn in it shows the sign and the Chinese text.
    const auto ink = [](const QFont& font, const QString& text) {
        QLabel label(text);
        label.setFont(font);
        label.setStyleSheet(QStringLiteral("padding: 5px; min-height: 25px; color: #000000;"));
        label.adjustSize();
        const QImage picture = label.grab().toImage();
        int dark = 0;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x) dark += qGray(picture.pixel(x, y)) < 128;
        return dark;
    };
    EXPECT_EQ(ink(chinese, QString(degree_celsius)), 0) << "the fault this mends";
    EXPECT_GT(ink(fixed, QString(degree_celsius)), 0);
    EXPECT_GT(ink(fixed, QStringLiteral("电机温度")), 0);
    EXPECT_GT(ink(fixed, QStringLiteral("36.50") + degree_celsius), ink(fixed, QStringLiteral("36.50")));

    QFont latin(QStringLiteral("DejaVu Sans"));
    if (QFontDatabase::hasFamily(latin.family())) {
        EXPECT_EQ(font_drawing(latin, QString(degree_celsius) + degree), latin);
    }
}

}  // namespace
