// The scope window end to end: the main window's scope fed by its
// data-update thread from a real kelohub and the simulated hand; a live
// value plotted, and its CSV and XLSX exports holding every captured sample.
#include <QLineEdit>
#include <QPushButton>

#include <sstream>

#include "fake_hub.h"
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
        const long long ms = std::stoll(line.substr(c1 + 1, c2 - c1 - 1));
        EXPECT_GE(t, last_time);
        EXPECT_GE(ms, last_ms);
        last_time = t;
        last_ms = ms;
        ++rows;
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

}  // namespace
