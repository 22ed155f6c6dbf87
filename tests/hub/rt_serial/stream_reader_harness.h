// The streaming reader with the serial port's part played by hand, for the
// reader's tests and its fuzzer: frames that pass the hub's checks are
// taken (with their stream position), the others refused; an idle line gives
// up the frame under way, and so does a request written while it is. The
// reader's clock is the harness's own: bytes come at now(), and advance()
// moves it on, giving up a frame whose bound has passed as the port's timer
// does.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "rt_serial/datalink.h"
#include "rt_serial/session_rx.h"
#include "rt_serial/stream_reader.h"

namespace rt_serial_test {

class Reader_Harness {
public:
    using Bytes = std::vector<std::uint8_t>;
    using Stream_Reader = Kelohub_Core::RT_Serial::Driver::Stream_Reader;

    struct Found {
        std::uint64_t position;
        Bytes bytes;
        bool operator==(const Found& o) const { return position == o.position && bytes == o.bytes; }
    };

    using Time = Stream_Reader::Time;

    // The bound of a 4 Mbaud line, as the session sets it: 2.5 us a byte
    // with the hand's pauses, plus 5 ms.
    static constexpr float US_PER_BYTE = 3.0661764f;
    static constexpr std::uint64_t PAUSE_US = 5000;

    // `crc`: the frames' CRC is checked (off on the hand's USB links). The
    // reader asks the hub's test of a frame's start, as the session sets it.
    explicit Reader_Harness(bool crc = true) : crc_(crc) {
        reader.attach(buf_.data(), buf_.size());
        Stream_Reader::Format format{SYNC.data(), 2, 5, Kelohub_Core::RT_Serial::Control::rx_size_parser, nullptr};
        format.bound_us_per_byte = US_PER_BYTE;
        format.bound_pause_us = PAUSE_US;
        format.frame_test = can_pass;
        if (!crc) {
            format.unchecked = true;
            format.trailer_len = 2;
        }
        reader.set_format(format);
    }

    // The hub's frame checks, as the session gives them to the port.
    static bool passes(const std::uint8_t* buf, std::uint64_t len, bool crc = true) {
        namespace dl = Kelohub_Core::RT_Serial::Datalink;
        Kelohub_Core::RT_Serial::Control::Session::Diagnostic_Raw counters;
        return Kelohub_Core::RT_Serial::Control::check_frame(buf, len, crc, {dl::HAND_ID}, {dl::HUB_ID}, counters);
    }
    static bool can_pass(void*, const std::uint8_t* bytes, std::uint64_t held, std::uint64_t length) {
        namespace dl = Kelohub_Core::RT_Serial::Datalink;
        return Kelohub_Core::RT_Serial::Control::can_pass(bytes, held, length, {dl::HAND_ID}, {dl::HUB_ID});
    }

    Time now() const { return now_; }
    // The clock moves on by `us`: a frame under way whose bound passes on
    // the way is given up at its deadline, and what follows it is searched.
    void advance(std::uint64_t us) {
        const Time to = now_ + std::chrono::microseconds(us);
        for (;;) {
            const Time deadline = reader.deadline();
            if (deadline > to) break;
            now_ = std::max(now_, deadline);
            ++given_up;
            reader.give_up();
            search();
        }
        now_ = to;
    }

    // Bytes [from, to) of `bytes` in pieces of `piece`; false when the reader
    // had no room left for them (it must always have some).
    bool feed(const Bytes& bytes, std::size_t from, std::size_t to, std::size_t piece) {
        while (from < to) {
            const auto room = static_cast<std::size_t>(reader.room());
            if (room == 0) return false;
            const std::size_t n = std::min({piece, to - from, room});
            std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                      bytes.begin() + static_cast<std::ptrdiff_t>(from + n), reader.tail());
            reader.append(reader.tail(), n, now_);
            fed_ += n;
            from += n;
            if (!search()) return false;
        }
        return true;
    }
    bool feed(const Bytes& bytes, std::size_t piece = 1) { return feed(bytes, 0, bytes.size(), piece); }

    // The line goes quiet for long: every frame under way is given up in
    // turn (the clock stays).
    void idle() {
        while (reader.started()) {
            ++given_up;
            reader.give_up();
            search();
        }
    }

    // A request goes out with `waiting` bytes still unread in the driver
    // (the next ones fed): its answer begins after them.
    bool request(std::uint64_t waiting = 0) {
        reader.cut(reader.received() + waiting);
        return search();
    }

    std::vector<Bytes> frame_bytes() const {
        std::vector<Bytes> out;
        for (const Found& f : found) out.push_back(f.bytes);
        return out;
    }

    Stream_Reader reader;
    std::vector<Found> found;
    int refused = 0;
    int given_up = 0;

private:
    static constexpr std::array<std::uint8_t, 2> SYNC = {0xAA, 0x55};

    // False when a frame reaches past what was fed.
    bool search() {
        for (;;) {
            switch (reader.next()) {
                case Stream_Reader::Found::NOTHING: return true;
                case Stream_Reader::Found::GIVEN_UP: ++given_up; continue;
                case Stream_Reader::Found::FRAME:
                    if (reader.position() + reader.length() > fed_) return false;
                    if (passes(reader.frame(), reader.length(), crc_)) {
                        found.push_back({reader.position(), Bytes(reader.frame(), reader.frame() + reader.length())});
                        reader.take();
                        continue;
                    }
                    break;
                case Stream_Reader::Found::TOO_SHORT:
                case Stream_Reader::Found::TOO_LONG: break;
            }
            ++refused;
            reader.reject();
        }
    }

    bool crc_;
    std::array<std::uint8_t, 2048> buf_{};
    std::uint64_t fed_ = 0;
    Time now_{};
};

}  // namespace rt_serial_test
