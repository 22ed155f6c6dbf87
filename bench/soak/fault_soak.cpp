// The serial link's fault soak, run by hand: a fake hand on a pseudo-terminal
// (the simulated hand with the soak's answer filter, at a real-time priority)
// answers reads from its own value table and faults about 1 % of its
// answers; a real kelohub process is bound to it; clients on UDP links of
// the device's mailbox keep several reads outstanding, and a PDO channel
// takes the TPDO datagrams while the cycle runs. Every delivered value is
// checked against the table, every read and every TPDO answer is accounted
// for, and the hub's counters are set beside what was injected; for every
// wrong, lost or late item the report names the fault behind it. Usage:
// kUsage below and bench/README.md.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "answer_faults.h"
#include "bench_options.h"
#include "hub_counters.h"
#include "machine_load.h"
#include "read_ledger.h"
#include "service_clients.h"
#include "soak_report.h"
#include "soak_table.h"
#include "tpdo_ledger.h"

namespace {

using namespace std::chrono;
using soak::Clock;

const char* const kUsage =
    "usage: fault_soak [--seconds N] [--link usb|crc] [--pdo HZ] [--rate R] [--faults LIST] [--bursts R]\n"
    "                  [--seed N] [--clients N] [--window N] [--late-ms N] [--give-up-ms N] [--delay-us N]\n"
    "                  [--hand-baud N] [--hub-baud N] [--stall-every-ms N] [--stall-ms N] [--hub PATH]\n"
    "                  [--examples N]\n"
    "A fault soak of the hub's serial link: a real kelohub bound to a fake hand on a pseudo-terminal that\n"
    "faults a share of its answers; clients read over UDP mailboxes, a PDO channel takes the TPDO datagrams;\n"
    "every value is checked, every read and TPDO answer accounted for, the hub's counters set beside\n"
    "what was injected, and each wrong, lost or late item traced to its fault.\n"
    "  --seconds N      length of the run (default 300)\n"
    "  --link usb|crc   the hand's own USB link, frames without CRC (default), or a line with CRC\n"
    "  --pdo HZ         PDO cycle: 0 off (default), or 1..500 Hz\n"
    "  --rate R         share of the answers faulted (default 0.01)\n"
    "  --faults LIST    comma-separated: drop,noise,false-start,flip,truncate,duplicate,delay,withhold\n"
    "                   (default all), and header-start (a false start of the hand's right after the header)\n"
    "  --bursts R       share of the answers with a noise burst on the line before them (default 0.002)\n"
    "  --seed N         of the faults, the table and the reads (default 1)\n"
    "  --clients N      UDP links reading (default 4), --window N reads outstanding on each (default 8)\n"
    "  --late-ms N      an answer later than this is late (default 100)\n"
    "  --give-up-ms N   a read unanswered this long leaves its client's window (default 1000)\n"
    "  --delay-us N     of a delayed answer (default 2000 on the USB link, 10000 with CRC: past the bound)\n"
    "  --hand-baud N    the hand paces its answers at N baud (default 0 on the USB link, 4000000 with CRC)\n"
    "  --hub-baud N     [device] baudrate of the hub (default 4000000)\n"
    "  --stall-every-ms N  the hand stops reading (its side of the line stops the hub's output) about every\n"
    "                   N ms, at random (default 0: never), --stall-ms N for N ms each time (default 3)\n"
    "  --hub PATH       the kelohub program (default the build's own)\n"
    "  --examples N     examples printed per cause (default 3)\n";

struct Options {
    int seconds = 300;
    bool usb = true;
    unsigned pdo = 0;
    soak::Fault_Options faults;
    std::uint64_t seed = 1;
    unsigned clients = 4, window = 8;
    milliseconds late{100}, give_up{1000};
    long delay_us = -1, hand_baud = -1;
    unsigned hub_baud = 4'000'000;
    int stall_every_ms = 0, stall_ms = 3;
    std::string hub = std::string(KELO_HUB_DIR) + "/kelohub";
    std::size_t examples = 3;
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return false;
        const std::string v = argv[++i];
        if (a == "--seconds")
            o.seconds = std::max(1, std::atoi(v.c_str()));
        else if (a == "--link" && (v == "usb" || v == "crc"))
            o.usb = v == "usb";
        else if (a == "--pdo")
            o.pdo = static_cast<unsigned>(std::atoi(v.c_str()));
        else if (a == "--rate")
            o.faults.rate = std::atof(v.c_str());
        else if (a == "--faults") {
            o.faults.kinds = soak::parse_faults(v);
            if (o.faults.kinds.empty()) return false;
        } else if (a == "--bursts")
            o.faults.burst_rate = std::atof(v.c_str());
        else if (a == "--seed")
            o.seed = std::strtoull(v.c_str(), nullptr, 10);
        else if (a == "--clients")
            o.clients = std::max(1, std::min(16, std::atoi(v.c_str())));
        else if (a == "--window")
            o.window = std::max(1, std::atoi(v.c_str()));
        else if (a == "--late-ms")
            o.late = milliseconds(std::atoi(v.c_str()));
        else if (a == "--give-up-ms")
            o.give_up = milliseconds(std::atoi(v.c_str()));
        else if (a == "--delay-us")
            o.delay_us = std::atol(v.c_str());
        else if (a == "--hand-baud")
            o.hand_baud = std::atol(v.c_str());
        else if (a == "--hub-baud")
            o.hub_baud = static_cast<unsigned>(std::atol(v.c_str()));
        else if (a == "--stall-every-ms")
            o.stall_every_ms = std::max(0, std::atoi(v.c_str()));
        else if (a == "--stall-ms")
            o.stall_ms = std::max(1, std::atoi(v.c_str()));
        else if (a == "--hub")
            o.hub = v;
        else if (a == "--examples")
            o.examples = static_cast<std::size_t>(std::atoi(v.c_str()));
        else
            return false;
    }
    if (o.pdo > 500) return false;
    o.faults.seed = o.seed;
    o.faults.crc = !o.usb;
    o.faults.delay = microseconds(o.delay_us >= 0 ? o.delay_us : o.usb ? 2000 : 10000);
    if (o.hand_baud < 0) o.hand_baud = o.usb ? 0 : 4'000'000;
    return true;
}

