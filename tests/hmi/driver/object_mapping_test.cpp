/*
 * Tests the constant table that ties object names to index and subindex, together with the helpers
 * that convert names, split joint keys and print the table. Some tests walk all entries and check
 * rules that hold across the table, such as unique names, address order and the block of each
 * joint; others look up single names with known addresses. The numbers follow one layout: joint
 * blocks start at 0x2000 and the objects outside them lie above 0x43FF.
 */
#include "driver/object_mapping.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

TEST(ObjectMapping, HoldsAllConstantsWithUniqueNamesAndPairs) {
    const auto& all = object_mapping::entries();
    ASSERT_EQ(all.size(), object_mapping::kExpectedSize);
    std::set<std::string> names;
    std::set<ObjectAddress> pairs;
    for (const auto& e : all) {
        // insert reports false in second when the element is already there, so these two checks
        // catch a repeated name or address.
        EXPECT_TRUE(names.insert(e.name).second) << e.name;
        EXPECT_TRUE(pairs.insert(e.address).second) << e.name;
        EXPECT_EQ(e.name.find("SubIndex"), std::string::npos) << e.name;
        // Converting a name that is already converted must change nothing; a space or hyphen left
        // in the table would show up here.
        EXPECT_EQ(object_mapping::constant_name(e.name), e.name) << "not a converted name";
    }
    // Address order is what makes front() and back() below the lowest and highest address.
    EXPECT_TRUE(
        std::is_sorted(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.address < b.address; }));
    EXPECT_EQ(all.front().name, "F1J1_MOT_Rated_Voltage");
    EXPECT_EQ(all.front().address, (ObjectAddress{0x2000, 1}));
    EXPECT_EQ(all.back().name, "Joint_TPDO_Trigger_Offset");
    EXPECT_EQ(all.back().address, (ObjectAddress{0x52A4, 7}));
}

TEST(ObjectMapping, CheckValues) {
    // The addresses show the strides: 0x800 per finger (0x2040 to 0x2840) and 0x100 per joint
    // (0x2040 to 0x2140). F3J2 thus starts at 0x2000 + 2 * 0x800 + 0x100 = 0x3100. Lookups go by
    // the exact spelling of the table.
    const std::pair<const char*, ObjectAddress> cases[] = {
        {"F1J1_Control_Word", {0x2040, 0}},
        {"F2J1_Control_Word", {0x2840, 0}},
        {"F1J2_Control_Word", {0x2140, 0}},
        {"F3J2_TL_Iq_Limit", {0x3107, 2}},
        {"F5J4_Target_Velocity", {0x43FF, 0}},
        {"F1J1_Postion_Up_Limit", {0x200E, 27}},
        {"F4J3_RTS_Diagnostic_Control", {0x3A0D, 7}},
        {"F1J1_NRT_RX_Per_Sec", {0x201F, 17}},
        {"S_F1_TX_OK_Frame_Per_Sec", {0x51D1, 1}},
        {"S_F5_RSVD1", {0x51D5, 47}},
        {"B_S_SDO_TX_Timeout_Per_Sec", {0x51DA, 22}},
        {"RTS_Diagnostic_Control", {0x51D0, 0}},
        {"CSP_Sin_Level", {0x51B0, 1}},
        {"Joints_Pre_Error_Bitmap", {0x510A, 3}},
        {"SN_Part6", {0x5202, 6}},
        {"LastError", {0x5202, 8}},
        {"DC_Input_Voltage", {0x520A, 10}},
        {"Test_Index_5006_02", {0x5006, 2}},
    };
    for (const auto& [name, address] : cases) {
        auto found = object_mapping::find(name);
        ASSERT_TRUE(found) << name;
        EXPECT_EQ(*found, address) << name;
    }
    EXPECT_FALSE(object_mapping::find("F6J1_Control_Word"));
    EXPECT_FALSE(object_mapping::find("F1J1 Control Word"));  // the table holds converted names only
    EXPECT_FALSE(object_mapping::find("Finger_Calibration_Control"));
}

