// The main-board communication window without a hub: the read tick, the
// refresh that reads the hand into the inputs, the value formats of the
// labels and the realtime area, the Write records and their failures, the
// groups that are not written, and what closing does.
#include <QApplication>
#include <QClipboard>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTextEdit>

#include <array>

#include "dictionary_panel_fixture.h"
#include "foundation/global_config.h"
#include "panels/common/interfaces/hand_link.h"
#include "panels/spinal_comm/spinal_comm_ctrl_panel.h"
#include "panels/spinal_comm/spinal_comm_ctrl_panel_handlers.h"
#include "panels/spinal_comm/spinal_comm_ctrl_panel_managers.h"

namespace {

using panel_test::DictionaryPanelFixture;
using panel_test::SdoRequest;

// The settings' name-table constants, in the window's order.
const char* const kConstants[] = {
    "Joints_Mask_Bitmap",
    "CSP_Sin_Level",
    "Global_RPDO_ID",
    "Global_TPDO_ID",
    "Joint_PDO_Cycle",
    "Joint_RPDO_Trigger_Offset",
    "Joint_TPDO_Trigger_Offset",
    "SDO_Fast_Response",
    "SDO_Auto_Request",
    "RPDO_Direct_Distribution",
    "TPDO_Actively_Report",
    "PDO_Enable",
};

TEST(SpinalValueFormat, LabelAndRealtimeFormats) {
    EXPECT_EQ(format_spinal_value(OdValue(0), SpinalValueFormat::Hex4), "0x0000");
    EXPECT_EQ(format_spinal_value(OdValue(0xFFFFF), SpinalValueFormat::Hex4), "0xFFFFF");
    EXPECT_EQ(format_spinal_value(OdValue(0), SpinalValueFormat::Hex2), "0x00");
    EXPECT_EQ(format_spinal_value(OdValue(1), SpinalValueFormat::Hex), "0x1");
    EXPECT_EQ(format_spinal_value(OdValue(171), SpinalValueFormat::Hex), "0xAB");
    EXPECT_EQ(format_spinal_value(OdValue(10000), SpinalValueFormat::Decimal), "10000");
    EXPECT_EQ(format_spinal_value(std::nullopt, SpinalValueFormat::Hex4), "None");
}

// The hand's answers to five of the window's reads (the RPDO id 1, PDO on).
void answer_five(DictionaryPanelFixture& f, std::int64_t mask, std::int64_t tpdo_id, std::int64_t cycle) {
    f.reply("Joints Mask Bitmap", OdValue(mask));
    f.reply("Global RPDO ID", OdValue(1));
    f.reply("Global TPDO ID", OdValue(tpdo_id));
    f.reply("Joint PDO Cycle", OdValue(cycle));
    f.reply("PDO Enable", OdValue(1));
}

// The owner as the window sees it here: connected (a test can say not);
// the cache and the device name are the client's.
struct ClientOwner : HandLink {
    bool is_connected = true;
    bool connected() const override { return is_connected; }
    std::shared_ptr<ObjectDictionaryAdapter> od_adapter() const override { return nullptr; }
    std::optional<std::string> hand_dev_name() const override { return std::nullopt; }
};

struct SpinalWindow : DictionaryPanelFixture {
    std::shared_ptr<ClientOwner> owner = std::make_shared<ClientOwner>();
    SpinalCommCtrlPanel panel{controller, client, owner};
    SpinalCommCtrlPanelManagers& manager = *panel.manager;
    std::vector<std::chrono::milliseconds> pauses;

