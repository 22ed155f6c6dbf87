// The serial port driver on a pseudo-terminal, against the simulated hand.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "rt_serial/logger.h"
#include "serial_port_fixture.h"

using namespace std::chrono_literals;
using namespace Kelohub_Core::RT_Serial;
using namespace serial_test;

namespace {

// The size parsers return the length of the whole frame, header included. With the fixture's
// 5-byte header, 6 leaves one more byte to read after the header.
std::uint64_t parse_plus_one(Serial_Port*, const std::uint8_t*) { return 6; }
// Equal to the header length, so the frame is complete as soon as the header is in.
std::uint64_t parse_header_only(Serial_Port*, const std::uint8_t*) { return 5; }
// Shorter than the 5 header bytes already in the buffer when the parser runs, a length the port
// has to reject.
std::uint64_t parse_short(Serial_Port*, const std::uint8_t*) { return 3; }

// Opens a port on the simulated hand before each test and offers a log buffer to the tests that
// check messages. Port and hand are started and stopped by the base fixture.
class SerialPortTest : public Port_Fixture {
protected:
    // The base has to run first: it starts the hand, and open() needs the path of the hand's
    // terminal.
    void SetUp() override {
        Port_Fixture::SetUp();
        open();
    }
    // The port goes first, while log_ still exists. The logger is one instance shared by the whole
    // process, so it must let go of log_ before the fixture and its members are destroyed.
    void TearDown() override {
        Port_Fixture::TearDown();
        Kelohub_Core::Utility::Logger::instance().set_output(nullptr);
    }
    // Tests call this at their start, so what was logged while SetUp opened the port is not in
    // log_.
    void capture_log() { Kelohub_Core::Utility::Logger::instance().set_output(&log_); }

    std::ostringstream log_;
    // An empty write, for tests that only want to receive. It still counts as a job: its
    // completion callback runs and tx_frames goes up by one, yet the hand gets no bytes.
    const Bytes nothing_;
};

}  // namespace

TEST_F(SerialPortTest, TpdoRequestGetsOneAnswerFrame) {
    // Positions are 32-bit values after two leading bytes, so index 0 lies at offset 2 and index
    // 19 at 2 + 19 * 4 = 78. Setting both ends catches a shifted or shortened table, and -5 checks
    // that the sign survives.
    hand_.set_position(0, 123456);
    hand_.set_position(19, -5);
    const auto t = tx(tpdo_request);
    ASSERT_EQ(port_->start_transfer(&t, &rx_), Driver::TRANSFER_OK);
    // The answer and the write's completion are separate events in the I/O context. Waiting for
    // both keeps the checks on tx_frames and tx_busy below from running too early.
    ASSERT_TRUE(run_until([&] { return !r_.frames.empty() && r_.tx_done == 1; }));
    const Bytes& f = r_.frames[0];
    ASSERT_EQ(f.size(), 96u);
    Datalink::Raw_Frame frame;
    ASSERT_EQ(frame.unpack(f.data(), f.size(), true, {Datalink::HAND_ID}, {Datalink::HUB_ID}),
              Datalink::Unpack_Result::OK);
    Payload::Payload_Descriptor p;
    ASSERT_EQ(p.unpack(frame.payload, frame.payload_size()), Payload::Unpack_Result::OK);
    EXPECT_EQ(p.protocol, Payload::PROTOCOL_PDO);
    ASSERT_EQ(p.data_len, 86u);  // 82 bytes and the padding
    EXPECT_EQ(p.data[0], 0);
    std::int32_t first = 0, last = 0;
    // Copied out with memcpy because the values need not be aligned for an int32 inside the
    // received buffer.
    std::memcpy(&first, p.data + 2, 4);
    std::memcpy(&last, p.data + 2 + 76, 4);
    EXPECT_EQ(first, 123456);
    EXPECT_EQ(last, -5);
    const auto d = port_->diagnostic().get_copy();
    EXPECT_EQ(d.tx_frames, 1u);
    EXPECT_EQ(d.rx_frames, 1u);
    EXPECT_EQ(d.tx_bytes, 16u);
    EXPECT_EQ(d.rx_bytes, 96u);
    EXPECT_FALSE(port_->rx_busy());
    EXPECT_FALSE(port_->tx_busy());
    EXPECT_EQ(port_->get_baudrate(), 115200u);
}

