// The SDO and PDO codec, byte for byte: request encodings by data type, reply
// decoding into the object-dictionary cache, error-code reports and the TPDO
// feedback packet.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <limits>
#include <mutex>
#include <sstream>

#include "control/transport_formatter.h"
#include "driver/object_dictionary.h"
#include "driver/object_dictionary_adapter.h"
#include "driver/user_config.h"
#include "fake_hub.h"

using namespace hmi_test;

namespace {

// One report as the sink got it. The text is copied because the sink receives only a reference.
struct Report {
    LogLevel level;
    std::string text;
};

// Registers one entry per data type under index 0x2001. The case tables below name entries by
// subindex alone (3 is uint8, 5 is uint16, 8 is float), so changing a type here changes the bytes
// they must expect.
struct CodecTest : ::testing::Test {
    std::shared_ptr<ObjectDictionary> od = std::make_shared<ObjectDictionary>();
    // Guards `reports`: the sink and taken() both lock it, so a report made on another thread
    // cannot corrupt the vector while a test reads it.
    std::mutex m;
    std::vector<Report> reports;

    void SetUp() override {
        od->add_object(0x2001, 3, "F1J2 Test U8", "uint8");
        od->add_object(0x2001, 4, "F1J2 Test I8", "int8");
        od->add_object(0x2001, 5, "F1J2 Test U16", "uint16");
        od->add_object(0x2001, 6, "F1J2 Test U32", "uint32");
        od->add_object(0x2001, 7, "F1J2 Test I32", "int32");
        od->add_object(0x2001, 8, "F1J2 Test Float", "float");
        od->add_object(0x2001, 9, "F1J2 Test Bool", "bool");
        set_transport_report_sink([this](LogLevel level, const std::string& text) {
            std::lock_guard lock(m);
            reports.push_back({level, text});
        });
    }
    // The sink set in SetUp captures `this`. It has to be removed before the fixture is destroyed,
    // or a later report would write into a dead vector.
    void TearDown() override { set_transport_report_sink({}); }

