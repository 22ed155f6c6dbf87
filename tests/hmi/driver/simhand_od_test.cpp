// The simulated hand's dictionary from the shipped device description: it
// holds every entry the HMI loads, at the size of the HMI's type.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "control/transport_formatter.h"
#include "driver/object_dictionary_adapter.h"
#include "simhand/sim_hand.h"

#include "driver/object_dictionary.h"
#include "od_test_support.h"
#include "simhand/od_file.h"

namespace {

const std::string kShippedOd = std::string(KELO_SOURCE_DIR) + "/config/kelo_hand.xml";

// Width in bytes of a value of the HMI's type. Any name not listed falls through to 4.
std::size_t hmi_size(const std::string& type) {
    if (type == "uint8" || type == "int8") return 1;
    if (type == "uint16") return 2;
    return 4;  // uint32, int32, float
}

TEST(SimHandDescription, AnswersEveryHmiEntryAtItsSize) {
    // The same file goes through two separate readers, the HMI's and the simulated hand's, and the
    // results are compared entry by entry.
    const auto od = od_test::load(kShippedOd);
    simhand::Dictionary hand;
    hand.install(simhand::load_device_description(kShippedOd));
    // 20 joints with 188 objects each, plus 235, 22 and 45 others, the same counts as in the
    // object mapping test.
    ASSERT_EQ(od->size(), 4062u);
    for (const auto& [key, entry] : od->objects()) {
        const auto e = hand.get(key.index, key.subindex);
        ASSERT_TRUE(e) << entry.name;
        EXPECT_EQ(e->size(), hmi_size(entry.type)) << entry.name;
        EXPECT_EQ(e->name, entry.name);
        if (key.subindex != 0) {  // objects are "rw" in the HMI whatever the file says
            EXPECT_EQ(e->readable, entry.readable()) << entry.name;
            EXPECT_EQ(e->writable, entry.writable()) << entry.name;
        }
    }
    // Beside them only the sub-item counts of the structured objects.
    std::size_t counts = 0;
    for (const auto& e : hand.entries()) {
        if (!od->contains(OdKey{e.index, e.subindex})) {
            EXPECT_EQ(e.subindex, 0) << e.name;
            EXPECT_EQ(e.name, "SubIndex 000");
            EXPECT_FALSE(e.writable);
            ++counts;
        }
    }
    // Every HMI entry was found in the hand above, so the hand's size must be those entries plus
    // the counts and nothing else.
    EXPECT_EQ(hand.size(), od->size() + counts);
}

TEST(SimHandDescription, StartValuesFromDefaultData) {
    // The hand keeps values as raw bits in an unsigned number, so a negative value is compared by
    // its two's complement pattern and a float has to go through float_from_raw.
    simhand::Dictionary hand;
    hand.install(simhand::load_device_description(kShippedOd));
    // The low 20 bits are set, one for each of the 5 * 4 joints.
    EXPECT_EQ(hand.get(0x5100, 0)->value, 0x000FFFFFu);                           // every joint connected
    EXPECT_EQ(hand.get(0x5090, 0)->value, 1u);                                    // left hand
    EXPECT_EQ(hand.get(0x200E, 1)->value, 1u);                                    // F1J1 FSM State READY
    EXPECT_EQ(hand.get(0x200E, 28)->value, 0xC0000000u);                          // Position Down Limit -1073741824
    EXPECT_FLOAT_EQ(simhand::float_from_raw(hand.get(0x200B, 8)->value), 24.0f);  // BUS Voltage
    EXPECT_EQ(hand.get(0x2001, 0)->value, 13u);                                   // sub-item count of 0x2001
    EXPECT_EQ(hand.get(0x2040, 0)->value, 0u);
}

TEST(SimHandDescription, ReaderOfTheFileLayout) {
    const std::string xml =
        "<?xml version=\"1.0\"?><!-- a comment <Object> -->\n<Root><DataTypes>"
        "<DataType><Name>DT3000</Name><SubItem><SubIdx>2</SubIdx><Name>A &amp; B</Name><Type>INT</Type>"
        "<DefaultData>FEFF</DefaultData><Flags><Access>ro</Access></Flags></SubItem>"
        "<SubItem><SubIdx>3</SubIdx><Name>S</Name><Type>STRING(4)</Type></SubItem></DataType>"
        "<DataType><Name>UDINT</Name><BitSize>32</BitSize></DataType></DataTypes>\n"
        "<Objects><Object><Index>#x3001</Index><Name>B</Name><Type>LREAL</Type><Info><DefaultData/></Info>"
        "<Flags><Access>wo</Access></Flags></Object>"
        "<Object><Index>#x3000</Index><Name>Struct</Name><Type>DT3000</Type></Object></Objects></Root>";
    const auto entries = simhand::parse_device_description(xml);
    // Two entries from three possible ones: the STRING(4) sub-item is left out. The object 0x3001
    // stands first in the text but comes second here, as the result is ordered by index.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].index, 0x3000);
    // Object 0x3000 has no value of its own; its type DT3000 is looked up, and the sub-item found
    // there supplies subindex, name, type and access.
    EXPECT_EQ(entries[0].subindex, 2);
    EXPECT_EQ(entries[0].name, "A & B");
    EXPECT_EQ(entries[0].type, simhand::Data_Type::INT16);
    // DefaultData lists the low byte first, so FEFF is 0xFFFE, or -2 as INT16. The raw value keeps
    // just the type's 16 bits and isn't sign-extended to 32.
    EXPECT_EQ(entries[0].value, 0xFFFEu);
    EXPECT_TRUE(entries[0].readable);
    EXPECT_FALSE(entries[0].writable);
    EXPECT_EQ(entries[1].index, 0x3001);
    EXPECT_EQ(entries[1].type, simhand::Data_Type::DOUBLE);
    EXPECT_FALSE(entries[1].readable);
    EXPECT_TRUE(entries[1].writable);
}

TEST(SimHandDescription, FaultsNameTheirLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"<A>\n<B></A>", "line 2"},
        {"<A><Object><Index>#xZZ</Index><Type>UINT</Type></Object></A>", "bad object index"},
        {"<A><Object><Index>#x2000</Index><Type>UINT</Type><Info><DefaultData>123456</DefaultData></Info>"
         "</Object></A>",
         "bad DefaultData"},
        {"<A>", "not closed"},
    };
    for (const auto& [xml, expected] : cases) {
        try {
            simhand::parse_device_description(xml);
            ADD_FAILURE() << xml;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(simhand::load_device_description("/nonexistent/kelo_hand.xml"), std::runtime_error);
}

// Reads exactly n bytes from the pty within the time-out.
bool read_exact(int fd, std::uint8_t* out, std::size_t n, int timeout_ms = 2000) {
    // A read may return fewer bytes than asked for, so the loop goes on at out + got until all n
    // are there.
    std::size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        // 0 means the time ran out and a negative result an error; both end the read. Each wait
        // gets the full timeout_ms again, so data arriving in pieces may take longer in all.
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        const ssize_t r = ::read(fd, out + got, n - got);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// The length of one SDO answer of the two-extension form, 0 for none.
std::size_t answer_length(const std::uint8_t* a, std::size_t left) {
    switch (a[0]) {
        case 0x61: return 6;
        case 0x63:
        case 0x73:
        case 0x79: return 10;
        case 0x75: return 7;
        case 0x77: return 8;
        case 0x7D: return 14;
        // This form carries its own data length in byte 6, so a[6] = 4 gives 11 bytes. The test on
        // left keeps a[6] inside the buffer; the total may still exceed left, which the caller has
        // to check.
        case 0x7B: return left > 6 ? 7 + a[6] : 0;
        default: return 0;
    }
}

TEST(SimHandDescription, EveryEntryReadThroughTheHandLandsInTheHmiCache) {
    const auto od = od_test::load(kShippedOd);
    simhand::Sim_Hand hand;
    hand.install(simhand::load_device_description(kShippedOd));
    hand.start();
    const int fd = ::open(hand.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A terminal starts in line mode, where it may translate or act on bytes such as 0x0D and 0x03
    // and hold input back until a newline. Raw mode lets the binary frames through unchanged.
    termios tio{};
    ASSERT_EQ(::tcgetattr(fd, &tio), 0);
    ::cfmakeraw(&tio);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &tio), 0);

    const auto objects = od->objects();
    std::size_t answers = 0;
    // Batches of 60 requests with 6 bytes each, 360 bytes per frame. For 4062 entries that makes
    // 67 full frames and a last one with 42; the bound in the inner loop handles the short one.
    for (std::size_t first = 0; first < objects.size(); first += 60) {
        std::vector<std::uint8_t> requests;
        for (std::size_t i = first; i < std::min(objects.size(), first + 60); ++i) {
            const OdKey k = objects[i].first;
            // The index goes high byte first: 0x200E with subindex 28 becomes 70 20 0E 1C 00 00.
            requests.insert(requests.end(), {0x70, static_cast<std::uint8_t>(k.index >> 8),
                                             static_cast<std::uint8_t>(k.index), k.subindex, 0, 0});
        }
        const auto frame =
            simhand::build_frame(simhand::HUB_ID, simhand::HAND_ID, simhand::PROTOCOL_NRT, requests, 0x3FF, true);
        ASSERT_EQ(::write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
        std::uint8_t head[8];
        // The answer is read completely before the next batch goes out, so one frame is under way
        // at a time. The first 8 bytes are enough to learn its length.
        ASSERT_TRUE(read_exact(fd, head, 8));
        ASSERT_EQ(head[6], simhand::PROTOCOL_NRT);
        // The top six bits of bytes 4 and 5 hold the number of 16-byte blocks less one: 0xFC00 >>
        // 10 is 63, which gives 64 * 16 = 1024 bytes. The length includes the 8 bytes already
        // read, so 8 or more remain.
        const std::size_t len = ((((head[4] << 8) | head[5]) >> 10) + 1) * 16u;
        std::vector<std::uint8_t> rest(len - 8);
        ASSERT_TRUE(read_exact(fd, rest.data(), rest.size()));
        // The last two bytes of the frame are not part of the answers.
        const std::size_t data_len = rest.size() - 2;
        for (std::size_t k = 0; k < data_len;) {
            const std::size_t n = answer_length(rest.data() + k, data_len - k);
            // Stops at a byte that starts no known answer, or at a length that would run past the
            // data. An answer lost this way shows in the total compared after the loop.
            if (n == 0 || k + n > data_len) break;
            // The span covers exactly one answer; decoding it stores the value in od, where the
            // checks at the end look for it.
            TransportFormatter::sdo_decode(std::span<const std::uint8_t>(rest.data() + k, n), od);
            ++answers;
            k += n;
        }
    }
    ::close(fd);
    hand.stop();
    // One answer per request, the refused read included.
    EXPECT_EQ(answers, objects.size());

    auto adapter = ObjectDictionaryAdapter::get(od);
    for (const auto& [key, entry] : od->objects()) {
        const auto e = od->get_object(key.index, key.subindex);
        if (entry.name == "WriteControl") {
            EXPECT_FALSE(e->value);  // write-only: the hand refuses the read
        } else {
            EXPECT_TRUE(e->value) << entry.name;
        }
    }
    // These reads go by the names in the device description, with spaces, not by the converted
    // ones of the mapping table. They also check that the type was applied: the raw bits
    // 0xC0000000 must arrive as -1073741824 and the float's bits as 24.0.
    EXPECT_EQ(adapter->get_value_by_name("Joints Connection Bitmap"), OdValue(0x000FFFFF));
    EXPECT_EQ(adapter->get_value_by_name("F2J3 FSM State"), OdValue(1));
    EXPECT_EQ(adapter->get_value_by_name("F1J1 Position Down Limit"), OdValue(-1073741824));
    EXPECT_EQ(adapter->get_value_by_name("F5J4 BUS Voltage"), OdValue(24.0));
    EXPECT_EQ(adapter->get_value_by_name("Joint PDO Cycle"), OdValue(10000));
}

}  // namespace
