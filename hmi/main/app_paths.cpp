/*
 * Works out the program's folders from the path of its running executable and looks for the
 * settings file in them, asking the file system anew on each call.
 */
#include "main/app_paths.h"

namespace fs = std::filesystem;

fs::path get_app_dir() {
    std::error_code ec;
    // Linux keeps this link to the running program, so the result does not depend on how or from
    // where it was started.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) return exe.parent_path();
    return fs::current_path(ec);
}

fs::path resource_dir_of(const fs::path& app_dir) {
    std::error_code ec;
    const fs::path internal = app_dir / "_internal";
    if (fs::is_directory(internal, ec)) return internal;
    return app_dir;
}

fs::path get_resource_dir() { return resource_dir_of(get_app_dir()); }

fs::path get_config_dir() { return get_resource_dir() / "config"; }

SettingsSearch find_settings_file(const fs::path& app_dir, const fs::path& resource_dir, const fs::path& config_dir) {
    // `first` and `fallbacks` are filled in even when nothing is found; only `found` stays empty
    // then.
    SettingsSearch s;
    s.first = config_dir / kSettingsFileName;
    s.fallbacks = {app_dir / "config" / kSettingsFileName, app_dir / kSettingsFileName,
                   resource_dir / "user_test" / "config" / kSettingsFileName};
    std::error_code ec;
    if (fs::exists(s.first, ec)) {
        s.found = s.first;
        return s;
    }
    for (const auto& candidate : s.fallbacks) {
        if (fs::exists(candidate, ec)) {
            s.found = candidate;
            break;
        }
    }
    return s;
}
