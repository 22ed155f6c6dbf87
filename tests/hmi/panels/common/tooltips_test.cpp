// The error labels: the decode tables of both kinds, the driver words, texts
// that are no error words, and the tooltip shown on a mouse move.
#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QTest>
#include <QToolTip>

#include <string>
#include <vector>

#include "foundation/global_config.h"
#include "panels/common/widgets/error_tooltip_label.h"
#include "control/recording_transport.h"
#include "panel_test_support.h"

namespace {

// Decodes motor and calibration error words into tooltip lines and checks the lines, their order
// and the tip on screen. A label hands its text to its manager, which may also hold a driver word;
// tooltip_lines gives the lines, or no value when a text cannot be decoded, and the label then
// shows its raw text. Expected texts come through t() from the global language formatter, which
// the labels share, so a test that switches the language has to put the old one back.
std::string t(std::string_view key) { return global_config().language_formatter().get_text(key); }

// Kind 1 takes one hexadecimal motor word, kind 2 three words joined by slashes: calibration,
// limit, cogging. The name becomes part of the test's name, so it must be unique and hold only
// letters, digits and underscores.
struct DecodeCase {
    const char* name;
    int kind;
    std::string text;
    std::string driver_word;
    std::vector<std::string> lines;
};

class TooltipDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(TooltipDecode, GivesTheLinesInOrder) {
    const DecodeCase& c = GetParam();
    ErrorTooltipLabel label(QString::fromStdString(c.text), c.kind);
    // An empty driver_word means that no driver update reaches the manager at all, which is a
    // different case from a word of zeros.
    if (!c.driver_word.empty()) label.manager->driver_error_update(c.driver_word);
    const auto lines = label.manager->tooltip_lines(c.text);
    ASSERT_TRUE(lines.has_value());
    EXPECT_EQ(*lines, c.lines);
}

// Words are hexadecimal. Motor 81 has bits 0 and 7 set, so two flags follow the heading, low bit
// first; 800000 is bit 23, one past the table, and gives the exception line. A limit word is one
// code, not flags: 20 is code 32, and the unknown 3E8 is printed in decimal as 1000. The driver
// word 0/0/0 adds no line, while 00/0/0 gives no_error.
std::vector<DecodeCase> decode_cases() {
    return {
        {"motor_zero", 1, "0", "", {t("error_none")}},
        {"motor_zero_driver_zero", 1, "0", "0/0/0", {t("error_none")}},
        {"motor_adc_and_slipped",
         1,
         "81",
         "",
         {t("motor_error"), "- " + t("adc_fatal_error"), "- " + t("slipped_error")}},
        {"motor_above_table", 1, "800000", "", {t("motor_error_code_exception")}},
        {"motor_part_before_slash", 1, "4/99", "", {t("motor_error"), "- " + t("drv_fault")}},
        {"motor_with_driver_words",
         1,
         "80",
         "3/0/40",
         {t("motor_error"), "- " + t("slipped_error"), t("driver_error") + ":", "- " + t("fault"),
          "- " + t("over_temperature"), t("driver_register2_error") + ":", "- " + t("OTP error")}},
        {"driver_register1",
         1,
         "0",
         "0/C0/0",
         {t("driver_register1_error") + ":", "- " + t("over_temperature_shutdown"),
          "- " + t("over_temperature_warning")}},
        {"driver_reserved_register2_bit",
         1,
         "0",
         "0/0/80",
         {t("driver_register2_error") + ":", "- " + t("unknown_error")}},
        {"driver_word_of_zeros_written_otherwise", 1, "0", "00/0/0", {t("no_error")}},
        {"calibration_all_zero", 2, "0/0/0", "", {t("error_none")}},
        {"limit_code_32", 2, "0/20/0", "", {t("limit_error"), "- " + t("motor_enable_failed")}},
        {"limit_unknown_code", 2, "0/3E8/0", "", {t("limit_error"), "- " + t("unknown_limit_error_code") + "(1000)"}},
        {"cogging_unknown_flag",
         2,
         "0/0/10",
         "",
         {t("cogging_error"), "- " + t("unknown_cogging_error_code") + "(16)"}},
        {"cogging_flags",
         2,
         "0/0/101",
         "",
         {t("cogging_error"), "- " + t("cogging_fault"), "- " + t("cogging_cw_autoretry")}},
        {"calibration_flags",
         2,
         "202/0/0",
         "",
         {t("calibrate_error"), "- " + t("calibrate_over_threshold"), "- " + t("calibrate_ccw_autoretry")}},
        {"calibration_unknown_flag", 2, "10/0/0", "", {t("calibrate_error_code_exception")}},
        {"all_three_words",
         2,
         "1/1F/1",
         "",
         {t("calibrate_error"), "- " + t("calibrate_fault"), t("limit_error"), "- " + t("motor_uncalibrated"),
          t("cogging_error"), "- " + t("cogging_fault")}},
    };
}

// GoogleTest calls decode_cases() while it registers the suite, before any test body runs, so the
// expected texts are in the language set at that moment.
INSTANTIATE_TEST_SUITE_P(Kinds, TooltipDecode, ::testing::ValuesIn(decode_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// Texts that are no error words: no lines; the label's tooltip is its own text.
TEST(TooltipLabel, TextThatIsNoErrorWordShowsItself) {
    auto log = ops_test::install_recording_logger();
    // Kind 2 needs exactly three hexadecimal words: two, four or a non-hexadecimal middle one give
    // no lines, even when the other words are valid zeros.
    const std::vector<std::pair<int, std::string>> cases = {{1, "--"},  {1, ""},        {1, "zz"},   {2, "--"},
                                                            {2, "0/0"}, {2, "0/0/0/0"}, {2, "0/x/0"}};
    for (const auto& [kind, text] : cases) {
        ErrorTooltipLabel label(QString::fromStdString(text), kind);
        EXPECT_FALSE(label.manager->tooltip_lines(text).has_value()) << text;
        EXPECT_EQ(label.tooltip_text(), QString::fromStdString(text));
    }
    // A driver word that is no word makes the whole tooltip undecodable.
    ErrorTooltipLabel label("0", kMotorErrorLabel);
    label.manager->driver_error_update("--");
    // Alone, the text 0 decodes to the error_none line, so getting the raw 0 back shows that the
    // driver word was what stopped the decoding.
    EXPECT_EQ(label.tooltip_text(), "0");
    EXPECT_TRUE(log->lines().empty()) << "nothing is logged for a text that is no error word";
}

TEST(TooltipLabel, DescriptionTablesFollowTheEnumerations) {
    TipLabelManager m(kMotorErrorLabel, nullptr);
    EXPECT_EQ(m.motor_error_descriptions.size(), 23u);
    EXPECT_EQ(m.limit_error_descriptions.size(), 22u);
    // Limit codes run from 31 to 52 without a gap, 52 - 31 + 1 = 22 entries, so a code added at
    // either end changes these checks.
    EXPECT_EQ(m.limit_error_descriptions.front().first, 31u);
    EXPECT_EQ(m.limit_error_descriptions.back().first, 52u);
    EXPECT_EQ(m.driver_register2_descriptions.size(), 8u);
    EXPECT_FALSE(m.driver_register2_descriptions.back().second.has_value()) << "RSVD has no text";
    // Codes 32 and 33 share one text: the decode case 0/20/0 expects the same words for 32.
    EXPECT_EQ(m._parse_limit_error(33), std::vector<std::string>{t("motor_enable_failed")});
    EXPECT_EQ(m._parse_limit_error(52), std::vector<std::string>{t("motor_save_flash_failed")});
    // Bit 22 is the last of the 23 motor entries; bit 23 has none, and its empty result goes with
    // the exception line expected for 800000.
    EXPECT_EQ(m._parse_motor_error(0x400000), std::vector<std::string>{t("flash_write_overtimes")});
    EXPECT_TRUE(m._parse_motor_error(0x800000).empty());
    EXPECT_EQ(m._parse_driver_error(0x80), std::vector<std::string>{t("reserved")});
}

// The manager takes the flag texts when the label is built but looks up the heading at each
// decode, so a switch in between gives an English heading over a Chinese flag.
TEST(TooltipLabel, FlagTextsKeepTheLanguageOfConstructionHeadingsFollowTheCurrentOne) {
    auto& lang = global_config().language_formatter();
    const std::string before = lang.get_current_language();
    lang.set_language("zh_CN");
    ErrorTooltipLabel label("1", kMotorErrorLabel);
    const std::string zh_flag = lang.get_text("adc_fatal_error");
    lang.set_language("en_US");
    const auto lines = label.manager->tooltip_lines("1");
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines, (std::vector<std::string>{lang.get_text("motor_error"), "- " + zh_flag}));
    // The formatter is global; the later tests expect the language they started with.
    lang.set_language(before);
}

TEST(TooltipLabel, MouseMoveShowsTheTooltipAndLeavingHidesIt) {
    ErrorTooltipLabel label("81", kMotorErrorLabel);
    label.resize(100, 30);
    label.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&label));
    // Without mouse tracking Qt delivers moves only while a button is held. The event sent below
    // bypasses that rule, so tracking needs its own check.
    EXPECT_TRUE(label.hasMouseTracking());

    const QPointF local(10, 10);
    QMouseEvent move(QEvent::MouseMove, local, label.mapToGlobal(local), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&label, &move);
    EXPECT_TRUE(panel_test::wait_until([] { return QToolTip::isVisible(); }));
    EXPECT_EQ(QToolTip::text(),
              QString::fromStdString(t("motor_error") + "\n- " + t("adc_fatal_error") + "\n- " + t("slipped_error")));

    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&label, &leave);
    EXPECT_TRUE(panel_test::wait_until([] { return !QToolTip::isVisible(); }));
}

}  // namespace
