// The top panel's status sweep as the HMI runs it: the real main window,
// connected by its top panel through a kelohub process to the simulated hand
// (device model on, all 20 joints connected), the sweep's own pass
// (TopPanelManagers::update_motor_status) every 20 ms on the GUI thread.
//
// Per setting it prints: read requests offered and answered per second; the
// datagrams lost before the hub read them (its mailbox socket's drops) and
// before the HMI read the answers; the hub's SDO queue drops (`diag -rts`);
// the age of every swept entry when it is read, sampled every 10 ms as a
// write verification reads it (p50 / p99 / max per entry kind, and the share
// of reads older than the 200 ms an enable's verification waits); how long a
// write's acknowledgement waits behind the sweep's reads; the GUI thread's
// time per pass and its longest stall.
//
// Then per setting: where the sweep's requests end, stage by stage (sent by
// the HMI, lost at the hub's socket, taken by the mailbox, dropped by its
// queue, at the hand, answered by it, sent back by the hub, lost at the HMI's
// socket, read by the HMI); the share of enables and disables pressed in the
// finger frames that their verification confirms at the first press; and
// the CPU of the HMI and of the hub with the sweep alone, per read.
//
// Settings: the hub's timing for the hand's own USB link or for a 4 Mbaud
// line; the PDO cycle off or at 100 Hz; the hand ignoring or honouring the
// NRT frames' reply quota. With --load N every setting runs twice, quiet and
// with N cores kept busy, the simulated hand at a real-time priority in both.
//
// Usage: see kUsage below.
#include <QApplication>
#include <QComboBox>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service_clients.h"
#include "control/device_controller.h"
#include "control/enhanced_base_controller.h"
#include "control/transport_adapter.h"
#include "control/user_callback.h"
#include "driver/object_dictionary.h"
#include "driver/socket_client.h"
#include "driver/user_config.h"
#include "hmi_hub_setup.h"
#include "foundation/global_config.h"
#include "main/window_app.h"
#include "panels/common/slots/slot_guard.h"
#include "panels/top/top_panel.h"
#include "panels/top/top_panel_managers.h"
#include "machine_load.h"
#include "panels/finger/finger_panel.h"
#include "panels/finger/finger_panel_managers.h"
#include "simhand/od_file.h"
#include "simhand/sim_hand.h"
#include "bench_options.h"
#include "sweep_entries.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_since(Clock::time_point t, Clock::time_point now) {
    return std::chrono::duration<double, std::milli>(now - t).count();
}

struct Stats {
    double p50 = 0, p99 = 0, max = 0;
    std::size_t n = 0;
};

Stats stats_of(std::vector<double> v) {
    Stats s;
    s.n = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.p50 = v[v.size() / 2];
    s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    s.max = v.back();
    return s;
}

// The swept entries: 49 kinds per joint, then the main board's.
struct Kind {
    std::string name;
    std::vector<std::uint32_t> keys;  // index << 8 | subindex, one per joint (or one)
};

std::vector<Kind> swept_kinds(const ObjectDictionary& od) {
    const bench::Sweep_Entries& entries = bench::sweep_entries();
    std::vector<Kind> kinds;
    const auto name_of = [&](std::uint32_t key) {
        const auto e = od.get_object(static_cast<std::uint16_t>(key >> 8), static_cast<std::uint8_t>(key & 0xFF));
        return e ? e->name : std::string("?");
    };
    for (const auto& keys : entries.joints) {
        // "F1J1 FSM State" -> "FSM State"
        const std::string name = name_of(keys.front());
        kinds.push_back(Kind{name == "?" ? name : name.substr(5), keys});
    }
    for (const std::uint32_t key : entries.board) kinds.push_back(Kind{"board " + name_of(key), {key}});
    return kinds;
}

struct Setting {
    bool usb_link;
    bool pdo;
    bool quota;
};

// How a setting runs: the hand at a real-time priority or not, and how many
// cores are kept busy meanwhile (0: the quiet half).
struct Machine {
    bool realtime_hand = false;
    int busy_cores = 0;
};

