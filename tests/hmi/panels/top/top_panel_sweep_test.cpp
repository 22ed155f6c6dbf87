// The top panel's passes: the status sweep's requests, the main-board status
// texts, the firmware check with its mode switch and the serial-number readout.
#include <QEvent>

#include <cstring>

#include "control/universal_callback_manager.h"
#include "driver/firmware_words.h"
#include "top_panel_fixture.h"

namespace top_test {
namespace {

// The entries of one joint that every pass requests, in order: offset from
// the joint's base index, subindex.
const std::pair<int, int> kJointEntries[] = {
    {0x05, 25}, {0x64, 0},  {0x0B, 8},  {0x3F, 0},  {0x0E, 1},  {0x0E, 2},  {0x0E, 4},  {0x0B, 9},  {0x05, 8},
    {0x0D, 6},  {0x0E, 5},  {0x0D, 5},  {0x0E, 17}, {0x0E, 18}, {0x0E, 19}, {0x0E, 6},  {0x0E, 7},  {0x0E, 8},
    {0x0B, 26}, {0x0A, 1},  {0x0A, 2},  {0x0D, 7},  {0x01, 2},  {0x01, 1},  {0x07, 2},  {0x0E, 3},  {0x0E, 11},
    {0x0E, 21}, {0x0E, 10}, {0x0D, 9},  {0x0D, 11}, {0x0D, 10}, {0x02, 1},  {0x0E, 25}, {0x0D, 12}, {0x0E, 27},
    {0x0E, 28}, {0x0E, 20}, {0x0D, 1},  {0x03, 11}, {0x03, 4},  {0x0E, 22}, {0x0E, 29}, {0x0B, 17}, {0x05, 22},
    {0x05, 23}, {0x05, 24}, {0x0E, 12}, {0x01, 3},
};
// The main board's entries, in order; the last two only with a system version.
const std::pair<int, int> kSpinalEntries[] = {
    {0x5100, 0}, {0x520A, 1}, {0x51D0, 0}, {0x520A, 9}, {0x520A, 10}, {0x5201, 1}, {0x5201, 2}, {0x5090, 0},
    {0x510A, 1}, {0x510A, 2}, {0x510A, 3}, {0x52A0, 5}, {0x51B0, 1},  {0x5201, 3}, {0x5201, 4},
};

// Builds the datagrams of one pass straight from the two tables, without asking the manager, so a
// test compares order, addresses and count against an independent list. Joints come finger by
// finger, and the main board's entries close the pass even when the bitmap is 0.
std::vector<Bytes> expected_pass(std::uint32_t bitmap, bool system_version) {
    std::vector<Bytes> out;
    for (int f = 1; f <= 5; ++f) {
        for (int j = 1; j <= 4; ++j) {
            // Four bits belong to a finger, the first finger lowest. 0b101 keeps joints 1 and 3 of
            // finger 1; 0x80001 has bits 0 and 19 set, which are finger 1 joint 1 and finger 5
            // joint 4.
            if (!((bitmap >> ((f - 1) * 4 + (j - 1))) & 1)) continue;
            // Fingers lie 0x800 apart and joints 0x100, so finger 5 joint 4 starts at 0x2000 +
            // 0x2000 + 0x300 = 0x4300. The largest offset in the table is 0x64, so the ranges of
            // two joints cannot overlap.
            const int base = 0x2000 + (f - 1) * 0x800 + (j - 1) * 0x100;
            for (const auto& [offset, sub] : kJointEntries) out.push_back(read_request(base + offset, sub));
        }
    }
    // These counts are tied to the table: 15 is its full length and 13 leaves out its last two
    // rows. A new row has to change both numbers, and its place decides whether it depends on the
    // system version.
    const std::size_t spinal = system_version ? 15 : 13;
    for (std::size_t i = 0; i < spinal; ++i)
        out.push_back(read_request(kSpinalEntries[i].first, kSpinalEntries[i].second));
    return out;
}

// Packs a version as the board reports it: major in the lowest byte, then minor, patch and the
// letter on top. 3.1.0-D becomes 0x44000103. A letter of 0 stands for a version without one. The
// cast through unsigned char keeps a negative char from spreading its sign over the other bytes.
std::uint32_t version_word(int major, int minor, int patch, char letter) {
    return static_cast<std::uint32_t>(major) | static_cast<std::uint32_t>(minor) << 8 |
           static_cast<std::uint32_t>(patch) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(letter)) << 24;
}

// The six part values that hold a text (four bytes each, lowest first).
std::vector<std::int64_t> sn_parts(const std::string& text) {
    std::string bytes = text;
    // Pads a short text with zero bytes to six parts of four; a text beyond 24 bytes would be cut
    // here.
    bytes.resize(24, '\0');
    std::vector<std::int64_t> parts;
    for (int p = 0; p < 6; ++p) {
        std::uint32_t v = 0;
        // Runs from the highest byte down, so the first character ends in the lowest byte: "MRVD"
        // gives 0x4456524D.
        for (int b = 3; b >= 0; --b)
            v = v << 8 | static_cast<unsigned char>(bytes[static_cast<std::size_t>(p * 4 + b)]);
        // The unsigned 32-bit value widens without a sign, so a part with its top bit set stays
        // positive.
        parts.push_back(v);
    }
    return parts;
}

// Counts the style changes delivered to the widgets it is installed on. One instance can watch
// several labels, and the count is then their sum.
class StyleChangeCounter : public QObject {
public:
    int count = 0;
    // Returning false passes the event on, so the watched label still restyles itself as usual.
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::StyleChange) ++count;
        return false;
    }
};