    // Dereferences the lookup without a check, so `sub` must be one that SetUp added. An entry
    // that holds no cached value gives nullopt.
    std::optional<OdValue> value(int sub) { return od->get_object(0x2001, static_cast<std::uint8_t>(sub))->value; }
    // Hands over the reports and empties the list, so a call sees just what came in since the
    // previous one. Tests that decode many replies in a loop depend on this to tie a report to its
    // reply.
    std::vector<Report> taken() {
        std::lock_guard lock(m);
        auto out = reports;
        reports.clear();
        return out;
    }
};

TEST_F(CodecTest, ReadRequest) {
    // The index goes out high byte first (0x2001 as 20 01), then the subindex and two zero bytes.
    EXPECT_EQ(TransportFormatter::read_sdo_packet(0x2001, 3), "70 20 01 03 00 00");
    EXPECT_EQ(TransportFormatter::read_sdo_packet(0x52A4, 0x103), "70 52 a4 03 00 00");  // low 8 bits
    // An index past 16 bits is refused, whereas a subindex past 8 bits is cut to its low byte.
    EXPECT_THROW(TransportFormatter::read_sdo_packet(0x10000, 0), std::out_of_range);
}

TEST_F(CodecTest, WriteRequestsByDataType) {
    struct Case {
        int sub;
        SdoValue value;
        const char* expected;
    };
    // The command byte follows the entry's size: 60 for one byte, 62 for two, 64 for four. Numbers
    // go low byte first, unlike the index: 300 is 0x012C and goes out as 2c 01. A whole number for
    // a float entry is converted first, so 3 becomes 3.0f, 0x40400000, sent as 00 00 40 40. Raw
    // bytes keep the order they are given in.
    const Case cases[] = {
        {5, std::int64_t{300}, "62 20 01 05 00 00 2c 01"},
        {7, std::int64_t{-1}, "64 20 01 07 00 00 ff ff ff ff"},
        {8, 1.5, "64 20 01 08 00 00 00 00 c0 3f"},
        {8, std::int64_t{3}, "64 20 01 08 00 00 00 00 40 40"},
        {3, 2.9, "60 20 01 03 00 00 02"},               // cut toward zero
        {3, std::string("5"), "60 20 01 03 00 00 35"},  // text goes as its bytes
        {3, true, "60 20 01 03 00 00 01"},
        {4, std::int64_t{-1}, "60 20 01 04 00 00 ff"},
        {4, -2.7, "60 20 01 04 00 00 fe"},
        {6, SdoBytes{1, 2, 3, 4}, "64 20 01 06 00 00 01 02 03 04"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TransportFormatter::write_sdo_packet(0x2001, c.sub, c.value, od), c.expected) << c.expected;
    }
}

// Each type's ends and one step past them, whole and fractional: a value
// inside goes out as its bytes, one outside fails with the range error and
// is never wrapped into the entry's size (-129 must not go out as 0x7F).
TEST_F(CodecTest, EveryTypesEndsAndOnePastThem) {
    struct Case {
        int sub;
        SdoValue value;
        const char* expected;  // nullptr: std::out_of_range
    };
    // The smallest double above FLT_MAX. Converted to a single under the usual rounding it would
    // come back as FLT_MAX, so the range has to be checked on the double, before the conversion.
    const double above_float = std::nextafter(static_cast<double>(FLT_MAX), INFINITY);
    // For whole-number types the fraction is cut before the range is checked. That is why 255.9
    // fits uint8 as ff and -0.9 goes out as 00, while 256.0 fails; likewise -128.9 fits int8 as 80
    // and -129.0 does not.
    const Case cases[] = {
        // uint8 (sub 3)
        {3, std::int64_t{0}, "60 20 01 03 00 00 00"},
        {3, std::int64_t{255}, "60 20 01 03 00 00 ff"},
        {3, std::int64_t{-1}, nullptr},
        {3, std::int64_t{256}, nullptr},
        {3, 255.9, "60 20 01 03 00 00 ff"},
        {3, -0.9, "60 20 01 03 00 00 00"},
        {3, 256.0, nullptr},
        // int8 (sub 4)
        {4, std::int64_t{-128}, "60 20 01 04 00 00 80"},
        {4, std::int64_t{127}, "60 20 01 04 00 00 7f"},
        {4, std::int64_t{-129}, nullptr},
        {4, std::int64_t{128}, nullptr},
        {4, -128.9, "60 20 01 04 00 00 80"},
        {4, -129.0, nullptr},
        {4, 127.9, "60 20 01 04 00 00 7f"},
        {4, 128.0, nullptr},
        // uint16 (sub 5)
        {5, std::int64_t{0}, "62 20 01 05 00 00 00 00"},
        {5, std::int64_t{65535}, "62 20 01 05 00 00 ff ff"},
        {5, std::int64_t{-1}, nullptr},
        {5, std::int64_t{65536}, nullptr},
        {5, 65535.5, "62 20 01 05 00 00 ff ff"},
        {5, 65536.0, nullptr},
        // uint32 (sub 6)
        {6, std::int64_t{0}, "64 20 01 06 00 00 00 00 00 00"},
        {6, std::int64_t{4294967295LL}, "64 20 01 06 00 00 ff ff ff ff"},
        {6, std::int64_t{-1}, nullptr},
        {6, std::int64_t{4294967296LL}, nullptr},
        {6, 4294967296.0, nullptr},
        // int32 (sub 7)
        {7, std::int64_t{-2147483648LL}, "64 20 01 07 00 00 00 00 00 80"},
        {7, std::int64_t{2147483647LL}, "64 20 01 07 00 00 ff ff ff 7f"},
        {7, std::int64_t{-2147483649LL}, nullptr},
        {7, std::int64_t{2147483648LL}, nullptr},
        {7, -2147483648.7, "64 20 01 07 00 00 00 00 00 80"},
        {7, 2147483648.0, nullptr},
        // float (sub 8): the largest single goes out, anything beyond it fails
        {8, static_cast<double>(FLT_MAX), "64 20 01 08 00 00 ff ff 7f 7f"},
        {8, -static_cast<double>(FLT_MAX), "64 20 01 08 00 00 ff ff 7f ff"},
        {8, above_float, nullptr},
        {8, -above_float, nullptr},
        {8, 1e39, nullptr},
    };
    for (const auto& c : cases) {
        std::ostringstream what;
        // With 17 significant digits, neighbouring doubles print differently; at the default
        // precision FLT_MAX and above_float would look the same in a failure message.
        what << "subindex " << c.sub << ", value " << std::setprecision(17);
        if (const auto* d = std::get_if<double>(&c.value)) {
            what << *d;
        } else {
            // std::get throws for any other alternative, so the table may hold only doubles and
            // 64-bit integers.
            what << std::get<std::int64_t>(c.value);
        }
        if (c.expected) {
            EXPECT_EQ(TransportFormatter::write_sdo_packet(0x2001, c.sub, c.value, od), c.expected) << what.str();
        } else {
            EXPECT_THROW(TransportFormatter::write_sdo_packet(0x2001, c.sub, c.value, od), std::out_of_range)
                << what.str();
        }
    }
}

// A wrong type, a wrong length, an unknown entry and a null dictionary raise
// std::invalid_argument, which keeps them apart from the std::out_of_range of a value that does
// not fit. Neither class derives from the other, so a caller has to handle both.
TEST_F(CodecTest, WriteRequestErrors) {
    try {
        TransportFormatter::write_sdo_packet(0x2001, 9, true, od);
        // Reached only if nothing was thrown; without it the test would pass silently in that
        // case.
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid object type: bool");
    }
    try {
        // Raw bytes are neither padded nor cut: two bytes for a four-byte entry are an error.
        TransportFormatter::write_sdo_packet(0x2001, 6, SdoBytes{1, 2}, od);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Value length mismatch: expected 4 bytes for uint32, got 2 bytes");
    }
    EXPECT_THROW(TransportFormatter::write_sdo_packet(0x2001, 99, std::int64_t{1}, od), std::invalid_argument);
    EXPECT_THROW(TransportFormatter::write_sdo_packet(0x2001, 3, std::int64_t{1}, std::shared_ptr<ObjectDictionary>()),
                 std::invalid_argument);
}

// write_refusal returns its reason as text instead of throwing, and it is stricter than the
// encoder: 1.5 for a uint16 is refused here, while write_sdo_packet would cut the fraction and
// send 1. So a value that passes here encodes, but one that encodes may still be refused.
TEST_F(CodecTest, WriteRefusalsNameTheEntryTypeAndRange) {
    struct Case {
        int sub;
        // A double holds each 32-bit integer exactly, so the ends of uint32 and int32 are tested
        // without rounding.
        double value;
        const char* refusal;  // none: the value goes out as it is
    };
    const double inf = std::numeric_limits<double>::infinity();
    // NaN compares false with both limits, so a check made only of "below the minimum" and "above
    // the maximum" would let it through; its row pins the refusal.
    const Case cases[] = {
        {5, 300, nullptr},
        {5, 65535, nullptr},
        {5, 70000, "70000 does not fit entry 0x2001/5: uint16 takes whole numbers from 0 to 65535"},
        {5, -1, "-1 does not fit entry 0x2001/5: uint16 takes whole numbers from 0 to 65535"},
        {5, 1.5, "1.5 does not fit entry 0x2001/5: uint16 takes whole numbers from 0 to 65535"},
        {5, std::nan(""), "nan does not fit entry 0x2001/5: uint16 takes whole numbers from 0 to 65535"},
        {5, inf, "inf does not fit entry 0x2001/5: uint16 takes whole numbers from 0 to 65535"},
        {3, 256, "256 does not fit entry 0x2001/3: uint8 takes whole numbers from 0 to 255"},
        {4, -128, nullptr},
        {4, 128, "128 does not fit entry 0x2001/4: int8 takes whole numbers from -128 to 127"},
        {6, 4294967295.0, nullptr},
        {6, 99999999999.0, "99999999999 does not fit entry 0x2001/6: uint32 takes whole numbers from 0 to 4294967295"},
        {7, -2147483648.0, nullptr},
        {7, 2147483648.0,
         "2147483648 does not fit entry 0x2001/7: int32 takes whole numbers from -2147483648 to 2147483647"},
        {8, 1.5, nullptr},
        {8, -inf,
         "-inf does not fit entry 0x2001/8: float takes finite numbers from -3.4028234663852886e+38 to "
         "3.4028234663852886e+38"},
        {8, 1e39,
         "1e+39 does not fit entry 0x2001/8: float takes finite numbers from -3.4028234663852886e+38 to "
         "3.4028234663852886e+38"},
        {9, 1, "entry 0x2001/9 is of type bool, which cannot be written"},
        {99, 1, "the object dictionary has no entry 0x2001/99"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sub) + " " + std::to_string(c.value));
        const auto refusal = TransportFormatter::write_refusal(0x2001, c.sub, c.value, *od);
        if (!c.refusal) {
            // The streamed `*refusal` is evaluated only when the expectation fails, which is when
            // the optional holds a text.
            EXPECT_FALSE(refusal.has_value()) << *refusal;
            // What is not refused encodes.
            EXPECT_NO_THROW(TransportFormatter::write_sdo_packet(0x2001, c.sub, c.value, od));
        } else {
            // ASSERT rather than EXPECT, so that an empty optional ends the test before it is
            // dereferenced below.
            ASSERT_TRUE(refusal.has_value());
            EXPECT_EQ(*refusal, c.refusal);
        }
    }
    // Looking an entry up by name gives the same text as by index, with 0x2001/5 in it; the name
    // itself is quoted only when no entry has it.
    EXPECT_EQ(TransportFormatter::write_refusal("F1J2 Test U16", 70000, *od),
              TransportFormatter::write_refusal(0x2001, 5, 70000, *od));
    EXPECT_EQ(TransportFormatter::write_refusal("F1J2 Test U16", 7, *od), std::nullopt);
    EXPECT_EQ(TransportFormatter::write_refusal("F1J2 Nothing", 7, *od),
              std::optional<std::string>("the object dictionary has no entry \"F1J2 Nothing\""));
    EXPECT_FALSE(TransportFormatter::value_range("bool").has_value());
    EXPECT_EQ(TransportFormatter::value_range("uint16")->text(), "uint16 takes whole numbers from 0 to 65535");
}