TEST_F(SerialPortTest, SyncHuntingThroughGarbage) {
    const Bytes frame = simhand::build_frame(0xA0, 0x00, 0x21, {0x61, 1, 2, 3, 7, 0}, 0, true);
    // An AA that breaks a partial sync may itself start the sync: AA AA 55 ...
    Bytes stream = {0x00, 0x55, 0xAA, 0x13, 0xAA};
    // Traced through the hunt: 00 and 55 match nothing, AA starts a match that 13 breaks, the next
    // AA starts another. The frame's own AA breaks that one too, but must count as a new first
    // byte, or the 55 after it would be missed and the frame lost.
    stream.insert(stream.end(), frame.begin(), frame.end());
    from_hand(stream);
    const auto t = tx(nothing_);
    ASSERT_EQ(port_->start_transfer(&t, &rx_), 0);
    ASSERT_TRUE(run_until([&] { return !r_.frames.empty(); }));
    EXPECT_EQ(r_.frames[0], frame);
    // Skipped bytes are counted as received, and nothing beyond the end of the frame was read.
    EXPECT_EQ(port_->diagnostic().get_copy().rx_bytes, stream.size());

    // The hand's own garbage fault (ending in AA) before a TPDO answer.
    hand_.set_fault({simhand::Fault::GARBAGE, simhand::ANSWER_TPDO, 1});
    const auto t2 = tx(tpdo_request);
    ASSERT_EQ(port_->start_transfer(&t2, &rx_), 0);
    ASSERT_TRUE(run_until([&] { return r_.frames.size() == 2; }));
    EXPECT_EQ(r_.frames[1].size(), 96u);
    // The counter runs on over both jobs: the first stream, the garbage of the default fault plan,
    // then the 96 bytes of the answer.
    EXPECT_EQ(port_->diagnostic().get_copy().rx_bytes, stream.size() + simhand::Fault_Plan{}.garbage.size() + 96);
}

// After AA AA, a third AA does not match the expected 55, but the last two bytes read are still a
// valid start of the sync. The hunt must fall back to two matched bytes, not to zero or one, for
// the 55 to complete it. The first AA is then no part of the delivered frame. Later, AA AA 00 has
// to fall back to nothing.
TEST_F(SerialPortTest, LongerSyncSequenceRecoversFromAPartialMatch) {
    rx_.sync = {0xAA, 0xAA, 0x55};
    rx_.sync_len = 3;
    // The header length stays at 5, so a frame here is three sync bytes, two header bytes and one
    // remaining byte.
    rx_.size_parser = parse_plus_one;
    from_hand({0xAA, 0xAA, 0xAA, 0x55, 0x01, 0x02, 0x03, 0xAA, 0xAA, 0x00, 0xAA, 0xAA, 0x55, 0x04, 0x05, 0x06});
    const auto t = tx(nothing_);
    ASSERT_EQ(port_->start_transfer(&t, &rx_), 0);
    ASSERT_TRUE(run_until([&] { return r_.frames.size() == 1; }));
    EXPECT_EQ(r_.frames[0], (Bytes{0xAA, 0xAA, 0x55, 0x01, 0x02, 0x03}));
    // A receive job ends with its frame. The rest of the bytes injected above stayed on the line,
    // and this second job starts hunting there.
    ASSERT_EQ(port_->start_transfer(&t, &rx_), 0);
    ASSERT_TRUE(run_until([&] { return r_.frames.size() == 2; }));
    EXPECT_EQ(r_.frames[1], (Bytes{0xAA, 0xAA, 0x55, 0x04, 0x05, 0x06}));
}

TEST_F(SerialPortTest, TimeoutEndsTheJobAndTheNextJobRuns) {
    hand_.set_fault({simhand::Fault::SILENCE, simhand::ANSWER_TPDO, 1});
    // 30 ms, in microseconds. The silenced answer never comes, so this time-out alone ends the
    // job.
    rx_.timeout_us = 30000;
    const auto t = tx(tpdo_request);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(port_->start_transfer(&t, &rx_), 0);
    ASSERT_TRUE(run_until([&] { return r_.timeouts == 1; }));
    // Only the lower bound is checked, since a loaded machine may run the timer late.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
    EXPECT_FALSE(port_->rx_busy());
    EXPECT_FALSE(port_->tx_busy());
    EXPECT_TRUE(r_.frames.empty());
    auto d = port_->diagnostic().get_copy();
    EXPECT_EQ(d.rx_timeouts, 1u);
    EXPECT_EQ(d.rx_frames, 0u);

    // The next request is answered; the old job's cancelled read does nothing.
    rx_.timeout_us = 2000000;  // a loaded machine may delay the answer past 30 ms
    ASSERT_EQ(port_->start_transfer(&t, &rx_), 0);
    ASSERT_TRUE(run_until([&] { return r_.frames.size() == 1; }));
    // settle waits up to 5 s, longer than the 2 s time-out, so a timer left armed would have fired
    // by its end and would show in the time-out counts checked next.
    EXPECT_TRUE(settle()) << "the answered job leaves no timer behind";
    EXPECT_EQ(r_.timeouts, 1);
    d = port_->diagnostic().get_copy();
    EXPECT_EQ(d.rx_timeouts, 1u);
    EXPECT_EQ(d.rx_frames, 1u);
}

TEST_F(SerialPortTest, TimeoutAfterATruncatedFrameCountsItsBytes) {
    hand_.set_fault({simhand::Fault::TRUNCATE, simhand::ANSWER_TPDO, 1});
    // Long enough for the truncated answer to arrive on a loaded machine; the
    // rest never comes, so the job ends by its time-out.
    rx_.timeout_us = 1000000;
    const auto t = tx(tpdo_request);
    ASSERT_EQ(port_->start_transfer(&t, &rx_), 0);
    ASSERT_TRUE(run_until([&] { return r_.timeouts == 1; }));
    const auto d = port_->diagnostic().get_copy();
    // Half of the 96-byte answer. The read for the rest of the frame never completed, yet the
    // bytes it had taken are counted. Running out of time raises rx_timeouts, not rx_errors.
    EXPECT_EQ(d.rx_bytes, 48u);
    EXPECT_EQ(d.rx_frames, 0u);
    EXPECT_EQ(d.rx_errors, 0u);
}

