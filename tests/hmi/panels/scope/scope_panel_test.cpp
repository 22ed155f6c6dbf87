// The scope window without a hub: the sample store fed from another thread,
// its rows and bound, the plot's views, the saved CSV bytes and XLSX sheet,
// the index inputs, Save, hover, zoom, the read tick and closing.
#include <QCategoryAxis>
#include <QLineEdit>
#include <QPushButton>

#include <QThread>
#include <QTimer>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "dictionary_panel_fixture.h"
#include "fake_hub.h"
#include "foundation/global_config.h"
#include "panels/scope/scope_panel.h"
#include "panels/scope/scope_panel_handlers.h"
#include "panels/scope/scope_panel_managers.h"
#include "panels/scope/scope_sample_store.h"
#include "panels/scope/scope_save_worker.h"
#include "panels/scope/scope_table.h"
#include "../../zip_member.h"

namespace {

using hmi_test::read_file;
using hmi_test::unzip_member;
using panel_test::DictionaryPanelFixture;
using Clock = ScopeSampleStore::Clock;
using namespace std::chrono_literals;

// A clock the test moves.
struct FakeClock {
    Clock::time_point base = Clock::now();
    Clock::duration offset{};
    std::function<Clock::time_point()> fn() {
        return [this] { return base + offset; };
    }
};

TEST(ScopeStore, TakesRowsOnlyDuringACaptureAndRepeatsTheOtherChannels) {
    FakeClock clock;
    ScopeSampleStore store(100, clock.fn());
    store.update_plot(0, OdValue(5));
    EXPECT_EQ(store.size(), 0u);  // no capture yet
    store.start();
    clock.offset = 1ms;
    store.update_plot(0, OdValue(5));
    clock.offset = 2ms;
    store.update_plot(1, OdValue(2.5));
    store.update_plot(4, OdValue(9));  // no such channel
    store.update_plot(-1, OdValue(9));
    clock.offset = 3ms;
    store.update_plot(0, OdValue(6));
    const auto rows = store.snapshot();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_DOUBLE_EQ(rows[0].time, 0.001);
    // A channel not sampled yet holds no value, not a made-up 0.
    using Values = std::array<std::optional<OdValue>, 4>;
    EXPECT_EQ(rows[0].values, (Values{OdValue(5), std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(rows[1].values, (Values{OdValue(5), OdValue(2.5), std::nullopt, std::nullopt}));
    EXPECT_EQ(rows[2].values, (Values{OdValue(6), OdValue(2.5), std::nullopt, std::nullopt}));
    EXPECT_DOUBLE_EQ(rows[2].time, 0.003);

    // Stop keeps the capture and takes no more rows; Start begins a new one.
    store.stop();
    store.update_plot(0, OdValue(7));
    EXPECT_EQ(store.size(), 3u);
    EXPECT_FALSE(store.capturing());
    clock.offset = 10ms;
    store.start();
    EXPECT_EQ(store.size(), 0u);
    clock.offset = 12ms;
    store.update_plot(2, OdValue(1));
    EXPECT_DOUBLE_EQ(store.snapshot()[0].time, 0.002);
    EXPECT_EQ(store.snapshot()[0].values[0], std::nullopt);  // the repeats start over
}

TEST(ScopeStore, DropsTheOldestRowsBeyondItsBound) {
    ScopeSampleStore store(10);
    store.start();
    for (int i = 0; i < 25; ++i) store.update_plot(i % 2, OdValue(i));
    const auto rows = store.snapshot();
    ASSERT_EQ(rows.size(), 10u);
    // Row of sample 15 (channel 1) repeats sample 14 in channel 0.
    EXPECT_EQ(rows[0].values[1], OdValue(15));
    EXPECT_EQ(rows[0].values[0], OdValue(14));
    EXPECT_EQ(rows[9].values[0], OdValue(24));
    EXPECT_EQ(rows[9].values[1], OdValue(23));
    EXPECT_EQ(store.end_sequence(), 25u);
    // A cursor behind the oldest row starts at it.
    std::uint64_t cursor = 3;
    const auto batch = store.take_new_rows(cursor, false, 100);
    EXPECT_EQ(batch.rows.size(), 10u);
    EXPECT_EQ(cursor, 25u);
    // What was dropped is counted with the rows a save takes, from the
    // capture's start or its last Clear on; a smaller bound drops at once.
    const auto counts = [&] {
        const ScopeCapture c = store.capture();
        return std::pair{c.rows.size(), c.dropped};
    };
    EXPECT_EQ(counts(), (std::pair<std::size_t, std::uint64_t>{10, 15}));
    store.set_max_rows(4);
    EXPECT_EQ(counts(), (std::pair<std::size_t, std::uint64_t>{4, 21}));
    EXPECT_EQ(store.capture().rows.front().values[0], OdValue(20));
    store.clear();
    store.update_plot(0, OdValue(1));
    EXPECT_EQ(counts(), (std::pair<std::size_t, std::uint64_t>{1, 0}));
    for (int i = 0; i < 6; ++i) store.update_plot(0, OdValue(i));
    store.stop();
    store.start();
    EXPECT_EQ(counts(), (std::pair<std::size_t, std::uint64_t>{0, 0}));
}

// The save's word on a file that holds only the newest part of a capture:
// the span kept, its ends, the samples before it and the bound.
TEST(ScopeStore, ASaveOfACutCaptureSaysWhatTheFileHolds) {
    struct Case {
        const char* language;
        double first, last;
        std::uint64_t dropped;
        const char* text;
    } cases[] = {
        {"en_US", 965.5, 1170.0, 1234567,
         "The file holds only the last 204.5 s of the capture (965.5 s to 1170.0 s): the 1234567 samples before were "
         "dropped, since the scope keeps at most 500000 samples."},
        {"zh_CN", 965.5, 1170.0, 1234567,
         "文件只保存了采集的最后 204.5 秒（第 965.5 秒至第 1170.0 秒）：之前的 1234567 个采样已丢弃，示波器最多保留 "
         "500000 个采样。"},
        {"en_US", 0.0, 3.0, 0, ""},
    };
    auto& language = global_config().language_formatter();
    const std::string before = language.get_current_language();
    for (const Case& c : cases) {
        language.set_language(c.language);
        EXPECT_EQ(ScopePanelHandlers::dropped_rows_text(c.first, c.last, c.dropped, 500000).toStdString(), c.text)
            << c.language;
    }
    language.set_language(before);
}

TEST(ScopeStore, FedFromAnotherThreadWhileTheGuiTakesRows) {
    ScopeSampleStore store;
    store.start();
    constexpr int kSamples = 20000;
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        for (int i = 0; i < kSamples; ++i) store.update_plot(i % 2, OdValue(i));
        done = true;
    });
    std::uint64_t cursor = 0;
    std::size_t taken = 0;
    double last_time = -1;
    while (!done || cursor < store.end_sequence()) {
        const auto batch = store.take_new_rows(cursor, false, kSamples);
        for (const auto& row : batch.rows) {
            EXPECT_GE(row.time, last_time);
            last_time = row.time;
        }
        taken += batch.rows.size();
    }
    feeder.join();
    EXPECT_EQ(taken, static_cast<std::size_t>(kSamples));
    const auto rows = store.snapshot();
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kSamples));
    for (int i = 1; i < kSamples; ++i) {
        // Each row holds its own sample and the previous one of the other channel.
        const auto& v = rows[static_cast<std::size_t>(i)].values;
        EXPECT_EQ(v[static_cast<std::size_t>(i % 2)], OdValue(i));
        EXPECT_EQ(v[static_cast<std::size_t>((i + 1) % 2)], OdValue(i - 1));
    }
}

