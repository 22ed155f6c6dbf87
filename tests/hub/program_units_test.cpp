// The hub's parsers, configuration file reader, USB check and platform layer,
// tested in-process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "console.h"
#include "ctrl_service.h"
#include "device.h"
#include "platform.h"
#include "rt_serial/logger.h"
#include "rt_serial/serial_port.h"
#include "server.h"
#include "thread_priority.h"
#include "program_test_support.h"

using namespace Kelohub_Core;
using Console = CMD_Line::Console;
using E = Console::CMD_Error;
namespace fs = std::filesystem;

namespace {

// Captures the process logger's lines for the scope.
class Log_Capture {
public:
    explicit Log_Capture(Utility::Log_Level level = Utility::Log_Level::DEBUG) {
        // The logger is handed a pointer to this object's own stream, so the capture has to
        // outlive each log call made while it is set.
        Utility::Logger::instance().set_output(&out_);
        Utility::set_log_level(level);
    }
    ~Log_Capture() {
        // Detached here in the body, because out_ is destroyed right after it and the logger would
        // keep a dangling pointer. The level goes back to INFO whatever it was before, and the
        // output to the default, so captures follow one another and cannot be nested: the end of
        // an inner one would also end the outer one.
        Utility::Logger::instance().set_output(nullptr);
        Utility::set_log_level(Utility::Log_Level::INFO);
    }
    // The messages without their time and level prefix, one per line.
    std::vector<std::string> messages() const { return lines(23); }
    // The raw text with time and level, for tests that look for a level tag such as "[ERROR] ".
    std::string text() const { return out_.str(); }
    // The lines without their time, each from its level on ("[WARN ] ...").
    std::vector<std::string> levelled() const { return lines(15); }

private:
    // The lines with their first `prefix` characters cut off.
    std::vector<std::string> lines(std::size_t prefix) const {
        // The prefix is a fixed width: 15 characters of time, then 8 for a tag such as "[WARN ] ",
        // which makes the 23 that messages() cuts. A line no longer than the prefix is kept whole,
        // so text without the usual prefix, such as the later part of a message that holds a line
        // break, still shows up in a comparison.
        std::vector<std::string> out;
        std::istringstream in(out_.str());
        std::string line;
        while (std::getline(in, line)) out.push_back(line.size() > prefix ? line.substr(prefix) : line);
        return out;
    }

    std::ostringstream out_;
};

using kelo_test::Temp_Dir;

// Priority calls that note each level asked for in `asked` and answer it
// with `refusal(level)` (0: granted, else the error).
Priority_Calls noting_levels(std::vector<Platform::Thread_Priority>& asked,
                             std::function<int(Platform::Thread_Priority)> refusal) {
    // The closure keeps a reference to `asked`, so that vector must outlive the returned calls.
    // `refusal` is moved in and lives as long as they do. The members not set here stay as
    // Priority_Calls has them by default.
    Priority_Calls calls;
    calls.set_priority = [&asked, refusal = std::move(refusal)](Platform::Thread_Priority level) {
        // Noted before the answer is worked out, so a refused level shows up in the list as well
        // as a granted one.
        asked.push_back(level);
        return refusal(level);
    };
    return calls;
}

}  // namespace

// ---- dispatcher and parsers -----------------------------------------------------------

TEST(Console_Split, WhiteSpaceRunsAndNoQuoting) {
    // Blanks at both ends are dropped and \v, \f and \r separate words just as a space does.
    // Quotes are ordinary characters, so "left hand" arrives as two arguments with one quote on
    // each; option_parser can join such words again with a space.
    const auto [word, args] = Console::str_split(" \tdev  \"left hand\"\v-o\f\r\n");
    EXPECT_EQ(word, "dev");
    EXPECT_EQ(args, (Console::Args{"\"left", "hand\"", "-o"}));
    // White space alone is no error: it gives an empty command word and no arguments.
    const auto empty = Console::str_split(" \r\n");
    EXPECT_EQ(empty.first, "");
    EXPECT_TRUE(empty.second.empty());
}

TEST(Console_Option_Parser, Table) {
    // `options` holds the positions in `args` of the words that begin with a dash, and `target`
    // the words before the first of them, joined by one space.
    struct Case {
        Console::Args args;
        std::vector<std::size_t> options;
        std::string target;
    };
    // In a, -x, b, -y the options are at 1 and 3 and the target is just "a", since b comes after
    // an option. An argument list that starts with an option leaves the target empty, and "-5"
    // counts as an option too, so a negative number cannot be told from one here.
    const std::vector<Case> cases{
        {{"hand", "-o", "127.0.0.1", "51000"}, {1}, "hand"},
        {{"left", "hand", "-d"}, {2}, "left hand"},
        {{"-c"}, {0}, ""},
        {{"hand"}, {}, "hand"},
        {{"a", "-x", "b", "-y"}, {1, 3}, "a"},
        {{"-5"}, {0}, ""},
    };
    for (const auto& c : cases) {
        std::string target;
        EXPECT_EQ(Console::option_parser(c.args, target), c.options);
        EXPECT_EQ(target, c.target);
    }
}

