/*
 * Turns the process's surroundings into a folder layout, searches that layout for motion files and
 * reads them into actions. A ResourceOrigin is gathered from the system, resolve_resource_layout
 * reduces it to a base and a working folder, the candidate functions spell out the places in
 * order, and the get functions take the first that exists. Reading is separate and needs just a
 * path. The searches work from the layout they are given, so one built by hand steers them without
 * changing the process. A failed search or read throws, whereas an unresolved layout falls back to
 * the working folder.
 */
#include "panels/top/trajectory_files.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "driver/user_config.h"
#include "foundation/text_numbers.h"
#include "panels/common/slots/panel_log.h"

namespace fs = std::filesystem;

namespace {

// The error_code overload does not throw: a folder that cannot be examined counts as not holding
// the file, and the search moves on to the next candidate.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

fs::path working_folder() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return ec ? fs::path(".") : cwd;
}

// On failure the result is an empty path, which find_project_root answers with nullopt, so the
// layout goes on to its next choice.
fs::path executable_folder() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

// The three places under a folder that may hold a file of config/, in the
// packaged layout's order.
std::vector<fs::path> config_places(const fs::path& folder, const fs::path& relative) {
    return {folder / "config" / relative, folder / "user_test" / "config" / relative,
            folder / "src" / "user_test" / "config" / relative};
}

// The decimal number a key names, as the player writes numbers ("0", "12";
// no sign, no leading zero).
std::optional<std::uint64_t> decimal_key(std::string_view text) {
    // Refusing leading zeros makes number and key convert both ways: "7" passes and "07" does not.
    // The loader depends on this when it looks a number up again through std::to_string.
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    if (text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const auto v = parse_whole_number(text, 10, NumberSign::Refused);
    if (!v) return std::nullopt;
    return static_cast<std::uint64_t>(*v);
}

// The result refers either into `doc` or to the shared empty object, so `doc` must outlive it. A
// missing key reads as empty, but a key present with another type, null included, throws.
const nlohmann::json& object_or_empty(const nlohmann::json& doc, const char* key) {
    static const nlohmann::json empty = nlohmann::json::object();
    const auto it = doc.find(key);
    if (it == doc.end()) return empty;
    if (!it->is_object()) throw std::runtime_error(fmt::format("'{}' must be an object", key));
    return *it;
}

// A name that is no string is rendered as JSON text, so a warning can still show it: the number 5
// becomes "5".
std::string name_text(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Runs of missing action numbers up to this long are reported one line per
// number; a longer run (a file naming action 1000000 alone) takes one line.
constexpr std::uint64_t kListedMissingRun = 10;

// Reports the action numbers first to last (both included), which the file
// names nowhere, so that their generated names are missing too.
void report_missing_actions(std::uint64_t first, std::uint64_t last) {
    // The difference is one less than the count: 3 to 12 gives 9 and is listed as ten lines, while
    // 3 to 13 gives 10 and becomes one line for 11 actions.
    if (last - first < kListedMissingRun) {
        for (std::uint64_t i = first; i <= last; ++i)
            hmi_log()->warning(fmt::format("Action 'action_{}' not found in trajectory_points", i));
        return;
    }
    hmi_log()->warning(fmt::format("Actions 'action_{}' to 'action_{}' not found in trajectory_points ({} actions)",
                                   first, last, last - first + 1));
}

}  // namespace

// ---------------------------------------------------------------- layout

ResourceOrigin ResourceOrigin::of_process() {
    ResourceOrigin o;
    o.installed_dir = installed_resource_dir();
    o.code_dir = executable_folder();
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("KELOHAND_PROJECT_ROOT"); env && *env) o.env_root = fs::path(env);
    o.cwd = working_folder();
    return o;
}

ResourceLayout ResourceLayout::of_process() { return resolve_resource_layout(ResourceOrigin::of_process()); }

std::optional<fs::path> find_project_root(const fs::path& start) {
    static const char* const markers[] = {".git", "CMakeLists.txt", "LICENSE"};
    if (start.empty()) return std::nullopt;
    std::error_code ec;
    fs::path folder = fs::absolute(start, ec);
    if (ec) return std::nullopt;
    // The nearest folder wins, whichever marker it holds, because the markers are tried in one
    // folder before moving to its parent. From /opt/app/build the walk tests that folder, /opt/app
    // and /opt, then stops at the root.
    while (folder.has_parent_path() && folder != folder.root_path()) {
        for (const char* marker : markers) {
            if (path_exists(folder / marker)) return folder;
        }
        folder = folder.parent_path();
    }
    return std::nullopt;
}