TEST_F(CodecTest, ReadRepliesLandInTheCache) {
    struct Case {
        const char* reply;
        int sub;
        std::optional<OdValue> expected;
    };
    // The first byte tells the value's size: 75 for one byte, 77 for two, 79 for four; the value
    // starts at byte 6, counted from 0, low byte first. One-byte values are stored unsigned even
    // for int8, so an entry written as -1 reads back as 255, while an int32 of ff ff ff ff does
    // give -1.
    const Case cases[] = {
        {"75 20 01 04 00 00 ff", 4, OdValue(255)},  // int8 entries too: 0-255
        {"75 20 01 03 05 00 07", 3, OdValue(7)},    // link id in byte 4 is not used
        {"77 20 01 05 00 00 2c 01", 5, OdValue(300)},
        {"79 20 01 08 00 00 00 00 c0 3f", 8, OdValue(1.5)},
        {"79 20 01 06 00 00 ff ff ff ff", 6, OdValue(std::int64_t{4294967295})},
        {"79 20 01 07 00 00 ff ff ff ff", 7, OdValue(-1)},
        {"79 20 01 05 00 00 2c 01 ff ff", 5, OdValue(300)},  // uint16 from bytes 6-7 only
        {"79 20 01 03 00 00 01 00 00 00", 3, std::nullopt},  // 4-byte value for a uint8: nothing
        {"7d 20 01 06 00 00 01 02 03 04 05 06 07 08", 6, std::nullopt},
        {"7b 20 01 06 00 00 02 01 02", 6, std::nullopt},
        {"61 20 01 06 00 00", 6, std::nullopt},
        {"75 20 01 05 00 00 01", 5, std::nullopt},  // 1-byte value for a uint16: nothing
    };
    for (const auto& c : cases) {
        // Without this, a reply that must store nothing would find the value of an earlier row:
        // subindex 6 holds 4294967295 before the 7d reply is decoded.
        od->clear_all_objects();
        TransportFormatter::sdo_decode(hex(c.reply), od);
        EXPECT_EQ(value(c.sub), c.expected) << c.reply;
    }
    // Replies whose size or command does not suit the entry are dropped without a report.
    EXPECT_TRUE(taken().empty());
    // A float lands as a floating value.
    TransportFormatter::sdo_decode(hex("79 20 01 08 00 00 00 00 c0 3f"), od);
    ASSERT_TRUE(value(8));
    EXPECT_TRUE(value(8)->is_float());
}

