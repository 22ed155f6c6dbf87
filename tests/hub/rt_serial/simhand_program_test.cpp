// The kelo-simhand program: demo, the pty link, its options.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "rt_serial/datalink.h"
#include "rt_serial/serial_port.h"
#include "simhand/hand_entries.h"
#include "simhand/sim_hand.h"
#include "simhand_link_client.h"

using namespace std::chrono_literals;
using Kelohub_Core::RT_Serial::Driver::Serial_Port;

namespace {

// Runs the built simulator binary as a child process and judges it from outside, by its printed
// text, its exit code and its answers over the pty link. In each test spawn starts the program
// with its output in a pipe, read_until collects that output in Child::text, and wait_exit reaps
// the process. The link tests wait for a startup line before they open the link, since it has to
// exist first. They then exchange frames through Serial_Port or Link_Client and let that client go
// out of scope before SIGTERM asks the program to end.
const std::string program = std::string(KELO_BINARY_DIR) + "/tests/support/simhand/kelo-simhand";

// Holds one running program and the read end of its output pipe. The destructor closes only that
// pipe end, so ending and reaping the process is left to wait_exit.
struct Child {
    pid_t pid = -1;
    int out = -1;
    // Everything read so far, never trimmed. A search can therefore match text printed before the
    // call, which means a message awaited twice in one run would be found at once the second time.
    std::string text;

    // Reads the child's output until `want` appears or the time runs out.
    bool read_until(const std::string& want, std::chrono::milliseconds limit) {
        // A fixed end time on the monotonic clock keeps the total wait within the limit, however
        // many small reads it takes.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (text.find(want) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{out, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the loop head, where the remaining
            // time decides whether to give up.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[512];
            const ssize_t n = read(out, buf, sizeof buf);
            // Zero means the child has closed its output, so nothing more can come and waiting out
            // the limit would be pointless.
            if (n <= 0) return text.find(want) != std::string::npos;
            text.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Polls for about 5 s (500 rounds of 10 ms) and returns the exit code, -1 if a signal ended
    // the child, or -2 if it had to be killed here. Both negative values differ from the codes the
    // tests expect, 0 and 2. Call it once per child, because it reaps the pid. It reads no output,
    // so text stays as read_until left it.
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

// Forks and executes the program with the given arguments. Standard output and standard error
// share one pipe, so a test can look for a message without knowing which stream carries it.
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
        // execv finds the end of the argument list by this null pointer.
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from
        // the test process, and 127 cannot be mistaken for an expected exit code.
        _exit(127);
    }
    // The parent has to drop its copy of the write end, or read would never report end of file
    // after the child exits.
    close(fds[1]);
    c.out = fds[0];
    return c;
}

}  // namespace

TEST(SimhandProgram, DemoRunsAndExitsZero) {
    Child c = spawn({"--demo", "--quiet"});
    EXPECT_TRUE(c.read_until("demo: done", 10s)) << c.text;
    EXPECT_EQ(c.wait_exit(), 0) << c.text;
    // Looks only at what was read up to "demo: done", so the answer line has to be printed no
    // later than that.
    EXPECT_NE(c.text.find("demo: TPDO answer"), std::string::npos) << c.text;
}