    void SetUp() override {
        panel.handler->pause = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
    }
    QSpinBox* input(int i) const { return panel.inputs[static_cast<std::size_t>(i)]; }
    // The refresh button pressed while connected, and the hand's answers to
    // its twelve reads: `values` in the window's order. Returns once every
    // input has taken its answer.
    void read_from_hand(const std::array<std::int64_t, kSpinalSettingCount>& values) {
        client->init_flag = true;
        panel.refresh_btn->click();
        const auto reads = sent();
        ASSERT_EQ(reads.size(), 12u);
        for (std::size_t i = 0; i < values.size(); ++i) reply(spinal_comm_settings()[i].cache_name, OdValue(values[i]));
        ASSERT_TRUE(panel_test::wait_until([&] { return !manager.fill_timer->isActive(); }));
        for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(input(static_cast<int>(i))->value(), values[i]) << i;
    }
    // The inputs' defaults as the hand's values.
    static constexpr std::array<std::int64_t, kSpinalSettingCount> kDefaults{0, 0, 1, 1, 10000, 0, 4000, 0, 1, 0, 0, 0};
    QString label(int i) const { return panel.value_labels[static_cast<std::size_t>(i)]->text(); }
    QString operations() const { return panel.operation_text->toPlainText(); }
    void expect_writes(const std::vector<SdoRequest>& got, const std::vector<std::pair<int, std::int64_t>>& want) {
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            const auto a = address(kConstants[want[i].first]);
            EXPECT_TRUE(got[i].is_write()) << i;
            EXPECT_EQ(got[i].index, a.index) << i;
            EXPECT_EQ(got[i].subindex, a.subindex) << i;
            EXPECT_EQ(got[i].value, want[i].second) << i;
        }
    }
};

TEST_F(SpinalWindow, InputsStartAtTheirDefaultsWithTheirRanges) {
    const int defaults[] = {0, 0, 1, 1, 10000, 0, 4000, 0, 1, 0, 0, 0};
    const int maxima[] = {2147483647, 255,        255,        255,        2147483647, 2147483647,
                          2147483647, 2147483647, 2147483647, 2147483647, 2147483647, 2147483647};
    for (int i = 0; i < kSpinalSettingCount; ++i) {
        EXPECT_EQ(input(i)->value(), defaults[i]) << i;
        EXPECT_EQ(input(i)->maximum(), maxima[i]) << i;
    }
    EXPECT_EQ(input(0)->prefix(), "0x");
    EXPECT_EQ(input(0)->displayIntegerBase(), 16);
    EXPECT_EQ(input(4)->displayIntegerBase(), 10);
    // Every value label empty until the board is read, the CSP level too.
    for (int i = 0; i < kSpinalSettingCount; ++i) EXPECT_EQ(label(i), "") << i;
}

// The refresh button reads the hand whether auto refresh is on or off, and
// the inputs, the labels and the realtime area show the answers; while not
// connected it sends nothing and the inputs keep what they hold.
TEST_F(SpinalWindow, RefreshReadsTheHandsValuesIntoTheInputs) {
    EXPECT_FALSE(manager.spinal_comm_ctrl_enable);
    panel.refresh_btn->click();
    EXPECT_TRUE(sent().empty()) << "not connected";
    EXPECT_EQ(input(0)->value(), 0);

    const std::array<std::int64_t, kSpinalSettingCount> hand{0xFFFFF, 3, 2, 0x2A, 5000, 100, 3000, 1, 0, 1, 1, 1};
    read_from_hand(hand);
    EXPECT_EQ(input(0)->text(), "0xfffff");
    EXPECT_EQ(label(0), "0xFFFFF");
    EXPECT_EQ(label(4), "5000");
    EXPECT_TRUE(panel.realtime_text->toPlainText().contains(": 0x2A"));
    for (std::size_t i = 0; i < hand.size(); ++i)
        EXPECT_EQ(manager.input_sources[i], SpinalCommCtrlPanelManagers::InputSource::Read) << i;
    EXPECT_FALSE(manager.spinal_comm_ctrl_enable) << "auto refresh stays off";
    for (QPushButton* b : {panel.joint_mask_write_btn, panel.csp_write_btn, panel.pdo_write_btn, panel.rts_write_btn})
        EXPECT_TRUE(b->toolTip().isEmpty());

    // An input the operator edits while a read is under way keeps what the
    // operator typed; the others take the answers.
    panel.refresh_btn->click();
    sent();
    input(4)->setValue(7000);
    reply("Joint PDO Cycle", OdValue(5000));
    reply("Global RPDO ID", OdValue(9));
    ASSERT_TRUE(panel_test::wait_until([&] { return input(2)->value() == 9; }));
    EXPECT_EQ(input(4)->value(), 7000);
    EXPECT_EQ(manager.input_sources[4], SpinalCommCtrlPanelManagers::InputSource::Edited);
}