ResourceLayout resolve_resource_layout(const ResourceOrigin& origin) {
    ResourceLayout layout;
    layout.cwd = origin.cwd;
    try {
        // An installed folder decides the matter alone: it is taken without checking that it
        // exists, and this is the one branch that leaves `packaged` true.
        if (!origin.installed_dir.empty()) {
            layout.packaged = true;
            layout.base = origin.installed_dir;
            return layout;
        }
        if (auto root = find_project_root(origin.code_dir)) {
            layout.base = *root;
            return layout;
        }
        // This overload of exists can throw. The catch below then logs the cause and the working
        // folder is used, as when no root is found.
        if (origin.env_root && fs::exists(*origin.env_root)) {
            layout.base = *origin.env_root;
            return layout;
        }
        hmi_log()->error(fmt::format("Could not find project root markers, using current working directory: {}",
                                     origin.cwd.string()));
    } catch (const std::exception& e) {
        hmi_log()->error(fmt::format("Failed to get resource base path: {}, using current working directory: {}",
                                     e.what(), origin.cwd.string()));
    }
    // Both the unresolved case and a caught exception arrive here. The flag is reset because an
    // exception may come after it was set above.
    layout.packaged = false;
    layout.base = origin.cwd;
    return layout;
}

fs::path get_resource_base_path() { return ResourceLayout::of_process().base; }

// ---------------------------------------------------------------- searches

std::vector<fs::path> trajectory_candidates(const std::string& file, const ResourceLayout& layout) {
    const fs::path relative = fs::path("traject_json") / file;
    std::vector<fs::path> out = config_places(layout.base, relative);
    // Under a development base the deepest place, src/user_test/config, is tried first; under a
    // packaged base config is. The working folder's three places follow in the packaged order in
    // both layouts, so when base and working folder are the same, each place is listed twice.
    if (!layout.packaged) std::reverse(out.begin(), out.end());
    for (auto& p : config_places(layout.cwd, relative)) out.push_back(std::move(p));
    return out;
}

fs::path get_trajectory_path(const std::string& file, const ResourceLayout& layout) {
    const auto candidates = trajectory_candidates(file, layout);
    // The first hit ends the search, so a file in an earlier place hides one of the same name
    // further on.
    for (const auto& p : candidates) {
        if (path_exists(p)) {
            hmi_log()->debug(fmt::format("Found trajectory file at: {}", p.string()));
            return p;
        }
    }
    hmi_log()->warning(
        fmt::format("Trajectory file '{}' not found in any of the {} checked locations:", file, candidates.size()));
    std::string message = fmt::format("Trajectory file '{}' not found. Expected locations:", file);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        hmi_log()->warning(fmt::format("  {}. {}", i + 1, candidates[i].string()));
        message += "\n  - " + candidates[i].string();
    }
    // The layout's own folder comes first in its order.
    message += "\n\nMost likely location: " + candidates.front().string();
    throw ResourceFileError(message);
}

std::vector<fs::path> payload_log_candidates(const ResourceLayout& layout) {
    const fs::path file = "trajectory_payload.log";
    std::vector<fs::path> out = config_places(layout.cwd, file);
    // Unlike the trajectory search, this one begins with the working folder, deepest place first
    // in both layouts. The base folder's places come after it.
    std::reverse(out.begin(), out.end());
    std::vector<fs::path> base = config_places(layout.base, file);
    if (!layout.packaged) std::reverse(base.begin(), base.end());
    out.insert(out.end(), base.begin(), base.end());
    return out;
}

fs::path get_trajectory_payload_log_path(const ResourceLayout& layout) {
    const auto candidates = payload_log_candidates(layout);
    for (const auto& p : candidates) {
        if (path_exists(p)) {
            hmi_log()->debug(fmt::format("Found trajectory payload log at: {}", p.string()));
            return p;
        }
    }
    // The new file goes to a place the search covers: the first candidate in development, the
    // base's config folder when packaged. A later call with the same layout therefore finds it
    // instead of creating another.
    fs::path target;
    if (layout.packaged) {
        target = layout.base / "config" / "trajectory_payload.log";
    } else {
        target = layout.cwd / "src" / "user_test" / "config" / "trajectory_payload.log";
        hmi_log()->info(fmt::format("Creating trajectory log file at: {}", target.string()));
    }
    try {
        fs::create_directories(target.parent_path());
        // Append mode creates a missing file but keeps the content of one that appeared after the
        // search.
        std::ofstream out(target, std::ios::binary | std::ios::app);
        if (!out) throw std::runtime_error(fmt::format("cannot create '{}'", target.string()));
        // Closing flushes the stream and can fail itself, so the state is tested again before the
        // file is reported as created.
        out.close();
        if (!out) throw std::runtime_error(fmt::format("cannot write '{}'", target.string()));
    } catch (const std::exception& e) {
        std::string message =
            fmt::format("Unable to create trajectory payload log file '{}'. Attempted locations:", target.string());
        for (const auto& p : candidates) message += "\n  - " + p.string();
        message += fmt::format("\n\nError: {}", e.what());
        throw ResourceFileError(message);
    }
    hmi_log()->info(fmt::format("Created trajectory payload log file at: {}", target.string()));
    return target;
}