TEST_F(CodecTest, ReplyForAnUnknownEntry) {
    // Subindex 0x63 is 99, which SetUp does not add. This warning prints the index in decimal,
    // 0x2001 as 8193, where the error reports in the tests below print it in hex.
    TransportFormatter::sdo_decode(hex("75 20 01 63 00 00 01"), od);
    const auto r = taken();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].level, LogLevel::Warning);
    EXPECT_EQ(r[0].text, "SDO error: 8193, 99, obj is None");
}

TEST_F(CodecTest, ErrorCodeReports) {
    struct Case {
        const char* code;      // bytes 8-9
        const char* expected;  // empty: silent
    };
    // The first byte selects the error, and the second normally has to be 00: e1 00 is reported,
    // e1 05 is not. With 03 the second byte is a detail, printed in upper-case hex without a
    // leading zero. An unknown code is printed in decimal, read high byte first: 77 00 is 0x7700,
    // or 30464.
    const Case cases[] = {
        {"12 00", ""},
        {"11 00", ""},
        {"02 00", "SDO error: OBJ_CLAD_ERR_INEXISTENCE, 2001, 3"},
        {"00 00", "SDO error: OBJ_CLAD_ERR_NONE, 2001, 3"},
        {"e1 00", "SDO error: OBJ_CLAD_ERR_REMOTE_READ, 2001, 3"},
        {"03 05", "SDO error: OBJ_CLAD_ERR_ACCESS_DENY &  5, 2001, 3"},
        {"03 1a", "SDO error: OBJ_CLAD_ERR_ACCESS_DENY &  1A, 2001, 3"},
        {"e1 05", ""},
        {"00 07", ""},
        {"77 00", "Invalid SDO error: 30464, 2001, 3"},
    };
    // Both commands mark an error reply and decode alike. The ff ff placed before the code fills
    // bytes 6-7 and leaves no trace in the report.
    for (const char* command : {"63", "73"}) {
        for (const auto& c : cases) {
            TransportFormatter::sdo_decode(hex(std::string(command) + " 20 01 03 00 00 ff ff " + c.code), od);
            const auto r = taken();
            if (std::string(c.expected).empty()) {
                EXPECT_TRUE(r.empty()) << c.code;
            } else {
                ASSERT_EQ(r.size(), 1u) << c.code;
                EXPECT_EQ(r[0].level, LogLevel::Error);
                EXPECT_EQ(r[0].text, c.expected);
            }
        }
    }
}

