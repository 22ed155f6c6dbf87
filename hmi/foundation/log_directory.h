// Where the HMI's log files live. Every logger of the stack (the
// asynchronous one, the standard one, the fallback) asks here, so this
// depends on none of them.
#pragma once

#include <filesystem>
#include <optional>

// The logs folder: `logs` beside the executable when it runs as installed (a
// `config` or `_internal/config` folder beside it), `logs` in the source tree's top folder
// otherwise; created when missing, else `logs` in the working directory.
std::filesystem::path get_logs_directory();
// Makes every later call of get_logs_directory answer `dir` (tests).
void set_logs_directory_override(std::optional<std::filesystem::path> dir);
