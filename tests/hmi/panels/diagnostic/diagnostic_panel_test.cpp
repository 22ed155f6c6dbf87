// The diagnostics window without a hub: the readout's value texts and
// layout, the read pass, the enable handshake, the auto-refresh button,
// selection, scrolling, clear and copy.
#include <QScreen>
#include <QAccessible>
#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStringList>

#include <map>

#include "dictionary_panel_fixture.h"
#include "foundation/global_config.h"
#include "panels/diagnostic/diagnostic_panel.h"
#include "panels/diagnostic/diagnostic_panel_handlers.h"
#include "panels/diagnostic/diagnostic_panel_managers.h"

namespace {

using panel_test::DictionaryPanelFixture;
using M = DiagnosticPanelManagers;

// Drives the diagnostics window on a dictionary filled by hand, and compares the readout and the
// SDO requests it causes. Values put in with reply() are rendered by refresh_diagnostic_data;
// update_diagnostic_status sends the reads, but only while diagnostic_enable is set;
// update_diagnostic_control runs one step of the handshake that sets that flag. The tests mostly
// call these steps directly instead of waiting for their timers, so the number of steps is exact.
// The plain formatting and layout functions are checked first, without a window.
struct ValueCase {
    const char* name;
    std::optional<OdValue> value;
    const char* text;
};

// Both the name and the value's type choose the text. Bit rates are divided by a million, so
// 12500000 gives 12.50Mbps and 1234 rounds to 0.00Mbps; that rule must come before the general
// Rate one, whose word the name also holds. A floating-point rate is a fraction shown as a
// percentage, 0.9876 as 98.76%, while an integer 1 stays 1%. Frequencies get two decimals only
// when floating point, and per-second values keep their own form, 2.5 or 3.0.
TEST(DiagnosticValueText, FollowsTheFirstMatchingRule) {
    const ValueCase cases[] = {
        {"S-F1 TX Bit Rate", std::nullopt, "N/A"},
        {"S-F1 TX Bit Rate", OdValue(12500000), "12.50Mbps"},
        {"B-S RX Bit Rate", OdValue(1234.0), "0.00Mbps"},
        {"S-F1 RX Frame OK Rate", OdValue(0.9876), "98.76%"},
        {"S-F1 RX Frame OK Rate", OdValue(1), "1%"},
        {"S-F2 TX-RX Timeout Rate", OdValue(0.5), "50.00%"},
        {"S-F1 TX OK Frame Per Sec", OdValue(250), "250/s"},
        {"F1J1 NRT TX Per Sec", OdValue(2.5), "2.5/s"},
        {"F1J1 NRT RX Per Sec", OdValue(3.0), "3.0/s"},
        {"F1J1 Real RPDO Freq", OdValue(100), "100Hz"},
        {"F1J1 Real RPDO Freq", OdValue(100.0), "100.00Hz"},
        {"S-F1 Real TPDO Freq-Joint2", OdValue(99.996), "100.00Hz"},
        // "Per Sec" comes before "Rate": a per-second count of a rate name.
        {"S-F1 TPDO RX Timeout Per Sec-Joint1", OdValue(0.25), "0.25/s"},
    };
    for (const auto& c : cases) EXPECT_EQ(M::format_value(c.name, c.value), c.text) << c.name;
}

TEST(DiagnosticReadout, LayoutOfOneFinger) {
    const auto names = M::full_names(3);
    ASSERT_EQ(names.size(), 135u);
    const std::string text = M::render_text(
        names, [](const std::string&) { return std::nullopt; }, "get failed");
    const QStringList lines = QString::fromStdString(text).split('\n');
    ASSERT_EQ(lines.size(), 144);
    // A newline at the end would make split() return a 145th, empty line.
    EXPECT_FALSE(text.ends_with('\n'));
    const QString sep(32, '-');
    EXPECT_EQ(lines[0], "----------Spinal Main----------");
    EXPECT_EQ(lines[1], "  S-F3 TX OK Frame Per Sec: N/A");
    EXPECT_EQ(lines[45], "  S-F3 RPDO TX Timeout Per Sec: N/A");
    EXPECT_EQ(lines[46], sep);
    EXPECT_EQ(lines[47], "----------Spinal Slave----------");
    EXPECT_EQ(lines[48], "  B-S TX OK Frame Per Sec: N/A");
    EXPECT_EQ(lines[69], "  B-S SDO TX Timeout Per Sec: N/A");
    EXPECT_EQ(lines[70], sep);
    EXPECT_EQ(lines[71], "----------Joint Slave----------");
    EXPECT_EQ(lines[72], "  F3J1 TX Frame Per Sec: N/A");
    EXPECT_EQ(lines[88], "  F3J1 NRT RX Per Sec: N/A");
    EXPECT_EQ(lines[89], sep);
    EXPECT_EQ(lines[90], "  F3J2 TX Frame Per Sec: N/A");
    EXPECT_EQ(lines[142], "  F3J4 NRT RX Per Sec: N/A");
    EXPECT_EQ(lines[143], sep);
    for (const QString& line : lines) {
        if (line.startsWith("  ")) {
            EXPECT_TRUE(line.endsWith(": N/A")) << line.toStdString();
        }
    }
}

// An exception from the lookup is caught for its own line, so one bad entry does not cost the rest
// of the readout. The newline in the searched text checks that nothing follows the failure text.
TEST(DiagnosticReadout, AFailedLineGetsTheFailureText) {
    const auto names = M::full_names(1);
    const std::string text = M::render_text(
        names,
        [](const std::string& name) -> std::optional<OdValue> {
            if (name == "B-S RX Bit Rate") throw std::runtime_error("broken");
            return OdValue(1);
        },
        "get failed");
    EXPECT_NE(text.find("  B-S RX Bit Rate: get failed\n"), std::string::npos);
    EXPECT_NE(text.find("  B-S TX Bit Rate: 0.00Mbps\n"), std::string::npos);
}

struct DiagnosticWindow : DictionaryPanelFixture {
    DiagnosticPanel panel{client, hand};
    // Must stay below panel: members are initialised in order of declaration, and this reference
    // is taken from the finished panel.
    M& manager = *panel.manager;

