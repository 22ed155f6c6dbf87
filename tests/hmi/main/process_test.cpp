// kelo-hand-hmi as a process, each run in an application folder of its own:
// the settings search, the ends with their statuses, one instance per
// machine, the hub child in its good and bad forms, and a termination
// signal's ordered end. The window runs on the offscreen platform.
#include <gtest/gtest.h>

#include <csignal>

#include "app_folder.h"

namespace {

using namespace hmi_test;
using namespace std::chrono_literals;

// Nothing of the folder's hub is left running.
void expect_no_hub(const AppFolder& f) {
    EXPECT_TRUE(eventually([&] { return processes_in(f.bin).empty(); }, 10s))
        << processes_in(f.bin).size() << " process(es) of " << f.bin << " still run";
}

// ---------------------------------------------------------------------------
// Settings search: each place of the order, with the window switched off so
// the run ends after the list resets.

struct SettingsPlace {
    const char* name;
    fs::path (*where)(const AppFolder&);
};

void PrintTo(const SettingsPlace& place, std::ostream* os) { *os << place.name; }

class SettingsSearchRun : public ::testing::TestWithParam<SettingsPlace> {};

TEST_P(SettingsSearchRun, TheFirstPlaceThatHoldsTheFileIsUsed) {
    AppFolder f;
    f.install_hub();
    f.values.window_enabled = false;
    const fs::path chosen = f.write_settings(GetParam().where(f));
    // A file in a later place of the order loses.
    if (chosen != f.internal / "user_test" / "config" / "user_params.yaml") {
        f.write_settings(f.internal / "user_test" / "config" / "user_params.yaml");
    }
    HmiRun run(f);
    const auto status = run.wait();
    ASSERT_TRUE(status) << run.output();
    EXPECT_EQ(*status, 0) << run.output();
    EXPECT_EQ(run.count("using configuration file: " + chosen.string() + "\n"), 1u) << run.output();
    EXPECT_TRUE(run.in_order({"kelohub started successfully", "using configuration file:", "Cleaning up resources...",
                              "Stopping kelohub...", "kelohub stopped successfully"}))
        << run.output();
    expect_no_hub(f);
}

INSTANTIATE_TEST_SUITE_P(
    Places, SettingsSearchRun,
    ::testing::Values(
        SettingsPlace{"ConfigurationFolder", [](const AppFolder& f) { return f.config / "user_params.yaml"; }},
        SettingsPlace{"ConfigInAppFolder", [](const AppFolder& f) { return f.app / "config" / "user_params.yaml"; }},
        SettingsPlace{"AppFolder", [](const AppFolder& f) { return f.app / "user_params.yaml"; }},
        SettingsPlace{"UserTestConfig",
                      [](const AppFolder& f) { return f.internal / "user_test" / "config" / "user_params.yaml"; }}),
    [](const auto& place) { return std::string(place.param.name); });

TEST(HmiProcess, WithoutASettingsFileTheThreePlacesAreListed) {
    AppFolder f;
    f.install_hub();
    HmiRun run(f);
    const auto status = run.wait();
    ASSERT_TRUE(status) << run.output();
    EXPECT_EQ(*status, 1);
    EXPECT_TRUE(run.in_order({"error: cannot find configuration file user_params.yaml",
                              "please ensure the configuration file is in one of the following locations:",
                              "  - " + (f.app / "config" / "user_params.yaml").string(),
                              "  - " + (f.app / "user_params.yaml").string(),
                              "  - " + (f.internal / "user_test" / "config" / "user_params.yaml").string()}))
        << run.output();
    // The same lines in the box that a desktop start shows (logged here,
    // with no display to show it).
    EXPECT_TRUE(
        run.in_order({"message box (no display to show it): Startup Error: error: cannot find configuration "
                      "file user_params.yaml",
                      "  - " + (f.internal / "user_test" / "config" / "user_params.yaml").string()}))
        << run.output();
    EXPECT_EQ(run.count("  - "), 6u) << run.output();
    expect_no_hub(f);
}

TEST(HmiProcess, WithTheWindowSwitchedOffItEndsAfterTheResetsAndTheHubWithIt) {
    AppFolder f;
    f.install_hub();
    f.values.window_enabled = false;
    f.write_settings();
    HmiRun run(f);
    const auto status = run.wait();
    ASSERT_TRUE(status) << run.output();
    EXPECT_EQ(*status, 0) << run.output();
    EXPECT_TRUE(run.in_order({"Starting kelohub from: " + (f.bin / "kelohub").string(), "kelohub started successfully",
                              "user interface disabled", "Cleaning up resources...",
                              "Releasing single instance shared memory...", "Stopping kelohub...",
                              "kelohub stopped successfully"}))
        << run.output();
    EXPECT_EQ(run.count("Failed to reset devices"), 0u) << run.output();
    expect_no_hub(f);
}

TEST(HmiProcess, AScaledDisplayIsWarnedAboutAndStartUpGoesOn) {
    AppFolder f;
    f.install_hub();
    f.values.window_enabled = false;
    f.write_settings();
    HmiRun run(f, true, {"QT_SCALE_FACTOR=1.25"});
    const auto status = run.wait();
    ASSERT_TRUE(status) << run.output();
    EXPECT_EQ(*status, 0) << run.output();
    EXPECT_TRUE(run.in_order({"Checking display scaling...", "Font scale factor: 1.25",
                              "Display scaling warning: Detected system display scaling ratio greater than 100%: 125%",
                              "Display scaling warning shown, continuing program execution", "Starting kelohub..."}))
        << run.output();
}

TEST(HmiProcess, ABrokenDescriptionFileEndsStartUpWithStatusOne) {
    AppFolder f;
    f.install_hub();
    write_file(f.config / "kelo_hand.xml", "<?xml version=\"1.0\"?><Device><Objects><Object>");
    f.write_settings();
    HmiRun run(f);
    const auto status = run.wait();
    ASSERT_TRUE(status) << run.output();
    EXPECT_EQ(*status, 1) << run.output();
    EXPECT_TRUE(run.in_order(
        {"error running program: ", "message box (no display to show it): Startup Error: error running program: "}))
        << run.output();
    EXPECT_EQ(run.count("error running program: "), 2u) << run.output();  // the log line and the box
    expect_no_hub(f);
}

// ---------------------------------------------------------------------------
// One instance.

TEST(HmiProcess, ASecondInstanceSaysSoAndLeavesTheFirstAlone) {
    AppFolder f;
    f.install_hub();
    const fs::path settings = f.write_settings();
    HmiRun first(f);
    ASSERT_TRUE(first.wait_for_output("config file path: ")) << first.output();
    // A first run clears its first-run flag and saves the file once, at the
    // first port list pass after the window is up: the snapshot is taken
    // after that save.
    ASSERT_TRUE(
        hmi_test::eventually([&] { return read_file(settings).find("first_qt: false") != std::string::npos; }, 30s))
        << read_file(settings) << first.output();
    const std::string settings_text = read_file(settings);
    const auto written = fs::last_write_time(settings);

    HmiRun second(f);
    const auto status = second.wait();
    ASSERT_TRUE(status) << second.output();
    EXPECT_EQ(*status, 0) << second.output();
    EXPECT_TRUE(second.in_order({"Another instance of Kelo Hand HMI is already running",
                                 "Application Already Running: Another instance of Kelo Hand HMI is already running.",
                                 "Exiting due to another instance already running"}))
        << second.output();
    EXPECT_EQ(second.count("Starting kelohub"), 0u);
    EXPECT_EQ(read_file(settings), settings_text);
    EXPECT_EQ(fs::last_write_time(settings), written);

    // The first runs on.
    EXPECT_FALSE(first.wait(0s));
    first.signal(SIGTERM);
    const auto first_status = first.wait();
    ASSERT_TRUE(first_status) << first.output();
    EXPECT_EQ(*first_status, 0) << first.output();
    expect_no_hub(f);
}

TEST(HmiProcess, ASegmentLeftByAKilledInstanceDoesNotBlockTheNext) {
    AppFolder f;
    f.install_hub();
    f.write_settings();
    {
        HmiRun killed(f);
        ASSERT_TRUE(killed.wait_for_output("config file path: ")) << killed.output();
        killed.signal(SIGKILL);
        ASSERT_TRUE(killed.wait());
    }
    // Its hub reads the end of its input and ends by itself.
    expect_no_hub(f);

    f.values.window_enabled = false;
    f.write_settings();
    HmiRun next(f);
    const auto status = next.wait();
    ASSERT_TRUE(status) << next.output();
    EXPECT_EQ(*status, 0) << next.output();
    EXPECT_EQ(next.count("Another instance"), 0u) << next.output();
    EXPECT_EQ(next.count("user interface disabled"), 1u) << next.output();
}

// ---------------------------------------------------------------------------
// A termination signal.

TEST(HmiProcess, ATerminationSignalEndsEverythingInOrderWithStatusZero) {
    AppFolder f;
    f.install_hub();
    f.write_settings();
    HmiRun run(f);
    ASSERT_TRUE(run.wait_for_output("config file path: ")) << run.output();
    ASSERT_FALSE(processes_in(f.bin).empty());
    run.signal(SIGTERM);
    const auto status = run.wait();
    ASSERT_TRUE(status) << run.output();
    EXPECT_EQ(*status, 0) << run.output();
    EXPECT_EQ(run.count("Received signal 15, shutting down..."), 1u) << run.output();
    // Workers first (the client's threads among them), then the hook; the hook
    // runs a second time on the way out and finds nothing left to stop.
    EXPECT_TRUE(run.in_order({"Received signal 15, shutting down...", "All ports and threads released",
                              "Log cleanup system stopped", "Cleaning up resources...", "Log panel handler removed",
                              "Logger manager closed", "Releasing single instance shared memory...",
                              "Stopping kelohub...", "kelohub stopped successfully", "Cleaning up resources..."}))
        << run.output();
    EXPECT_EQ(run.count("Cleaning up resources..."), 2u) << run.output();
    EXPECT_EQ(run.count("Stopping kelohub..."), 1u) << run.output();
    expect_no_hub(f);
}

// ---------------------------------------------------------------------------
// The hub child in its bad forms.

TEST(HmiProcess, WithoutAHubProgramStartUpEndsAtTheFirstCommand) {
    AppFolder f;  // bin/ holds no hub, and none listens on the control port
    f.write_settings();
    HmiRun run(f);
    const auto status = run.wait();
    ASSERT_TRUE(status) << run.output();
    EXPECT_EQ(*status, 1) << run.output();
    EXPECT_TRUE(run.in_order({"kelohub not found at: " + (f.bin / "kelohub").string(),
                              "Warning: Failed to start kelohub, continuing without it...",
                              "using configuration file:", "disconnected from server",
                              "message box (no display to show it): Connection Lost: disconnected from server: the "
                              "control connection to the hub at 127.0.0.1:"}))
        << run.output();
    EXPECT_EQ(run.count("Cleaning up resources..."), 0u);  // the lost connection skips the hook
}

TEST(HmiProcess, AHubThatEndsAtOnceIsReportedAndStartUpGoesOn) {
    AppFolder f;
    f.install_hub_script("echo 'kelohub: cannot bind control port' >&2\nexit 3\n");
    // A stand-in hub on the control port answers the list requests.
    FakeHub hub;
    hub.set_responder([](const std::string& line) -> std::optional<std::string> {
        if (line == "lsdev") return std::string("{\"devices\": []}\r\n");
        if (line == "lsbind") return std::string("{\"binds\": []}\r\n");
        if (line == "lsport") return std::string("{\"ports\": [\"/dev/ttyKELO\"]}\r\n");
        return std::nullopt;
    });
    f.values.ctrl_port = hub.port();
    f.values.window_enabled = false;
    f.write_settings();
    HmiRun run(f);
    const auto status = run.wait();
    ASSERT_TRUE(status) << run.output();
    EXPECT_EQ(*status, 0) << run.output();
    EXPECT_TRUE(
        run.in_order({"kelohub not ready yet, attempt 1/5", "kelohub not ready yet, attempt 5/5",
                      "kelohub stderr: kelohub: cannot bind control port", "kelohub failed to start after 5 seconds",
                      "Warning: Failed to start kelohub, continuing without it...", "using configuration file:",
                      "user interface disabled", "Stopping kelohub...", "kelohub had already ended (exit status 3)"}))
        << run.output();
    EXPECT_EQ(run.count("kelohub not ready yet"), 5u);
}

// The real hub behind a script that makes it hard to start with: each run
// starts, connects, answers the resets and ends with the hub.
struct WrappedHub {
    const char* name;
    const char* script;  // runs ./kelohub-real in the end
};

void PrintTo(const WrappedHub& hub, std::ostream* os) { *os << hub.name; }

class WrappedHubRun : public ::testing::TestWithParam<WrappedHub> {};

TEST_P(WrappedHubRun, StartsConnectsAndEndsWithTheHub) {
    AppFolder f;
    f.install_hub("kelohub-real");
    f.install_hub_script(GetParam().script);
    f.values.window_enabled = false;
    f.write_settings();
    HmiRun run(f);
    const auto status = run.wait(120s);
    ASSERT_TRUE(status) << run.output();
    EXPECT_EQ(*status, 0) << run.output();
    EXPECT_TRUE(run.in_order({"kelohub started successfully",
                              "TCP client connected to 127.0.0.1:" + std::to_string(f.ports.ctrl),
                              "user interface disabled", "kelohub stopped successfully"}))
        << run.output();
    for (const char* text : {"Failed to reset devices", "Connection refused", "kelohub not ready yet"}) {
        EXPECT_EQ(run.count(text), 0u) << text << "\n" << run.output();
    }
    expect_no_hub(f);
}

INSTANTIATE_TEST_SUITE_P(Hubs, WrappedHubRun,
                         ::testing::Values(
                             // 256 MiB on the hub's output while it starts and answers the resets.
                             WrappedHub{"WritesALot", "head -c 268435456 /dev/zero &\nexec ./kelohub-real\n"},
                             // Still starting when the one-second check finds it running (as a
                             // sanitizer build on a loaded machine may be): waited for until it
                             // listens.
                             WrappedHub{"SlowToListen", "sleep 2\nexec ./kelohub-real\n"}),
                         [](const auto& hub) { return std::string(hub.param.name); });

// ---------------------------------------------------------------------------
// The installed layout.

TEST(HmiInstall, TheInstalledLayoutRunsAsItIs) {
    AppFolder f(/*copy=*/false);
    const fs::path install_log = f.root.path() / "install.txt";
    const std::string command = std::string("\"") + KELO_CMAKE_COMMAND + "\" --install \"" + KELO_BINARY_DIR +
                                "\" --prefix \"" + f.app.string() + "\" > \"" + install_log.string() + "\" 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << read_file(install_log);
    for (const fs::path& p : {f.hmi, f.bin / "kelohub", f.bin / "kelohub_cfg.ini", f.config / "user_params.yaml",
                              f.config / "kelo_hand.xml", f.config / "traject_json" / "demo_record_angles.json",
                              f.config / "traject_json"}) {
        EXPECT_TRUE(fs::exists(p)) << p;
    }
    EXPECT_FALSE(fs::exists(f.app / "config"));
    // Its own ports, so it meets no other hub; the window off, so it ends.
    write_file(f.bin / "kelohub_cfg.ini", hub_config_text(f.ports));
    f.values.window_enabled = false;
    f.write_settings();
    HmiRun run(f);
    const auto status = run.wait();
    ASSERT_TRUE(status) << run.output();
    EXPECT_EQ(*status, 0) << run.output();
    EXPECT_TRUE(run.in_order({"source code directory: " + f.internal.string(),
                              "configuration directory: " + f.config.string(), "kelohub started successfully",
                              "using configuration file: " + (f.config / "user_params.yaml").string(),
                              "kelohub stopped successfully"}))
        << run.output();
    // Its logs beside the program.
    EXPECT_TRUE(fs::is_directory(f.app / "logs"));
    expect_no_hub(f);
}

}  // namespace
