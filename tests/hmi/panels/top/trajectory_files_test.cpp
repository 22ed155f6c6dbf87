// Where the trajectory files and the payload log are found in the packaged
// and the development layout, how a trajectory file is read, and the files
// and numbering of the sequences.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "control/recording_transport.h"
#include "driver/user_config.h"
#include "panels/top/trajectory_files.h"
#include "panels/top/trajectory_sequences.h"

namespace fs = std::filesystem;

namespace {

// A fresh folder per test, removed afterwards.
class TempTree : public ::testing::Test {
protected:
    // The folder name ends in six X characters because mkdtemp overwrites them in place to make it
    // unique, which is why it gets the string's own writable buffer. `root` is set only once the
    // folder exists; if the assertion fails it stays empty, and TearDown, which still runs, then
    // has nothing to remove.
    void SetUp() override {
        log = ops_test::install_recording_logger();
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = (fs::path(tmp && *tmp ? tmp : "/tmp") / "kelo-trajfiles-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root = templ;
    }
    // The error_code forms keep a failing cleanup from throwing out of the fixture. The owner's
    // rights are added back to the root first, since a folder without them could not be emptied.
    void TearDown() override {
        std::error_code ec;
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root, ec);
    }
    // Creates the missing parent folders and replaces the content of an existing file, so a test
    // can rewrite the same path per case. The stream is a temporary, closed at the end of its
    // statement, so the text is in the file before the path is returned.
    fs::path touch(const fs::path& p, const std::string& text = "") {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
        return p;
    }
    // Both layouts share the same two folders, so only the flag can change a result. Neither
    // folder is created here; a test makes what it needs through `touch`.
    ResourceLayout layout(bool packaged) const { return {packaged, root / "base", root / "cwd"}; }

