/*
 * Scans the arguments after the program name for an exact help flag and prints the usage at most
 * once.
 */
#include "bench_options.h"

#include <cstdio>
#include <string_view>

namespace bench {

bool help_requested(int argc, char** argv, const char* usage) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return true;
        }
    }
    return false;
}

}  // namespace bench
