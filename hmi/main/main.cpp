// kelo-hand-hmi: the launcher. The display environment and the process hooks
// come first, then the start-up sequence; an error that escapes it is shown
// in a box and ends the program with status 1.
#include <cstdio>
#include <exception>

#include "foundation/global_config.h"
#include "main/startup.h"

int main(int argc, char* argv[]) {
    // The console log goes out line by line also into a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    set_display_environment();
    install_process_hooks();
    try {
        return run_main(argc, argv);
    } catch (const std::exception& e) {
        global_config().logger()->error(std::string("Failed to start application: ") + e.what());
        show_startup_error(argc, argv, e.what());
        return 1;
    } catch (...) {
        global_config().logger()->error("Failed to start application: unknown error");
        show_startup_error(argc, argv, "unknown error");
        return 1;
    }
}
