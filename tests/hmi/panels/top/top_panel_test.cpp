// The top panel's widget, connecting and disconnecting, the PDO button, the
// device-name and object fields, the port list, the heartbeat check, the user
// guide and the window openers.
#include <QComboBox>
#include <QStyle>
#include <QStyleOptionComboBox>

#include "control/universal_callback_manager.h"
#include "panels/axis/axis_panel_handlers.h"
#include "panels/diagnostic/diagnostic_panel.h"
#include "panels/diagnostic/diagnostic_panel_managers.h"
#include "panels/sn/sn_panel_ui.h"
#include "panels/spinal_comm/spinal_comm_ctrl_panel.h"
#include "panels/spinal_comm/spinal_comm_ctrl_panel_managers.h"
#include "panels/finger/finger_panel.h"
#include "panels/top/top_panel_owners.h"
#include "panels/top/top_row_layout.h"
#include "top_panel_fixture.h"
#include "top_row_checks.h"

namespace top_test {
namespace {

QString tr_text(const char* key) { return QString::fromStdString(global_config().language_formatter().get_text(key)); }

// Collapses the repeats of a list command that a reset loop sends every
// 100 ms until the answer comes (one on an idle machine, more under load).
std::vector<std::string> collapse_list_repeats(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        const bool list = l.rfind("ls", 0) == 0;
        if (list && !out.empty() && out.back() == l) continue;
        out.push_back(l);
    }
    return out;
}

// The windows that the top panel built through its window factory.
struct TopPanelTest : TopPanelFixture {
    DiagnosticPanel* diagnostics() const { return dynamic_cast<DiagnosticPanel*>(top->diagnostic_dialog); }
    SpinalCommCtrlPanel* spinal_comm() const {
        return dynamic_cast<SpinalCommCtrlPanel*>(top->spinal_comm_ctrl_dialog.get());
    }
};

TEST_F(TopPanelTest, RowHoldsEveryWidgetInLayoutOrderWithItsSizeAndView) {
    const auto rows = TopPanel::widget_rows();
    ASSERT_EQ(rows.size(), 37u);
    auto* layout = top->layout();
    int at = 0;
    int hidden = 0;
    for (const auto& row : rows) {
        QWidget* w = top->widget(row.name);
        ASSERT_NE(w, nullptr) << row.name;
        if (row.kind == TopPanelWidgetKind::Combo) {
            EXPECT_EQ(w->parentWidget(), top->port_group);
            continue;
        }
        EXPECT_EQ(layout->itemAt(at++)->widget(), w) << row.name;
        const bool text_widget = row.kind == TopPanelWidgetKind::Button || row.kind == TopPanelWidgetKind::Label;
        if (row.width > 0 && text_widget) {
            // Its width, or wider when its text needs it; never narrower.
            EXPECT_GE(w->sizeHint().width(), row.width) << row.name;
            EXPECT_EQ(w->minimumSizeHint(), w->sizeHint()) << row.name;
            EXPECT_EQ(w->maximumHeight(), row.height) << row.name;
            EXPECT_EQ(w->minimumHeight(), row.height) << row.name;
        } else if (row.width > 0) {
            EXPECT_EQ(w->minimumSize(), QSize(row.width, row.height)) << row.name;
            EXPECT_EQ(w->maximumSize(), QSize(row.width, row.height)) << row.name;
        }
        EXPECT_EQ(w->isHidden(), row.view == TopPanelView::Engineering) << row.name;
        if (w->isHidden()) ++hidden;
    }
    EXPECT_EQ(hidden, 15);
    EXPECT_EQ(top->port_combo->minimumSize(), QSize(70, 25));
    EXPECT_EQ(top->port_combo->maximumSize(), QSize(TopPanel::kPortComboMaxWidth, 25));
}

// A long device path shows whole in the port box, in the row's flow; the
// box narrows again to short names.
TEST_F(TopPanelTest, APortBoxShowsALongPortNameWhole) {
    host->window->show();
    const QString long_name = QStringLiteral("/dev/serial/by-id/usb-Kelo_Hand-if00");
    struct Case {
        std::vector<std::string> ports;
        QString shown;
    } cases[] = {
        {{"/dev/ttyS0", long_name.toStdString()}, long_name},
        {{"/dev/ttyS0", "/dev/ttyUSB0"}, QStringLiteral("/dev/ttyUSB0")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown.toStdString());
        {
            std::lock_guard lock(answers_mutex);
            hub_ports = c.ports;
        }
        refresh_ports();
        top->port_combo->setCurrentIndex(top->port_combo->findText(c.shown));
        for (int level = 0; level < 8; ++level) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
        const QFontMetrics metrics(top->port_combo->font());
        QStyleOptionComboBox option;
        option.initFrom(top->port_combo);
        const QRect text = top->port_combo->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                                    QStyle::SC_ComboBoxEditField, top->port_combo);
        EXPECT_GE(text.width(), metrics.horizontalAdvance(c.shown)) << "the name is cut";
        EXPECT_EQ(top->port_combo->toolTip(), c.shown);
    }
    EXPECT_LE(top->port_combo->width(), 100) << "short names keep the box narrow";
    top_test::expect_row_readable(top, "port box");
    host->window->hide();
}

TEST_F(TopPanelTest, RowContinuesOnASecondLineInsteadOfCuttingTexts) {
    auto* layout = dynamic_cast<TopRowLayout*>(top->layout());
    ASSERT_NE(layout, nullptr);
    const int one_line = layout->sizeHint().width();
    EXPECT_EQ(layout->line_count(one_line), 1);
    EXPECT_EQ(layout->line_count(one_line - 50), 2);
    // Two lines still fit the main window's 80 pixels for the panel.
    EXPECT_LE(layout->heightForWidth(one_line - 50), 80);
    top->resize(one_line - 50, layout->heightForWidth(one_line - 50));
    top->layout()->activate();
    for (const auto& row : TopPanel::widget_rows()) {
        QWidget* w = top->widget(row.name);
        if (row.kind == TopPanelWidgetKind::Combo || w->isHidden()) continue;
        EXPECT_EQ(w->width(), row_width(w)) << row.name;  // whole, not squeezed
        EXPECT_LE(w->geometry().right(), top->width()) << row.name;
    }
}

TEST_F(TopPanelTest, RowStaysReadableInBothLanguagesAtTheMainWindowsWidths) {
    // The panel widths of the main window on a 1920 and a 1600 pixel wide
    // screen (85 %, less its 10 pixel margins), in either view: every text
    // whole, the row within the panel's 80 pixels.
    for (const char* language : {"zh_CN", "en_US"}) {
        global_config().language_formatter().set_language(language);
        host.reset();
        host = std::make_unique<TopPanelHost>(client, od, config);
        top = host->top;
        top->manager->port_refresh_timer->stop();
        auto* layout = dynamic_cast<TopRowLayout*>(top->layout());
        ASSERT_NE(layout, nullptr);
        EXPECT_EQ(top->connect_btn->text(), tr_text("connect")) << language;
        for (const bool engineering : {false, true}) {
            for (const auto& row : TopPanel::widget_rows()) {
                if (row.kind == TopPanelWidgetKind::Combo || row.view == TopPanelView::Always) continue;
                top->widget(row.name)->setVisible((row.view == TopPanelView::Engineering) == engineering);
            }
            for (const int width : {1632 - 20, 1360 - 20}) {
                const std::string where =
                    std::string(language) + " " + std::to_string(width) + (engineering ? " engineering" : " user");
                const int height = layout->heightForWidth(width);
                EXPECT_LE(height, 80) << where;
                EXPECT_LE(layout->line_count(width), 2) << where;
                top->resize(width, height);
                layout->setGeometry(QRect(0, 0, width, height));
                expect_row_readable(top, where);
            }
        }
    }
    global_config().language_formatter().set_language("en_US");
}