TEST(ScopeTableFormat, CsvBytes) {
    ScopeRow a;
    a.time = 0.001;
    a.values = {OdValue(5), OdValue(2.5), OdValue(0), OdValue(-3)};
    ScopeRow b;
    b.time = 1e-07;
    b.values = {OdValue(1), OdValue(0.1), OdValue(3.0), OdValue(4294967295LL)};
    // Channels not sampled yet: empty fields, not 0.
    ScopeRow c;
    c.time = 2;
    c.values = {std::nullopt, OdValue(0), std::nullopt, std::nullopt};
    const ScopeTable table({"Time", "chan,1", "say \"2\"", "Ch3", "Ch4"}, {a, b, c});
    EXPECT_EQ(table.to_csv("\r\n"),
              "\xEF\xBB\xBFTime,\"chan,1\",\"say \"\"2\"\"\",Ch3,Ch4\r\n"
              "0.001,5,2.5,0,-3\r\n"
              "1e-07,1,0.1,3,4294967295\r\n"
              "2,,0,,\r\n");
    EXPECT_EQ(ScopeTable::csv_field("two\nlines"), "\"two\nlines\"");
}

TEST(ScopeTableFormat, FiveThousandRowsMakeFiveThousandAndOneLines) {
    std::vector<ScopeRow> rows(5000);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].time = 0.001 * static_cast<double>(i);
    const std::string csv = ScopeTable({"t", "c1", "c2", "c3", "c4"}, rows).to_csv();
    EXPECT_EQ(csv.rfind("\xEF\xBB\xBF", 0), 0u);
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 5001);
}