TEST(SimhandProgram, LinkServesTheHubAndIsRemovedAtExit) {
    // The process id in the name keeps test processes running at the same time from using the same
    // link.
    const std::string link = "/tmp/kelo-simhand-test-" + std::to_string(getpid());
    Child c = spawn({"--link", link, "--quiet", "--tpdo-id", "7", "--position", "0=42", "--position", "19=-3"});
    ASSERT_TRUE(c.read_until(" linked at " + link + "\n", 10s)) << c.text;
    struct stat st {};
    // lstat examines the link itself, where stat would follow it to the pty device.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    {
        boost::asio::io_context io;
        Serial_Port port(io, link, 115200);
        const std::vector<std::uint8_t> request = simhand::build_frame(0x00, 0xA0, 0x11, {0x00, 0x01}, 0x100, true);
        Serial_Port::TX_Config tx;
        // The configuration holds a bare pointer into request, so the vector must stay alive and
        // unchanged while the transfer uses it.
        tx.data = request.data();
        tx.size = static_cast<std::uint16_t>(request.size());
        std::array<std::uint8_t, 2048> buf{};
        std::vector<std::uint8_t> got;
        Serial_Port::RX_Config rx;
        rx.buf = buf.data();
        rx.capacity = buf.size();
        // The lambda captures nothing and reaches got through arg, which is set below. assign
        // replaces the content, so got holds one frame and its size can be compared directly.
        rx.cplt_cb = [](Serial_Port*, const std::uint8_t* b, std::uint64_t n, void* arg) {
            static_cast<std::vector<std::uint8_t>*>(arg)->assign(b, b + n);
        };
        rx.sync = {0xAA, 0x55};
        rx.sync_len = 2;
        rx.header_len = 5;
        rx.size_parser = Kelohub_Core::RT_Serial::Control::rx_size_parser;
        rx.arg = &got;
        ASSERT_EQ(port.start_transfer(&tx, &rx), 0);
        // The callback runs only while this thread drives the io_context. Slices of 10 ms let the
        // loop notice the first frame or the 5 s limit.
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (got.empty() && std::chrono::steady_clock::now() < end) io.run_one_for(10ms);
        ASSERT_EQ(got.size(), 96u);
        EXPECT_EQ(got[8], 0);
        EXPECT_EQ(got[9], 7);
        std::int32_t first = 0, last = 0;
        // Positions start at byte 10 with 4 bytes per joint, so joint 19 is at 10 + 19 * 4 = 86.
        // memcpy avoids an unaligned access and takes the bytes in host order.
        std::memcpy(&first, &got[10], 4);
        std::memcpy(&last, &got[10 + 76], 4);
        EXPECT_EQ(first, 42);
        EXPECT_EQ(last, -3);
    }

    kill(c.pid, SIGTERM);
    EXPECT_EQ(c.wait_exit(), 0) << c.text;
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "link left behind";
}

// SIGUSR1 silences the running hand and, sent again, gives it back its
// answers: the HMI's heartbeat can be tried by hand.
TEST(SimhandProgram, SigUsr1SilencesTheHandOnDemand) {
    const std::string link = "/tmp/kelo-simhand-silence-" + std::to_string(getpid());
    Child c = spawn({"--link", link, "--quiet"});
    ASSERT_TRUE(c.read_until(" linked at " + link + "\n", 10s)) << c.text;
    {
        simhand_test::Link_Client client(link);
        const auto request = simhand::build_frame(simhand::HUB_ID, simhand::HAND_ID, simhand::PROTOCOL_NRT,
                                                  simhand_test::Link_Client::read_request(0x5090, 0), 0x100, true);
        ASSERT_TRUE(client.exchange(request, 2s));
        kill(c.pid, SIGUSR1);
        // A signal is handled at some later moment, so the printed line is the proof that the hand
        // has switched. Without this wait the next exchange could still be answered.
        ASSERT_TRUE(c.read_until("kelo-simhand: silent (SIGUSR1 again to answer)\n", 10s)) << c.text;
        EXPECT_FALSE(client.exchange(request, 200ms));
        kill(c.pid, SIGUSR1);
        ASSERT_TRUE(c.read_until("kelo-simhand: answering again\n", 10s)) << c.text;
        EXPECT_TRUE(client.exchange(request, 2s));
    }
    kill(c.pid, SIGTERM);
    EXPECT_EQ(c.wait_exit(), 0) << c.text;
}

TEST(SimhandProgram, BadOptionsFailWithUsage) {
    // The first element spells out its type so that the element type of the list can be deduced;
    // the bare braces after it follow. Some values lie just past a range: joints are numbered 0 to
    // 19, so 20 is one too many, and 0x100000 sets bit 20.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--no-such-option"},
                                                 {"--tpdo-id", "300"},
                                                 {"--baud"},
                                                 {"--entry", "1:2:3"},
                                                 {"--joint-error", "F6J1=4"},
                                                 {"--joint-error", "F1J1"},
                                                 {"--calib-fail", "F1J1=spin:1"},
                                                 {"--calib-fail", "F1J1=limit:0"},
                                                 {"--old-firmware", "F1J1=6.4"},
                                                 {"--connection-bitmap", "0x100000"},
                                                 {"--disconnect", "20"},
                                                 {"--handedness", "up"},
                                                 {"--main-firmware", "3.1.0-CD"}}) {
        Child c = spawn(args);
        // The result is not checked here because the expectation on text below covers it. The call
        // matters for filling text before the process is reaped.
        c.read_until("usage:", 5s);
        EXPECT_EQ(c.wait_exit(), 2) << args[0];
        EXPECT_NE(c.text.find("usage: kelo-simhand"), std::string::npos) << c.text;
    }
}

