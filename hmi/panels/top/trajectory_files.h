// Where the top panel's motion files lie and how a trajectory file is read.
//
// The trajectory files (traject_json/*.json), the recorded demo and the
// payload log that the trajectory player appends to are searched under the
// resource base folder and under the working folder. The resource base is
// the installed resource folder when the program runs installed (the
// packaged layout), else the project root found by its markers above the
// executable (the development layout).
//
// A trajectory file is UTF-8 JSON:
//   {"finger_action": {"0": "fist", ...},             action number -> name, in playing order
//    "data_format": {"total_actions": 1, ...},       number of actions (1 when missing)
//    "trajectory_points": {"fist": [20 integers]}}   each action's target per joint, F1J1 ... F5J4
//
// Any thread; nothing here keeps state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// What decides the layout and the base: the installed resource folder (empty
// when not installed), the folder the project-root search starts from, the
// value of KELOHAND_PROJECT_ROOT and the working folder.
struct ResourceOrigin {
    std::filesystem::path installed_dir;
    std::filesystem::path code_dir;
    std::optional<std::filesystem::path> env_root;
    std::filesystem::path cwd;

    // The running process's: installed_resource_dir(), the executable's
    // folder, the environment and the current working folder.
    static ResourceOrigin of_process();
};

// The layout the program runs in and the two folders the searches use.
struct ResourceLayout {
    bool packaged = false;
    std::filesystem::path base;  // resource base folder
    std::filesystem::path cwd;   // working folder

    // The running process's layout.
    static ResourceLayout of_process();
};

// A file that none of the candidates holds, or a payload log that cannot be
// created; the message lists every candidate.
class ResourceFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Packaged: the installed folder. Development: the project root, else an
// existing KELOHAND_PROJECT_ROOT, else the working folder (logged as an error).
ResourceLayout resolve_resource_layout(const ResourceOrigin& origin);
std::filesystem::path get_resource_base_path();

// The first folder from `start` upward (the file-system root excluded) that
// holds `.git`, `CMakeLists.txt` or `LICENSE`, tried in this order.
std::optional<std::filesystem::path> find_project_root(const std::filesystem::path& start);

// The candidates of a trajectory file, in search order, and the first that
// exists; ResourceFileError listing them all when none does.
std::vector<std::filesystem::path> trajectory_candidates(const std::string& file, const ResourceLayout& layout);
std::filesystem::path get_trajectory_path(const std::string& file,
                                          const ResourceLayout& layout = ResourceLayout::of_process());

// The payload log of the trajectory player: the first existing candidate, or
// a new empty file (folders created) where the layout keeps it.
std::vector<std::filesystem::path> payload_log_candidates(const ResourceLayout& layout);
std::filesystem::path get_trajectory_payload_log_path(const ResourceLayout& layout = ResourceLayout::of_process());

// One action of a trajectory: its number, its name and its targets (as the
// file gives them; the trajectory player checks that they are 20 integers).
struct TrajectoryAction {
    std::int64_t index = 0;
    std::string name;
    nlohmann::json trajectory;
};

// The actions of one file in playing order. Only the actions the file holds
// are looked at, however large its total_actions is; the numbers between 0
// and the highest one the file names that name no action are warned about
// (a long run of them in one line). Throws (after logging
// "Error loading trajectory from {path}: {e}") when the file cannot be read,
// is not JSON or its total_actions is no integer.
std::vector<TrajectoryAction> load_action_sequence_from_json(const std::filesystem::path& path);

// The list the trajectory player takes: [{"index", "name", "trajectory"}, ...].
nlohmann::json actions_to_json(const std::vector<TrajectoryAction>& actions);