using SweepTest = TopPanelFixture;

TEST_F(SweepTest, FullHandPassRequestsEveryEntryOnceInOrder) {
    open_datagram_link();
    // No bitmap has been reported in this test, and the count covers all joints: 20 joints of 49
    // entries are 980, plus 13 for the main board.
    EXPECT_EQ(top->manager->sweep_request_count(), 993);
    top->manager->update_motor_status();
    const auto got = datagrams_until_marker();
    const auto expected = expected_pass(0xFFFFF, false);
    // The literal pins the helper's own tables, so a row lost there is noticed too. Both sizes are
    // asserted before the loop because it indexes the two lists together.
    ASSERT_EQ(expected.size(), 993u);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], expected[i]) << "request " << i << ": " << hex(got[i]);
}

TEST_F(SweepTest, ConnectionBitmapKeepsAbsentJointsOutOfThePass) {
    open_datagram_link();
    // The expected sizes are 111, 111, 13 and 993. The full bitmap follows the empty one to show
    // that joints left out of a pass come back when the hand reports them again.
    const std::uint32_t bitmaps[] = {0b101, 0x80001, 0, 0xFFFFF};
    for (const auto bitmap : bitmaps) {
        reply("Joints Connection Bitmap", OdValue(bitmap));
        // Drops what the previous round left in the mailbox, so the comparison below sees one pass
        // alone.
        sdo.clear();
        top->manager->update_motor_status();
        const auto got = datagrams_until_marker();
        const auto expected = expected_pass(bitmap, false);
        EXPECT_EQ(top->manager->sweep_request_count(), static_cast<int>(expected.size()));
        EXPECT_EQ(got, expected) << "bitmap " << bitmap;
    }
}

TEST_F(SweepTest, SystemVersionEntriesOnlyWithAFirmwareThatReportsThem) {
    open_datagram_link();
    // With no joint connected a pass shrinks to the main board's entries, which leaves the two
    // extra ones easy to see.
    reply("Joints Connection Bitmap", OdValue(0));
    top->manager->spinal_firmware_version = "3.1.0-D";
    // The status pass turns the version text into system_version_enable, and the sweep goes by
    // that flag, so this has to run before update_motor_status.
    top->manager->update_spinal_status();
    ASSERT_TRUE(top->manager->system_version_enable);
    top->manager->update_motor_status();
    EXPECT_EQ(datagrams_until_marker(), expected_pass(0, true));
    EXPECT_EQ(top->manager->sweep_request_count(), 15);
}

TEST_F(SweepTest, ConnectStartsTheTwentyMillisecondSweep) {
    // One joint keeps a pass at 62 requests, so the wait below needs 186 datagrams, the volume of
    // three passes.
    reply("Joints Connection Bitmap", OdValue(0b1));
    press_connect();
    EXPECT_EQ(top->manager->motor_status_timer->interval(), 20);
    // Passes of 49 + 13 requests keep coming while connected.
    EXPECT_TRUE(panel_test::wait_until([&] { return sdo.count() >= 3 * 62; }));
    // The same button disconnects when pressed while connected, and that has to stop the sweep.
    top->connect_btn->click();
    EXPECT_FALSE(top->manager->motor_status_timer->isActive());
}

