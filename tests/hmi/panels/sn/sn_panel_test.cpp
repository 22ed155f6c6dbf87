// The serial-number window without a hub: packing and unpacking of the six
// parts, the format refusals, and the read and write sequences on a virtual
// clock (each wait recorded and run by the test) against a recording owner.
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>

#include <algorithm>
#include <functional>

#include "dictionary_panel_fixture.h"
#include "foundation/global_config.h"
#include "panels/sn/sn_panel_handlers.h"
#include "panels/sn/sn_panel_ui.h"
#include "sn/sn_virtual_clock.h"

namespace {

using panel_test::DictionaryPanelFixture;
using H = SNPanelHandlers;
using sn_test::VirtualClock;

TEST(SnPacking, PartsAreTheLittleEndianBytesPaddedTo24) {
    const auto parts = H::sn_to_parts("MRVDKP.250926.001");
    ASSERT_TRUE(parts);
    // "MRVD" -> 4D 52 56 44, least significant first.
    EXPECT_EQ((*parts)[0], 0x4456524Du);
    EXPECT_EQ((*parts)[1], 0x322E504Bu);  // "KP.2"
    EXPECT_EQ((*parts)[2], 0x32393035u);  // "5092"
    EXPECT_EQ((*parts)[3], 0x30302E36u);  // "6.00"
    EXPECT_EQ((*parts)[4], 0x00000031u);  // "1", then zero bytes
    EXPECT_EQ((*parts)[5], 0u);
    EXPECT_EQ(H::parts_to_sn(*parts), "MRVDKP.250926.001");
    EXPECT_EQ(H::format_parts(*parts), "['0x4456524d', '0x322e504b', '0x32393035', '0x30302e36', '0x31', '0x0']");
    EXPECT_EQ(H::parts_to_sn({0, 0, 0, 0, 0, 0}), "");
    EXPECT_FALSE(H::sn_to_parts(std::string(25, 'A')));
}

TEST(SnPacking, InvalidUtf8ReadsWithReplacementCharacters) {
    // "AB", a lone 0xFF byte, "C", then zeros.
    const H::Parts parts{0x43FF4241u, 0, 0, 0, 0, 0};
    EXPECT_EQ(H::parts_to_sn(parts),
              "AB\xEF\xBF\xBD"
              "C");
}

TEST(SnFormat, OnlyTheExactPatternPasses) {
    struct Case {
        const char* text;
        bool valid;
    } const cases[] = {
        {"MRVDKP.250926.001", true},   {"ABCDEF.000000.999", true}, {"mrvdkp.250926.001", false},  // lower case
        {"MRVDKP.25092.001", false},                                                               // five digits
        {"MRVDKP-250926-001", false},                                                              // hyphens
        {"MRVDKP.250926.0011", false},                                                             // too long
        {"MRVDK1.250926.001", false},   // a digit among the letters
        {"MRVDKP.２50926.001", false},  // a full-width digit
        {" MRVDKP.250926.00", false},   // blank inside
    };
    for (const auto& c : cases) EXPECT_EQ(H::is_valid_sn(c.text), c.valid) << c.text;
}

TEST(SnLastError, CodesAndTheirTexts) {
    EXPECT_EQ(H::last_error_text(0), "Success");
    EXPECT_EQ(H::last_error_text(12), "Write limit exceeded (max 5 per power cycle)");
    EXPECT_EQ(H::last_error_text(255), "Write not executed");
    EXPECT_EQ(H::last_error_text(7), "Unknown error");
}

// The top panel as the window sees it, recording what the window does.
struct FakeOwner : SNPanelOwner {
    std::shared_ptr<EnhancedBaseController> controller_;
    std::shared_ptr<ObjectDictionaryAdapter> adapter_;
    bool is_connected = true;
    std::optional<Version> version = Version{1, 1, 0};
    std::string port = "/dev/ttyUSB0";  // the connected port
    std::string selected = "/dev/ttyUSB0";
    std::vector<std::string> listed{"/dev/ttyUSB0", "/dev/ttyUSB1"};
    std::vector<std::string> toggles;  // "disconnect" / "connect {port}"
    std::function<void()> on_connect;  // what the hand does when connected again
    std::string device_sn;
    std::string displayed;
    int rereads = 0;  // the owner's readout asked to read the number again
    // Faults: the connect button fails with this text; a connect that does
    // not connect; the cache adapter that cannot be had.
    std::optional<std::string> toggle_error;
    bool connect_fails = false;
    bool adapter_fails = false;