    // Gathers the log lines of the whole test, so a test that counts lines per case has to clear
    // it before each one.
    std::shared_ptr<ops_test::RecordingLogger> log;
    fs::path root;
};

using ActionsResourceSearch = TempTree;

// The nearest marker wins: from d the search passes the unmarked c and stops at b, although a
// further up holds a LICENSE.
TEST_F(ActionsResourceSearch, ProjectRootIsTheFirstFolderUpwardWithAMarker) {
    touch(root / "a" / "LICENSE");
    touch(root / "a" / "b" / "CMakeLists.txt");
    fs::create_directories(root / "a" / "b" / "c" / "d");
    EXPECT_EQ(find_project_root(root / "a" / "b" / "c" / "d"), root / "a" / "b");
    EXPECT_EQ(find_project_root(root / "a" / "b"), root / "a" / "b");  // the start folder itself counts
    // A marker may be a folder as well as a file.
    fs::create_directories(root / "x" / ".git");
    EXPECT_EQ(find_project_root(root / "x"), root / "x");
    // An empty start gives no root at all instead of a search from the working folder.
    EXPECT_EQ(find_project_root(fs::path()), std::nullopt);
}

// Each case takes away the source that won before it, so the next one in the order has to answer.
// Of the folders named, inst and cwd are never created and are still expected as the base, whereas
// an environment folder has to exist to be taken.
TEST_F(ActionsResourceSearch, LayoutFollowsTheInstalledFolderThenTheRootThenTheEnvironmentThenTheWorkingFolder) {
    touch(root / "src" / "CMakeLists.txt");
    fs::create_directories(root / "src" / "build" / "bin");
    fs::create_directories(root / "env");
    struct Case {
        const char* what;
        ResourceOrigin origin;
        bool packaged;
        fs::path base;
    };
    // No start folder: no project root (the temporary folder itself may lie
    // inside a marked tree).
    const std::vector<Case> cases = {
        {"installed", {root / "inst", root / "src" / "build" / "bin", root / "env", root / "cwd"}, true, root / "inst"},
        {"development", {{}, root / "src" / "build" / "bin", root / "env", root / "cwd"}, false, root / "src"},
        {"environment", {{}, {}, root / "env", root / "cwd"}, false, root / "env"},
        {"missing environment", {{}, {}, root / "nothing", root / "cwd"}, false, root / "cwd"},
        {"no environment", {{}, {}, std::nullopt, root / "cwd"}, false, root / "cwd"},
    };
    for (const auto& c : cases) {
        const ResourceLayout l = resolve_resource_layout(c.origin);
        EXPECT_EQ(l.packaged, c.packaged) << c.what;
        EXPECT_EQ(l.base, c.base) << c.what;
        // The working folder is carried through unchanged even where another folder becomes the
        // base, because the file searches fall back to it later.
        EXPECT_EQ(l.cwd, root / "cwd") << c.what;
    }
    // The log is not cleared between cases, so this counts over all five: the two that end at the
    // working folder report it, and the other three must not.
    EXPECT_EQ(log->count(LogLevel::Error, "Could not find project root markers, using current working directory: " +
                                              (root / "cwd").string()),
              2);
}

// The base's three folders come before the working folder's three in both layouts. Only the order
// within the base differs: packaged starts at config, development starts at src/user_test/config
// and works back to config. The working folder's order stays the same.
TEST_F(ActionsResourceSearch, TrajectoryCandidatesInBothLayouts) {
    const fs::path b = root / "base", w = root / "cwd";
    const fs::path f = fs::path("traject_json") / "fist.json";
    const std::vector<fs::path> packaged = {
        b / "config" / f, b / "user_test/config" / f, b / "src/user_test/config" / f,
        w / "config" / f, w / "user_test/config" / f, w / "src/user_test/config" / f};
    const std::vector<fs::path> development = {
        b / "src/user_test/config" / f, b / "user_test/config" / f,    b / "config" / f, w / "config" / f,
        w / "user_test/config" / f,     w / "src/user_test/config" / f};
    EXPECT_EQ(trajectory_candidates("fist.json", layout(true)), packaged);
    EXPECT_EQ(trajectory_candidates("fist.json", layout(false)), development);
}

// The files are added and removed step by step, and each lookup depends on what the earlier steps
// left on disk.
TEST_F(ActionsResourceSearch, TheLayoutsOwnFolderWinsOverTheWorkingFolder) {
    const fs::path b = root / "base", w = root / "cwd";
    touch(w / "config/traject_json/fist.json");
    touch(b / "config/traject_json/fist.json");
    EXPECT_EQ(get_trajectory_path("fist.json", layout(true)), b / "config/traject_json/fist.json");
    // This file now comes first for development, while the packaged layout still finds config
    // first, so the same tree gives two different answers.
    touch(b / "src/user_test/config/traject_json/fist.json");
    EXPECT_EQ(get_trajectory_path("fist.json", layout(false)), b / "src/user_test/config/traject_json/fist.json");
    EXPECT_EQ(get_trajectory_path("fist.json", layout(true)), b / "config/traject_json/fist.json");
    // With the base gone, the search falls through to the working folder's copy written at the
    // start.
    fs::remove_all(b);
    EXPECT_EQ(get_trajectory_path("fist.json", layout(false)), w / "config/traject_json/fist.json");
    EXPECT_TRUE(log->contains("Found trajectory file at: " + (w / "config/traject_json/fist.json").string()));
}

// Nothing is created on disk, so all six candidates miss in either layout. The error text is
// compared whole, so the order of the candidates and the line breaks are part of what is checked.
TEST_F(ActionsResourceSearch, AMissingFileNamesEveryCandidateAndTheLikelyPlace) {
    for (const bool packaged : {true, false}) {
        log->clear();
        const auto candidates = trajectory_candidates("OK.json", layout(packaged));
        try {
            get_trajectory_path("OK.json", layout(packaged));
            FAIL() << "no error";
        } catch (const ResourceFileError& e) {
            std::string expected = "Trajectory file 'OK.json' not found. Expected locations:";
            for (const auto& c : candidates) expected += "\n  - " + c.string();
            // The likely place is the first candidate of the layout: config when packaged,
            // src/user_test/config in development.
            const fs::path likely =
                root / "base" / (packaged ? "config" : "src/user_test/config") / "traject_json" / "OK.json";
            expected += "\n\nMost likely location: " + likely.string();
            EXPECT_EQ(e.what(), expected);
        }
        EXPECT_EQ(
            log->count(LogLevel::Warning, "Trajectory file 'OK.json' not found in any of the 6 checked locations:"), 1);
        // The logged list counts from 1, so entry 6 is the candidate at position 5.
        EXPECT_EQ(log->count(LogLevel::Warning, "  6. " + candidates[5].string()), 1);
    }
}

// Unlike a trajectory file, a missing payload log is created. Development puts it below the
// working folder, packaged below the base. The steps build on each other's files.
TEST_F(ActionsResourceSearch, PayloadLogIsFoundOrCreatedEmptyWhereTheLayoutKeepsIt) {
    const fs::path b = root / "base", w = root / "cwd";
    const fs::path dev_target = w / "src/user_test/config/trajectory_payload.log";
    EXPECT_EQ(get_trajectory_payload_log_path(layout(false)), dev_target);
    EXPECT_TRUE(fs::exists(dev_target));
    EXPECT_EQ(fs::file_size(dev_target), 0u);
    EXPECT_TRUE(log->contains("Created trajectory payload log file at: " + dev_target.string()));

    const fs::path packaged_target = b / "config/trajectory_payload.log";
    // The log created for development lies at the packaged layout's first candidate too, so it has
    // to go, or the next call would find it instead of creating one in the base.
    fs::remove_all(w);
    EXPECT_EQ(get_trajectory_payload_log_path(layout(true)), packaged_target);
    EXPECT_TRUE(fs::exists(packaged_target));

    // Found again (not recreated): the working folder's are tried first.
    touch(w / "config/trajectory_payload.log", "AA BB\n");
    // The base's log from the step before still exists, so this result shows that the working
    // folder is searched ahead of the base.
    EXPECT_EQ(get_trajectory_payload_log_path(layout(true)), w / "config/trajectory_payload.log");
    EXPECT_EQ(payload_log_candidates(layout(true)).front(), w / "src/user_test/config/trajectory_payload.log");
    EXPECT_EQ(payload_log_candidates(layout(false)).back(), b / "config/trajectory_payload.log");
}

TEST_F(ActionsResourceSearch, APayloadLogThatCannotBeCreatedFailsWithTheCandidates) {
    // Creating the folder fails because a plain file already has its name. This holds for every
    // user, whereas removed write rights would not stop root.
    touch(root / "base" / "config");  // a file where the folder would go
    try {
        get_trajectory_payload_log_path(layout(true));
        FAIL() << "no error";
    } catch (const ResourceFileError& e) {
        const std::string what = e.what();
        // A reverse search limited to position 0 matches only at the start, so this checks the
        // prefix and leaves the list of candidates after it open.
        EXPECT_EQ(what.rfind("Unable to create trajectory payload log file '" +
                                 (root / "base/config/trajectory_payload.log").string() + "'. Attempted locations:",
                             0),
                  0u)
            << what;
        EXPECT_NE(what.find("\n\nError: "), std::string::npos);
    }
}

// ---------------------------------------------------------------- loader

using ActionsTrajectoryLoader = TempTree;

// A JSON array of twenty consecutive numbers starting at `v`: pose(100) is [100,101,...,119].
// Different starts keep the poses of one file distinguishable.
std::string pose(int v) {
    std::string out = "[";
    for (int i = 0; i < 20; ++i) out += (i ? "," : "") + std::to_string(v + i);
    return out + "]";
}

// Checks which actions are loaded, in which order, and the exact warnings for what is missing.
TEST_F(ActionsTrajectoryLoader, ActionsInPlayingOrderWithTheirWarnings) {
    struct Case {
        const char* what;
        std::string json;
        std::vector<std::string> names;
        std::vector<std::string> warnings;
    };
    // Without data_format the total counts as 1, so only "a" loads and nothing is warned about. A
    // total beyond the file's content does not drive the search: with 4000000000000 it ends at
    // action_7, the last number the file can supply. Short gaps get one warning per number, as for
    // action_2 to action_6, while the run of eleven is folded into one line. Numbers past the last
    // one supplied show up only in the final "Loaded ... expected ..." line.
    const std::vector<Case> cases = {
        {"missing action",
         R"({"finger_action":{"0":"a","1":"gone","2":"b"},"data_format":{"total_actions":3},
             "trajectory_points":{"a":)" +
             pose(0) + R"(,"b":)" + pose(100) + "}}",
         {"a", "b"},
         {"Action 'gone' not found in trajectory_points", "Loaded 2 actions, expected 3"}},
        {"no data_format",
         R"({"finger_action":{"0":"a","1":"b"},"trajectory_points":{"a":)" + pose(0) + R"(,"b":)" + pose(1) + "}}",
         {"a"},
         {}},
        {"generated name", R"({"trajectory_points":{"action_0":)" + pose(0) + "}}", {"action_0"}, {}},
        {"huge total, only the file's actions",
         R"({"finger_action":{"0":"a","1":"b"},"data_format":{"total_actions":4000000000000},
             "trajectory_points":{"a":)" +
             pose(0) + R"(,"b":)" + pose(1) + R"(,"action_7":)" + pose(2) + "}}",
         {"a", "b", "action_7"},
         {"Action 'action_2' not found in trajectory_points", "Action 'action_3' not found in trajectory_points",
          "Action 'action_4' not found in trajectory_points", "Action 'action_5' not found in trajectory_points",
          "Action 'action_6' not found in trajectory_points", "Loaded 3 actions, expected 4000000000000"}},
        {"numbers missing between named ones, in their place",
         R"({"finger_action":{"0":"a","3":"b","4":"gone"},"data_format":{"total_actions":6},
             "trajectory_points":{"a":)" +
             pose(0) + R"(,"b":)" + pose(1) + "}}",
         {"a", "b"},
         {"Action 'action_1' not found in trajectory_points", "Action 'action_2' not found in trajectory_points",
          "Action 'gone' not found in trajectory_points", "Loaded 2 actions, expected 6"}},
        {"a long run of missing numbers in one line",
         R"({"finger_action":{"0":"a","12":"b"},"data_format":{"total_actions":13},
             "trajectory_points":{"a":)" +
             pose(0) + R"(,"b":)" + pose(1) + "}}",
         {"a", "b"},
         {"Actions 'action_1' to 'action_11' not found in trajectory_points (11 actions)",
          "Loaded 2 actions, expected 13"}},
        {"no number named",
         R"({"data_format":{"total_actions":3},"trajectory_points":{"x":)" + pose(0) + "}}",
         {},
         {"Action 'action_0' not found in trajectory_points", "Loaded 0 actions, expected 3"}},
        {"zero total",
         R"({"data_format":{"total_actions":0},"trajectory_points":{"action_0":)" + pose(0) + "}}",
         {},
         {}},
    };
    for (const auto& c : cases) {
        // Without this the warnings of the earlier cases would be compared again.
        log->clear();
        const auto path = touch(root / "t.json", c.json);
        const auto actions = load_action_sequence_from_json(path);
        std::vector<std::string> names;
        for (const auto& a : actions) names.push_back(a.name);
        EXPECT_EQ(names, c.names) << c.what;
        std::vector<std::string> warnings;
        // Only warnings are kept, in the order logged, so an extra, absent or swapped one fails
        // the case, while lines of other levels do not matter.
        for (const auto& l : log->lines())
            if (l.level == LogLevel::Warning) warnings.push_back(l.message);
        EXPECT_EQ(warnings, c.warnings) << c.what;
    }
    // The first case again, for the fields beside the name. "b" is the second action loaded but
    // keeps the number 2 from the file, because the missing "gone" still uses up number 1.
    const auto actions = load_action_sequence_from_json(touch(root / "t.json", cases[0].json));
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[1].index, 2);
    EXPECT_EQ(actions[1].trajectory, nlohmann::json::parse(pose(100)));
}