// The system stamps each datagram as it arrives, so that a client thread the
// machine holds up does not make an answer look late; its receive buffer is
// large, and it counts what it still had to drop, so that no datagram the hub
// sent goes missing unseen in the soak's own socket.
void set_up_receive(int fd) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    const int bytes = 8 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// Datagrams waiting on a socket, each handed on with its arrival time; `dropped`
// follows the system's count of those it dropped on the socket.
template <typename F>
void receive_all(int fd, std::atomic<std::uint32_t>& dropped, F&& on) {
    std::uint8_t buf[2048];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(std::uint32_t))];
    for (;;) {
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0) return;
        Clock::time_point at = Clock::now();
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET) continue;
            if (c->cmsg_type == SO_RXQ_OVFL) {
                std::uint32_t count = 0;
                std::memcpy(&count, CMSG_DATA(c), sizeof count);
                dropped.store(count);
                continue;
            }
            if (c->cmsg_type != SCM_TIMESTAMPNS) continue;
            timespec ts{};
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            const auto stamped = system_clock::time_point(
                duration_cast<system_clock::duration>(seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec)));
            const auto waited = system_clock::now() - stamped;
            if (waited > system_clock::duration::zero()) at -= duration_cast<Clock::duration>(waited);
        }
        on(buf, static_cast<std::size_t>(n), at);
    }
}

// One reading client: a link of the mailbox with its account.
struct Client {
    svc_test::Udp_Peer peer;
    std::unique_ptr<soak::Read_Ledger> ledger;
    std::atomic<std::uint64_t> sent{0}, answered{0};
    std::atomic<std::uint32_t> dropped{0};  // by the system, on the client's socket
    std::thread thread;

    void run(std::uint16_t mailbox, unsigned window, milliseconds give_up, const std::atomic<bool>& sending,
             Clock::time_point& drain_until) {
        while (sending.load()) {
            const auto now = Clock::now();
            ledger->give_up(now - give_up);
            while (ledger->outstanding() < window) {
                peer.send(mailbox, ledger->next_read(Clock::now()));
                ++sent;
            }
            take(1);
        }
        // Every read still awaited may yet be answered: until the drain ends.
        while (ledger->awaited() != 0 && Clock::now() < drain_until) take(5);
    }
    void take(int timeout_ms) {
        pollfd p{peer.fd(), POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return;
        receive_all(peer.fd(), dropped, [&](const std::uint8_t* d, std::size_t n, Clock::time_point at) {
            ledger->on_datagram(d, n, at);
            ++answered;
        });
    }
};

// A hand that reads its line slowly: its side of the pseudo-terminal stops
// the hub's output (tcflow TCOOFF on the hub's end) now and then for a few
// ms, so that a write of the hub's does not finish at once and a PDO step
// can cut it. The end is opened before the hub opens it for itself.
struct Output_Stalls {
    int fd = -1;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> count{0};
    std::thread thread;

