// The streaming reader under line noise: false sync bytes, bogus lengths,
// truncated frames and frames split across reads, driven through the
// reader's own seam and through a pseudo-terminal with the serial port's
// frame bound. Each case states which frames come out and what is counted:
// noise costs at most the frame it lands in.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "hub_frames.h"
#include "rt_serial/datalink.h"
#include "rt_serial/payload.h"
#include "rt_serial/serial_port.h"
#include "rt_serial/stream_reader.h"
#include "serial_port_fixture.h"
#include "stream_reader_harness.h"

namespace stream_reader_test {

namespace rt = Kelohub_Core::RT_Serial;
using Bytes = std::vector<std::uint8_t>;
using rt::Driver::Stream_Reader;

constexpr std::array<std::uint8_t, 2> SYNC = {0xAA, 0x55};

// An NRT answer of the hand with one 4-byte read value: a 32-byte frame.
Bytes answer(std::uint8_t n) {
    return rt_serial_test::pack_frame({rt::Datalink::HAND_ID, rt::Datalink::HUB_ID, rt::Payload::PROTOCOL_NRT},
                                      {0x79, 0x20, 0x00, n, n, 0x00, n, 0x11, 0x22, 0x33});
}
// A TPDO answer: 82 bytes of data, a 96-byte frame.
Bytes tpdo_answer(std::uint8_t fill) {
    return rt_serial_test::pack_frame({rt::Datalink::HAND_ID, rt::Datalink::HUB_ID, rt::Payload::PROTOCOL_PDO},
                                      Bytes(82, fill));
}
// A false frame start as line noise makes it: the sync bytes and a header
// that announces the longest frame, then nothing of that frame.
const Bytes FALSE_START = {0xAA, 0x55, 0x00, 0xA0, 0xFC};
// The same with the hand's own ids: only a CRC could refuse it.
const Bytes HAND_FALSE_START = {0xAA, 0x55, 0xA0, 0x00, 0xFC};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes answers(std::uint8_t first, std::uint8_t count) {
    Bytes out;
    for (std::uint8_t i = 0; i < count; ++i) {
        const Bytes a = answer(static_cast<std::uint8_t>(first + i));
        out.insert(out.end(), a.begin(), a.end());
    }
    return out;
}
std::vector<Bytes> answer_list(std::uint8_t first, std::uint8_t count) {
    std::vector<Bytes> out;
    for (std::uint8_t i = 0; i < count; ++i) out.push_back(answer(static_cast<std::uint8_t>(first + i)));
    return out;
}

using rt_serial_test::Reader_Harness;

// One case of noise: the bytes, whether the line then goes quiet, the frames
// that must come out and the counts (frames refused by the checks, frames
// given up, frame starts dropped for good: what the port counts as receive
// errors); where the line also goes quiet in the middle (after so many
// bytes), and whether the CRC is checked (not on the hand's USB links, whose
// frames carry none).
struct Noise_Case {
    std::string name;
    Bytes stream;
    bool then_idle;
    std::vector<Bytes> frames;
    int refused;
    int given_up;
    std::uint64_t lost;
    std::vector<std::size_t> quiet_after = {};
    bool crc = true;
};

Bytes first_bytes(const Bytes& frame, std::size_t n) { return Bytes(frame.begin(), frame.begin() + n); }

std::vector<Noise_Case> noise_cases() {
    // An answer whose value holds a sync and a header of the hand's
    // announcing 48 bytes.
    const Bytes inner =
        rt_serial_test::pack_frame({rt::Datalink::HAND_ID, rt::Datalink::HUB_ID, rt::Payload::PROTOCOL_NRT},
                                   {0x79, 0x20, 0x00, 0x07, 0xAA, 0x55, 0xA0, 0x00, 0x08, 0x01});
    const Bytes tpdo = tpdo_answer(0x5A);
    const Bytes truncated(tpdo.begin(), tpdo.begin() + 40);
    const Bytes inner_tail(inner.begin() + 10, inner.end());  // joined in the middle of that answer
    const Bytes bogus = {0xAA, 0x55, 0xA0, 0x00, 0x0C};       // a header of the hand's, 64 bytes, then other frames
    const Bytes many_syncs = {0xAA, 0x55, 0xAA, 0x55, 0x00, 0xAA, 0x55, 0xA0, 0xAA, 0xAA, 0x55, 0xA0, 0x00, 0xAA, 0x55};
    std::vector<Noise_Case> cases = {
        {"false start on an idle line, then answers", cat({FALSE_START, answers(1, 3)}), true, answer_list(1, 3), 0, 1,
         1},
        {"false start filled by later answers", cat({FALSE_START, answers(1, 33)}), false, answer_list(1, 33), 1, 0, 0},
        {"false sync inside a frame's data, joined in the middle", cat({inner_tail, answers(1, 2)}), false,
         answer_list(1, 2), 1, 0, 0},
        {"false sync inside a frame's data, the frame whole",
         cat({inner, answers(1, 1)}),
         false,
         {inner, answer(1)},
         0,
         0,
         0},
        {"bogus length", cat({bogus, answers(1, 3)}), false, answer_list(1, 3), 1, 0, 0},
        {"truncated frame, then a good one on a line that goes quiet", cat({truncated, answers(1, 1)}), true,
         answer_list(1, 1), 0, 1, 1},
        {"truncated frame, then good ones", cat({truncated, answers(1, 3)}), false, answer_list(1, 3), 1, 0, 0},
        // A 16-byte start refused, then four long ones given up one after the
        // other as the line stays quiet (the last of them over the first answer's start).
        {"garbage holding AA 55 several times", cat({many_syncs, answers(1, 2)}), true, answer_list(1, 2), 1, 4, 4},
        // A hand that stops mid-answer and then sends its next one: the bytes
        // of the next answer make up the length of the one cut off, which
        // could pass its checks with half a wrong value. The frame cut off,
        // whole first, is refused: by its CRC, or without one by the bytes
        // the format fixes (the next answer's sync where its trailer is).
        {"answer cut off, the line quiet, then a whole one",
         cat({first_bytes(answer(1), 16), answer(2)}),
         false,
         answer_list(2, 1),
         1,
         1,
         0,
         {16}},
        {"answer cut off, the line quiet, then a whole one, without CRC",
         cat({first_bytes(answer(1), 16), answer(2)}),
         false,
         answer_list(2, 1),
         1,
         1,
         0,
         {16},
         false},
        // The next answer, given up too, is still delivered: only the one cut
        // off is refused.
        {"answer cut off, then one that the line also holds back, without CRC",
         cat({first_bytes(answer(1), 16), answer(2)}),
         false,
         answer_list(2, 1),
         1,
         2,
         0,
         {16, 36},
         false},
        {"false start of the hand's on an idle line, then answers past its end, without CRC",
         cat({HAND_FALSE_START, answers(1, 33)}),
         false,
         answer_list(1, 33),
         0,
         1,
         1,
         {5},
         false},
        // A live frame held back with a sync in the part already come: the
        // frame that sync begins is given up too, and the live one, whole at
        // last, is delivered before what follows; the false start inside it
        // was its data, and is dropped uncounted.
        {"frame held back with a sync inside it, then its rest",
         cat({inner, answers(1, 1)}),
         false,
         {inner, answer(1)},
         0,
         2,
         0,
         {20}},
        {"frame held back with a sync inside it, then its rest, without CRC",
         cat({inner, answers(1, 1)}),
         false,
         {inner, answer(1)},
         0,
         2,
         0,
         {20},
         false},
    };
    // A false start given up and kept in view, and inside it a frame start
    // of the hand's, cut off, in which a whole frame lies: that start is
    // dropped for the frame inside it, and holds the false start's decision
    // no longer (the search has been past it).
    {
        const Bytes whole = rt_serial_test::pack_frame(
            {rt::Datalink::HAND_ID, rt::Datalink::HUB_ID, rt::Payload::PROTOCOL_PDO, 0, false}, {0x00, 0x00});
        const Bytes cut_off = first_bytes(
            rt_serial_test::pack_frame(
                {rt::Datalink::HAND_ID, rt::Datalink::HUB_ID, rt::Payload::PROTOCOL_PDO, 0, false}, Bytes(66, 0x33)),
            26);
        cases.push_back({"a frame dropped inside a false start kept in view, without CRC",
                         cat({{0xAA, 0x55, 0x26, 0x02, 0x02, 1, 2, 3, 4, 5, 6}, cut_off, whole}),
                         false,
                         {whole},
                         1,
                         1,
                         1,
                         {2},
                         false});
    }
    // Runs of sync pairs, then an answer that the line holds back after its
    // first 16 bytes: the false starts the pairs make can make no frame and
    // keep no place in view, however many there are; the answer is delivered
    // once its rest has come.
    for (const bool crc : {true, false}) {
        for (const std::size_t pairs : {std::size_t{8}, std::size_t{9}, std::size_t{20}}) {
            Bytes stream;
            for (std::size_t i = 0; i < pairs; ++i) stream.insert(stream.end(), SYNC.begin(), SYNC.end());
            const Bytes a = rt_serial_test::pack_frame(
                {rt::Datalink::HAND_ID, rt::Datalink::HUB_ID, rt::Payload::PROTOCOL_NRT, 0, crc},
                {0x79, 0x20, 0x00, 0x05, 0x05, 0x00, 0x05, 0x11, 0x22, 0x33});
            stream.insert(stream.end(), a.begin(), a.end());
            cases.push_back(
                {std::to_string(pairs) + " sync pairs, then an answer held back" + (crc ? "" : ", without CRC"),
                 stream,
                 false,
                 {a},
                 0,
                 static_cast<int>(pairs) + 1,
                 pairs,
                 {2 * pairs + 16},
                 crc});
        }
    }
    return cases;
}

}  // namespace stream_reader_test

