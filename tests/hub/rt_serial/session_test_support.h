// Helpers of the session tests: a bare pseudo-terminal that records every
// frame the hub writes (with its arrival time) and answers nothing unless
// told to, and small builders of frames and SDO messages.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hub_frames.h"
#include "rt_serial/datalink.h"
#include "rt_serial/payload.h"

namespace session_test {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

struct Tapped_Frame {
    Clock::time_point at;
    Bytes bytes;
    std::uint16_t quota() const { return static_cast<std::uint16_t>(((bytes[4] << 8) | bytes[5]) & 0x3FF); }
    std::uint8_t protocol() const { return bytes[6]; }
};

// The far end of a pty, reading frames the hub sends.
class Frame_Tap {
public:
    Frame_Tap() {
        char name[256] = {};
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        termios t{};
        ::tcgetattr(slave_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave_, TCSANOW, &t);
        path_ = name;
        if (::pipe(wake_) != 0) throw std::runtime_error("pipe failed");
        thread_ = std::thread([this] { run(); });
    }
    ~Frame_Tap() {
        stop_.store(true);
        const char c = 0;
        (void)!::write(wake_[1], &c, 1);
        thread_.join();
        ::close(wake_[0]);
        ::close(wake_[1]);
        ::close(master_);
        ::close(slave_);
    }
    Frame_Tap(const Frame_Tap&) = delete;
    Frame_Tap& operator=(const Frame_Tap&) = delete;

    const std::string& path() const { return path_; }

    // Called on the tap's thread for every frame; may return bytes to write
    // back. Returns once no answer of the one before is being made: what it
    // used may then go.
    void on_frame(std::function<Bytes(const Tapped_Frame&)> f) {
        std::lock_guard<std::mutex> lock(answer_mutex_);
        answer_ = std::move(f);
    }
    void write_bytes(const Bytes& b) {
        std::size_t done = 0;
        while (done < b.size()) {
            const ssize_t n = ::write(master_, b.data() + done, b.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    }

    std::vector<Tapped_Frame> frames() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.clear();
    }
    bool wait_frames(std::size_t n, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
    }
    bool wait(const std::function<bool(const std::vector<Tapped_Frame>&)>& done,
              std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return done(frames_); });
    }

private:
    void run() {
        Bytes in;
        std::uint8_t buf[4096];
        while (!stop_.load()) {
            pollfd p[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(p, 2, 100) <= 0) continue;
            if (p[1].revents) break;
            if (!(p[0].revents & POLLIN)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) continue;
            const auto now = Clock::now();
            in.insert(in.end(), buf, buf + n);
            for (;;) {
                std::size_t start = 0;
                while (start + 1 < in.size() && !(in[start] == 0xAA && in[start + 1] == 0x55)) ++start;
                in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(start));
                if (in.size() < 6) break;
                const std::size_t len = ((in[4] >> 2) + 1u) * 16u;
                if (in.size() < len) break;
                Tapped_Frame f{now, Bytes(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(len))};
                in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(len));
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    frames_.push_back(f);
                }
                cv_.notify_all();
                Bytes reply;
                {
                    std::lock_guard<std::mutex> lock(answer_mutex_);
                    if (answer_) reply = answer_(f);
                }
                if (!reply.empty()) write_bytes(reply);
            }
        }
    }

    int master_ = -1, slave_ = -1;
    int wake_[2] = {-1, -1};
    std::string path_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<Tapped_Frame> frames_;
    std::mutex answer_mutex_;  // held while an answer is made
    std::function<Bytes(const Tapped_Frame&)> answer_;
    std::thread thread_;
};

// Answers the tap's frames with `f` while it lives. Declared after what `f`
// uses, it ends the answers before that goes, also when a test ends early.
class Tap_Answers {
public:
    Tap_Answers(Frame_Tap& tap, std::function<Bytes(const Tapped_Frame&)> f) : tap_(tap) {
        tap_.on_frame(std::move(f));
    }
    ~Tap_Answers() { tap_.on_frame(nullptr); }
    Tap_Answers(const Tap_Answers&) = delete;
    Tap_Answers& operator=(const Tap_Answers&) = delete;

private:
    Frame_Tap& tap_;
};

// A frame of the link format with `data` as the payload data (no time stamp).
inline Bytes make_frame(std::uint8_t source, std::uint8_t destination, std::uint8_t protocol, const Bytes& data,
                        std::uint16_t quota = 0, bool crc = true) {
    return rt_serial_test::pack_frame({source, destination, protocol, quota, crc}, data);
}

// An SDO read request (two extension bytes) of an entry, with the link id in byte 4.
inline Bytes sdo_read(std::uint16_t index, std::uint8_t subindex, std::uint8_t link_id) {
    return {0x70, static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index & 0xFF), subindex, link_id,
            0x00};
}

}  // namespace session_test
