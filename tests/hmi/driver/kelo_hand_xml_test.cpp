// The shipped device description config/kelo_hand.xml against the name table
// and the generator's type and access choices.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "driver/object_dictionary_adapter.h"
#include "driver/object_mapping.h"
#include "od_test_support.h"

namespace {

// Built from the KELO_SOURCE_DIR macro and not from the working directory, so the tests open the
// copy that lies in the source tree.
const std::filesystem::path kShipped = std::filesystem::path(KELO_SOURCE_DIR) / "config/kelo_hand.xml";

// The function-local static loads the file on the first call, and later calls return the same
// dictionary. The pointer is const but the dictionary behind it is not: the access test below
// writes -5 into the twenty actual positions, so a test that uses shipped() must not count on
// entries being without a value.
std::shared_ptr<ObjectDictionary> shipped() {
    static const auto od = od_test::load(kShipped);
    return od;
}

// One row of the generator's list without its name, which serves as the map key in
// generator_list().
struct Listed {
    OdKey key;
    std::string type;
    std::string access;
};

// The generator's own list of what the HMI loads: name -> key, type, access.
std::map<std::string, Listed> generator_list() {
    // The single quotes keep a source path with spaces together as one shell argument.
    const std::string command = "python3 '" + std::string(KELO_SOURCE_DIR) + "/tools/gen_kelo_hand_xml.py' --list";
    std::map<std::string, Listed> out;
    FILE* pipe = popen(command.c_str(), "r");
    // An empty map is the failure signal of this function. The caller turns it into a skipped
    // test, not a failed one.
    if (!pipe) return out;
    std::string text;
    char buf[4096];
    // fread returns 0 at the end of the output, which ends the loop. Exactly n bytes are appended,
    // so the buffer needs no terminating zero.
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
    // popen succeeds even when python3 does not exist, because the shell itself starts. The
    // missing program shows up here as a non-zero exit status, and then whatever was printed so
    // far is thrown away rather than compared as a short list.
    if (pclose(pipe) != 0) return {};
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string name, index, sub, type, access;
        // The five fields are separated by tabs, since the names themselves contain spaces. The
        // reads must keep the column order: name, index, sub-index, type, access.
        std::getline(f, name, '\t');
        std::getline(f, index, '\t');
        std::getline(f, sub, '\t');
        std::getline(f, type, '\t');
        std::getline(f, access, '\t');
        // stoi reads base 10 here, so the list has to give indexes in decimal: 0x2064 must arrive
        // as 8292, while the text "0x2064" would stop at the x and yield 0. A text without a
        // number makes stoi throw. A repeated name overwrites the earlier row, which then shows as
        // a size difference in the test below.
        out[name] = {
            {static_cast<std::uint16_t>(std::stoi(index)), static_cast<std::uint8_t>(std::stoi(sub))}, type, access};
    }
    return out;
}

// Checks a one-to-one match in both directions. The loop shows that the entries lead to distinct
// constants with the right keys, and the size comparisons after it show that the table holds no
// constant without an entry.
TEST(ShippedDescription, LoadsExactlyTheNameTable) {
    const auto od = shipped();
    ASSERT_EQ(od->size(), object_mapping::kExpectedSize);
    std::set<std::string> seen;
    for (const auto& [key, entry] : od->objects()) {
        const std::string constant = object_mapping::constant_name(entry.name);
        const auto mapped = object_mapping::find(constant);
        // Has to be an ASSERT, because the next line dereferences the result.
        ASSERT_TRUE(mapped) << entry.name;
        EXPECT_EQ(*mapped, key) << entry.name;
        // insert() reports false when two different names in the file turn into the same constant,
        // a clash that the key comparison alone would not name clearly.
        EXPECT_TRUE(seen.insert(constant).second) << constant;
    }
    EXPECT_EQ(seen.size(), object_mapping::entries().size());
    EXPECT_EQ(od->name_to_index().size(), object_mapping::kExpectedSize);
}

TEST(ShippedDescription, TypesAndAccessAreTheGeneratorsChoices) {
    const auto listed = generator_list();
    if (listed.empty()) GTEST_SKIP() << "python3 or the generator is not available";
    const auto od = shipped();
    // With equal sizes, finding each dictionary name in the list is enough; no second loop is
    // needed to look for names that the generator has and the dictionary lacks.
    ASSERT_EQ(listed.size(), od->size());
    for (const auto& [key, entry] : od->objects()) {
        const auto it = listed.find(entry.name);
        ASSERT_NE(it, listed.end()) << entry.name;
        EXPECT_EQ(it->second.key, key) << entry.name;
        EXPECT_EQ(it->second.type, entry.type) << entry.name;
        EXPECT_EQ(it->second.access, entry.access) << entry.name;
    }
}

