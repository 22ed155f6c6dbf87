// The start-up pieces that need no display: the hub child (start check,
// drained output, stops), the settings-file search, the single-instance
// segment, the display scale and the display environment.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSharedMemory>
#include <QUuid>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fake_hub.h"
#include "foundation/global_config.h"
#include "main/app_paths.h"
#include "main/child_process.h"
#include "main/kelohub_process.h"
#include "main/single_instance_checker.h"
#include "main/startup.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hmi_test::RecordingLogger;
using hmi_test::TempDir;

// A shell script as a stand-in hub.
fs::path write_script(const fs::path& dir, const std::string& body, bool executable = true) {
    const fs::path path = dir / "kelohub";
    // The first line lets the kernel run the file directly as a program, so the tests pass only
    // the script's body.
    hmi_test::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), executable ? 0755 : 0644);
    return path;
}

// True once the process has ended, even if its parent has not collected it yet: such a zombie
// keeps its /proc entry, so a missing entry alone would be too strict a test.
bool gone_or_zombie(int pid) {
    const fs::path stat = "/proc/" + std::to_string(pid) + "/stat";
    std::error_code ec;
    if (!fs::exists(stat, ec)) return true;
    const std::string text = hmi_test::read_file(stat);
    // The command name stands in parentheses and may itself hold spaces or a closing parenthesis,
    // so the last one is sought. In "4711 (sleep) Z 1" it is at index 11 and the state letter at
    // 13.
    const auto close = text.rfind(')');
    // Text without a closing parenthesis, or cut off right after it, counts as still running; a
    // caller that polls simply asks again.
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Puts a recording logger in the place of the process-wide one and gives each test its own folder.
// The hub slot behind start_kelohub, stop_kelohub and kelohub_pid is shared by the process too, so
// a test must leave it empty for the next.
struct HubChildTest : ::testing::Test {
    std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
    LoggerPtr previous;
    TempDir dir;

    void SetUp() override {
        // Taken before the swap, since afterwards the global configuration returns the recorder.
        previous = global_config().logger();
        global_config().update_global_logger(log);
    }
    void TearDown() override {
        // Stops whatever a test left running, also after an ASSERT ended it early. It comes before
        // the logger is put back, so the stop's messages still go to the recorder, and before the
        // folder that the script runs in is destroyed.
        stop_kelohub();
        global_config().update_global_logger(previous);
    }

    // Options for a stand-in hub that keeps running: no need to wait a whole
    // second, nor for a ready line that it never writes.
    HubStartOptions quick(const fs::path& program) {
        HubStartOptions o;
        o.program = program;
        o.check_interval = 20ms;
        o.ready_wait = 0ms;
        return o;
    }
    std::vector<std::string> warnings() const { return log->messages(LogLevel::Warning); }
};

TEST_F(HubChildTest, AMissingProgramIsReportedAtOnce) {
    const fs::path missing = dir.path() / "bin" / "kelohub";
    HubStartOptions o;
    o.program = missing;
    EXPECT_FALSE(start_kelohub(o));
    // One line and no start check at all.
    EXPECT_EQ(log->messages(), (std::vector<std::string>{"kelohub not found at: " + missing.string()}));
    EXPECT_FALSE(kelohub_pid());
    stop_kelohub();
    EXPECT_EQ(log->messages().size(), 1u);  // an empty slot stops silently
}

TEST_F(HubChildTest, AHubThatEndsAtOnceHasItsErrorOutputLogged) {
    HubStartOptions o;
    // The line on the error stream and the status 3 both come back in the log: the first when the
    // start fails, the second when the stop finds the hub ended.
    o.program = write_script(dir.path(), "echo 'cannot open port: permission denied' >&2\nexit 3\n");
    // The check waits for the end it knows will come, instead of a second.
    o.wait_before_check = [](const ChildProcess& child, std::chrono::milliseconds) { child.wait_for_exit(10s); };
    EXPECT_FALSE(start_kelohub(o));
    // The child has ended by the first check, yet all five attempts are made and logged before the
    // start gives up.
    EXPECT_EQ(warnings(),
              (std::vector<std::string>{"kelohub not ready yet, attempt 1/5", "kelohub not ready yet, attempt 2/5",
                                        "kelohub not ready yet, attempt 3/5", "kelohub not ready yet, attempt 4/5",
                                        "kelohub not ready yet, attempt 5/5"}));
    // The hub's own error output is logged ahead of the verdict. The 5 seconds belong to the
    // message text; this run waits only for the script's end.
    EXPECT_EQ(log->messages(LogLevel::Error),
              (std::vector<std::string>{"kelohub stderr: cannot open port: permission denied",
                                        "kelohub failed to start after 5 seconds"}));
    // The slot keeps the ended hub; the stop finds it ended.
    EXPECT_TRUE(kelohub_pid());
    stop_kelohub();
    EXPECT_TRUE(log->contains("Stopping kelohub..."));
    EXPECT_TRUE(log->contains("kelohub had already ended (exit status 3)"));
    // A failed start leaves the ended child in the slot, and it is the stop that empties it.
    EXPECT_FALSE(kelohub_pid());
}

TEST_F(HubChildTest, TheHubRunsInItsFolderWithItsInputHeldOpenAndNeverWritten) {
    // The folder name is written to a temporary file and then renamed, so `where` is complete as
    // soon as it exists. The read blocks while the input is open and empty; a line or the end of
    // input would both create `got`.
    const fs::path script = write_script(dir.path(),
                                         "pwd > where.tmp && mv where.tmp where\n"
                                         "if read line; then echo \"$line\" > got; else echo eof > got; fi\n");
    ASSERT_TRUE(start_kelohub(quick(script)));
    EXPECT_TRUE(log->contains("Starting kelohub from: " + script.string()));
    EXPECT_TRUE(log->contains("kelohub started successfully"));
    ASSERT_TRUE(hmi_test::eventually([&] { return fs::exists(dir.path() / "where"); }, 10s));
    // pwd prints the resolved folder, so the expected path is resolved too, in case the temporary
    // folder is reached through a symbolic link.
    EXPECT_EQ(hmi_test::read_file(dir.path() / "where"), fs::canonical(dir.path()).string() + "\n");
    // Still reading: its input is open and nothing came.
    EXPECT_FALSE(fs::exists(dir.path() / "got"));
    stop_kelohub();
    EXPECT_TRUE(log->contains("kelohub stopped successfully"));
    // Had the stop closed the input and left the script time to react, the read would have met the
    // end of input and `got` would hold "eof".
    EXPECT_FALSE(fs::exists(dir.path() / "got"));
}

// The zero bytes contain no newline, so a reader that waits for the end of a line before it drains
// the pipe would not get past this flood either.
TEST_F(HubChildTest, AHubThatWritesALotNeverStalls) {
    // 64 MiB on each stream: a pipe nobody reads holds 64 KiB.
    const fs::path script = write_script(dir.path(),
                                         "head -c 67108864 /dev/zero\n"
                                         "head -c 67108864 /dev/zero >&2\n"
                                         "echo done > flooded\n"
                                         "exec sleep 600\n");
    ASSERT_TRUE(start_kelohub(quick(script)));
    // The file is made only after both head commands have written all their bytes, so its presence
    // shows that both streams were drained.
    ASSERT_TRUE(hmi_test::eventually([&] { return fs::exists(dir.path() / "flooded"); }, 60s));
    stop_kelohub();
    EXPECT_TRUE(log->contains("kelohub stopped successfully"));
}

TEST_F(HubChildTest, TheStopEndsEverythingTheHubStarted) {
    // The helper runs in the background and its process id, `$!`, goes to a file by rename, so the
    // test never reads half a number. The exec then turns the shell itself into the second sleep,
    // leaving the helper as a separate child.
    const fs::path script = write_script(dir.path(),
                                         "sleep 600 &\n"
                                         "echo $! > helper.tmp && mv helper.tmp helper\n"
                                         "exec sleep 600\n");
    ASSERT_TRUE(start_kelohub(quick(script)));
    ASSERT_TRUE(hmi_test::eventually([&] { return fs::exists(dir.path() / "helper"); }, 10s));
    const int helper = std::stoi(hmi_test::read_file(dir.path() / "helper"));
    // Shows that the helper was alive before the stop, so that its end below is the stop's doing.
    EXPECT_FALSE(gone_or_zombie(helper));
    stop_kelohub();
    // Polled, because the helper is not the test's own child: its end, and its collection by
    // whichever process inherits it, may come slightly after the stop returns.
    EXPECT_TRUE(hmi_test::eventually([&] { return gone_or_zombie(helper); }, 10s));
}

TEST_F(HubChildTest, AHubThatIgnoresTheTerminationSignalIsKilled) {
    // `ready` is written after the trap is set. A termination signal that came earlier would end
    // the shell in the ordinary way and the kill would not be reached.
    const fs::path script = write_script(dir.path(),
                                         "trap '' TERM\n"
                                         "echo ready > ready\n"
                                         "while :; do sleep 1; done\n");
    HubStartOptions o = quick(script);
    // The short wait keeps the test quick and comes back as the 200 ms in the expected message.
    o.stop_wait = 200ms;
    ASSERT_TRUE(start_kelohub(o));
    ASSERT_TRUE(hmi_test::eventually([&] { return fs::exists(dir.path() / "ready"); }, 10s));
    stop_kelohub();
    EXPECT_TRUE(log->contains(
        "Error stopping kelohub: it did not end within 200 ms of the termination signal and was killed (signal 9 "
        "(Killed))"));
    EXPECT_FALSE(log->contains("kelohub stopped successfully"));
    EXPECT_FALSE(kelohub_pid());
}

// The wait, after the check found the hub running, for the line the hub
// writes once its control port listens (a slow hub is still starting then).
struct ReadyCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // or underscores.
    const char* name;
    const char* script;
    std::chrono::milliseconds ready_wait;
    bool started;
    // Compared as a whole list, so an additional warning or another order fails the case; the same
    // holds for the errors.
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
    // The script makes the file `ready` before the line's second half: the
    // start must not have returned before it.
    bool makes_ready_file = false;
};

