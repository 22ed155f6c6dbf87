// The hub command wrappers and reset loops against the fake hub, and the
// list reply handlers: exact command lines, refused names, the loops' counts
// and timing, and what each handler stores.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "control/device_controller.h"
#include "control/diagnostic_controller.h"
#include "control/user_callback.h"
#include "driver/object_dictionary.h"
#include "fake_hub.h"
#include "fake_hub_client_fixture.h"

using namespace hmi_test;
using namespace std::chrono_literals;

namespace {

// Fixture that puts a real client and adapter in front of the fake hub. Nothing connects until a
// test calls start() or start_driven(), so settings in `values` and typed answers in `console` can
// still be prepared before that. The handlers registered on the adapter are the same object that
// HandlerTest calls directly.
struct WrapperTest : FakeHubClientTest {
    std::shared_ptr<SocketClient> client;
    std::shared_ptr<TransportAdapter> adapter;
    // Plays the operator's keyboard. It is handed to UserCallback as a stream, since streams
    // cannot be copied, so it is declared before `callbacks` and outlives it.
    std::istringstream console;
    std::unique_ptr<UserCallback> callbacks;

    // The order matters: the window flag goes into `values` before the settings are loaded from
    // them, and the handlers are registered before TCP starts so that no reply can arrive without
    // its handler. The assertion at the end leaves only this function; a calling test goes on.
    void start(bool window = true) {
        values.window_enabled = window;
        load_settings();
        client = std::make_shared<SocketClient>(config, log);
        adapter = std::make_shared<TransportAdapter>(client);
        callbacks = std::make_unique<UserCallback>(config, console);
        callbacks->register_handlers(*adapter);
        adapter->start_tcp();
        ASSERT_TRUE(hub.wait_for_connections(1, 10s));
    }

