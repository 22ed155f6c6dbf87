// The streaming reader over random bytes and valid frames interleaved, fed
// in random-sized pieces, the line falling idle after some of the noise and
// requests going out between some of the pieces of the stream; on a link
// whose frames carry a CRC and on one whose frames carry none (the hand's USB
// link), where some frames are also damaged and followed at once by the next
// one: cut short, bytes dropped, or noise put in. Damage that the bytes
// cannot tell (the frame as the reader would see it, made up with the next
// one's first bytes, passes the hub's checks: noise that only pushes padding
// zeros out, say) is not made; the frame is given whole instead. The noise
// never holds the header of a frame of the hand's, so what the reader
// delivers can only begin where a frame was given:
//  - every frame delivered is one of the frames given whole, byte for byte
//    at its own position: none is made of the bytes of two;
//  - every frame that begins one frame's length or more after the last noise
//    byte or cut is delivered;
//  - the outcome does not depend on how the bytes were cut into pieces.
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

// A byte of a frame's data: any but the first sync byte.
std::uint8_t data_byte(Input& in) {
    const std::uint8_t b = in.byte();
    return b == 0xAA ? 0xAB : b;
}

// A frame of the hand's that holds no sync byte but its first: no false
// frame can begin inside it. NRT data are answer messages (what the hub's
// payload check asks of a frame without CRC), PDO data anything.
Bytes valid_frame(Input& in, bool crc) {
    const bool nrt = in.byte() & 1;
    Bytes data;
    if (nrt) {
        // Answer commands without extension bytes and their lengths.
        static constexpr std::uint8_t CODES[][2] = {{0x21, 4}, {0x23, 8}, {0x33, 8}, {0x35, 5},
                                                    {0x37, 6}, {0x39, 8}, {0x3D, 12}};
        const std::size_t messages = 1 + in.byte() % 8;
        for (std::size_t m = 0; m < messages; ++m) {
            const auto& code = CODES[in.byte() % (sizeof CODES / sizeof CODES[0])];
            data.push_back(code[0]);
            for (std::size_t i = 1; i < code[1]; ++i) data.push_back(data_byte(in));
        }
    } else {
        data.resize(1 + in.byte() % 120);
        for (auto& b : data) b = data_byte(in);
    }
    const std::uint8_t protocol = nrt ? rt::Payload::PROTOCOL_NRT : rt::Payload::PROTOCOL_PDO;
    for (;;) {
        Bytes f = rt_serial_test::pack_frame({rt::Datalink::HAND_ID, rt::Datalink::HUB_ID, protocol, 0, crc}, data);
        if (std::find(f.begin() + 1, f.end(), 0xAA) == f.end()) return f;
        // Another CRC: the last data byte moves on (never to the sync byte).
        data.back() = static_cast<std::uint8_t>(data.back() == 0xA9 ? 0xAB : data.back() + 1);
    }
}

// Noise to put into a frame: any bytes, but they begin no header of the
// hand's, also with the frame's own bytes after it (AA 55 A0 00 are a
// frame's first four).
Bytes noise_bytes(Input& in, std::size_t n) {
    Bytes noise(n);
    for (std::size_t i = 0; i < n; ++i) {
        noise[i] = in.byte();
        if (noise[i] == 0xAA && (i + 3 >= n || (noise[i + 1] == 0x55 && noise[i + 2] == rt::Datalink::HAND_ID)))
            noise[i] = 0xAB;
    }
    return noise;
}

// The frame damaged as the input says: cut short, one to three bytes
// dropped, or noise put in after its first byte.
Bytes damaged(Input& in, const Bytes& f) {
    Bytes d = f;
    switch (in.byte() % 3) {
        case 0: d.resize(1 + in.byte() % (f.size() - 1)); break;
        case 1:
            for (std::size_t k = 1 + in.byte() % 3; k != 0 && d.size() > 1; --k)
                d.erase(d.begin() + static_cast<std::ptrdiff_t>(in.byte() % d.size()));
            break;
        default: {
            const std::size_t at = 1 + in.byte() % (f.size() - 1);
            const Bytes noise = noise_bytes(in, 1 + in.byte() % 16);
            d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), noise.begin(), noise.end());
        }
    }
    return d;
}

// Whether the damage can be told: the frame the reader would take at the
// damaged frame's start, made up of its bytes and then the next one's, does
// not pass the hub's checks (or holds the next frame whole, which then
// stands for it).
bool tellable(const Bytes& d, const Bytes& next) {
    Bytes joined = d;
    joined.insert(joined.end(), next.begin(), next.end());
    if (joined.size() < 5 || joined[0] != 0xAA || joined[1] != 0x55) return true;  // no frame begins there
    const std::size_t length = rt::Control::rx_size_parser(nullptr, joined.data());
    if (length >= joined.size()) return true;
    joined.resize(length);
    return !rt_serial_test::Reader_Harness::passes(joined.data(), joined.size(), false);
}

struct Segment {
    std::size_t end;  // offset in the stream after the segment
    bool idle_after;
    bool request_after;  // a request goes out once the segment has come
};