TEST(Console_Endpoint, Table) {
    struct Case {
        std::string address, port;
        E code;
        std::string reply;
        std::uint16_t parsed_port;
    };
    // The port goes through stoi, which skips leading blanks and stops at the first character that
    // is no digit, hence 51000 from "51000abc". Two different checks give OVERRANGE: 99999999999
    // does not fit an int and stoi itself fails, while 65536 and -1 are read well and then fail
    // the port range, which has its own reply.
    const std::vector<Case> cases{
        {"127.0.0.1", "51000", E::OK, "", 51000},
        {"127.0.0.1", " 51000", E::OK, "", 51000},
        {"127.0.0.1", "51000abc", E::OK, "", 51000},
        {"::1", "0", E::OK, "", 0},
        {"127.0.0.1", "65535", E::OK, "", 65535},
        {"127.0.0.1", "abc", E::WRONG_FORMAT, "stoi\r\n", 0},
        {"127.0.0.1", "99999999999", E::OVERRANGE, "stoi\r\n", 0},
        {"127.0.0.1", "65536", E::OVERRANGE, "port must be <0-65535>\r\n", 0},
        {"127.0.0.1", "-1", E::OVERRANGE, "port must be <0-65535>\r\n", 0},
        {"localhost", "abc", E::WRONG_FORMAT, "stoi\r\n", 0},  // the port is parsed first
    };
    for (const auto& c : cases) {
        boost::asio::ip::udp::endpoint ep;
        std::string reply;
        EXPECT_EQ(Console::str_to_endpoint(c.address, c.port, ep, reply), c.code) << c.address << " " << c.port;
        EXPECT_EQ(reply, c.reply);
        // The endpoint is looked at only after success; what it holds after a failure is not laid
        // down by this test.
        if (c.code == E::OK) {
            EXPECT_EQ(ep.port(), c.parsed_port);
            EXPECT_EQ(ep.address().to_string(), c.address);
        }
    }
    boost::asio::ip::udp::endpoint ep;
    std::string reply;
    // With a valid port the address is reached, and a host name is refused because only numeric
    // addresses are taken. The wording of the reply is left open; it just has to exist and end in
    // CRLF like the other replies.
    EXPECT_EQ(Console::str_to_endpoint("localhost", "1", ep, reply), E::WRONG_FORMAT);
    EXPECT_FALSE(reply.empty());
    EXPECT_EQ(reply.substr(reply.size() - 2), "\r\n");
}

TEST(Console_Number_Parser, FloatAndIntegerTables) {
    struct Case {
        std::string text;
        E code;
        std::string reply;
    };
    // Each case parsed between `lower` and `upper` into a value of their type.
    const auto check = [](auto lower, auto upper, const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            // The type of `lower` picks what is tested: 1.0f runs the float parser and
            // std::int32_t{0} the integer one, so both bounds of a call must have the same type as
            // the value.
            decltype(lower) v = 0;
            std::string reply;
            EXPECT_EQ(Console::number_parser(c.text, lower, upper, v, reply), c.code) << c.text;
            EXPECT_EQ(reply, c.reply) << c.text;
        }
    };
    // The bounds are printed with six decimals, and both belong to the range: 1 and 500 pass, 0.5
    // and 501 do not.
    const std::string range_f = "value must be between 1.000000 and 500.000000\r\n";
    // "1e50" is a well-formed number but too large for a float, so stof fails and its name is the
    // reply. "501" is converted first and then fails the bounds, so it gets the range text,
    // although both return OVERRANGE.
    check(1.0f, 500.0f,
          {{"1", E::OK, ""},
           {"500", E::OK, ""},
           {"250.5", E::OK, ""},
           {"2e2", E::OK, ""},
           {"0.5", E::OVERRANGE, range_f},
           {"501", E::OVERRANGE, range_f},
           {"fast", E::WRONG_FORMAT, "stof\r\n"},
           {"1e50", E::OVERRANGE, "stof\r\n"}});
    const std::string range_i = "value must be between 0 and 255\r\n";
    // The same split for integers: 256 and -1 fit an int and fail the bounds, 99999999999 does not
    // fit and fails in stoi.
    check(std::int32_t{0}, std::int32_t{255},
          {{"0", E::OK, ""},
           {"255", E::OK, ""},
           {"7", E::OK, ""},
           {"256", E::OVERRANGE, range_i},
           {"-1", E::OVERRANGE, range_i},
           {"x", E::WRONG_FORMAT, "stoi\r\n"},
           {"99999999999", E::OVERRANGE, "stoi\r\n"}});
    // The value is written before the range check.
    std::int32_t v = 0;
    std::string reply;
    Console::number_parser("256", 0, 255, v, reply);
    // A caller must therefore go by the returned code and not use the variable after OVERRANGE:
    // here it holds 256 although the limit is 255.
    EXPECT_EQ(v, 256);
}

TEST(Console_Str_Format, CutsAt4095Characters) {
    EXPECT_EQ(Console::str_format("%s-%02d-%.2f", "a", 7, 1.5), "a-07-1.50");
    const std::string big(5000, 'x');
    // The surplus is dropped without an error: of 5000 characters 4095 come back and 905 are lost,
    // so a longer reply has to be put together from several calls.
    EXPECT_EQ(Console::str_format("%s", big.c_str()).size(), 4095u);
}

// ---- configuration file ------------------------------------------------------------------

TEST(Server_Config, DefaultsAreTheSafeOnes) {
    const Server::Config c;
    // With the loopback address as the default, a hub without a host_ip setting can be reached
    // only from its own machine.
    EXPECT_EQ(c.host_ip, "127.0.0.1");
    EXPECT_EQ(c.ctrl_port, 50000);
    EXPECT_EQ(c.sdo_port_start, 51000);
    EXPECT_EQ(c.pdo_port_start, 52000);
    EXPECT_EQ(c.ctrl_timeout_s, 1000u);
    EXPECT_EQ(c.baudrate, 4000000u);
}