TEST(ScopeTableFormat, XlsxOpensBackWithTheSameCells) {
    hmi_test::TempDir dir;
    ScopeRow a;
    a.time = 0.5;
    a.values = {OdValue(5), OdValue(2.5), OdValue(0), std::nullopt};
    const auto path = dir.path() / "scope.xlsx";
    ScopeTable({"时间", "通道1", "通道2", "通道3", "通道4"}, {a, a}).write_xlsx(path);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "scope.xlsx.part"));
    EXPECT_EQ(read_file(path).substr(0, 2), "PK");
    EXPECT_NE(unzip_member(path, "xl/workbook.xml").find("name=\"Sheet1\""), std::string::npos);
    const std::string sheet = unzip_member(path, "xl/worksheets/sheet1.xml");
    EXPECT_NE(sheet.find("<t>时间</t>"), std::string::npos) << sheet;
    EXPECT_NE(sheet.find("<t>通道4</t>"), std::string::npos) << sheet;
    EXPECT_NE(sheet.find("<c r=\"A2\"><v>0.5</v></c>"), std::string::npos) << sheet;
    EXPECT_NE(sheet.find("<c r=\"C3\"><v>2.5</v></c>"), std::string::npos) << sheet;
    EXPECT_NE(sheet.find("<c r=\"D3\"><v>0</v></c>"), std::string::npos) << sheet;
    EXPECT_EQ(sheet.find("<c r=\"E3\""), std::string::npos) << "a channel never sampled has no cell: " << sheet;
    EXPECT_EQ(sheet.find("<c r=\"A4\""), std::string::npos) << sheet;
    // An unwritable place fails with the reason and leaves nothing behind.
    EXPECT_THROW(ScopeTable({"t"}, {a}).write_xlsx(dir.path() / "missing" / "x.xlsx"), ScopeTableError);
    EXPECT_THROW(ScopeTable({"t"}, {a}).write_csv(dir.path() / "missing" / "x.csv"), ScopeTableError);
}

// A stop request ends a table write early; the target stays as it was and
// nothing partial is left beside it.
TEST(ScopeTableFormat, AStoppedWriteLeavesNothingBehind) {
    hmi_test::TempDir dir;
    std::vector<ScopeRow> rows(10000);
    const ScopeTable table({"t", "c1", "c2", "c3", "c4"}, rows);
    std::stop_source stop;
    stop.request_stop();
    const auto open_files = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}); };
    const auto files_before = open_files();
    for (const char* name : {"old.csv", "old.xlsx"}) {
        const auto path = dir.path() / name;
        std::ofstream(path) << "earlier";
        const bool xlsx = std::string_view(name).ends_with(".xlsx");
        try {
            xlsx ? table.write_xlsx(path, stop.get_token()) : table.write_csv(path, stop.get_token());
            ADD_FAILURE() << name << " was written";
        } catch (const ScopeTableError& e) {
            EXPECT_NE(std::string(e.what()).find("was stopped"), std::string::npos) << e.what();
        }
        EXPECT_EQ(read_file(path), "earlier") << name;
        EXPECT_FALSE(std::filesystem::exists(dir.path() / (std::string(name) + ".part"))) << name;
    }
    EXPECT_EQ(open_files(), files_before) << "the writers' files are all closed";
}

// The worker runs its job off the GUI thread, which stays free meanwhile,
// refuses a second job until the first has ended and reports each end on
// the GUI thread.
TEST(ScopeSaveWorker, RunsOneJobOffTheGuiThreadAndReportsItsEndThere) {
    ScopeSaveWorker worker;
    std::vector<QString> ends;
    bool ended_on_gui_thread = true;
    QObject::connect(&worker, &ScopeSaveWorker::finished, [&](const QString& error) {
        ended_on_gui_thread = ended_on_gui_thread && QThread::currentThread() == qApp->thread();
        ends.push_back(error);
    });
    std::latch release(1);
    std::atomic<bool> ran_off_gui{false};
    const auto gui = std::this_thread::get_id();
    ASSERT_TRUE(worker.start([&](std::stop_token) {
        ran_off_gui = std::this_thread::get_id() != gui;
        release.wait();
    }));
    EXPECT_TRUE(worker.busy());
    EXPECT_FALSE(worker.start([](std::stop_token) { ADD_FAILURE() << "a second job ran"; }));
    // The job holds on; the GUI thread's timers go on ticking.
    int ticks = 0;
    QTimer timer;
    timer.setInterval(1);
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start();
    ASSERT_TRUE(panel_test::wait_until([&] { return ticks >= 5; }));
    EXPECT_TRUE(ends.empty());
    EXPECT_TRUE(worker.busy());
    release.count_down();
    ASSERT_TRUE(panel_test::wait_until([&] { return !worker.busy(); }));
    EXPECT_EQ(ends, std::vector<QString>{QString()});
    EXPECT_TRUE(ran_off_gui);

    // A failing job reports its reason; the next start is taken again.
    ASSERT_TRUE(worker.start([](std::stop_token) { throw ScopeTableError("disk full"); }));
    ASSERT_TRUE(panel_test::wait_until([&] { return !worker.busy(); }));
    EXPECT_EQ(ends.back(), "disk full");
    EXPECT_TRUE(ended_on_gui_thread);
}

// Destroying the worker during a job asks the job to stop and joins its
// thread; the stopped job reports nothing.
TEST(ScopeSaveWorker, DestructionStopsAndJoinsTheRunningJob) {
    std::atomic<bool> saw_stop{false};
    int ends = 0;
    {
        ScopeSaveWorker worker;
        QObject::connect(&worker, &ScopeSaveWorker::finished, [&](const QString&) { ++ends; });
        std::atomic<bool> started{false};
        ASSERT_TRUE(worker.start([&](std::stop_token stop) {
            started = true;
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            cv.wait(lock, stop, [] { return false; });
            saw_stop = stop.stop_requested();
        }));
        ASSERT_TRUE(panel_test::wait_until([&] { return started.load(); }));
    }
    EXPECT_TRUE(saw_stop);
    QCoreApplication::processEvents();
    EXPECT_EQ(ends, 0);
}