// A Write of a group whose inputs were neither read from the hand nor edited
// would write the window's defaults over the hand's settings: nothing is
// sent, the record and the Write button's tooltip say why. A disconnect
// forgets what was read; what the operator typed stays.
TEST_F(SpinalWindow, AGroupNeitherReadNorEditedIsNotWritten) {
    const QString not_read =
        QString::fromStdString(global_config().language_formatter().get_text("spinal_group_not_read"));
    const struct {
        QPushButton* button;
        const char* failed_key;
    } groups[] = {{panel.joint_mask_write_btn, "write_joint_mask_failed"},
                  {panel.csp_write_btn, "write_csp_failed"},
                  {panel.pdo_write_btn, "write_pdo_settings_failed"},
                  {panel.rts_write_btn, "write_rts_settings_failed"}};
    for (const auto& g : groups) {
        SCOPED_TRACE(g.failed_key);
        panel.operation_text->clear();
        EXPECT_EQ(g.button->toolTip(), not_read);
        g.button->click();
        EXPECT_TRUE(sent().empty());
        const QStringList lines = operations().split('\n');
        ASSERT_EQ(lines.size(), 2);
        EXPECT_EQ(lines[1], QString::fromStdString(global_config().language_formatter().get_text(g.failed_key)) + ": " +
                                not_read);
    }
    // One edited input of five is not the group.
    input(4)->setValue(5000);
    panel.pdo_write_btn->click();
    EXPECT_TRUE(sent().empty());
    // Edited, the joint mask goes out as typed.
    input(0)->setValue(0x3);
    EXPECT_TRUE(panel.joint_mask_write_btn->toolTip().isEmpty());
    panel.joint_mask_write_btn->click();
    expect_writes(sent(), {{0, 0x3}});

    read_from_hand(kDefaults);
    panel.pdo_write_btn->click();
    EXPECT_EQ(sent().size(), 5u);

    // A disconnect: what was read is forgotten, the operator's edits stay.
    input(0)->setValue(0x5);
    panel.stop_refresh();
    EXPECT_EQ(panel.pdo_write_btn->toolTip(), not_read);
    EXPECT_TRUE(panel.joint_mask_write_btn->toolTip().isEmpty()) << "the mask was edited after the read";
    panel.pdo_write_btn->click();
    EXPECT_TRUE(sent().empty());
}

// An input left half typed (a text that is no number of its range) is not
// replaced by the value it showed before: the Write refuses it on the input.
TEST_F(SpinalWindow, AHalfTypedInputIsRefusedOnItself) {
    read_from_hand(kDefaults);
    QSpinBox* box = input(1);
    box->setFocus();
    box->selectAll();
    QTest::keyClick(box, Qt::Key_Backspace);
    ASSERT_FALSE(box->hasAcceptableInput());
    panel.csp_write_btn->click();
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(box->styleSheet().contains("#ff0000"));
    EXPECT_FALSE(box->toolTip().isEmpty());
    // Typing takes the mark away; the value typed goes out.
    QTest::keyClicks(box, "9");
    EXPECT_FALSE(box->styleSheet().contains("#ff0000"));
    panel.csp_write_btn->click();
    expect_writes(sent(), {{1, 9}});
}