TEST(Server_Config, LinesTable) {
    // One file text with the exact messages it must produce. An empty `log` means that the lines
    // are passed over silently, and a `ctrl_port` of 50000 in most rows means that the default was
    // left alone.
    struct Case {
        std::string file;
        std::vector<std::string> log;  // the messages, in order
        std::uint16_t ctrl_port;
    };
    // A refused value leaves the earlier one in place: 2000, bad, 3000, 1 ends at 3000. "0x1000"
    // is read as decimal, stops at the x and gives 0, which is out of range. Section names must
    // match exactly, so blanks inside the brackets or capitals make another section, and a key
    // before any section is skipped. A byte order mark spoils the first header in the same way, so
    // the port under it is not read.
    const std::vector<Case> cases{
        {"[control_service]\nport=1023\n",
         {"Config control_service->port [1023] invalid (should be 1024 - 65535)!"},
         50000},
        {"[control_service]\nport=65536\n",
         {"Config control_service->port [65536] invalid (should be 1024 - 65535)!"},
         50000},
        {"[control_service]\nport=1024\n", {"Loaded control_service->port: 1024"}, 1024},
        {"[control_service]\nport=65535\r\n", {"Loaded control_service->port: 65535"}, 65535},
        {"[control_service]\nport = 50001 # test\n", {"Loaded control_service->port: 50001"}, 50001},
        {"[control_service]\nport = 0x1000\n",
         {"Config control_service->port [0] invalid (should be 1024 - 65535)!"},
         50000},
        {"[control_service]\nport = abc\n", {"Error parsing config line: port = abc - stoi"}, 50000},
        {"port = 50001\n[ control_service ]\nport = 50002\n[Control_Service]\nport = 50003\n", {}, 50000},
        {"[control_service]\nport=2000\nport=bad\nport=3000\nport=1\n",
         {"Loaded control_service->port: 2000", "Error parsing config line: port=bad - stoi",
          "Loaded control_service->port: 3000", "Config control_service->port [1] invalid (should be 1024 - 65535)!"},
         3000},
        {"[device]\nbaudrate =\nbaudrate\n# baudrate = 1\n\n", {}, 50000},
        {"\xEF\xBB\xBF[control_service]\nport = 2000\n", {}, 50000},
        {"[control_service]\ntimeout_s = -1\n", {"Loaded control_service->timeout_s: 18446744073709551615"}, 50000},
        {"[sdo_service]\nport_start = 80\n[pdo_service]\nport_start = 90\n",
         {"Config sdo_service->port [80] invalid (should be 1024 - 65535)!",
          "Config pdo_service->port_start [90] invalid (should be 1024 - 65535)!"},
         50000},
        {"[sdo_service]\nport_start = 2000\n[pdo_service]\nport_start = 3000\ntimeout_s=5\n[device]\nbaudrate=115200\n",
         {"Loaded sdo_service->port: 2000", "Loaded pdo_service->port_start: 3000", "Loaded pdo_service->timeout_s: 5",
          "Loaded device->baudrate: 115200"},
         50000},
        {"[server]\nhost_ip = ::1\n", {"Loaded server->host_ip: ::1"}, 50000},
        {"[server]\nhost_ip = 0.0.0.0\n", {"Loaded server->host_ip: 0.0.0.0"}, 50000},
    };
    for (const auto& c : cases) {
        Log_Capture capture;
        Server::Config config;
        // read() takes a stream, so these cases need no file on disk and leave out the search for
        // one.
        std::istringstream in(c.file);
        config.read(in);
        EXPECT_EQ(capture.messages(), c.log) << c.file;
        EXPECT_EQ(config.ctrl_port, c.ctrl_port) << c.file;
    }
    {
        Log_Capture capture;
        Server::Config config;
        std::istringstream in("[server]\nhost_ip = localhost\n");
        config.read(in);
        // ASSERT and not EXPECT, because the next line indexes the first message.
        ASSERT_EQ(capture.messages().size(), 1u);
        // rfind with position 0 can match only at the start, so this is a "begins with" test. What
        // follows the dash is the reason given by the address parser and is left open.
        EXPECT_EQ(capture.messages()[0].rfind("Error parsing config line: host_ip = localhost - ", 0), 0u);
        EXPECT_NE(capture.text().find("[ERROR] "), std::string::npos);
        // The bad address was not stored: the default is still there.
        EXPECT_EQ(config.host_ip, "127.0.0.1");
    }
    {
        Log_Capture capture;
        Server::Config config;
        std::istringstream in("[device]\nextra_ports = /tmp/a, /dev/ttyX ,,\n");
        config.read(in);
        // The list is split at commas, blanks around a name are trimmed, and the empty pieces left
        // by ",," are dropped, so two names remain.
        EXPECT_EQ(config.extra_ports, (std::vector<std::string>{"/tmp/a", "/dev/ttyX"}));
    }
}

TEST(Server_Config, SearchOrderStopsAtTheFirstFileThatOpens) {
    EXPECT_EQ(Server::Config::search_paths("kelohub_cfg.ini"),
              (std::vector<std::string>{"/etc/kelohub/kelohub_cfg.ini", "./kelohub_cfg.ini", "../kelohub_cfg.ini"}));
    // The folder under /etc comes first in the search and lies outside the test's control. A file
    // of this name there would be loaded in place of the ones written below.
    if (fs::exists("/etc/kelohub/test_search.ini")) GTEST_SKIP();
    Temp_Dir dir;
    // The test runs inside "work", so that "./" and "../" of the search both lie within the
    // temporary folder.
    fs::create_directories(dir.path() / "work");
    std::ofstream(dir.path() / "test_search.ini") << "[control_service]\nport = 2001\n";
    // The working folder belongs to the whole process, so the old one is kept to be put back at
    // the end; tests that run later in this process would otherwise start in the temporary one.
    const auto old = fs::current_path();
    fs::current_path(dir.path() / "work");
    {
        Log_Capture capture;
        Server::Config config("test_search.ini");
        // At this point "work" is empty, so the search passes "./" without a message and takes the
        // file one level up.
        EXPECT_EQ(config.ctrl_port, 2001);
        EXPECT_EQ(capture.messages(), (std::vector<std::string>{"Loading config from: ../test_search.ini",
                                                                "Loaded control_service->port: 2001",
                                                                "Config loaded from: ../test_search.ini"}));
    }
    // Now both places have a file. "./" is searched before "../", so port 2002 must win over 2001.
    std::ofstream(dir.path() / "work" / "test_search.ini") << "[control_service]\nport = 2002\n";
    {
        Log_Capture capture;
        Server::Config config("test_search.ini");
        EXPECT_EQ(config.ctrl_port, 2002);
    }
    fs::current_path(old);
}