    std::shared_ptr<EnhancedBaseController> controller() const override { return controller_; }
    std::shared_ptr<ObjectDictionaryAdapter> od_adapter() const override {
        if (adapter_fails) throw std::runtime_error("cache adapter gone");
        return adapter_;
    }
    std::string dev_name() const override { return "hand"; }
    bool connected() const override { return is_connected; }
    bool has_manager() const override { return true; }
    std::optional<Version> system_version() const override { return version; }
    bool check_sn_support() const override { return version && *version >= min_system_version(); }
    Version min_system_version() const override { return {1, 1, 0}; }
    void set_device_sn(const std::string& sn) override { device_sn = sn; }
    void display_sn(const std::string& sn) override { displayed = sn; }
    void read_sn_again() override { ++rereads; }
    std::optional<std::string> connected_port() const override {
        return is_connected ? std::optional<std::string>(port) : std::nullopt;
    }
    bool select_port(const std::string& p) override {
        if (std::find(listed.begin(), listed.end(), p) == listed.end()) return false;
        selected = p;
        return true;
    }
    void toggle_connection() override {
        if (toggle_error) throw std::runtime_error(*toggle_error);
        if (!is_connected && connect_fails) {
            toggles.push_back("connect refused");
            return;
        }
        if (is_connected) {
            is_connected = false;
            toggles.push_back("disconnect");
            adapter_->clear();  // the disconnect flow empties the cache
        } else {
            is_connected = true;
            port = selected;
            toggles.push_back("connect " + selected);
            if (on_connect) on_connect();
        }
    }
};

struct SnWindow : DictionaryPanelFixture {
    SNPanelUI panel;
    std::shared_ptr<FakeOwner> owner = std::make_shared<FakeOwner>();
    VirtualClock clock;
    std::unique_ptr<H> handler;