TEST(ObjectMapping, KindCountsAndJointBlocks) {
    std::map<std::string, int> per_joint;
    int link = 0, bus = 0, board = 0;
    for (const auto& e : object_mapping::entries()) {
        // The length test comes first so that the characters up to position 4 exist before they
        // are read.
        if (e.name.size() > 5 && e.name[0] == 'F' && e.name[2] == 'J' && e.name[4] == '_') {
            ++per_joint[e.name.substr(0, 4)];
            const int f = e.name[1] - '0', j = e.name[3] - '0';
            const int base = object_mapping::joint_base_index(f, j);
            // A joint owns 256 indexes from its base on; for F5J4 that is 0x4300 to 0x43FF.
            EXPECT_GE(e.address.index, base) << e.name;
            EXPECT_LE(e.address.index, base + 0xFF) << e.name;
        } else if (e.name.rfind("S_F", 0) == 0) {
            ++link;
        } else if (e.name.rfind("B_S_", 0) == 0) {
            ++bus;
        } else {
            ++board;
        }
    }
    EXPECT_EQ(per_joint.size(), 20u);
    // 20 joints with 188 objects make 3760; with the 235, 22 and 45 counted below, the table comes
    // to 4062.
    for (const auto& [key, n] : per_joint) EXPECT_EQ(n, 188) << key;
    EXPECT_EQ(link, 235);
    EXPECT_EQ(bus, 22);
    EXPECT_EQ(board, 45);
}

TEST(ObjectMapping, SubindexZeroOnlyWhereTheLayoutHasIt) {
    const std::set<int> board_zero{0x5000, 0x5001, 0x5002, 0x5003, 0x500A, 0x500B,
                                   0x5010, 0x5090, 0x5100, 0x5101, 0x51D0};
    for (const auto& e : object_mapping::entries()) {
        const int index = e.address.index;
        bool zero_expected;
        if (index <= 0x43FF) {
            // Within a joint block the low byte decides: 0x2040 is used with subindex 0, 0x200E
            // only with higher ones.
            zero_expected = (index & 0xFF) >= 0x3F;
        } else {
            zero_expected = board_zero.count(index) != 0;
        }
        // Checks both directions: a zero where none belongs fails just like a missing one.
        EXPECT_EQ(e.address.subindex == 0, zero_expected) << e.name;
    }
}

TEST(ObjectMapping, ConstantNameConversion) {
    // A run of other characters becomes one underscore and none is left at the end. A leading
    // digit gets the prefix OBJ_, and a text with nothing usable becomes UNKNOWN_OBJECT. The
    // degree sign's literal is split because C is a hex digit and would otherwise be read as part
    // of the \xB0 escape.
    const std::pair<const char*, const char*> cases[] = {
        {"F1J1 FSM State", "F1J1_FSM_State"},
        {"Joints Pre-Error Bitmap", "Joints_Pre_Error_Bitmap"},
        {"S-F1 TX-RX Timeout Rate", "S_F1_TX_RX_Timeout_Rate"},
        {"SN_Part1", "SN_Part1"},
        {"Temp (\xC2\xB0"
         "C)",
         "Temp_C"},
        {"5V Rail", "OBJ_5V_Rail"},
        {"()", "UNKNOWN_OBJECT"},
        {"", "UNKNOWN_OBJECT"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(object_mapping::constant_name(in), out) << in;
}

TEST(ObjectMapping, JointKeysBothWays) {
    for (int f = 1; f <= 5; ++f) {
        for (int j = 1; j <= 4; ++j) {
            const std::string key = object_mapping::joint_key(f, j);
            const auto numbers = object_mapping::parse_joint_key(key);
            ASSERT_TRUE(numbers.has_value()) << key;
            EXPECT_EQ(numbers->finger, f) << key;
            EXPECT_EQ(numbers->joint, j) << key;
        }
    }
    EXPECT_EQ(object_mapping::joint_key(3, 2), "F3J2");
    // The parser takes a whole key and nothing more: lower case, trailing text, two-digit numbers,
    // and fingers outside 1 to 5 or joints outside 1 to 4 give no result.
    for (const char* other : {"F6J1", "F0J1", "F1J5", "F1J0", "f1j1", "F1J1 FSM State", "F1J1_", "F10J1", "F1", ""})
        EXPECT_FALSE(object_mapping::parse_joint_key(other).has_value()) << other;
}

TEST(ObjectMapping, FormattedTableLines) {
    // The rows go in with the later one first, so the order checked below must come from
    // format_table. The time is passed in as text, which keeps the output independent of the
    // clock.
    const std::vector<ObjectMappingEntry> rows{{"Long_Name", {0x5100, 0}}, {"A", {0x2000, 1}}};
    const std::string text = object_mapping::format_table(rows, "2025-01-02 03:04:05");
    EXPECT_NE(text.find("2025-01-02 03:04:05"), std::string::npos);
    // Names are padded to the longest one: "A" is filled up to the nine characters of "Long_Name",
    // so the equals signs line up.
    const auto a = text.find("A         = [0x2000, 1]\n");
    const auto b = text.find("Long_Name = [0x5100, 0]\n");
    ASSERT_NE(a, std::string::npos) << text;
    ASSERT_NE(b, std::string::npos) << text;
    EXPECT_LT(a, b);
    EXPECT_NE(text.find("Total objects: 2"), std::string::npos);
}

}  // namespace