using namespace stream_reader_test;

TEST(StreamReaderNoise, FramesAfterNoiseAreFoundAndTheNoiseIsCounted) {
    for (const Noise_Case& c : noise_cases()) {
        // Byte by byte (as the port hunts) and in one piece: the same outcome.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{2048}}) {
            SCOPED_TRACE(c.name + (piece == 1 ? ", byte by byte" : ", in one piece"));
            Reader_Harness h(c.crc);
            std::size_t at = 0;
            for (const std::size_t quiet : c.quiet_after) {
                ASSERT_TRUE(h.feed(c.stream, at, quiet, piece));
                h.idle();
                at = quiet;
            }
            ASSERT_TRUE(h.feed(c.stream, at, c.stream.size(), piece));
            if (c.then_idle) h.idle();
            EXPECT_EQ(h.frame_bytes(), c.frames);
            EXPECT_EQ(h.refused, c.refused);
            EXPECT_EQ(h.given_up, c.given_up);
            EXPECT_EQ(h.reader.lost(), c.lost);
            EXPECT_EQ(h.reader.kept(), 0u);
            EXPECT_FALSE(h.reader.started());
        }
    }
}

TEST(StreamReaderNoise, FrameSplitAcrossManyReadsIsTakenWhole) {
    const Bytes stream = cat({answers(1, 5), tpdo_answer(0x33), answers(6, 5), tpdo_answer(0xAA)});
    std::vector<Bytes> expected = answer_list(1, 5);
    expected.push_back(tpdo_answer(0x33));
    for (const Bytes& a : answer_list(6, 5)) expected.push_back(a);
    expected.push_back(tpdo_answer(0xAA));
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        std::vector<std::size_t> pieces;
        for (std::size_t total = 0; total < stream.size();) {
            pieces.push_back(1 + rng() % 40);
            total += pieces.back();
        }
        Reader_Harness h;
        std::size_t at = 0;
        for (const std::size_t p : pieces) {
            ASSERT_TRUE(h.feed(stream, at, std::min(stream.size(), at + p), p));
            at = std::min(stream.size(), at + p);
        }
        EXPECT_EQ(h.frame_bytes(), expected);
        EXPECT_EQ(h.refused, 0);
        EXPECT_EQ(h.reader.received(), stream.size());
    }
}