    void SetUp() override {
        owner->controller_ = controller;
        owner->adapter_ = od_adapter;
        handler = std::make_unique<H>(&panel, owner, clock.scheduler());
    }
    QStringList log_lines() const { return panel.log_text->toPlainText().split('\n'); }
    bool logged(const QString& text) const {
        for (const QString& line : log_lines()) {
            if (line.endsWith("] " + text)) return true;
        }
        return false;
    }
    // The hand answers with these parts (and result code) from now on.
    void answer(const H::Parts& parts, std::optional<int> last_error) {
        for (int k = 0; k < 6; ++k)
            reply("SN_Part" + std::to_string(k + 1), OdValue(parts[static_cast<std::size_t>(k)]));
        if (last_error) reply("LastError", OdValue(*last_error));
    }
    // Runs steps until `done` or none is left.
    void run_until(const std::function<bool()>& done) {
        while (!done() && clock.run_next()) {
        }
    }
    // The SDO requests since the last call, as (command kind, name-table constant).
    std::vector<std::string> requests() {
        std::vector<std::string> out;
        for (const auto& r : sent()) {
            std::string name = "?";
            for (const auto& e : object_mapping::entries()) {
                if (e.address.index == r.index && e.address.subindex == r.subindex) name = e.name;
            }
            out.push_back((r.is_read() ? "read " : "write ") + name);
        }
        return out;
    }
};

TEST_F(SnWindow, RefusalsBeforeAnythingIsSent) {
    struct Case {
        std::function<void(SnWindow&)> setup;
        bool write;
        QString error;
    } const cases[] = {
        {[](SnWindow& w) { w.owner->is_connected = false; }, false, "Device not connected"},
        {[](SnWindow& w) { w.owner->version.reset(); }, false, "System version not available"},
        {[](SnWindow& w) {
             w.owner->version = SNPanelOwner::Version{1, 0, 9};
         },
         false, "SN feature requires system version >= 1.1.0, current: 1.0.9"},
        {[](SnWindow& w) {
             w.owner->version = SNPanelOwner::Version{1, 0, 9};
         },
         true, "SN feature requires system version >= 1.1.0, current: 1.0.9"},
        {[](SnWindow& w) { w.panel.sn_input->setText("   "); }, true, "SN cannot be empty"},
        {[](SnWindow& w) { w.panel.sn_input->setText("mrvdkp.250926.001"); }, true,
         "Invalid SN format. Expected: XXXXXX.YYMMDD.NNN (e.g., MRVDKP.250926.001)"},
        {[](SnWindow& w) { w.panel.sn_input->setText("MRVDKP-250926-001"); }, true,
         "Invalid SN format. Expected: XXXXXX.YYMMDD.NNN (e.g., MRVDKP.250926.001)"},
        {[](SnWindow& w) { w.owner->controller_.reset(); }, true, "Controller not available"},
        {[](SnWindow& w) { w.owner->adapter_.reset(); }, false, "Controller or adapter not available"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.toStdString());
        owner->is_connected = true;
        owner->version = SNPanelOwner::Version{2, 0, 0};
        owner->controller_ = controller;
        owner->adapter_ = od_adapter;
        panel.sn_input->setText("MRVDKP.250926.001");
        panel.clear_log();
        c.setup(*this);
        if (c.write) {
            handler->write_sn();
        } else {
            handler->read_sn();
        }
        EXPECT_TRUE(logged("ERROR: " + c.error)) << panel.log_text->toPlainText().toStdString();
        EXPECT_TRUE(requests().empty());
        EXPECT_TRUE(clock.pending.empty());
        EXPECT_FALSE(handler->read_in_progress() || handler->write_in_progress());
    }
    // The input takes 17 characters at most; blanks around are dropped.
    panel.sn_input->setText(" MRVDKP.250926.001 ");
    EXPECT_EQ(panel.sn_input->text().size(), 17);
    panel.sn_input->setText(" MRVDKP.250926.00");
    EXPECT_EQ(panel.get_sn_input(), "MRVDKP.250926.00");
}

// The number read shows in the window, and its picture shows it too: the
// label's face differs from the "--" it had before the read.
TEST_F(SnWindow, ReadShowsTheStoredNumber) {
    panel.show();
    const QImage unread = panel.grab().toImage();
    handler->read_sn();
    EXPECT_EQ(requests(), (std::vector<std::string>{"read SN_Part1", "read SN_Part2", "read SN_Part3", "read SN_Part4",
                                                    "read SN_Part5", "read SN_Part6"}));
    EXPECT_FALSE(panel.read_btn->isEnabled());
    EXPECT_TRUE(panel.write_btn->isEnabled());
    answer(*H::sn_to_parts("ABCDEF.123456.789"), std::nullopt);
    clock.run_all();
    EXPECT_EQ(clock.now, 300);
    EXPECT_EQ(panel.sn_label->text(), "ABCDEF.123456.789");
    EXPECT_TRUE(logged("Current SN: ABCDEF.123456.789"));
    EXPECT_TRUE(panel.read_btn->isEnabled());
    EXPECT_TRUE(log->contains("[SN Panel] Current SN: ABCDEF.123456.789"));
    const QImage picture(panel_test::save_screenshot(&panel, "sn-read"));
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.size(), unread.size());
    EXPECT_EQ(picture.size(), panel.size());
    const QRect label(panel.sn_label->mapTo(&panel, QPoint(0, 0)), panel.sn_label->size());
    EXPECT_NE(picture.copy(label), unread.copy(label));