TEST_F(SerialPortTest, ReceiveWithoutTimeoutWaitsForTheFrame) {
    // Without a timeout_cb no timer is armed, whatever timeout_us says. The 1 us set below would
    // otherwise end the job almost at once.
    rx_.timeout_cb = nullptr;
    rx_.timeout_us = 1;
    const auto t = tx(nothing_);
    ASSERT_EQ(port_->start_transfer(&t, &rx_), 0);
    run_past(20ms);  // a 1 us time-out, had it been armed, would have ended the job by now
    EXPECT_TRUE(r_.frames.empty());
    EXPECT_TRUE(port_->rx_busy());
    const Bytes frame = simhand::build_frame(0xA0, 0x00, 0x11, {1, 2}, 0, true);
    from_hand(frame);
    ASSERT_TRUE(run_until([&] { return r_.frames.size() == 1; }));
    EXPECT_EQ(r_.frames[0], frame);
    EXPECT_EQ(r_.timeouts, 0);
}

// Completions of a job that stop_transfer has ended never act on the job
// started after it, even when they had already succeeded.
TEST_F(SerialPortTest, CompletionsOfAnEarlierJobDoNotActOnTheNextOne) {
    const Bytes frame = simhand::build_frame(0xA0, 0x00, 0x11, {9, 9, 9}, 0, true);
    Bytes stream = {0x00};
    stream.insert(stream.end(), frame.begin(), frame.end());
    // The bytes have to wait on the line before the first job starts, so that its read succeeds
    // immediately and its completion is already queued when stop_transfer runs.
    from_hand(stream);
    const auto t = tx(nothing_);
    ASSERT_EQ(port_->start_transfer(&t, &rx_), 0);  // its first byte is read at once
    port_->stop_transfer();
    // No completion has run since the first start, so those of the ended job are delivered while
    // this one is active. The byte the first job took is the leading 00, which is no part of the
    // frame, so this job can still find all of it.
    ASSERT_EQ(port_->start_transfer(&t, &rx_), 0);
    ASSERT_TRUE(run_until([&] { return !r_.frames.empty(); }));
    EXPECT_TRUE(settle());
    ASSERT_EQ(r_.frames.size(), 1u);
    EXPECT_EQ(r_.frames[0], frame);
    // Two empty writes were started, but the stopped one must neither call back nor count as a
    // frame.
    EXPECT_EQ(r_.tx_done, 1);
    const auto d = port_->diagnostic().get_copy();
    EXPECT_EQ(d.rx_frames, 1u);
    EXPECT_EQ(d.tx_frames, 1u);
    // The byte read by the stopped job is still counted, so the total covers the whole stream.
    EXPECT_EQ(d.rx_bytes, stream.size());
}

// A write cut by stop_write ends without its callback, while the receive job
// goes on with what it has read of a frame: hunting, inside the header, or
// inside the rest of the frame when the write is cut.
TEST_F(SerialPortTest, StopWriteKeepsTheReceiveJob) {
    const Bytes frame = simhand::build_frame(0xA0, 0x00, 0x11, Bytes(86, 0x5A), 0, true);
    const Bytes rpdo = hub_frame(Payload::PROTOCOL_PDO, Bytes(82, 0x11), 0);
    // With no time-out, a slow machine cannot end the receive job between the steps below.
    rx_.timeout_cb = nullptr;
    // With a 2-byte sync and a 5-byte header, 0 bytes leave the job hunting, 3 put it inside the
    // header, and 40 put it in the rest of the frame.
    for (const std::size_t read_before : {std::size_t{0}, std::size_t{3}, std::size_t{40}}) {
        SCOPED_TRACE(read_before);
        r_ = {};
        // The same port serves all rounds and its byte count is not reset, so progress is measured
        // from this mark.
        const auto mark = rx_mark();
        from_hand(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(read_before)));
        ASSERT_EQ(port_->start_transfer(nullptr, &rx_), Driver::TRANSFER_OK);
        ASSERT_TRUE(run_until([&] { return rx_mark() - mark >= read_before; }));
        const auto t = tx(rpdo);
        ASSERT_EQ(port_->start_transfer(&t, nullptr), Driver::TRANSFER_OK);
        ASSERT_TRUE(port_->tx_busy());  // its completion has not run yet
        // Pending input means that the job already holds part of a frame; with nothing read yet it
        // is only hunting.
        EXPECT_EQ(port_->input_pending(), read_before != 0);
        port_->stop_write();
        EXPECT_FALSE(port_->tx_busy());
        EXPECT_TRUE(port_->rx_busy());
        from_hand(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(read_before), frame.end()));
        ASSERT_TRUE(run_until([&] { return r_.frames.size() == 1; }));
        EXPECT_EQ(r_.frames[0], frame);
        EXPECT_EQ(r_.tx_done, 0);
        // The line writes again.
        ASSERT_EQ(port_->start_transfer(&t, nullptr), Driver::TRANSFER_OK);
        ASSERT_TRUE(run_until([&] { return r_.tx_done == 1; }));
    }
}

