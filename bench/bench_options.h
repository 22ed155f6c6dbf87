// What every benchmark's command line shares: "--help" or "-h" prints the
// benchmark's usage (what it runs, its options and their defaults) and ends
// it before anything starts. Any thread (called first thing in main).
#pragma once

namespace bench {

// Whether the arguments ask for the usage; when they do, `usage` has been
// printed to standard output and the caller returns 0 from main.
bool help_requested(int argc, char** argv, const char* usage);

}  // namespace bench
