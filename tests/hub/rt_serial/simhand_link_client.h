// A small client of the simulated hand's pty for the hand's own tests: it
// speaks the link with the hand's frame builder (not the hub's code), one
// exchange at a time, and reads, writes and polls single entries.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "simhand/sim_hand.h"

namespace simhand_test {

using namespace std::chrono_literals;

// One SDO answer: the value of a read, or the error word of a refusal.
struct Sdo_Answer {
    // A refusal leaves `value` at 0 and a success leaves `error` at 0, so look at `ok` before
    // either of them.
    bool ok = false;
    std::uint64_t value = 0;
    std::uint16_t error = 0;
};

// Owns the descriptor and blocks in each exchange. Answers are not matched to requests by tag: the
// next frame that comes in counts as the answer, so only one request frame may be under way.
class Link_Client {
public:
    explicit Link_Client(const std::string& path, bool crc = true) : crc_(crc) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("cannot open " + path);
        termios tio{};
        ::tcgetattr(fd_, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(fd_, TCSANOW, &tio);
    }
    ~Link_Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    Link_Client(const Link_Client&) = delete;
    Link_Client& operator=(const Link_Client&) = delete;

    // Sends a frame and returns the answer frame, or nothing within `limit`.
    std::optional<std::vector<std::uint8_t>> exchange(const std::vector<std::uint8_t>& frame,
                                                      std::chrono::milliseconds limit = 2s) {
        ::tcflush(fd_, TCIFLUSH);
        // Input left over from an earlier exchange has just been dropped, so a late answer is not
        // taken for this one. A partial write counts as no answer.
        if (::write(fd_, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return std::nullopt;
        std::vector<std::uint8_t> head(8);
        if (!read_exact(head.data(), head.size(), limit)) return std::nullopt;
        // The top six bits of the big-endian word at bytes 4 and 5 hold the number of 16-byte
        // blocks less one. A word of 0x0800 gives 2, so three blocks or 48 bytes. The result lies
        // between 16 and 1024, so `length - 8` cannot wrap around.
        const std::size_t length = ((((head[4] << 8) | head[5]) >> 10) + 1) * 16u;
        head.resize(length);
        // The rest of the frame gets the full limit again, so an exchange can take up to about
        // twice `limit`.
        if (!read_exact(head.data() + 8, length - 8, limit)) return std::nullopt;
        return head;
    }

    // The answers to a list of SDO requests sent in one NRT frame.
    std::vector<std::vector<std::uint8_t>> sdo(const std::vector<std::uint8_t>& requests,
                                               std::uint16_t reply_quota = 0x100) {
        const auto answer = exchange(simhand::build_frame(simhand::HUB_ID, simhand::HAND_ID, simhand::PROTOCOL_NRT,
                                                          requests, reply_quota, crc_));
        std::vector<std::vector<std::uint8_t>> out;
        if (!answer) return out;
        const std::uint8_t* d = answer->data() + 8;
        // Leaves out the 8 header bytes and the 2 bytes at the end. A 48-byte frame has 38 data
        // bytes: three 10-byte answers take 30, and the 8 left are padding.
        const std::size_t n = answer->size() - 10;
        for (std::size_t k = 0; k < n;) {
            const std::size_t len = answer_length(d[k]);
            // A byte that starts no known answer ends the list, and so does an answer that would
            // run past the data. Without the zero check the loop would not advance.
            if (len == 0 || k + len > n) break;
            out.emplace_back(d + k, d + k + len);
            k += len;
        }
        return out;
    }

    static std::vector<std::uint8_t> read_request(std::uint16_t index, std::uint8_t subindex) {
        return {0x70, static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index), subindex, 0, 0};
    }
    static std::vector<std::uint8_t> write_request(std::uint16_t index, std::uint8_t subindex, std::size_t size,
                                                   std::uint64_t value) {
        // The command depends on the size, so the caller must pass the entry's real width. The
        // value follows lowest byte first: 0x1234 in two bytes goes out as 34 12.
        const std::uint8_t command = size == 1 ? 0x60 : size == 2 ? 0x62 : 0x64;
        std::vector<std::uint8_t> r{
            command, static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index), subindex, 0, 0};
        for (std::size_t b = 0; b < size; ++b) r.push_back(static_cast<std::uint8_t>(value >> (8 * b)));
        return r;
    }