TEST(ScopeIndexInput, ParsesHexMainAndDecimalSub) {
    struct Case {
        const char* main;
        const char* sub;
        std::optional<int> want_main;
        std::optional<int> want_sub;
        const char* error;
    } const cases[] = {
        {"0x2000", "1", 0x2000, 1, ""},
        {"2000", "1", 0x2000, 1, ""},
        {"0X52a4", "+2", 0x52A4, 2, ""},
        {"ffff", "255", 0xFFFF, 255, ""},
        // A bare subindex is decimal, as its hint says; hexadecimal only after "0x".
        {"2064", "10", 0x2064, 10, ""},
        {"2064", "0x10", 0x2064, 0x10, ""},
        {"2064", "0x0A", 0x2064, 10, ""},
        {"2064", "010", 0x2064, 10, ""},
        {"-1", "0", std::nullopt, std::nullopt, "index cannot be negative"},
        {"0x10", "-3", std::nullopt, std::nullopt, "index cannot be negative"},
        {"0x10000", "0", std::nullopt, std::nullopt, "main index must not be above 0xFFFF"},
        {"123456789abcdef0123", "0", std::nullopt, std::nullopt, "main index must not be above 0xFFFF"},
        {"0x2000", "256", std::nullopt, std::nullopt, "sub index must not be above 255"},
        {"xyz", "0", std::nullopt, std::nullopt, "'xyz' is not a hexadecimal number"},
        {"0x", "0", std::nullopt, std::nullopt, "'0x' is not a hexadecimal number"},
        {"20 00", "0", std::nullopt, std::nullopt, "'20 00' is not a hexadecimal number"},
        {"2000", "1a", std::nullopt, std::nullopt, "'1a' is not a decimal number (nor hexadecimal after 0x)"},
        {"2000", "0a", std::nullopt, std::nullopt, "'0a' is not a decimal number (nor hexadecimal after 0x)"},
        {"2000", "0x1g", std::nullopt, std::nullopt, "'0x1g' is not a decimal number (nor hexadecimal after 0x)"},
        {"2000", "--1", std::nullopt, std::nullopt, "'--1' is not a decimal number (nor hexadecimal after 0x)"},
    };
    for (const auto& c : cases) {
        const auto r = ScopePanelHandlers::parse_index_input(c.main, c.sub);
        EXPECT_EQ(r.main, c.want_main) << c.main << " " << c.sub;
        EXPECT_EQ(r.sub, c.want_sub) << c.main << " " << c.sub;
        EXPECT_EQ(r.error, c.error) << c.main << " " << c.sub;
    }
}

struct ScopeWindow : DictionaryPanelFixture {
    ScopePanel panel{hand, client, controller};
    ScopePanelManagers& manager = *panel.manager;
    FakeClock clock;
    hmi_test::TempDir dir;

    void SetUp() override {
        global_config().set_Scope_start(false);
        manager.store->set_clock(clock.fn());
    }
    void TearDown() override { global_config().set_Scope_start(false); }
    // One sample at `t` seconds into the capture.
    void sample(double t, int channel, const OdValue& v) {
        clock.offset = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t));
        manager.update_plot(channel, v);
    }
    std::pair<double, double> x_view() const { return {panel.axis_x->min(), panel.axis_x->max()}; }
    std::pair<double, double> y_view() const { return {panel.axis_y->min(), panel.axis_y->max()}; }
    // Clicks Save and waits until the write (on the save worker) has ended.
    void save() {
        panel.save_btn->click();
        ASSERT_TRUE(panel_test::wait_until([&] { return !panel.handler->saving(); }, 60000));
    }
    void enter(int channel, const QString& main, const QString& sub) {
        panel.main_index_inputs[static_cast<std::size_t>(channel)]->setText(main);
        panel.sub_index_inputs[static_cast<std::size_t>(channel)]->setText(sub);
        emit panel.sub_index_inputs[static_cast<std::size_t>(channel)]->returnPressed();
    }
};

TEST_F(ScopeWindow, IndexInputsSetTheChannel) {
    enter(0, "0x2064", "0");
    EXPECT_EQ(manager.store->channels.get(0), (ScopeChannelIndex{0x2064, 0}));
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_EQ(boxes.messages[0].icon, QMessageBox::Information);
    EXPECT_TRUE(boxes.messages[0].text.endsWith(
        " 1: " + QString::fromStdString(global_config().language_formatter().get_text("main_index")) + "=0x2064, " +
        QString::fromStdString(global_config().language_formatter().get_text("sub_index")) + "=0"))
        << boxes.messages[0].text.toStdString();
    EXPECT_TRUE(log->contains("channel 1 index updated: main index=8292, sub index=0"));

    enter(1, "2064", "");  // an empty subindex: nothing happens
    EXPECT_EQ(manager.store->channels.get(1), ScopeChannelIndex{});
    EXPECT_EQ(boxes.messages.size(), 1u);

    enter(0, "-1", "0");
    ASSERT_EQ(boxes.messages.size(), 2u);
    EXPECT_EQ(boxes.messages[1].icon, QMessageBox::Warning);
    EXPECT_TRUE(boxes.messages[1].text.endsWith(": index cannot be negative"));
    EXPECT_TRUE(log->contains("index input error: index cannot be negative"));
    EXPECT_EQ(manager.store->channels.get(0), (ScopeChannelIndex{0x2064, 0}));  // the earlier pair stays
    enter(0, "0x2064", "300");
    EXPECT_TRUE(boxes.messages.back().text.endsWith(": sub index must not be above 255"));
}

