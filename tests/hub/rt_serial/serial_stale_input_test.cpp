// Input left on the line by an earlier exchange (an answer that came after
// its receive job had timed out or been stopped) or by an earlier user of the
// port is never read as the answer of a later exchange.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "serial_port_fixture.h"

using namespace std::chrono_literals;
using namespace Kelohub_Core::RT_Serial;
using namespace serial_test;

namespace {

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

class StaleInputTest : public Port_Fixture {
protected:
    void SetUp() override {
        Port_Fixture::SetUp();
        rx_.timeout_us = 2000000;
        tx_.data = tpdo_request.data();
        tx_.size = static_cast<std::uint16_t>(tpdo_request.size());
        rpdo_tx_.data = rpdo_frame.data();
        rpdo_tx_.size = static_cast<std::uint16_t>(rpdo_frame.size());
    }
    // Waits until the hand has written `answers` TPDO answers and the last one
    // has wholly arrived since the port's received-byte count was `mark`:
    // what the job that asked for it has not read of it waits on the line.
    void wait_answers(std::uint64_t answers, std::uint64_t mark) {
        ASSERT_TRUE(hand_.wait_for([&](const simhand::Counters& c) { return c.tpdo_answers >= answers; }, 5s));
        wait_arrived(TPDO_ANSWER_SIZE, mark);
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

    Serial_Port::TX_Config tx_;
    Serial_Port::TX_Config rpdo_tx_;
};

}  // namespace

TEST_F(StaleInputTest, AnswerAfterItsTimeoutIsNotTakenByTheNextExchanges) {
    open();
    hand_.set_position(0, 1);
    simhand::Fault_Plan late{simhand::Fault::DELAY, simhand::ANSWER_TPDO, 1};
    late.delay = 400ms;  // well past the 20 ms time-out, also on a loaded machine
    hand_.set_fault(late);
    rx_.timeout_us = 20000;
    const auto mark = rx_mark();
    ASSERT_EQ(port_->start_transfer(&tx_, &rx_), Driver::TRANSFER_OK);
    ASSERT_TRUE(run_until([&] { return r_.timeouts == 1; }));
    wait_answers(1, mark);  // the late answer now waits on the line
    rx_.timeout_us = 2000000;

    for (std::int32_t v = 2; v <= 6; ++v) exchange_expecting(v);
    EXPECT_TRUE(settle());
    EXPECT_EQ(r_.frames.size(), 5u);
    EXPECT_TRUE(r_.errors.empty());
    EXPECT_EQ(r_.timeouts, 1);
}

TEST_F(StaleInputTest, AnswerOfAStoppedExchangeIsNotTakenByTheNextOnes) {
    open();
    // As a PDO step does with an exchange still running: stop it, start anew.
    for (std::int32_t v = 1; v <= 4; ++v) {
        hand_.set_position(0, 100 + v);
        const auto mark = rx_mark();
        ASSERT_EQ(port_->start_transfer(&tx_, &rx_), Driver::TRANSFER_OK);
        // The start may already have read the first bytes of a quick answer.
        port_->stop_transfer();
        wait_answers(static_cast<std::uint64_t>(2 * v - 1), mark);
        exchange_expecting(v);
    }
    EXPECT_EQ(r_.frames.size(), 4u);
    EXPECT_EQ(r_.timeouts, 0);
}

TEST_F(StaleInputTest, BytesOnTheLineBeforeOpeningAreNotRead) {
    // A frame left from an earlier user of the port, sitting in the line.
    const Bytes old = simhand::build_frame(0xA0, 0x00, 0x11, Bytes(86, 0x77), 0, true);
    from_hand(old);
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
    from_hand(frame);  // not read yet: the I/O context has not run

    // A write while that job runs, its own receive job refused as busy: the
    // running job's input stays.
    EXPECT_EQ(port_->start_transfer(&rpdo_tx_, &rx_), Driver::TRANSFER_RX_FAILED);
    ASSERT_TRUE(run_until([&] { return !r_.frames.empty() && !port_->tx_busy(); }));
    EXPECT_EQ(r_.frames[0], frame);
    EXPECT_TRUE(hand_.wait_for([](const simhand::Counters& c) { return c.rpdo_frames >= 1; }, 5s));

    // A write without a receive job beside a running one drops nothing either.
    ASSERT_EQ(port_->start_transfer(nullptr, &rx_), Driver::TRANSFER_OK);
    from_hand(frame);
    EXPECT_EQ(port_->start_transfer(&rpdo_tx_, nullptr), Driver::TRANSFER_OK);
    ASSERT_TRUE(run_until([&] { return r_.frames.size() == 2 && !port_->tx_busy(); }));
    EXPECT_EQ(r_.frames[1], frame);

    exchange_expecting(8);
}

// The thread that runs the port may be kept from running past a receive job's
// deadline while the answer arrives: when it runs again, the time-out and the
// reads of the waiting bytes are due together. A whole answer already there is
// delivered; a partial one is waited for once more for the job's time-out.
TEST_F(StaleInputTest, AnswerWaitingWhenTheTimeOutIsLookedAtIsStillRead) {
    const Bytes frame = simhand::build_frame(0xA0, 0x00, 0x11, Bytes(86, 0x44), 0, true);
    struct Case {
        const char* name;
        std::size_t bytes_sent;
        bool delivered;
    };
    const Case cases[] = {
        {"whole answer waiting", frame.size(), true},
        {"first half waiting, the rest never comes", frame.size() / 2, false},
    };
    open();
    const Serial_Port::TX_Config nothing{};  // a receive job alone
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        r_ = Results{};
        rx_.timeout_us = 20000;
        ASSERT_EQ(port_->start_transfer(&nothing, &rx_), Driver::TRANSFER_OK);
        const auto deadline = std::chrono::steady_clock::now() + 20ms;
        from_hand(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(c.bytes_sent)));
        // Not run until the deadline has passed (the I/O context has not run).
        while (std::chrono::steady_clock::now() <= deadline) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(run_until([&] { return !r_.frames.empty() || r_.timeouts != 0; }));
        EXPECT_TRUE(settle());
        if (c.delivered) {
            ASSERT_EQ(r_.frames.size(), 1u);
            EXPECT_EQ(r_.frames[0], frame);
            EXPECT_EQ(r_.timeouts, 0);
        } else {
            EXPECT_TRUE(r_.frames.empty());
            EXPECT_EQ(r_.timeouts, 1);
        }
        EXPECT_FALSE(port_->rx_busy());
    }
    rx_.timeout_us = 2000000;
    exchange_expecting(9);
}