TEST(ShippedDescription, TypesFitWhatTheValuesAre) {
    // The names are spelled as in the file, including "Postion", since index_of looks up the name
    // text and not the constant.
    const std::pair<const char*, const char*> cases[] = {
        {"F1J1 Position Actual Value", "int32"},
        {"F5J4 Target Position", "int32"},
        {"F2J3 POS Soft Limit CW", "int32"},
        {"F1J1 Postion Up Limit", "int32"},
        {"F1J1 POS Set Value", "int32"},
        {"Joints Connection Bitmap", "uint32"},
        {"Joints Pre-Error Bitmap", "uint32"},
        {"F3J1 DRV Firmware Version", "uint32"},
        {"F3J1 DRV Firmware Date", "uint32"},
        {"System Version", "uint32"},
        {"F1J1 Error Code", "uint32"},
        {"SN_Part1", "uint32"},
        {"SN_Part6", "uint32"},
        {"F1J1 MCU Temperature", "float"},
        {"F1J1 BUS Voltage", "float"},
        {"DC Input Voltage", "float"},
        {"F1J1 Cogging Max Value", "float"},
        {"F1J1 Encoder2 Pos Fdbk", "float"},
        {"F1J1 FSM State", "uint8"},
        {"F1J1 Mode Select", "uint8"},
        {"F1J1 User Config Init", "uint8"},
        {"F1J1 Motor Calibration Control", "uint8"},
        {"F1J1 Control Word", "uint16"},
        {"F1J1 TL Iq Limit", "int32"},
        {"F1J1 Derating L1 Temperature", "uint16"},
        {"Global RPDO ID", "uint8"},
        {"Joint PDO Cycle", "uint32"},
        {"S-F1 TX OK Frame Per Sec", "uint32"},
        {"B-S RX Frame OK Rate", "float"},
        {"F1J1 RX Frame Error-CRC Per Sec", "uint32"},
    };
    const auto od = shipped();
    for (const auto& [name, type] : cases) {
        const auto key = od->index_of(name);
        ASSERT_TRUE(key) << name;
        EXPECT_EQ(od->get_object(key->index, key->subindex)->type, type) << name;
    }
    // Only types that the codec writes and decodes at the file's own size.
    const std::set<std::string> allowed{"uint8", "int8", "uint16", "uint32", "int32", "float"};
    // The set leaves out "bool", which the loader produces for BOOL, so a BOOL entry in the
    // shipped file would fail here.
    for (const auto& [key, entry] : od->objects()) EXPECT_TRUE(allowed.count(entry.type)) << entry.name;
}

TEST(ShippedDescription, AccessOfWhatTheHmiReadsAndWritesByName) {
    const auto od = shipped();
    auto adapter = ObjectDictionaryAdapter::get(od);
    // The PDO feedback writes the twenty actual positions by name.
    for (int f = 1; f <= 5; ++f) {
        for (int j = 1; j <= 4; ++j) {
            const std::string name = object_mapping::joint_key(f, j) + " Position Actual Value";
            // Five fingers' worth of f times four of j gives the twenty names F1J1 to F5J4. The
            // value is negative so that a type without a sign could not return it unchanged.
            EXPECT_TRUE(adapter->set_value_by_name(name, OdValue(-5))) << name;
            EXPECT_EQ(adapter->get_value_by_name(name), OdValue(-5)) << name;
        }
    }
    // Everything but the serial number's store command can be read.
    for (const auto& [key, entry] : od->objects()) {
        // The one write-only entry. The command lists further down expect it to be writable as
        // well.
        if (entry.name == "WriteControl") {
            EXPECT_FALSE(entry.readable());
            EXPECT_TRUE(entry.writable());
        } else {
            EXPECT_TRUE(entry.readable()) << entry.name;
        }
    }
    EXPECT_EQ(od->get_object(0x2001, 1)->access, "ro");  // a reading, from a sub-item
    EXPECT_EQ(od->get_object(0x200D, 1)->access, "rw");  // a command
}

