// Test support of the serial port driver's tests: the hub's frames packed
// with the hub's own writers, the recording callbacks, and a fixture with the
// simulated hand on a pseudo-terminal, a port on its far end and an I/O
// context that the test runs itself (everything runs on the test's thread).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "hub_frames.h"
#include "rt_serial/datalink.h"
#include "rt_serial/payload.h"
#include "rt_serial/serial_port.h"
#include "simhand/sim_hand.h"

namespace serial_test {

namespace rt = Kelohub_Core::RT_Serial;
using Bytes = std::vector<std::uint8_t>;
using Serial_Port = rt::Driver::Serial_Port;
using namespace std::chrono_literals;

// A frame from the hub to the hand: payload and frame packed with the hub's writers.
inline Bytes hub_frame(std::uint8_t protocol, const Bytes& data, std::uint16_t quota, bool crc = true) {
    return rt_serial_test::pack_frame({rt::Datalink::HUB_ID, rt::Datalink::HAND_ID, protocol, quota, crc}, data);
}

// The TPDO request frame, asking for one 96-byte answer.
inline const Bytes tpdo_request = hub_frame(rt::Payload::PROTOCOL_PDO, {0x00, 0x01}, 0x100);

// What the port's callbacks reported.
struct Results {
    std::vector<Bytes> frames;
    std::vector<std::uint64_t> errors;  // length argument of error_cb
    int timeouts = 0;
    int tx_done = 0;
};

inline void on_frame(Serial_Port*, const std::uint8_t* buf, std::uint64_t len, void* arg) {
    static_cast<Results*>(arg)->frames.emplace_back(buf, buf + len);
}
inline void on_error(Serial_Port*, const std::uint8_t*, std::uint64_t len, void* arg) {
    static_cast<Results*>(arg)->errors.push_back(len);
}
inline void on_timeout(Serial_Port*, void* arg) { ++static_cast<Results*>(arg)->timeouts; }
inline void on_tx(Serial_Port*, void* arg) { ++static_cast<Results*>(arg)->tx_done; }

class Port_Fixture : public ::testing::Test {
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
        rx_.size_parser = rt::Control::rx_size_parser;
        rx_.timeout_us = 2000000;  // answers come at once; a loaded machine may delay them
        rx_.arg = &r_;
    }
    void TearDown() override {
        port_.reset();
        hand_.stop();
    }
    void open() { port_ = std::make_unique<Serial_Port>(io_, hand_.slave_path(), 115200); }

    Serial_Port::TX_Config tx(const Bytes& b) {
        Serial_Port::TX_Config t;
        t.data = b.data();
        t.size = static_cast<std::uint16_t>(b.size());
        t.cplt_cb = on_tx;
        t.arg = &r_;
        return t;
    }

    // Runs the I/O context until `done` holds (false after `limit`).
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
    // Runs every completion and timer the port still has, until none is left:
    // whatever an ended job could still do has happened. False when work is
    // still pending after `limit` (a job still running).
    bool settle(std::chrono::milliseconds limit = 5000ms) {
        io_.restart();
        io_.run_for(limit);
        return io_.stopped();
    }
    // Runs the I/O context until `d` has passed on its own timer: the port's
    // timers that fall due before it have run by then (timers run in the
    // order of their deadlines).
    void run_past(std::chrono::microseconds d) {
        boost::asio::steady_timer marker(io_, d);
        bool passed = false;
        marker.async_wait([&](const boost::system::error_code&) { passed = true; });
        while (!passed) {
            io_.restart();
            io_.run_one();
        }
    }

    // Waits until the hand's last `bytes` bytes have all arrived at the hub's
    // end: waiting on the line (looked at through a second handle of the
    // terminal, which reads nothing) or, with `ended_jobs_read`, read by jobs
    // that have ended since the port's received-byte count was `rx_mark`
    // (their completions are run first; they start nothing).
    void wait_arrived(std::size_t bytes, std::uint64_t rx_mark, bool ended_jobs_read = true) {
        const int fd = ::open(hand_.slave_path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        const auto end = std::chrono::steady_clock::now() + 10s;
        std::size_t seen = 0;
        for (;;) {
            std::uint64_t taken = 0;
            if (ended_jobs_read && port_) {
                io_.restart();
                io_.poll();
                taken = port_->diagnostic().get_copy().rx_bytes - rx_mark;
            }
            int waiting = 0;
            if (::ioctl(fd, FIONREAD, &waiting) != 0) break;
            seen = static_cast<std::size_t>(waiting) + taken;
            if (seen >= bytes || std::chrono::steady_clock::now() > end) break;
            std::this_thread::sleep_for(1ms);
        }
        ::close(fd);
        ASSERT_GE(seen, bytes);
    }
    std::uint64_t rx_mark() const { return port_ ? port_->diagnostic().get_copy().rx_bytes : 0; }

    // Bytes from the hand, written straight to the line; returns once they
    // wait there, unread.
    void from_hand(const Bytes& b) {
        const auto before = hand_.counters().bytes_out;
        hand_.inject_bytes(b);
        ASSERT_TRUE(hand_.wait_for([&](const simhand::Counters& c) { return c.bytes_out >= before + b.size(); }, 5s));
        wait_arrived(b.size(), rx_mark(), false);
    }

    simhand::Sim_Hand hand_;
    boost::asio::io_context io_;
    std::unique_ptr<Serial_Port> port_;
    std::array<std::uint8_t, 2048> rx_buf_{};
    Serial_Port::RX_Config rx_;
    Results r_;
};

}  // namespace serial_test