// Where the requests of the measured stretch ended, counted at each stage.
struct Stages {
    std::uint64_t hmi_sent = 0;         // reads and writes the HMI sent
    std::uint64_t hub_socket_lost = 0;  // dropped by the mailbox's socket
    std::uint64_t hub_accepted = 0;     // taken by the mailbox towards the hand
    std::uint64_t hub_tx_dropped = 0;   // dropped by the hub's transmit queue
    std::uint64_t at_hand = 0;          // requests the hand received
    std::uint64_t hand_answered = 0;    // answered by it (not cut, not over the quota)
    std::uint64_t hub_rx_dropped = 0;   // dropped by the hub's receive queue
    std::uint64_t hub_sent = 0;         // answers the mailbox sent to the HMI's link
    std::uint64_t hmi_socket_lost = 0;  // dropped by the HMI's SDO socket
    std::uint64_t hmi_read = 0;         // answers the HMI's SDO receive thread read
};

struct Result {
    Setting setting{};
    Machine machine{};
    bool hand_realtime = false;  // granted
    Stages stages;
    std::size_t presses = 0, confirmed = 0, press_failed = 0;
    double idle_seconds = 0, idle_reads_per_s = 0, hmi_cpu = 0, gui_cpu = 0, hub_cpu = 0;  // shares of one core
    std::uint64_t hmi_switches = 0, hub_switches = 0;  // context switches over the same stretch
    double offered_per_s = 0, answered_per_s = 0, errors_per_s = 0;
    std::uint64_t hub_socket_drops = 0, hmi_socket_drops = 0, hub_tx_dropped = 0, hub_rx_dropped = 0;
    std::uint64_t hub_received = 0, sent = 0;
    std::uint64_t at_hand = 0, cut = 0, over_quota = 0, nrt_frames = 0;
    Stats age_all;
    double share_over_200 = 0;
    std::string worst_kind;
    Stats worst{};
    std::vector<std::pair<std::string, Stats>> kinds;
    Stats write_wait;
    std::size_t writes = 0, writes_lost = 0;
    Stats pass_ms;
    double longest_stall_ms = 0;
    bool connected = false;
};

// Records when each entry's read answer last arrived, and the write
// acknowledgements, on the client's SDO receive thread.
class AnswerClock {
public:
    void note(const SocketClient::Bytes& d) {
        if (d.size() < 4) return;
        std::lock_guard lock(mutex_);
        ++received_;
        if (!timing_ && d[0] != 0x61) return;
        const auto now = Clock::now();
        const std::uint32_t key = static_cast<std::uint32_t>(d[1] << 16 | d[2] << 8 | d[3]);
        if (d[0] == 0x61) {
            const auto it = writes_.find(key);
            if (it != writes_.end()) {
                waits_.push_back(ms_since(it->second, now));
                writes_.erase(it);
            }
            return;
        }
        if (d[0] == 0x63 || d[0] == 0x73) {
            ++errors_;
            return;
        }
        ++answers_;
        last_[key] = now;
    }
    std::optional<Clock::time_point> last(std::uint32_t key) const {
        std::lock_guard lock(mutex_);
        const auto it = last_.find(key);
        if (it == last_.end()) return std::nullopt;
        return it->second;
    }
    // Off: the read answers are only counted, not timed (while the sweep's
    // CPU alone is measured); acknowledgements are still timed.
    void set_timing(bool on) {
        std::lock_guard lock(mutex_);
        timing_ = on;
    }
    std::uint64_t received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    void reset_counts() {
        std::lock_guard lock(mutex_);
        received_ = 0;
        answers_ = 0;
        errors_ = 0;
        waits_.clear();
        writes_.clear();
        lost_ = 0;
    }
    std::uint64_t answers() const {
        std::lock_guard lock(mutex_);
        return answers_;
    }
    std::uint64_t errors() const {
        std::lock_guard lock(mutex_);
        return errors_;
    }
    // A write of `key` goes out now; one of the same key still unacknowledged
    // (a second later) counts as lost.
    void start_write(std::uint32_t key, Clock::time_point at) {
        std::lock_guard lock(mutex_);
        if (writes_.count(key)) ++lost_;
        writes_[key] = at;
    }
    // Writes still unacknowledged 2 s after they went out count as lost.
    std::size_t lost(Clock::time_point now) const {
        std::lock_guard lock(mutex_);
        std::size_t n = lost_;
        for (const auto& [key, at] : writes_)
            if (ms_since(at, now) > 2000) ++n;
        return n;
    }
    std::vector<double> waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, Clock::time_point> last_;
    std::uint64_t received_ = 0, answers_ = 0, errors_ = 0;
    bool timing_ = true;
    std::map<std::uint32_t, Clock::time_point> writes_;
    std::size_t lost_ = 0;
    std::vector<double> waits_;
};