    std::optional<Sdo_Answer> read(std::uint16_t index, std::uint8_t subindex) {
        const auto answers = sdo(read_request(index, subindex));
        // Anything but exactly one answer gives nothing. A refusal is still an answer and comes
        // back with `ok` false.
        if (answers.size() != 1) return std::nullopt;
        return decode(answers[0]);
    }
    std::optional<Sdo_Answer> write(std::uint16_t index, std::uint8_t subindex, std::size_t size, std::uint64_t value) {
        const auto answers = sdo(write_request(index, subindex, size, value));
        if (answers.size() != 1) return std::nullopt;
        return decode(answers[0]);
    }

    // Reads the entry every 2 ms until `done` holds for its value (bounded).
    std::optional<std::uint64_t> read_until(std::uint16_t index, std::uint8_t subindex,
                                            const std::function<bool(std::uint64_t)>& done,
                                            std::chrono::milliseconds limit = 10s) {
        // Lost answers and refusals are simply tried again. The deadline is looked at only between
        // reads, so the last read can run past it.
        const auto end = std::chrono::steady_clock::now() + limit;
        std::optional<std::uint64_t> last;
        while (std::chrono::steady_clock::now() < end) {
            const auto a = read(index, subindex);
            if (a && a->ok) {
                last = a->value;
                if (done(a->value)) return last;
            }
            std::this_thread::sleep_for(2ms);
        }
        return std::nullopt;
    }

    std::optional<std::array<std::int32_t, 20>> tpdo() {
        const auto answer = exchange(
            simhand::build_frame(simhand::HUB_ID, simhand::HAND_ID, simhand::PROTOCOL_PDO, {0x00, 0x01}, 0x100, crc_));
        // 8 header bytes, 2 id bytes and 20 counts of 4 bytes make 90. A shorter frame is turned
        // down before the copies below read from it.
        if (!answer || answer->size() < 8 + 2 + 80) return std::nullopt;
        std::array<std::int32_t, 20> out{};
        for (std::size_t j = 0; j < out.size(); ++j) std::memcpy(&out[j], answer->data() + 10 + 4 * j, 4);
        return out;
    }

    // An RPDO frame (no answer): the id byte, the TPDO id byte, 20 counts, a time stamp.
    void rpdo(std::uint8_t id, const std::array<std::int32_t, 20>& counts) {
        // 2 id bytes, 80 bytes of counts and 4 of time stamp make 86. The second id byte and the
        // time stamp stay zero.
        std::vector<std::uint8_t> data(86, 0);
        data[0] = id;
        for (std::size_t j = 0; j < counts.size(); ++j) std::memcpy(data.data() + 2 + 4 * j, &counts[j], 4);
        const auto frame =
            simhand::build_frame(simhand::HUB_ID, simhand::HAND_ID, simhand::PROTOCOL_PDO, data, 0, crc_);
        // Returns without waiting for the hand. To know the packet has been handled, send a
        // request after it and wait for that answer.
        [[maybe_unused]] auto n = ::write(fd_, frame.data(), frame.size());
    }

    // Each length is a 6-byte head plus the payload: none for 0x61, four bytes for the refusals
    // 0x63 and 0x73, and one, two, four or eight for the values.
    static std::size_t answer_length(std::uint8_t command) {
        switch (command) {
            case 0x61: return 6;
            case 0x63:
            case 0x73:
            case 0x79: return 10;
            case 0x75: return 7;
            case 0x77: return 8;
            case 0x7D: return 14;
            default: return 0;
        }
    }
    static Sdo_Answer decode(const std::vector<std::uint8_t>& a) {
        Sdo_Answer out;
        if (a[0] == 0x63 || a[0] == 0x73) {
            // The error word is sent high byte first, unlike the values: E1 00 reads as 0xE100.
            out.error = static_cast<std::uint16_t>((a[8] << 8) | a[9]);
            return out;
        }
        out.ok = true;
        // The 6-byte answer to a write has no payload, so its value stays 0. Values are not
        // sign-extended: a 4-byte -1 gives 0xFFFFFFFF, which callers cast to a signed 32-bit type.
        for (std::size_t b = 6; b < a.size(); ++b) out.value |= static_cast<std::uint64_t>(a[b]) << (8 * (b - 6));
        return out;
    }

private:
    bool read_exact(std::uint8_t* out, std::size_t n, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::size_t got = 0;
        while (got < n) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            // The time left is cut to whole milliseconds, so the last fraction counts as expired
            // and does not turn into polls with a zero timeout.
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            // Asks for no more than is missing, so bytes after this frame stay in the terminal's
            // queue.
            const ssize_t r = ::read(fd_, out + got, n - got);
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }

    int fd_ = -1;
    bool crc_ = true;
};

}  // namespace simhand_test
