// The top panel's unit-test setup: the real TopPanel (over the other windows
// as they are built now) with a real hub client whose control connection goes
// to an in-process fake hub that records every command line and answers the
// list commands, and whose SDO and PDO datagrams go to two recording UDP
// sockets standing in for the hub's mailbox and channel.
#pragma once

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "control/data_update_thread.h"
#include "control/enhanced_base_controller.h"
#include "control/transport_adapter.h"
#include "control/user_callback.h"
#include "driver/hand.h"
#include "driver/object_dictionary.h"
#include "driver/object_dictionary_adapter.h"
#include "driver/socket_client.h"
#include "driver/user_config.h"
#include "fake_hub.h"
#include "foundation/global_config.h"
#include "main/panel_window_factory.h"
#include "panel_test_support.h"
#include "panels/axis/axis_panel.h"
#include "panels/calib/calib_panel_ui.h"
#include "panels/finger/finger_panel.h"
#include "panels/log/log_panel.h"
#include "panels/scope/scope_panel.h"
#include "panels/self_calib/self_calib_panel_ui.h"
#include "panels/top/top_panel.h"
#include "panels/top/top_panel_handlers.h"
#include "panels/top/top_panel_managers.h"
#include "source_tree_layout.h"

namespace top_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A UDP socket on 127.0.0.1 whose thread reads every datagram as it arrives
// (a sweep pass sends about a thousand back to back) and keeps them in order.
class DatagramRecorder {
public:
    DatagramRecorder() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int size = 8 << 20;
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        timeval tv{0, 20000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] { run(); });
    }
    ~DatagramRecorder() {
        running_ = false;
        thread_.join();
        ::close(fd_);
    }
    DatagramRecorder(const DatagramRecorder&) = delete;
    DatagramRecorder& operator=(const DatagramRecorder&) = delete;

    int port() const { return port_; }
    std::vector<Bytes> datagrams() const {
        std::lock_guard lock(mutex_);
        return got_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return got_.size();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        got_.clear();
    }
    // Waits until at least n datagrams have arrived.
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout = 5s) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return got_.size() >= n; });
    }