// A write that stop_write cuts tells how much of it went out: what a line
// that stalls let through (nothing, or its first bytes), or all of it when
// the system had taken the whole frame and only its completion was still
// queued. Only that last one counts as a frame written.
TEST_F(SerialPortTest, CutWriteTellsHowMuchOfItWentOut) {
    const Bytes rpdo = hub_frame(Payload::PROTOCOL_PDO, Bytes(82, 0x11), 0);
    struct Case {
        const char* name;
        bool gated;
        std::size_t let_through;  // bytes the stalling line lets through
        std::size_t written;      // what the cut tells
    } cases[] = {
        {"stalled at its first byte", true, 0, 0},
        {"stalled after 10 bytes", true, 10, 10},
        {"taken whole, completion queued", false, 0, rpdo.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Serial_Port::Open_Options options;
        if (c.gated) {
            // The gate is told how much has been written and returns how many more bytes may go
            // out now. With let_through 10 it gives 10 at the start and 0 once 10 are written,
            // which stalls the write there.
            options.write_gate = [&c](const std::uint8_t*, std::size_t written, std::size_t) {
                return written < c.let_through ? c.let_through - written : 0;
            };
        }
        // The new port is built before the assignment destroys the fixture's own, so both are open
        // on the terminal for a moment. A fresh port also starts its counters at zero, which the
        // checks on tx_bytes and tx_frames below rely on.
        port_ = std::make_unique<Serial_Port>(io_, hand_.slave_path(), 115200, options);
        struct Cut {
            int reports = 0;
            std::size_t written = 0;
        } cut;
        Serial_Port::TX_Config t = tx(rpdo);
        t.arg = &cut;
        t.cplt_cb = [](Serial_Port*, void*) { FAIL() << "a cut write completed"; };
        t.cut_cb = [](Serial_Port*, std::size_t written, void* arg) {
            auto* k = static_cast<Cut*>(arg);
            ++k->reports;
            k->written = written;
        };
        ASSERT_EQ(port_->start_transfer(&t, nullptr), Driver::TRANSFER_OK);
        // What the line lets through has been handed to the system.
        ASSERT_TRUE(run_until([&] { return port_->diagnostic().get_copy().tx_bytes == c.let_through; }));
        // Without a gate let_through is 0 and tx_bytes is still 0, so the wait above returned
        // without running the I/O context. The system has the whole frame, but its completion is
        // still queued. With a gate, the stalled rest keeps the write busy.
        ASSERT_TRUE(port_->tx_busy());
        port_->stop_write();
        EXPECT_EQ(cut.reports, 0);  // never inside stop_write
        ASSERT_TRUE(run_until([&] { return cut.reports == 1; }));
        // Runs whatever is left, so that a second report of the same cut would show in the count
        // below.
        EXPECT_TRUE(settle());
        EXPECT_EQ(cut.reports, 1);
        EXPECT_EQ(cut.written, c.written);
        const auto d = port_->diagnostic().get_copy();
        EXPECT_EQ(d.tx_bytes, c.written);
        EXPECT_EQ(d.tx_frames, c.written == rpdo.size() ? 1u : 0u);
        // Ends the port before cut, which its callbacks point to, goes out of scope.
        port_.reset();
    }
}

// Two writes cut one after the other before the first cut's report has
// run (a PDO step cutting an NRT frame, then the next step cutting the PDO
// request written meanwhile, on a session held off its core): each cut is
// told, once, with its own bytes. A report lost here would leave the session
// waiting for it with every NRT frame held back.
TEST_F(SerialPortTest, WritesCutBeforeAnEarlierCutIsToldAreEachTold) {
    const Bytes first = hub_frame(Payload::PROTOCOL_NRT, Bytes(26, 0x22), 0);
    const Bytes second = hub_frame(Payload::PROTOCOL_PDO, Bytes(82, 0x11), 0);
    struct Case {
        const char* name;
        bool first_taken_whole;  // the first write's bytes all went to the system
    } cases[] = {
        {"both stalled at their first byte", false},
        {"the first taken whole, its completion queued", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Serial_Port::Open_Options options;
        // The two writes are told apart by their data pointer, as both go through the same gate.
        // When first_taken_whole is set, the first may send its full rest, size - written; the
        // second gets 0 in both cases.
        options.write_gate = [&](const std::uint8_t* data, std::size_t written, std::size_t size) -> std::size_t {
            return c.first_taken_whole && data == first.data() ? size - written : 0;
        };
        port_ = std::make_unique<Serial_Port>(io_, hand_.slave_path(), 115200, options);
        struct Cut {
            int reports = 0;
            std::size_t written = 0;
        } cuts[2];
        Serial_Port::TX_Config t[2] = {tx(first), tx(second)};
        for (int i = 0; i < 2; ++i) {
            // Each write reports into its own record, so a report that is lost, doubled or given
            // to the wrong write can be seen.
            t[i].arg = &cuts[i];
            t[i].cplt_cb = [](Serial_Port*, void*) { FAIL() << "a cut write completed"; };
            t[i].cut_cb = [](Serial_Port*, std::size_t written, void* arg) {
                auto* k = static_cast<Cut*>(arg);
                ++k->reports;
                k->written = written;
            };
        }
        ASSERT_EQ(port_->start_transfer(&t[0], nullptr), Driver::TRANSFER_OK);
        // From the first start to the second stop_write the I/O context must not run. That keeps
        // the first cut's report waiting while the second write starts and is cut. A run_until in
        // between would deliver it early and the case would no longer be tested.
        port_->stop_write();
        ASSERT_EQ(port_->start_transfer(&t[1], nullptr), Driver::TRANSFER_OK);
        port_->stop_write();
        ASSERT_TRUE(run_until([&] { return cuts[0].reports == 1 && cuts[1].reports == 1; }))
            << "first told " << cuts[0].reports << " times, second " << cuts[1].reports;
        EXPECT_TRUE(settle());
        EXPECT_EQ(cuts[0].reports, 1);
        EXPECT_EQ(cuts[1].reports, 1);
        EXPECT_EQ(cuts[0].written, c.first_taken_whole ? first.size() : 0u);
        EXPECT_EQ(cuts[1].written, 0u);
        port_.reset();
    }
}

TEST_F(SerialPortTest, StatusMaskCodes) {
    const auto t = tx(tpdo_request);
    // Both jobs still running: 4 | 8, nothing new starts.
    ASSERT_EQ(port_->start_transfer(&t, &rx_), 0);
    EXPECT_EQ(port_->start_transfer(&t, &rx_), Driver::TRANSFER_TX_BUSY | Driver::TRANSFER_RX_FAILED);
    ASSERT_TRUE(run_until([&] { return r_.frames.size() == 1; }));
    // The refused call left the running jobs alone and queued nothing: one write and one answer,
    // not two.
    EXPECT_EQ(r_.tx_done, 1);

    // A write still running: 4, the receive job is still started.
    ASSERT_EQ(port_->start_transfer(&t, nullptr), 0);
    // The second write is refused, but its receive job starts and takes the answer to the request
    // already on its way. This is why tx_done ends at 2 and not 3.
    EXPECT_EQ(port_->start_transfer(&t, &rx_), Driver::TRANSFER_TX_BUSY);
    EXPECT_TRUE(port_->rx_busy());
    ASSERT_TRUE(run_until([&] { return r_.frames.size() == 2; }));
    EXPECT_EQ(r_.tx_done, 2);
}

TEST_F(SerialPortTest, InvalidReceiveRecords) {
    capture_log();
    // The rule behind the table is sync_len < header_len < capacity, with a size parser whenever
    // there is a header. The cases sit on the edges: 2 and 2 fails, 64 in 64 fails, 63 in 64
    // passes.
    struct Case {
        const char* what;
        std::uint8_t sync_len;
        std::uint16_t header_len;
        std::uint64_t capacity;
        bool parser;
        bool valid;
    } cases[] = {
        {"sync as long as header", 2, 2, 2048, true, false},
        {"header as long as buffer", 2, 64, 64, true, false},
        {"header one below buffer", 2, 63, 64, true, true},
        {"no size parser", 2, 5, 2048, false, false},
    };
    // r_.tx_done adds up over all cases, so it is compared with the number of writes started so
    // far.
    int writes = 0;
    for (const auto& c : cases) {
        Serial_Port::RX_Config rx = rx_;
        rx.sync_len = c.sync_len;
        rx.header_len = c.header_len;
        rx.capacity = c.capacity;
        rx.size_parser = c.parser ? Control::rx_size_parser : nullptr;
        rx.timeout_cb = nullptr;
        const auto t = tx(nothing_);
        const auto status = port_->start_transfer(&t, &rx);
        ++writes;
        // A bad receive record is refused by itself: the status has only the receive bit, and the
        // write given in the same call goes ahead.
        EXPECT_EQ(status, c.valid ? 0 : Driver::TRANSFER_RX_FAILED) << c.what;
        ASSERT_TRUE(run_until([&] { return r_.tx_done == writes; })) << c.what << ": the write still starts";
        // The valid case has a receive job that waits without a time-out. It must be stopped, or
        // the next case would find the receive side busy and its rx record would go out of scope
        // under a running job.
        port_->stop_transfer();
    }
    EXPECT_NE(log_.str().find("[WARN ] Invalid transfer RX config on serial port[" + hand_.slave_path() + "]"),
              std::string::npos)
        << log_.str();
}

TEST_F(SerialPortTest, ParsedLengthCases) {
    // Equal to the header: delivered without a remainder read.
    rx_.size_parser = parse_header_only;
    from_hand({0xAA, 0x55, 0x01, 0x02, 0x03});
    const auto t = tx(nothing_);
    ASSERT_EQ(port_->start_transfer(&t, &rx_), 0);
    ASSERT_TRUE(run_until([&] { return r_.frames.size() == 1; }));
    EXPECT_EQ(r_.frames[0], (Bytes{0xAA, 0x55, 0x01, 0x02, 0x03}));

    // Below what is already in the buffer: error_cb.
    rx_.size_parser = parse_short;
    from_hand({0xAA, 0x55, 0x01, 0x02, 0x03});
    ASSERT_EQ(port_->start_transfer(&t, &rx_), 0);
    ASSERT_TRUE(run_until([&] { return r_.errors.size() == 1; }));

    // Beyond the buffer: error_cb with the number of missing bytes.
    rx_.size_parser = Control::rx_size_parser;
    // Only the stated capacity shrinks; the port has to respect it and not the 2048 bytes really
    // behind the pointer.
    rx_.capacity = 64;
    from_hand({0xAA, 0x55, 0xA0, 0x00, 0xFC});
    ASSERT_EQ(port_->start_transfer(&t, &rx_), 0);
    ASSERT_TRUE(run_until([&] { return r_.errors.size() == 2; }));
    // The header announces a frame of 1024 bytes, of which 5 are already read, so 1019 are missing
    // and cannot fit into 64.
    EXPECT_EQ(r_.errors[1], 1024u - 5u);
    const auto d = port_->diagnostic().get_copy();
    EXPECT_EQ(d.rx_errors, 2u);
    EXPECT_EQ(d.rx_frames, 1u);
    EXPECT_FALSE(port_->rx_busy());
}

// With no sync, no header and no parser, the record means a plain read of exactly capacity bytes.
// Ten of the eleven waiting bytes are delivered, and the last is not part of the frame.
TEST_F(SerialPortTest, FixedSizeReceive) {
    rx_.sync_len = 0;
    rx_.header_len = 0;
    rx_.size_parser = nullptr;
    rx_.capacity = 10;
    from_hand({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    const auto t = tx(nothing_);
    ASSERT_EQ(port_->start_transfer(&t, &rx_), 0);
    ASSERT_TRUE(run_until([&] { return r_.frames.size() == 1; }));
    EXPECT_EQ(r_.frames[0], (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(SerialPortTest, ErrorStateStaysAfterTheHandGoesAway) {
    capture_log();
    hand_.stop();
    const auto t = tx(tpdo_request);
    rx_.timeout_us = 200000;
    // The start itself still succeeds. The failure reaches the port while the I/O context runs, so
    // the error state has to be waited for.
    ASSERT_EQ(port_->start_transfer(&t, &rx_), 0);
    ASSERT_TRUE(run_until([&] { return port_->error_state(); }));
    EXPECT_FALSE(port_->rx_busy());
    EXPECT_FALSE(port_->tx_busy());
    EXPECT_EQ(port_->start_transfer(&t, &rx_), Driver::TRANSFER_ERROR_STATE);
    // Stopping the transfer does not clear the error state; the next start is refused just the
    // same.
    port_->stop_transfer();
    EXPECT_EQ(port_->start_transfer(&t, &rx_), Driver::TRANSFER_ERROR_STATE);
    EXPECT_TRUE(settle()) << "the failed job left a timer or a read behind";
    EXPECT_TRUE(r_.frames.empty());
    EXPECT_EQ(r_.timeouts, 0);  // a failure ends the job without a callback
    const std::string log = log_.str();
    // Whether the read or the write fails first is not fixed, so either message will do.
    EXPECT_TRUE(log.find("[ERROR] Error reading data on serial port [") != std::string::npos ||
                log.find("[ERROR] Error writting data on serial port [") != std::string::npos)
        << log;
}

TEST_F(SerialPortTest, ClosedPortRefusesAndClosingTwiceLogsNothing) {
    capture_log();
    port_->close();
    EXPECT_NE(log_.str().find("[INFO ] Serial port [" + hand_.slave_path() + "] closed!"), std::string::npos);
    const auto t = tx(tpdo_request);
    EXPECT_EQ(port_->start_transfer(&t, &rx_), Driver::TRANSFER_NOT_OPEN);
    // The text so far is kept because the first close has already logged its line; the second must
    // add nothing to it.
    const auto before = log_.str();
    port_->close();
    EXPECT_EQ(log_.str(), before);
}

TEST(SerialPortOpen, MissingPortThrowsWithAFatalLine) {
    std::ostringstream log;
    Kelohub_Core::Utility::Logger::instance().set_output(&log);
    boost::asio::io_context io;
    EXPECT_THROW(Serial_Port(io, "/dev/kelo-no-such-port", 115200), std::runtime_error);
    // The shared logger must not keep a pointer to log, which is local to this test.
    Kelohub_Core::Utility::Logger::instance().set_output(nullptr);
    EXPECT_NE(log.str().find("[FATAL] Error opening serial port [/dev/kelo-no-such-port]: "), std::string::npos)
        << log.str();
}

// ---- the simulated hand's answers, through the driver ----------------------

TEST(SimHandPacing, AnswersLeaveAtTheLinesByteTime) {
    simhand::Config config;
    config.baud = 9600;  // 96 bytes of 10 bits: 100 ms
    simhand::Sim_Hand hand(config);
    hand.start();
    boost::asio::io_context io;
    // Declared after the hand and the I/O context, so it is destroyed before both.
    Serial_Port port(io, hand.slave_path(), 9600);
    Results r;
    std::array<std::uint8_t, 2048> buf{};
    Serial_Port::RX_Config rx;
    rx.buf = buf.data();
    rx.capacity = buf.size();
    rx.cplt_cb = on_frame;
    rx.sync = {0xAA, 0x55};
    rx.sync_len = 2;
    rx.header_len = 5;
    rx.size_parser = Control::rx_size_parser;
    rx.arg = &r;
    Serial_Port::TX_Config tx;
    tx.data = tpdo_request.data();
    tx.size = static_cast<std::uint16_t>(tpdo_request.size());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(port.start_transfer(&tx, &rx), 0);
    // The receive job has no time-out callback, so this limit is what ends the loop if no answer
    // comes.
    const auto end = started + 5s;
    while (r.frames.empty() && std::chrono::steady_clock::now() < end) io.run_one_for(10ms);
    ASSERT_EQ(r.frames.size(), 1u);
    // Slightly below the 100 ms worked out above. An unpaced answer would arrive far sooner, and
    // there is no upper bound because a loaded machine may be late.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 90ms);
}

TEST_F(SerialPortTest, NrtFrameGetsOneAnswerPerRequest) {
    hand_.install({{0x5000, 0, simhand::Data_Type::UINT32, 0x01050001},
                   {0x2001, 3, simhand::Data_Type::UINT16, 300},
                   {0x2002, 1, simhand::Data_Type::UINT8, 0xFF},
                   {0x2003, 1, simhand::Data_Type::INT32, 0, true, false},
                   {0x2004, 1, simhand::Data_Type::UINT64, 0x0102030405060708ULL}});
    // After the first byte come the index with its high byte first, the sub-index and a two-byte
    // number that differs per request. Data follows with its low byte first, so F4 01 is 0x01F4 =
    // 500.
    const Bytes requests = {
        0x70, 0x50, 0x00, 0x00, 0x07, 0x00,                    // read u32
        0x62, 0x20, 0x01, 0x03, 0x08, 0x00, 0xF4, 0x01,        // write 500 to the u16
        0x70, 0x20, 0x01, 0x03, 0x09, 0x00,                    // read it back
        0x70, 0x20, 0x02, 0x01, 0x0A, 0x00,                    // read u8
        0x64, 0x20, 0x03, 0x01, 0x0B, 0x00, 1,    2,    3, 4,  // write to a read-only entry
        0x60, 0x20, 0x01, 0x03, 0x0C, 0x00, 0x05,              // 1 byte into the u16
        0x70, 0x77, 0x77, 0x01, 0x0D, 0x00,                    // unknown entry
        0x70, 0x20, 0x04, 0x01, 0x0E, 0x00,                    // read u64
    };
    const Bytes frame = hub_frame(Payload::PROTOCOL_NRT, requests, 256);
    const auto t = tx(frame);
    ASSERT_EQ(port_->start_transfer(&t, &rx_), 0);
    ASSERT_TRUE(run_until([&] { return r_.frames.size() == 1; }));
    Datalink::Raw_Frame f;
    ASSERT_EQ(f.unpack(r_.frames[0].data(), r_.frames[0].size(), true, {0xA0}, {0x00}), Datalink::Unpack_Result::OK);
    Payload::Payload_Descriptor p;
    ASSERT_EQ(p.unpack(f.payload, f.payload_size()), Payload::Unpack_Result::OK);
    EXPECT_EQ(p.protocol, Payload::PROTOCOL_NRT);
    // Answers come in the order of the requests and repeat their index, sub-index and number. The
    // first read, numbered 07 00, returns 0x01050001 as 01 00 05 01. Reading 0x2001 gives 500, not
    // the installed 300, so the write before it in the same frame has already taken effect. The
    // three refused requests each get a four-byte code in place of data.
    const Bytes expected = {
        0x79, 0x50, 0x00, 0x00, 0x07, 0x00, 0x01, 0x00, 0x05, 0x01, 0x61, 0x20, 0x01, 0x03, 0x08,
        0x00, 0x77, 0x20, 0x01, 0x03, 0x09, 0x00, 0xF4, 0x01, 0x75, 0x20, 0x02, 0x01, 0x0A, 0x00,
        0xFF, 0x63, 0x20, 0x03, 0x01, 0x0B, 0x00, 0x00, 0x00, 0x03, 0x00, 0x63, 0x20, 0x01, 0x03,
        0x0C, 0x00, 0x00, 0x00, 0x04, 0x00, 0x73, 0x77, 0x77, 0x01, 0x0D, 0x00, 0x00, 0x00, 0x02,
        0x00, 0x7D, 0x20, 0x04, 0x01, 0x0E, 0x00, 8,    7,    6,    5,    4,    3,    2,    1,
    };
    ASSERT_GE(p.data_len, expected.size());
    EXPECT_EQ(Bytes(p.data, p.data + expected.size()), expected);
    // The payload may be padded to fill the frame, which is why its length is only checked from
    // below; the padding has to be zero.
    for (std::size_t i = expected.size(); i < p.data_len; ++i) EXPECT_EQ(p.data[i], 0);
    // Still 500: the later one-byte write to this entry was refused and changed nothing.
    EXPECT_EQ(hand_.get(0x2001, 3)->value, 500u);
    EXPECT_EQ(hand_.get(0x2003, 1)->value, 0u);
    const auto recorded = hand_.sdo_requests();
    // Refused requests are recorded as well as the ones carried out.
    ASSERT_EQ(recorded.size(), 8u);
    EXPECT_EQ(recorded[1].request, (Bytes{0x62, 0x20, 0x01, 0x03, 0x08, 0x00, 0xF4, 0x01}));
}

TEST_F(SerialPortTest, HandAnswersWithoutCrcWhenTheHubSendsNone) {
    const Bytes request = hub_frame(Payload::PROTOCOL_PDO, {0x00, 0x01}, 0x100, false);
    const auto t = tx(request);
    ASSERT_EQ(port_->start_transfer(&t, &rx_), 0);
    ASSERT_TRUE(run_until([&] { return r_.frames.size() == 1; }));
    // The last two bytes of the 96 hold the CRC and stay zero when the request came without one.
    EXPECT_EQ(r_.frames[0][94], 0);
    EXPECT_EQ(r_.frames[0][95], 0);

    // A wrong CRC is not answered.
    Bytes bad = tpdo_request;
    // Flips one bit in the last byte of the 16-byte request, so the CRC no longer matches.
    bad[15] ^= 0x01;
    const auto t2 = tx(bad);
    rx_.timeout_us = 50000;
    ASSERT_EQ(port_->start_transfer(&t2, &rx_), 0);
    ASSERT_TRUE(run_until([&] { return r_.timeouts == 1; }));
    // Exactly one error also shows that the earlier request without a CRC was not counted as a
    // wrong one.
    EXPECT_TRUE(hand_.wait_for([](const simhand::Counters& c) { return c.crc_errors == 1; }, 5s));
}

TEST_F(SerialPortTest, HandRecordsRpdoFramesWithArrivalTimes) {
    Bytes rpdo(86, 0);
    // Marking the first and the last byte makes a shifted or shortened copy visible.
    rpdo[0] = 0x01;
    rpdo[85] = 0x7F;
    const Bytes frame = hub_frame(Payload::PROTOCOL_PDO, rpdo, 0);
    ASSERT_EQ(frame.size(), 96u);
    const auto t = tx(frame);
    const auto before = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(port_->start_transfer(&t, nullptr), 0);
        // The port takes one write at a time, so each has to complete before the next start.
        ASSERT_TRUE(run_until([&] { return r_.tx_done == i + 1; }));
    }
    // A completed write only means that the system took the bytes; the hand may read them later.
    ASSERT_TRUE(hand_.wait_for([](const simhand::Counters& c) { return c.rpdo_frames == 3; }, 10s));
    const auto got = hand_.rpdo_frames();
    ASSERT_EQ(got.size(), 3u);
    for (const auto& rec : got) {
        EXPECT_EQ(rec.frame_length, 96u);
        EXPECT_EQ(Bytes(rec.data.begin(), rec.data.begin() + 86), rpdo);
        EXPECT_GE(rec.at, before);
    }
    EXPECT_LE(got[0].at, got[1].at);
    EXPECT_EQ(hand_.counters().tpdo_answers, 0u);
}

// A frame cut short by a cancelled write, then a whole request: the hand
// drops the stub and answers the request.
TEST_F(SerialPortTest, HandSkipsATruncatedFrameBeforeAWholeOne) {
    const Bytes big = hub_frame(Payload::PROTOCOL_NRT, Bytes(300, 0x00), 0x100);
    // The stub's header announces more than 300 bytes, but only 40 + 16 follow in total. A hand
    // that simply waited for the announced length would swallow the request and never answer.
    Bytes stream(big.begin(), big.begin() + 40);
    stream.insert(stream.end(), tpdo_request.begin(), tpdo_request.end());
    const auto t = tx(stream);
    ASSERT_EQ(port_->start_transfer(&t, &rx_), 0);
    ASSERT_TRUE(run_until([&] { return r_.frames.size() == 1; }));
    EXPECT_EQ(r_.frames[0].size(), 96u);
    const auto c = hand_.counters();
    EXPECT_EQ(c.bad_frames, 1u);
    EXPECT_EQ(c.tpdo_requests, 1u);
    EXPECT_EQ(c.nrt_frames, 0u);
}

TEST_F(SerialPortTest, CorruptedAndDelayedAnswers) {
    hand_.set_fault({simhand::Fault::CORRUPT_CRC, simhand::ANSWER_TPDO, 1});
    const auto t = tx(tpdo_request);
    ASSERT_EQ(port_->start_transfer(&t, &rx_), 0);
    ASSERT_TRUE(run_until([&] { return r_.frames.size() == 1; }));
    Datalink::Raw_Frame f;
    // The port delivers the frame all the same: it frames by sync and length, and the CRC is
    // checked only when the receiver unpacks it.
    EXPECT_EQ(f.unpack(r_.frames[0].data(), r_.frames[0].size(), true, {0xA0}, {0x00}),
              Datalink::Unpack_Result::CRC_ERROR);

    simhand::Fault_Plan late{simhand::Fault::DELAY, simhand::ANSWER_TPDO, 1};
    late.delay = 400ms;  // well past the 20 ms time-out, also on a loaded machine
    hand_.set_fault(late);
    rx_.timeout_us = 20000;
    ASSERT_EQ(port_->start_transfer(&t, &rx_), 0);
    ASSERT_TRUE(run_until([&] { return r_.timeouts == 1; }));
    rx_.timeout_us = 2000000;
    ASSERT_EQ(port_->start_transfer(&t, &rx_), 0);  // takes the late answer
    ASSERT_TRUE(run_until([&] { return r_.frames.size() == 2; }));
    EXPECT_EQ(f.unpack(r_.frames[1].data(), r_.frames[1].size(), true, {0xA0}, {0x00}), Datalink::Unpack_Result::OK);
}