TEST_F(TopPanelTest, StartTextsAndDemoSpeedDisplay) {
    EXPECT_EQ(top->connect_btn->text(), tr_text("connect"));
    EXPECT_EQ(top->visible_status_label->text(),
              tr_text("left_right") + " " + tr_text("version") + " " + tr_text("time"));
    EXPECT_EQ(top->sn_label->text(), "SN: --");
    EXPECT_EQ(top->iq_limit_label->text(), tr_text("iq_limit") + ":");
    // The device name in use (the settings' one), not the literal "hand".
    EXPECT_EQ(top->device_name_input->text().toStdString(), client->device_name());
    EXPECT_EQ(top->object_index_input->placeholderText(), "id/subid");
    EXPECT_EQ(top->pdo_btn->text(), "PDO");
    EXPECT_EQ(top->demo_speed_value_label->text(), "1.0x");
    const std::pair<int, const char*> speeds[] = {{5, "0.5x"}, {30, "3.0x"}, {17, "1.7x"}};
    for (const auto& [value, shown] : speeds) {
        top->demo_speed_slider->setValue(value);
        EXPECT_EQ(top->demo_speed_value_label->text(), shown);
    }
    Settings shipped;
    shipped.device_name = "kelohand";
    rebuild(shipped);
    EXPECT_EQ(top->device_name_input->text(), "kelohand");
    top->device_name_input->ensurePolished();
    EXPECT_GE(top->device_name_input->width(), top->device_name_input->fontMetrics().horizontalAdvance("kelohand") + 8)
        << "the whole name shows";
}

TEST_F(TopPanelTest, PdoButtonEmitsTheCaptionBeforeThePressAndStepsOn) {
    QStringList emitted;
    QObject::connect(top, &TopPanel::pdo_triggered, top, [&](const QString& t) { emitted << t; });
    const char* after[] = {"enable", "disable", "enable", "disable"};
    for (const char* caption : after) {
        top->on_pdo_enable();
        EXPECT_EQ(top->pdo_btn->text(), caption);
    }
    EXPECT_EQ(emitted, (QStringList{"PDO", "enable", "disable", "enable"}));
}

TEST_F(TopPanelTest, ToggleConnectionChangesCaptionAndLookBeforeTheSignal) {
    refresh_ports();
    struct Seen {
        QString port;
        bool connect;
        QString caption;  // and look when the signal arrives
        QString style;
    };
    std::vector<Seen> seen;
    QObject::connect(top, &TopPanel::connection_changed, top, [&](const QString& port, bool on) {
        seen.push_back({port, on, top->connect_btn->text(), top->connect_btn->styleSheet()});
    });
    top->toggle_connection();
    top->toggle_connection();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].port, QString::fromStdString(kPort));
    EXPECT_TRUE(seen[0].connect);
    EXPECT_FALSE(seen[1].connect);
    EXPECT_EQ(seen[0].caption, tr_text("disconnect"));
    EXPECT_EQ(seen[0].style, TopPanel::disconnect_button_style());
    EXPECT_EQ(seen[1].caption, tr_text("connect"));
    EXPECT_EQ(seen[1].style, TopPanel::connect_button_style());
}

TEST_F(TopPanelTest, ConnectSendsTheCommandsInOrderAndStartsThePolling) {
    press_connect();
    EXPECT_TRUE(top->handler->connected());
    EXPECT_TRUE(client->init_flag);
    EXPECT_EQ(client->device_port(), kPort);
    const std::vector<std::string> expected = {
        "bind hand " + kPort, "dev hand -o", fmt::format("sdo hand -o 127.0.0.1 {}", sdo_local), "lssdo hand", "lspdo",
    };
    EXPECT_EQ(collapse_list_repeats(commands()), expected);
    EXPECT_TRUE(logged("connection established"));
    EXPECT_TRUE(logged("heart beat timer is enabled"));
    // The ports learned from the lists are in use.
    EXPECT_EQ(client->sdo_remote_port(), sdo.port());
    EXPECT_EQ(client->pdo_remote_port(), pdo.port());
    EXPECT_TRUE(client->udp_running());
    EXPECT_EQ(top->handler->hand, hand);  // the data thread's model, not a new one
    EXPECT_EQ(client->reset_sdo_try_count, 0);
    EXPECT_EQ(client->reset_pdo_try_count, 0);
    for (QTimer* t : {top->manager->motor_status_timer, top->manager->firmware_log_timer,
                      top->manager->system_firmware_timer, top->manager->sn_read_timer, top->manager->heart_beat_timer,
                      diagnostics()->manager->diagnostic_timer, spinal_comm()->manager->spinal_comm_ctrl_timer,
                      fingers_of(*top).manager()->status_timer, fingers_of(*top).manager()->slider_timer}) {
        EXPECT_TRUE(t->isActive());
    }
    // The sweep runs: the mailbox gets read requests.
    EXPECT_TRUE(panel_test::wait_until([&] { return sdo.count() >= 50; }));
}

TEST_F(TopPanelTest, ConnectWhileInitialisedSendsNoCommand) {
    press_connect();
    const auto before = commands().size();
    emit top->connection_changed(QString::fromStdString(kPort), true);
    EXPECT_EQ(commands().size(), before);
    EXPECT_TRUE(top->handler->connected());
}

TEST_F(TopPanelTest, DisconnectDeletesTheDeviceClearsTheCacheAndStopsThePolling) {
    press_connect();
    top->sn_label->setText("SN: ABC");
    top->manager->system_firmware_version = "1.1.0";
    reply("F1J1 FSM State", OdValue(2));
    hand->finger(1).joint(1).general_single_update("motor_status", OdValue(2));
    top->pdo_btn->setText("disable");
    hub->clear();
    top->connect_btn->click();
    EXPECT_FALSE(top->handler->connected());
    EXPECT_FALSE(client->init_flag);
    // The delete is sent without waiting for its answer.
    ASSERT_TRUE(panel_test::wait_until([&] { return hub->count("dev hand -d") == 1; }));
    EXPECT_EQ(commands(), std::vector<std::string>{"dev hand -d"});
    EXPECT_EQ(top->pdo_btn->text(), "PDO");
    EXPECT_EQ(top->demo_btn->text(), tr_text("demo"));
    EXPECT_FALSE(od_adapter->get_value_by_name("F1J1 FSM State").has_value());
    EXPECT_EQ(hand->finger(1).joint(1).get("motor_status"), JointValue(OdValue(0)));
    // A second hand must not show the first one's serial number or system version.
    EXPECT_EQ(top->sn_label->text(), "SN: --");
    EXPECT_EQ(top->manager->system_firmware_version, "version");
    for (QTimer* t : {top->manager->motor_status_timer, top->manager->firmware_log_timer,
                      top->manager->system_firmware_timer, top->manager->sn_read_timer, top->manager->heart_beat_timer,
                      diagnostics()->manager->diagnostic_timer, spinal_comm()->manager->spinal_comm_ctrl_timer,
                      fingers_of(*top).manager()->status_timer, fingers_of(*top).manager()->slider_timer}) {
        EXPECT_FALSE(t->isActive());
    }
    EXPECT_TRUE(logged("connection disconnected"));
}