// A frame given up stays in view: a live frame that the system held back
// past its bound still comes out when its rest arrives; a false start is
// dropped once a frame inside it has come out, and never handed on.
TEST(StreamReaderNoise, FrameGivenUpIsTakenWhenItsRestComes) {
    const Bytes tpdo = tpdo_answer(0x5A);
    {
        Reader_Harness h;
        ASSERT_TRUE(h.feed(Bytes(tpdo.begin(), tpdo.begin() + 40)));
        h.idle();
        ASSERT_TRUE(h.feed(Bytes(tpdo.begin() + 40, tpdo.end()), 9));
        EXPECT_EQ(h.frame_bytes(), std::vector<Bytes>{tpdo});
        EXPECT_EQ(h.found[0].position, 0u);
        EXPECT_EQ(h.given_up, 1);
        EXPECT_EQ(h.refused, 0);
        ASSERT_TRUE(h.feed(answers(1, 1)));  // and the search goes on after it
        EXPECT_EQ(h.found.size(), 2u);
    }
    {
        Reader_Harness h;
        ASSERT_TRUE(h.feed(FALSE_START));
        h.idle();
        ASSERT_TRUE(h.feed(answers(1, 34), 64));
        EXPECT_EQ(h.frame_bytes(), answer_list(1, 34));
        EXPECT_EQ(h.given_up, 1);
        EXPECT_EQ(h.refused, 0);  // the false start never came to the checks
    }
}

TEST(StreamReaderNoise, PositionsCountTheWholeStream) {
    Reader_Harness h;
    ASSERT_TRUE(h.feed(cat({FALSE_START, answers(1, 2)})));
    h.idle();
    ASSERT_EQ(h.found.size(), 2u);
    EXPECT_EQ(h.found[1].position, FALSE_START.size() + 32);
    EXPECT_EQ(h.reader.received(), FALSE_START.size() + 64);
    ASSERT_TRUE(h.feed(answers(3, 1), 7));
    ASSERT_EQ(h.found.size(), 3u);
    EXPECT_EQ(h.found[2].position, FALSE_START.size() + 64);
    EXPECT_EQ(h.reader.received(), FALSE_START.size() + 96);
    // A frame under way tells where it began.
    const Bytes next = answer(4);
    ASSERT_TRUE(h.feed(Bytes(next.begin(), next.begin() + 9)));
    EXPECT_TRUE(h.reader.started());
    EXPECT_EQ(h.reader.position(), FALSE_START.size() + 96);
    EXPECT_EQ(h.reader.held(), 9u);
    EXPECT_EQ(h.reader.length(), 32u);
}

// ---------------------------------------------------------------------------
// Through a pseudo-terminal: the serial port with the session's checks and
// the frame bound of a 4 Mbaud line.

namespace stream_reader_test {

using serial_test::Port_Fixture;
using serial_test::Serial_Port;
using namespace std::chrono_literals;

struct Line_Results {
    std::vector<Bytes> frames;
    Serial_Port::RX_Config* rx = nullptr;
};

bool line_check(Serial_Port*, const std::uint8_t* buf, std::uint64_t len, void*) {
    return Reader_Harness::passes(buf, len);
}
bool usb_line_check(Serial_Port*, const std::uint8_t* buf, std::uint64_t len, void*) {
    return Reader_Harness::passes(buf, len, false);
}
bool line_candidate(Serial_Port*, const std::uint8_t* bytes, std::uint64_t held, std::uint64_t length, void*) {
    return Reader_Harness::can_pass(nullptr, bytes, held, length);
}
// Every frame is taken and the receive goes on, as the session's does.
void line_frame(Serial_Port* port, const std::uint8_t* buf, std::uint64_t len, void* arg) {
    auto* r = static_cast<Line_Results*>(arg);
    r->frames.emplace_back(buf, buf + len);
    port->start_transfer(nullptr, r->rx);
}

// The receive record the session gives its port: the hub's checks and the
// frame bound of a 4 Mbaud line (a 1024-byte frame: 3.1 ms, plus 5 ms).
// On the hand's USB link (`crc` false) the frames carry no CRC, and the
// port is told so.
void line_record(Serial_Port::RX_Config& rx, std::array<std::uint8_t, 2048>& buf, Line_Results& r, bool crc = true) {
    rx = {};
    rx.buf = buf.data();
    rx.capacity = buf.size();
    rx.cplt_cb = line_frame;
    rx.check_cb = crc ? line_check : usb_line_check;
    rx.candidate_cb = line_candidate;
    rx.unchecked = !crc;
    rx.trailer_len = crc ? 0 : 2;
    rx.sync = {0xAA, 0x55};
    rx.sync_len = 2;
    rx.header_len = 5;
    rx.size_parser = rt::Control::rx_size_parser;
    rx.frame_us_per_byte = 3.0661764f;
    rx.frame_pause_us = 5000;
    rx.arg = &r;
    r.rx = &rx;
}

class Noisy_Line : public Port_Fixture {
protected:
    void SetUp() override {
        Port_Fixture::SetUp();
        open();
        line_record(rx_, rx_buf_, line_);
        ASSERT_EQ(port_->start_transfer(nullptr, &rx_), rt::Driver::TRANSFER_OK);
    }
    // The reader follows no frame: the frame under way, if any, was given up.
    bool nothing_under_way() const {
        std::uint64_t position = 0;
        const std::uint8_t* bytes = nullptr;
        std::uint64_t held = 0;
        return !port_->frame_under_way(position, bytes, held);
    }
    Line_Results line_;
};

}  // namespace stream_reader_test

TEST_F(Noisy_Line, NoiseCostsAtMostTheFrameItLandsIn) {
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<Bytes> frames;
        std::uint64_t lost;     // rx_errors: frame starts given up and dropped for good
        std::uint64_t refused;  // frames of their length that failed the checks
    };
    const Bytes tpdo = tpdo_answer(0x5A);
    const Case cases[] = {
        {"false start, then answers, then the line goes quiet", cat({FALSE_START, answers(1, 3)}), answer_list(1, 3), 1,
         0},
        {"truncated frame, then a good one", cat({Bytes(tpdo.begin(), tpdo.begin() + 40), answers(4, 1)}),
         answer_list(4, 1), 1, 0},
        {"false start filled by later answers", cat({FALSE_START, answers(5, 33)}), answer_list(5, 33), 0, 1},
        // Given up at its bound: a header no frame of the hand's has, so it
        // is dropped and counted at once, keeping no place in view.
        {"false start on a quiet line", FALSE_START, {}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on a receive of its own: nothing of the last one held.
        port_->stop_transfer();
        ASSERT_EQ(port_->start_transfer(nullptr, &rx_), rt::Driver::TRANSFER_OK);
        line_.frames.clear();
        const auto before = port_->diagnostic().get_copy();
        from_hand(c.stream);
        const std::size_t whole = c.frames.size();
        // Every byte read and no frame under way: each case ends with the
        // line quiet past the bound of what it left.
        ASSERT_TRUE(run_until([&] {
            return line_.frames.size() == whole &&
                   port_->diagnostic().get_copy().rx_bytes - before.rx_bytes == c.stream.size() && nothing_under_way();
        }));
        EXPECT_EQ(line_.frames, c.frames);
        const auto after = port_->diagnostic().get_copy();
        EXPECT_EQ(after.rx_errors - before.rx_errors, c.lost);
        EXPECT_EQ(after.rx_frames - before.rx_frames, whole + c.refused);
    }
    // The answers that follow a given-up false start come as usual, and
    // nothing more is counted for it.
    const auto before = port_->diagnostic().get_copy();
    line_.frames.clear();
    from_hand(answers(40, 2));
    ASSERT_TRUE(run_until([&] { return line_.frames.size() == 2; }));
    EXPECT_EQ(line_.frames, answer_list(40, 2));
    EXPECT_EQ(port_->diagnostic().get_copy().rx_errors - before.rx_errors, 0u);
}