TEST_F(ScopeWindow, ReadTickAsksForEverySetChannelDuringACapture) {
    manager.store->channels.set(0, {0x2064, 0});
    manager.store->channels.set(2, {0x5201, 3});
    manager.update_scope_status();
    EXPECT_TRUE(sent().empty());  // no capture
    panel.start_btn->click();
    EXPECT_TRUE(manager.read_timer->isActive());
    EXPECT_TRUE(manager.plot_timer->isActive());
    EXPECT_TRUE(global_config().Scope_start());
    panel.stop_btn->click();  // the test runs the ticks itself
    global_config().set_Scope_start(true);
    sent();
    manager.update_scope_status();
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].is_read());
    EXPECT_EQ(requests[0].index, 0x2064);
    EXPECT_EQ(requests[1].index, 0x5201);
    EXPECT_EQ(requests[1].subindex, 3);
}

TEST_F(ScopeWindow, AChannelHasOneReadInFlight) {
    manager.store->channels.set(0, {0x2064, 0});
    panel.start_btn->click();
    manager.read_timer->stop();  // the test runs the ticks itself
    sent();
    manager.update_scope_status();
    EXPECT_EQ(sent().size(), 1u);
    manager.update_scope_status();  // no answer yet: nothing more
    manager.update_scope_status();
    EXPECT_TRUE(sent().empty());
    reply("F1J1 Position Actual Value", OdValue(5));  // the answer
    // Taken before the tick that sends: the read's own send time is later.
    const auto asked = std::chrono::steady_clock::now();
    manager.update_scope_status();
    EXPECT_EQ(sent().size(), 1u);
    // An answer that never comes is given up on.
    std::size_t again = 0;
    ASSERT_TRUE(panel_test::wait_until([&] {
        manager.update_scope_status();
        again = sent().size();
        return again > 0;
    }));
    EXPECT_EQ(again, 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, ScopePanelManagers::kReadGiveUp);
    panel.stop_btn->click();
}

TEST_F(ScopeWindow, ViewsFollowTheNewestTenSeconds) {
    panel.start_btn->click();
    manager.plot_timer->stop();  // the test refreshes itself
    EXPECT_EQ(x_view(), (std::pair{0.0, 10.0}));
    for (int i = 1; i <= 30; ++i) sample(0.1 * i, 0, OdValue(7));
    manager.update_plots();
    EXPECT_DOUBLE_EQ(x_view().first, 0.0);
    EXPECT_DOUBLE_EQ(x_view().second, 3.0);
    // Lines 2-4 lie on 0, so the view takes 0 in: 0..7 with a 10 % margin.
    EXPECT_NEAR(y_view().first, -0.7, 1e-9);
    EXPECT_NEAR(y_view().second, 7.7, 1e-9);
    for (int i = 31; i <= 250; ++i) sample(0.1 * i, 0, OdValue(i < 200 ? 7 : 9));
    manager.update_plots();
    EXPECT_NEAR(x_view().first, 15.0, 1e-9);
    EXPECT_NEAR(x_view().second, 25.0, 1e-9);
}

TEST_F(ScopeWindow, AllEqualValuesGiveAViewOfOneAroundThem) {
    panel.start_btn->click();
    manager.plot_timer->stop();
    // Before a channel's first sample its line lies on 0: 0..4 at first.
    for (int c = 0; c < 4; ++c) sample(0.5 + 0.1 * c, c, OdValue(4));
    manager.update_plots();
    EXPECT_NEAR(y_view().first, -0.4, 1e-9);
    EXPECT_NEAR(y_view().second, 4.4, 1e-9);
    // Once the zeros are older than ten seconds every visible value is 4.
    for (int i = 0; i < 100; ++i) sample(11 + 0.01 * i, i % 4, OdValue(4));
    manager.update_plots();
    EXPECT_NEAR(y_view().first, 3.0, 1e-9);
    EXPECT_NEAR(y_view().second, 5.0, 1e-9);
}

