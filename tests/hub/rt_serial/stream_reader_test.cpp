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
// that must come out and the counts; where the line also goes quiet in the
// middle (after so many bytes), and whether the CRC is checked (not on the
// hand's USB links, whose frames carry none).
struct Noise_Case {
    std::string name;
    Bytes stream;
    bool then_idle;
    std::vector<Bytes> frames;
    int refused;
    int given_up;
    std::vector<std::size_t> quiet_after = {};
    bool crc = true;
};

Bytes first_bytes(const Bytes& frame, std::size_t n) { return Bytes(frame.begin(), frame.begin() + n); }

std::vector<Noise_Case> noise_cases() {
    // An answer whose data hold a sync and a header announcing 48 bytes.
    const Bytes inner = rt_serial_test::pack_frame(
        {rt::Datalink::HAND_ID, rt::Datalink::HUB_ID, rt::Payload::PROTOCOL_NRT},
        {0x79, 0x20, 0x00, 0x07, 0x07, 0x00, 0xAA, 0x55, 0xA0, 0x00, 0x08, 0x01, 0x02, 0x03});
    const Bytes tpdo = tpdo_answer(0x5A);
    const Bytes truncated(tpdo.begin(), tpdo.begin() + 40);
    const Bytes inner_tail(inner.begin() + 10, inner.end());  // joined in the middle of that answer
    const Bytes bogus = {0xAA, 0x55, 0xA0, 0x00, 0x0C};       // a header of the hand's, 64 bytes, then other frames
    const Bytes many_syncs = {0xAA, 0x55, 0xAA, 0x55, 0x00, 0xAA, 0x55, 0xA0, 0xAA, 0xAA, 0x55, 0xA0, 0x00, 0xAA, 0x55};
    return {
        {"false start on an idle line, then answers", cat({FALSE_START, answers(1, 3)}), true, answer_list(1, 3), 0, 1},
        {"false start filled by later answers", cat({FALSE_START, answers(1, 33)}), false, answer_list(1, 33), 1, 0},
        {"false sync inside a frame's data, joined in the middle", cat({inner_tail, answers(1, 2)}), false,
         answer_list(1, 2), 1, 0},
        {"false sync inside a frame's data, the frame whole",
         cat({inner, answers(1, 1)}),
         false,
         {inner, answer(1)},
         0,
         0},
        {"bogus length", cat({bogus, answers(1, 3)}), false, answer_list(1, 3), 1, 0},
        {"truncated frame, then a good one on a line that goes quiet", cat({truncated, answers(1, 1)}), true,
         answer_list(1, 1), 0, 1},
        {"truncated frame, then good ones", cat({truncated, answers(1, 3)}), false, answer_list(1, 3), 1, 0},
        // A 16-byte start refused, then four long ones given up one after the
        // other as the line stays quiet (the last of them over the first answer's start).
        {"garbage holding AA 55 several times", cat({many_syncs, answers(1, 2)}), true, answer_list(1, 2), 1, 4},
        // A hand that stops mid-answer and then sends its next one: the bytes
        // of the next answer make up the length of the one cut off, which
        // without a CRC would pass its checks with half a wrong value.
        {"answer cut off, the line quiet, then a whole one",
         cat({first_bytes(answer(1), 16), answer(2)}),
         false,
         answer_list(2, 1),
         0,
         1,
         {16}},
        {"answer cut off, the line quiet, then a whole one, without CRC",
         cat({first_bytes(answer(1), 16), answer(2)}),
         false,
         answer_list(2, 1),
         0,
         1,
         {16},
         false},
        {"answer cut off, then one that the line also holds back, without CRC",
         cat({first_bytes(answer(1), 16), answer(2)}),
         false,
         answer_list(2, 1),
         0,
         2,
         {16, 36},
         false},
        {"false start of the hand's on an idle line, then answers past its end, without CRC",
         cat({HAND_FALSE_START, answers(1, 33)}),
         false,
         answer_list(1, 33),
         0,
         1,
         {5},
         false},
        // A live frame held back with a sync in the part already come: the
        // frame that sync begins is given up too, and the live one, whole at
        // last, is delivered before what follows.
        {"frame held back with a sync inside it, then its rest",
         cat({inner, answers(1, 1)}),
         false,
         {inner, answer(1)},
         0,
         2,
         {20}},
        {"frame held back with a sync inside it, then its rest, without CRC",
         cat({inner, answers(1, 1)}),
         false,
         {inner, answer(1)},
         0,
         2,
         {20},
         false},
    };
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
// Every frame is taken and the receive goes on, as the session's does.
void line_frame(Serial_Port* port, const std::uint8_t* buf, std::uint64_t len, void* arg) {
    auto* r = static_cast<Line_Results*>(arg);
    r->frames.emplace_back(buf, buf + len);
    port->start_transfer(nullptr, r->rx);
}

// The receive record the session gives its port: the hub's checks and the
// frame bound of a 4 Mbaud line (a 1024-byte frame: 3.1 ms, plus 5 ms).
void line_record(Serial_Port::RX_Config& rx, std::array<std::uint8_t, 2048>& buf, Line_Results& r) {
    rx = {};
    rx.buf = buf.data();
    rx.capacity = buf.size();
    rx.cplt_cb = line_frame;
    rx.check_cb = line_check;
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
    Line_Results line_;
};

}  // namespace stream_reader_test