// A total given as the string "2" or as 2.0 is refused, not converted. The byte 0xff can never
// occur in UTF-8, so the last text fails although its JSON structure is complete.
TEST_F(ActionsTrajectoryLoader, UnreadableFilesFailAndAreLogged) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not JSON", "{\"finger_action\": "},
        {"total not an integer", R"({"data_format":{"total_actions":"2"},"trajectory_points":{}})"},
        {"total a float", R"({"data_format":{"total_actions":2.0},"trajectory_points":{}})"},
        {"points not an object", R"({"trajectory_points":[1,2]})"},
        {"not UTF-8", "{\"finger_action\":{\"0\":\"\xff\"}}"},
    };
    for (const auto& [what, json] : cases) {
        log->clear();
        const auto path = touch(root / "bad.json", json);
        try {
            load_action_sequence_from_json(path);
            ADD_FAILURE() << what << ": no error";
        } catch (const std::exception& e) {
            // The error names the file, for the box that shows it.
            EXPECT_EQ(std::string(e.what()).rfind(path.string() + ": ", 0), 0u) << what << ": " << e.what();
        }
        // The failure is logged as well as thrown, so it is on record even if a caller handles the
        // exception.
        EXPECT_TRUE(log->contains("Error loading trajectory from " + path.string() + ": ")) << what;
    }
    EXPECT_ANY_THROW(load_action_sequence_from_json(root / "none.json"));
}