TEST(ShippedDescription, NamesThePanelsUse) {
    const auto od = shipped();
    const char* names[] = {
        "F1J1 FSM State",
        "F5J4 Output Speed LPF",
        "F2J2 Postion Up Limit",
        "F2J2 Position Down Limit",
        "F1J1 Encoder1 Offset",
        "F1J1 DRV Joint Info",
        "Joints Mask Bitmap",
        "CSP Sin Level",
        "Joint TPDO Trigger Offset",
        "TPDO Actively Report",
        "Handedness",
        "LastError",
        "RTS Diagnostic Control",
        "F3J3 RTS Diagnostic Control",
        "S-F2 TX-RX Timeout Rate",
        "S-F5 Real TPDO Freq-Joint4",
        "S-F1 RX Frame Error-SOURCE ID Per Sec",
        "B-S RX Bit Rate",
        "F1J1 NRT TX Per Sec",
        "System Version",
        "Joints Connection Bitmap",
    };
    for (const char* name : names) EXPECT_TRUE(od->index_of(name)) << name;
    // The same words also follow a joint prefix, as in "F3J3 RTS Diagnostic Control". Comparing
    // the key shows that the bare name leads to 0x51D0/0 and not to a joint's entry.
    EXPECT_EQ(od->index_of("RTS Diagnostic Control"), (OdKey{0x51D0, 0}));
    EXPECT_EQ(od->index_of("S-F1 TX OK Frame Per Sec"), (OdKey{0x51D1, 1}));
}

TEST(ShippedDescription, EntriesTheCommandsWriteAreWritable) {
    // What the controller commands write: joint suffixes and main-board names.
    const char* joint[] = {
        "POS_Soft_Limit_CW",
        "POS_Soft_Limit_CCW",
        "Openloop_Current_Limit",
        "Openloop_Control",
        "RTS_Diagnostic_Control",
        "Cogging_Current_Limit",
        "Cogging_Compensation_Control",
        "TL_Iq_Limit",
        "Modes_of_Operation",
        "PL_POS_CMD_Source",
        "PL_POS_Arrive_Window",
        "CSP_Buffer_Threshold",
        "CSP_Sin_Level",
        "POS_Filter_Bandwidth",
        "Torque_Ramp_Rate",
        "VEL_Ramp_Rate",
        "Target_VEL_Window",
        "Target_POS_Window",
        "Profile_ACCEL",
        "Profile_DECEL",
        "Profile_POS_VEL_Limit",
        "CSP_Start_POS_Error_Max",
        "CSP_POS_Error_Max",
        "Mode_Select",
        "Set_Origin_Control",
        "User_Config_Init",
        "Derating_L1_Temperature",
        "Derating_L2_Temperature",
        "Derating_Recovery_Temperature",
        "Control_Word",
        "Motor_Calibration_Control",
        "POS_Limit_Calibration_Control",
        "Soft_Reset",
        "Reset_Error",
        "Cogging_Calibration_Control",
        "Target_Position",
        "Target_Velocity",
        "Target_Torque",
    };
    const char* board[] = {
        "RTS_Diagnostic_Control",
        "SN_Part1",
        "SN_Part6",
        "WriteControl",
        "LastError",
        "Joints_Mask_Bitmap",
        "CSP_Sin_Level",
        "Global_RPDO_ID",
        "Global_TPDO_ID",
        "Joint_PDO_Cycle",
        "Joint_RPDO_Trigger_Offset",
        "Joint_TPDO_Trigger_Offset",
        "SDO_Fast_Response",
        "SDO_Auto_Request",
        "RPDO_Direct_Distribution",
        "TPDO_Actively_Report",
        "PDO_Enable",
    };
    const auto od = shipped();
    // A failed ASSERT inside this lambda returns from the lambda and not from the test, so one
    // missing name is reported and the remaining names are still checked.
    auto check = [&](const std::string& constant) {
        const auto key = object_mapping::find(constant);
        ASSERT_TRUE(key) << constant;
        const auto e = od->get_object(key->index, key->subindex);
        ASSERT_TRUE(e) << constant;
        EXPECT_TRUE(e->writable()) << constant;
        EXPECT_NE(e->type, "bool") << constant;
    };
    // One joint stands for the twenty: "Control_Word" is looked up as "F4J2_Control_Word". A wrong
    // access on another joint would not be noticed here.
    for (const char* suffix : joint) check(std::string("F4J2_") + suffix);
    // Board constants carry no prefix and are passed as they stand. "CSP_Sin_Level" and
    // "RTS_Diagnostic_Control" are in both lists and so are tested once for the joint and once for
    // the board.
    for (const char* name : board) check(name);
}

}  // namespace