TEST(SweepTexts, VersionDateAndTimeTexts) {
    EXPECT_EQ(format_firmware_version_word(version_word(3, 1, 0, 'D')), "3.1.0-D");
    // A zero letter drops out together with its dash.
    EXPECT_EQ(format_system_version_word(version_word(1, 1, 0, 0)), "1.1.0");
    // Read from the lowest byte up, the word is 07 E9 03 07: 0x07E9 is 2025, then month 3 and day
    // 7. Month and day get no leading zero.
    EXPECT_EQ(format_firmware_date_word(0x0703E907), "2025-3-7");
    EXPECT_EQ(format_running_time(0), "0m0s");
    // 12900 ms are cut to 12 s, not rounded to 13, and the minutes run past 60 without becoming
    // hours.
    EXPECT_EQ(format_running_time(125 * 60000 + 12900), "125m12s");
    EXPECT_EQ(format_running_time(187000), "3m7s");
}

TEST(SweepTexts, SystemVersionGate) {
    // The gate opens at 3.1.0-D. The numbers are compared before the letter, so 3.1.1-A passes
    // although A comes before D. The explicit length 7 keeps the zero byte in the string as its
    // letter; without it the text would end at the dash. A text with no letter or with a missing
    // number is refused.
    const std::pair<std::string, bool> cases[] = {
        {"version", false}, {"3.1.0-C", false}, {"3.1.0-D", true},  {"3.1.1-A", true},
        {"3.2.0-A", true},  {"4.0.0-A", true},  {"2.9.9-Z", false}, {std::string("3.1.0-\0", 7), false},
        {"3.1", false},     {"x.y.z-D", false}, {"3.1.0", false},
    };
    for (const auto& [text, on] : cases) EXPECT_EQ(firmware_reports_system_version(text), on) << text;
    // The numbers are read as every whole number is: a major beyond 64 bits
    // is newer than 3, and one sign only.
    const std::pair<std::string, bool> read_as_numbers[] = {{"99999999999999999999.0.0-A", true}, {"+-4.0.0-A", false}};
    for (const auto& [text, on] : read_as_numbers) EXPECT_EQ(firmware_reports_system_version(text), on) << text;
}

TEST_F(SweepTest, MainBoardStatusPassShowsHandednessTimeAndVoltage) {
    // An empty optional leaves that entry unanswered, so each case also tests which caption or
    // zero stands in for a missing value.
    struct Case {
        std::optional<int> handedness;
        std::optional<std::int64_t> time_ms;
        std::optional<double> voltage;
        const char* status;
    };
    // Handedness 1 is shown as left, while 0 and 2 both come out as right. 12.25 is exact in
    // binary, so the tie goes to the even digit and shows as 12.2.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "R/L time 0.0V"},
        {1, 187000, 24.0, "Left 3m7s 24.0V"},
        {0, 0, 12.25, "Right 0m0s 12.2V"},
        {2, 125 * 60000 + 12900, std::nullopt, "Right 125m12s 0.0V"},
    };
    client->init_flag = true;  // connected, the hand answering
    for (const auto& c : cases) {
        // Without this the values of the case before would still be cached and fill the gaps of
        // this one.
        od_adapter->clear();
        if (c.handedness) reply("Handedness", OdValue(*c.handedness));
        if (c.time_ms) reply("System Time", OdValue(*c.time_ms));
        if (c.voltage) reply("DC Input Voltage", OdValue(*c.voltage));
        top->manager->update_spinal_status();
        EXPECT_EQ(top->status_label->text().toStdString(), c.status);
    }
    // The running time keeps its last text when the entry is emptied.
    EXPECT_EQ(top->manager->format_time, "125m12s");

    // Values the sweep no longer refreshes are not shown: a hand silent for
    // more than a second, and a disconnected one.
    reply("Handedness", OdValue(1));
    // All three entries are filled before the loop, so the captions expected there can come from
    // the silence or the disconnect alone, not from missing values.
    reply("System Time", OdValue(187000));
    reply("DC Input Voltage", OdValue(24.0));
    // Each round breaks one condition: first a connected hand silent for 1.5 s, then a
    // disconnected one whose last datagram is fresh.
    for (const bool connected : {true, false}) {
        client->init_flag = connected;
        heartbeat_age = connected ? 1.5 : 0;
        top->manager->update_spinal_status();
        EXPECT_EQ(top->status_label->text().toStdString(), "R/L time 0.0V") << connected;
        // Here the running time does fall back to its caption, unlike the case of an emptied entry
        // above.
        EXPECT_EQ(top->manager->format_time, "time");
    }
    // No new reply is given before the old values show again: the cache kept them, and the status
    // pass merely hid them while the hand was not answering.
    client->init_flag = true;
    heartbeat_age = 0;
    top->manager->update_spinal_status();
    EXPECT_EQ(top->status_label->text().toStdString(), "Left 3m7s 24.0V");
}