// A live frame that the line holds back for longer than its bound is given
// up, and still delivered whole when its rest comes: nothing is lost to the
// bound.
TEST_F(Noisy_Line, FrameHeldBackPastItsBoundIsStillDelivered) {
    const Bytes tpdo = tpdo_answer(0x5A);
    from_hand(Bytes(tpdo.begin(), tpdo.begin() + 40));
    ASSERT_TRUE(run_until([&] { return port_->diagnostic().get_copy().rx_bytes == 40 && nothing_under_way(); }));
    EXPECT_TRUE(line_.frames.empty());
    from_hand(Bytes(tpdo.begin() + 40, tpdo.end()));
    ASSERT_TRUE(run_until([&] { return line_.frames.size() == 1; }));
    EXPECT_EQ(line_.frames[0], tpdo);
    from_hand(answers(1, 1));
    ASSERT_TRUE(run_until([&] { return line_.frames.size() == 2; }));
    EXPECT_EQ(line_.frames[1], answer(1));
    // Delivered: no receive error.
    EXPECT_EQ(port_->diagnostic().get_copy().rx_errors, 0u);
}

// A hand on a slow line takes far longer for a frame than the bound of its
// length, its bytes coming one by one: the frame is taken whole. (A busy
// machine may still hold its bytes back past the bound in the system's
// hand-on of the terminal: the frame is then counted as given up, and still
// delivered whole when its rest comes.)
TEST(NoisyLineSlow, SlowButLiveFrameIsTakenWhole) {
    simhand::Config config;
    config.baud = 50'000;           // 200 us a byte: a 96-byte answer takes 19 ms
    config.realtime_priority = 10;  // the hand stands for hardware
    simhand::Sim_Hand hand(config);
    hand.start();
    boost::asio::io_context io;
    Serial_Port port(io, hand.slave_path(), 4'000'000);
    std::array<std::uint8_t, 2048> buf{};
    Line_Results r;
    Serial_Port::RX_Config rx;
    line_record(rx, buf, r);  // bound of the 96-byte frame: 0.3 ms + 5 ms
    Serial_Port::TX_Config tx;
    tx.data = serial_test::tpdo_request.data();
    tx.size = static_cast<std::uint16_t>(serial_test::tpdo_request.size());
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(port.start_transfer(&tx, i == 0 ? &rx : nullptr), 0);
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (r.frames.size() < static_cast<std::size_t>(i + 1) && std::chrono::steady_clock::now() < end)
            io.run_one_for(10ms);
        ASSERT_EQ(r.frames.size(), static_cast<std::size_t>(i + 1));
        EXPECT_EQ(r.frames.back().size(), 96u);
    }
    EXPECT_EQ(port.diagnostic().get_copy().rx_frames, 3u);
}

// A request written on the line: a frame still under way once the bytes
// before it have been searched is given up there, so that the answer's bytes
// are never taken for its rest; a live one is still delivered when its rest
// comes, and one whose rest was already waiting in the driver is not given up.
// On the hand's USB link (no CRC).
TEST(StreamReaderRequest, FrameUnfinishedWhenARequestGoesOutIsGivenUpThere) {
    struct Request {
        std::size_t after;        // bytes of the stream before it was written
        std::size_t waiting = 0;  // of the bytes after those, unread in the driver then
    };
    struct Case {
        std::string name;
        Bytes stream;
        std::vector<Request> requests;
        std::vector<Bytes> frames;
        std::uint64_t lost;  // frame starts dropped for good (rx_errors)
        int refused = 0;
    };
    const Bytes cut_off = first_bytes(answer(1), 16);
    const std::vector<Case> cases = {
        // The frame made up of the one cut off and the next answer's bytes
        // is refused by its trailer (the next answer's sync).
        {"answer cut off, then the next answer", cat({cut_off, answer(2)}), {{16}}, answer_list(2, 1), 0, 1},
        {"answer cut off, then a TPDO answer", cat({cut_off, tpdo_answer(0x5A)}), {{16}}, {tpdo_answer(0x5A)}, 0, 1},
        {"answer cut off with part of it unread when the request went out",
         cat({cut_off, answer(2)}),
         {{8, 8}},
         answer_list(2, 1),
         0,
         1},
        {"live answer held back across the request", answers(1, 2), {{16}}, answer_list(1, 2), 0},
        {"the answer's rest waiting in the driver", answers(1, 2), {{16, 16}}, answer_list(1, 2), 0},
        {"a request between frames", answers(1, 2), {{32}}, answer_list(1, 2), 0},
        {"a request on a line just begun with a sync",
         cat({first_bytes(answer(1), 1), answer(2)}),
         {{1}},
         answer_list(2, 1),
         0},
        {"false start of the hand's, then answers",
         cat({HAND_FALSE_START, answers(1, 3)}),
         {{5}},
         answer_list(1, 3),
         1},
        // Each, completed by the next one's bytes, cannot pass and is
        // refused.
        {"two answers cut off, each before a request",
         cat({cut_off, first_bytes(answer(2), 20), answer(3)}),
         {{16}, {36}},
         answer_list(3, 1),
         0,
         2},
    };
    for (const Case& c : cases) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{2048}}) {
            SCOPED_TRACE(c.name + (piece == 1 ? ", byte by byte" : ", in one piece"));
            Reader_Harness h(false);
            std::size_t at = 0;
            for (const Request& r : c.requests) {
                ASSERT_TRUE(h.feed(c.stream, at, r.after, piece));
                ASSERT_TRUE(h.request(r.waiting));
                at = r.after;
            }
            ASSERT_TRUE(h.feed(c.stream, at, c.stream.size(), piece));
            EXPECT_EQ(h.frame_bytes(), c.frames);
            EXPECT_EQ(h.reader.lost(), c.lost);
            EXPECT_EQ(h.refused, c.refused);
            EXPECT_EQ(h.reader.cuts_pending(), 0u);
            EXPECT_FALSE(h.reader.started());
            EXPECT_EQ(h.reader.kept(), 0u);
        }
    }
}