// ---------------------------------------------------------------- sequences

TEST(ActionsTrajectorySequences, FilesAndStepAngleOfEachMode) {
    using Files = std::vector<std::string>;
    // The order and the repeats are part of the plan: initial_pose.json appears five times and
    // fist.json twice, so the list must not be reduced to distinct names. OK.json leads straight
    // into peace.json with no initial pose between them.
    const Files full = {"initial_pose.json", "top_pinch_sequence.json", "initial_pose.json",
                        "fist.json",         "initial_pose.json",       "OK.json",
                        "peace.json",        "initial_pose.json",       "fist.json",
                        "thumb_up.json",     "initial_pose.json"};
    struct Case {
        std::string mode;
        FingerChoice fingers;
        std::optional<std::string> handedness;
        Files files;
        double step;
    };
    // In single mode no chosen finger means the index finger, and with several chosen the earlier
    // one wins, so middle and pinky together give the middle pinch. Handedness matters only to the
    // glove mode here; full and single plan without it.
    const std::vector<Case> cases = {
        {"full", {}, std::nullopt, full, 4.0},
        {"single", {}, std::nullopt, {"index_pinch.json"}, 1.0},
        {"single", {.middle = true}, std::nullopt, {"middle_pinch.json"}, 1.0},
        {"single", {.ring = true}, std::nullopt, {"ring_pinch.json"}, 1.0},
        {"single", {.pinky = true}, std::nullopt, {"pinky_pinch.json"}, 1.0},
        {"single", {.middle = true, .pinky = true}, std::nullopt, {"middle_pinch.json"}, 1.0},
        {"glove", {}, "Left", {"initial_pose.json", "glove_pose_left.json"}, 1.0},
        {"glove", {}, "Right", {"initial_pose.json", "glove_pose_right.json"}, 1.0},
    };
    for (const auto& c : cases) {
        const SequencePlan plan = trajectory_sequence_plan(c.mode, c.fingers, c.handedness);
        EXPECT_EQ(plan.files, c.files) << c.mode;
        EXPECT_EQ(plan.step_angle_deg, c.step) << c.mode;
    }
    // The glove mode needs exactly one known side: no handedness and the undecided "R/L" are both
    // refused instead of falling back to a default hand. An unknown mode is refused in the same
    // way.
    EXPECT_THROW(trajectory_sequence_plan("glove", {}, std::nullopt), std::invalid_argument);
    EXPECT_THROW(trajectory_sequence_plan("glove", {}, std::string("R/L")), std::invalid_argument);
    EXPECT_THROW(trajectory_sequence_plan("demo", {}, std::nullopt), std::invalid_argument);
}