// Inherits the fixture's logger swap and its final stop, which ends the sleeping hubs of the cases
// that count as started.
class HubReadyWait : public HubChildTest, public ::testing::WithParamInterface<ReadyCase> {};

TEST_P(HubReadyWait, TheStartWaitsForTheControlServiceOrTheHubsEnd) {
    const ReadyCase& c = GetParam();
    HubStartOptions o;
    o.program = write_script(dir.path(), c.script);
    // Five checks at this interval take about 100 ms, while the scripts that speak or end do so
    // after 300 ms: the event falls into the wait for readiness, not into the start check.
    o.check_interval = 20ms;
    o.ready_wait = c.ready_wait;
    EXPECT_EQ(start_kelohub(o), c.started);
    EXPECT_EQ(warnings(), c.warnings);
    EXPECT_EQ(log->messages(LogLevel::Error), c.errors);
    EXPECT_EQ(log->contains("kelohub started successfully"), c.started);
    if (c.makes_ready_file) {
        EXPECT_TRUE(fs::exists(dir.path() / "ready"));
    }
}

// In the first case the two writes join to "[INFO] Control Service started!", which a reader
// looking at each piece alone would miss. The 15000 ms are an upper bound: the line is whole after
// about 0.4 s. The silent hub uses up its 300 ms and still counts as started, with a warning.
INSTANTIATE_TEST_SUITE_P(
    Cases, HubReadyWait,
    ::testing::Values(
        ReadyCase{"ReadyLineSplitOverTwoWrites",
                  "sleep 0.3\nprintf '[INFO] Control Serv'\nsleep 0.1\n: > ready\nprintf 'ice started!\\n'\n"
                  "exec sleep 600\n",
                  15000ms,
                  true,
                  {},
                  {},
                  true},
        ReadyCase{"HubEndsBeforeItIsReady",
                  "sleep 0.3\necho 'cannot bind control port' >&2\nexit 3\n",
                  15000ms,
                  false,
                  {"kelohub not ready yet, attempt 1/5", "kelohub not ready yet, attempt 2/5",
                   "kelohub not ready yet, attempt 3/5", "kelohub not ready yet, attempt 4/5",
                   "kelohub not ready yet, attempt 5/5"},
                  {"kelohub stderr: cannot bind control port", "kelohub failed to start after 5 seconds"}},
        ReadyCase{"SilentHubIsTakenAsStartedAfterTheWait",
                  "exec sleep 600\n",
                  300ms,
                  true,
                  {"kelohub runs but did not report its control service started within 300 ms; connecting anyway"},
                  {}}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_F(HubChildTest, AProgramThatCannotBeStartedIsReported) {
    HubStartOptions o;
    // Without an execute bit the file exists but cannot be run, so this passes the check for a
    // missing program and fails at the start itself.
    o.program = write_script(dir.path(), "exit 0\n", false);
    EXPECT_FALSE(start_kelohub(o));
    const auto errors = log->messages(LogLevel::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Error starting kelohub: cannot start " + o.program.string())) << errors[0];
    // No child came into being, so the slot stays empty, unlike after a hub that started and then
    // ended.
    EXPECT_FALSE(kelohub_pid());
}

// An error that escapes the start-up sequence: the launcher's critical box,
// over an application object of its own when none exists. Without a display
// the box is logged and answered by its button instead of waiting.
TEST(LauncherFailure, AnErrorThatEscapesStartUpIsShownInTheStartupErrorBox) {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    // Copied into a string because setenv may invalidate the pointer that getenv returned. An
    // unset variable stays distinct from an empty one, so that it can be unset again.
    const std::optional<std::string> saved = platform ? std::optional<std::string>(platform) : std::nullopt;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    auto log = std::make_shared<RecordingLogger>();
    const LoggerPtr previous = global_config().logger();
    global_config().update_global_logger(log);
    // Qt allows one application object at a time, and this test is about the path where none
    // exists yet.
    ASSERT_FALSE(QCoreApplication::instance());
    // Qt keeps using the argument strings for as long as its application object lives, so they
    // must outlast it.
    static char name[] = "hmi_startup_test";
    char* argv[] = {name, nullptr};
    int argc = 1;
    show_startup_error(argc, argv, "no settings folder");
    global_config().update_global_logger(previous);
    if (saved) {
        ::setenv("QT_QPA_PLATFORM", saved->c_str(), 1);
    } else {
        ::unsetenv("QT_QPA_PLATFORM");
    }
    EXPECT_TRUE(log->contains(
        "message box (no display to show it): Startup Error: Failed to start application: no settings folder"));
    EXPECT_FALSE(QCoreApplication::instance()) << "the box's own application object ends with it";
}

TEST(SettingsSearch, TakesTheFirstPlaceThatHoldsTheFile) {
    TempDir dir;
    const fs::path app = dir.path() / "app";
    const fs::path res = app / "_internal";
    const fs::path conf = res / "config";
    // In order of precedence, the strongest first. All four lie under `app`, so removing that
    // folder later clears them together.
    const std::vector<fs::path> places = {conf / "user_params.yaml", app / "config" / "user_params.yaml",
                                          app / "user_params.yaml", res / "user_test" / "config" / "user_params.yaml"};
    // From the last place to the first: each new file wins over the ones behind it.
    for (auto it = places.rbegin(); it != places.rend(); ++it) {
        fs::create_directories(it->parent_path());
        hmi_test::write_file(*it, "x: 1\n");
        // With only the last place filled, that one is found; once app/user_params.yaml exists as
        // well it wins, and so on up to the config folder.
        const SettingsSearch s = find_settings_file(app, res, conf);
        ASSERT_TRUE(s.found);
        EXPECT_EQ(*s.found, *it);
    }
    fs::remove_all(app);
    const SettingsSearch none = find_settings_file(app, res, conf);
    EXPECT_FALSE(none.found);
    // Without a hit the result still names the places searched: the preferred one, then the other
    // three in order.
    EXPECT_EQ(none.first, places[0]);
    EXPECT_EQ(none.fallbacks, std::vector<fs::path>(places.begin() + 1, places.end()));
}

TEST(AppPaths, TheResourceFolderIsInternalWhenInstalled) {
    TempDir dir;
    // Without an `_internal` folder the application folder itself serves; creating it changes the
    // answer for the same path.
    EXPECT_EQ(resource_dir_of(dir.path()), dir.path());
    fs::create_directories(dir.path() / "_internal");
    EXPECT_EQ(resource_dir_of(dir.path()), dir.path() / "_internal");
    EXPECT_EQ(kelohub_path(dir.path()), dir.path() / "bin" / "kelohub");
}

TEST(SingleInstance, OneHolderAtATime) {
    // A random key keeps the test apart from a running application and from other test runs on the
    // same machine.
    const QString key = "KeloHandQtHMI-test-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
    SingleInstanceChecker first(key);
    EXPECT_FALSE(first.is_running());
    EXPECT_TRUE(first.attached());
    {
        SingleInstanceChecker second(key);
        EXPECT_TRUE(second.is_running());
        EXPECT_FALSE(second.attached());
        second.release();  // nothing held: nothing happens
    }
    // Made after the second checker was destroyed, so it also shows that the loser's end did not
    // take the segment from the first.
    SingleInstanceChecker third(key);
    EXPECT_TRUE(third.is_running());  // the first still holds it
    first.release();
    EXPECT_FALSE(first.attached());
    first.release();
    // The same object answered true before the release: is_running looks again on each call and
    // takes the free segment, which is why a release follows.
    EXPECT_FALSE(third.is_running());
    third.release();
}

TEST(SingleInstance, ASegmentNoLiveProcessHoldsIsTakenOver) {
    // What an instance that was killed leaves: its key file and a segment
    // that no process is attached to.
    const QString key = "KeloHandQtHMI-test-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const std::string file = QSharedMemory(key).nativeKey().toStdString();
    // ftok derives its key from an existing file, so the file must be there first.
    hmi_test::write_file(file, "");
    // Path and letter must yield the key that the checker's own segment gets, or the checker would
    // meet no leftover and the test would show nothing.
    const key_t system_key = ::ftok(file.c_str(), 'Q');
    ASSERT_NE(system_key, -1);
    // IPC_EXCL makes the call fail if the segment already exists, so this one is new. It is never
    // attached, which leaves its attach count at zero.
    ASSERT_GE(::shmget(system_key, 1, 0600 | IPC_CREAT | IPC_EXCL), 0);

    SingleInstanceChecker checker(key);
    EXPECT_FALSE(checker.is_running());
    EXPECT_TRUE(checker.attached());
    checker.release();
    // Without IPC_CREAT this only looks the key up. A System V segment outlives its processes
    // until it is removed, so a forgotten one would be found here.
    EXPECT_EQ(::shmget(system_key, 0, 0400), -1);  // nothing is left behind
}

TEST(DisplayScale, FactorIsHeldWithinItsRangeAndShownAsAWholePercentage) {
    struct Case {
        double dpi;
        double ratio;
        double factor;
        const char* percent;
    };
    // 120 dpi over 96 gives 1.25, and so does a ratio of 1.25 at 96 dpi. 288 dpi and a ratio of 3
    // both give 3 and are held at 2.0; 48 dpi gives 0.5 and is raised to 0.8.
    const Case cases[] = {
        {96, 1.0, 1.0, "100%"}, {120, 1.0, 1.25, "125%"}, {96, 1.25, 1.25, "125%"},
        {96, 3.0, 2.0, "200%"}, {288, 1.0, 2.0, "200%"},  {48, 1.0, 0.8, "80%"},
    };
    // The expected texts come from the same formatter, so the test holds in whichever language is
    // current.
    auto text = [](const char* key) {
        return QString::fromStdString(global_config().language_formatter().get_text(key));
    };
    for (const auto& c : cases) {
        const double f = font_scale_factor(c.dpi, c.ratio);
        EXPECT_DOUBLE_EQ(f, c.factor) << c.dpi << " " << c.ratio;
        EXPECT_EQ(display_scaling_text(f), text("display_scaling_warning_info") + ": " + c.percent + "\n\n" +
                                               text("display_scaling_warning_info_2"));
    }
}

TEST(DisplayEnvironment, SetsTheDesktopVariablesAndKeepsAChosenPlatform) {
    struct Case {
        const char* platform;  // QT_QPA_PLATFORM before (null: unset)
        const char* wayland;
        const char* wsl;
        const char* expected;
    };
    // A platform already chosen wins even under Wayland, while an empty value counts as none. A
    // Wayland display comes before WSL, and WSL alone gives a list that Qt tries from left to
    // right.
    const Case cases[] = {
        {"offscreen", ":wayland-0", nullptr, "offscreen"},
        {nullptr, "wayland-0", "Debian", "wayland"},
        {nullptr, nullptr, "Debian", "wayland;xcb"},
        {nullptr, nullptr, nullptr, "xcb"},
        {"", nullptr, nullptr, "xcb"},
    };
    const char* names[] = {"QT_QPA_PLATFORM",   "WAYLAND_DISPLAY",      "WSL_DISTRO_NAME",    "QT_STYLE_OVERRIDE",
                           "GSETTINGS_BACKEND", "QT_QPA_PLATFORMTHEME", "XDG_CURRENT_DESKTOP"};
    std::vector<std::optional<std::string>> saved;
    for (const char* n : names)
        saved.push_back(std::getenv(n) ? std::optional<std::string>(std::getenv(n)) : std::nullopt);
    // A null value removes the variable, since setenv needs a real string and an empty one would
    // be a different case.
    auto put = [](const char* name, const char* value) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    };
    for (const auto& c : cases) {
        // The inputs are set afresh for each case because the call under test writes
        // QT_QPA_PLATFORM itself: the "offscreen" left by the first case would otherwise count as
        // chosen in the second.
        put("QT_QPA_PLATFORM", c.platform);
        put("WAYLAND_DISPLAY", c.wayland);
        put("WSL_DISTRO_NAME", c.wsl);
        ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
        set_display_environment();
        EXPECT_STREQ(std::getenv("QT_QPA_PLATFORM"), c.expected);
        EXPECT_STREQ(std::getenv("QT_STYLE_OVERRIDE"), "Fusion");
        EXPECT_STREQ(std::getenv("GSETTINGS_BACKEND"), "memory");
        EXPECT_STREQ(std::getenv("NO_AT_BRIDGE"), "1");
        // Set but empty: EXPECT_STREQ tells an empty string from a null pointer, so removing the
        // variable would not pass.
        EXPECT_STREQ(std::getenv("XDG_CURRENT_DESKTOP"), "");
    }
    for (std::size_t i = 0; i < saved.size(); ++i) put(names[i], saved[i] ? saved[i]->c_str() : nullptr);
}

}  // namespace