TEST_F(ScopeWindow, LinesTakeFortyNineRowsAfterTheFirstRefreshButSaveHoldsEveryRow) {
    panel.start_btn->click();
    manager.plot_timer->stop();
    for (int i = 0; i < 100; ++i) sample(0.001 * (i + 1), 0, OdValue(i));
    manager.update_plots();
    EXPECT_EQ(manager.line_points(0).size(), 100u);
    EXPECT_EQ(manager.line_points(3).size(), 100u);
    for (int i = 100; i < 300; ++i) sample(0.001 * (i + 1), 0, OdValue(i));
    manager.update_plots();
    EXPECT_EQ(manager.line_points(0).size(), 149u);
    EXPECT_DOUBLE_EQ(manager.line_points(0).back().y(), 299.0);
    EXPECT_DOUBLE_EQ(manager.line_points(0)[100].y(), 251.0);
    // No new rows: the views stay, the lines too.
    const auto view = x_view();
    manager.update_plots();
    EXPECT_EQ(x_view(), view);
    EXPECT_EQ(manager.line_points(0).size(), 149u);

    panel.stop_btn->click();
    const auto csv = dir.path() / "capture.csv";
    boxes.file_answers.push_back({QString::fromStdString(csv.string()), {}});
    save();
    const std::string text = read_file(csv);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 301);
    // Channels 2 to 4 were never sampled: their cells are empty.
    EXPECT_NE(text.find("\n0.001,0,,,\n"), std::string::npos);
    EXPECT_NE(text.find("\n0.3,299,,,\n"), std::string::npos);
    const auto header = text.substr(3, text.find('\n') - 3);
    const auto& lf = global_config().language_formatter();
    EXPECT_EQ(header, lf.get_text("time") + "," + lf.get_text("channel") + "1," + lf.get_text("channel") + "2," +
                          lf.get_text("channel") + "3," + lf.get_text("channel") + "4");
    ASSERT_EQ(boxes.files.size(), 1u);
    EXPECT_EQ(boxes.files[0].directory, "scope_data.csv");
    EXPECT_EQ(boxes.files[0].filter,
              QString::fromStdString(lf.get_text("csv_file") + " (*.csv);;" + lf.get_text("excel_file") + " (*.xlsx)"));
    EXPECT_EQ(boxes.messages.back().icon, QMessageBox::Information);
    EXPECT_TRUE(log->contains("data saved to " + csv.string()));
}

TEST_F(ScopeWindow, SaveCasesNoDataCancelXlsxAndOtherNames) {
    panel.save_btn->click();
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_EQ(boxes.messages[0].text.toStdString(), global_config().language_formatter().get_text("no_data_to_save"));
    EXPECT_TRUE(boxes.files.empty());

    panel.start_btn->click();
    sample(0.01, 1, OdValue(3));
    panel.stop_btn->click();
    log->clear();
    panel.save_btn->click();  // cancelled: no box, no line
    EXPECT_EQ(boxes.messages.size(), 1u);
    EXPECT_FALSE(log->contains("data save"));

    const auto xlsx = dir.path() / "capture.xlsx";
    boxes.file_answers.push_back({QString::fromStdString(xlsx.string()), {}});
    save();
    EXPECT_EQ(read_file(xlsx).substr(0, 2), "PK");
    const auto txt = dir.path() / "capture.txt";
    boxes.file_answers.push_back({QString::fromStdString(txt.string()), {}});
    save();
    EXPECT_EQ(read_file(txt).rfind("\xEF\xBB\xBF", 0), 0u);              // CSV content
    EXPECT_NE(read_file(txt).find("\n0.01,,3,,\n"), std::string::npos);  // only channel 2 was sampled

    const auto bad = dir.path() / "missing" / "capture.csv";
    boxes.file_answers.push_back({QString::fromStdString(bad.string()), {}});
    save();
    EXPECT_EQ(boxes.messages.back().icon, QMessageBox::Critical);
    EXPECT_TRUE(log->contains("data save failed: "));
}

using ScopeWindowLife = DictionaryPanelFixture;

// The inputs' hints say how each index is read, in both languages: the
// main index in hexadecimal, the subindex in decimal (hexadecimal after 0x).
TEST_F(ScopeWindowLife, IndexHintsInBothLanguages) {
    const std::map<std::string, std::pair<std::string, std::string>> expected = {
        {"zh_CN", {"主索引(十六进制, 如 0x2000)", "子索引(十进制, 如 1 或 0x01)"}},
        {"en_US", {"Main index (hex, e.g. 0x2000)", "Subindex (decimal, e.g. 1 or 0x01)"}},
    };
    panel_test::in_each_language([&](const std::string& language) {
        ScopePanel panel{hand, client, controller};
        for (std::size_t ch = 0; ch < panel.main_index_inputs.size(); ++ch) {
            EXPECT_EQ(panel.main_index_inputs[ch]->placeholderText().toStdString(), expected.at(language).first);
            EXPECT_EQ(panel.sub_index_inputs[ch]->placeholderText().toStdString(), expected.at(language).second);
        }
        panel.resize(800, 600);
        panel.show();
        QCoreApplication::processEvents();
        panel_test::save_screenshot(&panel, QString::fromStdString("scope-inputs-" + language));
    });
}