    handler->read_sn();
    answer({0, 0, 0, 0, 0, 0}, std::nullopt);
    clock.run_all();
    EXPECT_EQ(panel.sn_label->text(), "(empty)");
    EXPECT_TRUE(logged("SN is empty or not set"));
}

TEST_F(SnWindow, ReadThatNeverGetsItsPartsFailsAfterFiveChecks) {
    handler->read_sn();
    std::vector<int> checks;
    while (clock.run_next()) checks.push_back(clock.now);
    EXPECT_EQ(checks, (std::vector<int>{300, 500, 700, 900, 1100}));
    for (int n = 1; n <= 4; ++n) EXPECT_TRUE(logged(QStringLiteral("SN read retry %1/5...").arg(n)));
    EXPECT_TRUE(logged("ERROR: SN read failed after 5 retries"));
    EXPECT_EQ(panel.sn_label->text(), "(read failed)");
    EXPECT_TRUE(panel.read_btn->isEnabled());
    // A second read while one runs is refused.
    handler->read_sn();
    handler->read_sn();
    EXPECT_TRUE(logged("ERROR: Read operation already in progress"));
}

// One answer lost on the way costs one check, not the read or the write: a
// check that finds entries missing asks for those again (and only those).
TEST_F(SnWindow, ACheckThatFindsEntriesMissingAsksForThoseAgain) {
    const H::Parts parts = *H::sn_to_parts("ABCDEF.123456.789");
    handler->read_sn();
    requests();
    for (int k : {0, 1, 3, 4, 5}) reply("SN_Part" + std::to_string(k + 1), OdValue(parts[static_cast<std::size_t>(k)]));
    ASSERT_TRUE(clock.run_next());  // the first check, 300 ms on: part 3 is missing
    EXPECT_TRUE(logged("SN read retry 1/5..."));
    EXPECT_EQ(requests(), std::vector<std::string>{"read SN_Part3"});
    reply("SN_Part3", OdValue(parts[2]));
    clock.run_all();
    EXPECT_EQ(clock.now, 500);
    EXPECT_TRUE(logged("Current SN: ABCDEF.123456.789"));

    // The write's verification: the parts come, the store's result is lost once.
    const std::string sn = "MRVDKP.250926.001";
    panel.sn_input->setText(QString::fromStdString(sn));
    const int start = clock.now;
    handler->write_sn();
    run_until([&] { return clock.now >= start + 2600; });  // the verification requests are out
    requests();
    answer(*H::sn_to_parts(sn), std::nullopt);
    ASSERT_TRUE(clock.run_next());
    EXPECT_TRUE(logged("SN verify retry 1/5..."));
    EXPECT_EQ(requests(), std::vector<std::string>{"read LastError"});
    reply("LastError", OdValue(0));
    clock.run_all();
    EXPECT_TRUE(logged("=== SN write completed successfully ===")) << panel.log_text->toPlainText().toStdString();
    EXPECT_EQ(owner->device_sn, sn);
}

