// End to end: the main window against a real kelohub and the simulated
// hand. The top panel lists the hand's port, connects, fills its status
// labels, reads the serial number, switches every joint to the RT_FCL mode
// (the hand sees the writes) and disconnects; a hand that falls silent is
// disconnected by the heartbeat check with its box; a serial-number write
// whose window is closed goes on, and the top panel shows the hand's new
// number; a hub that dies is told by one box over a window that shows
// nothing as live, and the HMI ends. A command pressed before connecting
// says so and leaves the next connect working; the window shows connected
// only to the device it names; an unplugged hand leaves no stale state and
// no text is a raw language key.
#include <signal.h>

#include <QElapsedTimer>
#include <QMessageBox>
#include <QPainter>
#include <QRegularExpression>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "commands_e2e_session.h"
#include "main/startup.h"
#include "panels/common/hand/hand_liveness.h"
#include "panels/sn/sn_panel_handlers.h"
#include "panels/sn/sn_panel_ui.h"

namespace top_test {
namespace {

using namespace std::chrono_literals;

QString top_e2e_text(const char* key) {
    return QString::fromStdString(global_config().language_formatter().get_text(key));
}

constexpr std::uint32_t word(int major, int minor, int patch, char letter) {
    return static_cast<std::uint32_t>(major) | static_cast<std::uint32_t>(minor) << 8 |
           static_cast<std::uint32_t>(patch) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(letter)) << 24;
}

const std::string kSerial = "KELO01.250101.007";

struct TopPanelE2E : CommandsSession {
    panel_test::ScriptedDialogs& boxes = dialogs;

    void SetUp() override {
        CommandsSession::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // A main board that reports a system version (and so a serial number).
        hand->model().set_main_firmware(word(3, 1, 0, 'D'));
        hand->model().set_system_version(word(1, 1, 0, 0));
        hand->model().set_serial_number(kSerial);
    }

    // The silent-hand test runs the heartbeat check on the real clock.
    void show_window() override {
        CommandsSession::show_window();
        top->handler->disconnect_pause = 200ms;
    }

    // Builds the main window again (after a language change).
    void rebuild_window() {
        window->close();
        window.reset();
        hmi_test::restore_process_logger(logger_before);
        window = hmi_test::build_window_app(client, config);
        show_window();
    }

    // The window at the widths the main window takes on a 1920 and a 1600
    // pixel wide screen: "<name>" and "<name>-1360".
    void screenshots(const QString& name) {
        at_screen_widths(name, [&](const QString& shot, const std::string& where) { save_and_check_row(shot, where); });
    }

    // The verification checks the cache every 10 ms and gives up after 100
    // checks, about a second, which a loaded machine's round trip through
    // the hub can take by itself. Here a check runs only once one of the
    // entries it verifies has had a new reply since the last check, so its
    // checks count sweep answers that came back, not time. GUI thread (the
    // manager's timer).
    void pace_checks_by_the_sweep() {
        top->handler->callback_manager->set_check_gate(
            [this, last = std::uint64_t{0}](const UniversalCallbackManager::OperationId&,
                                            const UniversalCallbackManager::OperationRecord& op) mutable {
                std::uint64_t replies = 0;
                for (const auto& entry : op.reply_baseline) {
                    window->od->visit(std::string_view(entry.first), [&](OdEntry& e) { replies += e.reply_count; });
                }
                if (replies == last) return false;
                last = replies;
                return true;
            });
    }

    // The text of one finger-frame widget ("F1J1", "status_1").
    QString frame_text(const char* joint, const char* suffix) const {
        auto* label = window->fingers_panel->control<QLabel>(FingerPanel::control_key(joint, suffix));
        return label ? label->text() : QString();
    }

    // A connection's first heartbeat check passes with every datagram
    // counted fresh (show_window), at whatever time after the connect it
    // comes: the tests that only need it passed have it come at once rather
    // than 3 s on. GUI thread.
    void first_heart_beat_check_at_once() { top->manager->heart_beat_first_check_sec = 0.1; }

    // One joint connected (a light sweep), the connection made and its first
    // heartbeat check passed with every datagram counted fresh (a loaded
    // machine's first answers may come late); then the heartbeat and the
    // frames go by the real clock.
    void connect_and_watch_on_the_real_clock() {
        hand->model().set_connection_bitmap(0x1);
        choose_hand_port();
        first_heart_beat_check_at_once();
        click_connect();
        ASSERT_TRUE(top->handler->connected());
        ASSERT_TRUE(panel_test::wait_until([&] { return frame_text("F1J1", "status_1") == "READY"; }, 60000))
            << frame_text("F1J1", "status_1").toStdString();
        ASSERT_TRUE(panel_test::wait_until([&] { return top->manager->heart_beat_timer->interval() == 1000; }, 10000));
        top->manager->now_seconds = &SocketClient::steady_seconds;
        window->fingers_panel->manager()->answers_live = [c = client] { return hand_answers_live(*c); };
    }