// Save returns at once: the table is written on the save worker while the
// window goes on; meanwhile Save is off, the window shows a busy cursor and
// a second Save is refused; the outcome's box comes when the write ends.
TEST_F(ScopeWindow, SaveWritesOnTheWorkerAndRefusesASecondUntilItEnds) {
    panel.resize(800, 600);
    panel.show();
    panel.start_btn->click();
    manager.plot_timer->stop();
    constexpr int kRows = 100000;
    for (int i = 0; i < kRows; ++i) sample(0.001 * (i + 1), i % 2, OdValue(i % 1000));
    manager.update_plots();
    panel.stop_btn->click();
    QCoreApplication::processEvents();  // the chart laid out for the screenshot
    const auto xlsx = dir.path() / "long.xlsx";
    boxes.file_answers.push_back({QString::fromStdString(xlsx.string()), {}});
    boxes.file_answers.push_back({QString::fromStdString((dir.path() / "second.csv").string()), {}});
    panel.save_btn->click();
    // No event has been handled since the click, so the write's end cannot
    // have been reported yet.
    EXPECT_TRUE(panel.handler->saving());
    EXPECT_FALSE(panel.save_btn->isEnabled());
    EXPECT_EQ(panel.cursor().shape(), Qt::BusyCursor);
    EXPECT_TRUE(boxes.messages.empty());
    panel_test::save_screenshot(&panel, "scope-saving");
    emit panel.save_data_triggered();  // a second Save
    EXPECT_EQ(boxes.files.size(), 1u) << "no second file asked for";
    EXPECT_TRUE(log->contains("data save refused: the previous save is still being written"));

    ASSERT_TRUE(panel_test::wait_until([&] { return !panel.handler->saving(); }, 60000));
    EXPECT_TRUE(panel.save_btn->isEnabled());
    EXPECT_EQ(panel.cursor().shape(), Qt::ArrowCursor);
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_EQ(boxes.messages[0].icon, QMessageBox::Information);
    EXPECT_TRUE(boxes.messages[0].text.endsWith(": " + QString::fromStdString(xlsx.string())));
    EXPECT_TRUE(log->contains("data saved to " + xlsx.string()));
    const std::string sheet = unzip_member(xlsx, "xl/worksheets/sheet1.xml");
    EXPECT_NE(sheet.find(fmt::format("<row r=\"{}\"", kRows + 1)), std::string::npos);
    // Save is taken again.
    save();
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "second.csv"));
}

// The window goes while a save is being written: the write is stopped and
// its thread joined; nothing partial is left and no box comes.
TEST_F(ScopeWindowLife, DestroyedDuringASaveStopsAndJoinsTheWrite) {
    hmi_test::TempDir dir;
    const auto xlsx = dir.path() / "gone.xlsx";
    {
        ScopePanel panel{hand, client, controller};
        panel.manager->store->start();
        for (int i = 0; i < 200000; ++i) panel.manager->update_plot(i % 4, OdValue(i));
        boxes.file_answers.push_back({QString::fromStdString(xlsx.string()), {}});
        panel.save_btn->click();
        EXPECT_TRUE(panel.handler->saving());
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(boxes.messages.empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "gone.xlsx.part"));
    // Either the write was stopped (no file) or it had ended whole.
    if (std::filesystem::exists(xlsx)) {
        EXPECT_EQ(read_file(xlsx).substr(0, 2), "PK");
    }
}

TEST_F(ScopeWindow, HoverReadsTheStoppedCapture) {
    panel.resize(800, 600);
    panel.show();
    EXPECT_FALSE(manager.hover_connected());
    EXPECT_EQ(panel.hover_box(), nullptr);
    panel.start_btn->click();
    manager.plot_timer->stop();
    for (int i = 1; i <= 100; ++i) sample(0.01 * i, 0, OdValue(i));
    manager.update_plots();
    manager.on_pointer_moved({0.5, 0}, true);  // running: ignored
    panel.stop_btn->click();
    ASSERT_TRUE(manager.hover_connected());
    ASSERT_NE(panel.hover_box(), nullptr);
    emit panel.chart_view->pointer_moved(QPointF(0.504, 10), true);
    EXPECT_TRUE(panel.hover_box()->isVisible());
    EXPECT_EQ(panel.hover_box()->text(), "X: 0.504s\nCh1: 50.000\nCh2: 0.000\nCh3: 0.000\nCh4: 0.000");
    QCoreApplication::processEvents();
    panel_test::save_screenshot(&panel, "scope-hover");
    // Far from every point (more than 5 % of the view's span): hidden.
    emit panel.chart_view->pointer_moved(QPointF(5.0, 10), true);
    EXPECT_FALSE(panel.hover_box()->isVisible());
    // Start switches it off.
    panel.start_btn->click();
    EXPECT_FALSE(manager.hover_connected());
    panel.stop_btn->click();
}

TEST_F(ScopeWindow, WheelZoomKeepsThePointUnderThePointer) {
    panel.set_view(panel.axis_x, 0, 10);
    panel.set_view(panel.axis_y, -1, 1);
    manager.zoom({2.0, 0.0}, 120);
    EXPECT_NEAR(panel.axis_x->min(), 0.2, 1e-9);
    EXPECT_NEAR(panel.axis_x->max(), 9.2, 1e-9);
    EXPECT_NEAR(panel.axis_y->min(), -0.9, 1e-9);
    EXPECT_NEAR(panel.axis_y->max(), 0.9, 1e-9);
    manager.zoom({2.0, 0.0}, -120);
    EXPECT_NEAR(panel.axis_x->min(), 0.0, 1e-9);
    EXPECT_NEAR(panel.axis_x->max(), 10.0, 1e-9);
    manager.zoom({2.0, 0.0}, 0);
    EXPECT_NEAR(panel.axis_x->max(), 10.0, 1e-9);
}

