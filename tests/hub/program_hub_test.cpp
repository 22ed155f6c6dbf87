// The kelohub program as a process: options, console, start and stop lines,
// and the control port's replies byte for byte, over loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "simhand/sim_hand.h"
#include "program_test_support.h"

using namespace kelo_test;

namespace {

const std::string HELP_TEXT =
    "Available commands:\n"
    "[bind]: Create a device and bind to a specified serial port.\nUSAGE: bind <device_name> <port_name>\n\n"
    "[dev]: Device operations.\nUSAGE: dev <device_name> <option> <param>\n"
    "            -d: delete a device\n            -o: open a device\n            -c: close a device\n\n"
    "[diag]: Diagnosis operations.\nUSAGE: diag <name> <option1> <param1> <option2> <param2>...\n"
    "        -dev: device diagnosis\n        -rts: rt-serial diagnosis\n        -pdo: pdo diagnosis\n"
    "        -sdo <id1><id2>...: sdo diagnosis\n        diag -a: server diagnosis\n\n"
    "[help]: Display available commands and their usage.\nUSAGE: help\n\n"
    "[lsbind]: List device binds.\nUSAGE: lsbind\n\n"
    "[lsctrl]: List control connections.\nUSAGE: lsctrl\n\n"
    "[lsdev]: List devices.\nUSAGE: lsdev\n\n"
    "[lspdo]: List pdo channels.\nUSAGE: lspdo\n\n"
    "[lsport]: List available ports.\nUSAGE: lsport\n\n"
    "[lssdo]: List sdo mailboxes.\nUSAGE: lssdo\n\n"
    "[pdo]: PDO operations.\nUSAGE: pdo <device_name> <option> <param>\n"
    "        -o <ip, port>: open a pdo channel\n        -c: close a pdo channel\n"
    "        -e: enable pdo transmission\n        -d: disable pdo transmission\n"
    "        -f <freq>: set pdo freq\n"
    "        -f <freq> <tpdo_offset_ns> <rpdo_offset_ns>: set pdo freq, tpdo offset, rpdo offset\n"
    "        pdo -c: close all pdo channels on all devices\n\n"
    "[sdo]: SDO operations.\nUSAGE: sdo <name> <option> <param>\n"
    "        -o <ip, port>: add a sdo link to mailbox\n"
    "        -c <ip, port / id>: remove a sdo link from mailbox\n"
    "        sdo -c: remove all sdo mailboxes on all devices\n\n";

const std::string DEV_USAGE =
    "USAGE: dev <device_name> <option> <param>\n            -d: delete a device\n"
    "            -o: open a device\n            -c: close a device";
const std::string DEV_EXCEPTION = "Device operations.\r\n" + DEV_USAGE + "\r\n>-EXCEPTION\r\n";
const std::string DEV_WRONG = DEV_USAGE + "\r\n>-WRONG FORMAT\r\n";
const std::string BIND_WRONG = "USAGE: bind <device_name> <port_name>\r\n>-WRONG FORMAT\r\n";
const std::string UNKNOWN = ">-UNKNOWN COMMAND\r\n";

struct Case {
    std::string line;  // sent with "\n"
    std::string reply;
};

// Each line's whole reply, and nothing more, before the next line's.
void expect_replies(Ctrl_Client& client, const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(client.command(c.line), c.reply) << "line: [" << c.line << "]";
}

// A hub whose start-up has finished, with one control client.
class Hub_Test : public ::testing::Test {
protected:
    void SetUp() override {
        hub = std::make_unique<Hub_Process>();
        ASSERT_TRUE(hub->wait_ready()) << hub->out().text() << hub->err().text();
        client = std::make_unique<Ctrl_Client>(hub->ports().ctrl);
        ASSERT_TRUE(client->connected());
    }
    std::unique_ptr<Hub_Process> hub;
    std::unique_ptr<Ctrl_Client> client;
};

}  // namespace

// ---- options ---------------------------------------------------------------------

TEST(Hub_Options, Table) {
    const std::string usage_tail =
        " [OPTIONS]\nOptions:\n  --version, -v     Show version information\n"
        "  --help, -h        Show this help message\n"
        "  --debug, -d       Enable debug logging\n";
    const std::string unknown_x = "Error: Unknown option -x\nUse --help for usage information\n";
    struct Option_Case {
        std::vector<std::string> args;
        int status;
        std::string out_prefix;  // of standard output
        std::string err;         // standard error, whole
    };
    const std::vector<Option_Case> cases{
        {{"-v"}, 0, "kelohub v1.1.0\nKelohub Core-Socket, old name = kelohand data server\nBuild: ", ""},
        {{"--version"}, 0, "kelohub v1.1.0\n", ""},
        {{"-d", "-v"}, 0, "kelohub v1.1.0\n", ""},
        {{"-v", "-x"}, 0, "kelohub v1.1.0\n", ""},
        {{"-h"}, 0, "Usage: " + hub_path() + usage_tail, ""},
        {{"--help", "--bogus"}, 0, "Usage: " + hub_path() + usage_tail, ""},
        {{"-x", "-v"}, 1, "", unknown_x},
        {{"--Debug"}, 1, "", "Error: Unknown option --Debug\nUse --help for usage information\n"},
        {{"-dv"}, 1, "", "Error: Unknown option -dv\nUse --help for usage information\n"},
    };
    for (const auto& c : cases) {
        Hub_Process hub(c.args, std::string());
        ASSERT_TRUE(hub.wait_exit(5s));
        EXPECT_EQ(hub.status(), c.status) << c.args.front();
        EXPECT_EQ(hub.out().text().rfind(c.out_prefix, 0), 0u) << hub.out().text();
        if (c.out_prefix.empty()) {
            EXPECT_EQ(hub.out().text(), "");
        }
        EXPECT_EQ(hub.err().text(), c.err);
    }
    // The banner has four lines; the third names the build.
    Hub_Process hub({"-v"}, std::string());
    ASSERT_TRUE(hub.wait_exit(5s));
    const std::string out = hub.out().text();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4);
    EXPECT_NE(out.find("+0000 @"), std::string::npos) << out;
}