// ---------------------------------------------------------------------------
// Answers cut short whose rest never comes, with the next answer begun after
// the last request (the hand started late, or the next request went out
// while an answer was awaited): no frame made of two answers comes out, on a
// CRC line or on the hand's USB link, whose frames carry no CRC.

namespace stream_reader_test {

// The first answer of the example: a read of 0x2000:0 whose value is
// 0xE4AFC749, cut off after 16 bytes; the second: a read of 0x2000:1 whose
// value is 0xD9CFEEF9. Joined, the first would read 0x55AAC749.
Bytes example_answer(std::uint8_t sub, bool crc) {
    const Bytes value = sub == 0 ? Bytes{0x49, 0xC7, 0xAF, 0xE4} : Bytes{0xF9, 0xEE, 0xCF, 0xD9};
    Bytes data = {0x79, 0x20, 0x00, sub, 0x00, 0x00};
    data.insert(data.end(), value.begin(), value.end());
    return rt_serial_test::pack_frame({rt::Datalink::HAND_ID, rt::Datalink::HUB_ID, rt::Payload::PROTOCOL_NRT, 0, crc},
                                      data);
}
Bytes link_answer(std::uint8_t n, bool crc) {
    return rt_serial_test::pack_frame({rt::Datalink::HAND_ID, rt::Datalink::HUB_ID, rt::Payload::PROTOCOL_NRT, 0, crc},
                                      {0x79, 0x20, 0x00, n, n, 0x00, n, 0x11, 0x22, 0x33});
}
Bytes link_tpdo(std::uint8_t fill, bool crc) {
    return rt_serial_test::pack_frame({rt::Datalink::HAND_ID, rt::Datalink::HUB_ID, rt::Payload::PROTOCOL_PDO, 0, crc},
                                      Bytes(82, fill));
}
// A TPDO answer whose 82 data bytes all differ from their neighbours (and
// none is a sync byte or zero): a byte dropped or put in shows in them. 96
// bytes, 4 of them padding.
Bytes varied_tpdo(bool crc) {
    Bytes data(82);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0x10 + i);
    return rt_serial_test::pack_frame({rt::Datalink::HAND_ID, rt::Datalink::HUB_ID, rt::Payload::PROTOCOL_PDO, 0, crc},
                                      data);
}
Bytes dropped(Bytes frame, std::size_t at) {
    frame.erase(frame.begin() + static_cast<std::ptrdiff_t>(at));
    return frame;
}
Bytes inserted(Bytes frame, std::size_t at, const Bytes& noise) {
    frame.insert(frame.begin() + static_cast<std::ptrdiff_t>(at), noise.begin(), noise.end());
    return frame;
}

struct Outcome {
    std::vector<Bytes> frames;
    std::uint64_t lost;  // frame starts dropped for good (the port's rx_errors)
    int refused;         // frames of their length refused by the checks
};
struct Cut_Short_Case {
    std::string name;
    Bytes stream;
    std::vector<std::size_t> requests;  // stream bytes before each request
    bool then_quiet;                    // the line then stays quiet past every bound
    Outcome outcome;
};

std::vector<Cut_Short_Case> cut_short_cases(bool crc) {
    const Bytes read1 = example_answer(0, crc);
    const Bytes read2 = example_answer(1, crc);
    const Bytes a1 = link_answer(1, crc);
    const Bytes a2 = link_answer(2, crc);
    const Bytes t1 = link_tpdo(0x5A, crc);
    const Bytes t2 = link_tpdo(0x3C, crc);
    // An answer whose data hold a sync and a header of the hand's
    // announcing 48 bytes at offset 14, cut off after 20 bytes.
    const Bytes synced = first_bytes(
        rt_serial_test::pack_frame({rt::Datalink::HAND_ID, rt::Datalink::HUB_ID, rt::Payload::PROTOCOL_NRT, 0, crc},
                                   {0x79, 0x20, 0x00, 0x07, 0x07, 0x00, 0xAA, 0x55, 0xA0, 0x00, 0x08, 0x01}),
        20);
    const Bytes last_dropped = first_bytes(a1, 31);
    // The frame made up of both is refused: by its CRC, or without one by
    // the bytes the format fixes (the next answer's sync where its trailer
    // is), without waiting for the answer that begins inside it.
    const auto joined = [](std::vector<Bytes> frames) { return Outcome{std::move(frames), 0, 1}; };
    std::vector<Cut_Short_Case> cases = {
        {"the example: read 1 cut off after 16 bytes, then read 2's answer",
         cat({first_bytes(read1, 16), read2}),
         {0},
         false,
         joined({read2})},
        {"an answer cut off, then the next answer", cat({first_bytes(a1, 16), a2}), {0}, false, joined({a2})},
        {"an answer cut off, then a TPDO answer", cat({first_bytes(a1, 16), t1}), {0}, false, joined({t1})},
        {"a TPDO answer cut off, then the next one", cat({first_bytes(t1, 40), t2}), {0}, false, joined({t2})},
        {"an answer cut off, then two more", cat({first_bytes(a1, 16), a2, t1}), {0}, false, joined({a2, t1})},
        // The frame made up of both ends in the next answer's sync byte:
        // refused by its CRC, or without one by its trailer (neither 00 00
        // nor a CRC), and the next answer found.
        {"an answer's last byte dropped, then the next answer", cat({last_dropped, a2}), {0}, false, {{a2}, 0, 1}},
        // The false start in the first answer's data began before the request:
        // given up there too, it does not take the next answer as its body.
        {"an answer with a sync inside cut off before a request, then the next answer",
         cat({synced, a2}),
         {20},
         false,
         {{a2}, 1, 1}},
        // Both after the request: the false start inside the first answer is
        // followed until its bound, then the next answer found in it.
        {"an answer with a sync inside cut off, then the next answer, the line quiet",
         cat({synced, a2}),
         {0},
         true,
         {{a2}, 1, 1}},
    };
    // Noise inside an answer, then the next answer: the answer is refused
    // (by its CRC, or without one by the bytes the format fixes that the
    // noise pushed aside), the next one delivered. A false start in the
    // noise holds the next answer until its bound.
    const Bytes tpdo = varied_tpdo(crc);
    const Bytes noise_start = {0xAA, 0x55, 0xA0, 0x00, 0xFC, 0x00};  // of the hand's, 1024 bytes
    cases.push_back({"a noise byte inside read 1's value, then read 2",
                     cat({inserted(read1, 15, {0x5A}), read2}),
                     {0},
                     false,
                     {{read2}, 0, 1}});
    cases.push_back({"six noise bytes inside a TPDO answer's data, then read 2",
                     cat({inserted(tpdo, 40, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}), read2}),
                     {0},
                     false,
                     {{read2}, 0, 1}});
    cases.push_back({"a sync pair of noise inside read 1's value, then read 2",
                     cat({inserted(read1, 15, {0xAA, 0x55}), read2}),
                     {0},
                     true,
                     {{read2}, 1, 1}});
    cases.push_back({"a false start of the hand's after read 1's command byte, then read 2",
                     cat({inserted(read1, 9, noise_start), read2}),
                     {0},
                     true,
                     {{read2}, 1, 1}});
    cases.push_back({"a false start of the hand's inside a TPDO answer's data, then read 2",
                     cat({inserted(tpdo, 40, noise_start), read2}),
                     {0},
                     true,
                     {{read2}, 1, 1}});
    // Put in right after the header, the false start's next bytes are the
    // answer's own payload header: a frame that can pass until its length
    // (1024 bytes) has come. The answer it broke cannot pass whatever lies
    // inside it, and is refused at once; the next answer, inside the false
    // frame, comes out once it is whole, on a quiet line too.
    for (const Bytes* broken : {&tpdo, &read1})
        cases.push_back({std::string("a false start of the hand's before ") +
                             (broken == &tpdo ? "a TPDO answer's" : "read 1's") +
                             " payload, then read 2, the line quiet",
                         cat({inserted(*broken, 6, noise_start), read2}),
                         {0},
                         true,
                         {{read2}, 1, 1}});
    // One byte dropped at each place of a read answer and of a TPDO answer,
    // then the next answer: a frame refused (made up with the next answer's
    // sync byte where its trailer is, or with a header that the hand never
    // sends), except when the sync bytes themselves were hit; the next answer
    // delivered.
    for (const Bytes* answer : {&read1, &tpdo}) {
        const std::string what = answer == &read1 ? "read 1" : "a TPDO answer";
        for (std::size_t at = 0; at < answer->size(); ++at)
            cases.push_back({what + ", byte " + std::to_string(at) + " dropped, then read 2",
                             cat({dropped(*answer, at), read2}),
                             {0},
                             false,
                             {{read2}, 0, at < 2 ? 0 : 1}});
    }
    return cases;
}

}  // namespace stream_reader_test