TEST_F(SnWindow, WriteTimelineFromPartsToVerifiedNumber) {
    const std::string sn = "MRVDKP.250926.001";
    panel.sn_input->setText(QString::fromStdString(sn));
    owner->on_connect = [&] { answer(*H::sn_to_parts(sn), 0); };
    handler->write_sn();
    EXPECT_FALSE(panel.write_btn->isEnabled());
    EXPECT_FALSE(panel.read_btn->isEnabled());
    EXPECT_TRUE(logged("SN parts: ['0x4456524d', '0x322e504b', '0x32393035', '0x30302e36', '0x31', '0x0']"));
    const auto parts = sent();
    ASSERT_EQ(parts.size(), 6u);
    for (int k = 0; k < 6; ++k) {
        const auto a = address("SN_Part" + std::to_string(k + 1));
        EXPECT_EQ(parts[static_cast<std::size_t>(k)].command, 0x64);
        EXPECT_EQ(parts[static_cast<std::size_t>(k)].index, a.index);
        EXPECT_EQ(parts[static_cast<std::size_t>(k)].subindex, a.subindex);
        EXPECT_EQ(parts[static_cast<std::size_t>(k)].value, (*H::sn_to_parts(sn))[static_cast<std::size_t>(k)]);
    }
    ASSERT_TRUE(clock.run_next());
    EXPECT_EQ(clock.now, 100);
    EXPECT_EQ(requests(), std::vector<std::string>{"write WriteControl"});
    ASSERT_TRUE(clock.run_next());
    EXPECT_EQ(clock.now, 1100);
    EXPECT_EQ(owner->toggles, std::vector<std::string>{"disconnect"});
    ASSERT_TRUE(clock.run_next());
    EXPECT_EQ(clock.now, 1600);
    EXPECT_EQ(owner->toggles, (std::vector<std::string>{"disconnect", "connect /dev/ttyUSB0"}));
    ASSERT_TRUE(clock.run_next());
    EXPECT_EQ(clock.now, 2600);
    EXPECT_EQ(requests(), (std::vector<std::string>{"read LastError", "read SN_Part1", "read SN_Part2", "read SN_Part3",
                                                    "read SN_Part4", "read SN_Part5", "read SN_Part6"}));
    // The hand answers the verification requests.
    answer(*H::sn_to_parts(sn), 0);
    ASSERT_TRUE(clock.run_next());
    EXPECT_EQ(clock.now, 3100);
    EXPECT_FALSE(clock.run_next());
    EXPECT_TRUE(logged(QString::fromStdString("SN verified successfully: " + sn)));
    EXPECT_TRUE(logged("=== SN write completed successfully ==="));
    EXPECT_EQ(panel.sn_label->text().toStdString(), sn);
    EXPECT_EQ(owner->device_sn, sn);
    EXPECT_EQ(owner->displayed, sn);
    EXPECT_EQ(owner->rereads, 0);
    EXPECT_TRUE(panel.write_btn->isEnabled());
    EXPECT_TRUE(panel.read_btn->isEnabled());
}

struct VerifyCase {
    const char* what;
    std::optional<std::string> read_back;  // none: the parts never come
    std::optional<int> last_error;
    std::vector<QString> errors;
    int end;  // when the write ends, on the virtual clock
};

