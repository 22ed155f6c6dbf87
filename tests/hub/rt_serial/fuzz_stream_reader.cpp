// The streaming reader over random bytes and valid frames interleaved, fed
// in random-sized pieces, the line falling idle after some of the noise and
// requests going out between some of the pieces of the stream: every valid frame that begins one frame's length or more
// after the last noise byte is found whole at its own position, and the outcome does not depend on how the bytes were
// cut into pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "hub_frames.h"
#include "rt_serial/datalink.h"
#include "rt_serial/payload.h"
#include "stream_reader_harness.h"

namespace {

namespace rt = Kelohub_Core::RT_Serial;
using Bytes = std::vector<std::uint8_t>;

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool empty() const { return at >= size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
};

using Found_Frame = rt_serial_test::Reader_Harness::Found;

// A frame of the hand's that holds no sync byte but its first: no false
// frame can begin inside it.
Bytes valid_frame(Input& in) {
    const std::size_t n = 1 + in.byte() % 120;
    Bytes data(n);
    for (auto& b : data) {
        b = in.byte();
        if (b == 0xAA) b = 0xAB;
    }
    const std::uint8_t protocol = in.byte() & 1 ? rt::Payload::PROTOCOL_NRT : rt::Payload::PROTOCOL_PDO;
    for (;;) {
        Bytes f = rt_serial_test::pack_frame({rt::Datalink::HAND_ID, rt::Datalink::HUB_ID, protocol}, data);
        if (std::find(f.begin() + 1, f.end(), 0xAA) == f.end()) return f;
        data.back() = static_cast<std::uint8_t>(data.back() == 0xA9 ? 0xAB : data.back() + 1);  // another CRC
    }
}

struct Segment {
    std::size_t end;  // offset in the stream after the segment
    bool idle_after;
    bool request_after;  // a request goes out once the segment has come
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    Bytes stream;
    std::vector<Segment> segments;
    std::vector<Found_Frame> valid;
    std::size_t last_noise_end = 0;
    bool any_noise = false;
    while (!in.empty() && stream.size() < 16384) {
        const std::uint8_t c = in.byte();
        if (c & 1) {
            const Bytes f = valid_frame(in);
            valid.push_back({stream.size(), f});
            stream.insert(stream.end(), f.begin(), f.end());
            segments.push_back({stream.size(), false, (c & 0x80) != 0});
        } else {
            const std::size_t n = 1 + (c >> 1) % 40;
            for (std::size_t i = 0; i < n; ++i) stream.push_back(in.byte());
            last_noise_end = stream.size();
            any_noise = true;
            segments.push_back({stream.size(), (c & 0x80) != 0, (c & 0x40) != 0});
        }
    }

    // Pieces of random sizes from one generator seeded by the input, and
    // byte by byte: the same frames must come out.
    std::uint32_t seed = static_cast<std::uint32_t>(size * 2654435761u);
    for (std::size_t i = 0; i < size && i < 16; ++i) seed = seed * 31 + data[i];
    rt_serial_test::Reader_Harness pieces;
    rt_serial_test::Reader_Harness bytes;
    std::size_t from = 0;
    for (const Segment& s : segments) {
        for (std::size_t at = from; at < s.end;) {
            seed = seed * 1103515245u + 12345u;
            const std::size_t piece = 1 + (seed >> 16) % 97;
            const std::size_t to = std::min(s.end, at + piece);
            // A frame that is not whole always leaves room for its rest.
            if (!pieces.feed(stream, at, to, piece)) std::abort();
            at = to;
        }
        if (!bytes.feed(stream, from, s.end, 1)) std::abort();
        if (s.idle_after) {
            pieces.idle();
            bytes.idle();
        }
        if (s.request_after && !(pieces.request() && bytes.request())) std::abort();
        from = s.end;
    }
    if (!(pieces.found == bytes.found)) std::abort();
    if (pieces.reader.received() != stream.size()) std::abort();

    // Every valid frame placed one frame's length or more after the last
    // noise byte is found, in order.
    const std::size_t safe_from = any_noise ? last_noise_end + rt::Datalink::MAX_FRAME : 0;
    std::size_t k = 0;
    for (const Found_Frame& v : valid) {
        if (v.position < safe_from) continue;
        while (k < pieces.found.size() && pieces.found[k].position < v.position) ++k;
        if (k == pieces.found.size() || !(pieces.found[k] == v)) std::abort();
    }
    return 0;
}
