/*
 * Maps a mode to the files it plays, and a list of files to one continuous list of actions. A
 * plan's files are meant to be passed on to load_trajectory_sequence, which finds and reads them
 * one after another through the trajectory file functions. Planning touches no disk, so a missing
 * file shows up at loading. The RPDO id is read from the configuration independently of both.
 */
#include "panels/top/trajectory_sequences.h"

#include <stdexcept>

#include <fmt/format.h>

#include "driver/user_config.h"
#include "panels/common/slots/panel_log.h"

namespace {

const char* const kInitial = "initial_pose.json";

}  // namespace

SequencePlan trajectory_sequence_plan(const std::string& mode, const FingerChoice& fingers,
                                      const std::optional<std::string>& handedness) {
    if (mode == "full") {
        // The initial pose opens and closes the sequence and separates most gestures; OK leads
        // straight into peace. A file listed several times is loaded again each time.
        return {{kInitial, "top_pinch_sequence.json", kInitial, "fist.json", kInitial, "OK.json", "peace.json",
                 kInitial, "fist.json", "thumb_up.json", kInitial},
                4.0};
    }
    if (mode == "single") {
        // The first finger chosen, tried from the index finger on.
        const char* file = "index_pinch.json";
        if (fingers.index)
            file = "index_pinch.json";
        else if (fingers.middle)
            file = "middle_pinch.json";
        else if (fingers.ring)
            file = "ring_pinch.json";
        else if (fingers.pinky)
            file = "pinky_pinch.json";
        return {{file}, 1.0};
    }
    if (mode == "glove") {
        // An unset handedness compares unequal to both strings and falls through to the exception,
        // where "R/L" stands in for it.
        if (handedness == "Left") return {{kInitial, "glove_pose_left.json"}, 1.0};
        if (handedness == "Right") return {{kInitial, "glove_pose_right.json"}, 1.0};
        throw std::invalid_argument(
            fmt::format("no glove pose for the hand's handedness '{}': the main board has not reported left or right",
                        handedness.value_or("R/L")));
    }
    throw std::invalid_argument(fmt::format("unknown trajectory mode '{}'", mode));
}

std::vector<TrajectoryAction> load_trajectory_sequence(const std::vector<std::string>& files,
                                                       const ResourceLayout& layout) {
    auto log = hmi_log();
    std::vector<TrajectoryAction> all;
    std::int64_t counter = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // A throw here or in the loader drops the actions gathered so far, so the caller gets the
        // whole sequence or none.
        const auto path = get_trajectory_path(files[i], layout);
        log->info(fmt::format("Loading trajectory {}/{}: {} from {}", i + 1, files.size(), files[i], path.string()));
        for (auto& action : load_action_sequence_from_json(path)) {
            // The number from the file is replaced: files with indices 0, 3 and 0, 1 give 0, 1, 2,
            // 3, without gaps or repeats.
            action.index = counter++;
            log->info(fmt::format("  Added action: {}", action.name));
            all.push_back(std::move(action));
        }
    }
    log->info(fmt::format("Loaded {} total actions from {} trajectory files", all.size(), files.size()));
    return all;
}

std::uint8_t rpdo_id_byte(const UserConfig& config) {
    const std::int64_t id = config.get_int("comm", "rpdo_id_csp", true);
    // The range is checked before narrowing, because the cast would turn 256 into 0.
    if (id < 0 || id > 255) throw std::out_of_range(fmt::format("rpdo_id_csp {} is not a byte (0-255)", id));
    return static_cast<std::uint8_t>(id);
}
