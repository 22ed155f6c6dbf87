/*
 * Checks the lookup tables of OperationAdapter against fixed expectations: row counts, unique
 * command names, read and write flags, object names and preset control values. The loops hold a
 * rule against the rows of a whole table, while lookups by key pin single rows that are exceptions
 * or share an object. The tests read static tables and need no device, and none depends on another
 * having run first.
 */
#include "control/operation_adapter.h"

#include <gtest/gtest.h>

#include <set>

TEST(OperationAdapter, TablesHoldTheirRowCounts) {
    EXPECT_EQ(OperationAdapter::WRITE_OPERATIONS.size(), 29u);
    EXPECT_EQ(OperationAdapter::CONTROL_OPERATIONS.size(), 8u);
    EXPECT_EQ(OperationAdapter::READ_OPERATIONS.size(), 69u);
    EXPECT_EQ(OperationAdapter::SPECIAL_OPERATIONS.size(), 1u);
    EXPECT_EQ(OperationAdapter::SPINAL_OPERATIONS.size(), 53u);
}

// 160 equals 29 + 8 + 69 + 1 + 53, the row counts pinned above. The set drops duplicates, so equal
// sizes mean no name occurs twice.
TEST(OperationAdapter, CommandNamesAreUniqueAndNumber160) {
    const auto names = OperationAdapter::generated_command_names();
    EXPECT_EQ(names.size(), 160u);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
}

TEST(OperationAdapter, WritesAreWritesAndReadsAreReads) {
    for (const auto& [key, row] : OperationAdapter::WRITE_OPERATIONS) {
        EXPECT_FALSE(row.is_read) << key;
        EXPECT_EQ(row.name, key);
        EXPECT_FALSE(row.is_special);
    }
    for (const auto& [key, row] : OperationAdapter::READ_OPERATIONS) EXPECT_TRUE(row.is_read) << key;
    // A read row's name may differ from its key, which is why name and key are compared for writes
    // only.
    EXPECT_EQ(OperationAdapter::READ_OPERATIONS.at("modes_of_operation_display").name, "modes_of_operation");
    for (const auto& [key, row] : OperationAdapter::SPINAL_OPERATIONS) {
        // The size test comes first because key.size() - 7 would wrap around for shorter keys. For
        // "pdo_enable_update", 17 characters long, the comparison starts at position 10.
        const bool update = key.size() > 7 && key.compare(key.size() - 7, 7, "_update") == 0;
        EXPECT_EQ(row.is_read, update) << key;
    }
}

TEST(OperationAdapter, EveryWriteButTwoHasAReadTwinWithTheSameSuffix) {
    int twins = 0;
    for (const auto& [key, row] : OperationAdapter::WRITE_OPERATIONS) {
        const auto it = OperationAdapter::READ_OPERATIONS.find(key);
        if (key == "calibration_current" || key == "open_loop_drag") {
            EXPECT_EQ(it, OperationAdapter::READ_OPERATIONS.end()) << key;
            continue;
        }
        // ASSERT leaves the test here, so the end iterator is not dereferenced below.
        ASSERT_NE(it, OperationAdapter::READ_OPERATIONS.end()) << key;
        EXPECT_EQ(it->second.index, row.index) << key;
        ++twins;
    }
    // 29 write rows less the two skipped keys.
    EXPECT_EQ(twins, 27);
    // Their objects are read through other keys.
    EXPECT_EQ(OperationAdapter::READ_OPERATIONS.at("cali_current").index, "Openloop_Current_Limit");
    EXPECT_EQ(OperationAdapter::READ_OPERATIONS.at("openloop_drag").index, "Openloop_Control");
}

TEST(OperationAdapter, ControlRowsCarryTheirFixedValues) {
    const auto& c = OperationAdapter::CONTROL_OPERATIONS;
    EXPECT_EQ(c.at("enable").index, "Control_Word");
    EXPECT_EQ(c.at("disable").index, "Control_Word");
    EXPECT_EQ(c.at("enable").value(), ControlValue(std::int64_t{1}));
    EXPECT_EQ(c.at("disable").value(), ControlValue(std::int64_t{5}));
    // Same object, different value.
    EXPECT_EQ(c.at("backlash_test").index, c.at("limit_calibration").index);
    EXPECT_EQ(c.at("backlash_test").value(), ControlValue(std::int64_t{2}));
    EXPECT_EQ(c.at("limit_calibration").value(), ControlValue(true));
    for (const auto& [key, row] : c) EXPECT_EQ(row.control_values.size(), 1u) << key;
}

TEST(OperationAdapter, SpecialAndMainBoardRows) {
    const auto& s = OperationAdapter::SPECIAL_OPERATIONS.at("driver_status");
    EXPECT_EQ(s.indexes, (std::vector<std::string>{"DRV_IC_Status", "DRV_Status1", "DRV_Status2"}));
    const auto& m = OperationAdapter::SPINAL_OPERATIONS;
    EXPECT_EQ(m.at("pdo_enable").index, "PDO_Enable");
    EXPECT_EQ(m.at("pdo_enable_update").index, "PDO_Enable");
    EXPECT_EQ(m.at("sn_write_control").index, "WriteControl");
    EXPECT_EQ(m.count("sn_write_control_update"), 0u);  // write only
    EXPECT_EQ(m.count("handedness"), 0u);               // read only
    EXPECT_EQ(m.at("connection_bitmap_update").index, "Joints_Connection_Bitmap");
}
