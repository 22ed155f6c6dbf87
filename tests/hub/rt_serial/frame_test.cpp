/*
 * Checks the byte layout of hub and hand frames at both levels: the payload descriptor (protocol,
 * flags, optional extension and time stamp, data, zero padding) and the raw frame around it (sync,
 * ids, length and quota, CRC). Sending goes inside out: the payload is packed at byte 6, its
 * padded length plus 8 becomes the frame length, and the frame is packed last so the CRC covers
 * finished bytes. Receiving runs the other way, with the raw frame's payload pointer and size
 * handed to the descriptor. The tests share two id filters that accept hand to hub traffic.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <numeric>
#include <vector>

#include "hub_frames.h"
#include "rt_serial/datalink.h"
#include "rt_serial/payload.h"

using namespace Kelohub_Core::RT_Serial;
using Datalink::ID_Filter;
using Datalink::Raw_Frame;
using Payload::Payload_Descriptor;

namespace {

const ID_Filter from_hand{Datalink::HAND_ID};
const ID_Filter to_hub{Datalink::HUB_ID};

// Builds a whole frame the way the hub's senders do: payload at byte 6, then the frame.
std::vector<std::uint8_t> build(std::uint8_t protocol, std::uint8_t flags, const std::vector<std::uint8_t>& data,
                                std::uint16_t quota, bool crc, std::uint8_t src = Datalink::HAND_ID,
                                std::uint8_t dst = Datalink::HUB_ID, std::uint64_t timestamp = 0,
                                std::array<std::uint8_t, 2> ext = {0, 0}) {
    // The braces fill the header by position, and their order differs from this function's
    // parameters: ids come first, and quota and CRC stand before the flags. Source and destination
    // are both plain bytes, so swapping them would still compile.
    return rt_serial_test::pack_frame({src, dst, protocol, quota, crc, flags, timestamp, ext}, data);
}

}  // namespace

TEST(Frame, TpdoRequestWorkedExample) {
    const auto frame =
        build(Payload::PROTOCOL_PDO, 0x00, {0x00, 0x01}, 0x100, true, Datalink::HUB_ID, Datalink::HAND_ID);
    // Quota 0x100 splits into 0x01 in the low two bits of byte 4 and 0x00 in byte 5; the upper six
    // bits of byte 4 are 0, meaning one 16-byte block. Protocol, flags and two data bytes make 4,
    // so four zeros pad the payload to 8. The CRC closes the frame, high byte first.
    const std::vector<std::uint8_t> expected = {0xAA, 0x55, 0x00, 0xA0, 0x01, 0x00, 0x11, 0x00,
                                                0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x39, 0x63};
    EXPECT_EQ(frame, expected);
}

TEST(Frame, CrcIsModbusCheckValue) {
    const char* check = "123456789";
    // The count of 9 leaves out the string's terminating zero.
    EXPECT_EQ(Datalink::crc16(reinterpret_cast<const std::uint8_t*>(check), 9), 0x4B37);
}

TEST(Frame, PaddingRuleOverTheWholeRange) {
    std::vector<std::uint8_t> data(1016, 0x5A);
    std::vector<std::uint8_t> out(1100, 0xEE);
    // T counts the two fixed header bytes plus the data, so the loop covers each payload total
    // from 2 up to the maximum.
    for (std::size_t n = 0; n + 2 <= Payload::MAX_PAYLOAD; ++n) {
        const std::size_t t = n + 2;
        Payload_Descriptor p;
        p.protocol = Payload::PROTOCOL_NRT;
        p.data = data.data();
        p.data_len = n;
        // Refilled each round so that zeros left by the previous pack can't pass for padding, and
        // so that the byte just past the end still shows an overrun.
        std::fill(out.begin(), out.end(), 0xEE);
        std::size_t len = 0;
        ASSERT_EQ(p.pack(out.data(), &len), Payload::PACK_OK) << t;
        ASSERT_EQ(len, Payload::padded_length(t));
        // The 8 stands for the six frame bytes before the payload and the two CRC bytes after it;
        // the whole frame must be a multiple of 16. For T = 9, 17 rounds up to 32, which leaves a
        // payload of 24.
        ASSERT_EQ((len + 8) % 16, 0u) << t;
        ASSERT_GE(len, t);
        ASSERT_LT(len - t, 16u) << t;
        ASSERT_GE(len + 8, 16u);
        for (std::size_t i = t; i < len; ++i) ASSERT_EQ(out[i], 0) << t;
        ASSERT_EQ(out[len], 0xEE) << "wrote past the padded length, T = " << t;
    }
    struct {
        std::size_t t, p;
    } examples[] = {{4, 8}, {8, 8}, {9, 24}, {88, 88}, {1016, 1016}};
    for (auto e : examples) EXPECT_EQ(Payload::padded_length(e.t), e.p) << e.t;
}

TEST(Frame, LargestPayloadFillsA1024ByteFrameAndOneMoreByteFails) {
    std::vector<std::uint8_t> data(1015, 1);
    std::vector<std::uint8_t> out(1100, 0);
    Payload_Descriptor p;
    p.protocol = Payload::PROTOCOL_NRT;
    p.data = data.data();
    p.data_len = 1014;
    std::size_t len = 0;
    ASSERT_EQ(p.pack(out.data(), &len), Payload::PACK_OK);
    EXPECT_EQ(len, 1016u);
    Raw_Frame f;
    f.payload = out.data();
    f.length = static_cast<std::uint16_t>(len + 8);
    std::vector<std::uint8_t> frame(1024);
    EXPECT_EQ(f.pack(frame.data(), true), Datalink::PACK_OK);
    // The length field holds the number of 16-byte blocks minus one: 1024 / 16 - 1 = 63, the
    // largest value six bits can carry.
    EXPECT_EQ(frame[4] >> 2, 63);

    p.data_len = 1015;
    EXPECT_EQ(p.pack(out.data(), &len), Payload::PACK_TOO_LONG);
    EXPECT_EQ(len, 2u);  // the header bytes written so far
    p.flags = 0xE0;      // extension and an 8-byte time stamp: 12 header bytes
    // 12 + 1005 = 1017, one byte over the limit of 1016, although this data alone would fit behind
    // a two-byte header.
    p.data_len = 1005;
    EXPECT_EQ(p.pack(out.data(), &len), Payload::PACK_TOO_LONG);
    EXPECT_EQ(len, 12u);
}

TEST(Frame, PackRefusesBadLengthsAndNullPayload) {
    std::vector<std::uint8_t> payload(1100, 0), out(1100, 0xEE);
    Raw_Frame f;
    f.payload = payload.data();
    // 1040 is a multiple of 16 but exceeds 1024, 0 and 8 are too short for one block, and the
    // others are not multiples of 16.
    for (std::uint16_t bad : {0, 8, 1040, 17, 1025, 15}) {
        f.length = bad;
        EXPECT_EQ(f.pack(out.data(), true), Datalink::PACK_BAD_LENGTH) << bad;
        EXPECT_EQ(out[0], 0xEE) << "wrote for length " << bad;
    }
    f.payload = nullptr;
    // Both the pointer and the length are bad here, and the answer names the pointer, so that
    // check comes before the length check.
    f.length = 17;
    EXPECT_EQ(f.pack(out.data(), true), Datalink::PACK_NO_PAYLOAD);
    f.length = 16;
    EXPECT_EQ(f.pack(out.data(), true), Datalink::PACK_NO_PAYLOAD);
}

TEST(Frame, ReplyQuotaKeepsTenBitsAndCrcOffWritesZeros) {
    std::vector<std::uint8_t> payload(8, 0x77), out(16, 0);
    Raw_Frame f;
    f.payload = payload.data();
    f.length = 16;
    // 0x500 has bits 10 and 8 set. Masked to ten bits it becomes 0x100, hence 0x01 in byte 4.
    // Unmasked, bit 10 would spill into the block count and make this 16-byte frame claim 32.
    f.reply_quota = 0x500;
    ASSERT_EQ(f.pack(out.data(), false), Datalink::PACK_OK);
    EXPECT_EQ(out[4], 0x01);
    EXPECT_EQ(out[5], 0x00);
    EXPECT_EQ(out[14], 0x00);
    EXPECT_EQ(out[15], 0x00);
    // The same engine serves again: the remainder restarts on every pack.
    ASSERT_EQ(f.pack(out.data(), true), Datalink::PACK_OK);
    const auto first = std::make_pair(out[14], out[15]);
    ASSERT_EQ(f.pack(out.data(), true), Datalink::PACK_OK);
    EXPECT_EQ(std::make_pair(out[14], out[15]), first);
    // The CRC runs over everything before it, sync bytes included: 14 of the 16 bytes.
    EXPECT_EQ((out[14] << 8 | out[15]), Datalink::crc16(out.data(), 14));
}

TEST(Frame, SizeParser) {
    // Five bytes are enough to size a frame, since the block count sits in byte 4.
    std::uint8_t h[5] = {0xAA, 0x55, 0xA0, 0x00, 0x00};
    EXPECT_EQ(Control::rx_size_parser(nullptr, h), 16u);
    h[4] = 0xFF;
    EXPECT_EQ(Control::rx_size_parser(nullptr, h), 1024u);
    h[4] = 0x01;
    EXPECT_EQ(Control::rx_size_parser(nullptr, h), 16u);
    // 0x14 >> 2 is 5, so the frame has 6 blocks, or 96 bytes. The low two bits belong to the quota
    // and must not affect the size, as the 0x01 case above shows.
    h[4] = 0x14;
    EXPECT_EQ(Control::rx_size_parser(nullptr, h), 96u);
}

TEST(Frame, HeaderSizeByFlags) {
    // Two bytes are fixed. Bit 7 adds a two-byte extension, and bits 6 and 5 pick the time stamp
    // size: 0, 4, 4 or 8 bytes.
    EXPECT_EQ(Payload::header_size(0x00), 2u);
    EXPECT_EQ(Payload::header_size(0x80), 4u);
    EXPECT_EQ(Payload::header_size(0x20), 6u);
    EXPECT_EQ(Payload::header_size(0x40), 6u);
    EXPECT_EQ(Payload::header_size(0x60), 10u);
    EXPECT_EQ(Payload::header_size(0xE0), 12u);
}

TEST(Frame, RoundTripsThroughBothReaders) {
    struct Case {
        std::uint8_t protocol, flags;
        std::size_t data_len;
        std::uint16_t quota;
        bool crc;
    } cases[] = {
        {0x11, 0x00, 0, 0, true},   {0x11, 0x00, 82, 0, true},     {0x21, 0x00, 1014, 256, true},
        {0x21, 0x20, 10, 5, false}, {0x11, 0x40, 86, 0x3FF, true}, {0x53, 0x60, 100, 1, true},
        {0xA1, 0x80, 3, 0, true},   {0x21, 0xE0, 1004, 0, true},   {0x11, 0xC0, 7, 12, false},
    };
    const std::uint64_t ts = 0x1122334455667788ULL;
    for (const auto& c : cases) {
        std::vector<std::uint8_t> data(c.data_len);
        // Counting from 1 makes the first data byte differ from zero padding; long runs wrap round
        // at 256.
        std::iota(data.begin(), data.end(), 1);
        const auto frame =
            build(c.protocol, c.flags, data, c.quota, c.crc, Datalink::HAND_ID, Datalink::HUB_ID, ts, {0xE1, 0xE2});
        Raw_Frame f;
        ASSERT_EQ(f.unpack(frame.data(), frame.size(), c.crc, from_hand, to_hub), Datalink::Unpack_Result::OK);
        EXPECT_EQ(f.length, frame.size());
        EXPECT_EQ(f.reply_quota, c.quota);
        EXPECT_EQ(f.source_id, Datalink::HAND_ID);
        Payload_Descriptor p;
        ASSERT_EQ(p.unpack(f.payload, f.payload_size()), Payload::Unpack_Result::OK);
        EXPECT_EQ(p.protocol, c.protocol);
        EXPECT_EQ(p.flags, c.flags);
        const std::size_t tsize = Payload::Timestamp_Size_Table[(c.flags >> 5) & 3];
        // A four-byte time stamp carries just the low half, 0x55667788, and without one the reader
        // reports 0.
        const std::uint64_t expected_ts = tsize == 8 ? ts : tsize == 4 ? (ts & 0xFFFFFFFFu) : 0;
        EXPECT_EQ(p.timestamp, expected_ts);
        if (c.flags & 0x80) {
            EXPECT_EQ(p.ext, (std::array<std::uint8_t, 2>{0xE1, 0xE2}));
        }
        // The frame does not record where data ends and padding begins, so the reader returns
        // both. The first case sends no data and gets back 16 - 8 - 2 = 6 zero bytes.
        EXPECT_EQ(p.data_len, frame.size() - 8 - Payload::header_size(c.flags));
        ASSERT_GE(p.data_len, c.data_len);
        // An empty vector may return a null pointer, which memcmp must not be given even for zero
        // bytes.
        if (c.data_len != 0) {
            EXPECT_EQ(std::memcmp(p.data, data.data(), c.data_len), 0);
        }
        for (std::size_t i = c.data_len; i < p.data_len; ++i) EXPECT_EQ(p.data[i], 0);
    }
}

TEST(Frame, DataBuiltInPlaceIsNotCopied) {
    std::vector<std::uint8_t> out(64, 0);
    // Six frame bytes and two payload header bytes come first, so this is the very place where
    // pack puts the data. The header must land in front of it and the padding behind it.
    const std::uint8_t* at = out.data() + 6 + 2;
    out[8] = 0x70;
    out[9] = 0x20;
    Payload_Descriptor p;
    p.protocol = Payload::PROTOCOL_NRT;
    p.data = at;
    p.data_len = 2;
    std::size_t len = 0;
    ASSERT_EQ(p.pack(out.data() + 6, &len), Payload::PACK_OK);
    Raw_Frame f;
    f.payload = out.data() + 6;
    f.length = static_cast<std::uint16_t>(len + 8);
    ASSERT_EQ(f.pack(out.data(), true), Datalink::PACK_OK);
    EXPECT_EQ(out[6], 0x21);
    EXPECT_EQ(out[8], 0x70);
    EXPECT_EQ(out[9], 0x20);
}

TEST(Frame, ChecksRunInOrderAndNameTheFirstFault) {
    const auto good = build(0x21, 0, {0x61, 1, 2, 3, 4, 5}, 0, true);
    struct Case {
        const char* what;
        std::size_t index;  // byte changed (or SIZE_MAX for none)
        std::uint8_t value;
        std::size_t len;
        Datalink::Unpack_Result expected;
    } cases[] = {
        {"length 8", SIZE_MAX, 0, 8, Datalink::Unpack_Result::LENGTH_ERROR},
        {"length 17", SIZE_MAX, 0, 17, Datalink::Unpack_Result::LENGTH_ERROR},
        {"sync 1", 0, 0xAB, 16, Datalink::Unpack_Result::HEADER_ERROR},
        {"sync 2", 1, 0x54, 16, Datalink::Unpack_Result::HEADER_ERROR},
        {"source", 2, 0x00, 16, Datalink::Unpack_Result::SOURCE_ID_ERROR},
        {"destination", 3, 0xA0, 16, Datalink::Unpack_Result::DESTINATION_ID_ERROR},
        {"length word", 4, 0x04, 16, Datalink::Unpack_Result::LENGTH_ERROR},
        {"crc", 15, 0x00, 16, Datalink::Unpack_Result::CRC_ERROR},
        {"data", 9, 0x99, 16, Datalink::Unpack_Result::CRC_ERROR},
        {"quota bits only", 5, 0x3F, 16, Datalink::Unpack_Result::CRC_ERROR},
    };
    for (const auto& c : cases) {
        // The buffer is larger than the 16-byte frame so that the length 17 case stays inside it.
        std::vector<std::uint8_t> f(32, 0);
        std::copy(good.begin(), good.end(), f.begin());
        if (c.index != SIZE_MAX) f[c.index] = c.value;
        Raw_Frame r;
        // The CRC is not recomputed after a byte is changed, so the header cases carry a stale CRC
        // as well. Getting the header error back shows that those checks run before the CRC check.
        EXPECT_EQ(r.unpack(f.data(), c.len, true, from_hand, to_hub), c.expected) << c.what;
    }
    // A length word that claims less than the frame holds (here 16 or 32
    // bytes of a 48-byte frame), with a CRC that is good over the whole
    // frame, is refused as firmly as one that claims more.
    const auto longer = build(0x21, 0, std::vector<std::uint8_t>(30, 0x5A), 0, true);
    ASSERT_EQ(longer.size(), 48u);
    for (const std::uint8_t claimed_blocks : {1, 2}) {
        auto f = longer;
        // Only the block count changes, and the quota bits are kept. The CRC is then recomputed,
        // which leaves the wrong length as the sole reason to refuse.
        f[4] = static_cast<std::uint8_t>(((claimed_blocks - 1) << 2) | (f[4] & 0x03));
        const auto sum = Datalink::crc16(f.data(), f.size() - 2);
        f[f.size() - 2] = static_cast<std::uint8_t>(sum >> 8);
        f[f.size() - 1] = static_cast<std::uint8_t>(sum);
        Raw_Frame r;
        EXPECT_EQ(r.unpack(f.data(), f.size(), true, from_hand, to_hub), Datalink::Unpack_Result::LENGTH_ERROR)
            << "claims " << 16 * claimed_blocks << " bytes";
    }
    // Without the CRC check (the hand's own USB ports) a wrong CRC passes.
    auto bad_crc = good;
    // Flipping all bits guarantees a different byte, whatever the CRC was.
    bad_crc[15] ^= 0xFF;
    Raw_Frame r;
    EXPECT_EQ(r.unpack(bad_crc.data(), bad_crc.size(), false, from_hand, to_hub), Datalink::Unpack_Result::OK);
    // A refusing filter lists the ids it refuses.
    const ID_Filter refuse_hand({Datalink::HAND_ID}, false);
    EXPECT_EQ(r.unpack(good.data(), good.size(), true, refuse_hand, to_hub), Datalink::Unpack_Result::SOURCE_ID_ERROR);
    EXPECT_TRUE(refuse_hand.is_available(0x01));
}

// A payload whose flags announce more header than its area holds must not
// wrap into a huge data length.
TEST(Frame, PayloadHeaderLongerThanTheFrameIsRefused) {
    // These flags need 12 and 10 header bytes, but a 16-byte frame has room for 8. The frame is
    // put together by hand because packing would have chosen a larger one. It passes the frame
    // checks, so the refusal has to come from the payload reader.
    for (std::uint8_t flags : {0xE0, 0x60}) {
        std::vector<std::uint8_t> f(16, 0);
        f[0] = 0xAA;
        f[1] = 0x55;
        f[2] = 0xA0;
        f[6] = 0x11;
        f[7] = flags;
        const auto sum = Datalink::crc16(f.data(), 14);
        f[14] = static_cast<std::uint8_t>(sum >> 8);
        f[15] = static_cast<std::uint8_t>(sum);
        Raw_Frame r;
        ASSERT_EQ(r.unpack(f.data(), f.size(), true, from_hand, to_hub), Datalink::Unpack_Result::OK);
        Payload_Descriptor p;
        EXPECT_EQ(p.unpack(r.payload, r.payload_size()), Payload::Unpack_Result::TOO_SHORT) << int(flags);
    }
    // Header exactly the area: no data.
    std::uint8_t area[8] = {0x11, 0xA0, 1, 2, 3, 4, 5, 6};  // extension + 4-byte time stamp
    Payload_Descriptor p;
    ASSERT_EQ(p.unpack(area, 8), Payload::Unpack_Result::OK);
    EXPECT_EQ(p.data_len, 0u);
    // The extension takes the bytes 1 and 2, and the time stamp follows with its low byte first:
    // 3, 4, 5, 6 reads as 0x06050403.
    EXPECT_EQ(p.timestamp, 0x06050403u);
    EXPECT_EQ(p.unpack(area, 1), Payload::Unpack_Result::TOO_SHORT);
}

TEST(Frame, ProtocolSet) {
    // The counter is an int because an eight-bit one would wrap to 0 before reaching 256 and never
    // end the loop.
    for (int code = 0; code < 256; ++code) {
        const bool expected = code == 0x11 || code == 0x21 || code == 0x53 || code == 0xA1;
        EXPECT_EQ(Payload::protocol_bitmap.contains(static_cast<std::uint8_t>(code)), expected) << code;
    }
    std::uint8_t area[8] = {0x40, 0x00};
    Payload_Descriptor p;
    EXPECT_EQ(p.unpack(area, 8), Payload::Unpack_Result::UNKNOWN_PROTOCOL);
    // The code is stored even though it is refused, so a caller can still tell which protocol
    // arrived.
    EXPECT_EQ(p.protocol, 0x40);
}