    std::size_t mode_nine_writes() const {
        std::size_t n = 0;
        for (const auto& r : hand->sdo_requests()) {
            const auto& q = r.request;
            if (q.size() == 7 && q[0] == 0x60 && q[3] == 1 && q[6] == 9 && (q[2] & 0xFF) == 0x02) ++n;
        }
        return n;
    }
};

TEST_F(TopPanelE2E, ConnectShowsTheHandsStateAndSerialNumber) {
    // One joint reports itself connected: the sweep then asks 64 entries per
    // pass, which the hub and the simulated hand serve also on a busy machine
    // (the whole hand's 993 per 20 ms overflow the hub's queue; the benchmark
    // measures that).
    hand->model().set_connection_bitmap(0x1);
    choose_hand_port();
    click_connect();
    ASSERT_TRUE(top->handler->connected());
    EXPECT_TRUE(top->handler->bind_confirmed);
    EXPECT_TRUE(panel_test::wait_until([&] { return panel_lines("connection established") == 1; }));

    // Status labels fill from the sweep's answers.
    ASSERT_TRUE(panel_test::wait_until(
        [&] {
            const QString t = top->visible_status_label->text();
            return !t.contains("R/L") && t.contains("1.1.0");
        },
        30000))
        << top->visible_status_label->text().toStdString();
    ASSERT_TRUE(panel_test::wait_until([&] { return top->firmware_info_label->text().startsWith("3.1.0-D"); }, 5000));
    ASSERT_TRUE(panel_test::wait_until(
        [&] { return top->sn_label->text() == QString::fromStdString("SN: " + kSerial); }, 60000))
        << top->sn_label->text().toStdString();
    screenshots("top-connected");

    click_connect();
    EXPECT_FALSE(top->handler->connected());
    EXPECT_EQ(top->sn_label->text(), "SN: --");
    EXPECT_EQ(top->connect_btn->text(), top_e2e_text("connect"));
}

TEST_F(TopPanelE2E, EveryJointOnNewFirmwareIsSwitchedToRtFclAndVerified) {
    choose_hand_port();
    click_connect();
    ASSERT_TRUE(top->handler->connected());
    pace_checks_by_the_sweep();
    // Every joint reports 6.4.0-L: the hand sees the 20 mode writes and the
    // verification ends with every joint in mode 9. The whole hand's sweep offers the hub far
    // more requests than the link carries, so on a busy machine every joint's
    // firmware word takes a while to come through.
    ASSERT_TRUE(panel_test::wait_until([&] { return top->manager->should_use_rt_pos_fcl; }, 60000));
    ASSERT_TRUE(panel_test::wait_until([&] { return mode_nine_writes() >= 20; }, 30000));
    ASSERT_TRUE(panel_test::wait_until([&] { return top->handler->callback_manager->running_count() == 0; }, 60000));
    EXPECT_EQ(panel_lines("operation failure"), 0);
    for (int f = 1; f <= 5; ++f) {
        for (int j = 1; j <= 4; ++j) {
            const int index = 0x2000 + (f - 1) * 0x800 + (j - 1) * 0x100 + 0x02;
            const auto e = hand->get(static_cast<std::uint16_t>(index), 1);
            ASSERT_TRUE(e.has_value());
            EXPECT_EQ(e->value, 9u) << "F" << f << "J" << j;
        }
    }
}

TEST_F(TopPanelE2E, DisconnectAndConnectAgain) {
    // In Chinese this time: the texts the row's widths were made for.
    global_config().language_formatter().set_language("zh_CN");
    rebuild_window();
    hand->model().set_connection_bitmap(0x1);
    choose_hand_port();
    click_connect();
    ASSERT_TRUE(panel_test::wait_until([&] { return top->sn_label->text() != "SN: --"; }, 60000));
    click_connect();
    ASSERT_FALSE(top->handler->connected());
    click_connect();
    ASSERT_TRUE(top->handler->connected());
    EXPECT_TRUE(panel_test::wait_until([&] { return panel_lines("connection established") == 2; }));
    ASSERT_TRUE(panel_test::wait_until(
        [&] { return top->sn_label->text() == QString::fromStdString("SN: " + kSerial); }, 60000));
    ASSERT_TRUE(panel_test::wait_until([&] { return top->visible_status_label->text().contains("1.1.0"); }, 30000));
    screenshots("top-connected-zh");
    global_config().language_formatter().set_language("en_US");
}

TEST_F(TopPanelE2E, SilentHandIsDisconnectedByTheHeartbeatCheck) {
    choose_hand_port();
    simhand::Fault_Plan silence;
    silence.fault = simhand::Fault::SILENCE;
    hand->set_fault(silence);
    top->manager->now_seconds = &SocketClient::steady_seconds;
    click_connect();
    ASSERT_TRUE(top->handler->connected());
    // Three seconds after the connect the check finds no datagram younger than a second.
    ASSERT_TRUE(panel_test::wait_until([&] { return !boxes.messages.empty(); }, 10000));
    EXPECT_EQ(boxes.messages[0].icon, QMessageBox::Critical);
    EXPECT_EQ(boxes.messages[0].title, top_e2e_text("heart_beat_error"));
    EXPECT_EQ(boxes.messages[0].text, top_e2e_text("heart_beat_error_info"));
    EXPECT_FALSE(top->handler->connected());
    EXPECT_EQ(top->connect_btn->text(), top_e2e_text("connect"));
    hand->clear_fault();
}

// A hand that stops answering after the first check (a pulled cable, a hung
// board): within a second its frames show nothing live while the panel is
// still connected, and once the silence passes the watch's limit the
// heartbeat watch disconnects with the same box as the first check.
//
// The frames' pass (every 100 ms) and the watch (every second) run on the
// GUI thread, which a loaded machine can hold up for seconds: both passes
// then come due in one go and the watch may run first. So the watch's
// limit is held out of reach while the frames are checked, and put back
// afterwards; the silence it then reports is checked against the limit.
TEST_F(TopPanelE2E, AHandThatFallsSilentLaterLooksDisconnectedAndIsDisconnected) {
    ASSERT_NO_FATAL_FAILURE(connect_and_watch_on_the_real_clock());
    const double watch_limit = top->manager->heart_beat_watch_sec;
    top->manager->heart_beat_watch_sec = 1e6;
    ASSERT_TRUE(panel_test::wait_until([&] { return !top->visible_status_label->text().endsWith(" time"); }, 30000));
    simhand::Fault_Plan silence;
    silence.fault = simhand::Fault::SILENCE;
    hand->set_fault(silence);
    ASSERT_TRUE(panel_test::wait_until([&] { return frame_text("F1J1", "status_1") == "DISCONN"; }, 5000));
    EXPECT_TRUE(top->handler->connected()) << "the frames go first, the watch later";
    EXPECT_TRUE(top->manager->heart_beat_timer->isActive()) << "the watch goes on";
    EXPECT_EQ(frame_text("F1J1", "status_2"), "--");
    auto* slider = window->fingers_panel->control<QSlider>(FingerPanel::control_key("F1J1", "slider"));
    ASSERT_NE(slider, nullptr);
    EXPECT_TRUE(panel_test::wait_until([&] { return !slider->isEnabled(); }, 5000)) << "greyed by the slider pass";
    // The running time has its own pass (every 10 ms).
    EXPECT_TRUE(panel_test::wait_until([&] { return top->visible_status_label->text().endsWith(" time"); }, 5000))
        << top->visible_status_label->text().toStdString();
    EXPECT_TRUE(top->handler->connected());
    EXPECT_TRUE(boxes.messages.empty());
    panel_test::save_screenshot(window.get(), "top-hand-silent");

    top->manager->heart_beat_watch_sec = watch_limit;
    ASSERT_TRUE(panel_test::wait_until([&] { return !boxes.messages.empty(); }, 10000));
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_EQ(boxes.messages[0].icon, QMessageBox::Critical);
    EXPECT_EQ(boxes.messages[0].title, top_e2e_text("heart_beat_error"));
    EXPECT_FALSE(top->handler->connected());
    EXPECT_EQ(top->connect_btn->text(), top_e2e_text("connect"));
    EXPECT_EQ(frame_text("F1J1", "status_1"), "DISCONN");
    // The watch let the silence run past its limit, no further.
    const QRegularExpression lost("heart beat lost: no datagram from the hub for ([0-9.]+) s");
    QRegularExpressionMatch seen;
    ASSERT_TRUE(panel_test::wait_until(
        [&] {
            seen = lost.match(window->log_panel->get_operation_content() + "\n" +
                              window->log_panel->get_realtime_content());
            return seen.hasMatch();
        },
        5000));
    EXPECT_GE(seen.captured(1).toDouble(), watch_limit) << seen.captured(0).toStdString();
    // Nothing is left to show a second box: the watch has stopped and no
    // port is bound.
    EXPECT_FALSE(top->manager->heart_beat_timer->isActive());
    EXPECT_FALSE(client->device_port().has_value());
    // Answering again changes nothing until the user connects.
    hand->clear_fault();
    window->fingers_panel->manager()->update_all_status();
    EXPECT_EQ(frame_text("F1J1", "status_1"), "DISCONN");
}

// The user disconnects a hand that still answers: at once nothing the sweep
// no longer refreshes looks live (no READY, no reading, no running time),
// and it stays so while the passes go on over the cached values.
TEST_F(TopPanelE2E, ADisconnectedHandsLastValuesDoNotLookLive) {
    ASSERT_NO_FATAL_FAILURE(connect_and_watch_on_the_real_clock());
    ASSERT_TRUE(panel_test::wait_until([&] { return !top->visible_status_label->text().endsWith(" time"); }, 30000));
    ASSERT_NE(frame_text("F1J1", "status_2"), "--");
    click_connect();
    ASSERT_FALSE(top->handler->connected());
    EXPECT_EQ(frame_text("F1J1", "status_1"), "DISCONN");
    EXPECT_EQ(frame_text("F1J1", "status_2"), "--");
    auto* slider = window->fingers_panel->control<QSlider>(FingerPanel::control_key("F1J1", "slider"));
    ASSERT_NE(slider, nullptr);
    EXPECT_FALSE(slider->isEnabled()) << "the last position is not the joint's";
    EXPECT_TRUE(panel_test::wait_until([&] { return top->visible_status_label->text().endsWith(" time"); }, 5000))
        << top->visible_status_label->text().toStdString();
    // The passes go on with the last values still in the cache.
    window->fingers_panel->manager()->update_all_status();
    top->manager->update_spinal_status();
    EXPECT_EQ(frame_text("F1J1", "status_1"), "DISCONN");
    EXPECT_TRUE(top->visible_status_label->text().endsWith(" time"));
    EXPECT_TRUE(boxes.messages.empty());
    panel_test::save_screenshot(window.get(), "top-hand-disconnected");
}

// The hand's process ends (its port goes with it): one "port lost" box,
// and the panel disconnected with its frames in the disconnected look.
TEST_F(TopPanelE2E, AHandWhosePortGoesIsDisconnectedWithOneBox) {
    ASSERT_NO_FATAL_FAILURE(connect_and_watch_on_the_real_clock());
    hand->stop();
    ASSERT_TRUE(panel_test::wait_until([&] { return !boxes.messages.empty(); }, 15000));
    EXPECT_FALSE(top->handler->connected());
    EXPECT_EQ(frame_text("F1J1", "status_1"), "DISCONN");
    // Whichever saw it first (the port list or the heartbeat), the other
    // adds no box of its own: the watch has stopped, no port is bound.
    EXPECT_FALSE(top->manager->heart_beat_timer->isActive());
    EXPECT_FALSE(client->device_port().has_value());
    top->manager->update_port_list();
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_TRUE(boxes.messages[0].title == top_e2e_text("port_error") ||
                boxes.messages[0].title == top_e2e_text("heart_beat_error"))
        << boxes.messages[0].title.toStdString();
}

// The top panel's tests that run in each language (the window is built in it).
struct TopPanelInEachLanguageE2E : TopPanelE2E, ::testing::WithParamInterface<const char*> {
    const char* start_language() const override { return GetParam(); }
    QString shot_name(const char* what) const {
        return QString::fromLatin1(what) + (std::string(GetParam()) == "zh_CN" ? "-zh" : "-en");
    }
};

std::string language_name(const ::testing::TestParamInfo<const char*>& info) {
    return std::string(info.param) == "zh_CN" ? "Chinese" : "English";
}

// The serial-number window closed during the second after the FLASH
// trigger: the write goes on (reconnect, verification), the top panel's
// readout shows the number the hand holds now, and the window opened again
// shows the whole sequence with its outcome and its buttons back.
struct SnWindowClosedE2E : TopPanelInEachLanguageE2E {};

TEST_P(SnWindowClosedE2E, ClosingTheWindowDuringAWriteLetsItFinishAndTheReadoutShowsTheNewNumber) {
    hand->model().set_connection_bitmap(0x1);
    ASSERT_NO_FATAL_FAILURE(connect_hand());
    ASSERT_TRUE(panel_test::wait_until(
        [&] { return top->sn_label->text() == QString::fromStdString("SN: " + kSerial); }, 60000))
        << top->sn_label->text().toStdString();
    top->handler->on_sn_panel_triggered();
    auto* window_sn = dynamic_cast<SNPanelUI*>(top->handler->sn_panel);
    auto* sequences = dynamic_cast<SNPanelHandlers*>(top->handler->sn_panel_handler.get());
    ASSERT_TRUE(window_sn && sequences);
    const auto sn_log = [&] { return window_sn->log_text->toPlainText(); };
    // Opening it with the hand connected reads the number.
    ASSERT_TRUE(panel_test::wait_until([&] { return !sequences->read_in_progress(); }, 30000));
    ASSERT_TRUE(sn_log().contains(QString::fromStdString("Current SN: " + kSerial))) << sn_log().toStdString();

    const std::string fresh = "MRVDKP.250926.042";
    window_sn->sn_input->setText(QString::fromStdString(fresh));
    window_sn->write_btn->click();
    ASSERT_TRUE(panel_test::wait_until([&] { return sn_log().contains("FLASH write triggered, waiting 1s"); }, 10000))
        << sn_log().toStdString();
    window_sn->close();
    EXPECT_FALSE(window_sn->isVisible());
    EXPECT_TRUE(sequences->write_in_progress());

    // The reconnect waits for the hub's lists again: seconds on a loaded machine.
    ASSERT_TRUE(panel_test::wait_until([&] { return !sequences->write_in_progress(); }, 90000));
    EXPECT_TRUE(sn_log().contains("Auto disconnecting...")) << sn_log().toStdString();
    EXPECT_TRUE(sn_log().contains(QString::fromStdString("SN verified successfully: " + fresh)));
    EXPECT_TRUE(sn_log().contains("=== SN write completed successfully ==="));
    EXPECT_TRUE(top->handler->connected());
    // What the hand holds, and what the top panel's readout read back from it
    // after the reconnect.
    const auto parts = SNPanelHandlers::sn_to_parts(fresh);
    ASSERT_TRUE(parts);
    for (int k = 1; k <= 6; ++k) {
        const auto stored = hand->get(0x5202, static_cast<std::uint8_t>(k));
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->value, (*parts)[static_cast<std::size_t>(k - 1)]) << "part " << k;
    }
    ASSERT_TRUE(panel_test::wait_until([&] { return top->manager->sn_read_attempted; }, 60000));
    EXPECT_EQ(top->sn_label->text(), QString::fromStdString("SN: " + fresh));
    EXPECT_EQ(top->manager->device_sn, fresh);
    screenshots(shot_name("top-sn-write-window-closed"));

