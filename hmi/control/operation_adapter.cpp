/*
 * Expands the X-macro rows into the registry's lookup tables and into the list of command names.
 * Each make_ function defines KELO_ROW for the shape it needs, runs a row list through it and
 * undefines it again, so the next one can redefine it. The static members are filled once from
 * these functions, while generated_command_names goes back to the rows themselves.
 */
#include "control/operation_adapter.h"

#include "driver/object_mapping_rules.h"

namespace {

// The two overloads keep a row's literal type: true is stored as bool, and 1 as a 64-bit integer.
ControlValue control_value(bool v) { return ControlValue(v); }
ControlValue control_value(int v) { return ControlValue(static_cast<std::int64_t>(v)); }

// The read row modes_of_operation_display carries the name of its write twin.
std::string read_row_name(const std::string& key) {
    // Only the name field changes; the table key remains modes_of_operation_display, so lookups
    // must use that.
    return key == "modes_of_operation_display" ? std::string("modes_of_operation") : key;
}

OperationAdapter::OperationTable make_write_operations() {
    OperationAdapter::OperationTable t;
#define KELO_ROW(key, suffix) t.emplace(#key, OperationConfig{#key, joint_entry::suffix.constant, {}, false, false});
    KELO_WRITE_OPERATIONS(KELO_ROW)
#undef KELO_ROW
    return t;
}

OperationAdapter::ControlTable make_control_operations() {
    OperationAdapter::ControlTable t;
// The single control value is keyed by the operation itself: enable holds {"enable", 1}.
#define KELO_ROW(key, suffix, fixed) \
    t.emplace(#key, ControlConfig{#key, joint_entry::suffix.constant, {{#key, control_value(fixed)}}, {}});
    KELO_CONTROL_OPERATIONS(KELO_ROW)
#undef KELO_ROW
    return t;
}

OperationAdapter::OperationTable make_read_operations() {
    OperationAdapter::OperationTable t;
#define KELO_ROW(key, suffix) \
    t.emplace(#key, OperationConfig{read_row_name(#key), joint_entry::suffix.constant, {}, true, false});
    KELO_READ_OPERATIONS(KELO_ROW)
#undef KELO_ROW
    return t;
}

OperationAdapter::SpecialTable make_special_operations() {
    OperationAdapter::SpecialTable t;
#define KELO_ROW(key, ...)         \
    t.emplace(#key, SpecialConfig{ \
                        #key, "read the driver IC status and both driver status words", {KELO_STRINGS(__VA_ARGS__)}});
// Splits the row's three suffixes, which reach KELO_ROW as one variadic list. It must be defined
// before the row list expands, not before KELO_ROW.
#define KELO_STRINGS(a, b, c) joint_entry::a.constant, joint_entry::b.constant, joint_entry::c.constant
    KELO_SPECIAL_OPERATIONS(KELO_ROW)
#undef KELO_STRINGS
#undef KELO_ROW
    return t;
}

OperationAdapter::OperationTable make_spinal_operations() {
    OperationAdapter::OperationTable t;
// Reads and writes share this table, and emplace ignores a repeated key. The "_update" ending of
// the read keys keeps both rows of an object.
#define KELO_ROW(key, object) \
    t.emplace(#key, OperationConfig{"spinal_" #key, main_board_entry::object.constant, {}, true, false});
    KELO_SPINAL_READ_OPERATIONS(KELO_ROW)
#undef KELO_ROW
#define KELO_ROW(key, object) \
    t.emplace(#key, OperationConfig{"spinal_" #key, main_board_entry::object.constant, {}, false, false});
    KELO_SPINAL_WRITE_OPERATIONS(KELO_ROW)
#undef KELO_ROW
    return t;
}

}  // namespace

const OperationAdapter::OperationTable OperationAdapter::WRITE_OPERATIONS = make_write_operations();
const OperationAdapter::ControlTable OperationAdapter::CONTROL_OPERATIONS = make_control_operations();
const OperationAdapter::OperationTable OperationAdapter::READ_OPERATIONS = make_read_operations();
const OperationAdapter::SpecialTable OperationAdapter::SPECIAL_OPERATIONS = make_special_operations();
const OperationAdapter::OperationTable OperationAdapter::SPINAL_OPERATIONS = make_spinal_operations();

std::vector<std::string> OperationAdapter::generated_command_names() {
    std::vector<std::string> names;
// The variadic tail swallows the remaining columns, so one definition fits rows with two or three.
// Walking the rows also gives a fixed order, which the unordered tables cannot.
#define KELO_ROW(key, ...) names.push_back("motor_" #key);
    KELO_WRITE_OPERATIONS(KELO_ROW)
    KELO_CONTROL_OPERATIONS(KELO_ROW)
#undef KELO_ROW
#define KELO_ROW(key, ...) names.push_back("motor_" #key "_update");
    KELO_READ_OPERATIONS(KELO_ROW)
    KELO_SPECIAL_OPERATIONS(KELO_ROW)
#undef KELO_ROW
#define KELO_ROW(key, ...) names.push_back("spinal_" #key);
    KELO_SPINAL_READ_OPERATIONS(KELO_ROW)
    KELO_SPINAL_WRITE_OPERATIONS(KELO_ROW)
#undef KELO_ROW
    return names;
}