using ActionsSequenceLoad = TempTree;

TEST_F(ActionsSequenceLoad, ActionsAreNumberedAcrossTheWholeSequence) {
    const fs::path dir = root / "base/config/traject_json";
    touch(dir / "two.json", R"({"finger_action":{"0":"p","1":"q"},"data_format":{"total_actions":2},
                                "trajectory_points":{"p":)" +
                                pose(0) + R"(,"q":)" + pose(1) + "}}");
    touch(dir / "one.json", R"({"trajectory_points":{"action_0":)" + pose(2) + "}}");
    const auto actions = load_trajectory_sequence({"two.json", "one.json", "two.json"}, layout(true));
    std::vector<std::pair<std::int64_t, std::string>> got;
    for (const auto& a : actions) got.emplace_back(a.index, a.name);
    const std::vector<std::pair<std::int64_t, std::string>> expected = {
        {0, "p"}, {1, "q"}, {2, "action_0"}, {3, "p"}, {4, "q"}};
    EXPECT_EQ(got, expected);
    // The progress text counts files from 1, so the second of three reads 2/3.
    EXPECT_TRUE(log->contains("Loading trajectory 2/3: one.json from " + (dir / "one.json").string()));
    EXPECT_EQ(log->count(LogLevel::Info, "Loaded 5 total actions from 3 trajectory files"), 1);
    const auto list = actions_to_json(actions);
    // The JSON list carries the number within the sequence, not the 0 that one.json gave this
    // action.
    EXPECT_EQ(list[2]["index"], 2);
    EXPECT_EQ(list[2]["name"], "action_0");
    // One missing file fails the whole load; the actions already read from two.json are not
    // returned as a partial sequence.
    EXPECT_THROW(load_trajectory_sequence({"two.json", "missing.json"}, layout(true)), ResourceFileError);
}

