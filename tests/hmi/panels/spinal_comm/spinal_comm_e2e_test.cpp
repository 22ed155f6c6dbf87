// The main-board communication window end to end: a real kelohub and the
// simulated hand; the hand's settings shown, a PDO cycle written and read
// back; the inputs filled with what the hand holds when the window opens
// and at Refresh with auto refresh off; a Write of a group not read changes
// nothing on the hand; a Write sends what the inputs show, typed key by
// key, and a text or a value of the hand an input cannot take is refused on
// the input; closing the window sends nothing typed. What the hand holds is
// read back through the hub.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTextEdit>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "control/enhanced_base_controller.h"
#include "panels/common/interfaces/hand_link.h"
#include "panels/common/text/input_refusals.h"
#include "panels/spinal_comm/spinal_comm_ctrl_panel.h"
#include "panels/spinal_comm/spinal_comm_ctrl_panel_managers.h"
#include "panels/top/top_panel_owners.h"
#include "window_session_fixture.h"

namespace {

// The top panel's link, connected as the fixture's connect leaves the
// client (the top panel here has made no connection of its own).
struct SessionLink : HandLink {
    std::shared_ptr<HandLink> top;
    std::shared_ptr<SocketClient> client;
    SessionLink(std::shared_ptr<HandLink> top_, std::shared_ptr<SocketClient> client_)
        : top(std::move(top_)), client(std::move(client_)) {}
    bool connected() const override { return client->init_flag; }
    std::shared_ptr<ObjectDictionaryAdapter> od_adapter() const override { return top->od_adapter(); }
    std::optional<std::string> hand_dev_name() const override { return top->hand_dev_name(); }
};

struct SpinalCommE2E : hmi_test::WindowSessionFixture {
    std::shared_ptr<EnhancedBaseController> controller;
    std::unique_ptr<SpinalCommCtrlPanel> panel;

    std::shared_ptr<HandLink> session_link() const {
        return std::make_shared<SessionLink>(make_top_panel_hand_link(window->top_panel), client);
    }

    void TearDown() override {
        if (panel) panel->close();
        panel.reset();
        hmi_test::WindowSessionFixture::TearDown();
    }