// The defaults are the hand's own USB link (unpaced, answering without a CRC
// when the hub sends none) and a healthy device; every fault option shows.
TEST(SimhandProgram, LinkModeAndDeviceOptions) {
    namespace je = simhand::joint_entry;
    namespace be = simhand::board_entry;
    const std::string link = "/tmp/kelo-simhand-model-" + std::to_string(getpid());
    // FxJy names a joint by finger and position, both from 1, and the checks below use the flat
    // index (x - 1) * 4 + (y - 1). F2J1 is thus joint 4, F3J3 is joint 10 and F5J4 is joint 19.
    Child c = spawn({"--link",
                     link,
                     "--quiet",
                     "--disconnect",
                     "F2J1",
                     "--joint-error",
                     "F1J2=0x4",
                     "--unresponsive",
                     "F5J4",
                     "--old-firmware",
                     "F3J3=6.3.0-K",
                     "--joint-type",
                     "F2J2=PIP",
                     "--joint-type",
                     "F2J3=9",
                     "--calib-fail",
                     "F1J1=limit:35",
                     "--calib-ms",
                     "50",
                     "--main-firmware",
                     "3.1.0-C",
                     "--system-version",
                     "1.0.9",
                     "--sn",
                     "",
                     "--handedness",
                     "right",
                     "--diag-answer",
                     "1",
                     "--store-error",
                     "12"});
    ASSERT_TRUE(c.read_until("kelo-simhand: link unpaced, CRC as the hub sends it, device model on\n", 10s)) << c.text;
    {
        // CRC 00 00, as the hub sends on the hand's USB link: answered the same way.
        simhand_test::Link_Client client(link, false);
        const auto frame = client.exchange(
            simhand::build_frame(simhand::HUB_ID, simhand::HAND_ID, simhand::PROTOCOL_PDO, {0x00, 0x01}, 0x100, false));
        ASSERT_TRUE(frame);
        EXPECT_EQ((*frame)[frame->size() - 2], 0);
        EXPECT_EQ((*frame)[frame->size() - 1], 0);

        // Folds a missing answer and a refused read into 0xDEAD, which no check below expects, so
        // either one fails the comparison.
        const auto value = [&](std::uint16_t index, std::uint8_t sub) {
            const auto a = client.read(index, sub);
            return a && a->ok ? a->value : 0xDEADu;
        };
        // Each joint has its own block of entries: the base selects the joint and the offset the
        // entry within it.
        const auto joint = [&](std::size_t j, simhand::Joint_Entry e) {
            return value(static_cast<std::uint16_t>(simhand::joint_base(j) + e.offset), e.subindex);
        };
        // One bit per joint, set while connected. With joint 4 disconnected the mask 0xFFFFF
        // becomes 0xFFFEF.
        EXPECT_EQ(value(be::CONNECTION_BITMAP.index, 0), 0xFFFFFu & ~(1u << 4));
        EXPECT_EQ(joint(1, je::ERROR_CODE), 0x4u);
        EXPECT_EQ(joint(1, je::FSM_STATE), 6u);
        EXPECT_EQ(joint(10, je::FIRMWARE_VERSION), simhand::version_word(6, 3, 0, 'K'));
        EXPECT_EQ(joint(5, je::JOINT_INFO), static_cast<std::uint64_t>(simhand::PIP));
        EXPECT_EQ(joint(6, je::JOINT_INFO), 9u);
        // Joint 7 was given no type on the command line, so it shows that the overrides for joints
        // 5 and 6 leave their neighbour at its default.
        EXPECT_EQ(joint(7, je::JOINT_INFO), static_cast<std::uint64_t>(simhand::DIP));
        EXPECT_EQ(value(be::FIRMWARE_VERSION.index, 1), simhand::version_word(3, 1, 0, 'C'));
        EXPECT_EQ(value(be::SYSTEM_VERSION.index, 3), simhand::version_word(1, 0, 9));
        for (std::uint8_t k = 1; k <= 6; ++k) EXPECT_EQ(value(be::SN_INDEX, k), 0u);
        EXPECT_EQ(value(be::HANDEDNESS.index, 0), 0u);
        ASSERT_TRUE(client.write(simhand::joint_base(19) + je::CONTROL_WORD.offset, 0, 2, 1));
        EXPECT_EQ(joint(19, je::FSM_STATE), 1u);  // acknowledged, not followed
        // Joint 4 is the disconnected one. Its read must still be answered, with an error code and
        // not with silence, which is why the answer is asserted before its error is compared.
        const auto refused = client.read(static_cast<std::uint16_t>(simhand::joint_base(4) + je::FSM_STATE.offset), 1);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->error, 0xE100);

        // The failing limit calibration of F1J1 ends with its error word.
        ASSERT_TRUE(client.write(simhand::joint_base(0) + je::LIMIT_CALIBRATION.offset, 3, 1, 1));
        // Calibration runs on after the write is acknowledged, here for the 50 ms set by
        // --calib-ms, so the error word is polled until it shows the configured 35.
        EXPECT_TRUE(client.read_until(simhand::joint_base(0) + je::LIMIT_CALIB_ERROR.offset, 5,
                                      [](std::uint64_t v) { return v == 35; }));
        ASSERT_TRUE(client.write(be::DIAGNOSTIC_CONTROL.index, 0, 1, 1));
        EXPECT_EQ(value(be::DIAGNOSTIC_CONTROL.index, 0), 1u);
        ASSERT_TRUE(client.write(be::WRITE_CONTROL.index, 7, 1, 1));
        // The 12 comes from --store-error. Without that option the next test expects 0 in the same
        // entry.
        EXPECT_EQ(value(be::LAST_ERROR.index, 8), 12u);
    }
    kill(c.pid, SIGTERM);
    EXPECT_EQ(c.wait_exit(), 0) << c.text;
}