// A place of the search that holds something unreadable is logged with its
// reason and passed over: the next place's file is loaded.
TEST(Server_Config, UnreadableFileIsLoggedAndTheSearchGoesOn) {
    // As in the test before: a file of this name under /etc would end the search before it reached
    // the folder made here.
    if (fs::exists("/etc/kelohub/test_unreadable.ini")) GTEST_SKIP();
    Temp_Dir dir;
    fs::create_directories(dir.path() / "work" / "test_unreadable.ini");  // a folder in the working folder
    std::ofstream(dir.path() / "test_unreadable.ini") << "[control_service]\nport = 2003\n";
    const auto old = fs::current_path();
    fs::current_path(dir.path() / "work");
    {
        Log_Capture capture;
        Server::Config config("test_unreadable.ini");
        EXPECT_EQ(config.ctrl_port, 2003);
        // The failed place gives one error line and no "Loading config from" line, so that message
        // is written only once a file has proved readable. The reason is the system's own text for
        // reading a folder.
        EXPECT_EQ(capture.messages(),
                  (std::vector<std::string>{"Failed to read config file ./test_unreadable.ini: Is a directory",
                                            "Loading config from: ../test_unreadable.ini",
                                            "Loaded control_service->port: 2003",
                                            "Config loaded from: ../test_unreadable.ini"}));
        EXPECT_NE(capture.text().find("[ERROR] Failed to read config file ./test_unreadable.ini"), std::string::npos);
    }
    fs::current_path(old);
}

// ---- USB check -------------------------------------------------------------------------------

TEST(Usb_Check, DecisionAndLogLines) {
    // Makes a lookup that ignores the port it is asked about and gives one fixed answer. The
    // values are captured by copy, because the returned function is used after this call has
    // ended.
    const auto lookup_of = [](std::uint16_t vid, std::uint16_t pid, std::string node) -> Usb_Lookup {
        return [=](const std::string&) { return Platform::Usb_Port_Info{vid, pid, node}; };
    };
    {
        Log_Capture capture;
        // /dev/null serves as a port name that exists on the machine; existence matters, as the
        // /no/such/port case below shows.
        EXPECT_TRUE(usb_check("/dev/null", lookup_of(0x0483, 0x5740, "/dev/null")));
        const auto m = capture.messages();
        ASSERT_EQ(m.size(), 4u);
        EXPECT_EQ(m[0], "Checking Windows VID/PID for port:/dev/null");
        // The ids are written in hexadecimal without leading zeros: 0x0483 becomes 483.
        EXPECT_EQ(m[1], "Found USB device - VID:[483] PID:[5740]");
        EXPECT_EQ(m[2], "Device port name:/dev/null, Target port:/dev/null");
        EXPECT_EQ(m[3], "Found matching KELO device on port:[/dev/null] VID:[483] PID:[5740]");
    }
    // Two more product ids are accepted with the same vendor id. The refusals below change one
    // thing at a time: the product, the vendor, then the node the device belongs to.
    for (const std::uint16_t pid : {0x7530, 0x2000})
        EXPECT_TRUE(usb_check("/dev/null", lookup_of(0x0483, pid, "/dev/null")));
    EXPECT_FALSE(usb_check("/dev/null", lookup_of(0x0483, 0x1234, "/dev/null")));
    EXPECT_FALSE(usb_check("/dev/null", lookup_of(0x1234, 0x5740, "/dev/null")));
    EXPECT_FALSE(usb_check("/dev/null", lookup_of(0x0483, 0x5740, "/dev/zero")));  // another port's device
    EXPECT_FALSE(usb_check("/dev/null", [](const std::string&) { return std::optional<Platform::Usb_Port_Info>{}; }));
    // The lookup answers with matching ids and the same name, yet the check fails because there is
    // no such port.
    EXPECT_FALSE(usb_check("/no/such/port", lookup_of(0x0483, 0x5740, "/no/such/port")));
    // An exception in the lookup must not leave usb_check: it counts as "not found".
    EXPECT_FALSE(usb_check("/dev/null", [](const std::string&) -> std::optional<Platform::Usb_Port_Info> {
        throw std::runtime_error("boom");
    }));
    {
        // At INFO only the match is written.
        Log_Capture capture(Utility::Log_Level::INFO);
        // Two checks, one line: the steps on the way are logged below INFO, and so is the whole of
        // the second check, whose product id 0x1 does not match.
        usb_check("/dev/null", lookup_of(0x0483, 0x5740, "/dev/null"));
        usb_check("/dev/null", lookup_of(0x0483, 0x1, "/dev/null"));
        EXPECT_EQ(capture.messages(),
                  (std::vector<std::string>{"Found matching KELO device on port:[/dev/null] VID:[483] PID:[5740]"}));
    }
}