TEST_F(SpinalWindow, AutoRefreshReadsTheTwelveEntriesAndShowsTheCache) {
    panel.auto_refresh_btn->click();
    EXPECT_TRUE(manager.spinal_comm_ctrl_enable);
    EXPECT_TRUE(manager.refresh_timer->isActive());
    EXPECT_TRUE(manager.spinal_comm_ctrl_timer->isActive());
    EXPECT_TRUE(panel.auto_refresh_btn->styleSheet().contains("#ff6b6b"));
    sent();
    manager.update_spinal_comm_ctrl_status();
    const auto reads = sent();
    ASSERT_EQ(reads.size(), 12u);
    for (std::size_t i = 0; i < reads.size(); ++i) {
        const auto a = address(kConstants[i]);
        EXPECT_TRUE(reads[i].is_read());
        EXPECT_EQ(reads[i].index, a.index) << kConstants[i];
        EXPECT_EQ(reads[i].subindex, a.subindex) << kConstants[i];
    }

    answer_five(*this, 0, 0x2A, 10000);
    panel.refresh_btn->click();
    EXPECT_EQ(label(0), "0x0000");
    EXPECT_EQ(label(2), "0x1");
    EXPECT_EQ(label(3), "0x2A");
    EXPECT_EQ(label(4), "10000");
    EXPECT_EQ(label(1), "None");
    EXPECT_EQ(label(11), "1");
    const QStringList realtime = panel.realtime_text->toPlainText().split('\n');
    ASSERT_GE(realtime.size(), 11);
    EXPECT_EQ(realtime[0].size(), 8);  // HH:MM:SS
    auto text = [](const char* key) {
        return QString::fromStdString(global_config().language_formatter().get_text(key));
    };
    EXPECT_EQ(realtime[1], text("joints_mask_bitmap") + ": 0x00");
    EXPECT_EQ(realtime[2], text("csp_simulation") + ": None");
    EXPECT_EQ(realtime[3], text("global_rpdo_id") + ": 0x1");
    EXPECT_EQ(realtime[4], text("global_tpdo_id") + ": 0x2A");
    EXPECT_EQ(realtime[5], text("joint_pdo_cycle") + ": 10000");
    EXPECT_EQ(realtime[10], text("pdo_enable") + ": 1");
    panel.resize(1200, 800);
    panel_test::save_screenshot(&panel, "spinal_comm-values");

    // A cleared cache (a disconnect) shows None everywhere.
    od_adapter->clear();
    panel.refresh_btn->click();
    for (int i = 0; i < kSpinalSettingCount; ++i) EXPECT_EQ(label(i), "None") << i;
}

TEST_F(SpinalWindow, WriteRecordsOfEachGroup) {
    read_from_hand(kDefaults);
    input(0)->setValue(0x1F);
    panel.joint_mask_write_btn->click();
    expect_writes(sent(), {{0, 0x1F}});
    const auto mask_text = QString::fromStdString(global_config().language_formatter().get_text("write_joint_mask"));
    EXPECT_TRUE(operations().endsWith("\n" + mask_text + ": 0x1F")) << operations().toStdString();
    EXPECT_TRUE(log->contains("write joint mask: 0x1F"));

    input(1)->setValue(7);
    panel.csp_write_btn->click();
    expect_writes(sent(), {{1, 7}});
    EXPECT_TRUE(log->contains("write csp: 7"));

    panel.pdo_write_btn->click();
    expect_writes(sent(), {{2, 1}, {3, 1}, {4, 10000}, {5, 0}, {6, 4000}});
    EXPECT_TRUE(
        operations().endsWith("\nGlobal RPDO ID: 0x0001\nGlobal TPDO ID: 0x0001\nJoint PDO Cycle: 10000\n"
                              "Joint RPDO Offset: 0\nJoint TPDO Offset: 4000\n"))
        << operations().toStdString();
    EXPECT_TRUE(
        log->contains("write pdo settings: Global RPDO ID: 0x0001, Global TPDO ID: 0x0001, Joint PDO Cycle: "
                      "10000, Joint RPDO Offset: 0, Joint TPDO Offset: 4000"));
    EXPECT_TRUE(pauses.empty());

    input(8)->setValue(0);
    panel.rts_write_btn->click();
    expect_writes(sent(), {{7, 0}, {8, 0}, {9, 0}, {10, 0}, {11, 0}});
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(50)));
    EXPECT_TRUE(
        operations().endsWith("\nSDO Fast Response: 0\nSDO Auto Request: 0\nRPDO Direct Distribution: 0\n"
                              "TPDO Actively Report: 0\nPDO Enable: 0\n"));
    EXPECT_TRUE(
        log->contains("write rts settings: SDO Fast Response: 0, SDO Auto Request: 0, RPDO Direct "
                      "Distribution: 0, TPDO Actively Report: 0, PDO Enable: 0"));

    panel.copy_btn->click();
    EXPECT_EQ(QApplication::clipboard()->text(), operations());
    panel.resize(1200, 800);
    panel_test::save_screenshot(&panel, "spinal_comm-records");
    panel.clear_btn->click();
    EXPECT_TRUE(operations().isEmpty());
}