// The link and board options the test above leaves at their defaults: the
// 4 Mbaud pacing with the CRC always on, the reply quota, the connection
// bitmap, the joints' firmware and the board's silence after a store.
TEST(SimhandProgram, PacingQuotaAndBoardOptions) {
    namespace je = simhand::joint_entry;
    namespace be = simhand::board_entry;
    const std::string link = "/tmp/kelo-simhand-board-" + std::to_string(getpid());
    Child c = spawn({"--link", link, "--quiet", "--baud", "4000000", "--crc", "on", "--reply-quota",
                     "--connection-bitmap", "0xFFFF0", "--joint-firmware", "6.3.0-K", "--restart-ms", "2000"});
    ASSERT_TRUE(
        c.read_until("kelo-simhand: link paced at 4000000 baud, CRC on, reply quota honoured, device model on\n", 10s))
        << c.text;
    {
        simhand_test::Link_Client client(link);
        const auto value = [&](std::uint16_t index, std::uint8_t sub) {
            const auto a = client.read(index, sub);
            return a && a->ok ? a->value : 0xDEADu;
        };
        EXPECT_EQ(value(be::CONNECTION_BITMAP.index, 0), 0xFFFF0u);
        EXPECT_EQ(value(static_cast<std::uint16_t>(simhand::joint_base(7) + je::FIRMWARE_VERSION.offset), 1),
                  simhand::version_word(6, 3, 0, 'K'));

        // Ten 4-byte reads in one NRT frame whose reply quota is 12 (48
        // bytes): three answers fit.
        std::vector<std::uint8_t> requests;
        // The bitmap 0xFFFF0 leaves joints 0 to 3 disconnected, so the ten reads start at joint 4
        // and end at joint 13.
        for (std::size_t j = 4; j < 14; ++j) {
            const auto r = simhand_test::Link_Client::read_request(
                static_cast<std::uint16_t>(simhand::joint_base(j) + je::POSITION_ACTUAL.offset), 0);
            requests.insert(requests.end(), r.begin(), r.end());
        }
        EXPECT_EQ(client.sdo(requests, 12).size(), 3u);

        // A store: the board restarts and answers nothing for a while.
        ASSERT_TRUE(client.write(be::WRITE_CONTROL.index, 7, 1, 1));
        // The 100 ms wait lies well inside the 2000 ms restart, so an answer here would mean the
        // board was not silent. The store itself was acknowledged before the silence began.
        EXPECT_FALSE(client.exchange(
            simhand::build_frame(simhand::HUB_ID, simhand::HAND_ID, simhand::PROTOCOL_NRT,
                                 simhand_test::Link_Client::read_request(be::LAST_ERROR.index, 8), 0x100, true),
            100ms));
        // Polling carries the test across the rest of the restart and shows that the board answers
        // again, with no store error.
        EXPECT_TRUE(client.read_until(be::LAST_ERROR.index, 8, [](std::uint64_t v) { return v == 0; }));
    }
    kill(c.pid, SIGTERM);
    EXPECT_EQ(c.wait_exit(), 0) << c.text;
}