// A port named by [device] usb_link_ports is taken as the hand's USB link
// (link timing and no CRC) although no USB ids are found behind it.
TEST(Usb_Link_Ports, ListedByNameOrResolvedPath) {
    int master = -1, slave = -1;
    char pts[256] = {};
    // A pseudo terminal gives the test a real terminal device to bind without any hardware; `pts`
    // receives the path of its slave side.
    ASSERT_EQ(::openpty(&master, &slave, pts, nullptr, nullptr), 0);
    Temp_Dir dir;
    const std::string link = (dir.path() / "hand-link").string();
    fs::create_symlink(pts, link);
    struct Case {
        const char* what;
        std::vector<std::string> listed;
        std::string bound_as;
        bool usb;
    };
    // The listed names and the bound name are matched as written and by what they resolve to, so a
    // link and its node stand for each other in both directions. The "not listed" row uses "hand"
    // beside the real "hand-link": sharing the beginning of a name is not enough.
    const std::vector<Case> cases{
        {"listed by the name given", {"/tmp/other", link}, link, true},
        {"listed by the resolved path", {pts}, link, true},
        {"listed as a link to the node bound", {link}, pts, true},
        {"not listed", {"/tmp/other", (dir.path() / "hand").string()}, link, false},
        {"no setting", {}, link, false},
    };
    for (const auto& c : cases) {
        Server::Config config;
        config.ctrl_port = 0;
        config.usb_link_ports = c.listed;
        Server server(config);
        // The lookup finds no USB ids, so the setting alone can turn the port into a USB link.
        server.set_usb_lookup([](const std::string&) { return std::optional<Platform::Usb_Port_Info>{}; });
        Log_Capture capture(Utility::Log_Level::INFO);
        ASSERT_TRUE(server.bind_device("hand", c.bound_as)) << c.what;
        const auto device = server.get_device("hand");
        ASSERT_TRUE(device) << c.what;
        EXPECT_EQ(device->session.is_usb_device(), c.usb) << c.what;
        // The link timing follows the same decision as the USB flag: 480000000 for a port taken as
        // USB, 3400000 for the others.
        EXPECT_EQ(device->session.get_link_timing().link_bitrate, c.usb ? 480'000'000u : 3'400'000u) << c.what;
        const std::string line =
            "Serial port [" + c.bound_as + "] taken as the hand's USB link by the setting [device] usb_link_ports";
        const auto m = capture.messages();
        // Binding may log other lines too, so the test counts this one: exactly once if the
        // setting applied, not at all otherwise.
        EXPECT_EQ(std::count(m.begin(), m.end(), line), c.usb ? 1 : 0) << c.what;
        // Released at the end of the case, since the next one binds the same terminal again
        // through a new server.
        EXPECT_TRUE(server.unbind_device("hand"));
    }
    {
        Log_Capture capture;
        Server::Config config;
        std::istringstream in("[device]\nusb_link_ports = /tmp/kelo-simhand , /dev/ttyX\n");
        config.read(in);
        EXPECT_EQ(config.usb_link_ports, (std::vector<std::string>{"/tmp/kelo-simhand", "/dev/ttyX"}));
        // The log shows the value as it was written, blanks and comma included, while the stored
        // list holds the two trimmed names.
        EXPECT_EQ(capture.messages(),
                  (std::vector<std::string>{"Loaded device->usb_link_ports: /tmp/kelo-simhand , /dev/ttyX"}));
    }
    ::close(slave);
    ::close(master);
}

// ---- platform layer --------------------------------------------------------------------------