TEST_F(SnWindow, VerificationOutcomes) {
    const std::string sn = "MRVDKP.250926.001";
    const VerifyCase cases[] = {
        {"no parts", std::nullopt, 0, {"SN verification failed after 5 retries"}, 4300},
        {"no store result", sn, std::nullopt, {"SN not verified: no store result (LastError) after 5 retries"}, 4300},
        {"limit", sn, 12, {"Write failed: Write limit exceeded (max 5 per power cycle) (code: 12)"}, 3100},
        {"unknown", sn, 7, {"Write failed: Unknown error (code: 7)"}, 3100},
        {"mismatch",
         std::string("ABCDEF.000000.000"),
         0,
         {"SN mismatch! Expected: MRVDKP.250926.001, Got: ABCDEF.000000.000"},
         3100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        panel.clear_log();
        clock = {};
        handler = std::make_unique<H>(&panel, owner, clock.scheduler());
        owner->is_connected = true;
        owner->toggles.clear();
        owner->rereads = 0;
        panel.sn_input->setText(QString::fromStdString(sn));
        handler->write_sn();
        run_until([&] { return clock.now >= 2600; });  // the verification requests are out
        if (c.read_back) answer(*H::sn_to_parts(*c.read_back), std::nullopt);
        if (c.last_error) reply("LastError", OdValue(*c.last_error));
        clock.run_all();
        EXPECT_EQ(clock.now, c.end);
        for (const auto& e : c.errors)
            EXPECT_TRUE(logged("ERROR: " + e)) << panel.log_text->toPlainText().toStdString();
        EXPECT_TRUE(logged("=== SN write failed ==="));
        EXPECT_FALSE(logged("=== SN write completed successfully ==="));
        EXPECT_TRUE(owner->device_sn.empty());
        EXPECT_EQ(owner->rereads, 1) << "the readout shows what the hand holds";
        EXPECT_FALSE(handler->write_in_progress());
    }
}

// Every way a write can fail on its way, each at its own step: the error
// named in the window's log, the write ended as failed with both buttons
// back, nothing of the later steps done, and the owner's readout asked to
// read the number again (the hand may or may not hold the parts written).
struct WriteFault {
    const char* what;
    // The step the fault is put in before: 0 the write itself (the parts), 1
    // the FLASH trigger, 2 the disconnect, 3 the reconnect, 4 the
    // verification's requests, 5 its first check.
    int at;
    std::function<void(SnWindow&)> fault;
    QString error;                      // the error line, up to the failure's own text
    std::vector<std::string> toggles;   // what the connect button did
    std::vector<std::string> requests;  // the last requests that went out (empty: none after the fault)
};

TEST_F(SnWindow, EveryFailureOfAWriteEndsItAndTheReadoutReadsAgain) {
    // From the fault on no request goes out: a send to an address that
    // cannot be reached fails in the client.
    const auto unreachable = [](SnWindow& w) {
        w.transport.config()->update("comm", {{"remote_host", ConfigValue("hub.invalid")}});
        w.client->_config_update(w.transport.config());
    };
    const WriteFault cases[] = {
        {"a part cannot be written", 0, unreachable, "Failed to write SN parts: ", {}, {}},
        {"the store cannot be triggered", 1, unreachable, "Failed to trigger FLASH write: ", {}, {}},
        {"no controller for the trigger",
         1,
         [](SnWindow& w) { w.owner->controller_.reset(); },
         "Controller not available for FLASH trigger",
         {},
         {}},
        {"the disconnect fails",
         2,
         [](SnWindow& w) { w.owner->toggle_error = "button gone"; },
         "Failed to disconnect: button gone",
         {},
         {"write WriteControl"}},
        {"the reconnect fails",
         3,
         [](SnWindow& w) { w.owner->toggle_error = "button gone"; },
         "Failed to reconnect: button gone",
         {"disconnect"},
         {}},
        {"the reconnect is not made",
         3,
         [](SnWindow& w) { w.owner->connect_fails = true; },
         "Failed to reconnect: the connection was not made",
         {"disconnect", "connect refused"},
         {}},
        {"disconnected again before the verification",
         4,
         [](SnWindow& w) { w.owner->is_connected = false; },
         "Cannot verify - device not connected",
         {"disconnect", "connect /dev/ttyUSB0"},
         {}},
        {"no controller for the verification",
         4,
         [](SnWindow& w) { w.owner->controller_.reset(); },
         "Cannot verify - controller/adapter not available",
         {"disconnect", "connect /dev/ttyUSB0"},
         {}},
        {"the verification requests cannot be sent",
         4,
         unreachable,
         "Failed to request verification data: ",
         {"disconnect", "connect /dev/ttyUSB0"},
         {}},
        {"no cache to check",
         5,
         [](SnWindow& w) { w.owner->adapter_.reset(); },
         "OD adapter not available",
         {"disconnect", "connect /dev/ttyUSB0"},
         {"read SN_Part6"}},
        {"the check fails",
         5,
         [](SnWindow& w) { w.owner->adapter_fails = true; },
         "Verification failed: cache adapter gone",
         {"disconnect", "connect /dev/ttyUSB0"},
         {"read SN_Part6"}},
    };
    const std::string sn = "MRVDKP.250926.001";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh handler, owner and link for each case.
        clock = {};
        owner = std::make_shared<FakeOwner>();
        owner->controller_ = controller;
        owner->adapter_ = od_adapter;
        handler = std::make_unique<H>(&panel, owner, clock.scheduler());
        transport.config()->update("comm", {{"remote_host", ConfigValue("127.0.0.1")}});
        client->_config_update(transport.config());
        od_adapter->clear();
        sent();
        panel.clear_log();
        panel.sn_input->setText(QString::fromStdString(sn));

        if (c.at == 0) c.fault(*this);
        handler->write_sn();
        for (int step = 1; step < c.at; ++step) ASSERT_TRUE(clock.run_next());
        if (c.at > 0) c.fault(*this);
        const auto before = requests();
        clock.run_all();
        const auto after = requests();

        bool named = false;
        for (const QString& line : log_lines()) named = named || line.contains("] ERROR: " + c.error);
        EXPECT_TRUE(named) << panel.log_text->toPlainText().toStdString();
        EXPECT_TRUE(logged("=== SN write failed ==="));
        EXPECT_FALSE(handler->write_in_progress());
        EXPECT_TRUE(panel.write_btn->isEnabled());
        EXPECT_TRUE(panel.read_btn->isEnabled());
        EXPECT_EQ(owner->toggles, c.toggles);
        EXPECT_TRUE(owner->device_sn.empty());
        EXPECT_EQ(owner->rereads, 1);
        // Nothing went out after the failure.
        EXPECT_TRUE(after.empty()) << after.front();
        if (!c.requests.empty()) {
            ASSERT_FALSE(before.empty());
            EXPECT_EQ(before.back(), c.requests.back());
        }
    }
}