TEST_F(Noisy_Line, NoiseCostsAtMostTheFrameItLandsIn) {
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<Bytes> frames;
        std::uint64_t given_up;  // rx_errors
        std::uint64_t refused;   // frames of their length that failed the checks
    };
    const Bytes tpdo = tpdo_answer(0x5A);
    const Case cases[] = {
        {"false start, then answers, then the line goes quiet", cat({FALSE_START, answers(1, 3)}), answer_list(1, 3), 1,
         0},
        {"false start on a quiet line, the answers after its bound", FALSE_START, {}, 1, 0},
        {"truncated frame, then a good one", cat({Bytes(tpdo.begin(), tpdo.begin() + 40), answers(4, 1)}),
         answer_list(4, 1), 1, 0},
        {"false start filled by later answers", cat({FALSE_START, answers(5, 33)}), answer_list(5, 33), 0, 1},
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
        ASSERT_TRUE(run_until([&] {
            return line_.frames.size() == whole &&
                   port_->diagnostic().get_copy().rx_errors - before.rx_errors == c.given_up;
        }));
        EXPECT_EQ(line_.frames, c.frames);
        const auto after = port_->diagnostic().get_copy();
        EXPECT_EQ(after.rx_errors - before.rx_errors, c.given_up);
        EXPECT_EQ(after.rx_frames - before.rx_frames, whole + c.refused);
        EXPECT_EQ(after.rx_bytes - before.rx_bytes, c.stream.size());
    }
    // The answers that follow a given-up false start come as usual.
    line_.frames.clear();
    from_hand(answers(40, 2));
    ASSERT_TRUE(run_until([&] { return line_.frames.size() == 2; }));
    EXPECT_EQ(line_.frames, answer_list(40, 2));
}

// A live frame that the line holds back for longer than its bound is given
// up, and still delivered whole when its rest comes: nothing is lost to the
// bound.
TEST_F(Noisy_Line, FrameHeldBackPastItsBoundIsStillDelivered) {
    const Bytes tpdo = tpdo_answer(0x5A);
    from_hand(Bytes(tpdo.begin(), tpdo.begin() + 40));
    ASSERT_TRUE(run_until([&] { return port_->diagnostic().get_copy().rx_errors == 1; }));
    EXPECT_TRUE(line_.frames.empty());
    from_hand(Bytes(tpdo.begin() + 40, tpdo.end()));
    ASSERT_TRUE(run_until([&] { return line_.frames.size() == 1; }));
    EXPECT_EQ(line_.frames[0], tpdo);
    from_hand(answers(1, 1));
    ASSERT_TRUE(run_until([&] { return line_.frames.size() == 2; }));
    EXPECT_EQ(line_.frames[1], answer(1));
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
        int given_up;
    };
    const Bytes cut_off = first_bytes(answer(1), 16);
    const std::vector<Case> cases = {
        {"answer cut off, then the next answer", cat({cut_off, answer(2)}), {{16}}, answer_list(2, 1), 1},
        {"answer cut off, then a TPDO answer", cat({cut_off, tpdo_answer(0x5A)}), {{16}}, {tpdo_answer(0x5A)}, 1},
        {"answer cut off with part of it unread when the request went out",
         cat({cut_off, answer(2)}),
         {{8, 8}},
         answer_list(2, 1),
         1},
        {"live answer held back across the request", answers(1, 2), {{16}}, answer_list(1, 2), 1},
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
        {"two answers cut off, each before a request",
         cat({cut_off, first_bytes(answer(2), 20), answer(3)}),
         {{16}, {36}},
         answer_list(3, 1),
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
            EXPECT_EQ(h.given_up, c.given_up);
            EXPECT_EQ(h.refused, 0);
            EXPECT_EQ(h.reader.cuts_pending(), 0u);
            EXPECT_FALSE(h.reader.started());
        }
    }
}