// ---- start, console and stop ---------------------------------------------------------

TEST(Hub_Console, StartLinesConsoleAnswersAndOrderedStopAtEndOfInput) {
    Hub_Process hub;
    ASSERT_TRUE(hub.wait_ready());
    // The PDO and the SDO service threads log their priority once they run,
    // which may be after the ready line: the console's answers are checked
    // after both lines, so that neither comes in between them.
    const auto until = std::chrono::steady_clock::now() + 10s;
    auto priority_logged = [&] {
        const std::string out = hub.out().text();
        return (out.find("Thread priority set to") != std::string::npos ||
                out.find("Failed to set any thread priority") != std::string::npos) &&
               out.find("SDO service thread runs at") != std::string::npos;
    };
    while (!priority_logged() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(priority_logged()) << hub.out().text();
    hub.write_stdin("help x\n\nlsdev\n");
    ASSERT_NE(hub.out().wait_for("{\"devices\":[]}\r\n\n", 5s), std::string::npos) << hub.out().text();
    hub.close_stdin();
    ASSERT_TRUE(hub.wait_exit(10s));
    EXPECT_EQ(hub.status(), 0);
    const std::string out = hub.out().text();
    // Start lines, in order.
    std::size_t at = 0;
    for (const char* line :
         {"Loading config from: ./kelohub_cfg.ini", "Loaded server->host_ip: 127.0.0.1",
          "Loaded control_service->port: ", "Config loaded from: ./kelohub_cfg.ini", "Starting TCP Control accept...",
          "Kelohub core initializing...", "PDO Service started!", "SDO Service started!", "Control Service started!"}) {
        const auto next = out.find(line, at);
        ASSERT_NE(next, std::string::npos) << line << "\n" << out;
        at = next;
    }
    // Console answers: prompt, reply and a line end (the PDO thread's priority
    // line may come between the first prompt and its reply).
    EXPECT_NE(out.find("\nKelohub Core: > "), std::string::npos) << out;
    EXPECT_NE(out.find("USAGE: help\r\n>-WRONG FORMAT\r\n\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nKelohub Core: > " + HELP_TEXT + UNKNOWN + "\n"), std::string::npos) << out;
    // Stop lines, in order.
    at = 0;
    for (const char* line : {"Control Service stopping...!", "PDO Service stopping...!", "SDO Service stopping...!",
                             "Control Service stopped!", "PDO Service stopped!", "SDO Service stopped!"}) {
        const auto next = out.find(line, at);
        ASSERT_NE(next, std::string::npos) << line << "\n" << out;
        at = next;
    }
    EXPECT_EQ(hub.err().text(), "");
}

TEST(Hub_Console, ExitIsMatchedExactly) {
    Hub_Process hub;
    ASSERT_TRUE(hub.wait_ready());
    // Both are unknown commands: the console answers the next line.
    hub.write_stdin(" exit\nEXIT\nlsdev\n");
    ASSERT_NE(hub.out().wait_for("{\"devices\":[]}\r\n", 10s), std::string::npos) << hub.out().text();
    const std::string out = hub.out().text();
    std::size_t unknown = 0;
    for (std::size_t at = out.find(UNKNOWN); at != std::string::npos; at = out.find(UNKNOWN, at + 1)) ++unknown;
    EXPECT_EQ(unknown, 2u) << out;
    hub.write_stdin("exit\n");
    ASSERT_TRUE(hub.wait_exit(10s));
    EXPECT_EQ(hub.status(), 0);
    EXPECT_NE(hub.out().text().find("SDO Service stopped!"), std::string::npos);
}

TEST(Hub_Console, WorksOnATerminalWithLineEditing) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    Temp_Dir dir;
    const Hub_Ports ports{free_port(), free_port(), free_port()};
    std::ofstream(dir.path() / "kelohub_cfg.ini") << config_text(ports);
    pid_t pid = -1;
    ASSERT_NO_THROW(pid = hub_test::spawn(hub_path(), {}, dir.path(), slave, slave, slave));
    ::close(slave);
    std::string seen;
    const auto read_until = [&](const std::string& needle) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (seen.find(needle) == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        return seen.find(needle) != std::string::npos;
    };
    ASSERT_TRUE(read_until("Kelohub Core: ")) << seen;
    // A typo mended with backspace: readline edits the line.
    (void)!::write(master, "lsdex\x7fv\r", 8);
    EXPECT_TRUE(read_until("{\"devices\":[]}")) << seen;
    (void)!::write(master, "exit\r", 5);
    EXPECT_TRUE(read_until("SDO Service stopped!")) << seen;
    int status = -1;
    for (int i = 0; i < 500 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
    if (!WIFEXITED(status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Hub_Console, ControlPortInUseEndsTheHubNonZero) {
    Hub_Process first;
    ASSERT_TRUE(first.wait_ready());
    Hub_Ports ports = first.ports();
    ports.sdo = free_port();
    ports.pdo = free_port();
    Hub_Process second({}, config_text(ports));
    ASSERT_TRUE(second.wait_exit(10s));
    EXPECT_NE(second.status(), 0);
    EXPECT_NE(second.err().text().find("Error binding acceptor: "), std::string::npos) << second.err().text();
    EXPECT_EQ(second.out().text().find("started!"), std::string::npos);
}

TEST(Hub_Console, WithoutConfigFileTheSearchIsLoggedAndDefaultsHold) {
    // No kelohub_cfg.ini in the folder (and, in the test machine, none in
    // /etc/kelohub or the folder above it): the hub listens on 127.0.0.1:50000.
    if (std::filesystem::exists("/etc/kelohub/kelohub_cfg.ini")) GTEST_SKIP() << "a system-wide configuration exists";
    Hub_Process hub({}, std::string());
    if (hub.out().wait_for("Control Service started!", 5s) == std::string::npos)
        GTEST_SKIP() << "port 50000 is taken here: " << hub.err().text();
    const std::string out = hub.out().text();
    EXPECT_NE(out.find("[WARN ] Failed to open config file. Tried paths:\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[WARN ]   - /etc/kelohub/kelohub_cfg.ini\n"), std::string::npos);
    EXPECT_NE(out.find("[WARN ]   - ./kelohub_cfg.ini\n"), std::string::npos);
    EXPECT_NE(out.find("[WARN ]   - ../kelohub_cfg.ini\n"), std::string::npos);
    Ctrl_Client client(50000);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.command("lsdev"), "{\"devices\":[]}\r\n");
}

// ---- control port replies -----------------------------------------------------------

TEST_F(Hub_Test, RepliesWithoutDevicesByteForByte) {
    expect_replies(*client, {
                                {"help", HELP_TEXT},
                                {"help x", "USAGE: help\r\n>-WRONG FORMAT\r\n"},
                                {"HELP", HELP_TEXT + UNKNOWN},
                                {"Help", HELP_TEXT + UNKNOWN},
                                {"", HELP_TEXT + UNKNOWN},
                                {"foo bar", UNKNOWN},
                                {"  lsdev  \r", "{\"devices\":[]}\r\n"},
                                {"lsdev", "{\"devices\":[]}\r\n"},
                                {"lsbind", "{\"binds\":[]}\r\n"},
                                {"lspdo", "{\"channels\":[]}\r\n"},
                                {"lssdo", "{\"mailboxes\":[]}\r\n"},
                                {"lsport -h", "USAGE: lsport\r\n>-WRONG FORMAT\r\n"},
                                {"lsdev x", "USAGE: lsdev\r\n>-WRONG FORMAT\r\n"},
                                {"lsbind x", "USAGE: lsbind\r\n>-WRONG FORMAT\r\n"},
                                {"lsctrl x", "USAGE: lsctrl\r\n>-WRONG FORMAT\r\n"},
                                {"lspdo -h", "USAGE: lspdo\r\n>-WRONG FORMAT\r\n"},
                                {"lssdo hand1 hand2", "FAILED to find device [hand1 hand2]\r\n>-FAILED\r\n"},
                                {"lssdo hand -x", "USAGE: lssdo\r\n>-WRONG FORMAT\r\n"},
                                {"lssdo -c", "USAGE: lssdo\r\n>-WRONG FORMAT\r\n"},
                                {"bind", BIND_WRONG},
                                {"bind -h", BIND_WRONG},
                                {"bind a b c", BIND_WRONG},
                                {"dev", DEV_WRONG},
                                {"dev -h", "Device operations.\r\n" + DEV_USAGE + "\r\n"},
                                {"dev hand", DEV_WRONG},
                                {"dev hand -o", "FAILED to find device [hand]\r\n>-FAILED\r\n"},
                                {"dev left hand -x", "FAILED to find device [left hand]\r\n>-FAILED\r\n"},
                                {"dev hand -h", "FAILED to find device [hand]\r\n>-FAILED\r\n"},
                                {"bind a /dev/null",
                                 "Port [/dev/null] refused: not a terminal device\r\nCreate a device and bind to a "
                                 "specified serial port.\r\n"
                                 "USAGE: bind <device_name> <port_name>\r\n>-EXCEPTION\r\n"},
                                {"bind a /dev/tty",
                                 "Port [/dev/tty] refused: not a serial terminal\r\n"
                                 "Create a device and bind to a specified serial port.\r\n"
                                 "USAGE: bind <device_name> <port_name>\r\n>-EXCEPTION\r\n"},
                                {"bind a /no/such/port",
                                 "No such file or directory\r\nCreate a device and bind to a specified serial port.\r\n"
                                 "USAGE: bind <device_name> <port_name>\r\n>-EXCEPTION\r\n"},
                                {"lsdev", "{\"devices\":[]}\r\n"},
                            });
}

TEST_F(Hub_Test, LsctrlListsTheConnectionsAndForgetsClosedOnes) {
    const std::string reply = client->command("lsctrl");
    const auto j = nlohmann::json::parse(reply);
    ASSERT_EQ(j["connections"].size(), 1u) << reply;
    const std::string entry = j["connections"][0];
    EXPECT_EQ(entry.rfind("127.0.0.1:" + std::to_string(hub->ports().ctrl) + " 127.0.0.1:", 0), 0u) << entry;
    {
        Ctrl_Client second(hub->ports().ctrl);
        ASSERT_EQ(second.command("lsdev"), "{\"devices\":[]}\r\n");  // accepted and served
        EXPECT_EQ(nlohmann::json::parse(client->command("lsctrl"))["connections"].size(), 2u);
    }
    ASSERT_NE(hub->out().wait_for("Error recv ctrl-tcp data: ", 5s), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(client->command("lsctrl"))["connections"].size(), 1u);
    EXPECT_NE(hub->out().text().find("\nBytes recvd: 0\n"), std::string::npos);
    // Logged after the receive error, and the hub's output reaches the file
    // line by line.
    EXPECT_NE(hub->out().wait_for("A ctrl connection removed!", 5s), std::string::npos);
}

TEST_F(Hub_Test, PipelinedLinesAreAnsweredInOrderWhole) {
    // Three lines in one segment, and a line that completes only later.
    ASSERT_TRUE(client->send("help\nlsdev\nfoo bar\nlsb"));
    const std::string expected = HELP_TEXT + "{\"devices\":[]}\r\n" + UNKNOWN;
    EXPECT_EQ(client->read_at_least(expected.size()), expected);
    // "lsb" is answered once its "\n" comes, in order before the next line.
    ASSERT_TRUE(client->send("ind\n"));
    EXPECT_EQ(client->command("lsdev"), "{\"binds\":[]}\r\n{\"devices\":[]}\r\n");
    // Many help replies in a row never overlap.
    std::string burst;
    for (int i = 0; i < 50; ++i) burst += "help\n";
    ASSERT_TRUE(client->send(burst));
    std::string all;
    for (int i = 0; i < 50; ++i) all += HELP_TEXT;
    EXPECT_EQ(client->read_at_least(all.size(), 10s), all);
}

TEST_F(Hub_Test, AtMostEightConnectionsAndTheNinthIsTakenWhenOneLeaves) {
    std::vector<std::unique_ptr<Ctrl_Client>> others;
    for (int i = 0; i < 7; ++i) {
        others.push_back(std::make_unique<Ctrl_Client>(hub->ports().ctrl));
        ASSERT_EQ(others.back()->command("lsdev"), "{\"devices\":[]}\r\n");
    }
    Ctrl_Client ninth(hub->ports().ctrl);  // completed by the listen backlog
    ASSERT_TRUE(ninth.connected());
    ninth.send("lsdev\n");
    // Not among the served connections, so its line waits unanswered.
    EXPECT_EQ(nlohmann::json::parse(client->command("lsctrl"))["connections"].size(), 8u);
    EXPECT_EQ(ninth.read_all(0ms), "");
    others.front()->close();
    EXPECT_EQ(ninth.read_at_least(16, 10s), "{\"devices\":[]}\r\n");
}

TEST_F(Hub_Test, OverLongLineClosesOnlyThatConnection) {
    Ctrl_Client hostile(hub->ports().ctrl);
    ASSERT_TRUE(hostile.connected());
    ASSERT_EQ(hostile.command("lsdev"), "{\"devices\":[]}\r\n");
    const std::string junk(70 * 1024, 'x');
    hostile.send(junk);
    EXPECT_EQ(hostile.read_until_closed(), "");
    EXPECT_TRUE(hostile.peer_closed());
    EXPECT_NE(hub->out().wait_for("sent a line longer than 65536 bytes", 10s), std::string::npos);
    EXPECT_EQ(client->command("lsdev"), "{\"devices\":[]}\r\n");
}

// ---- devices on the simulated hand -------------------------------------------------------

class Hub_Device_Test : public Hub_Test {
protected:
    void SetUp() override {
        Hub_Test::SetUp();
        hand.start();
        pty = hand.slave_path();
        ASSERT_FALSE(pty.empty());
    }
    void TearDown() override {
        client.reset();
        hub.reset();  // the hub lets go of the pty before the hand closes it
        hand.stop();
    }
    simhand::Sim_Hand hand;
    std::string pty;
};

TEST_F(Hub_Device_Test, BindDevAndTheListsBeforeAndAfter) {
    const std::filesystem::path alias = hub->dir() / "hand-link";
    std::filesystem::create_symlink(pty, alias);
    expect_replies(*client,
                   {
                       {"lsdev", "{\"devices\":[]}\r\n"},
                       {"bind hand " + pty, "OK bind device [hand] to port [" + pty + "]\r\n"},
                       {"bind hand " + pty, "FAILED to bind device [hand]\r\n>-FAILED\r\n"},
                       {"bind other " + pty, "FAILED to bind device [other]\r\n>-FAILED\r\n"},
                       {"bind other " + alias.string(), "FAILED to bind device [other]\r\n>-FAILED\r\n"},
                       {"bind hand /dev/null", "FAILED to bind device [hand]\r\n>-FAILED\r\n"},
                       {"lsdev", "{\"devices\":[\"hand\"]}\r\n"},
                       {"lsbind", "{\"binds\":[\"hand " + pty + "\"]}\r\n"},
                       {"dev Hand -o", "FAILED to find device [Hand]\r\n>-FAILED\r\n"},
                       {"dev hand -x", DEV_WRONG},
                       {"dev hand -h", DEV_WRONG},
                       {"dev hand -o -c", DEV_WRONG},
                       {"dev hand -c", "OK closed device [hand]\r\n"},
                       {"dev hand -o", "OK opened device [hand]\r\n"},
                       {"dev hand -o", DEV_EXCEPTION},
                       {"dev hand -c", "OK closed device [hand]\r\n"},
                       {"dev hand -o", "OK opened device [hand]\r\n"},
                       {"lssdo hand", "FAILED to find sdo mailbox on [hand]\r\n>-FAILED\r\n"},
                       {"dev hand -d", "OK destroyed device [hand]\r\n"},
                       {"lsdev", "{\"devices\":[]}\r\n"},
                       {"lsbind", "{\"binds\":[]}\r\n"},
                       {"dev hand -o", "FAILED to find device [hand]\r\n>-FAILED\r\n"},
                       // The port is free again, under either spelling.
                       {"bind other " + alias.string(), "OK bind device [other] to port [" + alias.string() + "]\r\n"},
                       {"lsbind", "{\"binds\":[\"other " + alias.string() + "\"]}\r\n"},
                   });
    // The hub's log lines may reach its output just after the replies.
    EXPECT_NE(hub->out().wait_for("[WARN ] Session already started on [" + pty + "]!", 5s), std::string::npos)
        << hub->out().text();
    EXPECT_NE(hub->out().wait_for("Serial port [" + pty + "] closed!", 5s), std::string::npos);
}

TEST_F(Hub_Device_Test, OpenDeviceTalksToTheHandAndIsStoppedFirstAtExit) {
    expect_replies(*client, {
                                {"bind hand " + pty, "OK bind device [hand] to port [" + pty + "]\r\n"},
                                {"dev hand -o", "OK opened device [hand]\r\n"},
                            });
    // The session is running against the hand; end the hub by its input.
    ASSERT_NE(hub->out().wait_for("Session started on [" + pty + "]!", 5s), std::string::npos);
    hub->close_stdin();
    ASSERT_TRUE(hub->wait_exit(10s));
    EXPECT_EQ(hub->status(), 0);
    const std::string out = hub->out().text();
    const auto session_stop = out.find("Session stopped on [" + pty + "]!");
    const auto ctrl_stop = out.find("Control Service stopping...!");
    const auto sdo_stopped = out.find("SDO Service stopped!");
    const auto port_closed = out.find("Serial port [" + pty + "] closed!");
    ASSERT_NE(session_stop, std::string::npos) << out;
    ASSERT_NE(ctrl_stop, std::string::npos);
    EXPECT_LT(session_stop, ctrl_stop);
    EXPECT_LT(sdo_stopped, port_closed);  // the device is released after the threads are joined
}

TEST_F(Hub_Device_Test, HostileDeviceNameStaysValidJson) {
    const std::string name = "a\"b\\c";
    ASSERT_EQ(client->command("bind " + name + " " + pty), "OK bind device [" + name + "] to port [" + pty + "]\r\n");
    const std::string devices = client->command("lsdev");
    ASSERT_EQ(devices.substr(devices.size() - 2), "\r\n");
    const auto j = nlohmann::json::parse(devices);
    ASSERT_EQ(j["devices"].size(), 1u);
    EXPECT_EQ(j["devices"][0], name);
    const auto binds = nlohmann::json::parse(client->command("lsbind"));
    EXPECT_EQ(binds["binds"][0], name + " " + pty);
    EXPECT_EQ(devices, "{\"devices\":[\"a\\\"b\\\\c\"]}\r\n");
}

TEST_F(Hub_Device_Test, RepliesAreCutAt8192Bytes) {
    ASSERT_EQ(client->command("bind hand " + pty), "OK bind device [hand] to port [" + pty + "]\r\n");
    ASSERT_EQ(client->command("sdo hand -o 127.0.0.1 6000").rfind("OK add sdo link", 0), 0u);
    // The counters of all 256 link ids: about 33,000 bytes.
    std::string line = "diag hand -sdo";
    std::string full = "--device: hand\n[SDO-SERVICE]\n";
    for (int id = 0; id < 256; ++id) {
        line += " " + std::to_string(id);
        char head[32];
        std::snprintf(head, sizeof head, "--linked id [%02d]:\n", id);
        full += head;
        full +=
            "----total rx sdo: [0]:\n----total tx sdo: [0]:\n----total rx sdo bytes: [0]:\n"
            "----total tx sdo bytes: [0]:\n";
    }
    ASSERT_GT(full.size(), 9000u);
    ASSERT_TRUE(client->send(line + "\n"));
    EXPECT_EQ(client->read_at_least(8192, 5s, 300ms), full.substr(0, 8192));
    // The connection goes on with the next line.
    EXPECT_EQ(client->command("foo bar"), UNKNOWN);
}

// A device name the command line could never address again, and names that
// would push the device or bind list past the reply cut, are refused.
TEST_F(Hub_Device_Test, NamesThatCouldNotBeUsedAgainAreRefused) {
    const std::string tail =
        "Create a device and bind to a specified serial port.\r\nUSAGE: bind <device_name> <port_name>\r\n"
        ">-EXCEPTION\r\n";
    const std::string long_name(8200, 'n');
    const std::string long_port = "/" + std::string(8200, 'p');
    expect_replies(*client,
                   {
                       {"bind -hand " + pty,
                        "Device name [-hand] refused: a name beginning with \"-\" is read as an option\r\n" + tail},
                       {"bind " + long_name + " " + pty,
                        "Device name refused: the device list would pass the reply cut of 8192 bytes\r\n" + tail},
                       {"bind hand " + long_port,
                        "Port name refused: the bind list would pass the reply cut of 8192 bytes\r\n" + tail},
                       {"lsdev", "{\"devices\":[]}\r\n"},
                       {"bind h-and " + pty, "OK bind device [h-and] to port [" + pty + "]\r\n"},
                   });
    // Together with the devices already bound.
    ASSERT_EQ(client->command("dev h-and -d"), "OK destroyed device [h-and]\r\n");
    ASSERT_EQ(client->command("bind " + std::string(4000, 'a') + " " + pty).rfind("OK bind device [", 0), 0u);
    EXPECT_EQ(client->command("bind " + std::string(4200, 'b') + " /dev/null"),
              "Device name refused: the device list would pass the reply cut of 8192 bytes\r\n" + tail);
    EXPECT_EQ(client->command("lsdev").size(), 4000u + 18u);
}

namespace {

// The settings of the terminal at `path` as seen through a descriptor of our own.
termios settings_of(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios t{};
    if (fd >= 0) {
        ::tcgetattr(fd, &t);
        ::close(fd);
    }
    return t;
}

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

bool held_exclusively(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno == EBUSY;  // only a privileged user may open a held terminal
    int held = 0;
    ::ioctl(fd, TIOCGEXCL, &held);
    ::close(fd);
    return held != 0;
}

}  // namespace

// A device that is closed or deleted gives its terminal back as it found it:
// its own settings and no exclusive hold.
TEST_F(Hub_Test, TerminalSettingsAreRestoredWhenTheDeviceCloses) {
    int master = -1, slave = -1;
    char name[256] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    ::close(slave);
    const std::string pty = name;
    const termios before = settings_of(pty);
    ASSERT_TRUE(before.c_lflag & ICANON);  // a fresh pty line is cooked
    ASSERT_FALSE(held_exclusively(pty));
    ASSERT_EQ(client->command("bind hand " + pty), "OK bind device [hand] to port [" + pty + "]\r\n");
    const termios bound = settings_of(pty);
    EXPECT_FALSE(bound.c_lflag & (ICANON | ECHO));
    EXPECT_TRUE(held_exclusively(pty));
    struct Step {
        std::string line;
        std::string reply;
        bool claimed;
    };
    for (const Step& step : std::vector<Step>{{"dev hand -o", "OK opened device [hand]\r\n", true},
                                              {"dev hand -c", "OK closed device [hand]\r\n", false},
                                              {"dev hand -o", "OK opened device [hand]\r\n", true},
                                              {"dev hand -d", "OK destroyed device [hand]\r\n", false}}) {
        ASSERT_EQ(client->command(step.line), step.reply);
        EXPECT_EQ(same_settings(settings_of(pty), step.claimed ? bound : before), true) << step.line;
        EXPECT_EQ(held_exclusively(pty), step.claimed) << step.line;
    }
    // The hub's ordered stop gives it back too.
    ASSERT_EQ(client->command("bind hand " + pty), "OK bind device [hand] to port [" + pty + "]\r\n");
    ASSERT_EQ(client->command("dev hand -o"), "OK opened device [hand]\r\n");
    client.reset();
    hub->close_stdin();
    ASSERT_TRUE(hub->wait_exit(10s));
    EXPECT_TRUE(same_settings(settings_of(pty), before));
    EXPECT_FALSE(held_exclusively(pty));
    ::close(master);
}

// bind opens nothing but a terminal: names that lead to anything else are
// refused before a device is opened, and the descriptor actually opened is
// checked again, so a link switched meanwhile cannot make the hub configure
// what it points to then.
TEST_F(Hub_Device_Test, HostileBindPathsNeverReachAnythingButATerminal) {
    const auto dir = hub->dir();
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string file = (dir / "file").string();
    std::ofstream(file) << "keep";
    // A reader blocked in opening the FIFO goes on only when someone opens it
    // for writing: the proof that nobody did.
    std::atomic<bool> fifo_opened{false};
    std::thread reader([&] {
        const int fd = ::open(fifo.c_str(), O_RDONLY);
        fifo_opened = true;
        if (fd >= 0) ::close(fd);
    });
    const std::string refused =
        "Create a device and bind to a specified serial port.\r\n"
        "USAGE: bind <device_name> <port_name>\r\n>-EXCEPTION\r\n";
    struct Case {
        std::string path;
        std::string why;
    };
    const std::vector<Case> cases{
        {"/proc/self/fd/0", "not a terminal device"},  // the hub's standard input (a pipe)
        {"/proc/self/fd/1", "not a terminal device"},
        {"/proc/self/cwd", "not a terminal device"},
        {"/proc/self/exe", "not a terminal device"},
        {fifo, "not a terminal device"},
        {file, "not a terminal device"},
        {dir.string(), "not a terminal device"},
        {"/dev/null", "not a terminal device"},
        {"/dev/tty", "not a serial terminal"},
        {"/dev/ptmx", "not a serial terminal"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(client->command("bind hand " + c.path), "Port [" + c.path + "] refused: " + c.why + "\r\n" + refused)
            << c.path;

    // A link switched between the FIFO and the terminal while binds run.
    const std::string link = (dir / "switched").string();
    const std::string to_fifo = (dir / "to-fifo").string();
    const std::string to_pty = (dir / "to-pty").string();
    std::atomic<bool> switching{true};
    std::filesystem::create_symlink(fifo, link);
    std::thread switcher([&] {
        for (unsigned i = 0; switching; ++i) {
            const std::string& next = (i & 1) ? to_fifo : to_pty;
            std::error_code ec;
            std::filesystem::remove(next, ec);
            std::filesystem::create_symlink((i & 1) ? fifo : pty, next, ec);
            ::rename(next.c_str(), link.c_str());  // atomic: the link always exists
        }
    });
    const auto ends_with = [](const std::string& text, const std::string& tail) {
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    const std::string ok = "OK bind device [hand] to port [" + link + "]\r\n";
    int bound = 0, refusals = 0;
    for (int round = 0; round < 200; ++round) {
        ASSERT_TRUE(client->send("bind hand " + link + "\n"));
        std::string reply;
        while (!ends_with(reply, ok) && !ends_with(reply, ">-EXCEPTION\r\n") && !client->peer_closed())
            reply += client->read_at_least(1, 5s, 0ms);
        if (reply == ok) {
            ++bound;
            // What was bound is the terminal.
            ASSERT_TRUE(client->send("lsbind\n"));
            const auto binds = nlohmann::json::parse(client->read_until_tail("\r\n"));
            EXPECT_EQ(binds["binds"][0], "hand " + link);
            ASSERT_TRUE(client->send("dev hand -d\n"));
            EXPECT_EQ(client->read_until_tail("\r\n"), "OK destroyed device [hand]\r\n");
        } else {
            ++refusals;
            EXPECT_EQ(reply, "Port [" + link + "] refused: not a terminal device\r\n" + refused) << round;
        }
    }
    switching = false;
    switcher.join();
    EXPECT_GT(bound + refusals, 0);
    EXPECT_FALSE(fifo_opened.load());
    EXPECT_EQ(client->command("lsdev"), "{\"devices\":[]}\r\n");
    // Release the reader.
    const int w = ::open(fifo.c_str(), O_WRONLY);
    reader.join();
    if (w >= 0) ::close(w);
    std::ifstream in(file);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "keep");
}

namespace {

// The hub's resident memory in kB.
long resident_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace

// A client that sends commands and never reads the replies is no longer read
// from once its replies pile up: the hub's memory stays bounded and the other
// clients are served meanwhile.
TEST_F(Hub_Test, ClientThatNeverReadsCannotGrowTheHubsMemory) {
    const long rss_before = resident_kb(hub->pid());
    ASSERT_GT(rss_before, 0);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(hub->ports().ctrl);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string lines;
    for (int i = 0; i < 2000; ++i) lines += "help\n";  // each answered by about 2 kB
    // Send until the hub takes no more: the sender is held back.
    std::size_t sent = 0;
    bool held_back = false;
    while (sent < (256u << 20) && !held_back) {
        const ssize_t n = ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
        pollfd p{fd, POLLOUT, 0};
        held_back = ::poll(&p, 1, 2000) == 0;  // no room for 2 s: nothing is read any more
    }
    ASSERT_TRUE(held_back) << sent << " bytes sent";
    const long rss_held = resident_kb(hub->pid());
    // Unbounded, the replies held for this sender grow without end (tens of
    // MB per 100 kB of commands). AddressSanitizer keeps freed blocks in its
    // quarantine, so the hub's resident memory is larger there.
#if defined(__SANITIZE_ADDRESS__)
    constexpr long kBoundKb = 96 * 1024;
#else
    constexpr long kBoundKb = 32 * 1024;
#endif
    EXPECT_LT(rss_held - rss_before, kBoundKb)
        << sent << " bytes of commands, about " << sent / 5 * 2 / 1024 << " kB of replies";
    // Another client is served meanwhile.
    EXPECT_EQ(client->command("lsdev"), "{\"devices\":[]}\r\n");
    ::close(fd);
    EXPECT_NE(hub->out().wait_for("Error sent ctrl-tcp data", 5s), std::string::npos);
    // The failed write has closed the connection before its error was logged.
    EXPECT_EQ(nlohmann::json::parse(client->command("lsctrl"))["connections"].size(), 1u);
}

// A client that sends a long run of commands without reading is held back
// once its replies pile up; when it reads, the hub reads its lines again:
// every reply arrives, whole and in order, and the connection goes on.
TEST_F(Hub_Test, HeldBackClientIsServedInOrderOnceItReads) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close_fd{fd};
    // Small socket buffers on this side, so that the hub's replies fill
    // them after a few kB and the rest piles up inside the hub.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const sockaddr_in a = hub_test::loopback(hub->ports().ctrl);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    // Numbered lines, each answered by a reply that names its number.
    std::string commands, expected;
    std::size_t next = 0;
    const auto add_lines = [&](std::size_t n) {
        for (std::size_t end = next + n; next < end; ++next) {
            const std::string name = "c" + std::to_string(next);
            commands += "dev " + name + " -o\n";
            expected += "FAILED to find device [" + name + "]\r\n>-FAILED\r\n";
        }
    };
    // Sent without reading until the hub takes no more (no room for 2 s):
    // more than 64 KiB of commands, whose replies are more than twice that.
    std::size_t sent = 0;
    bool held_back = false;
    while (!held_back && sent < (64u << 20)) {
        if (sent == commands.size()) add_lines(1000);
        const ssize_t n = ::send(fd, commands.data() + sent, commands.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
        pollfd p{fd, POLLOUT, 0};
        held_back = ::poll(&p, 1, 2000) == 0;
    }
    ASSERT_TRUE(held_back) << sent << " bytes sent";
    ASSERT_GT(sent, 64u * 1024);

    // Now read, and send the rest of the run meanwhile, then one line more.
    add_lines(1);
    std::string received;
    auto last_progress = std::chrono::steady_clock::now();
    while (received.size() < expected.size()) {
        pollfd p{fd, static_cast<short>(POLLIN | (sent < commands.size() ? POLLOUT : 0)), 0};
        ASSERT_GE(::poll(&p, 1, 1000), 0) << std::strerror(errno);
        bool progress = false;
        if (p.revents & POLLOUT) {
            const ssize_t n = ::send(fd, commands.data() + sent, commands.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                progress = true;
            }
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[65536];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            ASSERT_GT(n, 0) << "the hub closed the connection after " << received.size() << " of " << expected.size()
                            << " bytes";
            received.append(buf, static_cast<std::size_t>(n));
            progress = true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (progress) last_progress = now;
        ASSERT_LT(now - last_progress, 30s)
            << "no reply for 30 s after " << received.size() << " of " << expected.size() << " bytes (" << sent
            << " of " << commands.size() << " bytes of commands sent)";
    }
    EXPECT_EQ(received.size(), expected.size());
    // Compared by position, so that a failure names the first reply out of place.
    const auto differs = std::mismatch(expected.begin(), expected.end(), received.begin(), received.end());
    EXPECT_TRUE(differs.first == expected.end())
        << "first difference at byte " << (differs.first - expected.begin()) << ": expected \""
        << expected.substr(static_cast<std::size_t>(differs.first - expected.begin()), 40) << "\", got \""
        << received.substr(static_cast<std::size_t>(differs.second - received.begin()), 40) << "\"";
    // The connection goes on serving.
    const std::string line = "lsdev\n";
    ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    std::string tail;
    const std::string devices = "{\"devices\":[]}\r\n";
    while (tail.size() < devices.size()) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no reply to a line after the run";
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        tail.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(tail, devices);
}

TEST(Hub_Ports, LsportListsConfiguredExtraPortsThatExist) {
    simhand::Sim_Hand hand;
    hand.start();
    Temp_Dir dir;
    const std::string link = (dir.path() / "simhand").string();
    std::filesystem::create_symlink(hand.slave_path(), link);
    Hub_Ports ports{free_port(), free_port(), free_port()};
    {
        Hub_Process hub({}, config_text(ports, "[device]\nextra_ports = " + link + ", /no/such/port\n"));
        ASSERT_TRUE(hub.wait_ready());
        Ctrl_Client client(ports.ctrl);
        const auto j = nlohmann::json::parse(client.command("lsport"));
        bool found = false;
        for (const auto& p : j["ports"]) {
            found = found || p == link;
            EXPECT_NE(p, "/no/such/port");
        }
        EXPECT_TRUE(found) << j.dump();
        EXPECT_EQ(client.command("bind hand " + link), "OK bind device [hand] to port [" + link + "]\r\n");
    }
    hand.stop();
}
