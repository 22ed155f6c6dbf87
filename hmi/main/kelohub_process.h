// The HMI's own hub: `kelohub` started as a child process at start-up and
// ended at shutdown.
//
// The hub gets no arguments; its folder (`bin` in the application folder) is
// its working folder, so it finds its kelohub_cfg.ini there or one folder up.
// Its standard input is a pipe held open and never written (the hub's console
// ends the hub at the end of its input, so a hub whose HMI died ends by
// itself); its standard output and error are drained on threads so the hub
// never stalls on a full pipe.
//
// One process-wide slot holds the child from the start until a stop. Both
// calls run on the HMI's main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class ChildProcess;

struct HubStartOptions {
    // The program; empty: `bin/kelohub` in the application folder.
    std::filesystem::path program{};
    // The start check: `attempts` times, wait `check_interval`, then look
    // whether the hub still runs.
    std::chrono::milliseconds check_interval{1000};
    int attempts = 5;
    // The wait before each check; empty: sleep `check_interval`. (Tests that
    // know the child ends pass a wait for its end instead.)
    std::function<void(const ChildProcess& child, std::chrono::milliseconds interval)> wait_before_check{};
    // Once a check finds the hub running: how long to wait, while it runs,
    // for `ready_text` on its standard output (the hub writes it when its
    // control port listens), so that the client's connect is not refused by
    // a hub that is still starting. A hub that ends meanwhile fails the
    // check; one that is still silent when the wait is over is taken as
    // started. 0: not waited for (stand-ins that never write the text).
    std::string ready_text = "Control Service started!";
    std::chrono::milliseconds ready_wait{15000};
    // How long a stop waits after the termination signal before killing.
    std::chrono::milliseconds stop_wait{5000};
};

// "kelohub" (on Windows "kelohub.exe").
const char* kelohub_executable_name();
// `bin/<executable>` in `app_dir`.
std::filesystem::path kelohub_path(const std::filesystem::path& app_dir);

// Starts the hub; true when it runs after the start check (and the wait for
// its control port). Never throws.
bool start_kelohub();
bool start_kelohub(const HubStartOptions& options);
// Ends the held hub and everything it started, and empties the slot; with an
// empty slot it does nothing and logs nothing.
void stop_kelohub();

// The held hub's process id, or none when the slot is empty.
std::optional<int> kelohub_pid();