    // Runs `dev`'s loops on recorded pauses. Each pause returns once the fake
    // hub has every command sent so far and the client has read and handled
    // every reply the hub gave: after the replies have been read, a marker
    // chunk goes out, and the client reads it only once the last reply's
    // handler has returned. The loop then looks at its flag as it would
    // after an ample pause, however loaded the machine.
    std::vector<std::chrono::milliseconds> pauses;
    // Marker chunks sent since the log was last cleared. Each one shows up in the log as a
    // received message, so drive() adds them to the hub's own replies when it works out how many
    // entries to expect.
    int markers = 0;
    // Replaces the pause function of `dev` with one that records the length and waits for events
    // instead of time. The second argument is ignored. The lambda holds `this`, so `dev` must not
    // pause after the fixture is gone.
    void drive(DeviceController& dev) {
        dev.pause = [this](std::chrono::milliseconds d, const std::function<bool()>&) {
            pauses.push_back(d);
            EXPECT_TRUE(eventually(
                [&] {
                    // Both counts come from the log, so clearing the log without the hub, or the
                    // reverse, upsets them. With two replies given and one earlier marker, three
                    // "Received message: " entries are needed before the pause goes on.
                    return hub.lines().size() >= count_prefix("Sending message: ") &&
                           count_prefix("Received message: ") >= static_cast<std::size_t>(hub.replies_sent() + markers);
                },
                10s));
            // The number makes each marker's text its own, so the wait below cannot be met by the
            // entry of an earlier pause. The line end also keeps "pause 1" from matching "pause
            // 10".
            const std::string marker = "pause " + std::to_string(++markers) + "\r\n";
            hub.send_raw(marker);
            EXPECT_TRUE(log->wait_for("Received message: " + marker, 10s));
        };
    }
    // Starts the client with the echo setting that drive() counts on.
    void start_driven(bool window = true) {
        // Has to be set before start(), which loads the settings.
        values.tcp_echo = true;
        start(window);
    }
    std::size_t count_prefix(const std::string& prefix) const {
        std::size_t n = 0;
        // rfind with position 0 can match only at the very start, so a message that merely
        // contains the prefix further on is not counted.
        for (const auto& m : log->messages()) n += m.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    // The expected record of `n` equal pauses, to compare with `pauses`.
    static std::vector<std::chrono::milliseconds> times(std::size_t n, std::chrono::milliseconds d) {
        return std::vector<std::chrono::milliseconds>(n, d);
    }
};

// The calls and the expected lines pair up one to one in the same order, because the whole list is
// compared at once. A new wrapper call needs its line at the same place in `expected`.
TEST_F(WrapperTest, CommandLines) {
    start();
    DeviceController dev(adapter);
    PDOController& pdo = *dev.pdo_controller;
    SDOController& sdo = *dev.sdo_controller;
    DiagnosticController diag(adapter);
    dev.list_serial_port();
    dev.list_device();
    dev.list_bind();
    dev.list_ctrl();
    dev.device("kelohand", "/dev/ttyACM0");
    dev.open_device("kelohand");
    dev.close_device("kelohand");
    dev.delete_device("kelohand");
    dev.set_target_freq("kelohand", 500);
    sdo.list_sdo("kelohand");
    sdo.list_sdo();
    sdo.remove_all_sdo_mailbox();
    sdo.remove_all_sdo_link("kelohand");
    sdo.remove_sdo_link("kelohand", {"127.0.0.1", 60000});
    pdo.list_pdo();
    pdo.open_pdo_channel("kelohand", {"127.0.0.1", 60001});
    pdo.pdo_enable("kelohand");
    pdo.pdo_disable("kelohand");
    pdo.close_all_pdo_channels();
    pdo.close_pdo_channel("kelohand");
    pdo.set_pdo_id("kelohand", 0, 1);
    pdo.set_pdo_freq("kelohand", 100);
    // A fractional frequency keeps its fraction and a whole one gets no decimal point: 250.5
    // against 100 in the line before. The offsets follow as further arguments.
    pdo.set_pdo_freq_offset("kelohand", 250.5, {1000, 2000});
    // The number follows the sdo option, giving "-sdo 2 -dev". In the next call "com" turns into
    // "-rts" and the unknown "other" is dropped. When no known name is left, or none was given,
    // the command becomes "diag -a" without the device name.
    diag.get_diagnosis("kelohand", {"sdo", "dev"}, 2);
    diag.get_diagnosis("kelohand", {"com", "pdo", "other"});
    diag.get_diagnosis("kelohand", {"other"});
    diag.get_diagnosis("kelohand", {});
    const std::vector<std::string> expected = {"lsport",
                                               "lsdev",
                                               "lsbind",
                                               "lsctrl",
                                               "bind kelohand /dev/ttyACM0",
                                               "dev kelohand -o",
                                               "dev kelohand -c",
                                               "dev kelohand -d",
                                               "dev kelohand -fset 500",
                                               "lssdo kelohand",
                                               "lssdo",
                                               "sdo -c",
                                               "sdo kelohand -c",
                                               "sdo kelohand -c 127.0.0.1 60000",
                                               "lspdo",
                                               "pdo kelohand -o 127.0.0.1 60001",
                                               "pdo kelohand -e",
                                               "pdo kelohand -d",
                                               "pdo -c",
                                               "pdo -c kelohand",
                                               "pdo kelohand -t 0 1",
                                               "pdo kelohand -f 100",
                                               "pdo kelohand -f 250.5 1000 2000",
                                               "diag kelohand -sdo 2 -dev",
                                               "diag kelohand -rts -pdo",
                                               "diag -a",
                                               "diag -a"};
    ASSERT_TRUE(hub.wait_for_lines(expected.size(), 10s));
    EXPECT_EQ(hub.texts(), expected);
    EXPECT_FALSE(pdo.pdo_enabled);
    // One channel was opened, then all were closed, then the same one was closed again: the count
    // has to end at 0 and not at -1.
    EXPECT_EQ(pdo.channel_count, 0);
}

TEST_F(WrapperTest, NamesThatWouldChangeTheCommandAreRefused) {
    start();
    DeviceController dev(adapter);
    // The explicit length 5 keeps the zero byte and the x after it; built from the plain literal
    // the string would end at "nul", which is an acceptable name. The last entry ends in the
    // control character 127.
    const std::string bad[] = {"", "two words", "-d", "tab\tname", "line\nbreak", std::string("nul\0x", 5), "del\x7f"};
    for (const auto& name : bad) {
        EXPECT_THROW(dev.open_device(name), std::invalid_argument) << name;
        EXPECT_THROW(dev.delete_device(name), std::invalid_argument) << name;
        EXPECT_THROW(dev.pdo_controller->open_pdo_channel(name, {"127.0.0.1", 1}), std::invalid_argument) << name;
        EXPECT_THROW(dev.sdo_controller->add_sdo_link(name, {"127.0.0.1", 1}), std::invalid_argument) << name;
        // The port text goes through the same check as the device name, since it too becomes a
        // word of the command line.
        EXPECT_THROW(dev.device("kelohand", name), std::invalid_argument) << name;
    }
    // Here the name is fine and the other argument carries the extra word: "COM3 -d" would add an
    // option to the bind command, and the host below would add "-c" to the open command.
    EXPECT_THROW(dev.device("kelohand", "COM3 -d"), std::invalid_argument);
    EXPECT_THROW(dev.pdo_controller->open_pdo_channel("kelohand", {"127.0.0.1 -c", 1}), std::invalid_argument);
    // The refusals came before the channel was counted.
    EXPECT_EQ(dev.pdo_controller->channel_count, 0);
    try {
        dev.open_device("a b");
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("Invalid device name 'a b'"), std::string::npos) << e.what();
    }
    dev.list_device();
    ASSERT_TRUE(hub.wait_for_lines(1, 10s));
    // A refused line would have gone out before this one.
    EXPECT_EQ(hub.texts(), std::vector<std::string>{"lsdev"});  // nothing of the refused ones went out
}

TEST_F(WrapperTest, ResetLoopEndsAfterOneCommandWhenTheListArrives) {
    // A responder returns the hub's answer to one command line, or nullopt to stay silent on it.
    hub.set_responder([](const std::string& line) -> std::optional<std::string> {
        if (line == "lsdev") return "{\"devices\":[]}\r\n";
        return std::nullopt;
    });
    start_driven();
    DeviceController dev(adapter);
    drive(dev);
    dev.reset_devices();
    // No wait is needed before reading the hub's lines: the recorded pause returned only after the
    // hub had them and the list had been handled. The loop then found its flag cleared and sent
    // nothing more.
    EXPECT_EQ(hub.texts(), std::vector<std::string>{"lsdev"});
    EXPECT_EQ(client->reset_devices_try_count.load(), 1);
    EXPECT_EQ(pauses, times(1, 100ms)) << "one 100 ms wait, no second command";
}

TEST_F(WrapperTest, ResetLoopGivesUpAfterElevenCommands) {
    start_driven();
    DeviceController dev(adapter);
    drive(dev);
    dev.reset_devices();
    // Eleven list commands and the delete command of the give-up make twelve lines.
    ASSERT_TRUE(hub.wait_for_lines(12, 10s));
    auto texts = hub.texts();
    ASSERT_EQ(texts.size(), 12u);
    for (int i = 0; i < 11; ++i) EXPECT_EQ(texts[i], "lsdev");
    EXPECT_EQ(texts[11], "dev kelohand -d");
    EXPECT_TRUE(log->contains("Failed to reset devices", LogLevel::Error));
    // Giving up clears the flag as a reply would, which is what lets the loop end.
    EXPECT_FALSE(client->reset_devices_flag);
    // The list commands 100 ms apart, the give-up right after the eleventh
    // with its 200 ms pause, then the loop's own wait.
    auto expected = times(10, 100ms);
    expected.push_back(200ms);
    expected.push_back(100ms);
    EXPECT_EQ(pauses, expected);

    // The counter keeps counting: the next loop gives up after one command.
    hub.clear();
    log->clear();
    // The first loop made twelve pauses and so twelve markers. With the log cleared and this left
    // at 12, drive() would wait for entries that no longer exist and each pause would fail after
    // ten seconds.
    markers = 0;
    pauses.clear();
    dev.reset_devices();
    ASSERT_TRUE(hub.wait_for_lines(2, 10s));
    EXPECT_EQ(hub.texts(), (std::vector<std::string>{"lsdev", "dev kelohand -d"}));
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{200ms, 100ms}));
}