private:
    void run() {
        Bytes buf(2048);
        while (running_) {
            const auto n = ::recv(fd_, buf.data(), buf.size(), 0);
            if (n <= 0) continue;
            std::lock_guard lock(mutex_);
            got_.emplace_back(buf.begin(), buf.begin() + n);
            cv_.notify_all();
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> running_{true};
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<Bytes> got_;
};

inline Bytes read_request(int index, int subindex) {
    return {0x70,
            static_cast<std::uint8_t>(index >> 8),
            static_cast<std::uint8_t>(index & 0xFF),
            static_cast<std::uint8_t>(subindex),
            0,
            0};
}

inline std::string hex(const Bytes& b) {
    std::string out;
    for (auto x : b) out += fmt::format("{:02x} ", x);
    return out;
}

// The windows the fixture hands the top panel, by their classes (the panel
// keeps them as the interfaces through which it meets them).
inline ScopePanel& scope_of(const TopPanel& top) { return static_cast<ScopePanel&>(*top.scope_window); }
inline FingerPanel& fingers_of(const TopPanel& top) { return static_cast<FingerPanel&>(*top.fingers_panel); }
inline CalibPanelUI& calib_of(const TopPanel& top) { return static_cast<CalibPanelUI&>(*top.calib_panel); }
inline AxisPanel& axis_of(const TopPanel& top) { return static_cast<AxisPanel&>(*top.axis_panel); }
inline LogPanel& log_of(const TopPanel& top) { return static_cast<LogPanel&>(*top.log_panel); }

// The top panel over the other windows, as the main window builds them, in a
// plain widget that stands in for the main window.
struct TopPanelHost {
    std::shared_ptr<Hand> hand;
    std::unique_ptr<DataUpdateThread> data_thread;
    std::unique_ptr<QWidget> window;
    TopPanel* top = nullptr;

    TopPanelHost(const std::shared_ptr<SocketClient>& client, const std::shared_ptr<ObjectDictionary>& od,
                 const std::shared_ptr<UserConfig>& config) {
        auto od_adapter = ObjectDictionaryAdapter::get(od);
        hand = std::make_shared<Hand>(od, client, client->device_name());
        data_thread = std::make_unique<DataUpdateThread>(client, hand.get(), std::chrono::duration<double>(0.001));
        window = std::make_unique<QWidget>();
        auto controller = std::make_shared<EnhancedBaseController>(od, client, config);
        auto* scope = new ScopePanel(hand, client, controller, window.get());
        auto* self_calib = new SelfCalibPanelUI(client, hand, window.get());
        auto* fingers = new FingerPanel(client, od, hand, config, window.get());
        auto* calib = new CalibPanelUI(self_calib, client, hand, od, od_adapter, fingers, window.get());
        auto* axis = new AxisPanel(od, hand, client, fingers, scope, od_adapter, window.get());
        auto* log_panel = new LogPanel(window.get());
        auto* layout = new QVBoxLayout(window.get());
        top = new TopPanel(client, od, hand, scope, fingers, calib, axis, log_panel, config, data_thread.get(),
                           std::make_unique<PanelWindowFactory>(), window.get());
        top->handler->resource_layout = [] { return panel_test::source_tree_layout(); };
        // The windows ask the top panel's handlers whether they are
        // connected, as the main window hands them in.
        fingers->hand_connection = top->handler;
        axis->hand_connection = top->handler;
        calib->hand_connection = top->handler;
        self_calib->hand_connection = top->handler;
        layout->addWidget(top);
        layout->addWidget(fingers, 5);
        layout->addWidget(axis, 1);
        axis->hide();
        layout->addWidget(log_panel, 1);
    }
    ~TopPanelHost() {
        if (top) top->manager->port_refresh_timer->stop();
        window.reset();
        data_thread.reset();
    }
};

struct Settings {
    std::string device_name = "hand";
    bool first_qt = false;
    bool debug_mode = false;
    std::string guide_zh;
    std::string guide_en;
};

inline const std::string kPort = "/dev/ttyFAKE0";

struct TopPanelFixture : ::testing::Test {
    hmi_test::TempDir dir;
    std::shared_ptr<hmi_test::RecordingLogger> log = std::make_shared<hmi_test::RecordingLogger>();
    LoggerPtr old_logger;
    std::unique_ptr<hmi_test::FakeHub> hub;
    DatagramRecorder sdo;  // the device's mailbox
    DatagramRecorder pdo;  // the device's channel
    int sdo_local = 0;
    int pdo_local = 0;
    std::filesystem::path settings_file;
    std::shared_ptr<UserConfig> config;
    std::shared_ptr<SocketClient> client;
    std::shared_ptr<TransportAdapter> adapter;
    std::unique_ptr<UserCallback> callbacks;
    std::shared_ptr<ObjectDictionary> od;
    std::shared_ptr<ObjectDictionaryAdapter> od_adapter;
    std::unique_ptr<TopPanelHost> host;
    std::shared_ptr<Hand> hand;
    TopPanel* top = nullptr;
    panel_test::ScriptedDialogs boxes;
    std::vector<QUrl> opened;
    double heartbeat_age = 0;

    // What the fake hub answers; changed by tests before they act.
    std::mutex answers_mutex;
    std::optional<std::vector<std::string>> hub_ports = std::vector<std::string>{kPort};
    bool mailbox_answers = true;
    int sdo_link_port = 0;
    // When set, the next link port registered is bound here at once, as
    // another program on the machine could take it before the client does.
    bool take_next_link_port = false;
    std::optional<hmi_test::UdpPeer> taken_port;
    std::atomic<int> ports_replies{0};  // port list replies the client has taken

    void SetUp() override { build(Settings{}); }

    void build(const Settings& s) {
        if (!old_logger) old_logger = global_config().logger();
        global_config().update_global_logger(log);
        global_config().language_formatter().set_language("en_US");
        set_url_opener([this](const QUrl& url) {
            opened.push_back(url);
            return true;
        });

        hub = std::make_unique<hmi_test::FakeHub>();
        sdo_local = hmi_test::free_udp_port();
        do {
            pdo_local = hmi_test::free_udp_port();
        } while (pdo_local == sdo_local);
        hub->set_responder([this](const std::string& line) { return answer(line); });

        settings_file = dir.path() / "user_params.yaml";
        auto b = [](bool x) { return x ? "true" : "false"; };
        hmi_test::write_file(
            settings_file,
            fmt::format("comm:\n  local_host: 127.0.0.1\n  remote_host: 127.0.0.1\n  ctrl_port: {}\n"
                        "  sdo_remote_port: 1\n  pdo_remote_port: 1\n  sdo_local_port: {}\n  pdo_local_port: {}\n"
                        "  rpdo_id_csp: 1\n  tpdo_id_csp: 0\n"
                        "user:\n  device_name: {}\n  device_port: ''\n  window_enabled: true\n  tcp_echo: false\n"
                        "  sdo_echo: false\n  pdo_echo: false\n  udp_echo: false\n  first_qt: {}\n"
                        "  debug_mode: {}\n  user_guide_url_zh: '{}'\n  user_guide_url_en: '{}'\n",
                        hub->port(), sdo_local, pdo_local, s.device_name, b(s.first_qt), b(s.debug_mode), s.guide_zh,
                        s.guide_en));
        config = std::make_shared<UserConfig>(log, settings_file.string());
        config->load_from_file();
        client = std::make_shared<SocketClient>(config, log);
        adapter = std::make_shared<TransportAdapter>(client);
        callbacks = std::make_unique<UserCallback>(config);
        callbacks->register_handlers(*adapter);
        adapter->register_callback("ports", [this](SocketClient& c, const nlohmann::json& v) {
            callbacks->on_ports(c, v);
            ++ports_replies;
        });
        adapter->start_tcp();
        ASSERT_TRUE(hub->wait_for_connections(1, 5s));

        // The dictionary as the main window loads it.
        const auto cwd = std::filesystem::current_path();
        std::filesystem::current_path(KELO_SOURCE_DIR);
        od = std::make_shared<ObjectDictionary>();
        od_adapter = ObjectDictionaryAdapter::get(od);
        od_adapter->od_formatter().parse();
        od_adapter->xml_to_od();
        std::filesystem::current_path(cwd);
        client->set_od(od);

        host = std::make_unique<TopPanelHost>(client, od, config);
        hand = host->hand;
        top = host->top;
        // The tests run the port list pass themselves.
        top->manager->port_refresh_timer->stop();
        top->handler->disconnect_pause = 20ms;
        top->manager->sn_recheck_delay_ms = 5;
        // The heartbeat check sees datagrams `heartbeat_age` seconds old
        // (fresh unless a test makes the hand silent).
        top->manager->now_seconds = [this] { return client->heart_beat_timestamp() + heartbeat_age; };
    }

    // Builds everything again over settings of the test's own.
    void rebuild(const Settings& s) {
        host.reset();
        top = nullptr;
        ObjectDictionaryAdapter::clear_instances();
        client->stop();
        build(s);
    }

    void TearDown() override {
        host.reset();
        ObjectDictionaryAdapter::clear_instances();
        if (client) client->stop();
        hub.reset();
        set_url_opener(nullptr);
        global_config().update_global_logger(old_logger);
        if (HasFailure()) {
            for (const auto& m : log->messages()) std::cerr << "  log: " << m << "\n";
        }
    }

    std::optional<std::string> answer(const std::string& line) {
        std::lock_guard lock(answers_mutex);
        if (line == "lsport") {
            if (!hub_ports) return std::nullopt;
            std::string list;
            for (const auto& p : *hub_ports) list += (list.empty() ? "\"" : ",\"") + p + "\"";
            return "{\"ports\":[" + list + "]}\r\n";
        }
        if (line.rfind("lssdo ", 0) == 0) {
            if (!mailbox_answers) return "FAILED to find device [" + line.substr(6) + "]\r\n>-FAILED\r\n";
            return fmt::format("{{\"mailboxes\":[\"127.0.0.1:{}\",\"127.0.0.1:{}\"]}}\r\n", sdo.port(), sdo_link_port);
        }
        // The link that "sdo {name} -o {ip} {port}" registered.
        if (line.rfind("sdo ", 0) == 0) {
            sdo_link_port = std::stoi(line.substr(line.rfind(' ') + 1));
            if (take_next_link_port) {
                take_next_link_port = false;
                taken_port.emplace(sdo_link_port);
            }
        }
        if (line == "lspdo") {
            return fmt::format("{{\"channels\":[\"0.0.0.0:{} 127.0.0.1:{}\"]}}\r\n", pdo.port(), pdo_local);
        }
        if (line == "lsbind") return "{\"binds\":[]}\r\n";
        if (line == "lsdev") return "{\"devices\":[]}\r\n";
        return "OK\r\n";
    }

    // The command lines the hub got, without the port list requests of the
    // once-a-second pass.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const auto& t : hub->texts())
            if (t != "lsport") out.push_back(t);
        return out;
    }

    // Two port list passes: the first asks the hub, whose answer reaches the
    // client on the control receive thread; the second shows it.
    void refresh_ports() {
        for (int pass = 0; pass < 2; ++pass) {
            const int before = ports_replies.load();
            top->manager->update_port_list();
            ASSERT_TRUE(panel_test::wait_until([&] { return ports_replies.load() > before; }, 10000));
        }
    }

    // Points the client's datagrams at the two recorders without connecting
    // (for the passes that a test runs itself).
    void open_datagram_link() {
        config->update("comm",
                       {{"sdo_remote_port", ConfigValue(sdo.port())}, {"pdo_remote_port", ConfigValue(pdo.port())}});
        adapter->config_update(config);
        client->start_udp();
    }

    // Sends a read request of an entry no pass asks for and waits until it
    // arrives: every datagram sent before it has arrived too.
    std::vector<Bytes> datagrams_until_marker() {
        top->controller->motor_read_index("hand", 0xFFFF, 0xFF);
        const Bytes marker = read_request(0xFFFF, 0xFF);
        std::vector<Bytes> got;
        std::vector<Bytes>::iterator at;
        EXPECT_TRUE(panel_test::wait_until([&] {
            got = sdo.datagrams();
            at = std::find(got.begin(), got.end(), marker);
            return at != got.end();
        }));
        got.erase(std::find(got.begin(), got.end(), marker), got.end());
        return got;
    }

    void press_connect() {
        refresh_ports();
        ASSERT_TRUE(top->connect_btn->isEnabled());
        top->connect_btn->click();
    }

    // Connected, as the commands that need a hand want, with the passes that
    // the connect starts stopped again: only what a test sends itself goes out.
    void connect_without_passes() {
        press_connect();
        ASSERT_TRUE(top->handler->connected());
        for (QTimer* t :
             {top->manager->motor_status_timer, top->manager->firmware_log_timer, top->manager->system_firmware_timer,
              top->manager->sn_read_timer, top->manager->heart_beat_timer})
            t->stop();
        for (ConnectionRefresh* w : std::initializer_list<ConnectionRefresh*>{
                 top->diagnostic_dialog, top->spinal_comm_ctrl_dialog.get(), top->fingers_panel})
            if (w) w->stop_refresh();
        if (top->calib_panel && top->calib_panel->self_calib_refresh())
            top->calib_panel->self_calib_refresh()->stop_refresh();
        hub->clear();
    }

    // A read reply for the named entry, stored as the SDO receive thread stores it.
    void reply(const std::string& name, const OdValue& value) {
        const auto key = od->index_of(name);
        ASSERT_TRUE(key.has_value()) << name;
        od_adapter->set_value_by_index(key->index, key->subindex, value);
    }

    // Whether a logged line holds `part`.
    bool logged(const std::string& part) const {
        for (const auto& m : log->messages())
            if (m.find(part) != std::string::npos) return true;
        return false;
    }

    static std::string joint(int f, int j) { return fmt::format("F{}J{}", f, j); }
};

}  // namespace top_test