    // Opened again: the buttons are back, the log tells the sequence to its
    // end, and the read it starts shows the hand's number.
    top->handler->on_sn_panel_triggered();
    ASSERT_TRUE(panel_test::wait_until([&] { return !sequences->read_in_progress(); }, 30000));
    EXPECT_TRUE(window_sn->write_btn->isEnabled());
    EXPECT_TRUE(window_sn->read_btn->isEnabled());
    EXPECT_TRUE(sn_log().contains("SN panel closed: the SN write goes on until it is verified"));
    EXPECT_TRUE(sn_log().contains(QString::fromStdString("Current SN: " + fresh))) << sn_log().toStdString();
    EXPECT_EQ(window_sn->sn_label->text(), QString::fromStdString(fresh));
    QCoreApplication::processEvents();
    panel_test::save_screenshot(window_sn, shot_name("sn-write-window-closed"));
}

INSTANTIATE_TEST_SUITE_P(Languages, SnWindowClosedE2E, ::testing::Values("zh_CN", "en_US"), language_name);

// What the operator meets around a connection, in each start language: a
// command pressed before connecting, the device name under a connection,
// and a hand unplugged while connected.
struct ConnectionLooksE2E : TopPanelInEachLanguageE2E {
    std::string joined(const std::vector<std::string>& lines) const {
        std::string out;
        for (const auto& l : lines) out += "\n  " + l;
        return out;
    }
};