// In window mode these two resets send their command and return at once, without waiting for the
// list. drive() is attached all the same, so that a wait would be recorded.
TEST_F(WrapperTest, WindowModeBindAndPortResetsSendOnce) {
    start_driven(true);
    DeviceController dev(adapter);
    drive(dev);
    dev.reset_binds();
    dev.reset_ports();
    EXPECT_TRUE(pauses.empty()) << "no loop wait";
    ASSERT_TRUE(hub.wait_for_lines(2, 10s));
    EXPECT_EQ(hub.texts(), (std::vector<std::string>{"lsbind", "lsport"}));
}

TEST_F(WrapperTest, ConsoleModeBindResetWaitsForTheList) {
    std::atomic<int> asked{0};
    hub.set_responder([&](const std::string& line) -> std::optional<std::string> {
        // The count goes up for "lsbind" alone, because && stops at other lines. Requests one and
        // two stay unanswered and the loop asks again; the third gets the list, whose entries are
        // split at the space into device and port.
        if (line == "lsbind" && ++asked == 3) return "{\"binds\":[\"kelohand /dev/ttyACM0\",\"other COM3\"]}\r\n";
        return std::nullopt;
    });
    start_driven(false);
    DeviceController dev(adapter);
    drive(dev);
    dev.reset_binds();
    // Exactly three: the third pause lasts until the list has been handled, so the loop cannot
    // send a fourth request meanwhile.
    EXPECT_EQ(hub.count("lsbind"), 3u);
    EXPECT_EQ(client->binds(), (std::map<std::string, std::string>{{"kelohand", "/dev/ttyACM0"}, {"other", "COM3"}}));
    EXPECT_TRUE(log->contains("Device kelohand bound to port /dev/ttyACM0", LogLevel::Info));
}

