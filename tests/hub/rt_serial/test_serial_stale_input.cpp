// Input left on the line by an earlier exchange (an answer that came after
// its receive job had timed out or been stopped) or by an earlier user of the
// port is never read as the answer of a later exchange.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "rt_serial/datalink.h"
#include "rt_serial/payload.h"
#include "rt_serial/serial_port.h"
#include "simhand/sim_hand.h"

using namespace std::chrono_literals;
using namespace Kelohub_Core::RT_Serial;
using Driver::Serial_Port;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct Results {
    std::vector<Bytes> frames;
    int timeouts = 0;
    int errors = 0;
};

void on_frame(Serial_Port*, const std::uint8_t* buf, std::uint64_t len, void* arg) {
    static_cast<Results*>(arg)->frames.emplace_back(buf, buf + len);
}
void on_error(Serial_Port*, const std::uint8_t*, std::uint64_t, void* arg) { ++static_cast<Results*>(arg)->errors; }
void on_timeout(Serial_Port*, void* arg) { ++static_cast<Results*>(arg)->timeouts; }

Bytes hub_frame(std::uint8_t protocol, const Bytes& data, std::uint16_t quota) {
    Bytes out(1024, 0);
    Payload::Payload_Descriptor p;
    p.protocol = protocol;
    p.data = data.data();
    p.data_len = data.size();
    std::size_t len = 0;
    EXPECT_EQ(p.pack(out.data() + 6, &len), 0);
    Datalink::Raw_Frame f;
    f.payload = out.data() + 6;
    f.source_id = Datalink::HUB_ID;
    f.destination_id = Datalink::HAND_ID;
    f.length = static_cast<std::uint16_t>(len + 8);
    f.reply_quota = quota;
    EXPECT_EQ(f.pack(out.data(), true), 0);
    out.resize(f.length);
    return out;
}

const Bytes tpdo_request = hub_frame(Payload::PROTOCOL_PDO, {0x00, 0x01}, 0x100);
const Bytes rpdo_frame = hub_frame(Payload::PROTOCOL_PDO, Bytes(82, 0x11), 0);

// Joint 0's position in a TPDO answer; the hand builds each answer when the
// request arrives, so it tells which request a frame answers.
std::int32_t joint0(const Bytes& frame) {
    Datalink::Raw_Frame f;
    EXPECT_EQ(f.unpack(frame.data(), frame.size(), true, {Datalink::HAND_ID}, {Datalink::HUB_ID}),
              Datalink::Unpack_Result::OK);
    Payload::Payload_Descriptor p;
    EXPECT_EQ(p.unpack(f.payload, f.payload_size()), Payload::Unpack_Result::OK);
    std::int32_t v = 0;
    if (p.data_len >= 6) std::memcpy(&v, p.data + 2, 4);
    return v;
}

class StaleInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        hand_.start();
        rx_.buf = rx_buf_.data();
        rx_.capacity = rx_buf_.size();
        rx_.cplt_cb = on_frame;
        rx_.error_cb = on_error;
        rx_.timeout_cb = on_timeout;
        rx_.sync[0] = 0xAA;
        rx_.sync[1] = 0x55;
        rx_.sync_len = 2;
        rx_.header_len = 5;
        rx_.size_parser = Control::rx_size_parser;
        rx_.timeout_us = 2000000;
        rx_.arg = &r_;
        tx_.data = tpdo_request.data();
        tx_.size = static_cast<std::uint16_t>(tpdo_request.size());
        rpdo_tx_.data = rpdo_frame.data();
        rpdo_tx_.size = static_cast<std::uint16_t>(rpdo_frame.size());
    }
    void TearDown() override {
        port_.reset();
        hand_.stop();
    }
    void open() { port_ = std::make_unique<Serial_Port>(io_, hand_.slave_path(), 115200); }

    template <typename Pred>
    bool run_until(Pred done, std::chrono::milliseconds limit = 5000ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            io_.restart();
            if (io_.run_one_for(5ms) == 0) std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    void run_for(std::chrono::milliseconds d) {
        io_.restart();
        io_.run_for(d);
    }
    // Waits until the line holds at least `bytes` unread bytes (looked at
    // through a second handle of the terminal, which reads nothing).
    void wait_on_line(std::size_t bytes) {
        const int fd = ::open(hand_.slave_path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        const auto end = std::chrono::steady_clock::now() + 5s;
        int n = 0;
        while (::ioctl(fd, FIONREAD, &n) == 0 && static_cast<std::size_t>(n) < bytes &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        ::close(fd);
        ASSERT_GE(static_cast<std::size_t>(n), bytes);
    }
    // Waits until the hand has written `answers` TPDO answers and the last one
    // waits on the line, unread.
    void wait_answers(std::uint64_t answers) {
        ASSERT_TRUE(hand_.wait_for([&](const simhand::Counters& c) { return c.tpdo_answers >= answers; }, 5s));
        wait_on_line(TPDO_ANSWER_SIZE);
    }
    static constexpr std::size_t TPDO_ANSWER_SIZE = 96;
    // One exchange after setting joint 0 to `value`: its own answer arrives.
    void exchange_expecting(std::int32_t value) {
        hand_.set_position(0, value);
        const std::size_t before = r_.frames.size();
        ASSERT_EQ(port_->start_transfer(&tx_, &rx_), Driver::TRANSFER_OK);
        ASSERT_TRUE(run_until([&] { return r_.frames.size() == before + 1; })) << "no answer for " << value;
        EXPECT_EQ(joint0(r_.frames.back()), value) << "an earlier exchange's answer was read";
    }

    simhand::Sim_Hand hand_;
    boost::asio::io_context io_;
    std::unique_ptr<Serial_Port> port_;
    std::array<std::uint8_t, 2048> rx_buf_{};
    Serial_Port::RX_Config rx_;
    Serial_Port::TX_Config tx_;
    Serial_Port::TX_Config rpdo_tx_;
    Results r_;
};

}  // namespace

TEST_F(StaleInputTest, AnswerAfterItsTimeoutIsNotTakenByTheNextExchanges) {
    open();
    hand_.set_position(0, 1);
    simhand::Fault_Plan late{simhand::Fault::DELAY, simhand::ANSWER_TPDO, 1};
    late.delay = 80ms;
    hand_.set_fault(late);
    rx_.timeout_us = 20000;
    ASSERT_EQ(port_->start_transfer(&tx_, &rx_), Driver::TRANSFER_OK);
    ASSERT_TRUE(run_until([&] { return r_.timeouts == 1; }));
    wait_answers(1);  // the late answer now waits on the line
    rx_.timeout_us = 2000000;

    for (std::int32_t v = 2; v <= 6; ++v) exchange_expecting(v);
    run_for(30ms);
    EXPECT_EQ(r_.frames.size(), 5u);
    EXPECT_EQ(r_.errors, 0);
    EXPECT_EQ(r_.timeouts, 1);
}

TEST_F(StaleInputTest, AnswerOfAStoppedExchangeIsNotTakenByTheNextOnes) {
    open();
    // As a PDO step does with an exchange still running: stop it, start anew.
    for (std::int32_t v = 1; v <= 4; ++v) {
        hand_.set_position(0, 100 + v);
        ASSERT_EQ(port_->start_transfer(&tx_, &rx_), Driver::TRANSFER_OK);
        port_->stop_transfer();
        wait_answers(static_cast<std::uint64_t>(2 * v - 1));
        exchange_expecting(v);
    }
    EXPECT_EQ(r_.frames.size(), 4u);
    EXPECT_EQ(r_.timeouts, 0);
}

TEST_F(StaleInputTest, BytesOnTheLineBeforeOpeningAreNotRead) {
    // A frame left from an earlier user of the port, sitting in the line.
    const Bytes old = simhand::build_frame(0xA0, 0x00, 0x11, Bytes(86, 0x77), 0, true);
    const auto before = hand_.counters().bytes_out;
    hand_.inject_bytes(old);
    ASSERT_TRUE(hand_.wait_for([&](const simhand::Counters& c) { return c.bytes_out >= before + old.size(); }, 5s));
    wait_on_line(old.size());
    open();

    // Listening only: nothing is there.
    const Serial_Port::TX_Config nothing{};
    rx_.timeout_us = 100000;
    ASSERT_EQ(port_->start_transfer(&nothing, &rx_), Driver::TRANSFER_OK);
    ASSERT_TRUE(run_until([&] { return r_.timeouts == 1; }));
    EXPECT_TRUE(r_.frames.empty());
    EXPECT_EQ(port_->diagnostic().get_copy().rx_bytes, 0u);

    rx_.timeout_us = 2000000;
    exchange_expecting(42);
}

TEST_F(StaleInputTest, RunningReceiveJobKeepsItsInput) {
    open();
    ASSERT_EQ(port_->start_transfer(nullptr, &rx_), Driver::TRANSFER_OK);  // a receive job alone
    const Bytes frame = simhand::build_frame(0xA0, 0x00, 0x11, Bytes(86, 0x33), 0, true);
    const auto before = hand_.counters().bytes_out;
    hand_.inject_bytes(frame);
    ASSERT_TRUE(hand_.wait_for([&](const simhand::Counters& c) { return c.bytes_out >= before + frame.size(); }, 5s));
    wait_on_line(frame.size());  // not read yet: the I/O context has not run

    // A write while that job runs, its own receive job refused as busy: the
    // running job's input stays.
    EXPECT_EQ(port_->start_transfer(&rpdo_tx_, &rx_), Driver::TRANSFER_RX_FAILED);
    ASSERT_TRUE(run_until([&] { return !r_.frames.empty() && !port_->tx_busy(); }));
    EXPECT_EQ(r_.frames[0], frame);
    EXPECT_TRUE(hand_.wait_for([](const simhand::Counters& c) { return c.rpdo_frames >= 1; }, 5s));

    // A write without a receive job beside a running one drops nothing either.
    ASSERT_EQ(port_->start_transfer(nullptr, &rx_), Driver::TRANSFER_OK);
    const auto before2 = hand_.counters().bytes_out;
    hand_.inject_bytes(frame);
    ASSERT_TRUE(hand_.wait_for([&](const simhand::Counters& c) { return c.bytes_out >= before2 + frame.size(); }, 5s));
    wait_on_line(frame.size());
    EXPECT_EQ(port_->start_transfer(&rpdo_tx_, nullptr), Driver::TRANSFER_OK);
    ASSERT_TRUE(run_until([&] { return r_.frames.size() == 2 && !port_->tx_busy(); }));
    EXPECT_EQ(r_.frames[1], frame);

    exchange_expecting(8);
}
