// End to end: the main window against a real kelohub and the simulated hand,
// connected and showing the hand's state, switched between Chinese and
// English with the language button. Screenshots of both languages at the
// widths the main window takes on a 1920 and a 1600 pixel wide screen; in
// both the top row and the finger frames show every text whole.
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>

#include <algorithm>
#include <string>

#include "commands_e2e_session.h"
#include "panels/finger/finger_panel.h"
#include "panels/top/top_panel.h"
#include "panels/top/top_panel_handlers.h"
#include "panels/top/top_panel_managers.h"
#include "top_row_checks.h"

namespace top_test {
namespace {

using namespace std::chrono_literals;

QString language_e2e_text(const char* key) {
    return QString::fromStdString(global_config().language_formatter().get_text(key));
}

// Every shown caption, button and readout label of the finger frames as wide
// as its text needs, a caption that wraps as high as its lines need (so no
// text is cut), and no two of a frame on top of each other.
void expect_finger_frames_readable(FingerPanel* panel, const std::string& where) {
    for (int f = 1; f <= 5; ++f) {
        for (int j = 1; j <= 4; ++j) {
            const std::string joint = FingerPanel::joint_key(f, j);
            std::vector<const QWidget*> shown;
            for (const auto& row : FingerPanel::control_rows()) {
                const auto* w = panel->control<QWidget>(FingerPanel::control_key(joint, row.suffix));
                if (!w || !w->isVisibleTo(panel)) continue;
                const bool text_widget = row.kind == FingerWidgetKind::Caption ||
                                         row.kind == FingerWidgetKind::Button ||
                                         row.kind == FingerWidgetKind::ExtraLabel;
                if (!text_widget) continue;
                const auto* label = qobject_cast<const QLabel*>(w);
                if (label && label->wordWrap()) {
                    // A caption that wraps: every word on a line of its own
                    // width, and high enough for its lines.
                    const QFontMetrics metrics(label->font());
                    for (const QString& word : label->text().split(QLatin1Char(' '), Qt::SkipEmptyParts))
                        EXPECT_LE(metrics.horizontalAdvance(word), label->contentsRect().width())
                            << joint << "_" << row.suffix << " '" << word.toStdString() << "' cut " << where;
                    EXPECT_GE(w->height(), label->heightForWidth(w->width()))
                        << joint << "_" << row.suffix << " '" << shown_text(w).toStdString() << "' cut " << where;
                } else {
                    EXPECT_GE(w->width(), text_hint_width(w))
                        << joint << "_" << row.suffix << " '" << shown_text(w).toStdString() << "' cut " << where;
                }
                shown.push_back(w);
            }
            for (std::size_t a = 0; a < shown.size(); ++a)
                for (std::size_t b = a + 1; b < shown.size(); ++b)
                    EXPECT_FALSE(shown[a]->geometry().intersects(shown[b]->geometry()))
                        << joint << ": '" << shown_text(shown[a]).toStdString() << "' over '"
                        << shown_text(shown[b]).toStdString() << "' " << where;
        }
    }
}

struct LanguageE2E : CommandsSession {
    const char* start_language() const override { return "zh_CN"; }

    void SetUp() override {
        CommandsSession::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        hand->model().set_connection_bitmap(0x1);
        // The pictures show the serial number as the readout's own timing
        // reads it.
        sn_readout_for_a_slow_link = false;
    }

    // "<name>" at 1632 px and "<name>-1360" at 1360 px, each checked.
    void screenshots(const QString& name) {
        at_screen_widths(name, [&](const QString& shot, const std::string& where) {
            // New texts re-lay the finger frames out one level at a time
            // (frame, finger group, panel, scroll area), each level through
            // a posted layout request: run the chain to its end.
            for (int level = 0; level < 8; ++level) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            FingerPanel* fingers = window->fingers_panel;
            EXPECT_EQ(fingers->width(),
                      std::max(window->fingers_scroll_area->viewport()->width(), fingers->minimumSizeHint().width()))
                << "finger panel not laid out for " << name.toStdString();
            save_and_check_row(shot, where);
            expect_finger_frames_readable(window->fingers_panel, where);
        });
    }
};

TEST_F(LanguageE2E, MainWindowInBothLanguages) {
    connect_hand();
    // The first joint's frame shows the hand's answers.
    FingerPanel* fingers = window->fingers_panel;
    auto* status = fingers->control<QLabel>("F1J1_status_1");
    ASSERT_NE(status, nullptr);
    const QString unread = status->text();
    ASSERT_TRUE(panel_test::wait_until([&] { return status->text() != unread; }, 30000));
    ASSERT_TRUE(panel_test::wait_until([&] { return top->visible_status_label->text().contains("1."); }, 30000))
        << top->visible_status_label->text().toStdString();
    // The serial number's readout has settled before the pictures, which
    // show its number.
    ASSERT_TRUE(panel_test::wait_until([&] { return top->manager->sn_read_attempted; }, 30000));

    top->language_btn->click();
    ASSERT_EQ(global_config().language_formatter().get_current_language(), "en_US");
    EXPECT_EQ(top->connect_btn->text(), language_e2e_text("disconnect"));
    EXPECT_EQ(top->enable_btn->text(), language_e2e_text("enable"));
    EXPECT_EQ(fingers->control<QLabel>("F1J1_label_1")->text(), language_e2e_text("motor_status"));
    // The live texts follow at the finger manager's next status pass, run
    // now rather than waited for (a text that reads the same in both
    // languages would have kept the wait to its end); only for the
    // picture, not checked.
    fingers->manager()->update_all_status();
    screenshots("main-en");

    top->language_btn->click();
    ASSERT_EQ(global_config().language_formatter().get_current_language(), "zh_CN");
    EXPECT_EQ(top->connect_btn->text(), language_e2e_text("disconnect"));
    EXPECT_EQ(fingers->control<QLabel>("F1J1_label_1")->text(), language_e2e_text("motor_status"));
    screenshots("main-zh");

    top->connect_btn->click();
    EXPECT_FALSE(top->handler->connected());
}

}  // namespace
}  // namespace top_test