TEST_F(SweepTest, VisibleStatusFollowsTheFirmwareAndSystemVersion) {
    client->init_flag = true;  // connected, the hand answering
    top->manager->update_spinal_status();
    EXPECT_EQ(top->visible_status_label->text(), "R/L version time");

    reply("Handedness", OdValue(1));
    reply("System Time", OdValue(187000));
    reply("Firmware Version", OdValue(version_word(3, 1, 0, 'D')));
    reply("Firmware Date", OdValue(0x0703E907));
    // This pass writes the version text that update_spinal_status reads to choose between system
    // and firmware version, so it goes first.
    top->manager->update_spinal_firmware_info();
    EXPECT_EQ(top->firmware_info_label->text(), "3.1.0-D 2025-3-7");
    // Started by hand, because no connect has run here; otherwise the check below that the pass
    // stops it would hold from the start.
    top->manager->system_firmware_timer->start();
    reply("System Version", OdValue(version_word(1, 1, 0, 0)));
    top->manager->update_system_firmware_info();
    EXPECT_EQ(top->manager->system_firmware_version, "1.1.0");
    EXPECT_FALSE(top->manager->system_firmware_timer->isActive());
    top->manager->update_spinal_status();
    EXPECT_EQ(top->visible_status_label->text(), "Left 1.1.0 3m7s");
    // Looks the text up at each call, so after a language change further down it gives the caption
    // in the new language.
    const auto t = [](const char* k) {
        return QString::fromStdString(global_config().language_formatter().get_text(k));
    };
    EXPECT_EQ(top->visible_status_label->toolTip(),
              t("left_right") + " " + t("system_firmware_version") + " " + t("running_time"));

    // An older board shows its own firmware version.
    reply("Firmware Version", OdValue(version_word(3, 1, 0, 'C')));
    // 3.1.0-C lies just below the gate. The reply 1.1.0 is still cached, yet the label has to show
    // the board's own version.
    top->manager->update_spinal_firmware_info();
    top->manager->update_spinal_status();
    EXPECT_FALSE(top->manager->system_version_enable);
    EXPECT_EQ(top->visible_status_label->text(), "Left 3.1.0-C 3m7s");

    // A hand that no longer answers (silent, unplugged) or that is no longer
    // connected has no firmware shown: the label goes back to its caption,
    // also in the other language.
    struct Gone {
        const char* name;
        bool connected;
        double age;
    };
    for (const Gone& g : {Gone{"silent", true, 5.0}, Gone{"disconnected", false, 0.0}}) {
        SCOPED_TRACE(g.name);
        // Each round first brings back an answering hand and asserts the real version text, so the
        // caption checked afterwards is a change made in this round and not a leftover of the
        // last.
        client->init_flag = true;
        heartbeat_age = 0;
        top->manager->update_spinal_firmware_info();
        ASSERT_EQ(top->firmware_info_label->text(), "3.1.0-C 2025-3-7");
        client->init_flag = g.connected;
        heartbeat_age = g.age;
        for (const char* language : {"zh_CN", "en_US"}) {
            // The formatter is shared by the whole process. English comes last in the list, so
            // later tests find it set to English.
            global_config().language_formatter().set_language(language);
            top->manager->update_spinal_firmware_info();
            EXPECT_EQ(top->firmware_info_label->text(), t("firmware_info")) << language;
            EXPECT_EQ(top->manager->spinal_firmware_version, "version");
        }
    }
}