// ---------------------------------------------------------------- loader

std::vector<TrajectoryAction> load_action_sequence_from_json(const fs::path& path) {
    // Whatever fails inside, from opening to a wrongly typed section, leaves through the one catch
    // below, so it is logged once and rethrown with the path in front.
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open the file");
        std::ostringstream text;
        text << in.rdbuf();
        // An empty file passes this check; the parser then rejects the empty text, which ends in
        // the same catch.
        if (in.bad()) throw std::runtime_error("cannot read the file");
        const nlohmann::json doc = nlohmann::json::parse(text.str());
        if (!doc.is_object()) throw std::runtime_error("the file does not hold a JSON object");

        const nlohmann::json& finger_action = object_or_empty(doc, "finger_action");
        const nlohmann::json& data_format = object_or_empty(doc, "data_format");
        const nlohmann::json& points = object_or_empty(doc, "trajectory_points");

        std::uint64_t total = 1;
        if (const auto it = data_format.find("total_actions"); it != data_format.end()) {
            // The unsigned test has to come first, since is_number_integer is true for unsigned
            // values too and reading one above the signed range as int64 would change it. A
            // negative total becomes 0, which gives an empty list without warnings.
            if (it->is_number_unsigned())
                total = it->get<std::uint64_t>();
            else if (it->is_number_integer())
                total = it->get<std::int64_t>() < 0 ? 0 : static_cast<std::uint64_t>(it->get<std::int64_t>());
            else
                throw std::runtime_error(fmt::format("total_actions must be an integer, not {}", it->dump()));
        }

        // The numbers below total_actions that can name an action: those
        // finger_action lists, and those of the points named "action_{i}"
        // that finger_action leaves unnamed. Any other number names nothing,
        // so a huge total_actions costs no more than the file's own actions.
        std::set<std::uint64_t> numbers;
        // JSON objects are walked in text order, where "10" comes before "2". The set puts the
        // numbers back in numeric order, which is the playing order.
        for (const auto& [key, value] : finger_action.items()) {
            if (const auto i = decimal_key(key); i && *i < total) numbers.insert(*i);
        }
        for (const auto& [key, value] : points.items()) {
            if (key.rfind("action_", 0) != 0) continue;
            const auto i = decimal_key(std::string_view(key).substr(7));
            // A number listed in finger_action keeps the name given there; "action_{i}" serves
            // just the numbers it leaves out.
            if (i && *i < total && !finger_action.contains(std::to_string(*i))) numbers.insert(*i);
        }

        // The numbers between 0 and the highest one named that name nothing
        // are reported in order among the others, a long run in one line, so
        // the warnings stay a few per action the file holds. A file naming
        // no number is missing action 0.
        if (numbers.empty() && total > 0) report_missing_actions(0, 0);
        std::uint64_t next = 0;
        std::vector<TrajectoryAction> actions;
        for (const std::uint64_t i : numbers) {
            // With names for 0 and 3, the step to 3 finds `next` at 1 and reports 1 to 2. Numbers
            // after the last named one are not reported here; they show up in the count warning at
            // the end.
            if (i > next) report_missing_actions(next, i - 1);
            next = i + 1;
            const auto named = finger_action.find(std::to_string(i));
            const std::string name = named != finger_action.end() ? name_text(*named) : fmt::format("action_{}", i);
            // A name that is no string is not looked up even if its rendered text matches a point;
            // it takes the path of a missing point and is skipped with a warning.
            const auto point = named != finger_action.end() && !named->is_string() ? points.end() : points.find(name);
            if (point == points.end()) {
                hmi_log()->warning(fmt::format("Action '{}' not found in trajectory_points", name));
                continue;
            }
            // The point is copied out of the document, which ends with this function. The number
            // from the file is kept, so skipped actions leave gaps in `index`.
            actions.push_back({static_cast<std::int64_t>(i), name, *point});
        }
        // A shortfall is a warning and not an error: the caller gets the actions that were found,
        // possibly none.
        if (actions.size() < total)
            hmi_log()->warning(fmt::format("Loaded {} actions, expected {}", actions.size(), total));
        return actions;
    } catch (const std::exception& e) {
        hmi_log()->error(fmt::format("Error loading trajectory from {}: {}", path.string(), e.what()));
        // The text reaches the user's box: it names the file.
        throw std::runtime_error(fmt::format("{}: {}", path.string(), e.what()));
    }
}

nlohmann::json actions_to_json(const std::vector<TrajectoryAction>& actions) {
    nlohmann::json list = nlohmann::json::array();
    // Braced pairs whose first member is a string become a JSON object, so each action is one
    // object with three keys.
    for (const auto& a : actions) list.push_back({{"index", a.index}, {"name", a.name}, {"trajectory", a.trajectory}});
    return list;
}
