// Where the HMI finds its files: the resource folder (installed beside the
// executable, or the working directory of a built tree) and the user's
// configuration folder. Any thread: reads the environment and the
// executable's link only.
#include "driver/user_config.h"

#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

fs::path installed_resource_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    // Installed: the resources, their config folder among them, lie in
    // `_internal` beside the executable; a built tree keeps them beside it.
    const fs::path dir = exe.parent_path();
    if (fs::is_directory(dir / "_internal" / "config", ec)) return dir / "_internal";
    if (fs::is_directory(dir / "config", ec)) return dir;
    return {};
}

fs::path get_resource_path(const fs::path& path) {
    if (path.is_absolute()) return path;
    const fs::path base = installed_resource_dir();
    if (!base.empty()) return base / path;
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    return ec ? path : cwd / path;
}

fs::path get_user_config_dir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg) return fs::path(xdg) / "kelo-hand-hmi";
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : ".") / ".config" / "kelo-hand-hmi";
}

fs::path get_user_config_path(const fs::path& path) { return get_user_config_dir() / path.filename(); }