// Whether another program takes the configured link port before the first
// connect's bind, so that the client binds the next free one.
class TopPanelReconnectTest : public TopPanelFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(TopPanelReconnectTest, ReconnectRepeatsEveryStepOnTheSamePorts) {
    const bool port_taken = GetParam();
    {
        std::lock_guard lock(answers_mutex);
        take_next_link_port = port_taken;
    }
    press_connect();
    const std::string link = "sdo hand -o 127.0.0.1 ";
    int bound = client->sdo_local_port();
    if (port_taken) {
        // Registered again with the port actually bound, which is saved.
        EXPECT_TRUE(taken_port.has_value());
        EXPECT_NE(bound, sdo_local);
        ASSERT_TRUE(panel_test::wait_until([&] { return hub->count(link + std::to_string(bound)) == 1; }));
    }
    top->on_pdo_enable();  // opens the channel
    const auto first_pdo = top->handler->pdo_controller;
    EXPECT_EQ(first_pdo->channel_count, 1);
    // The sockets of the last connection hold their ports until the UDP
    // start closes them: the probe does not count them, so every reconnect
    // registers and binds the same link port again.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        top->connect_btn->click();
        ASSERT_TRUE(panel_test::wait_until([&] { return hub->count("dev hand -d") == 1; }));
        hub->clear();
        top->connect_btn->click();
        std::vector<std::string> expected = {"bind hand " + kPort, "dev hand -o", link + std::to_string(bound),
                                             "lssdo hand", "lspdo"};
        // A neighbour on a busy machine may take the port between the close
        // and the bind: the client binds the next one and registers it too.
        if (client->sdo_local_port() != bound) {
            bound = client->sdo_local_port();
            expected.push_back(link + std::to_string(bound));
            ASSERT_TRUE(panel_test::wait_until([&] { return hub->count(expected.back()) == 1; }));
        }
        EXPECT_EQ(collapse_list_repeats(commands()), expected);
        EXPECT_EQ(client->sdo_local_port(), sdo_link_port);
        EXPECT_EQ(client->pdo_local_port(), pdo_local);
        EXPECT_NE(hmi_test::read_file(settings_file).find("sdo_local_port: " + std::to_string(bound)),
                  std::string::npos);
        EXPECT_EQ(top->handler->pdo_controller, top->controller->pdo_controller);  // the one controller's
        EXPECT_EQ(top->handler->pdo_controller->channel_count, 0);
        EXPECT_FALSE(top->handler->pdo_controller->pdo_enabled);
        EXPECT_EQ(top->pdo_btn->text(), "PDO");
        hub->clear();
    }
    EXPECT_FALSE(logged("is in use, using port " + std::to_string(bound + 1)));
}

INSTANTIATE_TEST_SUITE_P(LinkPort, TopPanelReconnectTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? std::string("TakenBeforeTheFirstBind") : std::string("Free");
                         });

TEST_F(TopPanelTest, PdoButtonOpensThenEnablesAndDisablesInTurn) {
    press_connect();
    hub->clear();
    top->pdo_btn->click();
    top->pdo_btn->click();
    top->pdo_btn->click();
    top->pdo_btn->click();
    ASSERT_TRUE(panel_test::wait_until([&] { return collapse_list_repeats(commands()).size() >= 6; }));
    const std::vector<std::string> expected = {
        fmt::format("pdo hand -o 127.0.0.1 {}", pdo_local),
        "lssdo hand",
        "lspdo",
        "pdo hand -e",
        "pdo hand -d",
        "pdo hand -e",
    };
    EXPECT_EQ(collapse_list_repeats(commands()), expected);
    EXPECT_TRUE(top->handler->pdo_controller->pdo_enabled);
    EXPECT_TRUE(logged("create a pdo channel"));
}

