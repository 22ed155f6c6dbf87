/*
 * Starts and ends hub processes for tests that run side by side. A Hub_Process reserves a block of
 * ports through a file lock, writes its configuration into a temporary folder, spawns the program
 * with a pipe as standard input and polls the control port until a connect succeeds. Closing that
 * pipe asks the hub to end, and stop() turns to SIGKILL when the wait runs out. Reserved blocks
 * stay in one process-wide list behind a mutex, which port_of_this_process() searches.
 */
#include "hub_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace hub_test {

using Clock = std::chrono::steady_clock;

// Tries a real bind and closes the socket again, so the answer holds only for that moment; the
// lock from take_block() is what keeps other test processes away afterwards. A failed socket()
// counts as not free.
bool port_free(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int one = 1;
    // Without this, a TCP port with old connections in TIME_WAIT would look taken; a port with a
    // listener still fails the bind.
    if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

namespace {

constexpr int BLOCK_SIZE = 32;

// A block of ports, free for UDP and TCP when it was taken, held by an
// exclusive lock on a file named after it; the kernel drops the lock when the
// process ends, however it ends.
struct Port_Block {
    std::uint16_t base = 0;
    int fd = -1;
};

struct Held_Blocks {
    std::mutex mutex;
    std::vector<Port_Block> blocks;
};

Held_Blocks& held() {
    static Held_Blocks* h = new Held_Blocks;  // lives to the end of the process, as its locks do
    return *h;
}

// Draws blocks at random, so parallel processes seldom compete for the same one. There are (32768
// - 20000) / 32 = 399 of them, the last covering 32736 to 32767. Draws may repeat, and after 2000
// failures it throws.
Port_Block take_block() {
    static std::mt19937 rng(static_cast<unsigned>(::getpid()) * 7919u ^
                            static_cast<unsigned>(Clock::now().time_since_epoch().count()));
    // Below the kernel's ephemeral range (32768 and up by default), so the
    // ports that sockets bound to port 0 get never fall into a block.
    constexpr int FIRST = 20000, BLOCKS = (32768 - FIRST) / BLOCK_SIZE;
    for (int attempt = 0; attempt < 2000; ++attempt) {
        const auto base = static_cast<std::uint16_t>(FIRST + BLOCK_SIZE * static_cast<int>(rng() % BLOCKS));
        const std::string path = "/tmp/kelo-test-ports-" + std::to_string(base) + ".lock";
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        // Locking comes before probing, so two processes do not test the same block at once. The
        // lock belongs to this open file, so a block that this process already holds is refused as
        // well, and closing fd gives it back.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        bool ok = true;
        for (int i = 0; i < BLOCK_SIZE && ok; ++i)
            ok = port_free(SOCK_DGRAM, static_cast<std::uint16_t>(base + i)) &&
                 port_free(SOCK_STREAM, static_cast<std::uint16_t>(base + i));
        if (ok) return {base, fd};
        ::close(fd);
    }
    throw std::runtime_error("no free block of test ports");
}

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : ",") + w;
    return out;
}

}  // namespace

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

void send_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::uint16_t free_port_range(int count) {
    if (count < 1 || count > BLOCK_SIZE) throw std::runtime_error("port range size out of 1..32");
    // Even a request for one port uses up a whole block of 32.
    const Port_Block block = take_block();
    auto& h = held();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.blocks.push_back(block);
    return block.base;
}

bool port_of_this_process(std::uint16_t port) {
    auto& h = held();
    std::lock_guard<std::mutex> lock(h.mutex);
    for (const auto& b : h.blocks)
        if (port >= b.base && port < b.base + BLOCK_SIZE) return true;
    return false;
}

Temp_Dir::Temp_Dir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

Temp_Dir::~Temp_Dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& dir, int in,
            int out, int err) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    // The pointers lead into the strings of words, which must be complete by now and stay
    // unchanged until posix_spawn() returns.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copies 0, 1 and 2 lose the close-on-exec flag, so descriptors opened with O_CLOEXEC
    // reach the program only under these numbers.
    posix_spawn_file_actions_adddup2(&fa, in, 0);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, err, 2);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (failed != 0) throw std::runtime_error("cannot start " + program);
    return pid;
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    for (;;) {
        int st = 0;
        // Asked before the clock is read, so even a zero wait notices a child that has already
        // ended. Success also reaps the child, so its pid must not be used again. An end by
        // SIGKILL gives 128 + 9 = 137.
        if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (Clock::now() > until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

Hub_Process::Hub_Process(const std::string& program, const Hub_Options& options) {
    // With base 20000 the control port is 20000, the SDO ports are 20004 to 20013 and the PDO
    // ports 20014 to 20023: 24 in all, counting the gap of three.
    const std::uint16_t base = free_port_range(24);
    ports_ = {base, static_cast<std::uint16_t>(base + 4), static_cast<std::uint16_t>(base + 14)};
    {
        std::ofstream cfg(dir() / "kelohub_cfg.ini");
        cfg << "[server]\nhost_ip = " << options.host_ip << "\n"
            << "[control_service]\nport = " << ports_.ctrl << "\n"
            << "[sdo_service]\nport_start = " << ports_.sdo_start << "\n"
            << "[pdo_service]\nport_start = " << ports_.pdo_start << "\n"
            << "[device]\nbaudrate = " << options.baudrate << "\n";
        if (!options.usb_link_ports.empty()) cfg << "usb_link_ports = " << joined(options.usb_link_ports) << "\n";
        cfg << options.extra_config;
    }
    std::vector<std::string> args = options.args;
    if (std::getenv("KELO_TEST_HUB_DEBUG")) args.push_back("--debug");

    int in[2];
    // Both ends close on exec: a child that inherited the write end would keep the pipe open, and
    // closing stdin_ would no longer end the hub's input.
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    stdin_ = in[1];
    const int out = ::open((dir() / "hub.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    try {
        if (out < 0) throw std::runtime_error("cannot write hub.log");
        pid_ = spawn(program, args, dir(), in[0], out, out);
    } catch (...) {
        ::close(in[0]);
        if (out >= 0) ::close(out);
        // No destructor runs for a constructor that throws, so the pipe's write end is closed
        // here; pid_ is still -1, so there is no child to wait for.
        stop();
        throw;
    }
    ::close(in[0]);
    ::close(out);

    // Up once the control port takes a connection; a hub that has ended will not come up.
    const auto until = Clock::now() + std::chrono::seconds(60);
    for (;;) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = loopback(ports_.ctrl);
        const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (up) return;
        const bool ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
        // The child is reaped and its pid may be reused, so stop() must not wait for it or kill
        // it.
        if (ended) pid_ = -1;
        if (ended || Clock::now() > until) {
            stop(std::chrono::seconds(1));
            throw std::runtime_error("kelohub did not start:\n" + log());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

Hub_Process::~Hub_Process() { stop(); }

int Hub_Process::stop(std::chrono::milliseconds wait) {
    // The pipe closes before the wait, since its end is the signal to finish. With stdin_ and pid_
    // both set to -1 afterwards, a second call, such as the destructor's after an explicit stop(),
    // just returns the stored status.
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ <= 0) return status_;
    if (const auto status = wait_exit(pid_, wait)) {
        status_ = *status;
    } else {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        status_ = -1;
    }
    pid_ = -1;
    return status_;
}

std::string Hub_Process::log() const {
    std::ifstream f(dir() / "hub.log");
    std::ostringstream text;
    text << f.rdbuf();
    return text.str();
}

}  // namespace hub_test