// CPU time of a process (utime + stime) in seconds; of one of this
// process's threads with `tid`.
double cpu_seconds(pid_t pid, pid_t tid = 0) {
    std::ifstream f(tid != 0 ? "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat"
                             : "/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(f, s);
    const auto close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The threads of a process.
std::set<pid_t> tasks_of(pid_t pid) {
    std::set<pid_t> tasks;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        tasks.insert(static_cast<pid_t>(std::atoll(e.path().filename().c_str())));
    return tasks;
}

// Context switches (voluntary and involuntary) of a process's threads so far,
// leaving out the threads in `skip`. Each is a wake-up or a preemption, whose
// cost on a virtual machine is a good part of a thread's CPU.
std::uint64_t context_switches(pid_t pid, const std::set<pid_t>& skip = {}) {
    std::uint64_t n = 0;
    for (const pid_t tid : tasks_of(pid)) {
        if (skip.count(tid)) continue;
        std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
        std::string line;
        while (std::getline(f, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                n += std::stoull(line.substr(line.find(':') + 1));
        }
    }
    return n;
}

// The mailbox's counts for one link id (`diag <device> -sdo <id>`): answers
// sent to the link, datagrams taken from it.
std::pair<std::uint64_t, std::uint64_t> link_counts(svc_test::Ctrl_Client& ctrl, int id) {
    const std::string r = ctrl.command("diag hand -sdo " + std::to_string(id));
    std::smatch m;
    std::uint64_t rx = 0, tx = 0;
    if (std::regex_search(r, m, std::regex("total rx sdo: \\[(\\d+)\\]"))) rx = std::stoull(m[1]);
    if (std::regex_search(r, m, std::regex("total tx sdo: \\[(\\d+)\\]"))) tx = std::stoull(m[1]);
    return {rx, tx};
}

// The hub's queue drops (`diag <device> -rts`): transmit, receive.
std::pair<std::uint64_t, std::uint64_t> queue_drops(svc_test::Ctrl_Client& ctrl) {
    const std::string diag = ctrl.command("diag hand -rts");
    std::smatch m;
    std::uint64_t tx = 0, rx = 0;
    if (std::regex_search(diag, m, std::regex("--tx spb dropped: (\\d+)"))) tx = std::stoull(m[1]);
    if (std::regex_search(diag, m, std::regex("--rx spb dropped: (\\d+)"))) rx = std::stoull(m[1]);
    return {tx, rx};
}

// Runs the GUI thread's events until `done` holds (false after `timeout`),
// sleeping while none is due, as the HMI's own event loop does: a loop that
// only polled for events would keep the GUI thread busy and make its CPU
// figure that of the loop. A single timer at the time-out ends the last
// wait; no ticking timer of the benchmark's own wakes the thread meanwhile
// (its wake-ups would count as the HMI's CPU).
bool spin(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    while (!done()) {
        const auto now = Clock::now();
        if (now >= until) return false;
        if (!deadline.isActive()) deadline.start(std::chrono::ceil<std::chrono::milliseconds>(until - now) + 1ms);
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// What every setting of one run shares.
struct Run_Options {
    double seconds = 5;      // measured stretch per setting
    double cpu_seconds = 3;  // the stretch with the sweep alone
    std::string hub = std::string(KELO_HUB_DIR) + "/kelohub";
};

Result run(const Setting& setting, const Machine& machine, const Run_Options& options) {
    const double seconds = options.seconds;
    Result r;
    r.setting = setting;
    r.machine = machine;
    simhand::Config hc;
    hc.tpdo_id = 0;
    hc.model = simhand::Model_Options{};
    hc.honour_reply_quota = setting.quota;
    if (machine.realtime_hand) hc.realtime_priority = bench::HAND_REALTIME_PRIORITY;
    simhand::Sim_Hand hand(hc);
    hand.install(simhand::load_device_description(std::string(KELO_SOURCE_DIR) + "/config/kelo_hand.xml"));
    const std::set<pid_t> before_hand = tasks_of(::getpid());
    hand.start();
    std::set<pid_t> hand_threads;  // the simulated hand's, left out of the HMI's figures
    for (const pid_t tid : tasks_of(::getpid()))
        if (!before_hand.count(tid)) hand_threads.insert(tid);
    r.hand_realtime = hand.realtime_granted();
    hmi_test::HubOptions hub_options;
    hub_options.baudrate = 4000000;
    if (setting.usb_link) hub_options.usb_link_ports = {hand.slave_path()};
    hub_options.extra_ports = {hand.slave_path()};
    hmi_test::HubProcess hub(options.hub, hub_options);

    hmi_test::TempDir dir;
    hmi_test::SettingsValues values;
    values.ctrl_port = hub.ctrl_port();
    values.sdo_remote_port = 1;
    values.pdo_remote_port = 1;
    values.sdo_local_port = hmi_test::free_udp_port();
    do {
        values.pdo_local_port = hmi_test::free_udp_port();
    } while (values.pdo_local_port == values.sdo_local_port);
    values.device_name = "hand";
    const auto file = dir.path() / "user_params.yaml";
    hmi_test::write_file(file, hmi_test::settings_yaml(values));
    auto log = global_config().logger();
    auto config = std::make_shared<UserConfig>(log, file.string());
    config->load_from_file();
    config->update("user", {{"first_qt", ConfigValue(false)}, {"debug_mode", ConfigValue(true)}});
    auto client = std::make_shared<SocketClient>(config, log);
    auto adapter = std::make_shared<TransportAdapter>(client);
    UserCallback callbacks(config);
    callbacks.register_handlers(*adapter);
    AnswerClock answers;
    adapter->register_datagram_callback("sdo_decode", [&](SocketClient& c, const SocketClient::Bytes& d) {
        callbacks.on_sdo_decode(c, d);
        answers.note(d);
    });
    adapter->start_tcp();
    DeviceController dev(adapter);
    adapter->config_update(config);
    dev.reset_devices();
    dev.reset_binds();
    dev.reset_ports();
    adapter->config_update(config);

    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(KELO_SOURCE_DIR);
    auto window = std::make_unique<WindowApp>(client, config);
    std::filesystem::current_path(cwd);
    window->show();
    TopPanel* top = window->top_panel;
    TopPanelManagers* manager = top->manager;
    const QString port = QString::fromStdString(hand.slave_path());
    if (!spin([&] { return top->port_combo->findText(port) >= 0; }, 10s)) {
        std::fprintf(stderr, "the hub did not list the hand's port\n");
        return r;
    }
    top->port_combo->setCurrentIndex(top->port_combo->findText(port));
    top->toggle_connection();
    r.connected = true;
    if (setting.pdo) {
        top->on_pdo_enable();  // opens the channel
        top->on_pdo_enable();  // "pdo hand -e": the cycle at its default 100 Hz
    }
    // The sweep's pass, driven here at its own 20 ms so that each pass is timed.
    manager->motor_status_timer->stop();
    std::vector<double> pass_ms;
    std::uint64_t offered = 0;
    bool measuring = false;
    QTimer sweep;
    sweep.setInterval(20);
    QObject::connect(&sweep, &QTimer::timeout, [&] {
        const int n = manager->sweep_request_count();
        const auto t0 = Clock::now();
        run_guarded([&] { manager->update_motor_status(); });
        if (!measuring) return;
        pass_ms.push_back(ms_since(t0, Clock::now()));
        offered += static_cast<std::uint64_t>(n);
    });
    // The GUI thread's stalls: a 1 ms timer's longest gap.
    Clock::time_point last_tick = Clock::now();
    double longest = 0;
    QTimer stall;
    stall.setInterval(1);
    QObject::connect(&stall, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        if (measuring) longest = std::max(longest, ms_since(last_tick, now));
        last_tick = now;
    });
    // Entry ages, read every 10 ms as a verification reads the cache.
    const auto kinds = swept_kinds(*window->od);
    std::vector<std::vector<double>> ages(kinds.size());
    Clock::time_point measure_start;
    QTimer sampler;
    sampler.setInterval(10);
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        if (!measuring) return;
        const auto now = Clock::now();
        for (std::size_t k = 0; k < kinds.size(); ++k) {
            for (const auto key : kinds[k].keys) {
                const auto at = answers.last(key);
                ages[k].push_back(ms_since(at && *at > measure_start - 5s ? *at : measure_start, now));
            }
        }
    });
    // A write every 100 ms, each to the next of twenty entries (the joints'
    // Derating L1 Temperature, base + 0x05 sub 22, written with its default
    // 80), so that each acknowledgement names its own write.
    std::vector<std::uint16_t> write_indexes;
    for (int f = 0; f < 5; ++f)
        for (int j = 0; j < 4; ++j) write_indexes.push_back(static_cast<std::uint16_t>(0x2005 + f * 0x800 + j * 0x100));
    std::size_t next_write = 0;
    QTimer writer;
    writer.setInterval(100);
    QObject::connect(&writer, &QTimer::timeout, [&] {
        if (!measuring) return;
        const std::uint16_t index = write_indexes[next_write++ % write_indexes.size()];
        answers.start_write(static_cast<std::uint32_t>(index) << 8 | 22u, Clock::now());
        ++r.writes;
        run_guarded([&] { top->controller->motor_write_index("hand", index, 22, CommandValue(std::int64_t{80})); });
    });
    // Presses in the finger frames: every 150 ms the enable button of the next
    // joint (it reads "enable" or, for a joint that runs, "disable"), as a
    // user presses it once; each verification's end is counted.
    FingerPanel* fingers = window->fingers_panel;
    UniversalCallbackManager& verification = *fingers->manager()->callback_manager;
    verification.set_outcome_observer([&](const UniversalCallbackManager::OperationId&,
                                          const UniversalCallbackManager::OperationRecord& op, bool confirmed) {
        if (op.type != "enable" && op.type != "disable") return;
        ++(confirmed ? r.confirmed : r.press_failed);
    });
    int next_press = 0;
    QTimer presser;
    presser.setInterval(150);
    QObject::connect(&presser, &QTimer::timeout, [&] {
        if (!measuring) return;
        const int k = next_press++ % 20;
        const std::string key = FingerPanel::joint_key(k / 4 + 1, k % 4 + 1);
        auto* button = fingers->control<QAbstractButton>(FingerPanel::control_key(key, "enable"));
        if (!button) return;
        const std::size_t running = verification.running_count();
        run_guarded([&] { button->click(); });
        if (verification.running_count() > running || verification.operation(key + "_enable") ||
            verification.operation(key + "_disable"))
            ++r.presses;
    });
    sweep.start();
    stall.start();
    sampler.start();
    writer.start();
    presser.start();

    // One second to fill the queues, then the measurement.
    spin([] { return false; }, 1000ms);
    svc_test::Ctrl_Client ctrl(static_cast<std::uint16_t>(hub.ctrl_port()));
    const auto hand0 = hand.counters();
    const auto hub_drops0 = bench::udp_drops(hub.sdo_start());
    const auto hmi_drops0 = bench::udp_drops(client->sdo_local_port());
    const auto link0 = link_counts(ctrl, 0);
    const auto queue0 = queue_drops(ctrl);
    answers.reset_counts();
    measure_start = Clock::now();
    last_tick = measure_start;
    measuring = true;
    spin([] { return false; }, std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
    measuring = false;
    const double elapsed = std::chrono::duration<double>(Clock::now() - measure_start).count();
    const std::uint64_t offered_reads = offered;
    const std::uint64_t received = answers.received();
    const auto link1 = link_counts(ctrl, 0);
    const auto queue1 = queue_drops(ctrl);
    const auto hub_drops1 = bench::udp_drops(hub.sdo_start());
    const auto hmi_drops1 = bench::udp_drops(client->sdo_local_port());
    stall.stop();
    sampler.stop();
    writer.stop();
    presser.stop();

    const auto hand1 = hand.counters();
    r.offered_per_s = static_cast<double>(offered) / elapsed;
    r.answered_per_s = static_cast<double>(answers.answers()) / elapsed;
    r.errors_per_s = static_cast<double>(answers.errors()) / elapsed;
    r.hub_socket_drops = hub_drops1 - hub_drops0;
    r.hmi_socket_drops = hmi_drops1 - hmi_drops0;
    r.at_hand = hand1.sdo_requests - hand0.sdo_requests;
    r.cut = hand1.sdo_unanswered - hand0.sdo_unanswered;
    r.over_quota = hand1.sdo_over_quota - hand0.sdo_over_quota;
    r.nrt_frames = hand1.nrt_frames - hand0.nrt_frames;
    r.pass_ms = stats_of(pass_ms);
    r.longest_stall_ms = longest;
    Stages& st = r.stages;
    st.hmi_sent = offered_reads + r.writes;
    st.hub_socket_lost = r.hub_socket_drops;
    st.hub_accepted = link1.second - link0.second;
    st.hub_tx_dropped = queue1.first - queue0.first;
    st.at_hand = r.at_hand;
    st.hand_answered = r.at_hand - r.cut - r.over_quota;
    st.hub_rx_dropped = queue1.second - queue0.second;
    st.hub_sent = link1.first - link0.first;
    st.hmi_socket_lost = r.hmi_socket_drops;
    st.hmi_read = received;
    // The sweep alone (the bench's own readings of the cache, its writes and
    // presses stopped, answers only counted): the CPU of the HMI, leaving out
    // the simulated hand's thread that runs in this process, and of the hub.
    spin([&] { return verification.running_count() == 0; }, 2000ms);  // the presses' last checks
    verification.set_outcome_observer({});
    answers.set_timing(false);
    const std::uint64_t offered_before_idle = offered;
    measuring = true;
    const auto idle0 = Clock::now();
    const double hmi0 = cpu_seconds(::getpid()) - std::chrono::duration<double>(hand.thread_cpu_time()).count();
    const double hub0 = cpu_seconds(hub.pid());
    const double gui0 = cpu_seconds(::getpid(), ::getpid());
    const std::uint64_t hmi_switches0 = context_switches(::getpid(), hand_threads);
    const std::uint64_t hub_switches0 = context_switches(hub.pid());
    spin([] { return false; }, std::chrono::milliseconds(static_cast<int>(options.cpu_seconds * 1000)));
    const double gui1 = cpu_seconds(::getpid(), ::getpid());
    r.hmi_switches = context_switches(::getpid(), hand_threads) - hmi_switches0;
    r.hub_switches = context_switches(hub.pid()) - hub_switches0;
    const double hmi1 = cpu_seconds(::getpid()) - std::chrono::duration<double>(hand.thread_cpu_time()).count();
    const double hub1 = cpu_seconds(hub.pid());
    measuring = false;
    r.idle_seconds = std::chrono::duration<double>(Clock::now() - idle0).count();
    r.idle_reads_per_s = static_cast<double>(offered - offered_before_idle) / r.idle_seconds;
    r.hmi_cpu = (hmi1 - hmi0) / r.idle_seconds;
    r.gui_cpu = (gui1 - gui0) / r.idle_seconds;
    r.hub_cpu = (hub1 - hub0) / r.idle_seconds;
    sweep.stop();
    answers.set_timing(true);
    spin([] { return false; }, 1000ms);  // the last acknowledgements
    r.write_wait = stats_of(answers.waits());
    r.writes_lost = answers.lost(Clock::now());
    std::vector<double> all;
    std::size_t over = 0;
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        const auto s = stats_of(ages[k]);
        r.kinds.emplace_back(kinds[k].name, s);
        if (s.p99 > r.worst.p99) {
            r.worst = s;
            r.worst_kind = kinds[k].name;
        }
        for (double a : ages[k]) {
            if (a > 200) ++over;
            all.push_back(a);
        }
    }
    r.share_over_200 = all.empty() ? 0 : 100.0 * static_cast<double>(over) / static_cast<double>(all.size());
    r.age_all = stats_of(std::move(all));

    r.hub_tx_dropped = st.hub_tx_dropped;
    r.hub_rx_dropped = st.hub_rx_dropped;

    top->toggle_connection();
    window->close();
    window.reset();
    client->stop();
    hub.stop();
    hand.stop();
    return r;
}

const char* timing_name(bool usb) { return usb ? "hand's USB link" : "4 Mbaud line"; }

std::string machine_name(const Machine& m) {
    std::string name = m.busy_cores > 0 ? std::to_string(m.busy_cores) + " cores busy" : "quiet";
    if (m.realtime_hand) name += ", hand real-time";
    return name;
}

}  // namespace

const char* const kUsage =
    "usage: bench_top_sweep [SECONDS] [--kinds] [--only N] [--load N] [--cpu-seconds N] [--hub PATH]\n"
    "Runs the real main window against a kelohub process and the simulated hand with the top panel's\n"
    "status sweep, in eight settings (USB-link or 4 Mbaud timing, PDO off or at 100 Hz, reply quota\n"
    "ignored or honoured), and prints a table row per setting.\n"
    "  SECONDS      run time per setting, after 1 s of warm-up (default 5)\n"
    "  --kinds      also the age table per entry kind of every setting\n"
    "  --only N     the N-th setting of the table alone (0-7)\n"
    "  --load N     every setting twice, quiet and with N cores kept busy, the simulated hand at a\n"
    "               real-time priority in both\n"
    "  --cpu-seconds N  length of the stretch with the sweep alone that the CPU is measured over\n"
    "               (default 3)\n"
    "  --hub PATH   the kelohub program to run (default the build's own), e.g. an earlier build\n"
    "  --help, -h   this text\n";

int main(int argc, char** argv) {
    if (bench::help_requested(argc, argv, kUsage)) return 0;
    Run_Options options;
    bool per_kind = false;
    int only = -1;  // --only N: the N-th setting alone (0-7, in the table's order)
    int busy_cores = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--kinds") {
            per_kind = true;
        } else if (a == "--only" && i + 1 < argc) {
            only = std::atoi(argv[++i]);
        } else if (a == "--load" && i + 1 < argc) {
            busy_cores = std::max(0, std::atoi(argv[++i]));
        } else if (a == "--cpu-seconds" && i + 1 < argc) {
            options.cpu_seconds = std::max(0.5, std::atof(argv[++i]));
        } else if (a == "--hub" && i + 1 < argc) {
            options.hub = argv[++i];
        } else if (!a.empty() && (std::isdigit(static_cast<unsigned char>(a[0])) || a[0] == '.')) {
            options.seconds = std::atof(argv[i]);
        } else {
            std::fprintf(stderr, "%s", kUsage);
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    // The busy processes are forks of this one: made before any thread.
    std::optional<bench::Machine_Load> load;
    if (busy_cores > 0) load.emplace(busy_cores);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    SafeQApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    global_config().language_formatter().set_language("en_US");

    std::vector<Result> results;
    int n = 0;
    for (const bool usb : {true, false})
        for (const bool pdo : {false, true})
            for (const bool quota : {false, true}) {
                if (only >= 0 && n++ != only) continue;
                const Setting setting{usb, pdo, quota};
                results.push_back(run(setting, {load.has_value(), 0}, options));
                if (!load) continue;
                load->start();
                results.push_back(run(setting, {true, load->cores()}, options));
                load->stop();
            }
    if (load && !results.empty() && !results.front().hand_realtime)
        std::printf("\nThe simulated hand was refused its real-time priority: it ran at the normal one.\n");

    std::printf("\nStatus sweep of the top panel, %.1f s per setting (after 1 s of warm-up)\n\n", options.seconds);
    std::printf(
        "| hub timing | PDO | quota | machine | offered/s | answered | age p50 / p99 / max ms | reads > 200 ms | "
        "worst kind (p99 / max ms) | write ack p50 / p99 / max ms (lost) | confirmed at the first press | GUI ms per "
        "pass p50 / max | longest stall ms |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& r : results) {
        if (!r.connected) continue;
        const double answered = r.offered_per_s > 0 ? 100.0 * r.answered_per_s / r.offered_per_s : 0;
        const std::size_t ended = r.confirmed + r.press_failed;
        std::printf(
            "| %s | %s | %s | %s | %.0f | %.1f %% | %.0f / %.0f / %.0f | %.1f %% | %s (%.0f / %.0f) | "
            "%.0f / %.0f / %.0f (%zu of %zu) | %.1f %% (%zu of %zu) | %.1f / %.1f | %.0f |\n",
            timing_name(r.setting.usb_link), r.setting.pdo ? "100 Hz" : "off", r.setting.quota ? "honoured" : "ignored",
            machine_name(r.machine).c_str(), r.offered_per_s, answered, r.age_all.p50, r.age_all.p99, r.age_all.max,
            r.share_over_200, r.worst_kind.c_str(), r.worst.p99, r.worst.max, r.write_wait.p50, r.write_wait.p99,
            r.write_wait.max, r.writes_lost, r.writes, ended ? 100.0 * r.confirmed / ended : 0.0, r.confirmed, ended,
            r.pass_ms.p50, r.pass_ms.max, r.longest_stall_ms);
    }
    std::printf(
        "\nWhere the requests ended, counts over the measured stretch (requests of the sweep and the writes; the "
        "stretch's edges leave up to a pass in flight):\n\n");
    std::printf(
        "| hub timing | PDO | quota | machine | sent by the HMI | lost at the hub's socket | taken by the mailbox | "
        "dropped by its queue | at the hand | answered by the hand | dropped by the hub's receive queue | sent "
        "by the hub | lost at the HMI's socket | read by the HMI | NRT frames/s |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& r : results) {
        if (!r.connected) continue;
        const Stages& st = r.stages;
        std::printf(
            "| %s | %s | %s | %s | %llu | %llu | %llu | %llu | %llu | %llu | %llu | %llu | %llu | %llu | %.0f |\n",
            timing_name(r.setting.usb_link), r.setting.pdo ? "100 Hz" : "off", r.setting.quota ? "honoured" : "ignored",
            machine_name(r.machine).c_str(), static_cast<unsigned long long>(st.hmi_sent),
            static_cast<unsigned long long>(st.hub_socket_lost), static_cast<unsigned long long>(st.hub_accepted),
            static_cast<unsigned long long>(st.hub_tx_dropped), static_cast<unsigned long long>(st.at_hand),
            static_cast<unsigned long long>(st.hand_answered), static_cast<unsigned long long>(st.hub_rx_dropped),
            static_cast<unsigned long long>(st.hub_sent), static_cast<unsigned long long>(st.hmi_socket_lost),
            static_cast<unsigned long long>(st.hmi_read), static_cast<double>(r.nrt_frames) / options.seconds);
    }
    std::printf("\nCPU with the sweep alone (%.0f s; shares of one core, and per read sent):\n\n",
                results.empty() ? 0.0 : results.front().idle_seconds);
    std::printf(
        "| hub timing | PDO | quota | machine | reads/s | HMI | HMI per read | of it the GUI thread | hub | hub per "
        "read | context switches per 1000 reads: HMI / hub |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& r : results) {
        if (!r.connected) continue;
        const double per = r.idle_reads_per_s > 0 ? 1e6 / r.idle_reads_per_s : 0;
        const double reads = r.idle_reads_per_s * r.idle_seconds;
        const auto per_1000 = [&](std::uint64_t count) {
            return reads > 0 ? 1000.0 * static_cast<double>(count) / reads : 0;
        };
        std::printf(
            "| %s | %s | %s | %s | %.0f | %.1f %% | %.1f us | %.1f %% (%.1f us) | %.1f %% | %.1f us | %.0f / %.0f |\n",
            timing_name(r.setting.usb_link), r.setting.pdo ? "100 Hz" : "off", r.setting.quota ? "honoured" : "ignored",
            machine_name(r.machine).c_str(), r.idle_reads_per_s, 100.0 * r.hmi_cpu, r.hmi_cpu * per, 100.0 * r.gui_cpu,
            r.gui_cpu * per, 100.0 * r.hub_cpu, r.hub_cpu * per, per_1000(r.hmi_switches), per_1000(r.hub_switches));
    }
    for (const auto& r : results) {
        if (!r.connected || (!per_kind && !(r.setting.usb_link && !r.setting.pdo && r.setting.quota))) continue;
        std::printf("\nEntry ages (ms) when read, %s, PDO %s, quota %s:\n", timing_name(r.setting.usb_link),
                    r.setting.pdo ? "100 Hz" : "off", r.setting.quota ? "honoured" : "ignored");
        for (const auto& [name, s] : r.kinds)
            std::printf("  %-34s %6.0f %6.0f %6.0f\n", name.c_str(), s.p50, s.p99, s.max);
    }
    return 0;
}