TEST_F(WrapperTest, ConsoleModePortResetGivesUpWithoutPorts) {
    hub.set_responder([](const std::string& line) -> std::optional<std::string> {
        // An empty list is a valid reply but does not end the loop in console mode. The test
        // expects the same eleven commands and one delete as when the hub stays silent.
        if (line == "lsport") return "{\"ports\":[]}\r\n";
        return std::nullopt;
    });
    start_driven(false);
    DeviceController dev(adapter);
    drive(dev);
    dev.reset_ports();
    EXPECT_EQ(hub.count("lsport"), 11u);
    EXPECT_EQ(hub.count("dev kelohand -d"), 1u);
    EXPECT_TRUE(log->contains("Failed to reset ports", LogLevel::Error));
    EXPECT_TRUE(log->contains("[port error] Failed to find a valid port", LogLevel::Error));
}

TEST_F(WrapperTest, ConsoleModePortResetAsksTheOperator) {
    hub.set_responder([](const std::string& line) -> std::optional<std::string> {
        if (line == "lsport") return "{\"ports\":[\"/dev/ttyACM0\",\"/tmp/kelo-simhand\"]}\r\n";
        return std::nullopt;
    });
    // The answers in reading order: "abc" is no number, 0 and 3 lie outside the range 1 to 2 of
    // the two listed ports, and 2 picks the second port.
    console.str("abc\n0\n3\n2\n");
    start_driven(false);
    DeviceController dev(adapter);
    drive(dev);
    dev.reset_ports();
    // The handler puts its questions while it deals with one reply, and drive() holds the pause
    // until it has returned. All four answers are therefore used up before the loop looks at its
    // flag, and the list is requested once.
    EXPECT_EQ(hub.count("lsport"), 1u);
    EXPECT_EQ(config->get_text("user", "device_port"), "/tmp/kelo-simhand");
    EXPECT_TRUE(log->contains("Available ports:", LogLevel::Info) || log->contains("\nAvailable ports:"));
    EXPECT_TRUE(log->contains("2. /tmp/kelo-simhand", LogLevel::Info));
    EXPECT_TRUE(log->contains("Please enter port number (1-2): ", LogLevel::Error));
    EXPECT_EQ(log->count("Please select a port"), 2u);  // 0 and 3
    EXPECT_TRUE(log->contains("Selected port: /tmp/kelo-simhand", LogLevel::Info));
    EXPECT_FALSE(client->reset_port_flag);
}

