// Test programs and benchmarks that link the HMI write its log files into a
// folder of their own under the temporary folder (TMPDIR, else /tmp),
// kelo-logs-<program>-XXXXXX, instead of the logs folder a program run from
// the source tree uses (the source tree's logs/). The folder is made before
// main and removed when the program ends; when a test failed it stays and its
// path is printed, for a look at what the HMI logged. A process the program
// starts that links this too (a death test's re-run of the program) logs into
// the same folder, named in its environment, and leaves it to its parent.
//
// Listing the tests (--gtest_list_tests, which CTest runs at build time to
// register them) prints only the names on standard output: CTest parses
// that output, and an HMI console line written in between (the logging
// stack's own thread writes at any moment) would garble a name, whose test
// then matches nothing and passes without running. So a listing run logs
// nothing below CRITICAL to the console and starts no log clean-up.
//
// Linked as an object into every such program (kelo_keep_logs_apart in
// cmake/KeloTesting.cmake), so that nothing has to call it.
#include <errno.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "foundation/logger.h"
#include "foundation/logger_selection.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kFolderVariable = "KELO_TEST_LOGS_DIR";

bool listing_tests() {
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    for (std::string arg; std::getline(cmdline, arg, '\0');)
        if (arg == "--gtest_list_tests") return true;
    return false;
}

class OwnLogsFolder {
public:
    OwnLogsFolder() {
        // Built first, so that it still stands when this object goes.
        ::testing::UnitTest::GetInstance();
        if (listing_tests()) {
            ::setenv(kConsoleLogLevelVariable, "CRITICAL", 1);
            ::setenv("KELOHAND_LOG_CLEANUP_ENABLED", "false", 1);
        }
        std::error_code ec;
        if (const char* parents = std::getenv(kFolderVariable); parents && fs::is_directory(parents, ec)) {
            set_logs_directory_override(fs::path(parents));
            return;
        }
        fs::path temp = fs::temp_directory_path(ec);
        if (ec) temp = "/tmp";
        std::string pattern = (temp / ("kelo-logs-" + std::string(program_invocation_short_name) + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) {
            // Never fall back to the source tree's folder.
            std::fprintf(stderr, "cannot make a logs folder %s: %s\n", pattern.c_str(), std::strerror(errno));
            std::_Exit(1);
        }
        dir_ = pattern;
        ::setenv(kFolderVariable, pattern.c_str(), 1);
        set_logs_directory_override(dir_);
    }

    ~OwnLogsFolder() {
        if (dir_.empty()) return;  // the parent's folder
        if (::testing::UnitTest::GetInstance()->Failed()) {
            std::fprintf(stderr, "HMI log files of this run: %s\n", dir_.c_str());
            return;
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    OwnLogsFolder(const OwnLogsFolder&) = delete;
    OwnLogsFolder& operator=(const OwnLogsFolder&) = delete;

private:
    fs::path dir_;  // made by this process; empty when it is the parent's
};

const OwnLogsFolder own_logs_folder;

}  // namespace