// Every top-panel command that needs a hand, pressed while not connected:
// the "not connected" box at once, nothing sent to the hub or the hand, no
// state changed (the PDO button keeps its step); the next connect then works
// at its first press.
TEST_F(TopPanelTest, CommandsThatNeedAHandAreRefusedWhileDisconnected) {
    open_datagram_link();
    hub->clear();
    top->iq_limit_input->setText("1.0");
    top->object_index_input->setText("2000/1");
    top->object_value_input->setText("1");
    struct Case {
        const char* name;
        std::function<void()> press;
    } cases[] = {
        {"enable", [&] { top->enable_btn->click(); }},
        {"disable", [&] { top->disable_btn->click(); }},
        {"clear fault", [&] { top->clear_fault_btn->click(); }},
        {"zero position", [&] { top->zero_position_btn->click(); }},
        {"position mode", [&] { top->pos_mode_btn->click(); }},
        {"soft reset", [&] { top->soft_reset_btn->click(); }},
        {"factory reset", [&] { top->factory_reset_btn->click(); }},
        {"effort limit", [&] { top->iq_limit_btn->click(); }},
        {"demo", [&] { top->demo_btn->click(); }},
        {"glove pose", [&] { top->glove_btn->click(); }},
        {"trajectory", [&] { top->trajectory_btn->click(); }},
        {"replay", [&] { top->glove_replay_btn->click(); }},
        {"PDO", [&] { top->pdo_btn->click(); }},
        {"object read", [&] { emit top->object_index_input->returnPressed(); }},
        {"object write", [&] { emit top->object_value_input->returnPressed(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.messages.clear();
        const QString pdo_step = top->pdo_btn->text();
        c.press();
        ASSERT_EQ(boxes.messages.size(), 1u);
        EXPECT_EQ(boxes.messages[0].icon, QMessageBox::Warning);
        EXPECT_EQ(boxes.messages[0].title, tr_text("warning"));
        EXPECT_EQ(boxes.messages[0].text, tr_text("not_connected"));
        EXPECT_TRUE(logged(std::string(c.name) + " refused: not connected"));
        // The PDO button moves its own caption before the signal; the step
        // it offers again is the one it had.
        if (std::string(c.name) == "PDO") top->pdo_btn->setText(pdo_step);
        EXPECT_EQ(top->pdo_btn->text(), pdo_step);
        EXPECT_FALSE(top->handler->demo_running);
        EXPECT_EQ(top->handler->trajectory_mode, "full");
        EXPECT_FALSE(top->manager->object_index_timer->isActive());
    }
    EXPECT_TRUE(boxes.dialog_titles.empty()) << "no trajectory dialog";
    EXPECT_TRUE(datagrams_until_marker().empty());
    EXPECT_TRUE(commands().empty());
    // The next connect binds at its first press.
    press_connect();
    EXPECT_TRUE(top->handler->connected());
    EXPECT_EQ(top->connect_btn->text(), tr_text("disconnect"));
    EXPECT_TRUE(logged("connection established: device hand on port"));
}

TEST_F(TopPanelTest, DeviceNameFieldAcceptsNewNamesAndRefusesBoundOrUnsafeOnes) {
    client->set_binds({{"left", "/dev/ttyUSB1"}});
    struct Case {
        const char* name;
        bool accepted;
        const char* box_part;
    };
    const Case cases[] = {
        {"left", false, "device_name_duplicate"},
        {"two words", false, "input_error"},
        {"-o", false, "input_error"},
        {"", false, "input_error"},
        {"hand", true, "device_name_set_to"},
        {"right", true, "device_name_set_to"},
    };
    for (const auto& c : cases) {
        const std::string before = client->device_name();
        boxes.messages.clear();
        top->device_name_input->setText(c.name);
        emit top->device_name_input->returnPressed();
        ASSERT_EQ(boxes.messages.size(), 1u) << c.name;
        EXPECT_TRUE(boxes.messages[0].text.startsWith(tr_text(c.box_part))) << c.name;
        EXPECT_EQ(boxes.messages[0].icon, c.accepted ? QMessageBox::Information : QMessageBox::Warning) << c.name;
        EXPECT_EQ(client->device_name(), c.accepted ? c.name : before) << c.name;
    }
    EXPECT_EQ(config->get_text("user", "device_name"), "right");
    // Every later command uses the new name.
    press_connect();
    EXPECT_EQ(commands().front(), "bind right " + kPort);
    // The windows name the connected device, not the one the hand model was
    // built with at start-up.
    EXPECT_EQ(top->handler->device_name(), "right");
    EXPECT_EQ(top->callback_panel()->hand_dev_name(), "right");
    EXPECT_EQ(make_top_panel_sn_owner(top)->dev_name(), "right");
    // While connected the name stays the connected device's: the connection
    // and its disconnect go on talking to the device it bound.
    boxes.messages.clear();
    top->device_name_input->setText("other");
    emit top->device_name_input->returnPressed();
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_EQ(boxes.messages[0].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes.messages[0].text, tr_text("device_name_while_connected") + ": 'right'");
    EXPECT_EQ(client->device_name(), "right");
    EXPECT_EQ(config->get_text("user", "device_name"), "right");
    EXPECT_EQ(top->device_name_input->text(), "right");
    hub->clear();
    top->connect_btn->click();
    ASSERT_TRUE(panel_test::wait_until([&] { return hub->count("dev right -d") == 1; }));
    EXPECT_EQ(hub->count("dev other -d"), 0u);
}

TEST_F(TopPanelTest, ObjectReadParsesIndexAndSubindexAndRefusesTheRestInABox) {
    open_datagram_link();
    connect_without_passes();
    struct Case {
        const char* text;
        std::optional<std::pair<int, int>> read;  // none: nothing sent
        bool warning;
    };
    const Case cases[] = {
        {"2000/1", std::pair{0x2000, 1}, false},
        {"0x2000/1", std::pair{0x2000, 1}, false},
        {"2000/1/7", std::pair{0x2000, 1}, false},
        {" 52a4 / 5 ", std::pair{0x52A4, 5}, false},
        {"2000", std::nullopt, true},
        {"zz", std::nullopt, true},
        {"zz/1", std::nullopt, true},
        {"2000/zz", std::nullopt, true},
        {"", std::nullopt, true},
        {"10000/1", std::nullopt, true},
        {"-1/0", std::nullopt, true},
        {"2000/256", std::nullopt, true},
        {"2000/-1", std::nullopt, true},
    };
    for (const auto& c : cases) {
        top->manager->object_index_timer->stop();
        sdo.clear();
        datagrams_until_marker();  // everything sent before has arrived
        sdo.clear();
        boxes.messages.clear();
        top->object_index_input->setText(c.text);
        emit top->object_index_input->returnPressed();
        const auto got = datagrams_until_marker();
        EXPECT_EQ(boxes.messages.size(), c.warning ? 1u : 0u) << c.text;
        if (c.warning) {
            EXPECT_TRUE(boxes.messages[0].text.startsWith(tr_text("input_index_error"))) << c.text;
        }
        if (c.read) {
            ASSERT_EQ(got.size(), 1u) << c.text;
            EXPECT_EQ(got[0], read_request(c.read->first, c.read->second)) << c.text;
            EXPECT_EQ(top->manager->object_main_index, c.read->first);
            EXPECT_EQ(top->manager->object_sub_index, c.read->second);
            EXPECT_TRUE(top->manager->object_index_timer->isActive());
        } else {
            EXPECT_TRUE(got.empty()) << c.text << ": " << (got.empty() ? "" : hex(got[0]));
            EXPECT_FALSE(top->manager->object_index_timer->isActive()) << c.text;
        }
    }
    // Every refusal is the box's; none reaches the uncaught-error handler.
    EXPECT_FALSE(logged("Uncaught exception"));
}

TEST_F(TopPanelTest, ObjectValuePassShowsTheCacheAndReadsTwentyTimes) {
    open_datagram_link();
    connect_without_passes();
    reply("F1J1 TL Iq Limit", OdValue(2.5));
    top->object_index_input->setText("2007/2");
    emit top->object_index_input->returnPressed();
    EXPECT_EQ(top->manager->object_main_index, 0x2007);
    // The label follows the cache at once; 20 reads go out, then the timer stops.
    ASSERT_TRUE(panel_test::wait_until([&] { return !top->manager->object_index_timer->isActive(); }));
    EXPECT_EQ(top->object_index_label->text(), "2.500000");
    const auto got = datagrams_until_marker();
    ASSERT_EQ(got.size(), 21u);  // the field's read and the pass's 20
    for (const auto& d : got) EXPECT_EQ(d, read_request(0x2007, 2));

    sdo.clear();
    top->object_value_input->setText("300");
    emit top->object_value_input->returnPressed();
    const auto written = datagrams_until_marker();
    ASSERT_FALSE(written.empty());
    // TL Iq Limit is a 32-bit entry: 0x64, index, subindex, link, segment, 300 LE.
    EXPECT_EQ(written[0], (Bytes{0x64, 0x20, 0x07, 0x02, 0, 0, 0x2C, 0x01, 0, 0}));

    // A value that is no number is refused in a box and nothing is written.
    top->manager->object_index_timer->stop();
    datagrams_until_marker();
    sdo.clear();
    boxes.messages.clear();
    top->object_value_input->setText("3oo");
    emit top->object_value_input->returnPressed();
    EXPECT_TRUE(datagrams_until_marker().empty());
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_EQ(boxes.messages[0].icon, QMessageBox::Warning);
    EXPECT_TRUE(boxes.messages[0].text.startsWith(tr_text("input_error")));
    EXPECT_FALSE(logged("Uncaught exception"));
}

TEST_F(TopPanelTest, ObjectValuesThatCannotGoOutAsTypedAreRefusedInTheBox) {
    open_datagram_link();
    connect_without_passes();
    struct Case {
        const char* entry;  // the entry chosen in the index field
        const char* text;
        const char* refusal;  // a part of the box's detail; none: the value is written
    };
    const char* kU16 = "uint16 takes whole numbers from 0 to 65535";
    const char* kU8 = "uint8 takes whole numbers from 0 to 255";
    const char* kI32 = "int32 takes whole numbers from -2147483648 to 2147483647";
    const char* kFloat = "float takes finite numbers";
    const Case cases[] = {
        {"F1J1 Openloop Current Limit", "500", nullptr},
        {"F1J1 Openloop Current Limit", " 1e3 ", nullptr},
        {"F1J1 Openloop Current Limit", "", "could not convert string to float"},
        {"F1J1 Openloop Current Limit", "abc", "could not convert string to float"},
        {"F1J1 Openloop Current Limit", "0x10", "could not convert string to float"},
        {"F1J1 Openloop Current Limit", "\uff11\uff10", "could not convert string to float"},
        {"F1J1 Openloop Current Limit", "1.5", kU16},
        {"F1J1 Openloop Current Limit", "-1", kU16},
        {"F1J1 Openloop Current Limit", "-5", kU16},
        {"F1J1 Openloop Current Limit", "70000", kU16},
        {"F1J1 Openloop Current Limit", "99999999999", kU16},
        {"F1J1 Openloop Current Limit", "nan", kU16},
        {"F1J1 Openloop Current Limit", "inf", kU16},
        {"F1J1 Openloop Current Limit", "-inf", kU16},
        {"F1J1 Mode Select", "256", kU8},
        {"F1J1 Mode Select", "9", nullptr},
        {"F1J1 TL Iq Limit", "-5", nullptr},
        {"F1J1 TL Iq Limit", "2147483648", kI32},
        {"F1J1 MOT Rated Voltage", "1.5", nullptr},
        {"F1J1 MOT Rated Voltage", "nan", kFloat},
        {"F1J1 MOT Rated Voltage", "inf", kFloat},
        {"F1J1 MOT Rated Voltage", "1e39", kFloat},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " <- '" + c.text + "'");
        const auto key = od->index_of(c.entry);
        ASSERT_TRUE(key.has_value());
        top->manager->object_main_index = key->index;
        top->manager->object_sub_index = key->subindex;
        top->manager->object_index_timer->stop();
        sdo.clear();
        datagrams_until_marker();  // everything sent before has arrived
        sdo.clear();
        boxes.messages.clear();
        top->object_value_input->setText(QString::fromUtf8(c.text));
        emit top->object_value_input->returnPressed();
        const auto got = datagrams_until_marker();
        if (!c.refusal) {
            EXPECT_TRUE(boxes.messages.empty());
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got[0][0] & 0xF1, 0x60);  // a write
            continue;
        }
        EXPECT_TRUE(got.empty()) << hex(got.empty() ? Bytes{} : got[0]);
        ASSERT_EQ(boxes.messages.size(), 1u);
        EXPECT_EQ(boxes.messages[0].icon, QMessageBox::Warning);
        EXPECT_EQ(boxes.messages[0].title, tr_text("warning"));
        EXPECT_TRUE(boxes.messages[0].text.startsWith(tr_text("input_error") + ": "))
            << boxes.messages[0].text.toStdString();
        EXPECT_TRUE(boxes.messages[0].text.contains(QString::fromUtf8(c.refusal)))
            << boxes.messages[0].text.toStdString();
        EXPECT_FALSE(top->manager->object_index_timer->isActive());
    }
    // An address the dictionary lacks is refused the same way.
    top->manager->object_main_index = 0x2000;
    top->manager->object_sub_index = 200;
    boxes.messages.clear();
    top->object_value_input->setText("1");
    emit top->object_value_input->returnPressed();
    EXPECT_TRUE(datagrams_until_marker().empty());
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_TRUE(boxes.messages[0].text.contains("no entry 0x2000/200")) << boxes.messages[0].text.toStdString();
    EXPECT_FALSE(logged("Uncaught exception"));
}

TEST_F(TopPanelTest, ConnectButtonIsEnabledOnlyWhileThePortListHoldsAPort) {
    {
        std::lock_guard lock(answers_mutex);
        hub_ports.reset();
    }
    top->manager->update_port_list();
    EXPECT_FALSE(top->connect_btn->isEnabled());  // no answer yet
    {
        std::lock_guard lock(answers_mutex);
        hub_ports = std::vector<std::string>{};
    }
    refresh_ports();
    EXPECT_FALSE(top->connect_btn->isEnabled());  // an empty port would bind nothing
    EXPECT_EQ(top->port_combo->count(), 0);
    {
        std::lock_guard lock(answers_mutex);
        hub_ports = std::vector<std::string>{"/dev/ttyA", "/dev/ttyB"};
    }
    refresh_ports();
    EXPECT_TRUE(top->connect_btn->isEnabled());
    EXPECT_EQ(top->port_combo->count(), 2);
    EXPECT_EQ(top->port_combo->currentText(), "/dev/ttyA");
    top->port_combo->setCurrentIndex(1);
    {
        std::lock_guard lock(answers_mutex);
        hub_ports = std::vector<std::string>{"/dev/ttyC", "/dev/ttyB"};
    }
    refresh_ports();
    EXPECT_EQ(top->port_combo->currentText(), "/dev/ttyB");  // the choice survives the refresh
    EXPECT_EQ(top->port_combo->itemText(0), "/dev/ttyC");
}

// The port box goes back to the wanted port whenever the hub lists it: the
// settings' port at the start, the port of the last connect, the user's
// choice. One that goes (the hand unplugged) and comes back is chosen again,
// not the port the box fell back to meanwhile; the fallback is logged.
TEST_F(TopPanelTest, ThePortBoxChoosesTheWantedPortAgainWhenItComesBack) {
    const auto list = [&](std::vector<std::string> ports) {
        {
            std::lock_guard lock(answers_mutex);
            hub_ports = std::move(ports);
        }
        refresh_ports();
    };
    top->manager->wanted_port = QStringLiteral("/dev/ttyB");  // as the settings' port sets it at the start
    list({"/dev/ttyA", "/dev/ttyB"});
    EXPECT_EQ(top->port_combo->currentText(), "/dev/ttyB") << "the settings' port, not the first";
    EXPECT_EQ(top->port_combo->toolTip(), "/dev/ttyB");
    list({"/dev/ttyA"});
    EXPECT_EQ(top->port_combo->currentText(), "/dev/ttyA");
    EXPECT_TRUE(logged("port /dev/ttyB is not listed any more: the port box shows /dev/ttyA"));
    list({"/dev/ttyA", "/dev/ttyB"});
    EXPECT_EQ(top->port_combo->currentText(), "/dev/ttyB") << "back to the wanted port";
    // The user's own pick is the wanted port from then on.
    top->port_combo->setCurrentIndex(0);
    list({"/dev/ttyA", "/dev/ttyB", "/dev/ttyC"});
    EXPECT_EQ(top->port_combo->currentText(), "/dev/ttyA");
    list({"/dev/ttyC"});
    list({"/dev/ttyC", "/dev/ttyA"});
    EXPECT_EQ(top->port_combo->currentText(), "/dev/ttyA");
}

// Nothing answers through a port that has gone (the hand unplugged, the
// simulated hand ended): the panel disconnects before its one warning, so
// no frame goes on showing READY and the heartbeat adds no second box.
TEST_F(TopPanelTest, ABoundPortThatGoesDisconnectsWithOneWarning) {
    press_connect();
    hub->clear();
    {
        std::lock_guard lock(answers_mutex);
        hub_ports = std::vector<std::string>{};
    }
    refresh_ports();
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_EQ(boxes.messages[0].title, tr_text("port_error"));
    EXPECT_EQ(boxes.messages[0].text, tr_text("port_error_message"));
    EXPECT_FALSE(client->device_port().has_value());
    EXPECT_FALSE(top->handler->connected());
    EXPECT_EQ(top->connect_btn->text(), tr_text("connect"));
    EXPECT_FALSE(top->manager->heart_beat_timer->isActive());
    ASSERT_TRUE(panel_test::wait_until([&] { return hub->count("dev hand -d") == 1; }));
    // Passes that wait for their answers: none left in flight would give the
    // next passes the empty list after the port has come back.
    refresh_ports();
    EXPECT_EQ(boxes.messages.size(), 1u);
    EXPECT_FALSE(top->connect_btn->isEnabled()) << "no port left to connect to";

    // After the user's own disconnect no port is bound: one that goes then
    // (the hand unplugged afterwards) is no lost port.
    {
        std::lock_guard lock(answers_mutex);
        hub_ports = std::vector<std::string>{kPort};
    }
    press_connect();
    top->connect_btn->click();
    ASSERT_FALSE(top->handler->connected());
    {
        std::lock_guard lock(answers_mutex);
        hub_ports = std::vector<std::string>{};
    }
    refresh_ports();
    EXPECT_EQ(boxes.messages.size(), 1u);
}

TEST_F(TopPanelTest, FirstRunSavesTheSwitchBeforeTheGuideShows) {
    Settings s;
    s.first_qt = true;
    rebuild(s);
    bool saved_before = false;
    boxes.dialog_answers.push_back([&](QDialog& d) {
        saved_before = hmi_test::read_file(settings_file).find("first_qt: false") != std::string::npos;
        // The guide button opens the guide; no address is set, so it says so.
        d.findChild<QPushButton*>("connection_guide_btn")->click();
        return QDialog::Rejected;
    });
    top->manager->update_port_list();
    top->manager->update_port_list();
    EXPECT_EQ(boxes.dialog_titles, std::vector<QString>{tr_text("connection_guide")});
    EXPECT_TRUE(saved_before);
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_EQ(boxes.messages[0].text, tr_text("user_guide_url_not_set"));
    EXPECT_TRUE(opened.empty());
}

TEST_F(TopPanelTest, HelpOpensTheGuideOfTheCurrentLanguageWhenItIsAWebAddress) {
    struct Case {
        const char* language;
        const char* zh;
        const char* en;
        const char* opened;  // empty: nothing opened
    };
    const Case cases[] = {
        {"en_US", "https://example.com/zh", "https://example.com/en", "https://example.com/en"},
        {"zh_CN", "https://example.com/zh", "https://example.com/en", "https://example.com/zh"},
        {"en_US", "https://example.com/zh", "", ""},
        {"en_US", "", "file:///bin/sh", ""},
        {"en_US", "", "javascript:alert(1)", ""},
    };
    for (const auto& c : cases) {
        opened.clear();
        boxes.messages.clear();
        config->update("user", {{kUserGuideUrlZhKey, ConfigValue(c.zh)}, {kUserGuideUrlEnKey, ConfigValue(c.en)}});
        global_config().language_formatter().set_language(c.language);
        top->help_btn->click();
        if (*c.opened) {
            ASSERT_EQ(opened.size(), 1u) << c.en;
            EXPECT_EQ(opened[0], QUrl(c.opened));
            EXPECT_TRUE(boxes.messages.empty());
        } else {
            EXPECT_TRUE(opened.empty()) << c.en;
            EXPECT_EQ(boxes.messages.size(), 1u) << c.en;
        }
    }
    global_config().language_formatter().set_language("en_US");
}

TEST_F(TopPanelTest, SilentHandIsDisconnectedOnceByTheHeartbeatCheck) {
    press_connect();
    heartbeat_age = 5;
    hub->clear();
    top->manager->update_heart_beat();
    EXPECT_FALSE(top->handler->connected());
    EXPECT_EQ(top->connect_btn->text(), tr_text("connect"));
    ASSERT_TRUE(panel_test::wait_until([&] { return hub->count("dev hand -d") == 1; }));
    EXPECT_EQ(commands(), std::vector<std::string>{"dev hand -d"});
    EXPECT_FALSE(top->manager->heart_beat_timer->isActive());
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_EQ(boxes.messages[0].icon, QMessageBox::Critical);
    EXPECT_EQ(boxes.messages[0].title, tr_text("heart_beat_error"));
    EXPECT_EQ(boxes.messages[0].text, tr_text("heart_beat_error_info"));
}

// Once the HMI is ending (here its client stopped; the hub lost for good
// is the other way, whose box the end-to-end test shows) none of the passes
// or paths that would tell the hub or the user something does so: the
// heartbeat check over a silent hand, the port list pass over a port that
// has gone, the hub's loss taking the panel down, a connect pressed again.
TEST_F(TopPanelTest, OnceTheHmiIsEndingNothingIsSentAndNoBoxOpens) {
    press_connect();
    top->sn_label->setText("SN: KELO01.250101.007");
    reply("F1J1 FSM State", OdValue(2));
    client->stop();
    ASSERT_TRUE(client->ending());
    hub->clear();

    heartbeat_age = 5;
    top->manager->update_heart_beat();
    EXPECT_FALSE(top->manager->heart_beat_timer->isActive());
    EXPECT_TRUE(top->handler->connected()) << "the check took nothing down";
    {
        std::lock_guard lock(answers_mutex);
        hub_ports = std::vector<std::string>{};
    }
    top->manager->update_port_list();
    EXPECT_TRUE(client->device_port().has_value()) << "the pass judged no port";

    top->handler->on_hub_lost();
    EXPECT_FALSE(top->handler->connected());
    EXPECT_FALSE(client->init_flag);
    EXPECT_EQ(top->connect_btn->text(), tr_text("connect"));
    EXPECT_FALSE(top->connect_btn->isEnabled());
    EXPECT_EQ(top->sn_label->text(), "SN: --");
    EXPECT_FALSE(od_adapter->get_value_by_name("F1J1 FSM State").has_value());
    for (QTimer* t :
         {top->manager->motor_status_timer, top->manager->firmware_log_timer, top->manager->system_firmware_timer,
          top->manager->sn_read_timer, top->manager->heart_beat_timer, fingers_of(*top).manager()->status_timer}) {
        EXPECT_FALSE(t->isActive());
    }
    top->manager->update_port_list();
    EXPECT_FALSE(top->connect_btn->isEnabled()) << "the pass enables nothing";

    top->toggle_connection();
    EXPECT_FALSE(top->handler->connected());
    EXPECT_EQ(top->connect_btn->text(), tr_text("connect"));
    EXPECT_TRUE(logged("connection not made: the HMI is ending"));

    EXPECT_TRUE(boxes.messages.empty());
    EXPECT_FALSE(logged("Error in connection change handler"));
    EXPECT_FALSE(logged("command not sent"));
    EXPECT_TRUE(hub->texts().empty());
}

// The hub goes while the operator disconnects: the disconnect has already
// marked the panel disconnected when its delete finds no connection and the
// client ends the process. Behind the "Connection Lost" box, which the
// lost-connection notice shows once the panel has taken the disconnected
// look, no timer runs and the serial number is unknown. The end is the
// process's own, so it runs in a death test's child, whose notice tells
// what it saw on its error stream.
TEST_F(TopPanelTest, AHubLostDuringTheDisconnectLeavesNothingRunningBehindTheBox) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto lose_the_hub_while_disconnecting = [&] {
        press_connect();
        top->sn_label->setText("SN: KELO01.250101.007");
        const std::pair<const char*, QTimer*> timers[] = {
            {"sweep", top->manager->motor_status_timer},
            {"firmware log", top->manager->firmware_log_timer},
            {"system firmware", top->manager->system_firmware_timer},
            {"serial number", top->manager->sn_read_timer},
            {"heartbeat", top->manager->heart_beat_timer},
            {"diagnostics", diagnostics()->manager->diagnostic_timer},
            {"main board", spinal_comm()->manager->spinal_comm_ctrl_timer},
            {"finger status", fingers_of(*top).manager()->status_timer},
            {"finger sliders", fingers_of(*top).manager()->slider_timer},
        };
        SocketClient::set_lost_connection_notice([&](const std::string&) {
            // As the main window's notice: the panel's look, then the box.
            top->handler->on_hub_lost();
            std::string running;
            for (const auto& [name, timer] : timers)
                if (timer->isActive()) running += std::string(running.empty() ? "" : ", ") + name;
            std::fprintf(stderr, "behind the box: running: %s; %s\n", running.empty() ? "none" : running.c_str(),
                         top->sn_label->text().toStdString().c_str());
        });
        hub->shut_down();
        // The client has seen the end: the disconnect's delete finds no connection.
        ASSERT_TRUE(log->wait_for("Control connection closed by the hub", 10s));
        top->connect_btn->click();
    };
    EXPECT_EXIT(lose_the_hub_while_disconnecting(), ::testing::ExitedWithCode(1),
                "behind the box: running: none; SN: --\n");
}