TEST_F(WrapperTest, ConsoleModePortResetEndsWhenStandardInputIsClosed) {
    hub.set_responder([](const std::string& line) -> std::optional<std::string> {
        if (line == "lsport") return "{\"ports\":[\"/dev/ttyACM0\"]}\r\n";
        return std::nullopt;
    });
    start_driven(false);  // console holds no answer
    DeviceController dev(adapter);
    drive(dev);
    dev.reset_ports();
    // An empty stream is at its end on the first read, just like a closed standard input. The
    // handler has to clear the flag without a choice, or the loop would go on asking.
    EXPECT_FALSE(client->reset_port_flag);
    EXPECT_EQ(config->get_text("user", "device_port"), "/tmp/kelo-simhand");  // unchanged
}

TEST_F(WrapperTest, ResetCommLearnsThePortsAndTheRefreshUsesThem) {
    hub.set_responder([](const std::string& line) -> std::optional<std::string> {
        // The port of the first mailbox entry becomes the remote port, 51003, and that of the
        // "[0]" entry the local port, 60010.
        if (line == "lssdo kelohand") return "{\"mailboxes\":[\"0.0.0.0:51003\",\"[0] 127.0.0.1:60010\"]}\r\n";
        // One channel entry holds both ends: 52004 becomes the remote and 60011 the local port.
        // The second entry must not override them.
        if (line == "lspdo")
            return "{\"channels\":[\"0.0.0.0:52004 127.0.0.1:60011\",\"0.0.0.0:52005 1.2.3.4:9\"]}\r\n";
        return std::nullopt;
    });
    start_driven();
    DeviceController dev(adapter);
    drive(dev);
    EXPECT_TRUE(dev.reset_comm());  // both lists came
    EXPECT_EQ(hub.texts(), (std::vector<std::string>{"lssdo kelohand", "lspdo"}));
    EXPECT_EQ(config->get_int("comm", "sdo_remote_port"), 51003);
    EXPECT_EQ(config->get_int("comm", "sdo_local_port"), 60010);
    EXPECT_EQ(config->get_int("comm", "pdo_remote_port"), 52004);
    EXPECT_EQ(config->get_int("comm", "pdo_local_port"), 60011);
    EXPECT_EQ(client->sdo_remote_port(), mailbox.port());  // not before the refresh
    adapter->config_update(config);
    EXPECT_EQ(client->sdo_remote_port(), 51003);
    EXPECT_EQ(client->pdo_local_port(), 60011);
    EXPECT_NE(read_file(file).find("sdo_remote_port: 51003"), std::string::npos);
}

TEST_F(WrapperTest, ResetCommTellsWhenTheHubDidNotListTheDevice) {
    // A device that is not bound: the hub answers the mailbox list with a
    // failure line, which no list handler takes.
    hub.set_responder([](const std::string& line) -> std::optional<std::string> {
        // The SDO loop runs on until it gives up, while the empty channel list counts as an answer
        // and clears the PDO flag. So reset_comm() returns false with an error for SDO only,
        // having still asked for the channels.
        if (line == "lssdo kelohand") return "FAILED to find device [kelohand]\r\n>-FAILED\r\n";
        if (line == "lspdo") return "{\"channels\":[]}\r\n";
        return std::nullopt;
    });
    start_driven();
    DeviceController dev(adapter);
    drive(dev);
    EXPECT_FALSE(dev.reset_comm());
    EXPECT_TRUE(log->contains("Failed to reset SDO", LogLevel::Error));
    EXPECT_FALSE(log->contains("Failed to reset PDO", LogLevel::Error));
    EXPECT_FALSE(client->reset_sdo_flag);
}

