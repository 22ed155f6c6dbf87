// The simulated hand's answer filter: what it returns for an answer is what
// goes on the line in its place, piece by piece.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "simhand/sim_hand.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Pieces = std::vector<simhand::Line_Piece>;

// The bytes of VALUE go out lowest first, so answer() below spells them 9F 23 BE 8A. The index
// goes out high byte first.
constexpr std::uint16_t INDEX = 0x3000;
constexpr std::uint32_t VALUE = 0x8ABE239F;

// The tag fills the last byte and comes back in the answer, so the two answers of a test differ
// and cannot be taken for each other.
Bytes read_request(std::uint8_t tag) { return {0x70, INDEX >> 8, INDEX & 0xFF, 1, 0, tag}; }
Bytes frame_of(const Bytes& data) {
    return simhand::build_frame(simhand::HUB_ID, simhand::HAND_ID, simhand::PROTOCOL_NRT, data, 0x100, true);
}
// The hand's answer frame to read_request(tag).
Bytes answer(std::uint8_t tag) {
    return simhand::build_frame(simhand::HAND_ID, simhand::HUB_ID, simhand::PROTOCOL_NRT,
                                {0x79, INDEX >> 8, INDEX & 0xFF, 1, 0, tag, 0x9F, 0x23, 0xBE, 0x8A}, 0, true);
}

struct Filter_Case {
    const char* name;
    // What the filter makes of the first answer (the second goes out as built).
    std::function<Pieces(Bytes)> first;
    // What the line then carries before the second answer.
    std::function<Bytes(const Bytes& first)> expected;
    // Counts answers, not pieces: an answer sent twice still counts once, and a withheld one does
    // not count.
    std::uint64_t answers_counted;  // of the two
};

const Filter_Case kCases[] = {
    {"altered",
     [](Bytes f) {
         // The data starts after an 8-byte header, so byte 14 is data byte 6, the lowest byte of
         // the value: 0x9F becomes 0x9E. The rest of the frame stays as built.
         f[14] ^= 0x01;
         return Pieces{{0us, f}};
     },
     [](Bytes f) {
         f[14] ^= 0x01;
         return f;
     },
     2},
    {"withheld", [](Bytes) { return Pieces{}; }, [](const Bytes&) { return Bytes{}; }, 1},
    {"twice",
     [](Bytes f) {
         return Pieces{{0us, f}, {0us, f}};
     },
     [](const Bytes& f) {
         Bytes b = f;
         b.insert(b.end(), f.begin(), f.end());
         return b;
     },
     2},
    {"noise, then the answer after a pause",
     [](Bytes f) {
         return Pieces{{0us, {0xAA, 0x55, 0x13}}, {3ms, f}};
     },
     [](const Bytes& f) {
         Bytes b{0xAA, 0x55, 0x13};
         b.insert(b.end(), f.begin(), f.end());
         return b;
     },
     2},
};

void PrintTo(const Filter_Case& c, std::ostream* os) { *os << c.name; }

class SimHandFilter : public ::testing::TestWithParam<Filter_Case> {};

TEST_P(SimHandFilter, WritesWhatTheFilterMakesOfAnAnswer) {
    const Filter_Case& c = GetParam();
    // Atomic, so the count holds even if the hand calls the filter on a thread of its own.
    std::atomic<int> seen{0};
    simhand::Config config;
    // The filter holds references to `seen` and `c`. Both are declared before the hand, so they
    // outlive it.
    config.answer_filter = [&](unsigned kind, Bytes frame) {
        EXPECT_EQ(kind, simhand::ANSWER_NRT);
        return seen++ == 0 ? c.first(std::move(frame)) : Pieces{{0us, std::move(frame)}};
    };
    simhand::Sim_Hand hand(config);
    hand.install(simhand::Entry{INDEX, 1, simhand::Data_Type::UINT32, VALUE});
    hand.start();
    const int fd = ::open(hand.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // In raw mode the terminal passes bytes through unchanged. Otherwise the noise byte 0x13 would
    // be taken as flow control and would not reach the reader.
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd, TCSANOW, &tio);

    Bytes want = c.expected(answer(1));
    const Bytes second = answer(2);
    want.insert(want.end(), second.begin(), second.end());
    for (const std::uint8_t tag : {1, 2}) {
        const Bytes f = frame_of(read_request(tag));
        ASSERT_EQ(::write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
        // One frame at a time, as the hub exchanges them.
        ASSERT_TRUE(hand.wait_for([&](const simhand::Counters& n) { return n.nrt_frames == tag; }, 5000ms));
    }
    Bytes got;
    const auto until = std::chrono::steady_clock::now() + 5s;
    // The loop ends at the wanted length or after five seconds. A short or withheld answer
    // therefore ends in a failed comparison, not a hang.
    while (got.size() < want.size() && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        // The short poll lets the deadline be checked again about every 50 ms while the line is
        // quiet.
        if (::poll(&p, 1, 50) <= 0) continue;
        std::uint8_t buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) got.insert(got.end(), buf, buf + n);
    }
    ::close(fd);
    EXPECT_EQ(got, want);
    // Waited for, since the counter may change only after the bytes have been read.
    EXPECT_TRUE(hand.wait_for([&](const simhand::Counters& n) { return n.nrt_answers == c.answers_counted; }, 5000ms));
}

INSTANTIATE_TEST_SUITE_P(Cases, SimHandFilter, ::testing::ValuesIn(kCases), [](const auto& param_info) {
    std::string name;
    // Test names may hold only letters, digits and underscores, so spaces and commas are dropped:
    // "noise, then ..." becomes "noisethen...".
    for (const char* p = param_info.param.name; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
    return name;
});

}  // namespace
