// The main-board communication window end to end: a real kelohub and the
// simulated hand; the hand's settings shown, a PDO cycle written and read
// back; the inputs filled with what the hand holds when the window opens
// and at Refresh with auto refresh off; a Write of a group not read changes
// nothing on the hand; a Write sends what the inputs show, typed key by
// key. What the hand holds is read back through the hub.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTextEdit>

#include <algorithm>
#include <array>
#include <string>

#include "control/enhanced_base_controller.h"
#include "panels/spinal_comm/spinal_comm_ctrl_panel.h"
#include "panels/spinal_comm/spinal_comm_ctrl_panel_managers.h"
#include "panels/top/top_panel_owners.h"
#include "window_session_fixture.h"

namespace {

struct SpinalCommE2E : hmi_test::WindowSessionFixture {
    std::shared_ptr<EnhancedBaseController> controller;
    std::unique_ptr<SpinalCommCtrlPanel> panel;

    void TearDown() override {
        if (panel) panel->close();
        panel.reset();
        hmi_test::WindowSessionFixture::TearDown();
    }

    // The window as the top panel's button opens it over the connection.
    void open_window() {
        controller = std::make_shared<EnhancedBaseController>(od, client, config);
        panel = std::make_unique<SpinalCommCtrlPanel>(controller, client, make_top_panel_hand_link(window->top_panel));
        panel->show();
        panel_test::at_desktop_size(panel.get(), QSize(1400, 800));
    }