TEST_F(WrapperTest, AddSdoLinkReplacesABusyPort) {
    start();
    const int busy = values.sdo_local_port;
    // A UDP socket bound to the wanted port on the loopback address makes that port busy. It stays
    // open until add_sdo_link() has returned, and the assertion on bind makes sure the port really
    // is taken.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(busy));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    SDOController sdo(adapter);
    const int used = sdo.add_sdo_link("kelohand", {"127.0.0.1", busy});
    ::close(fd);
    EXPECT_GT(used, busy);
    ASSERT_TRUE(hub.wait_for_lines(1, 10s));
    // The command must name the replacement port that add_sdo_link() returned, so that the hub and
    // the caller agree on it.
    EXPECT_EQ(hub.texts()[0], "sdo kelohand -o 127.0.0.1 " + std::to_string(used));
    EXPECT_TRUE(
        log->contains("Port " + std::to_string(busy) + " is in use, using port " + std::to_string(used) + " instead",
                      LogLevel::Warning));
}

TEST_F(WrapperTest, WritePdoWithoutAPacketSendsNothing) {
    start();
    // start() opens only the TCP side; the PDO datagrams need the UDP side as well.
    client->start_udp();
    PDOController pdo(adapter);
    pdo.write_pdo("kelohand", std::optional<std::vector<std::uint8_t>>{});
    pdo.write_pdo("kelohand", std::optional<std::vector<std::uint8_t>>{Bytes{1, 0, 2}});
    // The first datagram to arrive is the second write's: the first sent none.
    const auto d = channel.receive(5s);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, (Bytes{1, 0, 2}));
}