// Closing the window ends a read: none of its checks acts, also when the
// window is opened again before one falls due, and the reopened window
// reads again.
TEST_F(SnWindow, ClosingDuringAReadEndsItEvenAfterReopening) {
    handler->read_sn();
    sent();
    panel.show();
    panel.close();
    EXPECT_TRUE(panel.read_btn->isEnabled());
    EXPECT_FALSE(handler->read_in_progress());
    handler->on_panel_show();  // opened again before the first check falls due
    answer(*H::sn_to_parts("ABCDEF.123456.789"), std::nullopt);
    clock.run_all();
    EXPECT_FALSE(logged("Current SN: ABCDEF.123456.789"));
    EXPECT_EQ(panel.sn_label->text(), "--");
    handler->read_sn();
    EXPECT_EQ(sent().size(), 6u);
    answer(*H::sn_to_parts("ABCDEF.123456.789"), std::nullopt);
    clock.run_all();
    EXPECT_TRUE(logged("Current SN: ABCDEF.123456.789"));
}

// A write goes on when its window is closed (here during the second after
// the FLASH trigger): the hand has been told to store the number, so it is
// reconnected and the number verified; the window opened again meanwhile
// starts no read of its own (it would clear the verification's answers),
// and its buttons come back when the write ends.
TEST_F(SnWindow, ClosingDuringTheFlashWaitLetsTheWriteFinish) {
    const std::string sn = "MRVDKP.250926.001";
    panel.sn_input->setText(QString::fromStdString(sn));
    handler->write_sn();
    ASSERT_TRUE(clock.run_next());  // the FLASH trigger; the disconnect is due at 1100
    panel.show();
    panel.close();
    EXPECT_TRUE(logged("SN panel closed: the SN write goes on until it is verified"));
    EXPECT_TRUE(handler->write_in_progress());
    EXPECT_FALSE(panel.write_btn->isEnabled());
    EXPECT_FALSE(panel.read_btn->isEnabled());
    run_until([&] { return owner->toggles.size() == 1; });
    EXPECT_EQ(clock.now, 1100);
    handler->on_panel_show();  // opened again while it waits to reconnect
    sent();
    handler->read_sn();
    EXPECT_TRUE(logged("SN write in progress: its verification reads the number back"));
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(handler->read_in_progress());
    run_until([&] { return clock.now >= 2600; });  // the verification requests are out
    answer(*H::sn_to_parts(sn), 0);
    clock.run_all();
    EXPECT_EQ(owner->toggles, (std::vector<std::string>{"disconnect", "connect /dev/ttyUSB0"}));
    EXPECT_TRUE(logged(QString::fromStdString("SN verified successfully: " + sn)));
    EXPECT_TRUE(logged("=== SN write completed successfully ==="));
    EXPECT_EQ(owner->device_sn, sn);
    EXPECT_EQ(owner->displayed, sn);
    EXPECT_EQ(owner->rereads, 0) << "the verified number is the hand's";
    EXPECT_TRUE(panel.write_btn->isEnabled());
    EXPECT_TRUE(panel.read_btn->isEnabled());
}

