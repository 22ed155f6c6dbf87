// Session arithmetic, the frame checks and the NRT answer splitter, driven
// directly on a session that is not started (single thread).
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "rt_serial/logger.h"
#include "rt_serial/nrt_sdo.h"
#include "rt_serial/session.h"
#include "rt_serial/spb_queue.h"
#include "rt_serial/statistics.h"
#include "session_test_support.h"

namespace rt = Kelohub_Core::RT_Serial;
using rt::Control::Link_Timing;
using rt::Control::Session;
using session_test::Bytes;
using session_test::Frame_Tap;
using session_test::make_frame;

namespace {

struct Log_Capture {
    std::ostringstream out;
    Log_Capture() { Kelohub_Core::Utility::Logger::instance().set_output(&out); }
    ~Log_Capture() { Kelohub_Core::Utility::Logger::instance().set_output(nullptr); }
};

}  // namespace

TEST(SessionTiming, FourMegabaudPort) {
    const Link_Timing t = Link_Timing::compute(false, 4'000'000);
    EXPECT_EQ(t.link_bitrate, 3'400'000u);
    EXPECT_FLOAT_EQ(t.block_us, 47.058823f);
    EXPECT_FLOAT_EQ(t.nrt_min_us, 198.11765f);
    EXPECT_FLOAT_EQ(t.nrt_max_us, 6779.5293f);
    EXPECT_FLOAT_EQ(t.bytes_per_us, 0.3261391f);
    EXPECT_FLOAT_EQ(t.us_per_byte, 3.0661764f);
    EXPECT_EQ(t.frame_pause_us, 5000u);  // a 1024-byte frame's bound: 3.1 ms + 5 ms
}

TEST(SessionTiming, UsbDeviceIgnoresReportedSpeed) {
    for (unsigned reported : {0u, 115200u, 4'000'000u}) {
        const Link_Timing t = Link_Timing::compute(true, reported);
        EXPECT_EQ(t.link_bitrate, 480'000'000u);
        EXPECT_FLOAT_EQ(t.block_us, 0.33333334f);
        EXPECT_FLOAT_EQ(t.nrt_min_us, 104.666664f);
        EXPECT_FLOAT_EQ(t.nrt_max_us, 798.6666f);
        EXPECT_FLOAT_EQ(t.bytes_per_us, 6.857143f);
        EXPECT_FLOAT_EQ(t.us_per_byte, 0.14583333f);
        EXPECT_EQ(t.frame_pause_us, 5000u);  // a 1024-byte frame's bound: 0.15 ms + 5 ms
    }
}

TEST(SessionTiming, ZeroBaudIsRefused) {
    EXPECT_THROW(Link_Timing::compute(false, 0), std::invalid_argument);
    EXPECT_THROW(Link_Timing::compute(false, 1), std::invalid_argument);  // 0.85 bit/s truncates to 0
    EXPECT_NO_THROW(Link_Timing::compute(false, 2));
}

TEST(SessionTiming, PortReportingZeroBaudFailsConstruction) {
    Frame_Tap tap;
    SPB_Queue tx, rx;
    Log_Capture log;
    try {
        Session s(tap.path(), 0, false, tx, rx);
        FAIL() << "a port at 0 baud was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("0 baud"), std::string::npos) << e.what();
    }
    EXPECT_NE(log.out.str().find("[FATAL] Failed to create Session on [" + tap.path() + "]:"), std::string::npos)
        << log.out.str();
}

TEST(SessionConstruction, MissingPortThrowsWithFatalLine) {
    SPB_Queue tx, rx;
    Log_Capture log;
    EXPECT_THROW(Session("/dev/kelo-no-such-port", 4'000'000, false, tx, rx), std::runtime_error);
    EXPECT_NE(log.out.str().find("[FATAL] Failed to create Serial_Port for Session on [/dev/kelo-no-such-port]:"),
              std::string::npos)
        << log.out.str();
}

TEST(SessionConstruction, Defaults) {
    Frame_Tap tap;
    SPB_Queue tx, rx;
    Session s(tap.path(), 4'000'000, false, tx, rx);
    EXPECT_EQ(s.get_pdo_period_ns(), 10'000'000u);
    EXPECT_EQ(s.get_rpdo_offset_ns(), 0u);
    EXPECT_EQ(s.get_tpdo_offset_ns(), 5'000'000u);
    EXPECT_FALSE(s.is_pdo_running());
    EXPECT_FALSE(s.is_started());
    EXPECT_EQ(s.get_timestamp_mode(), 0);
    EXPECT_EQ(s.get_link_timing().link_bitrate, 3'400'000u);
    EXPECT_EQ(s.get_port_name(), tap.path());
    const auto st = s.get_statistics().get_copy();
    EXPECT_EQ(st.tx_frame_rate, 0.0f);
    EXPECT_EQ(st.nrt_ok_ratio, 0.0f);
}