struct Stream {
    Bytes bytes;
    std::vector<bool> noise;  // per byte
    std::vector<Segment> segments;
    std::vector<Found_Frame> whole;  // the frames given whole
    std::size_t last_unsafe_end = 0;
    bool any_unsafe = false;
};

Stream make_stream(const std::uint8_t* data, std::size_t size, bool crc) {
    Input in{data, size};
    Stream s;
    while (!in.empty() && s.bytes.size() < 16384) {
        const std::uint8_t c = in.byte();
        if (c & 1) {
            Bytes f = valid_frame(in, crc);
            // Without a CRC, some frames are damaged on the line and followed
            // at once by a whole one (a hand that stopped mid-frame, a byte
            // lost, noise).
            const bool damage = !crc && (c & 0x20) != 0;
            Bytes next;
            if (damage) {
                Bytes d = damaged(in, f);
                next = valid_frame(in, crc);
                if (tellable(d, next))
                    f = std::move(d);
                else
                    s.whole.push_back({s.bytes.size(), f});
            } else {
                s.whole.push_back({s.bytes.size(), f});
            }
            s.bytes.insert(s.bytes.end(), f.begin(), f.end());
            // Noise put in is the frame's bytes all the same: no later pass
            // changes them.
            s.noise.insert(s.noise.end(), f.size(), false);
            if (damage) {
                s.last_unsafe_end = s.bytes.size();
                s.any_unsafe = true;
                s.whole.push_back({s.bytes.size(), next});
                s.bytes.insert(s.bytes.end(), next.begin(), next.end());
                s.noise.insert(s.noise.end(), next.size(), false);
            }
            s.segments.push_back({s.bytes.size(), false, (c & 0x80) != 0});
        } else {
            const std::size_t n = 1 + (c >> 1) % 40;
            for (std::size_t i = 0; i < n; ++i) s.bytes.push_back(in.byte());
            s.noise.insert(s.noise.end(), n, true);
            s.last_unsafe_end = s.bytes.size();
            s.any_unsafe = true;
            s.segments.push_back({s.bytes.size(), (c & 0x80) != 0, (c & 0x40) != 0});
        }
    }
    // No frame header of the hand's (AA 55 A0 00) but where a frame was
    // given: a sync byte of noise that would begin one is changed.
    for (std::size_t p = 0; p + 3 < s.bytes.size(); ++p)
        if (s.noise[p] && s.bytes[p] == 0xAA && s.bytes[p + 1] == 0x55 && s.bytes[p + 2] == rt::Datalink::HAND_ID &&
            s.bytes[p + 3] == rt::Datalink::HUB_ID)
            s.bytes[p] = 0xAB;
    return s;
}

void run(const std::uint8_t* data, std::size_t size, bool crc) {
    const Stream s = make_stream(data, size, crc);

    // Pieces of random sizes from one generator seeded by the input, and
    // byte by byte: the same frames must come out.
    std::uint32_t seed = static_cast<std::uint32_t>(size * 2654435761u);
    for (std::size_t i = 0; i < size && i < 16; ++i) seed = seed * 31 + data[i];
    rt_serial_test::Reader_Harness pieces(crc);
    rt_serial_test::Reader_Harness bytes(crc);
    std::size_t from = 0;
    for (const Segment& seg : s.segments) {
        for (std::size_t at = from; at < seg.end;) {
            seed = seed * 1103515245u + 12345u;
            const std::size_t piece = 1 + (seed >> 16) % 97;
            const std::size_t to = std::min(seg.end, at + piece);
            // A frame that is not whole always leaves room for its rest.
            if (!pieces.feed(s.bytes, at, to, piece)) std::abort();
            at = to;
        }
        if (!bytes.feed(s.bytes, from, seg.end, 1)) std::abort();
        if (seg.idle_after) {
            pieces.idle();
            bytes.idle();
        }
        if (seg.request_after && !(pieces.request() && bytes.request())) std::abort();
        from = seg.end;
    }
    if (!(pieces.found == bytes.found)) std::abort();
    if (pieces.reader.received() != s.bytes.size()) std::abort();

    // Nothing made up: every frame delivered is a frame given, where it was
    // given (the frames given lie in stream order).
    std::size_t k = 0;
    for (const Found_Frame& f : pieces.found) {
        while (k < s.whole.size() && s.whole[k].position < f.position) ++k;
        if (k == s.whole.size() || !(f == s.whole[k])) std::abort();
    }
    // Nothing lost: every frame given one frame's length or more after the
    // last noise byte or cut is delivered, in order.
    const std::size_t safe_from = s.any_unsafe ? s.last_unsafe_end + rt::Datalink::MAX_FRAME : 0;
    k = 0;
    for (const Found_Frame& v : s.whole) {
        if (v.position < safe_from) continue;
        while (k < pieces.found.size() && pieces.found[k].position < v.position) ++k;
        if (k == pieces.found.size() || !(pieces.found[k] == v)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    run(data, size, true);
    run(data, size, false);
    return 0;
}