    bool open(const std::string& path) {
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        return fd >= 0;
    }
    void start(int every_ms, int stall_ms, std::uint64_t seed) {
        thread = std::thread([this, every_ms, stall_ms, seed] {
            std::mt19937_64 rng(seed);
            std::exponential_distribution<double> gap(1.0 / every_ms);
            while (!stop.load()) {
                std::this_thread::sleep_for(microseconds(static_cast<long>(1000 * gap(rng))));
                if (stop.load()) break;
                ::tcflow(fd, TCOOFF);
                std::this_thread::sleep_for(milliseconds(stall_ms));
                ::tcflow(fd, TCOON);
                ++count;
            }
        });
    }
    ~Output_Stalls() {
        stop = true;
        if (thread.joinable()) thread.join();
        if (fd >= 0) {
            ::tcflow(fd, TCOON);
            ::close(fd);
        }
    }
};

std::uint64_t total(const std::string& text, const char* label) {
    std::uint64_t sum = 0;
    const std::regex re(std::string(label) + R"(: \[(\d+)\])");
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) sum += std::stoull((*it)[1]);
    return sum;
}

}  // namespace

int main(int argc, char** argv) {
    if (bench::help_requested(argc, argv, kUsage)) return 0;
    Options o;
    if (!parse(argc, argv, o)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf(
        "fault soak: %s link, PDO %s, %d s, %.2f %% of the answers faulted (%zu kinds), noise bursts before %.2f %%, "
        "seed %" PRIu64 ", %u clients x %u reads outstanding, hand paced at %ld baud, delay %lld us\n",
        o.usb ? "USB (no CRC)" : "CRC", o.pdo ? (std::to_string(o.pdo) + " Hz").c_str() : "off", o.seconds,
        100.0 * o.faults.rate, o.faults.kinds.size(), 100.0 * o.faults.burst_rate, o.seed, o.clients, o.window,
        o.hand_baud, static_cast<long long>(o.faults.delay.count()));

    const soak::Value_Table table(4096, o.seed);
    soak::Answer_Faults faults(o.faults);
    simhand::Config hc;
    hc.baud = static_cast<unsigned>(o.hand_baud);
    hc.crc = o.usb ? simhand::Crc_Mode::OFF : simhand::Crc_Mode::ON;
    hc.max_records = 16;
    hc.realtime_priority = bench::HAND_REALTIME_PRIORITY;
    hc.answer_filter = faults.filter();
    simhand::Sim_Hand hand(hc);
    table.install(hand);
    hand.start();
    std::printf("hand on %s, %s\n", hand.slave_path().c_str(),
                hand.realtime_granted() ? "at a real-time priority" : "refused a real-time priority");

    Output_Stalls stalls;
    if (o.stall_every_ms != 0 && !stalls.open(hand.slave_path())) {
        std::fprintf(stderr, "cannot open %s: %s\n", hand.slave_path().c_str(), std::strerror(errno));
        return 1;
    }

    hub_test::Hub_Options ho;
    ho.baudrate = o.hub_baud;
    if (o.usb) ho.usb_link_ports = {hand.slave_path()};
    hub_test::Hub_Process hub(o.hub, ho);
    svc_test::Ctrl_Client ctrl(hub.ports().ctrl);
    ctrl.command("bind hand " + hand.slave_path());
    ctrl.command("dev hand -o");

    std::vector<std::unique_ptr<Client>> clients;
    for (unsigned i = 0; i < o.clients; ++i) {
        clients.push_back(std::make_unique<Client>());
        set_up_receive(clients.back()->peer.fd());
        ctrl.command("sdo hand -o 127.0.0.1 " + clients.back()->peer.port_text());
    }
    // Each link's id, which the hub writes into byte 4 of its requests.
    const std::string links = ctrl.command("lssdo hand");
    for (unsigned i = 0; i < o.clients; ++i) {
        std::smatch m;
        const std::regex re(R"(\[(\d+)\] 127\.0\.0\.1:)" + clients[i]->peer.port_text());
        if (!std::regex_search(links, m, re)) {
            std::fprintf(stderr, "no link id for client %u in: %s\n", i, links.c_str());
            return 1;
        }
        clients[i]->ledger =
            std::make_unique<soak::Read_Ledger>(table, static_cast<std::uint8_t>(std::stoi(m[1])), o.seed * 1000 + i);
    }

    svc_test::Udp_Peer channel;
    set_up_receive(channel.fd());
    std::atomic<std::uint32_t> channel_dropped{0};
    soak::Tpdo_Ledger tpdo(o.faults.tpdo_id);
    std::atomic<bool> tpdo_stop{false};
    std::thread tpdo_thread;
    if (o.pdo != 0) {
        ctrl.command("pdo hand -o 127.0.0.1 " + channel.port_text());
        channel.send(hub.ports().pdo_start, svc_test::Bytes(86, 0x11));  // the RPDO frames carry a position packet
        ctrl.command("pdo hand -f " + std::to_string(o.pdo));
        ctrl.command("pdo hand -e");
        tpdo_thread = std::thread([&] {
            while (!tpdo_stop.load()) {
                pollfd p{channel.fd(), POLLIN, 0};
                if (::poll(&p, 1, 5) <= 0) continue;
                receive_all(
                    channel.fd(), channel_dropped,
                    [&](const std::uint8_t* d, std::size_t n, Clock::time_point at) { tpdo.on_datagram(d, n, at); });
            }
        });
    }

    soak::Hub_Counters counters(hub.ports().ctrl, "hand");
    counters.start();
    if (o.stall_every_ms != 0) stalls.start(o.stall_every_ms, o.stall_ms, o.seed);
    std::atomic<bool> sending{true};
    Clock::time_point drain_until = Clock::time_point::max();
    for (auto& c : clients)
        c->thread = std::thread(
            [&, client = c.get()] { client->run(hub.ports().sdo_start, o.window, o.give_up, sending, drain_until); });
    const auto t0 = Clock::now();
    for (int s = 1; s <= o.seconds; ++s) {
        std::this_thread::sleep_until(t0 + seconds(s));
        if (s % 30 == 0 || s == o.seconds) {
            std::uint64_t sent = 0, answered = 0;
            for (auto& c : clients) {
                sent += c->sent.load();
                answered += c->answered.load();
            }
            std::printf("  %4d s: %" PRIu64 " reads sent, %" PRIu64 " datagrams back\n", s, sent, answered);
        }
    }
    // The reads still awaited get the give-up span to come, then the line
    // stays quiet long enough for the hub to count what never came.
    drain_until = Clock::now() + o.give_up + milliseconds(500);
    sending = false;
    stalls.stop = true;
    for (auto& c : clients) c->thread.join();
    if (o.pdo != 0) {
        ctrl.command("pdo hand -d");
        std::this_thread::sleep_for(300ms);
        tpdo_stop = true;
        tpdo_thread.join();
    }
    std::this_thread::sleep_for(3s);
    counters.stop();

    soak::Soak_Results results;
    std::string ids;
    for (auto& c : clients) {
        results.clients.push_back(c->ledger.get());
        ids += " " + std::to_string(c->ledger->link());
        results.mailbox.answers_dropped += c->dropped.load();
        results.mailbox.received += c->answered.load();
    }
    results.mailbox.tpdo_dropped = channel_dropped.load();
    const std::string sdo = ctrl.command("diag hand -sdo" + ids);
    results.mailbox.accepted = total(sdo, "----total tx sdo");
    results.mailbox.answered = total(sdo, "----total rx sdo");
    if (o.pdo != 0) results.mailbox.tpdo_sent = total(ctrl.command("diag hand -pdo"), "--total tpdo");
    results.tpdo = o.pdo != 0 ? &tpdo : nullptr;
    results.faults = &faults;
    results.hub = counters.totals();
    results.late = o.late;
    results.crc = !o.usb;
    ctrl.command("dev hand -d");
    hub.stop();
    hand.stop();
    results.hand = hand.counters();
    results.writes_cut = o.stall_every_ms != 0;
    soak::Soak_Report(results).print(stdout, o.examples);
    if (o.stall_every_ms != 0)
        std::printf("The hand stopped the hub's output %" PRIu64 " times for %d ms (about every %d ms)\n",
                    stalls.count.load(), o.stall_ms, o.stall_every_ms);
    return 0;
}
