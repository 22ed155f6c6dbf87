// One position stream at a time: a start is refused while another kind of
// stream plays (the warning box names it), and a disconnect stops every
// stream and waits for its thread, so no packet reaches the hand after it.
#include <nlohmann/json.hpp>

#include "control/pdo_controller.h"
#include "control/playback_threads.h"
#include "streams_fixture.h"

namespace top_test {
namespace {

TEST_F(StreamsTest, AStartIsRefusedWhileAnotherKindOfStreamPlays) {
    struct Case {
        Stream playing;
        std::string mode;  // trajectory_mode while it plays
        std::string named;
        std::vector<std::pair<std::string, bool>> starts;  // kind, refused
    };
    const std::vector<Case> cases = {
        {Stream::Demo,
         "demo",
         "the demo is playing",
         {{"demo", false}, {"trajectory", true}, {"glove", true}, {"replay", true}}},
        {Stream::Trajectory,
         "full",
         "the trajectory is playing",
         {{"demo", true}, {"glove", true}, {"replay", true}, {"trajectory", false}}},
        {Stream::Trajectory, "glove", "the glove pose is playing", {{"demo", true}, {"glove", true}, {"replay", true}}},
        {Stream::Replay,
         "full",
         "the replay is playing",
         {{"demo", true}, {"trajectory", true}, {"glove", true}, {"replay", true}}},
    };
    press_connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named);
        start(c.playing);
        top->handler->trajectory_mode = c.mode;
        for (const auto& [kind, refused] : c.starts) {
            SCOPED_TRACE(kind);
            boxes.messages.clear();
            EXPECT_EQ(top->handler->_refuse_second_stream(kind), refused);
            if (!refused) {
                EXPECT_TRUE(boxes.messages.empty());
                continue;
            }
            ASSERT_EQ(boxes.messages.size(), 1u);
            EXPECT_EQ(boxes.messages[0].icon, QMessageBox::Warning);
            EXPECT_EQ(boxes.messages[0].title, tr_text("warning"));
            EXPECT_TRUE(boxes.messages[0].text.contains(QString::fromStdString(c.named)))
                << boxes.messages[0].text.toStdString();
            EXPECT_TRUE(logged(kind + " refused: Only one motion can play at a time: " + c.named));
        }
        top->handler->_stop_position_streams();
        EXPECT_FALSE(any_running());
    }
    // Nothing plays: nothing is refused.
    boxes.messages.clear();
    for (const char* kind : {"demo", "trajectory", "glove", "replay"})
        EXPECT_FALSE(top->handler->_refuse_second_stream(kind));
    EXPECT_TRUE(boxes.messages.empty());
}

TEST_F(StreamsTest, RefusalSpeaksTheInterfacesLanguage) {
    press_connect();
    start(Stream::Replay);
    global_config().language_formatter().set_language("zh_CN");
    EXPECT_TRUE(top->handler->_refuse_second_stream("demo"));
    global_config().language_formatter().set_language("en_US");
    ASSERT_EQ(boxes.messages.size(), 1u);
    EXPECT_EQ(boxes.messages[0].title, QString::fromUtf8("警告"));
    EXPECT_TRUE(boxes.messages[0].text.contains(QString::fromUtf8("回放正在播放")))
        << boxes.messages[0].text.toStdString();
}

TEST_F(StreamsTest, DisconnectStopsEveryStreamAndWaitsForItsThread) {
    press_connect();
    for (Stream s : {Stream::Demo, Stream::Trajectory, Stream::Replay}) start(s);
    // Each stream has sent before the disconnect (start waits for it).
    top->handler->trajectory_mode = "glove";
    top->connect_btn->click();
    EXPECT_FALSE(top->handler->connected());
    // The threads have ended when the disconnect returns.
    EXPECT_FALSE(any_running());
    EXPECT_EQ(top->handler->demo_replay_thread, nullptr);
    EXPECT_TRUE(top->handler->parked_threads.empty());
    EXPECT_TRUE(trajectory->wait(0ms));
    EXPECT_TRUE(replay->wait(0ms));
    EXPECT_FALSE(top->handler->demo_running);
    EXPECT_EQ(top->handler->trajectory_mode, "full");
    // No packet after it: a marker sent now is the next datagram the channel gets.
    const std::size_t before = pdo.count();
    send_pdo_marker();
    const auto got = pdo.datagrams();
    ASSERT_GT(got.size(), before);
    EXPECT_EQ(got[before], kMarker);
    // Their end and error signals no longer reach the handler: no end step runs.
    QCoreApplication::processEvents();
    EXPECT_FALSE(logged("demo finished"));
    EXPECT_TRUE(boxes.messages.empty());
}

TEST_F(StreamsTest, StopWithNothingPlayingChangesNothing) {
    press_connect();
    top->handler->trajectory_mode = "single";
    top->handler->_stop_position_streams();
    EXPECT_EQ(top->handler->trajectory_mode, "single");
    EXPECT_TRUE(boxes.messages.empty());
}

}  // namespace
}  // namespace top_test