TEST(SessionConstruction, UsbDeviceTiming) {
    Frame_Tap tap;
    SPB_Queue tx, rx;
    Session s(tap.path(), 115200, true, tx, rx);
    EXPECT_EQ(s.get_link_timing().link_bitrate, 480'000'000u);
    EXPECT_FLOAT_EQ(s.get_link_timing().us_per_byte, 0.14583333f);
    EXPECT_EQ(s.get_port().get_baudrate(), 4'000'000u);
}

TEST(SessionPdoConfig, FrequencyIsClampedAndOffsetsFollow) {
    Frame_Tap tap;
    SPB_Queue tx, rx;
    Session s(tap.path(), 4'000'000, false, tx, rx);
    struct Case {
        float hz;
        std::uint64_t period;
    } cases[] = {{100.0f, 10'000'000},  {500.0f, 2'000'000}, {1000.0f, 2'000'000},
                 {0.5f, 1'000'000'000}, {3.0f, 333'333'344}, {250.0f, 4'000'000}};
    for (const auto& c : cases) {
        EXPECT_TRUE(s.set_pdo_config(c.hz, 123, 456)) << c.hz;
        EXPECT_EQ(s.get_pdo_period_ns(), c.period) << c.hz;
        EXPECT_EQ(s.get_rpdo_offset_ns(), 0u) << c.hz;
        EXPECT_EQ(s.get_tpdo_offset_ns(), c.period >> 1) << c.hz;
    }
}

TEST(SessionPdo, TimerFailureSwitchesTheCycleOff) {
    Frame_Tap tap;
    SPB_Queue tx, rx;
    Session s(tap.path(), 4'000'000, false, tx, rx);
    s.enable_pdo();
    ASSERT_TRUE(s.is_pdo_running());
    Log_Capture log;
    s.on_pdo_timer_error(boost::system::errc::make_error_code(boost::system::errc::io_error));
    EXPECT_FALSE(s.is_pdo_running());
    EXPECT_NE(log.out.str().find("[ERROR] PDO sync timer error on [" + tap.path() + "]:"), std::string::npos)
        << log.out.str();
    s.enable_pdo();  // pdo -e switches it on again
    EXPECT_TRUE(s.is_pdo_running());
}

TEST(SessionNrt, BudgetAndTimeoutArithmetic) {
    Frame_Tap tap;
    SPB_Queue tx, rx;
    Session s(tap.path(), 4'000'000, false, tx, rx);
    EXPECT_EQ(s.calc_comm_cycle_bytes(150), 0u);
    EXPECT_EQ(s.calc_comm_cycle_bytes(198), 0u);
    EXPECT_EQ(s.calc_comm_cycle_bytes(199), 32u);
    EXPECT_EQ(s.calc_comm_cycle_bytes(5000), 1598u);
    EXPECT_EQ(s.calc_comm_cycle_bytes(6379), 2047u);
    EXPECT_EQ(s.calc_comm_cycle_bytes(6380), 2048u);
    EXPECT_EQ(s.calc_comm_cycle_bytes(6779), 2048u);
    EXPECT_EQ(s.calc_comm_cycle_bytes(6780), 2048u);
    EXPECT_EQ(s.calc_comm_cycle_bytes(1'000'000), 2048u);
    EXPECT_EQ(s.calc_comm_cycle_timeout_us(2048), 6779u);
    EXPECT_EQ(s.calc_comm_cycle_timeout_us(32 + 1024), 3737u);
    EXPECT_EQ(s.calc_comm_cycle_timeout_us(16 + 1024), 3688u);

    Session usb(tap.path(), 0, true, tx, rx);
    EXPECT_EQ(usb.calc_comm_cycle_timeout_us(16 + 1024), 651u);
}

// ---------------------------------------------------------------------------
// Frame checks, each with its counter

namespace {

struct Rx_Fixture : ::testing::Test {
    Frame_Tap tap;
    SPB_Queue tx, rx;
    std::unique_ptr<Session> s;
    void make(bool usb) { s = std::make_unique<Session>(tap.path(), 4'000'000, usb, tx, rx); }
    // As the port hands a frame on: the checks, then (when they pass) the sorting.
    void feed(const Bytes& b) {
        if (s->rx_check_handler(b.data(), b.size(), 0)) s->rx_cplt_handler(b.data(), b.size(), 0);
    }
};

Bytes with(Bytes b, std::size_t at, std::uint8_t v) {
    b.at(at) = v;
    return b;
}

}  // namespace

TEST_F(Rx_Fixture, EveryCheckHasItsCounter) {
    make(false);
    const Bytes good = make_frame(0xA0, 0x00, 0x53, {1, 2, 3});
    Bytes bad_crc = good;
    bad_crc.back() ^= 0x01;
    Bytes long_word = good;
    long_word[4] = 0x04;  // length word says 32 bytes
    Bytes short_buf(good.begin(), good.begin() + 15);
    Bytes odd(17, 0);
    odd[0] = 0xAA;
    odd[1] = 0x55;

    struct Case {
        const char* name;
        Bytes frame;
        std::uint32_t Session::Diagnostic_Raw::Copy::*counter;
    } cases[] = {
        {"good", good, &Session::Diagnostic_Raw::Copy::ok_frames},
        {"header", with(good, 1, 0x56), &Session::Diagnostic_Raw::Copy::header_errors},
        {"source", with(good, 2, 0x00), &Session::Diagnostic_Raw::Copy::source_id_errors},
        {"destination", with(good, 3, 0xA0), &Session::Diagnostic_Raw::Copy::destination_id_errors},
        {"length word", long_word, &Session::Diagnostic_Raw::Copy::length_errors},
        {"too short", short_buf, &Session::Diagnostic_Raw::Copy::length_errors},
        {"not a multiple of 16", odd, &Session::Diagnostic_Raw::Copy::length_errors},
        {"crc", bad_crc, &Session::Diagnostic_Raw::Copy::crc_errors},
    };
    for (const auto& c : cases) {
        const auto before = s->get_diag_raw();
        feed(c.frame);
        const auto after = s->get_diag_raw();
        EXPECT_EQ(after.*(c.counter), before.*(c.counter) + 1) << c.name;
        // no other check counter moved
        const std::uint32_t sum_before = before.ok_frames + before.header_errors + before.source_id_errors +
                                         before.destination_id_errors + before.length_errors + before.crc_errors;
        const std::uint32_t sum_after = after.ok_frames + after.header_errors + after.source_id_errors +
                                        after.destination_id_errors + after.length_errors + after.crc_errors;
        EXPECT_EQ(sum_after, sum_before + 1) << c.name;
    }
    EXPECT_EQ(s->get_diag_raw().rx_nrt, 0u);
    EXPECT_EQ(s->get_diag_raw().rx_pdo, 0u);
}

// On the hand's USB link the CRC is not asked for: a frame ends in 00 00, as
// the hub writes it, or in its own CRC (a hand may send either). Anything
// else there is the next frame's start or noise, and the bytes the format
// fixes in the payload are checked too.
TEST_F(Rx_Fixture, UsbDeviceTakesZerosOrTheFramesOwnCrc) {
    make(true);
    const Bytes zeros = make_frame(0xA0, 0x00, 0x11, {1, 2, 3}, 0, false);
    const Bytes own_crc = make_frame(0xA0, 0x00, 0x11, {1, 2, 3}, 0, true);
    ASSERT_NE(own_crc.back(), 0);  // else the trailer below would be its CRC still
    Bytes wrong_crc = own_crc;
    wrong_crc.back() ^= 0x01;
    const std::size_t last = zeros.size() - 1;
    struct Case {
        const char* name;
        Bytes frame;
        std::uint32_t Session::Diagnostic_Raw::Copy::*counter;
    } cases[] = {
        {"00 00", zeros, &Session::Diagnostic_Raw::Copy::ok_frames},
        {"its own CRC", own_crc, &Session::Diagnostic_Raw::Copy::ok_frames},
        {"a wrong CRC", wrong_crc, &Session::Diagnostic_Raw::Copy::crc_errors},
        {"12 00", with(zeros, last - 1, 0x12), &Session::Diagnostic_Raw::Copy::crc_errors},
        {"00 AA (the next frame's sync)", with(zeros, last, 0xAA), &Session::Diagnostic_Raw::Copy::crc_errors},
        {"its CRC's first byte, then 00", with(own_crc, last, 0x00), &Session::Diagnostic_Raw::Copy::crc_errors},
        {"flags bit 0", with(zeros, 7, 0x01), &Session::Diagnostic_Raw::Copy::payload_errors},
        {"flags bit 4", with(zeros, 7, 0x10), &Session::Diagnostic_Raw::Copy::payload_errors},
    };
    for (const auto& c : cases) {
        const auto before = s->get_diag_raw();
        feed(c.frame);
        const auto after = s->get_diag_raw();
        EXPECT_EQ(after.*(c.counter), before.*(c.counter) + 1) << c.name;
        const auto checked = [](const Session::Diagnostic_Raw::Copy& d) {
            return d.ok_frames + d.crc_errors + d.payload_errors;
        };
        EXPECT_EQ(checked(after), checked(before) + 1) << c.name;
        EXPECT_EQ(after.rx_pdo, before.rx_pdo + (c.counter == &Session::Diagnostic_Raw::Copy::ok_frames ? 1u : 0u))
            << c.name;
    }
}

TEST_F(Rx_Fixture, ProtocolsWithoutHandlerCountAsOkOnly) {
    make(false);
    for (std::uint8_t protocol : {0x53, 0xA1, 0x40}) feed(make_frame(0xA0, 0x00, protocol, {0x61, 1, 2, 3, 4, 5}));
    const auto d = s->get_diag_raw();
    EXPECT_EQ(d.ok_frames, 3u);
    EXPECT_EQ(d.rx_nrt + d.rx_pdo + d.payload_errors, 0u);
    EXPECT_EQ(rx.count(), 0u);
}

TEST_F(Rx_Fixture, NrtAnswerIsSplitByCommandCode) {
    make(false);
    const Bytes write_done = {0x61, 0x10, 0x00, 0x01, 7, 0};
    const Bytes read_value = {0x79, 0x20, 0x00, 0x02, 9, 0, 0xDD, 0xCC, 0xBB, 0xAA};
    Bytes data = write_done;
    data.insert(data.end(), read_value.begin(), read_value.end());
    feed(make_frame(0xA0, 0x00, 0x21, data));  // 2 + 16 = 18 -> 32-byte frame, zero padding behind
    EXPECT_EQ(s->get_diag_raw().rx_nrt, 1u);
    ASSERT_EQ(rx.count(), 2u);
    std::uint8_t out[1024];
    ASSERT_EQ(rx.dequeue(sizeof out, out), 6u);
    EXPECT_EQ(Bytes(out, out + 6), write_done);
    ASSERT_EQ(rx.dequeue(sizeof out, out), 10u);
    EXPECT_EQ(Bytes(out, out + 10), read_value);
}

TEST_F(Rx_Fixture, NrtAnswerStartingWithARequestQueuesNothing) {
    make(false);
    feed(make_frame(0xA0, 0x00, 0x21, {0x70, 0x10, 0x00, 0x01, 0, 0}));
    const auto d = s->get_diag_raw();
    EXPECT_EQ(d.ok_frames, 1u);
    EXPECT_EQ(d.rx_nrt, 1u);
    EXPECT_EQ(rx.count(), 0u);
}

TEST_F(Rx_Fixture, PayloadHeaderLongerThanTheFrameIsDropped) {
    make(false);
    // A 16-byte frame whose flags announce extension bytes and an 8-byte time
    // stamp: 12 header bytes in an 8-byte payload area.
    Bytes f = make_frame(0xA0, 0x00, 0x11, {0, 1, 2, 3});
    f[7] = 0xE0;
    const auto crc = rt::Datalink::crc16(f.data(), f.size() - 2);
    f[f.size() - 2] = static_cast<std::uint8_t>(crc >> 8);
    f[f.size() - 1] = static_cast<std::uint8_t>(crc & 0xFF);
    struct Reader : Session::Base_TPDO_Sync_Read {
        int calls = 0;
        void operator()(const std::uint8_t*, std::size_t) override { ++calls; }
    } reader;
    s->set_tpdo_sync_read_handler(reader);
    feed(f);
    EXPECT_EQ(reader.calls, 0);
    EXPECT_EQ(s->get_diag_raw().ok_frames, 1u);
    EXPECT_EQ(s->get_diag_raw().payload_errors, 1u);
    EXPECT_EQ(s->get_diag_raw().rx_pdo, 0u);
    s->reset_tpdo_sync_read_handler();
}

TEST_F(Rx_Fixture, TpdoDataReachTheReaderWithPadding) {
    make(false);
    struct Reader : Session::Base_TPDO_Sync_Read {
        Bytes got;
        int calls = 0;
        void operator()(const std::uint8_t* d, std::size_t n) override {
            got.assign(d, d + n);
            ++calls;
        }
    } reader;
    Bytes data(82);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i + 1);
    const Bytes f = make_frame(0xA0, 0x00, 0x11, data);  // T = 84 -> a 96-byte frame, 86 data bytes
    ASSERT_EQ(f.size(), 96u);
    feed(f);  // no reader yet: counted, dropped
    EXPECT_EQ(s->get_diag_raw().rx_pdo, 1u);
    s->set_tpdo_sync_read_handler(reader);
    feed(f);
    ASSERT_EQ(reader.calls, 1);
    ASSERT_EQ(reader.got.size(), 86u);
    EXPECT_EQ(Bytes(reader.got.begin(), reader.got.begin() + 82), data);
    EXPECT_EQ(Bytes(reader.got.begin() + 82, reader.got.end()), Bytes(4, 0));
    s->reset_tpdo_sync_read_handler();
    feed(f);
    EXPECT_EQ(reader.calls, 1);
    EXPECT_EQ(s->get_diag_raw().rx_pdo, 3u);
}

TEST(SessionNrt, FrameInFlightIsNotOverwrittenByTheNextOne) {
    Frame_Tap tap;
    SPB_Queue tx, rx;
    Session s(tap.path(), 4'000'000, false, tx, rx);
    const Bytes a(1000, 0x71), b(1000, 0x73);
    tx.enqueue(a.data(), a.size());
    tx.enqueue(b.data(), b.size());
    // The session is not started: its scheduler runs on this thread.
    s.nrt_start_transfer(0);  // packs a
    ASSERT_TRUE(s.nrt_is_pending());
    s.nrt_start_transfer(0);  // sends a, packs b
    ASSERT_TRUE(s.nrt_is_pending());
    EXPECT_NE(s.nrt_pending_area(), s.nrt_inflight_area());
    const std::uint8_t* in_flight = s.nrt_tx_frame(s.nrt_inflight_area());
    EXPECT_EQ(Bytes(in_flight + 8, in_flight + 1008), a);
    const std::uint8_t* waiting = s.nrt_tx_frame(s.nrt_pending_area());
    EXPECT_EQ(Bytes(waiting + 8, waiting + 1008), b);
    EXPECT_EQ(s.get_diag_raw().nrt_started, 1u);
    ASSERT_TRUE(tap.wait_frames(1, std::chrono::seconds(2)));
    const auto f = tap.frames().front();
    ASSERT_EQ(f.bytes.size(), 1024u);
    EXPECT_EQ(Bytes(f.bytes.begin() + 8, f.bytes.begin() + 1008), a);
}

// ---------------------------------------------------------------------------
// The NRT answer splitter on its own

TEST(SdoSplit, AnswerLengths) {
    struct Case {
        Bytes msg;
        std::size_t remaining;
        std::size_t length;
    } cases[] = {
        {{0x61}, 6, 6},
        {{0x63}, 10, 10},
        {{0x73}, 10, 10},
        {{0x75}, 7, 7},
        {{0x77}, 8, 8},
        {{0x79}, 10, 10},
        {{0x7D}, 14, 14},
        {{0x7B, 0, 0, 0, 0, 0, 3}, 10, 10},
        {{0x21}, 4, 4},
        {{0x41}, 5, 5},
        {{0x3B, 0, 0, 0, 2}, 7, 7},
        {{0x5B, 0, 0, 0, 0, 1}, 7, 7},
        {{0x70}, 6, 0},                       // a request
        {{0x00}, 6, 0},                       // padding
        {{0x65}, 10, 0},                      // unknown reply
        {{0x79}, 9, 0},                       // truncated
        {{0x61}, 5, 0},                       // too short for two extension bytes
        {{0x41}, 4, 0},                       // too short for one
        {{0x7B, 0, 0, 0, 0, 0}, 6, 0},        // the count byte lies beyond the frame
        {{0x3B, 0, 0, 0}, 4, 0},              // the same without extension bytes
        {{0x7B, 0, 0, 0, 0, 0, 200}, 10, 0},  // count larger than what is left
    };
    for (const auto& c : cases) {
        Bytes buf = c.msg;
        buf.resize(std::max(c.remaining, buf.size()), 0);
        EXPECT_EQ(rt::Protocol::SDO::answer_length(buf.data(), c.remaining), c.length)
            << "command 0x" << std::hex << int(c.msg[0]) << " remaining " << std::dec << c.remaining;
    }
}

TEST(SdoSplit, StopsAtTheFirstBadByteAndKeepsWhatCameBefore) {
    SPB_Queue q;
    Bytes data = {0x61, 1, 2, 3, 4, 5, 0x77, 1, 2, 3, 4, 5, 6, 7, 0x65, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x61, 1, 2, 3, 4, 5};
    EXPECT_EQ(rt::Protocol::SDO::unpack(q, data.data(), data.size()), 2u);
    EXPECT_EQ(q.count(), 2u);
}

TEST(SdoPack, FirstFitFromTheQueue) {
    SPB_Queue q;
    const Bytes a(1000, 0x70), b(20, 0x71), c(10, 0x72);
    q.enqueue(a.data(), a.size());
    q.enqueue(b.data(), b.size());
    q.enqueue(c.data(), c.size());
    std::uint8_t out[1024];
    EXPECT_EQ(rt::Protocol::SDO::pack(out, q, 1014), 1010u);  // a, then c: b does not fit behind a
    EXPECT_EQ(out[1000], 0x72);
    EXPECT_EQ(rt::Protocol::SDO::pack(out, q, 1014), 20u);
    EXPECT_EQ(rt::Protocol::SDO::pack(out, q, 1014), 0u);
}

TEST(SdoPack, LargestAnswerOfEachRequest) {
    struct Case {
        Bytes request;
        std::size_t answer;
    };
    const std::vector<Case> cases{
        {{0x70, 0x20, 0x00, 0x01, 0x00, 0x00}, 14},        // read: up to an 8-byte value (0x7D)
        {{0x60, 0x20, 0x00, 0x01, 0x00, 0x00, 0x01}, 10},  // writes: done or an error
        {{0x62, 0x20, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00}, 10},
        {{0x64, 0x20, 0x00, 0x01, 0x00, 0x00, 1, 2, 3, 4}, 10},
        {{0x72, 0x20, 0x00, 0x01, 0x00, 0x00}, 14},   // any other request: as a read
        {{0x30, 0x20, 0x00, 0x01}, 12},               // no extension bytes
        {{0x40, 0x20, 0x00, 0x01, 0x00, 0x01}, 9},    // a write with one extension byte
        {{0xF0, 0x00, 0x00, 0x00, 0x00, 0x00}, 999},  // unknown form: the whole room
    };
    for (const auto& c : cases)
        EXPECT_EQ(rt::Protocol::SDO::largest_answer(c.request.data(), c.request.size(), 999), c.answer)
            << std::hex << int(c.request[0]);
}

TEST(SdoPack, EveryMessageReservesItsLargestAnswer) {
    SPB_Queue q;
    const Bytes read = session_test::sdo_read(0x2000, 1, 0);
    const Bytes write = {0x64, 0x20, 0x00, 0x02, 0x00, 0x00, 1, 2, 3, 4};
    for (int i = 0; i < 8; ++i) q.enqueue(read.data(), read.size());
    q.enqueue(write.data(), write.size());
    std::uint8_t out[1024];
    std::size_t reserved = 0;
    rt::Protocol::SDO::Packed_Messages packed;
    // 100 answer bytes: seven reads (98); the write's 10 no longer fit.
    EXPECT_EQ(rt::Protocol::SDO::pack(out, q, 1014, 100, reserved, packed), 7 * read.size());
    EXPECT_EQ(reserved, 98u);
    EXPECT_EQ(packed.count, 7u);
    // A frame not sent gives its messages back, ahead of the rest and in
    // their order: packed again, it is the same frame.
    EXPECT_EQ(rt::Protocol::SDO::put_back(q, out, packed), 7u);
    EXPECT_EQ(q.count(), 9u);
    reserved = 0;
    EXPECT_EQ(rt::Protocol::SDO::pack(out, q, 1014, 100, reserved, packed), 7 * read.size());
    EXPECT_EQ(reserved, 98u);
    // First fit on both: the write (10) fits where a read (14) does not.
    reserved = 0;
    EXPECT_EQ(rt::Protocol::SDO::pack(out, q, 1014, 12, reserved, packed), write.size());
    EXPECT_EQ(reserved, 10u);
    EXPECT_EQ(q.count(), 1u);
    // A request of an unknown form takes the whole room, so it goes alone.
    const Bytes other = {0xF0, 0, 0, 0, 0, 0};
    q.enqueue(other.data(), other.size());
    q.enqueue(read.data(), read.size());
    reserved = 0;
    // The reads around it go first (first fit); then it fills a frame alone.
    EXPECT_EQ(rt::Protocol::SDO::pack(out, q, 1014, 500, reserved, packed), 2 * read.size());
    EXPECT_EQ(rt::Protocol::SDO::pack(out, q, 1014, 500, reserved, packed), other.size());
    EXPECT_EQ(reserved, 28u + 500u);
    // Put back, messages of different lengths keep their bounds and order.
    EXPECT_EQ(q.enqueue(write.data(), write.size()), 0);
    std::uint8_t frame[1024];
    std::memcpy(frame, out, other.size());
    std::memcpy(frame + other.size(), read.data(), read.size());
    packed.lengths[0] = static_cast<std::uint16_t>(other.size());
    packed.lengths[1] = static_cast<std::uint16_t>(read.size());
    packed.count = 2;
    EXPECT_EQ(rt::Protocol::SDO::put_back(q, frame, packed), 2u);
    for (const Bytes& m : {other, read, write}) {
        std::uint8_t got[1024];
        ASSERT_EQ(q.dequeue(sizeof got, got), m.size());
        EXPECT_EQ(Bytes(got, got + m.size()), m);
    }
}

// A frame full of requests asks for no more answer bytes than the reply
// allowance it grants: a hand that keeps to the allowance answers them all.
TEST(SessionNrt, FrameOfRequestsGrantsTheAnswersTheyCanNeed) {
    Frame_Tap tap;
    // The frame: its messages and 10 bytes of frame header (6), payload
    // header (2) and CRC (2), padded to whole 16-byte blocks.
    struct Case {
        Bytes request;
        std::size_t queued, in_frame, frame, allowance;
    };
    const std::vector<Case> cases{
        // 72 x 6 + 10 = 442 in 448; answers 72 x 14 + 10 <= 1024
        {session_test::sdo_read(0x2000, 1, 0), 200, 72, 448, 1024},
        // 101 x 10 + 10 = 1020 in 1024; answers 101 x 10 + 10
        {{0x64, 0x20, 0x00, 0x02, 0x00, 0x00, 1, 2, 3, 4}, 200, 101, 1024, 1024},
        // 6 + 10 in one block; answers 14 + 10 in two
        {session_test::sdo_read(0x2000, 1, 0), 1, 1, 16, 32},
        // 3 x 7 + 10 = 31 in 32; answers 3 x 10 + 10
        {{0x60, 0x20, 0x00, 0x02, 0x00, 0x00, 1}, 3, 3, 32, 48},
    };
    for (const auto& c : cases) {
        SPB_Queue tx, rx;
        Session s(tap.path(), 4'000'000, false, tx, rx);
        for (std::size_t i = 0; i < c.queued; ++i) tx.enqueue(c.request.data(), c.request.size());
        s.nrt_start_transfer(0);  // the session is not started: packs on this thread
        ASSERT_TRUE(s.nrt_is_pending());
        EXPECT_EQ(tx.count(), c.queued - c.in_frame) << c.queued;
        EXPECT_EQ(s.nrt_pending_length(), c.frame) << c.queued;
        EXPECT_EQ(s.nrt_pending_quota(), c.allowance) << c.queued;
        const std::uint8_t* frame = s.nrt_tx_frame(s.nrt_pending_area());
        EXPECT_EQ(((frame[4] & 0x03) << 8 | frame[5]) * 4u, c.allowance) << c.queued;
    }
}

// ---------------------------------------------------------------------------
// Statistics arithmetic

TEST(SessionStatistics, RatesAndCappedRatios) {
    using rt::Control::compute_statistics;
    using rt::Control::Port_Delta;
    Session::Diagnostic_Raw::Copy raw{};
    {
        const auto s = compute_statistics(Port_Delta{}, raw);
        EXPECT_EQ(s.rx_ok_ratio, 0.0f);
        EXPECT_EQ(s.rx_timeout_ratio, 0.0f);
        EXPECT_EQ(s.unpack_ok_ratio, 0.0f);
        EXPECT_EQ(s.tpdo_ok_ratio, 0.0f);
        EXPECT_EQ(s.nrt_ok_ratio, 0.0f);
    }
    raw.ok_frames = 250;
    raw.rpdo_sent = 100;
    raw.tpdo_started = 100;
    raw.rx_pdo = 101;  // one late answer of the previous interval
    raw.nrt_started = 50;
    raw.rx_nrt = 40;
    raw.crc_errors = 3;
    const Port_Delta d{250, 200, 2, 10, 1000, 3000};
    const auto s = compute_statistics(d, raw);
    EXPECT_EQ(s.tx_frame_rate, 250.0f);
    EXPECT_EQ(s.rx_frame_rate, 200.0f);
    EXPECT_EQ(s.rx_ok_ratio, 1.0f);                    // 250 / 200 capped
    EXPECT_FLOAT_EQ(s.rx_error_ratio, 2.0f / 202.0f);  // of all frame starts
    EXPECT_FLOAT_EQ(s.rx_timeout_ratio, 10.0f / 150.0f);
    EXPECT_EQ(s.tx_bit_rate, 8000.0f);
    EXPECT_EQ(s.rx_bit_rate, 24000.0f);
    EXPECT_EQ(s.tpdo_ok_ratio, 1.0f);
    EXPECT_FLOAT_EQ(s.nrt_ok_ratio, 0.8f);
    EXPECT_FLOAT_EQ(s.unpack_ok_ratio, 141.0f / 250.0f);
    EXPECT_EQ(s.crc_error_rate, 3.0f);
    EXPECT_EQ(s.rpdo_rate, 100.0f);

    // More RPDO frames counted than frames sent: the signed divisor is negative.
    raw.rpdo_sent = 300;
    EXPECT_EQ(compute_statistics(d, raw).rx_timeout_ratio, 0.0f);

    // Line noise: more frame starts given up than frames received. The error
    // share stays below one, and with no frame at all it is one.
    EXPECT_FLOAT_EQ(compute_statistics(Port_Delta{0, 2, 6, 0, 0, 0}, raw).rx_error_ratio, 0.75f);
    EXPECT_EQ(compute_statistics(Port_Delta{0, 0, 3, 0, 0, 0}, raw).rx_error_ratio, 1.0f);
}

TEST(SessionStatistics, CounterDeltaAcrossAWrap) {
    using rt::Control::counter_delta;
    EXPECT_EQ(counter_delta(0x1'0000'0005ull, 0xFFFF'FFFBull), 10u);
    EXPECT_EQ(counter_delta(42, 42), 0u);
}

// Each published second holds that second's counts alone: the seconds of a
// cycle driven on the test's thread, on a session that is not started, each
// ended by the statistics step as its timer would end it. A period writes an
// RPDO frame and a TPDO request (16 bytes each) and receives the 96-byte
// answer; the port's own counters, which its write and read completions add
// to (its I/O context does not run here), are added to as they would.
TEST(SessionStatistics, EachPublishedSecondHoldsItsOwnCounts) {
    Frame_Tap tap;
    SPB_Queue tx, rx;
    Session s(tap.path(), 4'000'000, false, tx, rx);
    const Bytes answer = make_frame(0xA0, 0x00, 0x11, Bytes(82, 0x5A));
    ASSERT_EQ(answer.size(), 96u);
    auto& port = s.get_port().diagnostic();
    const auto period = [&] {
        s.rpdo_sync_handler();
        s.rpdo_tx_cplt_handler();
        s.tpdo_sync_handler();
        if (s.rx_check_handler(answer.data(), answer.size(), 0)) s.rx_cplt_handler(answer.data(), answer.size(), 0);
        port.tx_frames += 2;
        port.tx_bytes += 32;
        port.rx_frames += 1;
        port.rx_bytes += 96;
    };
    struct Second {
        const char* name;
        int periods;
        float frames_written, frames_read, bits_written, bits_read, rpdo, tpdo, ok, tpdo_ok;
    };
    const Second seconds[] = {
        {"the first second at 100 Hz", 100, 200, 100, 25'600, 76'800, 100, 100, 100, 1},
        {"the next at 100 Hz", 100, 200, 100, 25'600, 76'800, 100, 100, 100, 1},
        {"one at 50 Hz", 50, 100, 50, 12'800, 38'400, 50, 50, 50, 1},
        {"an idle one", 0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Second& c : seconds) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < c.periods; ++i) period();
        s.update_diagnostic();
        const auto st = s.get_statistics().get_copy();
        EXPECT_EQ(st.tx_frame_rate, c.frames_written);
        EXPECT_EQ(st.rx_frame_rate, c.frames_read);
        EXPECT_EQ(st.tx_bit_rate, c.bits_written);
        EXPECT_EQ(st.rx_bit_rate, c.bits_read);
        EXPECT_EQ(st.rpdo_rate, c.rpdo);
        EXPECT_EQ(st.tpdo_rate, c.tpdo);
        EXPECT_EQ(st.ok_frame_rate, c.ok);
        EXPECT_EQ(st.tpdo_ok_ratio, c.tpdo_ok);
        EXPECT_EQ(st.rx_ok_ratio, c.tpdo_ok);
        EXPECT_EQ(st.unpack_ok_ratio, c.tpdo_ok);
        EXPECT_EQ(st.rx_timeout_rate, 0.0f) << "every request was answered";
    }
}