TEST_F(ScopeWindow, ClosingDuringACaptureKeepsItAndShowingResumesTheRefresh) {
    panel.show();
    panel.start_btn->click();
    sample(0.01, 0, OdValue(1));
    panel.close();
    EXPECT_TRUE(manager.read_timer->isActive());
    EXPECT_FALSE(manager.plot_timer->isActive());
    EXPECT_TRUE(global_config().Scope_start());
    EXPECT_EQ(manager.store->size(), 1u);
    sample(0.02, 0, OdValue(2));
    panel.show();
    EXPECT_TRUE(manager.plot_timer->isActive());
    ASSERT_TRUE(panel_test::wait_until([&] { return manager.line_points(0).size() == 2; }));
    panel.stop_btn->click();
    EXPECT_EQ(manager.store->size(), 2u);
}

TEST_F(ScopeWindow, ClearDuringACaptureRefillsFromTheStore) {
    panel.start_btn->click();
    manager.plot_timer->stop();
    for (int i = 1; i <= 10; ++i) sample(0.01 * i, 0, OdValue(i));
    manager.update_plots();
    panel.clear_btn->click();
    EXPECT_TRUE(manager.line_points(0).empty());
    EXPECT_EQ(x_view(), (std::pair{0.0, 10.0}));
    EXPECT_TRUE(manager.read_timer->isActive());
    for (int i = 11; i <= 200; ++i) sample(0.01 * i, 0, OdValue(i));
    manager.update_plots();
    EXPECT_EQ(manager.line_points(0).size(), 190u);  // every row since the Clear
    panel.stop_btn->click();
    EXPECT_EQ(manager.store->size(), 190u);
}

TEST_F(ScopeWindow, ShowsALongCaptureWithBoundedLines) {
    panel.resize(800, 600);
    panel.show();
    panel.start_btn->click();
    manager.plot_timer->stop();
    // Two channels for 30 s at one row per millisecond each, refreshed every
    // 0.3 s: each refresh thins the whole view again, so more of them only
    // make the test slow (minutes under a sanitizer on a busy machine).
    int k = 0;
    for (int refresh = 0; refresh < 100; ++refresh) {
        for (int i = 0; i < 300; ++i, ++k) {
            const double t = 0.001 * k;
            sample(t, 0, OdValue(1000.0 * std::sin(t)));
            sample(t + 0.0005, 1, OdValue(static_cast<int>(500 * std::cos(3 * t))));
        }
        manager.update_plots();
    }
    EXPECT_LE(manager.line_points(0).size(), ScopePanelManagers::kMaxLinePoints);
    EXPECT_LE(panel.lines[0]->count(), ScopePanelManagers::kMaxDrawnPoints + 2);
    EXPECT_EQ(manager.store->size(), 60000u);
    panel_test::save_screenshot(&panel, "scope-capture");
    panel.stop_btn->click();
}

}  // namespace

namespace {

TEST_F(ScopeWindow, LargeValuesKeepReadableTicks) {
    panel.resize(800, 600);
    panel.show();
    panel.start_btn->click();
    manager.plot_timer->stop();
    for (int i = 0; i < 2000; ++i) sample(0.002 * i, 0, OdValue(1000000 + 10 * i));
    manager.update_plots();
    QCoreApplication::processEvents();
    EXPECT_EQ(panel.axis_y->tickInterval(), 200000);  // lines 2-4 lie on 0
    EXPECT_TRUE(qobject_cast<QCategoryAxis*>(panel.axis_y)->categoriesLabels().contains("1000000"));
    panel_test::save_screenshot(&panel, "scope-large-values");
    panel.stop_btn->click();
}

// Tick labels are the round values themselves: no rounding error of a step
// added up ("-5.55112e-17" for the zero), and as many digits as the step
// needs beside large values.
TEST_F(ScopeWindow, TickLabelsAreTheRoundValues) {
    auto* y = qobject_cast<QCategoryAxis*>(panel.axis_y);
    ASSERT_NE(y, nullptr);
    const QStringList empty_plot = {"-1", "-0.8", "-0.6", "-0.4", "-0.2", "0", "0.2", "0.4", "0.6", "0.8", "1"};
    EXPECT_EQ(y->categoriesLabels(), empty_plot);
    panel.set_view(panel.axis_y, -0.3, 0.3);
    EXPECT_TRUE(y->categoriesLabels().contains("0"));
    for (const QString& label : y->categoriesLabels()) EXPECT_FALSE(label.contains('e')) << label.toStdString();
    panel.set_view(panel.axis_y, 1073741800, 1073741850);
    EXPECT_EQ(y->categoriesLabels().first(), "1073741800");
    EXPECT_EQ(y->categoriesLabels().size(), 6);  // a step of 10
}

}  // namespace
