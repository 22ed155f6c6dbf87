// The scope window end to end: the main window's scope fed by its
// data-update thread from a real kelohub and the simulated hand; a live
// value plotted, and its CSV and XLSX exports holding every captured sample
// (or, past the store's bound, the newest ones and a word on the rest).
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <sstream>

#include "fake_hub.h"
#include "panels/common/text/language_rows.h"
#include "panels/log/log_panel.h"
#include "panels/scope/scope_panel.h"
#include "panels/scope/scope_panel_handlers.h"
#include "panels/scope/scope_panel_managers.h"
#include "../../zip_member.h"
#include "window_session_fixture.h"

namespace {

using hmi_test::read_file;
using hmi_test::unzip_member;

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
    return n;
}

struct ScopeE2E : hmi_test::WindowSessionFixture {
    void TearDown() override {
        global_config().set_Scope_start(false);
        WindowSessionFixture::TearDown();
        global_config().language_formatter().set_language("en_US");
    }
};

TEST_F(ScopeE2E, PlotsALiveValueAndSavesEverySample) {
    ScopePanel* scope = window->scope_window;
    ScopePanelManagers* manager = scope->manager;
    scope->resize(800, 600);
    scope->show();
    // Channel 1: the main board's System Time (ms, ticking); channel 2: a
    // joint's bus voltage (a float).
    scope->main_index_inputs[0]->setText("0x520A");
    scope->sub_index_inputs[0]->setText("1");
    emit scope->sub_index_inputs[0]->returnPressed();
    scope->main_index_inputs[1]->setText("200B");
    scope->sub_index_inputs[1]->setText("8");
    emit scope->sub_index_inputs[1]->returnPressed();
    ASSERT_EQ(dialogs.messages.size(), 2u);

    scope->start_btn->click();
    const std::uint64_t first = manager->store->end_sequence();
    ASSERT_TRUE(panel_test::wait_until(
        [&] {
            const auto& line = manager->line_points(0);
            return manager->store->size() > 3000 && line.size() > 100 && line.back().y() > line.front().y();
        },
        30000))
        << "rows " << manager->store->size();
    ASSERT_TRUE(panel_test::wait_until([&] { return manager->line_points(1).back().y() > 1.0; }, 10000));
    QCoreApplication::processEvents();
    panel_test::save_screenshot(scope, "scope-live");
    scope->stop_btn->click();
    const std::uint64_t captured = manager->store->end_sequence() - first;
    ASSERT_EQ(manager->store->size(), captured);  // nothing dropped
    const std::size_t rows_after_stop = manager->store->size();

    const auto csv = dir.path() / "scope_data.csv";
    dialogs.file_answers.push_back({QString::fromStdString(csv.string()), {}});
    scope->save_btn->click();
    // The file is written on the save worker; the window goes on meanwhile.
    ASSERT_TRUE(panel_test::wait_until([&] { return !scope->handler->saving(); }, 60000));
    const std::string text = read_file(csv);
    ASSERT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), captured + 1);
    EXPECT_EQ(manager->store->size(), rows_after_stop);  // Stop froze the capture
    // The time stamps grow, and channel 1's System Time never goes back.
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    double last_time = -1;
    long long last_ms = -1;
    std::size_t rows = 0;
    while (std::getline(lines, line)) {
        const auto c1 = line.find(',');
        const auto c2 = line.find(',', c1 + 1);
        const double t = std::stod(line.substr(0, c1));
        EXPECT_GE(t, last_time);
        last_time = t;
        ++rows;
        // Channels 3 and 4 were never set: empty cells, not 0.
        EXPECT_TRUE(line.ends_with(",,")) << line;
        // Channel 1 is empty only before its first sample.
        const std::string ms_text = line.substr(c1 + 1, c2 - c1 - 1);
        if (ms_text.empty()) {
            EXPECT_EQ(last_ms, -1) << line;
            continue;
        }
        const long long ms = std::stoll(ms_text);
        EXPECT_GE(ms, last_ms);
        last_ms = ms;
    }
    EXPECT_EQ(rows, captured);
    EXPECT_GT(last_ms, 0);

    const auto xlsx = dir.path() / "scope_data.xlsx";
    dialogs.file_answers.push_back({QString::fromStdString(xlsx.string()), {}});
    scope->save_btn->click();
    ASSERT_TRUE(panel_test::wait_until([&] { return !scope->handler->saving(); }, 60000));
    const std::string sheet = unzip_member(xlsx, "xl/worksheets/sheet1.xml");
    EXPECT_EQ(count_of(sheet, "<row "), captured + 1);
}

