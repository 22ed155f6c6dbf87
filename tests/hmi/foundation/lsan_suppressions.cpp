// Leaks of third-party libraries that the Qt widget tests load: fontconfig
// keeps caches for the life of the process.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