// What the program prints while a hub talks to it: by default the faults it
// was started with, the first answer each kind of link fault hits and a
// summary of the traffic per span (one line once frames stop), never a line
// per frame; with --trace a line per frame besides.
TEST(SimhandProgram, PrintsEventsAndSummariesAndTracesOnlyWhenAsked) {
    struct Case {
        bool trace;
        std::size_t at_least_lines;  // after the exchanges, before the summary
    } cases[] = {{false, 0}, {true, 100}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.trace ? "--trace" : "default");
        const std::string link = "/tmp/kelo-simhand-output-" + std::to_string(getpid());
        // --quiet is left out because the printed lines are what is tested, and --summary 1 makes
        // each span one second so the test need not wait long.
        std::vector<std::string> args{"--link", link, "--summary", "1", "--delay-us", "100"};
        if (k.trace) args.push_back("--trace");
        Child c = spawn(args);
        ASSERT_TRUE(c.read_until("kelo-simhand: faults: --delay-us 100\n", 10s)) << c.text;
        {
            simhand_test::Link_Client client(link);
            const auto tpdo = simhand::build_frame(simhand::HUB_ID, simhand::HAND_ID, simhand::PROTOCOL_PDO,
                                                   {0x00, 0x01}, 0x100, true);
            for (int n = 0; n < 100; ++n) ASSERT_TRUE(client.exchange(tpdo)) << n;
            // Waits for a first summary while the client still holds the link open.
            ASSERT_TRUE(c.read_until(" TPDO requests", 10s)) << c.text;
        }
        // This line comes only after a whole span without frames, so by then the summaries
        // covering the exchanges have been printed and can be added up.
        ASSERT_TRUE(c.read_until("kelo-simhand: no frames in the last 1 s\n", 10s)) << c.text;
        const auto lines = static_cast<std::size_t>(std::count(c.text.begin(), c.text.end(), '\n'));
        // The 100 exchanges are told in the summaries: in one, or split across two.
        std::size_t told = 0;
        for (auto at = c.text.find("kelo-simhand: last 1 s: "); at != std::string::npos;
             at = c.text.find("kelo-simhand: last 1 s: ", at + 1)) {
            // The 13 skips "RPDO frames, " to reach the request count, and stoul stops at the
            // first character after the digits. Two summaries with 60 and 40 requests would add up
            // to 100.
            told += std::stoul(c.text.substr(c.text.find("RPDO frames, ", at) + 13));
        }
        EXPECT_EQ(told, 100u) << c.text;
        const auto first_fault = c.text.find("kelo-simhand: fault: answer delayed");
        EXPECT_NE(first_fault, std::string::npos) << c.text;
        if (k.trace) {
            EXPECT_GE(lines, k.at_least_lines) << c.text;
            EXPECT_NE(c.text.find("kelo-simhand: TPDO request\n"), std::string::npos);
        } else {
            EXPECT_EQ(c.text.find("kelo-simhand: TPDO request\n"), std::string::npos) << c.text;
            EXPECT_NE(c.text.find("fault: answer delayed (the first such answer"), std::string::npos) << c.text;
            // The search starts at the end of the line with the first report, so it finds only a
            // second one. All 100 answers are delayed, yet the fault may be told just once.
            EXPECT_EQ(c.text.find("fault: answer delayed", c.text.find('\n', first_fault)), std::string::npos)
                << "told twice";
            // pty, link, faults, the first fault, at most three summaries, the stop of frames.
            EXPECT_LE(lines, 8u) << c.text;
        }
        kill(c.pid, SIGTERM);
        // Both cases use the same link name, so the first program has to be gone before the next
        // one starts.
        EXPECT_EQ(c.wait_exit(), 0) << c.text;
    }
}