TEST_F(SweepTest, LabelsAreRestyledOnlyWhenTheirStateChanges) {
    host->window->show();  // a hidden, unpolished label takes a new style silently
    // Lives on the stack and dies before the labels do; Qt drops a destroyed filter object from
    // the widgets it watched.
    StyleChangeCounter counter;
    top->status_label->installEventFilter(&counter);
    top->visible_status_label->installEventFilter(&counter);
    reply("Handedness", OdValue(1));
    for (int i = 0; i < 5; ++i) top->manager->update_spinal_status();
    // The two calls differ in text but not in colour, so the second must not restyle the label.
    top->manager->set_status_label("x", "red");
    top->manager->set_status_label("y", "red");
    // One style change is allowed for both labels together over the five passes and the two direct
    // calls.
    EXPECT_EQ(counter.count, 1);
    host->window->hide();
}

TEST(FirmwareCheck, VerdictOfOneJointsFirmware) {
    // 6.4.0-L is the oldest version accepted. 10.0.0-A shows that numbers are compared as numbers,
    // since as text "10" sorts before "6". Both '~' and 'a' have codes above 'L', but the small
    // letter is refused because it does not parse.
    const std::pair<const char*, bool> cases[] = {
        {"6.4.0-L", true}, {"6.4.0-K", false}, {"6.5.0-A", true},  {"7.0.0-A", true},
        {"6.4.0-~", true}, {"6.4.1-A", true},  {"6.3.9-Z", false}, {"6.4.0-a", false},
        {"6.4.0", false},  {"x.4.0-L", false}, {"10.0.0-A", true},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(joint_firmware_supports_rt_fcl(text), ok) << text;
    bool parsed = true;
    // The optional flag tells a text that could not be read from a version that is merely too old;
    // both give false.
    EXPECT_FALSE(joint_firmware_supports_rt_fcl("6.4.0-a", &parsed));
    EXPECT_FALSE(parsed);
}

struct FirmwareCase {
    // Becomes part of the test's name, where GoogleTest accepts letters, digits and underscores,
    // hence 6_4_0_L instead of dots.
    const char* name;
    std::uint32_t all;
    std::optional<std::uint32_t> f3j2;  // another version for one joint
    bool verdict;
};

class FirmwareCheckTest : public TopPanelFixture, public ::testing::WithParamInterface<FirmwareCase> {};

// The versions go straight into the hand model, then one call of the check decides, stops its own
// timer and, on a good verdict, sends the writes and registers the operation that verifies them.
TEST_P(FirmwareCheckTest, SwitchesAllJointsToRtFclOnlyWhenEveryJointIsNewEnough) {
    const auto& c = GetParam();
    open_datagram_link();
    // Running beforehand, so that finding it stopped afterwards shows the check ended it.
    top->manager->firmware_log_timer->start();
    for (int f = 1; f <= 5; ++f) {
        for (int j = 1; j <= 4; ++j) {
            const std::uint32_t w = (f == 3 && j == 2 && c.f3j2) ? *c.f3j2 : c.all;
            hand->finger(f).joint(j).general_single_update("firmware_version", OdValue(w));
        }
    }
    top->manager->update_firmware_log();
    EXPECT_EQ(top->manager->should_use_rt_pos_fcl, c.verdict);
    EXPECT_FALSE(top->manager->firmware_log_timer->isActive());
    const auto got = datagrams_until_marker();
    // The lookup gives null when no such operation was registered, which is the expected result of
    // a refused switch.
    const auto* op = top->handler->callback_manager->operation("multi_switch_to_rt_pos_fcl_mode");
    if (!c.verdict) {
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(op, nullptr);
        return;
    }
    // Stops the test before the loop below would index past a shorter list.
    ASSERT_EQ(got.size(), 20u);
    for (int f = 1; f <= 5; ++f) {
        for (int j = 1; j <= 4; ++j) {
            // The mode entry lies at offset 2 of the joint: 0x2002 for the first joint, 0x4302 for
            // the last. The expected write is 0x60, index high byte, index low byte, subindex 1,
            // link 0, segment 0 and the one-byte value 9.
            const int base = 0x2000 + (f - 1) * 0x800 + (j - 1) * 0x100 + 0x02;
            EXPECT_EQ(got[static_cast<std::size_t>((f - 1) * 4 + j - 1)],
                      (Bytes{0x60, static_cast<std::uint8_t>(base >> 8), static_cast<std::uint8_t>(base & 0xFF), 1, 0,
                             0, 9}));
        }
    }
    ASSERT_NE(op, nullptr);
    // The axes are listed finger by finger like the writes, so the first is the thumb's axis1 and
    // the last the pinky's axis4.
    EXPECT_EQ(op->selected_axes->size(), 20u);
    EXPECT_EQ(op->selected_axes->front(), (SelectedAxis{"thumb", "axis1"}));
    EXPECT_EQ(op->selected_axes->back(), (SelectedAxis{"pinky", "axis4"}));
    EXPECT_EQ(op->parameter_name, "Mode Select");
    EXPECT_EQ(op->max_retries, 20);
}

// The cases with a differing joint change finger 3 joint 2 alone, so one old or unreadable version
// is shown to hold back the other nineteen joints.
INSTANTIATE_TEST_SUITE_P(
    Versions, FirmwareCheckTest,
    ::testing::Values(FirmwareCase{"all_6_4_0_L", version_word(6, 4, 0, 'L'), std::nullopt, true},
                      FirmwareCase{"one_6_4_0_K", version_word(6, 4, 0, 'L'), version_word(6, 4, 0, 'K'), false},
                      FirmwareCase{"all_6_5_0_A", version_word(6, 5, 0, 'A'), std::nullopt, true},
                      FirmwareCase{"all_7_0_0_A", version_word(7, 0, 0, 'A'), std::nullopt, true},
                      FirmwareCase{"tilde", version_word(6, 4, 0, 'L'), version_word(6, 4, 0, '~'), true},
                      FirmwareCase{"unparsable", version_word(6, 4, 0, 'L'), version_word(6, 4, 0, 'a'), false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(SweepTest, ModeSwitchIsVerifiedAgainstTheSweptModeAndResentUntilItHolds) {
    open_datagram_link();
    for (const auto& finger : hand->fingers())
        for (const auto& joint : finger->joints())
            joint->general_single_update("firmware_version", OdValue(version_word(6, 4, 0, 'L')));
    top->manager->update_firmware_log();
    // One operation verifies all twenty joints together. Its first round is 20 writes, so the 40
    // datagrams awaited next include a resend.
    ASSERT_EQ(top->handler->callback_manager->running_count(), 1u);
    // No answer yet: after five unmatched checks every joint's write goes out again.
    ASSERT_TRUE(panel_test::wait_until([&] { return sdo.count() >= 40; }));
    // The hand reports the new mode for every joint: the verification ends.
    for (int f = 1; f <= 5; ++f)
        for (int j = 1; j <= 4; ++j) reply(joint(f, j) + " Mode Select", OdValue(9));
    // The operation compares on its own timer, so its end has to be waited for while events are
    // processed.
    ASSERT_TRUE(panel_test::wait_until([&] { return top->handler->callback_manager->running_count() == 0; }));
    // Tells an end by matching modes from one by used-up retries, since both bring the running
    // count to 0.
    EXPECT_FALSE(logged("operation failure"));
}

TEST_F(SweepTest, FirmwareCheckWaitsForEveryJointAndKeepsThePreviousVerdictMeanwhile) {
    top->manager->firmware_log_timer->start();
    // Both starting values are tried, because a check that reset the verdict to a fixed value
    // would pass with one of them.
    for (const bool previous : {true, false}) {
        top->manager->should_use_rt_pos_fcl = previous;
        for (const auto& finger : hand->fingers())
            for (const auto& joint : finger->joints())
                joint->general_single_update("firmware_version", OdValue(version_word(6, 4, 0, 'K')));
        // Empties the entry of the last joint, so nineteen known versions must still not be enough
        // for a verdict.
        hand->finger(5).joint(4).general_single_update("firmware_version", std::nullopt);
        top->manager->update_firmware_log();
        EXPECT_EQ(top->manager->should_use_rt_pos_fcl, previous);
        // The timer has to go on, as it is what repeats the check once the missing version has
        // come in.
        EXPECT_TRUE(top->manager->firmware_log_timer->isActive());
    }
    // The last gap is filled, so this time the check completes, stops its timer and writes the
    // version lines to the log.
    hand->finger(5).joint(4).general_single_update("firmware_version", OdValue(version_word(6, 4, 0, 'K')));
    top->manager->update_firmware_log();
    EXPECT_FALSE(top->manager->should_use_rt_pos_fcl);
    EXPECT_FALSE(top->manager->firmware_log_timer->isActive());
    // The main board has reported nothing in this test, so the log shows the caption "version" in
    // its place.
    EXPECT_TRUE(logged("Spinal Firmware Version: version"));
    EXPECT_TRUE(logged("4 Joints in Finger 5 Firmware Versions: 6.4.0-K 6.4.0-K 6.4.0-K 6.4.0-K"));
    EXPECT_FALSE(logged("System Version:"));
}

TEST_F(SweepTest, FirmwareLogShowsOnlyTheSystemVersionWhenKnown) {
    // A known system version takes the place of the joints' version lines in the log. The joints
    // get 6.4.0-K below, too old for the mode switch, so the check sends no write.
    top->manager->system_firmware_version = "1.1.0";
    for (const auto& finger : hand->fingers())
        for (const auto& joint : finger->joints())
            joint->general_single_update("firmware_version", OdValue(version_word(6, 4, 0, 'K')));
    top->manager->update_firmware_log();
    EXPECT_TRUE(logged("System Version: 1.1.0"));
    EXPECT_FALSE(logged("Firmware Versions:"));
}

TEST(SerialNumber, PartsToText) {
    std::string error;
    // The text has 17 characters, so seven zero bytes of padding have to vanish from the result.
    EXPECT_EQ(parts_to_sn_string(sn_parts("MRVDKP.250926.001")), "MRVDKP.250926.001");
    EXPECT_EQ(parts_to_sn_string(sn_parts("  AB12 \t")), "AB12");
    // A zero byte between characters is kept; just the padding at the end goes. The length 3 is
    // needed on both sides, or the strings would end after "A".
    EXPECT_EQ(parts_to_sn_string(sn_parts(std::string("A\0B", 3))), std::string("A\0B", 3));
    // The literal is split because C and D are hex digits and would otherwise be read as part of
    // the \xFF escape.
    EXPECT_EQ(parts_to_sn_string(sn_parts("AB\xFF"
                                          "CD")),
              "ABCD");                                                            // invalid UTF-8 dropped
    EXPECT_EQ(parts_to_sn_string(sn_parts("\xE6\x89\x8B-1")), "\xE6\x89\x8B-1");  // valid UTF-8 kept
    EXPECT_EQ(parts_to_sn_string({0, 0, 0, 0, 0, 0}), "");
    // The sixth part needs 33 bits and does not fit its four bytes. The whole text is then refused
    // with an error, although the first part alone would give "A".
    EXPECT_EQ(parts_to_sn_string({0x41, 0, 0, 0, 0, 1LL << 32}, &error), "");
    EXPECT_FALSE(error.empty());
}

TEST_F(SweepTest, SerialNumberIsReadAndShownWithASupportedSystemVersion) {
    open_datagram_link();
    // The version has to be known before the read-out starts, since it decides whether the serial
    // number is requested at all.
    reply("System Version", OdValue(version_word(1, 1, 0, 0)));
    top->manager->start_sn_read();
    // The first check follows the requests at once and finds the parts
    // missing; the answers are in before the re-check.
    top->manager->update_device_sn();
    const auto parts = sn_parts("MRVDKP.250926.001");
    for (int p = 0; p < 6; ++p) reply(fmt::format("SN_Part{}", p + 1), OdValue(parts[static_cast<std::size_t>(p)]));
    // The parts are cached by now, but the label changes only when the scheduled re-check runs, so
    // events must be processed here.
    ASSERT_TRUE(panel_test::wait_until([&] { return top->sn_label->text() == "SN: MRVDKP.250926.001"; }));
    const auto got = datagrams_until_marker();
    ASSERT_GE(got.size(), 12u);  // the round and the first re-request
    // How many rounds went out depends on timing, so the check follows the pattern: subindex 1 to
    // 6 of 0x5202, over and over.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], read_request(0x5202, static_cast<int>(i % 6 + 1)));
    EXPECT_EQ(top->manager->device_sn, "MRVDKP.250926.001");
    EXPECT_TRUE(top->manager->sn_read_attempted);
    EXPECT_FALSE(top->manager->sn_read_timer->isActive());
    EXPECT_TRUE(top->manager->_check_sn_support());
}

TEST_F(SweepTest, SerialNumberReadoutOutcomes) {
    open_datagram_link();
    // No system version yet: wait, send nothing.
    top->manager->start_sn_read();
    top->manager->update_device_sn();
    // Not attempted means still open: the read-out can go ahead once a version arrives.
    EXPECT_FALSE(top->manager->sn_read_attempted);
    EXPECT_FALSE(top->manager->_check_sn_support());
    EXPECT_TRUE(datagrams_until_marker().empty());
    // 1.0.9: no serial number.
    top->sn_label->setText("SN: OLD");
    // 1.0.9 is below 1.1.0, the lowest version these tests find supported. The outcome is final,
    // so the attempt counts as made although nothing was sent, and the old text gives way to the
    // dashes.
    reply("System Version", OdValue(version_word(1, 0, 9, 0)));
    top->manager->update_device_sn();
    EXPECT_EQ(top->sn_label->text(), "SN: --");
    EXPECT_TRUE(top->manager->sn_read_attempted);
    EXPECT_FALSE(top->manager->_check_sn_support());
    EXPECT_TRUE(datagrams_until_marker().empty());
    // Six zeros: not written.
    reply("System Version", OdValue(version_word(1, 1, 0, 0)));
    // Begins a new read-out. The wait below depends on sn_read_attempted being false again after
    // this, as the round before left it true.
    top->manager->start_sn_read();
    top->manager->update_device_sn();
    // Zeros are answers, unlike missing parts, so the read-out ends with its own message instead
    // of running through the retries.
    for (int p = 1; p <= 6; ++p) reply(fmt::format("SN_Part{}", p), OdValue(0));
    ASSERT_TRUE(panel_test::wait_until([&] { return top->manager->sn_read_attempted; }));
    EXPECT_EQ(top->sn_label->text(), "SN: --");
    EXPECT_TRUE(logged("SN not displayed: SN not written (all zeros)"));
}

TEST_F(SweepTest, SerialNumberGivesUpAfterFiveRechecks) {
    open_datagram_link();
    reply("System Version", OdValue(version_word(1, 2, 0, 0)));
    top->manager->start_sn_read();
    top->manager->update_device_sn();
    // No part is ever answered, so the wait ends when the re-checks are used up.
    ASSERT_TRUE(panel_test::wait_until([&] { return top->manager->sn_read_attempted; }));
    EXPECT_TRUE(logged("SN parts not ready after retries: [None, None, None, None, None, None]"));
    // The counter stays at the limit after giving up; it is not set back to 0.
    EXPECT_EQ(top->manager->_sn_force_refresh_retry, 5);
}

TEST_F(SweepTest, DisconnectEndsAPendingSerialNumberRecheck) {
    open_datagram_link();
    // Shortened so that the 120 ms waited below span four re-check delays.
    top->manager->sn_recheck_delay_ms = 30;
    reply("System Version", OdValue(version_word(1, 1, 0, 0)));
    top->manager->start_sn_read();
    top->manager->update_device_sn();  // a re-check is now scheduled
    // Must come before the replies: it is the pending re-check that has to be called off while the
    // parts are still missing.
    top->manager->stop_sn_read();
    const auto parts = sn_parts("FIRSTHAND");
    // All six parts are now in the cache, so a re-check that survived the stop would find them and
    // show FIRSTHAND.
    for (int p = 0; p < 6; ++p) reply(fmt::format("SN_Part{}", p + 1), OdValue(parts[static_cast<std::size_t>(p)]));
    bool later = false;
    // Nothing is expected to happen, so there is no condition to wait for; the timer gives a late
    // re-check time to run before the label is judged.
    QTimer::singleShot(120, [&] { later = true; });
    ASSERT_TRUE(panel_test::wait_until([&] { return later; }));
    EXPECT_EQ(top->sn_label->text(), "SN: --");
    EXPECT_FALSE(top->manager->device_sn.has_value());
    EXPECT_FALSE(top->manager->sn_read_attempted);
}

}  // namespace
}  // namespace top_test
