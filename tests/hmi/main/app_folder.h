// The HMI as a process in an application folder of its own: the built
// kelo-hand-hmi and kelohub copied into a temporary folder laid out as
// installed (bin/ with the hub and its kelohub_cfg.ini on free ports,
// _internal/config/ with the device description file and the settings), its
// own TMPDIR (so the single-instance segments of parallel tests never meet),
// and its console output collected in a file.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_hub.h"

namespace hmi_test {

namespace fs = std::filesystem;

inline const fs::path kBuiltHmi = fs::path(KELO_APP_DIR) / "kelo-hand-hmi";
inline const fs::path kBuiltHub = fs::path(KELO_HUB_DIR) / "kelohub";
inline const fs::path kSourceConfig = fs::path(KELO_SOURCE_DIR) / "config";

// Processes whose program lies in `folder` or whose command line names it.
inline std::vector<int> processes_in(const fs::path& folder) {
    std::vector<int> out;
    const std::string mark = folder.string();
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (dirent* e = ::readdir(proc)) {
        const int pid = std::atoi(e->d_name);
        if (pid <= 0 || pid == ::getpid()) continue;
        const std::string base = std::string("/proc/") + e->d_name;
        std::error_code ec;
        const fs::path exe = fs::read_symlink(base + "/exe", ec);
        std::ifstream cmd(base + "/cmdline");
        std::ostringstream text;
        text << cmd.rdbuf();
        const std::string line = text.str();
        if ((!ec && exe.string().starts_with(mark)) || line.find(mark) != std::string::npos) out.push_back(pid);
    }
    ::closedir(proc);
    return out;
}

struct AppFolder {
    TempDir root;
    fs::path app = root.path() / "app";
    fs::path bin = app / "bin";
    fs::path internal = app / "_internal";
    fs::path config = internal / "config";
    fs::path tmp = root.path() / "tmp";
    fs::path hmi = app / "kelo-hand-hmi";
    HubPorts ports = free_hub_ports();
    SettingsValues values;

    // `copy`: the built program and the device description file are copied
    // in; otherwise the folder stays empty (for `cmake --install` to fill).
    explicit AppFolder(bool copy = true) {
        fs::create_directories(tmp);
        fs::permissions(tmp, fs::perms::owner_all);  // also the runtime folder, which must be private
        if (copy) {
            fs::create_directories(bin);
            fs::create_directories(config);
            fs::copy_file(kBuiltHmi, hmi);
            fs::copy_file(kSourceConfig / "kelo_hand.xml", config / "kelo_hand.xml");
            write_file(bin / "kelohub_cfg.ini", hub_config_text(ports));
        }
        values.ctrl_port = ports.ctrl;
        pick_local_ports(values);
    }

    // The built hub in bin/ (under `name`, "kelohub" unless a wrapper runs it).
    void install_hub(const std::string& name = "kelohub") { fs::copy_file(kBuiltHub, bin / name); }
    // A shell script as the hub.
    void install_hub_script(const std::string& body) {
        const fs::path path = bin / "kelohub";
        write_file(path, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
    }
    // The settings file at `where` (the configuration folder by default).
    fs::path write_settings(std::optional<fs::path> where = std::nullopt) {
        const fs::path path = where.value_or(config / "user_params.yaml");
        fs::create_directories(path.parent_path());
        write_file(path, settings_yaml(values));
        return path;
    }
};

// One run of the HMI from an application folder.
class HmiRun {
public:
    // On the offscreen platform, or (`offscreen` false) on the display this
    // test runs on.
    // `env`: further variables ("NAME=value").
    explicit HmiRun(const AppFolder& folder, bool offscreen = true, std::vector<std::string> env = {}) {
        out_ = folder.root.path() / ("run-" + std::to_string(++counter()) + ".txt");
        std::vector<std::string> vars = {"TMPDIR=" + folder.tmp.string(), "PATH=/usr/bin:/bin",
                                         "HOME=" + folder.root.path().string(),
                                         "XDG_RUNTIME_DIR=" + folder.tmp.string(), "LANG=en_US.UTF-8"};
        if (offscreen) {
            vars.push_back("QT_QPA_PLATFORM=offscreen");
        } else {
            for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"}) {
                if (const char* v = std::getenv(name)) vars.push_back(std::string(name) + "=" + v);
            }
        }
        // A sanitizer build's options (its suppressions among them) reach
        // the program too.
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (const char* v = std::getenv(name)) vars.push_back(std::string(name) + "=" + v);
        }
        for (auto& v : env) vars.push_back(std::move(v));
        std::vector<char*> envp;
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        const std::string program = folder.hmi.string();
        const std::string out = out_.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::setpgid(0, 0);
            char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
            ::execve(program.c_str(), argv, envp.data());
            ::_exit(127);
        }
    }
    ~HmiRun() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    HmiRun(const HmiRun&) = delete;
    HmiRun& operator=(const HmiRun&) = delete;

    int pid() const { return pid_; }

    // The exit status (a signal's end as 128 + the signal), or none in time.
    std::optional<int> wait(std::chrono::seconds timeout = std::chrono::seconds(60)) {
        if (pid_ <= 0) return status_;
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            if (std::chrono::steady_clock::now() > until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    void signal(int s) const {
        if (pid_ > 0) ::kill(pid_, s);
    }

    // The console output without its colour codes.
    std::string output() const {
        const std::string raw = read_file(out_);
        std::string out;
        out.reserve(raw.size());
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
                std::size_t j = i + 2;
                while (j < raw.size() && !std::isalpha(static_cast<unsigned char>(raw[j]))) ++j;
                i = j;
                continue;
            }
            out += raw[i];
        }
        return out;
    }
    bool wait_for_output(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(60)) const {
        return eventually([&] { return output().find(text) != std::string::npos; },
                          std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
    }
    // How many times `text` appears in the output.
    std::size_t count(const std::string& text) const {
        const std::string all = output();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
        return n;
    }
    // Whether the texts appear in this order.
    bool in_order(const std::vector<std::string>& texts) const {
        const std::string all = output();
        std::size_t at = 0;
        for (const auto& t : texts) {
            at = all.find(t, at);
            if (at == std::string::npos) return false;
            at += t.size();
        }
        return true;
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    int pid_ = -1;
    std::optional<int> status_;
    fs::path out_;
};

}  // namespace hmi_test