TEST_F(CodecTest, ShortReplies) {
    // 79 announces four value bytes but two arrive. Bytes 1-3 are still there, so the report can
    // name the entry, and the cache stays untouched.
    TransportFormatter::sdo_decode(hex("79 20 01 06 00 00 01 02"), od);
    auto r = taken();
    ASSERT_EQ(r.size(), 1u);
    // rfind from position 0 tests for a prefix, which leaves the wording of the rest open.
    EXPECT_EQ(r[0].text.rfind("SDO error: 2001, 6, ", 0), 0u) << r[0].text;
    EXPECT_FALSE(value(6));
    // Five bytes end before the error code at bytes 8-9, so this is reported as a short reply and
    // not as a code.
    TransportFormatter::sdo_decode(hex("63 20 01 06 00"), od);
    r = taken();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text.rfind("SDO error: 2001, 6, ", 0), 0u);
    // Fewer than 4 bytes: no index to report; the receive loop reports it.
    EXPECT_THROW(TransportFormatter::sdo_decode(hex("75 20 01"), od), std::invalid_argument);
}

struct PdoTest : CodecTest {
    std::shared_ptr<UserConfig> config = std::make_shared<UserConfig>(nullptr, "");

    void SetUp() override {
        // This override hides the base version. Without the call no sink would be set, and the
        // checks that taken() is empty would pass whatever the codec reported.
        CodecTest::SetUp();
        for (int f = 1; f <= 5; ++f) {
            for (int j = 1; j <= 4; ++j) {
                // Fingers lie 0x800 apart and joints 0x100: F2J2 is 0x2000 + 0x800 + 0x100 =
                // 0x2900, and F5J4 is 0x4300.
                const auto index = static_cast<std::uint16_t>(0x2000 + (f - 1) * 0x800 + (j - 1) * 0x100);
                od->add_object(index, 0x20,
                               "F" + std::to_string(f) + "J" + std::to_string(j) + " Position Actual Value", "int32",
                               f == 5 && j == 4 ? "r" : "rw");
            }
        }
        // 7 is the id that a packet's second byte has to carry to be decoded.
        config->load_from_yaml("comm:\n  tpdo_id_csp: 7\n");
    }