TEST_F(WrapperTest, SdoControllerSendsReadsAndWrites) {
    start();
    auto od = std::make_shared<ObjectDictionary>();
    // The entry's type sets the length of the written value: uint16 gives two data bytes.
    od->add_object(0x2001, 3, "F1J2 Test", "uint16");
    client->set_od(od);
    SDOController sdo(adapter);  // takes the attached cache
    sdo.read_sdo(0x2001, 3);
    auto d = mailbox.receive(10s);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, hex("70 20 01 03 00 00"));
    sdo.write_sdo(0x2001, 3, std::int64_t{300});
    d = mailbox.receive(10s);
    ASSERT_TRUE(d);
    // The index goes out high byte first, 0x2001 as 20 01, but the value low byte first: 300 is
    // 0x012C and becomes 2c 01.
    EXPECT_EQ(*d, hex("62 20 01 03 00 00 2c 01"));
    // Subindex 4 has no entry, so there is no type to encode the value with.
    EXPECT_THROW(sdo.write_sdo(0x2001, 4, std::int64_t{1}), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Reply handlers called directly.

struct HandlerTest : WrapperTest {
    // Starts in window mode, the default of start(), so the port handler has no reason to read the
    // empty console.
    void SetUp() override {
        WrapperTest::SetUp();
        start();
    }
};

TEST_F(HandlerTest, PortsInWindowMode) {
    // The list the client already knows; the handler reports differences against it. COM3 is in
    // both lists and goes unmentioned, COM4 is new, and as nothing vanished there is no warning.
    client->set_ports(std::vector<std::string>{"COM3"});
    callbacks->on_ports(*client, nlohmann::json::array({"COM3", "COM4"}));
    EXPECT_TRUE(log->contains("New ports: ['COM4']", LogLevel::Info));
    EXPECT_TRUE(log->messages(LogLevel::Warning).empty());
    EXPECT_EQ(client->ports(), (std::vector<std::string>{"COM3", "COM4"}));
    EXPECT_TRUE(client->reset_port_received);
    callbacks->on_ports(*client, nlohmann::json::array());
    EXPECT_TRUE(log->contains("Ports disappeared: ['COM3', 'COM4']", LogLevel::Warning));
    // A list without ports is stored like any other but does not count as ports received.
    EXPECT_FALSE(client->reset_port_received);
    EXPECT_EQ(client->ports(), std::vector<std::string>{});
}

TEST_F(HandlerTest, MailboxAndChannelLists) {
    // Set by hand, as no reset loop is running; clearing it is how a handler tells the loop that
    // its list came.
    client->reset_sdo_flag = true;
    callbacks->on_sdo_mainboxes(*client, nlohmann::json::array({"0.0.0.0:51000", "[0] 127.0.0.1:60000"}));
    EXPECT_EQ(config->get_int("comm", "sdo_remote_port"), 51000);
    EXPECT_EQ(config->get_int("comm", "sdo_local_port"), 60000);
    EXPECT_FALSE(client->reset_sdo_flag);

    // One entry: the mailbox port is stored, then the handler fails with
    // its flag still set.
    client->reset_sdo_flag = true;
    EXPECT_ANY_THROW(callbacks->on_sdo_mainboxes(*client, nlohmann::json::array({"0.0.0.0:51009"})));
    EXPECT_EQ(config->get_int("comm", "sdo_remote_port"), 51009);
    EXPECT_TRUE(client->reset_sdo_flag);
    // The port text "x" is not a number, so the handler fails even though both entries are there.
    EXPECT_ANY_THROW(callbacks->on_sdo_mainboxes(*client, nlohmann::json::array({"0.0.0.0:x", "[0] a:1"})));

    client->reset_pdo_flag = true;
    callbacks->on_pdo_channels(*client,
                               nlohmann::json::array({"0.0.0.0:52000 127.0.0.1:60001", "0.0.0.0:52001 9.9.9.9:9"}));
    EXPECT_EQ(config->get_int("comm", "pdo_remote_port"), 52000);
    EXPECT_EQ(config->get_int("comm", "pdo_local_port"), 60001);
    EXPECT_FALSE(client->reset_pdo_flag);
    client->reset_pdo_flag = true;
    // The entry lacks the second address from which the local port would be taken. As with the
    // mailboxes, the flag stays set when the handler fails.
    EXPECT_ANY_THROW(callbacks->on_pdo_channels(*client, nlohmann::json::array({"0.0.0.0:52000"})));
    EXPECT_TRUE(client->reset_pdo_flag);

    // Empty lists change nothing and clear the flags.
    const auto comm = config->comm();
    client->reset_sdo_flag = true;
    client->reset_pdo_flag = true;
    callbacks->on_sdo_mainboxes(*client, nlohmann::json::array());
    callbacks->on_pdo_channels(*client, nlohmann::json::array());
    EXPECT_EQ(config->comm(), comm);
    EXPECT_FALSE(client->reset_sdo_flag);
    EXPECT_FALSE(client->reset_pdo_flag);
}

TEST_F(HandlerTest, BindsAndDevices) {
    client->reset_binds_flag = true;
    callbacks->on_devbinds(*client, nlohmann::json::array({"a COM3", "b /dev/ttyACM0"}));
    EXPECT_EQ(client->binds(), (std::map<std::string, std::string>{{"a", "COM3"}, {"b", "/dev/ttyACM0"}}));
    EXPECT_FALSE(client->reset_binds_flag);
    callbacks->on_devbinds(*client, nlohmann::json::array());
    // An empty list keeps the two binds from before, whereas on_ports() stores an empty list.
    EXPECT_EQ(client->binds().size(), 2u);
    client->reset_binds_flag = true;
    // Without a space the entry cannot be split into device and port. Unlike the mailbox and
    // channel handlers, this one has already cleared its flag when it fails.
    EXPECT_ANY_THROW(callbacks->on_devbinds(*client, nlohmann::json::array({"nospace"})));
    EXPECT_FALSE(client->reset_binds_flag);  // cleared first

    client->reset_devices_flag = true;
    callbacks->on_devices(*client, nlohmann::json::array({"x"}));
    EXPECT_FALSE(client->reset_devices_flag);
}

}  // namespace