TEST(StreamReaderCutShort, NoFrameIsMadeOfTwoAnswers) {
    for (const bool crc : {true, false}) {
        for (const Cut_Short_Case& c : cut_short_cases(crc)) {
            for (const std::size_t piece : {std::size_t{1}, std::size_t{2048}}) {
                SCOPED_TRACE(c.name + (crc ? ", CRC line" : ", USB link") +
                             (piece == 1 ? ", byte by byte" : ", in one piece"));
                Reader_Harness h(crc);
                std::size_t at = 0;
                for (const std::size_t r : c.requests) {
                    ASSERT_TRUE(h.feed(c.stream, at, r, piece));
                    ASSERT_TRUE(h.request());
                    at = r;
                }
                ASSERT_TRUE(h.feed(c.stream, at, c.stream.size(), piece));
                if (c.then_quiet) h.advance(20'000);
                EXPECT_EQ(h.frame_bytes(), c.outcome.frames);
                EXPECT_EQ(h.reader.lost(), c.outcome.lost);
                EXPECT_EQ(h.refused, c.outcome.refused);
                EXPECT_FALSE(h.reader.started());
                EXPECT_EQ(h.reader.kept(), 0u);
            }
        }
    }
}

// The same table through a pseudo-terminal, with the serial port's frame
// bound in place of the seam's clock: its rows whose bytes all come at once
// (after the one request at their start, if any), on a CRC line and on the
// USB link. What comes out, byte for byte, and what is counted: frame
// starts dropped for good as receive errors, frames refused as frames the
// port found beside those delivered.
TEST_F(Noisy_Line, NoFrameIsMadeOfTwoAnswersOnTheLine) {
    for (const bool crc : {true, false}) {
        port_->stop_transfer();
        line_record(rx_, rx_buf_, line_, crc);
        ASSERT_EQ(port_->start_transfer(nullptr, &rx_), rt::Driver::TRANSFER_OK);
        for (const Cut_Short_Case& c : cut_short_cases(crc)) {
            if (!(c.requests.empty() || c.requests == std::vector<std::size_t>{0})) continue;
            SCOPED_TRACE(c.name + (crc ? ", CRC line" : ", USB link"));
            line_.frames.clear();
            const auto before = port_->diagnostic().get_copy();
            if (!c.requests.empty()) port_->request_written(port_->received_position());
            from_hand(c.stream);
            // Every byte read, the frames out and nothing left under way: the
            // false starts given up at their bounds.
            ASSERT_TRUE(run_until([&] {
                return line_.frames.size() == c.outcome.frames.size() &&
                       port_->diagnostic().get_copy().rx_bytes - before.rx_bytes == c.stream.size() &&
                       nothing_under_way();
            }));
            EXPECT_EQ(line_.frames, c.outcome.frames);
            const auto after = port_->diagnostic().get_copy();
            EXPECT_EQ(after.rx_errors - before.rx_errors, c.outcome.lost);
            EXPECT_EQ(after.rx_frames - before.rx_frames,
                      c.outcome.frames.size() + static_cast<std::uint64_t>(c.outcome.refused));
        }
    }
}

// Runs of sync pairs before an answer: every false start they make is given
// up at the bound of its own latest byte, so the answer is delayed by one
// bound at most after its own last byte (not one per pair), and each false
// start is counted once. Pairs that all come at once, and pairs that come one
// by one over more than a bound (each false start alive while bytes still
// come into it: none given up before the answer has come).
TEST(StreamReaderSyncRuns, AnswerBehindARunOfSyncPairsComesWithinOneBound) {
    const auto bound = std::chrono::microseconds(
        static_cast<std::uint64_t>(static_cast<float>(rt::Datalink::MAX_FRAME) * Reader_Harness::US_PER_BYTE) +
        Reader_Harness::PAUSE_US);
    struct Run {
        std::size_t pairs;
        std::uint64_t apart_us;  // between one pair and the next, and the answer
    };
    const Run runs[] = {{1, 0}, {10, 0}, {100, 0}, {250, 0}, {4, 3000}, {20, 1000}, {100, 400}};
    for (const bool crc : {true, false}) {
        for (const Run& run : runs) {
            for (const std::size_t piece : {std::size_t{1}, std::size_t{2048}}) {
                SCOPED_TRACE(std::to_string(run.pairs) + " pairs " + std::to_string(run.apart_us) + " us apart" +
                             (crc ? ", CRC line" : ", USB link") + (piece == 1 ? ", byte by byte" : ", in one piece"));
                Bytes stream;
                for (std::size_t i = 0; i < run.pairs; ++i) stream.insert(stream.end(), SYNC.begin(), SYNC.end());
                const Bytes a = link_answer(1, crc);
                stream.insert(stream.end(), a.begin(), a.end());
                Reader_Harness h(crc);
                for (std::size_t i = 0; i < run.pairs; ++i) {
                    ASSERT_TRUE(h.feed(stream, 2 * i, 2 * i + 2, piece));
                    h.advance(run.apart_us);
                }
                EXPECT_EQ(h.given_up, 0);
                const Reader_Harness::Time came = h.now();
                ASSERT_TRUE(h.feed(stream, 2 * run.pairs, stream.size(), piece));
                while (h.found.empty() && h.now() - came <= 2 * bound) h.advance(100);
                ASSERT_EQ(h.frame_bytes(), std::vector<Bytes>{a});
                EXPECT_LE(h.now() - came, bound);
                EXPECT_EQ(h.reader.lost(), run.pairs);
                EXPECT_EQ(h.refused, 0);
            }
        }
    }
}

// A live frame whose data hold a sync, held back past its bound: once its
// rest has come it is delivered at once, before what follows, on a CRC line
// and on the USB link, whether the sync came before the pause or after; the
// false start inside it is dropped, and nothing is counted.
TEST(StreamReaderHeldBack, LiveFrameWithASyncInItsDataComesOutWithItsRest) {
    for (const bool crc : {true, false}) {
        // A TPDO answer with AA 55 00 FC FC at offset 30, and a read answer
        // with the value 0x00A055AA (AA 55 A0 00 at offset 14).
        Bytes tpdo_data(82, 0x11);
        const Bytes noise = {0xAA, 0x55, 0x00, 0xFC, 0xFC};
        std::copy(noise.begin(), noise.end(), tpdo_data.begin() + 22);
        const Bytes tpdo = rt_serial_test::pack_frame(
            {rt::Datalink::HAND_ID, rt::Datalink::HUB_ID, rt::Payload::PROTOCOL_PDO, 0, crc}, tpdo_data);
        const Bytes value =
            rt_serial_test::pack_frame({rt::Datalink::HAND_ID, rt::Datalink::HUB_ID, rt::Payload::PROTOCOL_NRT, 0, crc},
                                       {0x79, 0x20, 0x00, 0x01, 0x01, 0x00, 0xAA, 0x55, 0xA0, 0x00});
        const Bytes next = link_answer(2, crc);
        struct Case {
            const char* name;
            const Bytes* frame;
            std::size_t pause_after;
        };
        const Case cases[] = {
            {"TPDO answer, paused before its sync", &tpdo, 23},
            {"TPDO answer, paused after its sync", &tpdo, 33},
            {"read answer, paused before its sync", &value, 12},
            {"read answer, paused after its sync", &value, 16},
        };
        for (const Case& c : cases) {
            for (const std::size_t piece : {std::size_t{1}, std::size_t{2048}}) {
                SCOPED_TRACE(std::string(c.name) + (crc ? ", CRC line" : ", USB link") +
                             (piece == 1 ? ", byte by byte" : ", in one piece"));
                const Bytes stream = cat({*c.frame, next});
                Reader_Harness h(crc);
                ASSERT_TRUE(h.feed(stream, 0, c.pause_after, piece));
                h.advance(20'000);  // past the bound of anything under way
                EXPECT_TRUE(h.found.empty());
                ASSERT_TRUE(h.feed(stream, c.pause_after, c.frame->size(), piece));
                EXPECT_EQ(h.frame_bytes(), std::vector<Bytes>{*c.frame});
                ASSERT_TRUE(h.feed(stream, c.frame->size(), stream.size(), piece));
                EXPECT_EQ(h.frame_bytes(), (std::vector<Bytes>{*c.frame, next}));
                EXPECT_EQ(h.reader.lost(), 0u);
                EXPECT_EQ(h.refused, 0);
            }
        }
    }
}

// The same through a pseudo-terminal, with the serial port's frame bound: a
// request written before both answers, the first cut short; a run of sync
// pairs before an answer; a live frame with a sync in its data, held back
// past its bound. What comes out, byte for byte, and what is counted.
TEST_F(Noisy_Line, CutShortAnswersSyncRunsAndHeldBackFramesOnTheLine) {
    for (const bool crc : {true, false}) {
        SCOPED_TRACE(crc ? "CRC line" : "USB link");
        port_->stop_transfer();
        line_record(rx_, rx_buf_, line_, crc);
        ASSERT_EQ(port_->start_transfer(nullptr, &rx_), rt::Driver::TRANSFER_OK);
        const auto counts = [&] { return port_->diagnostic().get_copy(); };
        const auto settled = [&](std::size_t frames, std::uint64_t bytes) {
            return run_until(
                [&] { return line_.frames.size() == frames && counts().rx_bytes == bytes && nothing_under_way(); });
        };
        {
            SCOPED_TRACE("the example: read 1 cut off after 16 bytes, then read 2's answer");
            line_.frames.clear();
            const auto before = counts();
            port_->request_written(port_->received_position());
            const Bytes read2 = example_answer(1, crc);
            const Bytes stream = cat({first_bytes(example_answer(0, crc), 16), read2});
            from_hand(stream);
            ASSERT_TRUE(settled(1, before.rx_bytes + stream.size()));
            EXPECT_EQ(line_.frames, std::vector<Bytes>{read2});
            EXPECT_EQ(counts().rx_errors - before.rx_errors, 0u);
            EXPECT_EQ(counts().rx_frames - before.rx_frames, 2u);  // the joined frame is refused
        }
        {
            SCOPED_TRACE("a TPDO answer cut off, then the next one");
            line_.frames.clear();
            const auto before = counts();
            port_->request_written(port_->received_position());
            const Bytes t2 = link_tpdo(0x3C, crc);
            const Bytes stream = cat({first_bytes(link_tpdo(0x5A, crc), 40), t2});
            from_hand(stream);
            ASSERT_TRUE(settled(1, before.rx_bytes + stream.size()));
            EXPECT_EQ(line_.frames, std::vector<Bytes>{t2});
            EXPECT_EQ(counts().rx_errors - before.rx_errors, 0u);
        }
        {
            SCOPED_TRACE("100 sync pairs before an answer");
            line_.frames.clear();
            const auto before = counts();
            Bytes stream;
            for (int i = 0; i < 100; ++i) stream.insert(stream.end(), SYNC.begin(), SYNC.end());
            const Bytes a = link_answer(1, crc);
            stream.insert(stream.end(), a.begin(), a.end());
            from_hand(stream);
            // All come before the first bound passes: the false starts are all
            // due at once, and given up in one go with the answer delivered, never
            // one at a time (the port's callbacks run on this thread, which
            // looks after each).
            bool one_at_a_time = false;
            ASSERT_TRUE(run_until([&] {
                one_at_a_time |= counts().rx_errors != before.rx_errors && line_.frames.empty();
                return line_.frames.size() == 1 && counts().rx_bytes == before.rx_bytes + stream.size() &&
                       nothing_under_way();
            }));
            EXPECT_FALSE(one_at_a_time);
            EXPECT_EQ(line_.frames, std::vector<Bytes>{a});
            EXPECT_EQ(counts().rx_errors - before.rx_errors, 100u);
        }
        for (const std::size_t pairs : {std::size_t{8}, std::size_t{9}, std::size_t{20}}) {
            SCOPED_TRACE(std::to_string(pairs) + " sync pairs, then an answer held back past its bound");
            line_.frames.clear();
            const auto before = counts();
            Bytes stream;
            for (std::size_t i = 0; i < pairs; ++i) stream.insert(stream.end(), SYNC.begin(), SYNC.end());
            const Bytes a = link_answer(3, crc);
            stream.insert(stream.end(), a.begin(), a.begin() + 16);
            from_hand(stream);
            ASSERT_TRUE(settled(0, before.rx_bytes + stream.size()));  // the answer given up too
            from_hand(Bytes(a.begin() + 16, a.end()));
            ASSERT_TRUE(settled(1, before.rx_bytes + stream.size() + 16));
            EXPECT_EQ(line_.frames, std::vector<Bytes>{a});
            EXPECT_EQ(counts().rx_errors - before.rx_errors, pairs);
        }
        {
            SCOPED_TRACE("a TPDO answer with AA 55 in its data, held back past its bound");
            line_.frames.clear();
            const auto before = counts();
            Bytes data(82, 0x11);
            const Bytes noise = {0xAA, 0x55, 0x00, 0xFC, 0xFC};
            std::copy(noise.begin(), noise.end(), data.begin() + 22);
            const Bytes tpdo = rt_serial_test::pack_frame(
                {rt::Datalink::HAND_ID, rt::Datalink::HUB_ID, rt::Payload::PROTOCOL_PDO, 0, crc}, data);
            const Bytes next = link_answer(2, crc);
            from_hand(first_bytes(tpdo, 23));
            ASSERT_TRUE(settled(0, before.rx_bytes + 23));  // given up at its bound
            from_hand(cat({Bytes(tpdo.begin() + 23, tpdo.end()), next}));
            ASSERT_TRUE(settled(2, before.rx_bytes + tpdo.size() + next.size()));
            EXPECT_EQ(line_.frames, (std::vector<Bytes>{tpdo, next}));
            EXPECT_EQ(counts().rx_errors - before.rx_errors, 0u);
        }
    }
}

// An answer cut off while the next request is written, half of what came of
// it still unread in the driver then: those bytes come in one read, the line
// goes quiet, then the next answer. Only the next answer comes out, and the
// one cut off is counted once (dropped, or refused by its CRC once the next
// answer has made up its length).
TEST(StreamReaderRequest, AnswerCutOffWithBytesUnreadAtTheRequestCostsOnlyItself) {
    for (const bool crc : {true, false}) {
        SCOPED_TRACE(crc ? "CRC line" : "USB link");
        const Bytes cut_off = first_bytes(link_answer(1, crc), 16);
        const Bytes next = link_answer(2, crc);
        Reader_Harness h(crc);
        ASSERT_TRUE(h.feed(cut_off, 0, 8, 8));
        ASSERT_TRUE(h.request(8));
        ASSERT_TRUE(h.feed(cut_off, 8, 16, 8));
        h.advance(20'000);
        EXPECT_FALSE(h.reader.started());
        ASSERT_TRUE(h.feed(next, 1));
        EXPECT_EQ(h.frame_bytes(), std::vector<Bytes>{next});
        EXPECT_EQ(h.found[0].position, 16u);
        EXPECT_EQ(h.reader.lost() + static_cast<std::uint64_t>(h.refused), 1u);
        EXPECT_EQ(h.reader.kept(), 0u);
    }
}

// A frame given up whose rest comes with a broken CRC, then an answer: the
// frame is refused, and the search goes on from its end, where the answer
// begins.
TEST(StreamReaderNoise, GivenUpFrameWhoseRestFailsItsCrcLeavesTheNextAnswer) {
    Bytes tpdo = tpdo_answer(0x5A);
    tpdo.back() ^= 0x01;
    const Bytes next = answer(1);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{2048}}) {
        SCOPED_TRACE(piece);
        Reader_Harness h;
        ASSERT_TRUE(h.feed(tpdo, 0, 40, 40));
        h.advance(20'000);
        ASSERT_TRUE(h.feed(cat({tpdo, next}), 40, tpdo.size() + next.size(), piece));
        ASSERT_EQ(h.frame_bytes(), std::vector<Bytes>{next});
        EXPECT_EQ(h.found[0].position, tpdo.size());
        EXPECT_EQ(h.refused, 1);
        EXPECT_EQ(h.reader.lost(), 0u);
        EXPECT_EQ(h.reader.kept(), 0u);
    }
}
