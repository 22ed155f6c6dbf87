// The kelo-simhand program: demo, the pty link, its options.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "rt_serial/datalink.h"
#include "rt_serial/serial_port.h"
#include "simhand/sim_hand.h"

using namespace std::chrono_literals;
using Kelohub_Core::RT_Serial::Driver::Serial_Port;

namespace {

const std::string program = std::string(KELO_BINARY_DIR) + "/tests/support/simhand/kelo-simhand";

struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string text;

    // Reads the child's output until `want` appears or the time runs out.
    bool read_until(const std::string& want, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (text.find(want) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[512];
            const ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) return text.find(want) != std::string::npos;
            text.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    int wait_exit() {
        int status = 0;
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            std::this_thread::sleep_for(10ms);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -2;
    }
    ~Child() {
        if (out >= 0) close(out);
    }
};

Child spawn(const std::vector<std::string>& args) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    c.out = fds[0];
    return c;
}

}  // namespace

TEST(SimhandProgram, DemoRunsAndExitsZero) {
    Child c = spawn({"--demo", "--quiet"});
    EXPECT_TRUE(c.read_until("demo: done", 10s)) << c.text;
    EXPECT_EQ(c.wait_exit(), 0) << c.text;
    EXPECT_NE(c.text.find("demo: TPDO answer"), std::string::npos) << c.text;
}

TEST(SimhandProgram, LinkServesTheHubAndIsRemovedAtExit) {
    const std::string link = "/tmp/kelo-simhand-test-" + std::to_string(getpid());
    Child c = spawn({"--link", link, "--quiet", "--tpdo-id", "7", "--position", "0=42", "--position", "19=-3"});
    ASSERT_TRUE(c.read_until(" linked at " + link + "\n", 10s)) << c.text;
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    {
        boost::asio::io_context io;
        Serial_Port port(io, link, 115200);
        const std::vector<std::uint8_t> request = simhand::build_frame(0x00, 0xA0, 0x11, {0x00, 0x01}, 0x100, true);
        Serial_Port::TX_Config tx;
        tx.data = request.data();
        tx.size = static_cast<std::uint16_t>(request.size());
        std::array<std::uint8_t, 2048> buf{};
        std::vector<std::uint8_t> got;
        Serial_Port::RX_Config rx;
        rx.buf = buf.data();
        rx.capacity = buf.size();
        rx.cplt_cb = [](Serial_Port*, const std::uint8_t* b, std::uint64_t n, void* arg) {
            static_cast<std::vector<std::uint8_t>*>(arg)->assign(b, b + n);
        };
        rx.sync = {0xAA, 0x55};
        rx.sync_len = 2;
        rx.header_len = 5;
        rx.size_parser = Kelohub_Core::RT_Serial::Control::rx_size_parser;
        rx.arg = &got;
        ASSERT_EQ(port.start_transfer(&tx, &rx), 0);
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (got.empty() && std::chrono::steady_clock::now() < end) io.run_one_for(10ms);
        ASSERT_EQ(got.size(), 96u);
        EXPECT_EQ(got[8], 0);
        EXPECT_EQ(got[9], 7);
        std::int32_t first = 0, last = 0;
        std::memcpy(&first, &got[10], 4);
        std::memcpy(&last, &got[10 + 76], 4);
        EXPECT_EQ(first, 42);
        EXPECT_EQ(last, -3);
    }

    kill(c.pid, SIGTERM);
    EXPECT_EQ(c.wait_exit(), 0) << c.text;
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "link left behind";
}

TEST(SimhandProgram, BadOptionsFailWithUsage) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--no-such-option"}, {"--tpdo-id", "300"}, {"--baud"}, {"--entry", "1:2:3"}}) {
        Child c = spawn(args);
        c.read_until("usage:", 5s);
        EXPECT_EQ(c.wait_exit(), 2) << args[0];
        EXPECT_NE(c.text.find("usage: kelo-simhand"), std::string::npos) << c.text;
    }
}