    // The window as the top panel's button opens it over the connection.
    void open_window() {
        controller = std::make_shared<EnhancedBaseController>(od, client, config);
        panel = std::make_unique<SpinalCommCtrlPanel>(controller, client, session_link());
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
    // The answers the HMI's cache has taken for setting `i`.
    std::uint64_t replies(std::size_t i) const {
        std::uint64_t count = 0;
        client->od()->visit(std::string_view(entry(i)), [&count](OdEntry& e) { count = e.reply_count; });
        return count;
    }
    // Runs `read` (opening the window, or Refresh) while the hand withholds
    // its answer to the joint mask's read, and waits until the fill has
    // ended. Once every other setting has had its answer and the hand has
    // dropped the mask's, the fill waits only for an answer that cannot
    // come: its clock is moved on by its whole wait, so that it ends as at
    // its deadline.
    void fill_all_but_the_lost_mask(const std::function<void()>& read) {
        std::array<std::uint64_t, kSpinalSettingCount> before{};
        for (std::size_t i = 0; i < kSpinalSettingCount; ++i) before[i] = replies(i);
        const std::uint64_t dropped = hand->counters().answers_dropped;
        read();
        ASSERT_TRUE(panel_test::wait_until(
            [&] {
                if (hand->counters().answers_dropped <= dropped) return false;
                for (std::size_t i = 1; i < kSpinalSettingCount; ++i) {
                    if (replies(i) <= before[i]) return false;
                }
                return true;
            },
            30000));
        panel->manager->fill_clock = [] {
            return std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(SpinalCommCtrlPanelManagers::kFillWaitMs);
        };
        ASSERT_TRUE(panel_test::wait_until([&] { return !panel->manager->fill_timer->isActive(); }, 30000));
        panel->manager->fill_clock = [] { return std::chrono::steady_clock::now(); };
    }
};

TEST_F(SpinalCommE2E, ShowsTheBoardsSettingsAndWritesThePdoGroup) {
    controller = std::make_shared<EnhancedBaseController>(od, client, config);
    SpinalCommCtrlPanel panel(controller, client, session_link());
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
    ASSERT_NO_FATAL_FAILURE(fill_all_but_the_lost_mask([&] { open_window(); }));

    for (const char* language : {"zh_CN", "en_US"}) {
        global_config().language_formatter().set_language(language);
        SCOPED_TRACE(language);
        ASSERT_NO_FATAL_FAILURE(fill_all_but_the_lost_mask([&] { panel->refresh_btn->click(); }));
        EXPECT_FALSE(inputs_read());  // all but the mask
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

// Key by key into the CSP level (decimal, 0-255) and the joint mask (hex,
// up to 0x7FFFFFFF): nothing goes out while typing and every key stays in
// the input as typed. Confirmed (Enter, or Tab out of the input), a text the
// input cannot take stays as typed and is refused on the input with the
// reason; the Write then sends nothing of it. A text it takes goes out as
// shown.
TEST_F(SpinalCommE2E, AWriteSendsWhatTheInputsShowTypedKeyByKey) {
    const std::string shown_language = global_config().language_formatter().get_current_language();
    open_window();
    panel->activateWindow();
    ASSERT_TRUE(panel_test::wait_until([&] { return inputs_read(); }, 30000));
    ASSERT_TRUE(panel_test::wait_until([&] { return !panel->manager->fill_timer->isActive(); }, 30000));
    enum class Refusal { None, NotWhole, OutOfRange };
    struct Case {
        std::size_t input;
        const char* typed;
        Qt::Key confirm;
        Refusal refusal;
        std::int64_t sent;
    };
    const Case cases[] = {
        {1, "70000", Qt::Key_Return, Refusal::OutOfRange, 0}, {1, "300", Qt::Key_Tab, Refusal::OutOfRange, 0},
        {1, "1e99", Qt::Key_Return, Refusal::NotWhole, 0},    {1, "12.5", Qt::Key_Tab, Refusal::NotWhole, 0},
        {1, "abc", Qt::Key_Return, Refusal::NotWhole, 0},     {1, "150", Qt::Key_Return, Refusal::None, 150},
        {1, "151", Qt::Key_Tab, Refusal::None, 151},          {0, "70000", Qt::Key_Return, Refusal::None, 0x70000},
        {0, "1e99", Qt::Key_Tab, Refusal::None, 0x1E99},      {0, "12.5", Qt::Key_Return, Refusal::NotWhole, 0},
        {0, "xyz", Qt::Key_Tab, Refusal::NotWhole, 0},        {0, "FFFFFFFF", Qt::Key_Return, Refusal::OutOfRange, 0},
        {0, "abc", Qt::Key_Return, Refusal::None, 0xABC},
    };
    for (const auto& c : cases) {
        TypedSpinBox* box = panel->inputs[c.input];
        SCOPED_TRACE(std::string(entry(c.input)) + " <- '" + c.typed + "'");
        const auto before = hand_holds(entry(c.input));
        box->setFocus();
        ASSERT_TRUE(panel_test::wait_until([&] { return box->hasFocus(); }));
        box->selectAll();
        QTest::keyClick(box, Qt::Key_Backspace);
        hand->clear_records();
        QTest::keyClicks(box, QString::fromLatin1(c.typed));
        EXPECT_EQ(box->cleanText().toStdString(), c.typed) << "a key was dropped";
        EXPECT_FALSE(box->styleSheet().contains("#ff0000")) << "marked before it was confirmed";
        ASSERT_TRUE(hmi_requests_reached_the_hand());
        EXPECT_TRUE(writes_at_hand(entry(c.input)).empty()) << "sent while typing";
        EXPECT_EQ(hand_holds(entry(c.input)), before);

        QTest::keyClick(box, c.confirm);
        if (c.confirm == Qt::Key_Tab) {
            ASSERT_TRUE(panel_test::wait_until([&] { return !box->hasFocus(); }));
        }
        const bool refused = c.refusal != Refusal::None;
        EXPECT_EQ(box->cleanText().toStdString(), c.typed) << "the confirmed text was replaced";
        EXPECT_EQ(box->styleSheet().contains("#ff0000"), refused);
        const QString tip = box->toolTip();
        if (c.refusal == Refusal::OutOfRange) {
            EXPECT_TRUE(tip.contains(c.input == 0 ? "0x7FFFFFFF" : "255")) << tip.toStdString();
        }
        if (c.refusal == Refusal::NotWhole) {
            EXPECT_TRUE(tip.contains(QString::fromLatin1(c.typed))) << tip.toStdString();
        }
        if (std::string(c.typed) == "70000" && c.input == 1) {
            // The reason in the language shown when the text is confirmed.
            for (const char* language : {"zh_CN", "en_US"}) {
                global_config().language_formatter().set_language(language);
                QTest::keyClick(box, Qt::Key_Return);
                EXPECT_EQ(box->toolTip(), out_of_range_text("70000", "0", "255"));
                panel_test::save_tooltip_screenshot(
                    box, QStringLiteral("spinal_comm-input-refused-%1").arg(QString(language).left(2)));
            }
            global_config().language_formatter().set_language(shown_language);
        }

        QPushButton* write = c.input == 0 ? panel->joint_mask_write_btn : panel->csp_write_btn;
        write->click();
        EXPECT_EQ(box->styleSheet().contains("#ff0000"), refused);
        EXPECT_EQ(box->toolTip().isEmpty(), !refused) << box->toolTip().toStdString();
        ASSERT_TRUE(hmi_requests_reached_the_hand());
        if (refused) {
            EXPECT_TRUE(writes_at_hand(entry(c.input)).empty());
            EXPECT_EQ(hand_holds(entry(c.input)), before);
        } else {
            EXPECT_EQ(writes_at_hand(entry(c.input)), std::vector<std::int64_t>{c.sent});
            EXPECT_EQ(hand_holds(entry(c.input)), c.sent);
            EXPECT_EQ(box->value(), c.sent);
        }
    }
}

// The hand holds values its inputs cannot show: the window leaves them
// empty and says why on the input (the value held and the input's range),
// rather than show another number as the hand's; their groups are not
// written.
TEST_F(SpinalCommE2E, AValueTheInputCannotShowIsRefusedOnTheInput) {
    struct Case {
        std::size_t input;
        std::uint64_t held;
        const char* held_text;
        const char* high_text;
    };
    const Case cases[] = {
        {0, 0xFFFFFFFFu, "0xFFFFFFFF", "0x7FFFFFFF"},
        {4, 3000000000u, "3000000000", "2147483647"},
    };
    for (const auto& c : cases) {
        const auto key = od->index_of(entry(c.input));
        ASSERT_TRUE(key && hand->set(key->index, key->subindex, c.held)) << entry(c.input);
    }
    const std::string shown_language = global_config().language_formatter().get_current_language();
    global_config().language_formatter().set_language("zh_CN");
    open_window();
    ASSERT_TRUE(panel_test::wait_until([&] { return inputs_read({0, 4}); }, 30000));
    ASSERT_TRUE(panel_test::wait_until([&] { return !panel->manager->fill_timer->isActive(); }, 30000));
    // Read on opening, and again at Refresh in the other language.
    for (const char* language : {"zh_CN", "en_US"}) {
        SCOPED_TRACE(language);
        if (language != std::string("zh_CN")) {
            global_config().language_formatter().set_language(language);
            panel->refresh_btn->click();
            ASSERT_TRUE(panel_test::wait_until([&] { return !panel->manager->fill_timer->isActive(); }, 30000));
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(entry(c.input));
            TypedSpinBox* box = panel->inputs[c.input];
            EXPECT_EQ(panel->manager->input_sources[c.input], Source::Default);
            EXPECT_TRUE(box->cleanText().isEmpty()) << "shows " << box->text().toStdString();
            EXPECT_TRUE(box->styleSheet().contains("#ff0000"));
            EXPECT_EQ(box->toolTip(), hand_value_unshown_text(c.held_text, box->prefix() + "0", c.high_text));
        }
        panel_test::save_tooltip_screenshot(
            panel->inputs[0], QStringLiteral("spinal_comm-hand-value-unshown-%1").arg(QString(language).left(2)));
    }
    global_config().language_formatter().set_language(shown_language);
    hand->clear_records();
    panel->joint_mask_write_btn->click();
    panel->pdo_write_btn->click();
    ASSERT_TRUE(hmi_requests_reached_the_hand());
    for (const auto& c : cases) {
        EXPECT_TRUE(writes_at_hand(entry(c.input)).empty()) << entry(c.input);
        EXPECT_EQ(hand_holds(entry(c.input)), static_cast<std::int64_t>(c.held)) << entry(c.input);
    }
}

// The CSP level typed key by key and the window closed by its title bar,
// with the input focused or after another window took the focus: nothing is
// written, and the window opened again shows in every input what the hand
// holds.
TEST_F(SpinalCommE2E, ClosingTheWindowWritesNothingTyped) {
    open_window();
    ASSERT_TRUE(panel_test::wait_until([&] { return inputs_read(); }, 30000));
    ASSERT_TRUE(panel_test::wait_until([&] { return !panel->manager->fill_timer->isActive(); }, 30000));
    const std::size_t level = 1;
    const auto held = hand_holds(entry(level));
    ASSERT_TRUE(held.has_value());
    ASSERT_NE(*held, 150);
    for (const bool other_window_first : {false, true}) {
        SCOPED_TRACE(other_window_first ? "closed after another window took the focus"
                                        : "closed with the input focused");
        TypedSpinBox* box = panel->inputs[level];
        panel->activateWindow();
        box->setFocus();
        ASSERT_TRUE(panel_test::wait_until([&] { return box->hasFocus(); }));
        box->selectAll();
        hand->clear_records();
        QTest::keyClicks(box, "150");
        ASSERT_EQ(box->cleanText().toStdString(), "150");
        QWidget other;
        if (other_window_first) {
            other.show();
            other.activateWindow();
            ASSERT_TRUE(panel_test::wait_until([&] { return QApplication::activeWindow() == &other; }));
        }
        ASSERT_TRUE(panel_test::close_by_title_bar(panel.get()));
        ASSERT_TRUE(hmi_requests_reached_the_hand());
        for (std::size_t i = 0; i < kSpinalSettingCount; ++i)
            EXPECT_TRUE(writes_at_hand(entry(i)).empty()) << entry(i) << " was written";
        EXPECT_EQ(hand_holds(entry(level)), held);

        panel->show();
        ASSERT_TRUE(panel_test::wait_until([&] { return !panel->manager->fill_timer->isActive(); }, 30000));
        EXPECT_TRUE(inputs_read());
        EXPECT_EQ(box->value(), *held);
        expect_inputs_show_the_hand();
    }
}

}  // namespace