// A capture longer than the store holds (its bound made small, so that it
// takes seconds, not many minutes): the file holds the newest rows, and the
// box and the log say which span of the capture that is and how many samples
// were dropped before it, in each language.
TEST_F(ScopeE2E, ACaptureLongerThanTheStoreSavesItsNewestPartAndSaysSo) {
    ScopePanel* scope = window->scope_window;
    ScopePanelManagers* manager = scope->manager;
    constexpr std::size_t kBound = 2000;
    manager->store->set_max_rows(kBound);
    scope->resize(800, 600);
    scope->show();
    scope->main_index_inputs[0]->setText("0x520A");  // the main board's System Time
    scope->sub_index_inputs[0]->setText("1");
    emit scope->sub_index_inputs[0]->returnPressed();
    auto& language = global_config().language_formatter();
    for (const char* lang : {"en_US", "zh_CN"}) {
        SCOPED_TRACE(lang);
        language.set_language(lang);
        // The start leaves the sequence of the first row it takes here.
        const std::uint64_t first = manager->store->end_sequence();
        scope->start_btn->click();
        ASSERT_TRUE(panel_test::wait_until([&] { return manager->store->end_sequence() - first > 2 * kBound; }, 60000))
            << "rows " << manager->store->end_sequence() - first;
        scope->stop_btn->click();
        const ScopeCapture held = manager->store->capture();
        ASSERT_EQ(held.rows.size(), kBound);
        ASSERT_EQ(held.dropped, manager->store->end_sequence() - first - kBound);
        const QString note =
            ScopePanelHandlers::dropped_rows_text(held.rows.front().time, held.rows.back().time, held.dropped, kBound);
        ASSERT_FALSE(note.isEmpty());
        EXPECT_TRUE(note.contains(QString::number(held.dropped))) << note.toStdString();
        EXPECT_TRUE(note.contains(QString::number(held.rows.front().time, 'f', 1))) << note.toStdString();

        for (const char* name : {"cut.csv", "cut.xlsx"}) {
            const auto path = dir.path() / (std::string(lang) + "-" + name);
            dialogs.file_answers.push_back({QString::fromStdString(path.string()), {}});
            const std::size_t boxes_before = dialogs.messages.size();
            scope->save_btn->click();
            ASSERT_TRUE(panel_test::wait_until([&] { return !scope->handler->saving(); }, 60000));
            ASSERT_EQ(dialogs.messages.size(), boxes_before + 1);
            const auto& box = dialogs.messages.back();
            EXPECT_EQ(box.icon, QMessageBox::Information);
            EXPECT_EQ(box.text,
                      language_text("data_saved_to") + ": " + QString::fromStdString(path.string()) + "\n\n" + note)
                << box.text.toStdString();
            // The log line reaches the log panel through a queued signal.
            EXPECT_TRUE(panel_test::wait_until(
                [&] {
                    return window->log_panel->get_realtime_content().count(note) ==
                           (path.extension() == ".csv" ? 1 : 2);
                },
                10000));
            if (path.extension() == ".csv") {
                const std::string text = read_file(path);
                ASSERT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), kBound + 1);
                // The first row is the oldest one held, a while into the capture.
                const std::string first_row = text.substr(text.find('\n') + 1, text.find('\n', text.find('\n') + 1));
                EXPECT_EQ(std::stod(first_row), held.rows.front().time) << first_row;
                EXPECT_GT(held.rows.front().time, 0.0);
            } else {
                const std::string sheet = unzip_member(path, "xl/worksheets/sheet1.xml");
                EXPECT_EQ(count_of(sheet, "<row "), kBound + 1);
                EXPECT_EQ(count_of(sheet, "<c r=\"C"), 1u) << "channels 2 to 4 hold no cells, only names";
            }
        }
    }
}

}  // namespace