// After the first check the heartbeat keeps watching every second: a hand
// that falls silent later (a pulled cable, a hung board) is lost once it has
// sent nothing for 3 s, the same flow as the first check's.
TEST_F(TopPanelTest, LiveHandPassesTheFirstCheckAndIsWatchedWhileConnected) {
    press_connect();
    EXPECT_TRUE(top->manager->heart_beat_timer->isActive());
    EXPECT_EQ(top->manager->heart_beat_timer->interval(), 3000);
    heartbeat_age = 0.5;
    top->manager->update_heart_beat();
    EXPECT_TRUE(top->handler->connected());
    EXPECT_TRUE(top->manager->heart_beat_timer->isActive());
    EXPECT_EQ(top->manager->heart_beat_timer->interval(), 1000);
    // Short silences pass; one beyond 3 s disconnects with the box.
    for (const double age : {0.2, 2.0, 3.0}) {
        heartbeat_age = age;
        top->manager->update_heart_beat();
        EXPECT_TRUE(top->handler->connected()) << age;
    }
    EXPECT_TRUE(boxes.messages.empty());
    hub->clear();
    heartbeat_age = 3.2;
    top->manager->update_heart_beat();
    EXPECT_FALSE(top->handler->connected());
    EXPECT_EQ(top->connect_btn->text(), tr_text("connect"));
    ASSERT_TRUE(panel_test::wait_until([&] { return hub->count("dev hand -d") == 1; }));
    EXPECT_FALSE(top->manager->heart_beat_timer->isActive());
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_EQ(boxes.messages[0].title, tr_text("heart_beat_error"));
    // The next connection starts with the first check again.
    heartbeat_age = 0;
    boxes.messages.clear();
    press_connect();
    EXPECT_EQ(top->manager->heart_beat_timer->interval(), 3000);
    heartbeat_age = 1.5;
    top->manager->update_heart_beat();
    EXPECT_FALSE(top->handler->connected()) << "the first check's own threshold is 1 s";
}