// Glove pose pressed while not connected says so at once and changes
// nothing; the next Connect establishes the connection at its first press,
// and its first heartbeat check passes.
TEST_P(ConnectionLooksE2E, GlovePoseWhileDisconnectedThenConnectIsConnectedAtTheFirstPress) {
    ASSERT_NO_FATAL_FAILURE(choose_hand_port());
    QElapsedTimer answered;
    answered.start();
    top->glove_btn->click();
    EXPECT_LT(answered.elapsed(), 1000) << "the box comes at once";
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_EQ(boxes.messages[0].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes.messages[0].text, top_e2e_text("not_connected"));
    EXPECT_TRUE(hand->sdo_requests().empty()) << "nothing reached the hand";
    EXPECT_EQ(hub->command("lsbind").find(hand->slave_path()), std::string::npos) << "nothing was bound";

    first_heart_beat_check_at_once();
    click_connect();
    ASSERT_TRUE(top->handler->connected());
    EXPECT_TRUE(top->handler->bind_confirmed);
    EXPECT_EQ(top->connect_btn->text(), top_e2e_text("disconnect"));
    ASSERT_TRUE(panel_test::wait_until([&] { return top->manager->heart_beat_timer->interval() == 1000; }, 10000))
        << "the first heartbeat check passes";
    EXPECT_TRUE(top->handler->connected());
    EXPECT_EQ(boxes.messages.size(), 1u) << boxes.messages.back().text.toStdString();
    EXPECT_EQ(panel_lines("connection not established"), 0);
}