TEST_F(SpinalWindow, AGroupWithAValueItsEntryCannotTakeSendsNothing) {
    read_from_hand(kDefaults);
    input(9)->setValue(300);  // RPDO Direct Distribution is one byte
    input(11)->setValue(1);
    panel.rts_write_btn->click();
    EXPECT_TRUE(sent().empty());
    const auto failed =
        QString::fromStdString(global_config().language_formatter().get_text("write_rts_settings_failed"));
    const QStringList lines = operations().split('\n');
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0].size(), 8);
    EXPECT_EQ(lines[1], failed +
                            ": RPDO Direct Distribution: 300 does not fit entry 0x52A0/3: uint8 takes whole "
                            "numbers from 0 to 255");
    EXPECT_TRUE(log->contains("write rts settings failed: RPDO Direct Distribution: 300 does not fit"));
    EXPECT_TRUE(pauses.empty());
    // The refusal shows on the input too.
    EXPECT_TRUE(input(9)->styleSheet().contains("#ff0000"));
    EXPECT_TRUE(input(9)->toolTip().contains("255")) << input(9)->toolTip().toStdString();
    EXPECT_FALSE(input(11)->styleSheet().contains("#ff0000"));
}

// What an operator may type into the spin boxes, Write pressed after each:
// the box's value stays a number of its range; a text it cannot take stays
// as typed and is refused on the box, and a group whose number its entry
// cannot take goes out not at all, with the refusal in the record area.
TEST_F(SpinalWindow, TypedInputsGoOutWholeOrAreRefusedBeforeAnythingIsSent) {
    struct Group {
        QPushButton* button;
        std::vector<int> inputs;
    };
    const Group mask{panel.joint_mask_write_btn, {0}};
    const Group csp{panel.csp_write_btn, {1}};
    const Group pdo{panel.pdo_write_btn, {2, 3, 4, 5, 6}};
    const Group rts{panel.rts_write_btn, {7, 8, 9, 10, 11}};
    struct Case {
        int input;
        const Group* group;
        const char* typed;
    };
    const char* texts[] = {"", "abc", "1.5", "0x10", "\uff11\uff10", "-5", "99999999999", "70000", "nan", "inf"};
    read_from_hand(kDefaults);
    std::vector<Case> cases;
    for (const char* t : texts) {
        cases.push_back({0, &mask, t});
        cases.push_back({1, &csp, t});
        cases.push_back({4, &pdo, t});
        cases.push_back({2, &pdo, t});
        cases.push_back({7, &rts, t});
    }
    // The largest number each setting's entry takes, from its type in the
    // device description: four bytes for the joint mask and the PDO cycle
    // and offsets, one byte for every other.
    constexpr std::int64_t kFourBytes = 4294967295, kOneByte = 255;
    constexpr std::int64_t kEntryMost[kSpinalSettingCount] = {kFourBytes, kOneByte,   kOneByte,   kOneByte,
                                                              kFourBytes, kFourBytes, kFourBytes, kOneByte,
                                                              kOneByte,   kOneByte,   kOneByte,   kOneByte};
    int refused = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.input) + " <- '" + c.typed + "'");
        for (int i = 0; i < kSpinalSettingCount; ++i) input(i)->setValue(spinal_comm_settings()[i].input_default);
        sent();
        panel.operation_text->clear();
        QSpinBox* box = input(c.input);
        box->setFocus();
        box->selectAll();
        // Key by key as a keyboard types them (full-width digits included,
        // which QTest's own typing cannot send).
        for (const QChar ch : QString::fromUtf8(c.typed)) {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
            QApplication::sendEvent(box, &press);
        }
        QTest::keyClick(box, Qt::Key_Return);
        EXPECT_GE(box->value(), box->minimum());
        EXPECT_LE(box->value(), box->maximum());
        const bool box_takes = box->hasAcceptableInput();
        c.group->button->click();
        const auto got = sent();
        bool fits = true;
        for (int i : c.group->inputs)
            if (input(i)->value() > kEntryMost[i]) fits = false;
        if (!box_takes) {
            // Kept as typed and refused on the box itself.
            EXPECT_EQ(box->cleanText(), QString::fromUtf8(c.typed).trimmed());
            EXPECT_TRUE(got.empty());
            EXPECT_TRUE(box->styleSheet().contains("#ff0000"));
        } else if (fits) {
            EXPECT_EQ(got.size(), c.group->inputs.size());
        } else {
            ++refused;
            EXPECT_TRUE(got.empty());
            EXPECT_TRUE(operations().contains("does not fit entry")) << operations().toStdString();
        }
        EXPECT_FALSE(log->contains("Uncaught exception"));
    }
    // Of the numbers the boxes take, only 70000 typed into the one-byte SDO
    // Fast Response.
    EXPECT_EQ(refused, 1);
    // "70000" fits the SDO Fast Response box but not its one-byte entry.
    input(7)->setValue(70000);
    panel.rts_write_btn->click();
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(operations().contains("uint8 takes whole numbers from 0 to 255")) << operations().toStdString();
}