// The silence the heartbeat judges counts from this connect at the
// earliest: the last datagram of an earlier connection, long ago, neither
// ends the new one at its first check nor dates its figure.
TEST_F(TopPanelTest, TheHeartbeatCountsItsSilenceFromTheCurrentConnect) {
    press_connect();
    top->connect_btn->click();
    ASSERT_FALSE(top->handler->connected());
    heartbeat_age = 40;  // the last datagram came 40 s ago
    press_connect();
    top->manager->update_heart_beat();
    EXPECT_TRUE(top->handler->connected()) << "nothing was due yet from this connection";
    EXPECT_FALSE(logged("heart beat lost"));
    // Watched from then on: lost once silent 3 s past the connect.
    heartbeat_age = 42.5;
    top->manager->update_heart_beat();
    EXPECT_TRUE(top->handler->connected());
    heartbeat_age = 44;
    top->manager->update_heart_beat();
    EXPECT_FALSE(top->handler->connected());
    EXPECT_TRUE(logged("heart beat lost: no datagram from the hub for 4.0 s"));
    EXPECT_FALSE(logged("for 44.0 s"));
}

// A check that runs late (the GUI thread was held up, so the sweep sent
// nothing and the hand could not answer) judges nothing and comes again a
// second later; a check on time judges the silence as ever.
TEST_F(TopPanelTest, AHeldUpHeartbeatCheckJudgesNothingAndComesAgain) {
    double gui_now = 100;
    top->manager->check_seconds = [&] { return gui_now; };
    struct Case {
        const char* name;
        bool watching;  // the first check has passed
        double late;    // seconds after the check was due
        bool lost;
    };
    const Case cases[] = {
        {"first check, on time", false, 0.5, true},
        {"first check, held up", false, 2.0, false},
        {"watch, on time", true, 0.9, true},
        {"watch, held up", true, 4.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        heartbeat_age = 0;
        boxes.messages.clear();
        press_connect();
        double due = gui_now + 3;
        if (c.watching) {
            gui_now = due;
            top->manager->update_heart_beat();
            ASSERT_EQ(top->manager->heart_beat_timer->interval(), 1000);
            due = gui_now + 1;
        }
        heartbeat_age = 5;
        gui_now = due + c.late;
        top->manager->update_heart_beat();
        EXPECT_EQ(top->handler->connected(), !c.lost);
        EXPECT_EQ(boxes.messages.size(), c.lost ? 1u : 0u);
        if (c.lost) continue;
        EXPECT_TRUE(logged("heart beat check ran"));
        EXPECT_TRUE(top->manager->heart_beat_timer->isActive());
        EXPECT_EQ(top->manager->heart_beat_timer->interval(), 1000);
        // A second later, on time: the silence is judged.
        gui_now += 1;
        top->manager->update_heart_beat();
        EXPECT_FALSE(top->handler->connected());
        EXPECT_EQ(boxes.messages.size(), 1u);
    }
}

TEST_F(TopPanelTest, DebugModeRunsNoHeartbeatCheck) {
    Settings s;
    s.debug_mode = true;
    rebuild(s);
    press_connect();
    EXPECT_FALSE(top->manager->heart_beat_timer->isActive());
    EXPECT_TRUE(logged("heart beat timer is disabled"));
}

TEST_F(TopPanelTest, ConnectionIsEstablishedOnlyWhenTheHubListsTheDevice) {
    {
        std::lock_guard lock(answers_mutex);
        mailbox_answers = false;
    }
    press_connect();
    EXPECT_FALSE(top->handler->bind_confirmed);
    EXPECT_FALSE(logged("connection established"));
    EXPECT_TRUE(logged("connection not established: the hub did not list device hand on port " + kPort));
    EXPECT_TRUE(logged("Failed to reset SDO"));
    // The reset loop's give-up removes the device again.
    EXPECT_GE(hub->count("dev hand -d"), 1u);
    // Nothing shows as connected: the button offers to connect again, no
    // pass runs, and a box says why.
    EXPECT_FALSE(top->handler->connected());
    EXPECT_FALSE(client->init_flag);
    EXPECT_EQ(top->connect_btn->text(), tr_text("connect"));
    EXPECT_TRUE(top->connect_btn->toolTip().isEmpty());
    EXPECT_FALSE(top->manager->motor_status_timer->isActive());
    EXPECT_FALSE(top->manager->heart_beat_timer->isActive());
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_EQ(boxes.messages[0].icon, QMessageBox::Critical);
    EXPECT_EQ(boxes.messages[0].text, tr_text("connection_not_established") +
                                          ": the hub did not list device hand on port " +
                                          QString::fromStdString(kPort));
    // Once the hub lists it, the next press connects, and the button names
    // the device it talks to.
    {
        std::lock_guard lock(answers_mutex);
        mailbox_answers = true;
    }
    press_connect();
    EXPECT_TRUE(top->handler->connected());
    EXPECT_EQ(top->connect_btn->text(), tr_text("disconnect"));
    EXPECT_EQ(top->connect_btn->toolTip(), tr_text("connected_to") + ": hand @ " + QString::fromStdString(kPort));
    EXPECT_TRUE(top->manager->motor_status_timer->isActive());
}

TEST_F(TopPanelTest, FailedConnectShowsTheErrorAndClearsTheState) {
    emit top->connection_changed(QString(), true);  // no port: the bind is refused before sending
    EXPECT_FALSE(top->handler->connected());
    EXPECT_FALSE(client->init_flag);
    EXPECT_EQ(top->pdo_btn->text(), "PDO");
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_EQ(boxes.messages[0].title, "Connection Error");
    EXPECT_TRUE(boxes.messages[0].text.startsWith("Connection operation failed: "))
        << boxes.messages[0].text.toStdString();
    EXPECT_TRUE(logged("Error in connection change handler"));
    EXPECT_TRUE(commands().empty());
}

// The port chosen for a connect is watched by the port list pass only once
// the hub has the device on it: a refused connect leaves none behind, so a
// port that then goes raises no "port lost" warning.
TEST_F(TopPanelTest, ARefusedConnectLeavesNoPortToWatch) {
    struct Case {
        const char* what;
        std::string device_name;
        bool hub_lists_the_device;
        bool press;  // the connect button; else the signal without a port
        bool watched;
    };
    const Case cases[] = {
        {"no port", "hand", true, false, false},
        {"a device name the hub would read otherwise", "my hand", true, true, false},
        {"the hub does not list the device", "hand", false, true, false},
        {"connected", "hand", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Settings s;
        s.device_name = c.device_name;
        rebuild(s);
        boxes.messages.clear();
        {
            std::lock_guard lock(answers_mutex);
            hub_ports = std::vector<std::string>{kPort};
            mailbox_answers = c.hub_lists_the_device;
        }
        if (c.press) {
            press_connect();
        } else {
            emit top->connection_changed(QString(), true);
        }
        EXPECT_EQ(client->device_port().has_value(), c.watched);
        const std::size_t boxes_before = boxes.messages.size();
        {
            std::lock_guard lock(answers_mutex);
            hub_ports = std::vector<std::string>{};
        }
        refresh_ports();
        const bool warned =
            boxes.messages.size() > boxes_before && boxes.messages.back().title == tr_text("port_error");
        EXPECT_EQ(warned, c.watched);
    }
}

TEST_F(TopPanelTest, WindowButtonsShowTheirWindowsAndTheSerialNumberWindowIsBuiltOnce) {
    top->scope_btn->click();
    top->diagnostic_btn->click();
    top->spinal_comm_ctrl_btn->click();
    top->calib_btn->click();
    EXPECT_TRUE(scope_of(*top).isVisible());
    EXPECT_TRUE(diagnostics()->isVisible());
    EXPECT_TRUE(spinal_comm()->isVisible());
    EXPECT_TRUE(calib_of(*top).isVisible());
    EXPECT_EQ(top->handler->sn_panel, nullptr);
    top->sn_panel_btn->click();
    auto* window = dynamic_cast<SNPanelUI*>(top->handler->sn_panel);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->parentWidget(), top);
    top->sn_panel_btn->click();
    EXPECT_EQ(top->handler->sn_panel, window);
    EXPECT_TRUE(logged("SN panel window activated"));
    window->hide();
    top->sn_panel_btn->click();
    EXPECT_EQ(top->handler->sn_panel, window);
    EXPECT_TRUE(window->isVisible());
    for (QWidget* w : {static_cast<QWidget*>(&scope_of(*top)), static_cast<QWidget*>(diagnostics()),
                       static_cast<QWidget*>(spinal_comm()), static_cast<QWidget*>(&calib_of(*top)),
                       static_cast<QWidget*>(window)}) {
        w->hide();
    }
}

// The panel, its manager, its handlers and what it offers the secondary
// windows send through one controller, made once.
TEST_F(TopPanelTest, OneControllerIsSharedByThePanelItsManagerAndItsHandlers) {
    ASSERT_NE(top->controller, nullptr);
    EXPECT_EQ(top->manager->controller, top->controller);
    EXPECT_EQ(top->handler->controller, top->controller);
    EXPECT_EQ(top->callback_panel()->controller(), top->controller.get());
    press_connect();
    EXPECT_EQ(top->handler->controller, top->controller) << "a connect keeps the controller";
}

TEST_F(TopPanelTest, PanelOffersTheVerificationContractAndThePlaybackHost) {
    CallbackPanel* contract = top->callback_panel();
    EXPECT_EQ(contract->od_adapter(), top->manager->od_adapter.get());
    EXPECT_EQ(contract->controller(), top->manager->controller.get());
    EXPECT_EQ(contract->hand_dev_name(), hand->dev_name());
    EXPECT_EQ(contract->client_device_name(), client->device_name());
    // The progress of a whole-hand operation lands in the finger panel's field.
    contract->show_progress("F2J3", "iq_limit_input", "300/500");
    EXPECT_EQ(fingers_of(*top).finger_control("F2J3_iq_limit_input")->text(), QStringLiteral("300/500"));
    contract->show_progress("F2J3", "no_such_field", "1/2");  // skipped
    EXPECT_EQ(top->manager->callback_manager, top->handler->callback_manager);
    const PlaybackHost& host_view = *top->handler;
    EXPECT_FALSE(host_view.connected());
}

}  // namespace
}  // namespace top_test