// The device name cannot change under a connection; the window names the
// device and port it talks to, and a name changed while disconnected is the
// device the next connection binds and talks to.
TEST_P(ConnectionLooksE2E, TheWindowShowsConnectedOnlyToTheDeviceItNames) {
    const std::string port = hand->slave_path();
    const std::string first = client->device_name();
    ASSERT_NO_FATAL_FAILURE(connect_hand());
    EXPECT_EQ(top->connect_btn->toolTip(),
              top_e2e_text("connected_to") + ": " + QString::fromStdString(first + " @ " + port));

    top->device_name_input->setText("other");
    emit top->device_name_input->returnPressed();
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_EQ(boxes.messages[0].text,
              top_e2e_text("device_name_while_connected") + ": '" + QString::fromStdString(first) + "'");
    EXPECT_EQ(top->device_name_input->text(), QString::fromStdString(first));
    EXPECT_EQ(client->device_name(), first);

    // Disconnect and connect: the same device, established, live.
    click_connect();
    ASSERT_FALSE(top->handler->connected());
    EXPECT_TRUE(top->connect_btn->toolTip().isEmpty());
    click_connect();
    ASSERT_TRUE(top->handler->connected());
    EXPECT_TRUE(top->handler->bind_confirmed);
    EXPECT_EQ(panel_lines("connection not established"), 0);
    EXPECT_TRUE(panel_test::wait_until(
        [&] {
            return panel_lines(
                       QString::fromStdString("connection established: device " + first + " on port " + port)) == 2;
        },
        5000));

    // A new name while disconnected: the next connect binds it and the
    // window names it; the hub holds that device on the hand's port only.
    click_connect();
    ASSERT_FALSE(top->handler->connected());
    top->device_name_input->setText("other");
    emit top->device_name_input->returnPressed();
    ASSERT_EQ(client->device_name(), "other");
    ASSERT_EQ(boxes.messages.size(), 2u);
    EXPECT_EQ(boxes.messages[1].icon, QMessageBox::Information);
    click_connect();
    ASSERT_TRUE(top->handler->connected());
    EXPECT_EQ(top->connect_btn->toolTip(),
              top_e2e_text("connected_to") + ": " + QString::fromStdString("other @ " + port));
    const std::string binds = hub->command("lsbind");
    EXPECT_NE(binds.find("other"), std::string::npos) << binds;
    EXPECT_EQ(binds.find(first), std::string::npos) << binds;
    EXPECT_TRUE(panel_test::wait_until([&] { return !top->visible_status_label->text().contains("R/L"); }, 30000))
        << "the values come through the new device: " << top->visible_status_label->text().toStdString();
    EXPECT_EQ(boxes.messages.size(), 2u) << boxes.messages.back().text.toStdString();
}

