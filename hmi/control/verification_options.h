// What a write verification is started with: the value that it compares
// with the cache and the options of UniversalCallbackManager::start_operation.
// Plain values, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "control/joint_selection.h"

// A value that a verification compares with the cache: a truth value, a whole
// number or a floating number. Numbers compare by value (1 == 1.0 == true).
using VerifyValue = std::variant<bool, std::int64_t, double>;

// Start arguments beyond the operation type; the defaults are those of a plain
// joint operation.
struct OperationOptions {
    std::optional<std::string> joint_name{};
    std::optional<VerifyValue> target_value{};
    int max_retries = 20;
    bool callback_enable = false;
    std::optional<std::string> parameter_name{};
    std::optional<std::vector<SelectedAxis>> selected_axes{};
    std::optional<std::string> display_control_name{};
    bool spinal_oper = false;
};