// Runs against the real files of the source tree. The working folder is the empty temporary one,
// so a file can only be found below the source folder.
TEST_F(ActionsSequenceLoad, TheShippedFilesLoadInTheDevelopmentLayout) {
    const ResourceLayout dev{false, KELO_SOURCE_DIR, root};
    for (const char* mode : {"full", "single"}) {
        const auto plan = trajectory_sequence_plan(mode, {}, std::nullopt);
        const auto actions = load_trajectory_sequence(plan.files, dev);
        ASSERT_FALSE(actions.empty()) << mode;
        // A pose must hold twenty values; another length in a shipped file fails here with the
        // action's name.
        for (const auto& a : actions) EXPECT_EQ(a.trajectory.size(), 20u) << a.name;
    }
    // config is the last of the base's folders tried in development, so this also requires that no
    // fist.json lies in the two user_test folders ahead of it.
    EXPECT_EQ(get_trajectory_path("fist.json", dev), fs::path(KELO_SOURCE_DIR) / "config/traject_json/fist.json");
}

// Both ends of the byte range, 0 and 255, are accepted. The values just outside must throw and not
// be cut to a byte, where 256 would turn into 0 and -1 into 255, both of which look valid.
TEST(ActionsRpdoIdByte, OnlyAByteIsTaken) {
    UserConfig config(nullptr, "");
    for (const auto& [text, expected] : std::vector<std::pair<std::string, int>>{{"1", 1}, {"255", 255}, {"0", 0}}) {
        // The same config object is loaded again for each value, so a later load has to replace
        // the number set by the one before.
        config.load_from_yaml("comm:\n  rpdo_id_csp: " + text + "\n");
        EXPECT_EQ(rpdo_id_byte(config), expected);
    }
    for (const char* bad : {"256", "-1"}) {
        config.load_from_yaml(std::string("comm:\n  rpdo_id_csp: ") + bad + "\n");
        EXPECT_THROW(rpdo_id_byte(config), std::out_of_range) << bad;
    }
}

}  // namespace