    static const char* entry(std::size_t i) { return spinal_comm_settings()[i].cache_name; }
    using Source = SpinalCommCtrlPanelManagers::InputSource;
    // Whether every input but those in `except` shows the hand's value as read.
    bool inputs_read(std::initializer_list<std::size_t> except = {}) const {
        for (std::size_t i = 0; i < kSpinalSettingCount; ++i) {
            if (std::find(except.begin(), except.end(), i) != except.end()) continue;
            if (panel->manager->input_sources[i] != Source::Read) return false;
        }
        return true;
    }
    // Every input shows what the hand holds, read independently.
    void expect_inputs_show_the_hand() {
        for (std::size_t i = 0; i < kSpinalSettingCount; ++i)
            EXPECT_EQ(hand_holds(entry(i)), panel->inputs[i]->value()) << entry(i);
    }
    QString text(const char* key) const {
        return QString::fromStdString(global_config().language_formatter().get_text(key));
    }
    // Presses Refresh and waits until every input shows the answer.
    bool refreshed() {
        panel->refresh_btn->click();
        return panel_test::wait_until([&] { return !panel->manager->fill_timer->isActive(); }, 30000) && inputs_read();
    }
};

TEST_F(SpinalCommE2E, ShowsTheBoardsSettingsAndWritesThePdoGroup) {
    controller = std::make_shared<EnhancedBaseController>(od, client, config);
    SpinalCommCtrlPanel panel(controller, client, make_top_panel_hand_link(window->top_panel));
    panel.manager->spinal_comm_ctrl_timer->start();  // what the connect starts
    panel.resize(1200, 800);
    panel.show();
    panel.auto_refresh_btn->click();
    const int cycle = 4;  // Joint PDO Cycle
    ASSERT_TRUE(panel_test::wait_until(
        [&] {
            for (QLabel* label : panel.value_labels) {
                if (label->text().isEmpty() || label->text() == "None") return false;
            }
            return true;
        },
        30000));
    const QString before = panel.value_labels[cycle]->text();
    panel.inputs[cycle]->setValue(before.toInt() == 5000 ? 6000 : 5000);
    const QString want = QString::number(panel.inputs[cycle]->value());
    panel.pdo_write_btn->click();
    ASSERT_TRUE(panel_test::wait_until([&] { return panel.value_labels[cycle]->text() == want; }, 30000))
        << panel.value_labels[cycle]->text().toStdString();
    EXPECT_TRUE(panel.operation_text->toPlainText().contains("Joint PDO Cycle: " + want));
    EXPECT_FALSE(panel.realtime_text->toPlainText().isEmpty());
    QCoreApplication::processEvents();
    panel_test::save_screenshot(&panel, "spinal_comm-live");
    panel.close();
}

// The window opens with the inputs showing what the hand holds, and Refresh
// (auto refresh off) reads the hand again: each input shows the hand's
// present value, also one set on the hand meanwhile.
TEST_F(SpinalCommE2E, TheInputsShowTheHandsValuesOnOpeningAndAtRefresh) {
    // Settings unlike the window's defaults.
    const std::array<std::pair<std::size_t, std::uint64_t>, 3> set{{{1, 5}, {4, 5000}, {6, 3000}}};
    for (const auto& [i, value] : set) {
        const auto key = od->index_of(entry(i));
        ASSERT_TRUE(key && hand->set(key->index, key->subindex, value)) << entry(i);
    }
    open_window();
    ASSERT_FALSE(panel->manager->spinal_comm_ctrl_enable) << "auto refresh is off";
    ASSERT_TRUE(panel_test::wait_until([&] { return inputs_read(); }, 30000));
    expect_inputs_show_the_hand();
    EXPECT_EQ(panel->inputs[4]->value(), 5000);
    for (QPushButton* b :
         {panel->joint_mask_write_btn, panel->csp_write_btn, panel->pdo_write_btn, panel->rts_write_btn})
        EXPECT_TRUE(b->toolTip().isEmpty());

    const auto cycle = od->index_of(entry(4));
    ASSERT_TRUE(hand->set(cycle->index, cycle->subindex, 6000));
    ASSERT_TRUE(refreshed());
    EXPECT_EQ(panel->inputs[4]->value(), 6000);
    expect_inputs_show_the_hand();
    EXPECT_FALSE(panel->manager->spinal_comm_ctrl_enable);
    QCoreApplication::processEvents();
    panel_test::save_screenshot(panel.get(), "spinal_comm-read-at-refresh");
}

// The hand's answers to the joint mask's reads (on opening and at two
// Refresh presses) are lost: the mask's input holds only the window's
// default, so its Write sends nothing (the record and the button's tooltip
// say why, in the language shown at the time) and the hand keeps its mask.
// The next Refresh reads it; then the Write sends what the input shows.
TEST_F(SpinalCommE2E, AWriteOfAGroupNotReadChangesNothingOnTheHand) {
    const auto mask = od->index_of(entry(0));
    ASSERT_TRUE(mask.has_value());
    const auto held = hand_holds(entry(0));
    ASSERT_TRUE(held.has_value());
    ASSERT_NE(*held, 0) << "the hand's mask is the window's default";
    hand->drop_answers(mask->index, mask->subindex, 3);
    open_window();
    ASSERT_TRUE(panel_test::wait_until([&] { return !panel->manager->fill_timer->isActive(); }, 30000));

    for (const char* language : {"zh_CN", "en_US"}) {
        global_config().language_formatter().set_language(language);
        SCOPED_TRACE(language);
        EXPECT_FALSE(refreshed());  // all but the mask
        ASSERT_TRUE(inputs_read({0}));
        ASSERT_EQ(panel->manager->input_sources[0], Source::Default);
        EXPECT_EQ(panel->joint_mask_write_btn->toolTip(), text("spinal_group_not_read"));
        panel->operation_text->clear();
        hand->clear_records();
        panel->joint_mask_write_btn->click();
        EXPECT_TRUE(panel->operation_text->toPlainText().endsWith(text("write_joint_mask_failed") + ": " +
                                                                  text("spinal_group_not_read")))
            << panel->operation_text->toPlainText().toStdString();
        QCoreApplication::processEvents();
        panel_test::save_screenshot(panel.get(),
                                    QStringLiteral("spinal_comm-group-not-read-%1").arg(QString(language).left(2)));
        ASSERT_TRUE(hmi_requests_reached_the_hand());
        EXPECT_TRUE(writes_at_hand(entry(0)).empty()) << "the mask was written";
    }
    global_config().language_formatter().set_language("en_US");
    EXPECT_EQ(hand_holds(entry(0)), held);
    ASSERT_TRUE(refreshed());
    EXPECT_EQ(panel->inputs[0]->value(), *held);
    EXPECT_TRUE(panel->joint_mask_write_btn->toolTip().isEmpty());

    panel->joint_mask_write_btn->click();
    ASSERT_TRUE(hmi_requests_reached_the_hand());
    EXPECT_EQ(writes_at_hand(entry(0)), std::vector<std::int64_t>{*held});
    EXPECT_EQ(hand_holds(entry(0)), held);
}

// Key by key into the CSP level (decimal, 0-255) and the joint mask (hex):
// nothing goes out while typing; the input takes only what its format
// allows, and a Write sends what it shows; an input left empty is refused
// on itself and the group sends nothing.
TEST_F(SpinalCommE2E, AWriteSendsWhatTheInputsShowTypedKeyByKey) {
    open_window();
    ASSERT_TRUE(panel_test::wait_until([&] { return inputs_read(); }, 30000));
    ASSERT_TRUE(panel_test::wait_until([&] { return !panel->manager->fill_timer->isActive(); }, 30000));
    struct Case {
        std::size_t input;
        const char* typed;
        const char* shown;  // the input's text without its prefix; empty: refused
        std::int64_t sent;
    };
    const Case cases[] = {
        {1, "70000", "70", 70},      {1, "1e99", "199", 199},   {1, "12.5", "125", 125},
        {1, "abc", "", 0},           {1, "150", "150", 150},    {0, "70000", "70000", 0x70000},
        {0, "1e99", "1e99", 0x1E99}, {0, "12.5", "125", 0x125}, {0, "abc", "abc", 0xABC},
        {0, "150", "150", 0x150},
    };
    for (const auto& c : cases) {
        QSpinBox* box = panel->inputs[c.input];
        SCOPED_TRACE(std::string(entry(c.input)) + " <- '" + c.typed + "'");
        const auto before = hand_holds(entry(c.input));
        box->setFocus();
        box->selectAll();
        QTest::keyClick(box, Qt::Key_Backspace);
        hand->clear_records();
        QTest::keyClicks(box, QString::fromLatin1(c.typed));
        EXPECT_EQ(box->cleanText().toStdString(), c.shown);
        ASSERT_TRUE(hmi_requests_reached_the_hand());
        EXPECT_TRUE(writes_at_hand(entry(c.input)).empty()) << "sent while typing";
        EXPECT_EQ(hand_holds(entry(c.input)), before);

        QPushButton* write = c.input == 0 ? panel->joint_mask_write_btn : panel->csp_write_btn;
        write->click();
        const bool refused = *c.shown == 0;
        EXPECT_EQ(box->styleSheet().contains("#ff0000"), refused);
        EXPECT_EQ(box->toolTip().isEmpty(), !refused) << box->toolTip().toStdString();
        if (refused) {
            QCoreApplication::processEvents();
            panel_test::save_screenshot(panel.get(), "spinal_comm-input-refused");
        }
        ASSERT_TRUE(hmi_requests_reached_the_hand());
        if (refused) {
            EXPECT_TRUE(writes_at_hand(entry(c.input)).empty());
            EXPECT_EQ(hand_holds(entry(c.input)), before);
        } else {
            EXPECT_EQ(writes_at_hand(entry(c.input)), std::vector<std::int64_t>{c.sent});
            EXPECT_EQ(hand_holds(entry(c.input)), c.sent);
            EXPECT_FALSE(box->styleSheet().contains("#ff0000"));
        }
    }
}

}  // namespace
