// Where the HMI finds its own files.
//
// Installed layout (what `cmake --install` lays out):
//   <app>/kelo-hand-hmi                      the program
//   <app>/bin/kelohub                        the hub, with its kelohub_cfg.ini
//   <app>/_internal/                         the resource folder
//   <app>/_internal/config/                  settings, device description, data files
// Development layout (the build tree, build/app/): the same without
// `_internal`: the application folder is its own resource folder, so its
// `config` folder is the configuration folder.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

// The folder of the running executable.
std::filesystem::path get_app_dir();
// `_internal` inside `app_dir` when it exists, else `app_dir` itself.
std::filesystem::path resource_dir_of(const std::filesystem::path& app_dir);
std::filesystem::path get_resource_dir();
// `config` inside the resource folder.
std::filesystem::path get_config_dir();

inline constexpr const char* kSettingsFileName = "user_params.yaml";

struct SettingsSearch {
    std::optional<std::filesystem::path> found;    // the file to use, if any
    std::filesystem::path first;                   // the configuration folder's candidate
    std::vector<std::filesystem::path> fallbacks;  // tried in order when `first` does not exist
};

// The settings file: `first` (in the configuration folder), else the first
// existing of `config` in the application folder, the application folder
// itself and `user_test/config` in the resource folder.
SettingsSearch find_settings_file(const std::filesystem::path& app_dir, const std::filesystem::path& resource_dir,
                                  const std::filesystem::path& config_dir);