TEST_F(SpinalWindow, ClosingSwitchesAutoRefreshOff) {
    panel.show();
    panel.auto_refresh_btn->click();
    ASSERT_TRUE(manager.spinal_comm_ctrl_enable);
    panel.close_btn->click();
    EXPECT_FALSE(panel.isVisible());
    EXPECT_FALSE(manager.spinal_comm_ctrl_enable);
    EXPECT_FALSE(manager.refresh_timer->isActive());
    EXPECT_FALSE(manager.spinal_comm_ctrl_timer->isActive());
    EXPECT_FALSE(panel.auto_refresh_btn->isChecked());
    EXPECT_EQ(panel.auto_refresh_btn->text().toStdString(),
              global_config().language_formatter().get_text("start_auto_refresh"));
    EXPECT_TRUE(log->contains("spinal comm ctrl panel closed"));
    // A connect starts the read timer again; its ticks send nothing.
    manager.spinal_comm_ctrl_timer->start();
    sent();
    manager.update_spinal_comm_ctrl_status();
    EXPECT_TRUE(sent().empty());
}

using SpinalWindowLife = DictionaryPanelFixture;

// The window takes the language current when it is built (a language switch
// leaves it as it is, and the engineering view that opens it is Chinese):
// its title, group titles, buttons and realtime lines in that language.
TEST_F(SpinalWindowLife, BuiltInEitherLanguageShowsItsTexts) {
    auto& texts = global_config().language_formatter();
    const std::string before = texts.get_current_language();
    struct Case {
        const char* language;
        const char* shot;
        QString title, mask_group, write, auto_refresh, close;
    };
    const Case cases[] = {
        {"zh_CN", "spinal_comm-values-zh", "主板通信控制", "关节掩码位图", "写入", "开始自动刷新", "关闭"},
        {"en_US", "spinal_comm-values-en", "Main board communication control", "Joint mask bitmap", "Write",
         "Start auto refresh", "Close"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        texts.set_language(c.language);
        SpinalCommCtrlPanel panel{controller, client, nullptr};
        EXPECT_EQ(panel.windowTitle(), c.title);
        QStringList groups;
        for (const auto* g : panel.findChildren<QGroupBox*>()) groups << g->title();
        EXPECT_TRUE(groups.contains(c.mask_group)) << groups.join(" | ").toStdString();
        for (QPushButton* b :
             {panel.joint_mask_write_btn, panel.csp_write_btn, panel.pdo_write_btn, panel.rts_write_btn})
            EXPECT_EQ(b->text(), c.write);
        EXPECT_EQ(panel.auto_refresh_btn->text(), c.auto_refresh);
        EXPECT_EQ(panel.close_btn->text(), c.close);
        // Values shown, with the realtime lines in the window's language.
        panel.auto_refresh_btn->click();
        answer_five(*this, 0xFFFFF, 1, 5000);
        panel.refresh_btn->click();
        EXPECT_TRUE(panel.realtime_text->toPlainText().contains(
            QString::fromStdString(texts.get_text("joints_mask_bitmap")) + ": 0xFFFFF"))
            << panel.realtime_text->toPlainText().toStdString();
        panel.resize(1200, 800);
        panel_test::save_screenshot(&panel, c.shot);
        panel.close_btn->click();
    }
    texts.set_language(before);
}

}  // namespace