    void SetUp() override {
        // sent() returns the requests recorded since its last call and empties the record. Tests
        // also call it and drop the result, so that the next comparison sees only the step under
        // test.
        sent();  // nothing from the construction
    }
    QStringList readout() const { return panel.diagnostic_text->toPlainText().split('\n'); }
    // Stands in for the switches read back from the hand. The handshake adds up the board and the
    // four joints, so board 2 and joints 1 make 2 + 4 * 1 = 6.
    void set_switches(int board, int joint_value, int finger) {
        reply("RTS Diagnostic Control", OdValue(board));
        for (int j = 1; j <= 4; ++j) {
            reply(QStringLiteral("F%1J%2 RTS Diagnostic Control").arg(finger).arg(j).toStdString(),
                  OdValue(joint_value));
        }
    }
    // The five switch writes of finger f, in order.
    std::vector<ObjectAddress> switch_writes(int f) const {
        // Joints 1 to 4 come first and the board last; the vectors are compared element by
        // element, so this order is part of the check.
        std::vector<ObjectAddress> out;
        for (int j = 1; j <= 4; ++j)
            out.push_back(address(QStringLiteral("F%1J%2_RTS_Diagnostic_Control").arg(f).arg(j).toStdString()));
        out.push_back(address("RTS_Diagnostic_Control"));
        return out;
    }
    // Besides collecting the addresses, this checks that each request writes the value 1. The
    // checks do not stop the loop, so a wrong request still shows up in the address comparison.
    static std::vector<ObjectAddress> written(const std::vector<panel_test::SdoRequest>& requests) {
        std::vector<ObjectAddress> out;
        for (const auto& r : requests) {
            EXPECT_TRUE(r.is_write());
            EXPECT_EQ(r.value, 1);
            out.push_back({r.index, r.subindex});
        }
        return out;
    }
};

TEST_F(DiagnosticWindow, RendersTheCacheAndNAWithoutReplies) {
    // Rendered once at construction, every entry N/A.
    QStringList lines = readout();
    ASSERT_EQ(lines.size(), 144);
    EXPECT_EQ(lines[1], "  S-F1 TX OK Frame Per Sec: N/A");
    reply("S-F1 TX Bit Rate", OdValue(12500000));
    reply("S-F1 RX Frame OK Rate", OdValue(0.9876f));
    reply("B-S TX OK Frame Per Sec", OdValue(250));
    reply("F1J2 Real TPDO Freq", OdValue(100.0f));
    // Renders what the dictionary holds now; entries that got no reply stay at N/A.
    manager.refresh_diagnostic_data();
    lines = readout();
    EXPECT_TRUE(lines.contains("  S-F1 TX Bit Rate: 12.50Mbps"));
    EXPECT_TRUE(lines.contains("  S-F1 RX Frame OK Rate: 98.76%"));
    EXPECT_TRUE(lines.contains("  B-S TX OK Frame Per Sec: 250/s"));
    EXPECT_TRUE(lines.contains("  F1J2 Real TPDO Freq: 100.00Hz"));
    panel.resize(1000, 600);
    panel_test::save_screenshot(&panel, "diagnostic-readout");
}

TEST_F(DiagnosticWindow, SelectingAFingerRendersItsBlocksAndStartsTheHandshake) {
    panel.finger_buttons.at("F3")->click();
    EXPECT_EQ(panel.current_finger, "F3");
    EXPECT_TRUE(panel.current_finger_label->text().endsWith(": F3"));
    EXPECT_TRUE(panel.finger_buttons.at("F3")->isChecked());
    EXPECT_FALSE(panel.finger_buttons.at("F1")->isChecked());
    const QStringList lines = readout();
    EXPECT_EQ(lines[1], "  S-F3 TX OK Frame Per Sec: N/A");
    EXPECT_EQ(lines[48], "  B-S TX OK Frame Per Sec: N/A");
    EXPECT_EQ(lines[72], "  F3J1 TX Frame Per Sec: N/A");
    EXPECT_TRUE(manager.diagnostic_ctrl_timer->isActive());
    EXPECT_TRUE(log->contains("on finger selected, finger_name: F3"));
    // Clicking the selected button again keeps it checked.
    panel.finger_buttons.at("F3")->click();
    EXPECT_TRUE(panel.finger_buttons.at("F3")->isChecked());
}

TEST_F(DiagnosticWindow, ReadPassAsksForEveryEntryOfTheFingerWhileEnabled) {
    // Setting the field instead of clicking the button starts no handshake, so the enable flag
    // changes only where this test sets it.
    panel.current_finger = "F2";
    manager.update_diagnostic_status();
    EXPECT_TRUE(sent().empty());  // not enabled yet
    manager.diagnostic_enable = true;
    manager.update_diagnostic_status();
    const auto requests = sent();
    const auto names = M::full_names(2);
    // The read pass asks in the order of full_names, the order of the readout; the equal sizes
    // also keep the indexing below in range.
    ASSERT_EQ(requests.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto key = od->index_of(names[i]);
        ASSERT_TRUE(key) << names[i];
        EXPECT_TRUE(requests[i].is_read());
        EXPECT_EQ(requests[i].index, key->index) << names[i];
        EXPECT_EQ(requests[i].subindex, key->subindex) << names[i];
    }
    // The loop takes its addresses from the same dictionary as the panel, so these literals pin
    // two of them independently. Entry 45 is the first of the main board's block, after the
    // finger's 45 link entries.
    EXPECT_EQ(requests.front().index, 0x51D2);
    EXPECT_EQ(requests[45].index, 0x51DA);
}

struct HandshakeCase {
    int board;
    int joints;
    bool accepted;  // the sum is exactly 6
};

TEST_F(DiagnosticWindow, HandshakeAcceptsExactlySixAndRetriesOtherwise) {
    // Only the sum counts, not which switch gave it: 6 + 4 * 0 passes like 2 + 4 * 1. The others
    // give 5, 0 and 7, so a sum above 6 is refused as well.
    const HandshakeCase cases[] = {{2, 1, true}, {6, 0, true}, {1, 1, false}, {0, 0, false}, {3, 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "board " << c.board << " joints " << c.joints);
        set_switches(c.board, c.joints, 1);
        // A count of 3 tells the two outcomes apart: acceptance resets it to 0, a refusal raises
        // it to 4.
        manager.diagnostic_ctrl_retry_count = 3;
        // Starts from the opposite of the expected flag, so the step itself has to set or clear
        // it; a refused step takes back an earlier enable.
        manager.diagnostic_enable = !c.accepted;
        manager.diagnostic_ctrl_timer->start();
        manager.update_diagnostic_control();
        const auto requests = sent();
        if (c.accepted) {
            EXPECT_TRUE(requests.empty());
            EXPECT_TRUE(manager.diagnostic_enable);
            EXPECT_EQ(manager.diagnostic_ctrl_retry_count, 0);
            EXPECT_FALSE(manager.diagnostic_ctrl_timer->isActive());
        } else {
            EXPECT_EQ(written(requests), switch_writes(1));
            EXPECT_FALSE(manager.diagnostic_enable);
            EXPECT_EQ(manager.diagnostic_ctrl_retry_count, 4);
            EXPECT_TRUE(manager.diagnostic_ctrl_timer->isActive());
        }
    }
}

TEST_F(DiagnosticWindow, HandshakeThatNeverMatchesEnablesAfterTwentyTries) {
    set_switches(1, 1, 4);  // every switch reads 1: the sum stays 5
    panel.current_finger = "F4";
    manager.diagnostic_ctrl_timer->start();
    // Each of the twenty refused steps writes all five switches again and leaves the reads off.
    for (int step = 1; step <= 20; ++step) {
        manager.update_diagnostic_control();
        EXPECT_EQ(written(sent()), switch_writes(4)) << step;
        EXPECT_FALSE(manager.diagnostic_enable);
    }
    // Step 21 gives up: it writes nothing, enables the reads although the sum is still 5, and
    // resets the count and the timer for the next handshake.
    manager.update_diagnostic_control();
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(manager.diagnostic_enable);
    EXPECT_EQ(manager.diagnostic_ctrl_retry_count, 0);
    EXPECT_FALSE(manager.diagnostic_ctrl_timer->isActive());
}

TEST_F(DiagnosticWindow, AutoRefreshWritesTheSwitchesBothWays) {
    panel.auto_refresh_btn->click();
    EXPECT_EQ(written(sent()), switch_writes(1));
    EXPECT_TRUE(manager.refresh_timer->isActive());
    EXPECT_TRUE(manager.diagnostic_ctrl_timer->isActive());
    // Starting auto refresh enables the reads at once, without waiting for the handshake that it
    // also starts.
    EXPECT_TRUE(manager.diagnostic_enable);
    EXPECT_EQ(panel.auto_refresh_btn->text().toStdString(),
              global_config().language_formatter().get_text("stop_auto_refresh"));
    EXPECT_TRUE(panel.auto_refresh_btn->styleSheet().contains("#ff6b6b"));
    EXPECT_TRUE(log->contains("auto refresh started"));

    // The render pass follows the cache while auto refresh is on.
    reply("B-S TX OK Frame Per Sec", OdValue(77));
    ASSERT_TRUE(panel_test::wait_until([&] { return readout().contains("  B-S TX OK Frame Per Sec: 77/s"); }));

    sent();  // the handshake's writes meanwhile
    panel.auto_refresh_btn->click();
    // Stopping sends one more round to the same five switches, and written() expects the value 1
    // here too. The handshake timer is stopped as well, so it cannot enable the reads again
    // afterwards.
    EXPECT_EQ(written(sent()), switch_writes(1));
    EXPECT_FALSE(manager.refresh_timer->isActive());
    EXPECT_FALSE(manager.diagnostic_ctrl_timer->isActive());
    EXPECT_FALSE(manager.diagnostic_enable);
    EXPECT_TRUE(panel.auto_refresh_btn->styleSheet().isEmpty());
    EXPECT_TRUE(log->contains("auto refresh stopped"));
}

// The checkable buttons act on their activation however it comes: a mouse
// click, the keyboard (Space clicks) and a screen reader's "Toggle" (which
// changes the check state without a click); each activation acts once.
TEST_F(DiagnosticWindow, CheckableButtonsActOnEveryKindOfActivation) {
    // A failed ASSERT leaves only this lambda, which must return void for it; the test body then
    // goes on.
    const auto toggle_action = [](QAbstractButton* button) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(button);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(a->actionInterface(), nullptr);
        ASSERT_TRUE(a->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
        a->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    };
    toggle_action(panel.auto_refresh_btn);
    EXPECT_TRUE(panel.auto_refresh_btn->isChecked());
    EXPECT_TRUE(manager.refresh_timer->isActive());
    // The comparison is exact: a button that acted on both the toggle and the click would send ten
    // writes instead of five.
    EXPECT_EQ(written(sent()), switch_writes(1));
    panel.auto_refresh_btn->click();  // and back by a click: one write round, not two
    EXPECT_FALSE(manager.refresh_timer->isActive());
    EXPECT_EQ(written(sent()), switch_writes(1));
    toggle_action(panel.finger_buttons.at("F4"));
    EXPECT_EQ(panel.current_finger, "F4");
    EXPECT_TRUE(panel.finger_buttons.at("F4")->isChecked());
    EXPECT_FALSE(panel.finger_buttons.at("F1")->isChecked());
    EXPECT_EQ(log->count(LogLevel::Info, "on finger selected, finger_name: F4"), 1);
    // "Toggle" on the selected finger selects it again and leaves it checked.
    toggle_action(panel.finger_buttons.at("F4"));
    EXPECT_TRUE(panel.finger_buttons.at("F4")->isChecked());
    EXPECT_EQ(log->count(LogLevel::Info, "on finger selected, finger_name: F4"), 2);
}

TEST_F(DiagnosticWindow, ClosingStopsRenderingButNotTheHandshake) {
    panel.show();
    panel.auto_refresh_btn->click();
    sent();
    panel.close();
    EXPECT_FALSE(panel.isVisible());
    EXPECT_FALSE(manager.refresh_timer->isActive());
    EXPECT_FALSE(manager.diagnostic_enable);
    // Unlike stopping auto refresh, closing leaves this timer running and the button checked.
    EXPECT_TRUE(manager.diagnostic_ctrl_timer->isActive());
    EXPECT_TRUE(panel.auto_refresh_btn->isChecked());
    // The handshake's end enables the reads again.
    set_switches(2, 1, 1);
    // The sum is 2 + 4 = 6, so this step accepts and sets the flag although the window is closed.
    manager.update_diagnostic_control();
    EXPECT_TRUE(manager.diagnostic_enable);
}

TEST_F(DiagnosticWindow, ShowingRendersAndEscapeCloses) {
    // Emptied first, so the 144 lines found after show() can only come from showing the window,
    // not from its construction.
    panel.clear_content();
    EXPECT_TRUE(panel.diagnostic_text->toPlainText().isEmpty());
    panel.show();
    EXPECT_EQ(readout().size(), 144);
    // Its fixed 1000 x 600 is cut to the test's small screen; the content scrolls.
    QCoreApplication::processEvents();
    EXPECT_TRUE(panel.screen()->availableGeometry().contains(panel.frameGeometry()));
    panel_test::save_screenshot(&panel, "diagnostic-small-screen");
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // Sent straight to the panel, so the test does not depend on the window having the keyboard
    // focus.
    QCoreApplication::sendEvent(&panel, &escape);
    EXPECT_FALSE(panel.isVisible());
}

TEST_F(DiagnosticWindow, ScrollingKeepsAReadersPlace) {
    panel.resize(1000, 600);
    panel.show();
    QScrollBar* bar = panel.diagnostic_text->verticalScrollBar();
    // The place chosen below is 20 above the end, so the range has to be larger than that for it
    // to lie well inside the text.
    ASSERT_GT(bar->maximum(), 30);
    bar->setValue(bar->maximum());
    // A view at the very end stays at the end after a refresh; anywhere else its scroll value is
    // kept, so a reader higher up is not pulled down.
    manager.refresh_diagnostic_data();
    EXPECT_EQ(bar->value(), bar->maximum());
    bar->setValue(bar->maximum() - 20);
    const int kept = bar->value();
    manager.refresh_diagnostic_data();
    EXPECT_EQ(bar->value(), kept);
}

TEST_F(DiagnosticWindow, ClearShowsThePlaceholderAndCopyTakesTheReadout) {
    panel.copy_btn->click();
    EXPECT_EQ(QApplication::clipboard()->text(), panel.diagnostic_text->toPlainText());
    // Copying must not leave the text marked in the window.
    EXPECT_FALSE(panel.diagnostic_text->textCursor().hasSelection());
    EXPECT_TRUE(log->contains("copy diagnostic panel content"));
    panel.clear_btn->click();
    EXPECT_TRUE(panel.diagnostic_text->toPlainText().isEmpty());
    // Qt draws the placeholder only while the document is empty, so both checks together show that
    // it is visible after a clear.
    EXPECT_FALSE(panel.diagnostic_text->placeholderText().isEmpty());
    EXPECT_TRUE(log->contains("clear diagnostic panel content"));
}

// The control row's labels in each language the window is built in: the
// finger label with a colon and a blank, the rate with a colon alone.
using DiagnosticControlRow = DictionaryPanelFixture;

TEST_F(DiagnosticControlRow, LabelTextsInBothLanguages) {
    // Looked up with at(), which throws for a missing key: a language added to in_each_language
    // needs its entry here.
    const std::map<std::string, std::pair<std::string, std::string>> expected = {
        {"zh_CN", {"当前选择: F1", "刷新频率:4.0Hz"}},
        {"en_US", {"Current selection: F1", "Refresh frequency:4.0Hz"}},
    };
    panel_test::in_each_language([&](const std::string& language) {
        // Built anew inside the callback, so that the labels are created under the language being
        // checked.
        DiagnosticPanel panel{client, hand};
        EXPECT_EQ(panel.current_finger_label->text().toStdString(), expected.at(language).first) << language;
        EXPECT_EQ(panel.refresh_label->text().toStdString(), expected.at(language).second) << language;
        panel.resize(1000, 600);
        panel_test::save_screenshot(&panel, QString::fromStdString("diagnostic-" + language));
    });
}

}  // namespace