TEST_F(SnWindow, ReconnectGoesBackToThePortThatWasConnected) {
    panel.sn_input->setText("MRVDKP.250926.001");
    owner->port = owner->selected = "/dev/ttyUSB1";
    handler->write_sn();
    run_until([&] { return owner->toggles.size() == 1; });  // disconnected
    owner->selected = "/dev/ttyUSB0";                       // the list moved on meanwhile
    run_until([&] { return owner->toggles.size() == 2; });
    EXPECT_EQ(owner->toggles.back(), "connect /dev/ttyUSB1");
}

TEST_F(SnWindow, DisconnectAndReconnectFollowTheConnectionState) {
    panel.sn_input->setText("MRVDKP.250926.001");
    handler->write_sn();
    clock.run_next();             // FLASH trigger
    owner->is_connected = false;  // the user disconnected by hand
    clock.run_next();
    EXPECT_TRUE(owner->toggles.empty());
    EXPECT_TRUE(logged("Already disconnected, waiting before reconnect..."));
    owner->is_connected = true;  // and connected again by hand
    clock.run_next();
    EXPECT_TRUE(owner->toggles.empty());
    EXPECT_TRUE(logged("Already connected, verifying SN..."));

    // A port that left the list: the write ends without connecting elsewhere.
    panel.clear_log();
    // A real timer dies with its handler; the virtual one must drop the old
    // handler's steps itself.
    clock.pending.clear();
    handler = std::make_unique<H>(&panel, owner, clock.scheduler());
    owner->is_connected = true;
    owner->port = "/dev/ttyUSB1";
    handler->write_sn();
    run_until([&] { return owner->toggles.size() == 1; });
    owner->listed = {"/dev/ttyUSB0"};
    clock.run_all();
    EXPECT_EQ(owner->toggles, std::vector<std::string>{"disconnect"});
    EXPECT_TRUE(logged("ERROR: Failed to reconnect: port /dev/ttyUSB1 is no longer listed"));
    EXPECT_TRUE(logged("=== SN write failed ==="));
}

// Every text of the window is its own fixed English text: built while
// Chinese is current (the engineering view that opens it is Chinese) it
// reads as it does in English.
TEST_F(SnWindow, ItsTextsAreTheSameInEitherLanguage) {
    auto& texts = global_config().language_formatter();
    const std::string before = texts.get_current_language();
    std::vector<QStringList> shown;
    for (const auto& [language, shot] : {std::pair{"zh_CN", "sn-read-zh"}, std::pair{"en_US", "sn-read-en"}}) {
        texts.set_language(language);
        SNPanelUI built;
        H reader(&built, owner, clock.scheduler());
        built.show();
        built.sn_input->setText("MRVDKP.250926.001");
        reader.read_sn();
        answer(*H::sn_to_parts("MRVDKP.250926.001"), std::nullopt);
        clock.run_all();
        QStringList all{built.windowTitle()};
        for (const auto* w : built.findChildren<QLabel*>()) all << w->text();
        for (const auto* w : built.findChildren<QPushButton*>()) all << w->text();
        for (const auto* w : built.findChildren<QGroupBox*>()) all << w->title();
        all << built.sn_input->placeholderText();
        shown.push_back(all);
        panel_test::save_screenshot(&built, shot);
    }
    texts.set_language(before);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], shown[1]) << shown[0].join(" | ").toStdString();
    EXPECT_TRUE(shown[0].contains("Current SN")) << shown[0].join(" | ").toStdString();
}

}  // namespace