// The hand unplugged while connected: once the window has said so, nothing
// of the lost hand is shown as its state (its firmware, its serial number),
// and no text in the main window is a language key shown as it is, in the
// user view in the start language and in the engineering view (which is
// entered in Chinese).
TEST_P(ConnectionLooksE2E, AnUnpluggedHandLeavesNoStaleStateAndNoRawKey) {
    hand->model().set_main_firmware(word(3, 2, 0, 'A'));
    ASSERT_NO_FATAL_FAILURE(connect_and_watch_on_the_real_clock());
    ASSERT_TRUE(panel_test::wait_until([&] { return top->firmware_info_label->text().startsWith("3.2.0-A"); }, 30000))
        << top->firmware_info_label->text().toStdString();
    const auto live = panel_test::shown_texts(window.get());
    EXPECT_TRUE(panel_test::raw_keys_in(live).empty()) << joined(panel_test::raw_keys_in(live));

    hand->stop();
    ASSERT_TRUE(panel_test::wait_until([&] { return !boxes.messages.empty(); }, 15000));
    ASSERT_FALSE(top->handler->connected());
    // The passes that go on while disconnected have had their turn.
    ASSERT_TRUE(
        panel_test::wait_until([&] { return top->firmware_info_label->text() == top_e2e_text("firmware_info"); }, 5000))
        << top->firmware_info_label->text().toStdString();
    for (const bool engineering : {false, true}) {
        SCOPED_TRACE(engineering ? "engineering view" : "user view");
        if (engineering) {
            for (int i = 0; i < 3; ++i) top->invisible_btn->click();
            ASSERT_TRUE(top->handler->visible_panel);
        }
        QCoreApplication::processEvents();
        const auto texts = panel_test::shown_texts(window.get());
        EXPECT_TRUE(panel_test::texts_holding(texts, "3.2.0-A").empty())
            << joined(panel_test::texts_holding(texts, "3.2.0-A"));
        EXPECT_TRUE(panel_test::texts_holding(texts, QString::fromStdString(kSerial)).empty())
            << joined(panel_test::texts_holding(texts, QString::fromStdString(kSerial)));
        EXPECT_TRUE(panel_test::raw_keys_in(texts).empty()) << joined(panel_test::raw_keys_in(texts));
        panel_test::save_screenshot(
            window.get(), engineering ? QStringLiteral("top-unplugged-engineering") : shot_name("top-unplugged"));
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, ConnectionLooksE2E, ::testing::Values("zh_CN", "en_US"), language_name);

// The hub dies while the hand is connected (its process killed). The loss is
// told once, by the "Connection Lost" box; behind it the window shows
// nothing as live (frames disconnected, the serial number and status texts
// unknown, the button offering to connect) while the box is up and the
// panel's passes go on; once the box is answered the process ends with
// status 1.
//
// The end is the process's own, so the scenario runs in a death test's
// child: the child writes what it saw while the box was up into a report,
// which the test then checks, one line "key=value" each.
constexpr const char* kHubLostReportVariable = "KELO_TEST_HUB_LOST_REPORT";

// Records every box; the first one runs `while_first_box_is_up`, which lets
// the event loop run as the box's own loop does (timers and passes go on).
struct BoxWatcher : panel_test::ScriptedDialogs {
    std::function<void(const MessageRequest&)> while_first_box_is_up;
    QMessageBox::StandardButton message(const MessageRequest& r) override {
        const bool first = messages.empty();
        const auto answer = ScriptedDialogs::message(r);
        if (first && while_first_box_is_up) while_first_box_is_up(r);
        return answer;
    }
};

struct HubKilledE2E : TopPanelInEachLanguageE2E {
    // The scenario runs in the death test's child, which runs the test again
    // from its start with the report's place in its environment. The parent
    // only starts the child and reads the report: it needs no hub, hand or
    // window of its own.
    void SetUp() override {
        if (std::getenv(kHubLostReportVariable)) TopPanelInEachLanguageE2E::SetUp();
    }

    // The child's whole run: connect, kill the hub, and report from inside
    // the box. Returns only when no box came (the child then fails to die).
    void connect_kill_the_hub_and_report(const std::string& report_path, const QString& shot) {
        std::ofstream report(report_path);
        BoxWatcher watcher;
        set_dialog_service(&watcher);
        hmi_process_state().window = window.get();
        install_lost_connection_notice();
        connect_and_watch_on_the_real_clock();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(panel_test::wait_until([&] { return top->sn_label->text() != "SN: --"; }, 60000));
        const std::size_t log_before = log->messages().size();

        watcher.while_first_box_is_up = [&](const MessageRequest& r) {
            // The box stays up longer than the heartbeat's first check takes
            // (3 s) while the panels' timers run in its loop (the port list
            // pass, which found the loss, waits for its own end).
            QElapsedTimer up;
            up.start();
            panel_test::wait_until([&] { return up.elapsed() >= 3500; }, 10000);
            panel_test::save_screenshot_with_box(window.get(), r, shot);
            const auto messages = log->messages();
            int sent = 0, not_sent = 0;
            std::string sent_lines;
            for (std::size_t i = log_before; i < messages.size(); ++i) {
                if (messages[i].starts_with("Sending message: ")) {
                    ++sent;
                    sent_lines += messages[i] + "; ";
                }
                if (messages[i].find("command not sent") != std::string::npos) ++not_sent;
            }
            report << "boxes=" << watcher.messages.size() << "\n"
                   << "title=" << r.title.toStdString() << "\n"
                   << "icon_critical=" << (r.icon == QMessageBox::Critical) << "\n"
                   << "box_up_ms=" << up.elapsed() << "\n"
                   << "connected=" << top->handler->connected() << "\n"
                   << "init_flag=" << client->init_flag.load() << "\n"
                   << "connect_caption=" << (top->connect_btn->text() == top_e2e_text("connect")) << "\n"
                   << "connect_enabled=" << top->connect_btn->isEnabled() << "\n"
                   << "sn_label=" << top->sn_label->text().toStdString() << "\n"
                   << "status=" << top->visible_status_label->text().toStdString() << "\n"
                   << "frame_status=" << frame_text("F1J1", "status_1").toStdString() << "\n"
                   << "frame_reading=" << frame_text("F1J1", "status_2").toStdString() << "\n"
                   << "sweep_running=" << top->manager->motor_status_timer->isActive() << "\n"
                   << "heartbeat_running=" << top->manager->heart_beat_timer->isActive() << "\n"
                   << "commands_sent=" << sent << "\n"
                   << "sent_lines=" << sent_lines << "\n"
                   << "commands_refused=" << not_sent << "\n"
                   << "connection_errors=" << panel_lines("Error in connection change handler") << "\n"
                   << "uncaught=" << panel_lines("Uncaught exception") << "\n"
                   << "box_answered=1\n";
            report.close();
        };
        ASSERT_EQ(::kill(hub->pid(), SIGKILL), 0);
        panel_test::wait_until([] { return false; }, 30000);
        report << "no_box=1\n";
    }
};

TEST_P(HubKilledE2E, TheLossIsToldByOneBoxOverAWindowThatShowsNothingLiveThenTheHmiEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QString shot = shot_name("top-hub-lost");
    // The child runs this test again and ends without its clean-up: it finds
    // the report's place in its environment.
    const std::string report_path = (dir.path() / "hub-lost-report.txt").string();
    const char* given = std::getenv(kHubLostReportVariable);
    if (!given) ::setenv(kHubLostReportVariable, report_path.c_str(), 1);
    const std::string path = given ? std::string(given) : report_path;
    EXPECT_EXIT(connect_kill_the_hub_and_report(path, shot), ::testing::ExitedWithCode(1), "");
    ::unsetenv(kHubLostReportVariable);

    std::map<std::string, std::string> seen;
    {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            const auto eq = line.find('=');
            if (eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    std::ostringstream all;
    for (const auto& [k, v] : seen) all << k << "=" << v << "\n";
    ASSERT_EQ(seen["box_answered"], "1") << all.str();
    EXPECT_EQ(seen["boxes"], "1") << all.str();
    EXPECT_EQ(seen["title"], "Connection Lost");
    EXPECT_EQ(seen["icon_critical"], "1");
    EXPECT_GE(std::stoi(seen["box_up_ms"]), 3500);
    // Nothing looks live behind the box.
    EXPECT_EQ(seen["connected"], "0");
    EXPECT_EQ(seen["init_flag"], "0");
    EXPECT_EQ(seen["connect_caption"], "1");
    EXPECT_EQ(seen["connect_enabled"], "0") << "no hub is left to connect to";
    EXPECT_EQ(seen["sn_label"], "SN: --");
    EXPECT_TRUE(seen["status"].starts_with("R/L ")) << seen["status"];
    EXPECT_TRUE(seen["status"].ends_with(" time")) << seen["status"];
    EXPECT_EQ(seen["frame_status"], "DISCONN");
    EXPECT_EQ(seen["frame_reading"], "--");
    EXPECT_EQ(seen["sweep_running"], "0");
    EXPECT_EQ(seen["heartbeat_running"], "0");
    // Nothing was sent or tried once the hub was gone, and no handler failed.
    EXPECT_EQ(seen["commands_sent"], "0") << seen["sent_lines"];
    EXPECT_EQ(seen["commands_refused"], "0");
    EXPECT_EQ(seen["connection_errors"], "0");
    EXPECT_EQ(seen["uncaught"], "0");
    EXPECT_TRUE(std::filesystem::exists(std::string(KELO_BINARY_DIR) + "/screenshots/" + shot.toStdString() + ".png"));
}

INSTANTIATE_TEST_SUITE_P(Languages, HubKilledE2E, ::testing::Values("zh_CN", "en_US"), language_name);

}  // namespace
}  // namespace top_test