    // Builds two header bytes and 20 positions, finger by finger: 2 + 20 * 4 = 82 bytes. `size`
    // must be at least 2. Slot i holds (i + 1) * 1000, negative for odd i, so a shifted slot or a
    // lost sign shows: F1J2 is slot 1 with -2000, F5J3 is slot 18 with 19000.
    static Bytes packet(std::uint8_t b0, std::uint8_t b1, std::size_t size = 82) {
        Bytes p(size, 0);
        p[0] = b0;
        p[1] = b1;
        // Stops before a slot that would run past the end: at 81 bytes the last one needs bytes 78
        // to 81 and is left out.
        for (int i = 0; i < 20 && 2 + 4 * i + 4 <= static_cast<int>(size); ++i) {
            const std::int32_t v = (i + 1) * 1000 * (i % 2 ? -1 : 1);
            std::memcpy(&p[2 + 4 * i], &v, 4);  // little-endian host
        }
        return p;
    }
    std::optional<OdValue> position(int f, int j) {
        return ObjectDictionaryAdapter::get(od)->get_value_by_name("F" + std::to_string(f) + "J" + std::to_string(j) +
                                                                   " Position Actual Value");
    }
};

TEST_F(PdoTest, MatchingFeedbackStoresTheWritablePositions) {
    // 86 bytes: the four beyond the 20 positions are tolerated.
    TransportFormatter::pdo_decode(packet(0, 7, 86), od, config);
    EXPECT_EQ(position(1, 1), OdValue(1000));
    EXPECT_EQ(position(1, 2), OdValue(-2000));
    EXPECT_EQ(position(5, 3), OdValue(19000));
    EXPECT_FALSE(position(5, 4));  // read-only entries take no feedback
    EXPECT_TRUE(taken().empty());
}

TEST_F(PdoTest, OtherPacketsAreIgnored) {
    // The second byte differs from the configured id here, the first byte is not 0 in the next
    // call; either way the packet is passed over without a report.
    TransportFormatter::pdo_decode(packet(0, 8), od, config);
    TransportFormatter::pdo_decode(packet(1, 7), od, config);
    EXPECT_FALSE(position(1, 1));
    EXPECT_TRUE(taken().empty());
    // The header matches but the last position is one byte short. Nothing is stored, not even the
    // 19 positions that arrived whole.
    TransportFormatter::pdo_decode(packet(0, 7, 81), od, config);
    EXPECT_FALSE(position(1, 1));
    const auto r = taken();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text.rfind("PDO decode error: ", 0), 0u);
}

TEST_F(PdoTest, SettingProblems) {
    TransportFormatter::pdo_decode(packet(0, 7), od, nullptr);
    auto r = taken();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text, "Config is None, cannot decode PDO");

    config->load_from_yaml("comm:\n  tpdo_id_csp: '7'\n");  // decimal text converts
    TransportFormatter::pdo_decode(packet(0, 7), od, config);
    // The list is not emptied after this decode, so the later check for exactly one report also
    // shows that the quoted number raised none.
    EXPECT_EQ(position(1, 1), OdValue(1000));

    config->load_from_yaml("comm:\n  tpdo_id_csp: seven\n");
    TransportFormatter::pdo_decode(packet(0, 7), od, config);
    // Only the report is checked here, because F1J1 still holds 1000 from the decode before.
    r = taken();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text.rfind("Invalid tpdo_id_csp in config: ", 0), 0u);
}

}  // namespace

namespace {

TEST(CodecLogger, OneSmartLoggerUntilItIsRefreshed) {
    const auto a = get_transport_smart_logger();
    ASSERT_TRUE(a);
    EXPECT_EQ(get_transport_smart_logger(), a);
    refresh_transport_log_manager();
    // After a refresh the getter hands out a different object, so code that keeps the earlier
    // result goes on using the old logger.
    EXPECT_NE(get_transport_smart_logger(), a);
}

}  // namespace