TEST(Platform, BindableTerminals) {
    int master = -1, slave = -1;
    char name[256] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    std::string why;
    // The name is resolved first, as the check is made on the final path and not on a link to it.
    EXPECT_TRUE(Platform::is_bindable_tty(Platform::resolve_path(name), why)) << why;
    Temp_Dir dir;
    const auto file = dir.path() / "file";
    std::ofstream(file) << "x";
    // Being a character device is not enough: /dev/null is no terminal, and /dev/tty and /dev/ptmx
    // are refused as well, as are a regular file, a folder and an empty path. Each refusal must
    // come with a reason.
    for (const std::string& path : {std::string("/dev/null"), std::string("/dev/tty"), std::string("/dev/ptmx"),
                                    file.string(), dir.path().string(), std::string("")}) {
        EXPECT_FALSE(Platform::is_bindable_tty(path, why)) << path;
        EXPECT_FALSE(why.empty());
    }
    // The same rules on open descriptors, path-only ones too.
    const int fd = ::open(name, O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(Platform::is_bindable_fd(fd, why)) << why;
    EXPECT_NE(Platform::device_id(fd), 0u);
    // The id depends on the device and not on how it was reached, so an open descriptor and a path
    // to the same terminal give the same number.
    EXPECT_EQ(Platform::device_id(fd), Platform::device_id(std::string(name)));
    // O_PATH yields a descriptor that only names the file, without opening it for input or output.
    // The check has to work on such a descriptor because the port driver uses one before it opens
    // the device.
    const int path_fd = ::open(file.c_str(), O_PATH);
    ASSERT_GE(path_fd, 0);
    EXPECT_FALSE(Platform::is_bindable_fd(path_fd, why));
    // Zero stands for "not a device", which is why the terminal's id above must differ from it.
    EXPECT_EQ(Platform::device_id(path_fd), 0u);
    ::close(path_fd);
    ::close(fd);
    ::close(slave);
    ::close(master);
}

TEST(Platform, SysfsPortsAndUsbIds) {
    Temp_Dir root;
    const auto& r = root.path();
    // A USB ACM port, a USB serial adapter, a present and a placeholder
    // 8250 port, a virtual console (no device) and a pty-like entry.
    const auto usb_dev = r / "devices/pci0000:00/usb1/1-1";
    // The tty folder lies below the USB interface, which lies below the USB device, while the ids
    // are files of the device. usb_port_info therefore has to find them further up the tree than
    // the tty itself.
    const auto acm_tty = usb_dev / "1-1:1.0/tty/ttyACM0";
    fs::create_directories(acm_tty);
    std::ofstream(usb_dev / "idVendor") << "0483\n";
    std::ofstream(usb_dev / "idProduct") << "5740\n";
    // 1 and 3 are the device numbers of /dev/null on Linux, and DEVNAME gives the node name that
    // is reported back, so a node present on the machine can play the part of the ACM port.
    std::ofstream(acm_tty / "uevent") << "MAJOR=1\nMINOR=3\nDEVNAME=null\n";
    fs::create_directories(r / "class/tty");
    fs::create_directory_symlink(acm_tty, r / "class/tty/ttyACM0");
    fs::create_directory_symlink(usb_dev / "1-1:1.0", acm_tty / "device");
    const auto usb_serial = r / "devices/usb2/2-1/ttyUSB0";
    fs::create_directories(usb_serial / "dev");
    fs::create_directories(r / "class/tty/ttyUSB0");
    fs::create_directory_symlink(usb_serial, r / "class/tty/ttyUSB0/device");
    // Both 8250 ports have a device link and differ only in "type": 4 is a port that is present, 0
    // a placeholder that must be left out of the list.
    for (const auto& [name, type] : {std::pair<std::string, std::string>{"ttyS0", "4"}, {"ttyS1", "0"}}) {
        fs::create_directories(r / "class/tty" / name);
        fs::create_directories(r / "devices/platform/serial8250" / name);
        fs::create_directory_symlink(r / "devices/platform/serial8250" / name, r / "class/tty" / name / "device");
        std::ofstream(r / "class/tty" / name / "type") << type << "\n";
    }
    // This entry has no "device" link, which is what keeps a virtual console out of the list.
    fs::create_directories(r / "class/tty/tty1");
    // Of the five entries three remain, in the order of their names and with /dev/ in front.
    EXPECT_EQ(Platform::list_serial_ports(r.string()),
              (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB0"}));

    // /dev/null stands in for the port: its device numbers lead to the ACM tty.
    fs::create_directories(r / "dev/char");
    // The way from a node to its tty goes through dev/char/<major>:<minor>, here 1:3 for
    // /dev/null.
    fs::create_directory_symlink(acm_tty, r / "dev/char/1:3");
    const auto info = Platform::usb_port_info("/dev/null", r.string());
    ASSERT_TRUE(info.has_value());
    // The file holds the text "0483", which has to be read as hexadecimal; read as decimal it
    // would be 0x1E3.
    EXPECT_EQ(info->vendor_id, 0x0483);
    EXPECT_EQ(info->product_id, 0x5740);
    EXPECT_EQ(info->port_name, "/dev/null");
    // /dev/zero has the numbers 1:5, for which this tree has no entry. The next line asks about a
    // folder, which has no device numbers to follow.
    EXPECT_FALSE(Platform::usb_port_info("/dev/zero", r.string()).has_value());
    EXPECT_FALSE(Platform::usb_port_info(r.string(), r.string()).has_value());
}

// The port driver checks what a name opens on a path descriptor, before the
// device is opened at all, and again on the descriptor it then opened; the
// device opened is the one the path descriptor names, even when the name is
// switched to something else in between.
TEST(Port_Open_Check, ChecksTheDescriptorsAndOpensWhatWasChecked) {
    using RT_Serial::Driver::Open_Options;
    using RT_Serial::Driver::Port_Refused;
    using RT_Serial::Driver::Serial_Port;
    int master = -1, slave = -1;
    char pts[256] = {};
    ASSERT_EQ(::openpty(&master, &slave, pts, nullptr, nullptr), 0);
    Temp_Dir dir;
    const std::string fifo = (dir.path() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = (dir.path() / "port").string();
    fs::create_symlink(pts, link);
    // Set by the reader thread and read by the test while that thread may still run, hence atomic.
    std::atomic<bool> fifo_opened{false};
    std::thread reader([&] {
        // Opening a FIFO for reading blocks until some writer opens it. The flag therefore shows
        // whether the driver ever opened the FIFO for writing, which a check on the path
        // descriptor alone must not do.
        const int fd = ::open(fifo.c_str(), O_RDONLY);  // returns once a writer opens it
        fifo_opened = true;
        if (fd >= 0) ::close(fd);
    });

    boost::asio::io_context io;
    struct Seen {
        bool path_only;
        std::uint64_t id;
    };
    std::vector<Seen> seen;
    Open_Options options;
    // An empty result accepts the descriptor; any other text refuses it and becomes the message of
    // Port_Refused. The callback runs inside the constructor of Serial_Port, so it can change the
    // file system between the two checks.
    options.check = [&](int fd) -> std::string {
        // F_GETFL also works on a path-only descriptor and reports O_PATH for it, which tells the
        // first check from the second.
        const bool path_only = (::fcntl(fd, F_GETFL) & O_PATH) != 0;
        seen.push_back({path_only, Platform::device_id(fd)});
        if (path_only) {
            // The name now leads to the FIFO: too late to change what is opened.
            fs::remove(link);
            // From here on the link leads to the FIFO. If the driver opened the name again, the
            // second check would see the FIFO; it must open what the path descriptor already
            // holds.
            fs::create_symlink(fifo, link);
        }
        std::string why;
        return Platform::is_bindable_fd(fd, why) ? std::string() : why;
    };
    {
        Serial_Port port(io, link, 115200, options);
        EXPECT_TRUE(port.is_open());
    }
    // One call for the path descriptor and one for the opened device, in that order. ASSERT guards
    // the indexing below.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].path_only);
    EXPECT_FALSE(seen[1].path_only);
    EXPECT_EQ(seen[0].id, Platform::device_id(std::string(pts)));
    // Equal ids prove that the switched link had no effect: the device opened is the terminal that
    // was checked first.
    EXPECT_EQ(seen[1].id, seen[0].id);

    // The name leads to the FIFO now: refused on the path descriptor.
    seen.clear();
    options.check = [&](int fd) -> std::string {
        seen.push_back({(::fcntl(fd, F_GETFL) & O_PATH) != 0, Platform::device_id(fd)});
        std::string why;
        return Platform::is_bindable_fd(fd, why) ? std::string() : "refused: " + why;
    };
    try {
        Serial_Port port(io, link, 115200, options);
        ADD_FAILURE() << "a FIFO was opened as a port";
    } catch (const Port_Refused& e) {
        EXPECT_EQ(std::string(e.what()), "refused: not a terminal device");
    }
    // Only the first check ran: the refusal came before anything was opened, so there was no
    // second descriptor to look at.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].path_only);
    EXPECT_FALSE(fifo_opened.load());
    // Opens the writing end to release the reader, which is still waiting in its own open(). This
    // must come before join(), which would otherwise wait for ever.
    const int w = ::open(fifo.c_str(), O_WRONLY);
    reader.join();
    if (w >= 0) ::close(w);
    ::close(slave);
    ::close(master);
}

TEST(Platform, ThreadPriorityChainEndsAtNormal) {
    // NORMAL is the last step the priority functions fall back to, so it has to be granted without
    // special rights.
    EXPECT_EQ(Platform::set_current_thread_priority(Platform::Thread_Priority::NORMAL), 0);
}

// The PDO service thread steps down one level at a time, the highest first,
// until one is granted; each refused step is told with the next one it
// tries, and only when the normal level too is refused does it give up.
TEST(Thread_Priority, PdoThreadStepsDownOneLevelAtATime) {
    using Platform::Thread_Priority;
    constexpr auto H = Thread_Priority::HIGHEST;
    constexpr auto A = Thread_Priority::ABOVE_NORMAL;
    constexpr auto N = Thread_Priority::NORMAL;
    struct Case {
        const char* name;
        // A level missing from this map is granted, so an empty map means that the first request
        // succeeds.
        std::map<Thread_Priority, int> refused;  // the error of each refused level
        std::vector<Thread_Priority> asked;
        std::vector<std::string> lines;
    };
    // Error 1 is EPERM, the refusal used for the two upper levels. The message names both the
    // refused level and the one tried next.
    const std::string from_highest =
        "[WARN ] Failed to set THREAD_PRIORITY_HIGHEST (error: 1), trying "
        "THREAD_PRIORITY_ABOVE_NORMAL";
    const std::string from_above =
        "[WARN ] Failed to set THREAD_PRIORITY_ABOVE_NORMAL (error: 1), trying "
        "THREAD_PRIORITY_NORMAL";
    // In the last row the levels fail with different errors, 1, 1 and 22 (EINVAL), so the final
    // line shows that the error of the last attempt is the one reported.
    const Case cases[] = {
        {"the highest granted", {}, {H}, {"[INFO ] Thread priority set to THREAD_PRIORITY_HIGHEST"}},
        {"the highest refused",
         {{H, EPERM}},
         {H, A},
         {from_highest, "[INFO ] Thread priority set to THREAD_PRIORITY_ABOVE_NORMAL"}},
        {"only the normal level granted",
         {{H, EPERM}, {A, EPERM}},
         {H, A, N},
         {from_highest, from_above, "[INFO ] Thread priority set to THREAD_PRIORITY_NORMAL"}},
        {"every level refused",
         {{H, EPERM}, {A, EPERM}, {N, EINVAL}},
         {H, A, N},
         {from_highest, from_above, "[ERROR] Failed to set any thread priority (error: 22)"}},
    };
    for (const Case& c : cases) {
        Log_Capture capture;
        std::vector<Thread_Priority> asked;
        // raise_pdo_thread_priority returns only when it is done, so the references to `asked` and
        // `c` are still valid for each call it makes.
        raise_pdo_thread_priority(noting_levels(asked, [&](Thread_Priority level) {
            const auto it = c.refused.find(level);
            return it == c.refused.end() ? 0 : it->second;
        }));
        // Compares order as well as content: a skipped level, a repeated one or a request after
        // the granted one would all fail.
        EXPECT_EQ(asked, c.asked) << c.name;
        EXPECT_EQ(capture.levelled(), c.lines) << c.name;
    }
}

// The real-time levels are asked for from the one requested down (a
// session asks for the highest, the SDO service thread for the one above
// normal and never the highest), the first granted one kept.
TEST(Thread_Priority, RealTimeLevelsAreAskedForFromTheRequestedOneDown) {
    using Platform::Thread_Priority;
    constexpr auto H = Thread_Priority::HIGHEST;
    constexpr auto A = Thread_Priority::ABOVE_NORMAL;
    struct Case {
        const char* name;
        Thread_Priority level;
        std::vector<Thread_Priority> refused;
        std::vector<Thread_Priority> asked;
        std::string line;
    };
    // HIGHEST is reported as real-time priority 2 and ABOVE_NORMAL as 1. Once ABOVE_NORMAL is
    // refused, NORMAL is not asked for: the function turns to the niceness instead, and from the 0
    // answered below it goes to -10.
    const Case cases[] = {
        {"the highest granted", H, {}, {H}, "T runs at real-time priority 2"},
        {"the highest refused", H, {H}, {H, A}, "T runs at real-time priority 1"},
        {"above normal asked for", A, {}, {A}, "T runs at real-time priority 1"},
        {"above normal refused", A, {A}, {A}, "T runs at niceness -10"},
    };
    for (const Case& c : cases) {
        Log_Capture capture;
        std::vector<Thread_Priority> asked;
        Priority_Calls calls = noting_levels(asked, [&](Thread_Priority level) {
            return std::find(c.refused.begin(), c.refused.end(), level) == c.refused.end() ? 0 : EPERM;
        });
        calls.niceness = [](int& n) {
            n = 0;
            return 0;
        };
        calls.set_niceness = [](int) { return 0; };
        raise_thread_priority("T", c.level, calls);
        EXPECT_EQ(asked, c.asked) << c.name;
        // Just one line is logged, for the final outcome. Unlike in the PDO thread's step-down,
        // refused levels in between are not reported.
        EXPECT_EQ(capture.messages(), std::vector<std::string>{c.line}) << c.name;
    }
}

// Where the real-time levels are refused, the niceness is only ever raised:
// a thread already at -10 or below keeps its own.
TEST(Thread_Priority, NicenessFallbackOnlyRaises) {
    struct Case {
        const char* name;
        int niceness;      // the thread's niceness now
        int read_error;    // of reading it
        int set_error;     // of setting -10
        bool sets;         // -10 is asked for
        std::string line;  // what is logged
    } cases[] = {
        {"normal priority", 0, 0, 0, true, "T runs at niceness -10"},
        {"already at -15", -15, 0, 0, false, "T runs at niceness -15"},
        {"already at -10", -10, 0, 0, false, "T runs at niceness -10"},
        {"at -5, -10 refused", -5, 0, EPERM, true, "T runs at niceness -5"},
        {"normal, -10 refused", 0, 0, EPERM, true,
         "T runs at the normal priority: the system refuses a higher one (error: 1)"},
        {"niceness unknown", 0, ESRCH, 0, true, "T runs at niceness -10"},
    };
    // The target is -10, and a lower number means a higher priority. From 0 or -5 the thread asks
    // for -10; at -10 or -15 it asks for nothing, as that would gain nothing or even lower it. If
    // -10 is refused, a thread at -5 reports that it keeps -5, and one at 0 reports the refusal
    // with its error.
    for (const Case& c : cases) {
        Log_Capture capture;
        std::vector<int> asked;
        Priority_Calls calls;
        calls.set_priority = [](Platform::Thread_Priority) { return EPERM; };
        calls.niceness = [&](int& n) {
            // On a failed read `n` is left untouched, so the function has to go by the error and
            // not by the number. An unknown niceness still leads to the request for -10.
            if (c.read_error == 0) n = c.niceness;
            return c.read_error;
        };
        calls.set_niceness = [&](int n) {
            // Recorded even when the request is then refused, so `sets` means "asked for" and not
            // "granted".
            asked.push_back(n);
            return c.set_error;
        };
        raise_thread_priority("T", Platform::Thread_Priority::HIGHEST, calls);
        EXPECT_EQ(asked, c.sets ? std::vector<int>{-10} : std::vector<int>{}) << c.name;
        EXPECT_EQ(capture.messages(), std::vector<std::string>{c.line}) << c.name;
    }
}

// The same on a real thread that was started at -15 (where the system lets
// this test lower a niceness) and is refused the real-time levels.
TEST(Thread_Priority, ThreadStartedHigherKeepsItsNiceness) {
    int before = 0;
    int after = 0;
    int set = 0;
    // Run on a thread of its own, so that the changed niceness ends with that thread and the test
    // runner keeps its own. join() comes before the results are read, so plain ints are enough.
    std::thread([&] {
        set = Platform::set_current_thread_niceness(-15);
        // The skip is decided after join(), since GTEST_SKIP has to leave the test function and
        // not this lambda.
        if (set != 0) return;
        Priority_Calls calls;
        calls.set_priority = [](Platform::Thread_Priority) { return EPERM; };
        // Read back from the system before and after the call, so the test compares what the
        // thread really runs at and not what was asked for.
        Platform::current_thread_niceness(before);
        raise_thread_priority("T", Platform::Thread_Priority::HIGHEST, calls);
        Platform::current_thread_niceness(after);
    }).join();
    if (set != 0) GTEST_SKIP() << "lowering a niceness is not granted here (error " << set << ")";
    EXPECT_EQ(before, -15);
    EXPECT_EQ(after, -15);
}

// ---- shutdown ----------------------------------------------------------------------------------

TEST(Server_Shutdown, CommandsOfControlConnectionsAreRefusedOnceShutdownBegins) {
    Server::Config config;
    config.ctrl_port = 0;  // any free port
    // Held by pointer so that another thread can start the destruction with reset() while this one
    // goes on.
    auto server = std::make_unique<Server>(config);
    const std::uint16_t port = server->ctrl_service().local_port();
    kelo_test::Ctrl_Client client(port);
    ASSERT_TRUE(client.connected());
    // A full round trip shows that the connection is accepted and being served; connected() alone
    // is already true once the system has queued it.
    ASSERT_EQ(client.command("lsdev"), "{\"devices\":[]}\r\n");

    // A command is "in flight" while the shutdown starts.
    Server* raw = server.get();
    // Held shared, as a running command would hold it, the gate keeps the destructor from
    // finishing. `raw` stays usable on the strength of this lock alone, so it must not be touched
    // after unlock(). It is taken before the reset because `server` itself is then changed by the
    // other thread.
    std::shared_lock<std::shared_mutex> in_flight(raw->command_gate());
    std::thread destroyer([&server] { server.reset(); });
    // Waits up to 5000 times 2 ms, about 10 s, for the destructor to reach the point where it
    // announces the stop.
    for (int i = 0; i < 5000 && !raw->stopping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(raw->stopping());
    EXPECT_FALSE(raw->bind_device("hand", "/dev/null"));  // nothing is bound any more
    // Sent after the stop has begun and before the gate is free, so the line arrives at a service
    // that is still there but must no longer answer.
    client.send("lsdev\n");
    // Has to come before join(): the destroyer waits for this lock, so the other order would block
    // both threads.
    in_flight.unlock();
    destroyer.join();
    // The line sent while stopping is never answered: nothing comes before the close.
    EXPECT_EQ(client.read_until_closed(), "");
    // read_until_closed() also returns an empty text when its time runs out. This tells a real
    // close from a connection that was merely silent.
    EXPECT_TRUE(client.peer_closed());
    EXPECT_TRUE(client.peer_closed());
}

// The control service's end of a connection sends each reply at once
// (TCP_NODELAY): a client that pipelines two commands would otherwise wait
// for the delayed acknowledgement of the first reply before the second left.
TEST(Ctrl_Service, AcceptedConnectionsSendWithoutDelay) {
    Server::Config config;
    config.ctrl_port = 0;  // any free port
    Server server(config);
    // With port 0 the system chooses a free one, so the number has to be asked for after the
    // service has started.
    const std::uint16_t port = server.ctrl_service().local_port();
    kelo_test::Ctrl_Client client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(client.command("lsdev"), "{\"devices\":[]}\r\n");  // accepted and served

    // The accepted socket is the one of this process whose own port is the
    // control port and that has a peer (the listening socket has none).
    int accepted = 0;
    // The server runs in the test's own process, so its sockets are among the descriptors listed
    // here, together with files, pipes and the client's socket.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        sockaddr_in local{}, peer{};
        socklen_t local_len = sizeof local, peer_len = sizeof peer;
        // The order of the tests sorts the descriptors out: getsockname fails for what is no
        // socket, and the family is checked before the port is read as an IPv4 one. The client's
        // own socket drops out because the control port is its peer's port and not its local one;
        // the listening socket drops out at getpeername.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != port || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
            continue;
        int nodelay = 0;
        socklen_t len = sizeof nodelay;
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
        EXPECT_NE(nodelay, 0) << "fd " << fd;
        ++accepted;
    }
    // Without this count the test would also pass if the loop had found no socket at all; more
    // than one would mean that the filter lets others through.
    EXPECT_EQ(accepted, 1);
}
