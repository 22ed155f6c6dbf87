// Session arithmetic, the frame checks, the NRT answer splitter and the
// answers owed, driven directly on a session that is not started, or on
// their own (single thread).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>

#include "rt_serial/logger.h"
#include "rt_serial/nrt_sdo.h"
#include "rt_serial/session.h"
#include "rt_serial/session_owed.h"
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
    // A request of `kind` owed an answer, as if written (an NRT frame of
    // `requests`): its answer is delivered (one that pairs with none is not).
    void owe(rt::Control::Frame_Kind kind, const std::vector<Bytes>& requests = {}) {
        Bytes data;
        rt::Protocol::SDO::Packed_Messages packed;
        for (const Bytes& r : requests) {
            data.insert(data.end(), r.begin(), r.end());
            packed.lengths[packed.count++] = static_cast<std::uint16_t>(r.size());
        }
        s->owed_answers().owe(kind, 0, 0, data.data(), &packed);
    }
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
    owe(rt::Control::Frame_Kind::NRT, {{0x60, 0x10, 0x00, 0x01, 7, 0, 0x01}, session_test::sdo_read(0x2000, 2, 9)});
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
    for (int i = 0; i < 3; ++i) owe(rt::Control::Frame_Kind::PDO);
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

// A frame begun inside another, on the USB link: as far as its bytes held
// tell, its NRT messages must answer requests of a frame written (read
// 0x2000:1 for link 1 here), as the checks will ask of it whole. On a CRC
// line the CRC tells.
TEST_F(Rx_Fixture, FrameBegunInsideAnotherMustAnswerAFrameWritten) {
    struct Case {
        const char* name;
        bool usb;
        Bytes message;
        std::size_t held;  // bytes of the frame
        bool can_pass;
    };
    const Bytes answer = {0x79, 0x20, 0x00, 0x01, 0x01, 0x00, 0x9F, 0x23, 0xBE, 0x8A};
    const Bytes stray = {0x55, 0xA0, 0x00, 0xFC, 0x00, 0x8A, 0x00, 0x00, 0x00, 0x00};  // padding behind
    const Bytes other_link = {0x79, 0x20, 0x00, 0x01, 0x02, 0x00, 0x9F, 0x23, 0xBE, 0x8A};
    const Case cases[] = {
        {"its answer, whole", true, answer, 32, true},
        {"its answer, half of it held", true, answer, 13, true},
        {"a message answering nothing, whole", true, stray, 32, false},
        {"a message answering nothing, held", true, stray, 15, false},
        {"another link id's answer", true, other_link, 18, false},
        {"a message answering nothing, on a CRC line", false, stray, 32, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.usb);
        const Bytes request = session_test::sdo_read(0x2000, 1, 1);
        rt::Protocol::SDO::Packed_Messages packed;
        packed.lengths[packed.count++] = static_cast<std::uint16_t>(request.size());
        s->owed_answers().owe(rt::Control::Frame_Kind::NRT, 0, 0, request.data(), &packed);
        const Bytes f = make_frame(0xA0, 0x00, 0x21, c.message, 0, !c.usb);
        ASSERT_EQ(f.size(), 32u);
        EXPECT_EQ(s->rx_candidate_handler(f.data(), c.held, f.size()), c.can_pass);
    }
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

// ---------------------------------------------------------------------------
// The answers owed, on their own (positions and times handed in)

namespace {

using rt::Control::Frame_Kind;
using rt::Control::Owed_Answers;
constexpr std::uint64_t MS = 1'000'000;

struct Ledger {
    std::unique_ptr<Owed_Answers> owed = std::make_unique<Owed_Answers>();
    std::atomic<std::uint64_t> timeouts{0};
    Ledger() { owed->count_in(timeouts); }
    // An NRT frame of `requests` written at `now`, its wait ended at once
    // unless `awaited`.
    std::uint64_t frame(std::uint64_t from, std::uint64_t now, const std::vector<Bytes>& requests,
                        bool awaited = false) {
        Bytes data;
        rt::Protocol::SDO::Packed_Messages packed;
        for (const Bytes& r : requests) {
            data.insert(data.end(), r.begin(), r.end());
            packed.lengths[packed.count++] = static_cast<std::uint16_t>(r.size());
        }
        const std::uint64_t id = owed->owe(Frame_Kind::NRT, from, now, data.data(), &packed);
        if (!awaited) owed->wait_ended(id);
        return id;
    }
    std::uint64_t tpdo(std::uint64_t from, std::uint64_t now) {
        const std::uint64_t id = owed->owe(Frame_Kind::PDO, from, now);
        owed->wait_ended(id);
        return id;
    }
    static Bytes data_of(const std::vector<Bytes>& messages) {
        Bytes data;
        for (const Bytes& m : messages) data.insert(data.end(), m.begin(), m.end());
        data.resize(data.size() + 3, 0x00);  // padding
        return data;
    }
    Owed_Answers::Pairing answer(std::uint64_t position, const std::vector<Bytes>& messages) {
        const Bytes data = data_of(messages);
        return owed->pair(Frame_Kind::NRT, position, data.data(), data.size());
    }
    // Whether the messages answer a frame written before `position`.
    bool fits(std::uint64_t position, const std::vector<Bytes>& messages) const {
        const Bytes data = data_of(messages);
        return owed->answers_a_frame(position, data.data(), data.size());
    }
};

Bytes read_of(std::uint8_t sub, std::uint8_t link) { return session_test::sdo_read(0x2000, sub, link); }
Bytes value_of(std::uint8_t sub, std::uint8_t link) { return {0x79, 0x20, 0x00, sub, link, 0x00, 1, 2, 3, 4}; }
Bytes write_of(std::uint8_t sub, std::uint8_t link) { return {0x60, 0x20, 0x00, sub, link, 0x00, 0x01}; }
Bytes done_of(std::uint8_t sub, std::uint8_t link) { return {0x61, 0x20, 0x00, sub, link, 0x00}; }
Bytes read_error_of(std::uint8_t sub, std::uint8_t link) {
    return {0x73, 0x20, 0x00, sub, link, 0x00, 0x00, 0x00, 0x02, 0x06};
}

}  // namespace

// An NRT answer pairs with the frame whose requests it answers (by command,
// index, subindex and link id), however the hand orders or words it: a value
// for a read, an acknowledgement for a write, an error for either.
TEST(SessionOwed, NrtAnswerPairsWithTheFrameItAnswers) {
    struct Case {
        const char* name;
        std::vector<Bytes> requests;
        std::vector<Bytes> answer;
        bool paired;
    };
    const Case cases[] = {
        {"a read's value", {read_of(1, 7)}, {value_of(1, 7)}, true},
        {"a read's error", {read_of(1, 7)}, {read_error_of(1, 7)}, true},
        {"a write and a read, in order", {write_of(1, 7), read_of(1, 8)}, {done_of(1, 7), value_of(1, 8)}, true},
        {"a write and a read, the other way round",
         {write_of(1, 7), read_of(1, 8)},
         {value_of(1, 8), done_of(1, 7)},
         true},
        {"two reads of one entry, one failed",
         {read_of(1, 7), read_of(1, 7)},
         {read_error_of(1, 7), value_of(1, 7)},
         true},
        {"another link id", {read_of(1, 7)}, {value_of(1, 8)}, false},
        {"another subindex", {read_of(1, 7)}, {value_of(2, 7)}, false},
        {"more messages than requests", {read_of(1, 7)}, {value_of(1, 7), value_of(1, 7)}, false},
        {"a value for a write", {write_of(1, 7), write_of(2, 7)}, {value_of(1, 7)}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ledger l;
        // A frame answered already and one still owed, which the answer
        // fits neither.
        l.frame(0, 0, {read_of(9, 9)});
        EXPECT_TRUE(l.answer(10, {value_of(9, 9)}).paired);
        const std::uint64_t other = l.frame(20, 0, {read_of(9, 10)});
        const std::uint64_t id = l.frame(30, 0, c.requests);
        const Owed_Answers::Pairing p = l.answer(40, c.answer);
        EXPECT_EQ(p.paired, c.paired);
        if (c.paired) {
            EXPECT_EQ(p.id, id);
        }
        // A frame passed over counts at once; an answer to none counts too.
        EXPECT_EQ(l.owed->owed(other), !c.paired);
        EXPECT_EQ(l.timeouts.load(), 1u);
        EXPECT_EQ(l.fits(40, c.answer), c.paired);
    }
}

// The hand answers each kind in order: an NRT frame passed over by the
// answer to a later one will not be answered, and counts at once; a TPDO
// request owed before it may still be (another kind).
TEST(SessionOwed, FramePassedOverByALaterAnswerCountsAtOnce) {
    for (const int passed : {1, 3}) {
        SCOPED_TRACE(std::to_string(passed) + " passed over");
        Ledger l;
        const std::uint64_t tpdo = l.tpdo(0, 0);
        std::vector<std::uint64_t> over;
        for (int i = 0; i < passed; ++i) over.push_back(l.frame(10 + i, 0, {read_of(1, static_cast<std::uint8_t>(i))}));
        const std::uint64_t answered = l.frame(20, 0, {read_of(1, 100)});
        const Owed_Answers::Pairing p = l.answer(30, {value_of(1, 100)});
        EXPECT_TRUE(p.paired);
        EXPECT_EQ(p.id, answered);
        EXPECT_EQ(l.timeouts.load(), static_cast<std::uint64_t>(passed));
        for (const std::uint64_t id : over) EXPECT_FALSE(l.owed->owed(id));
        EXPECT_TRUE(l.owed->owed(tpdo));
        EXPECT_EQ(l.owed->totals().unanswered, static_cast<std::uint64_t>(passed));
    }
}

// An answer that comes after its wait, once the next frame is out, is the
// late frame's; the next frame's answer is its own. Nothing counts.
TEST(SessionOwed, LateNrtAnswerPairsWithItsOwnFrame) {
    for (const bool same : {false, true}) {
        SCOPED_TRACE(same ? "the same read twice" : "two reads");
        Ledger l;
        const std::uint8_t second = same ? 1 : 2;
        const std::uint64_t a = l.frame(0, 0, {read_of(1, 1)});
        const std::uint64_t b = l.frame(10, 0, {read_of(1, second)}, true);
        const Owed_Answers::Pairing late = l.answer(20, {value_of(1, 1)});
        EXPECT_TRUE(late.paired);
        EXPECT_EQ(late.id, a);
        // Were the hand a frame behind, it could be b's answer (when b asked
        // the same).
        EXPECT_EQ(late.latest, same ? b : a);
        const Owed_Answers::Pairing own = l.answer(30, {value_of(1, second)});
        EXPECT_TRUE(own.paired);
        EXPECT_EQ(own.id, b);
        EXPECT_EQ(l.timeouts.load(), 0u);
    }
}

// An answer that pairs with no request (a copy of one that came, or one that
// began before any request owed was written) counts as a request and its
// answer not paired.
TEST(SessionOwed, AnswerThatPairsWithNoRequestCounts) {
    struct Case {
        const char* name;
        Frame_Kind kind;
        bool answered_first;  // the request's own answer came before
        std::uint64_t position;
    };
    const Case cases[] = {
        {"an NRT answer twice", Frame_Kind::NRT, true, 30},
        {"a TPDO answer twice", Frame_Kind::PDO, true, 30},
        {"an NRT answer begun before the request", Frame_Kind::NRT, false, 5},
        {"a TPDO answer begun before the request", Frame_Kind::PDO, false, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ledger l;
        const bool nrt = c.kind == Frame_Kind::NRT;
        const std::uint64_t id = nrt ? l.frame(10, 0, {read_of(1, 1)}) : l.tpdo(10, 0);
        const auto answer = [&](std::uint64_t position) {
            return nrt ? l.answer(position, {value_of(1, 1)}) : l.owed->pair(Frame_Kind::PDO, position);
        };
        if (c.answered_first) {
            EXPECT_EQ(answer(20).id, id);
        }
        EXPECT_FALSE(answer(c.position).paired);
        EXPECT_EQ(l.timeouts.load(), 1u);
        EXPECT_EQ(l.owed->totals().unpaired, 1u);
        EXPECT_EQ(l.owed->owed(id), !c.answered_first);
    }
}

// One answer withheld amid continuous traffic counts while the traffic runs:
// at once where the answers tell their frames, within the limit of a late
// answer and a period where they cannot (TPDO answers, the same read each
// time), the answers of the requests after it taken for their predecessors'
// meanwhile. Every other request is answered, and the pairs come right again.
TEST(SessionOwed, WithheldAnswerAmidTrafficCountsWithinItsBound) {
    struct Case {
        const char* name;
        Frame_Kind kind;
        std::uint64_t period_ns;
        std::uint64_t answer_after_ns;  // its request's written
        bool distinct;                  // NRT: each read asks for another link id
        std::uint64_t bound_ns;         // after the withheld request was written
    };
    const std::uint64_t limit = Owed_Answers::LATE_ANSWER_LIMIT_NS;
    const Case cases[] = {
        {"TPDO at 500 Hz, answered within the period", Frame_Kind::PDO, 2 * MS, 1 * MS, false, limit + 4 * MS},
        {"TPDO at 500 Hz, answered a period late", Frame_Kind::PDO, 2 * MS, 3 * MS, false, limit + 4 * MS},
        {"NRT, the same read each time", Frame_Kind::NRT, 5 * MS, 1 * MS, false, limit + 10 * MS},
        {"NRT, distinct reads", Frame_Kind::NRT, 5 * MS, 1 * MS, true, 10 * MS},
    };
    constexpr int REQUESTS = 1000;
    constexpr int WITHHELD = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ledger l;
        // Stream positions: 100 bytes a period, a request's answer can begin
        // at its own period's position.
        const auto position_at = [&](std::uint64_t t) { return t / c.period_ns * 100 + 50; };
        struct Due {
            std::uint64_t at;
            std::uint8_t link;
        };
        std::vector<Due> due;
        std::uint64_t counted_at = 0;
        std::uint64_t last_id = 0;
        std::uint64_t last_paired = 0;
        for (std::uint64_t t = 0; t < REQUESTS * c.period_ns; t += c.period_ns / 2) {
            // The answers due, then (every period) the next request.
            for (auto it = due.begin(); it != due.end();)
                if (it->at <= t) {
                    const Owed_Answers::Pairing p = c.kind == Frame_Kind::PDO
                                                        ? l.owed->pair(Frame_Kind::PDO, position_at(t))
                                                        : l.answer(position_at(t), {value_of(1, it->link)});
                    EXPECT_TRUE(p.paired);
                    last_paired = p.id;
                    it = due.erase(it);
                } else {
                    ++it;
                }
            l.owed->commit(t);
            if (counted_at == 0 && l.timeouts.load() != 0) counted_at = t;
            if (t % c.period_ns != 0) continue;
            const auto k = static_cast<int>(t / c.period_ns);
            const auto link = static_cast<std::uint8_t>(c.distinct ? k : 1);
            last_id = c.kind == Frame_Kind::PDO ? l.tpdo(position_at(t) - 50, t)
                                                : l.frame(position_at(t) - 50, t, {read_of(1, link)});
            if (k != WITHHELD) due.push_back({t + c.answer_after_ns, link});
        }
        ASSERT_NE(counted_at, 0u) << "never counted";
        EXPECT_LE(counted_at, WITHHELD * c.period_ns + c.bound_ns);
        EXPECT_EQ(l.timeouts.load(), 1u);
        EXPECT_EQ(l.owed->totals().unanswered, 1u);
        EXPECT_EQ(l.owed->totals().answered + due.size(), REQUESTS - 1u);
        // The latest answer is its own request's again.
        EXPECT_EQ(last_paired + (due.empty() ? 0 : due.size()), last_id);
    }
}

// A hand that answers none: each request counts once owed past the limit of
// a late answer, in order, while the requests go on.
TEST(SessionOwed, SilentHandCountsEachRequestPastTheLimit) {
    Ledger l;
    std::uint64_t written = 0;
    for (std::uint64_t t = 0; t <= 3000 * MS; t += 2 * MS) {
        l.owed->commit(t);
        const std::uint64_t due =
            t >= Owed_Answers::LATE_ANSWER_LIMIT_NS ? (t - Owed_Answers::LATE_ANSWER_LIMIT_NS) / (2 * MS) + 1 : 0;
        ASSERT_EQ(l.timeouts.load(), due) << "at " << t / MS << " ms";
        l.tpdo(written++, t);
    }
}

// A cut write owes nothing; at a stop a request whose wait has ended counts,
// and the one still awaited is dropped.
TEST(SessionOwed, CutWriteOwesNothingAndAStopSettlesTheRest) {
    Ledger l;
    const std::uint64_t cut = l.frame(0, 0, {read_of(1, 1)}, true);
    l.owed->cut(cut);
    EXPECT_FALSE(l.owed->owed(cut));
    EXPECT_FALSE(l.fits(10, {value_of(1, 1)})) << "the hand got no whole frame";
    const std::uint64_t ended = l.tpdo(10, 0);
    const std::uint64_t awaited = l.frame(20, 0, {read_of(1, 2)}, true);
    l.owed->commit(MS, true);
    EXPECT_FALSE(l.owed->owed(ended));
    EXPECT_FALSE(l.owed->owed(awaited));
    const Owed_Answers::Totals& t = l.owed->totals();
    EXPECT_EQ(t.owed, 3u);
    EXPECT_EQ(t.cut, 1u);
    EXPECT_EQ(t.unanswered, 1u);
    EXPECT_EQ(t.dropped, 1u);
    EXPECT_EQ(l.timeouts.load(), 1u);
}
