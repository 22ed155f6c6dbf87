// Service benchmarks against a kelohub process and the simulated hand:
//  1. SDO round trip through the whole hub (UDP -> hub -> pty -> hand -> hub
//     -> UDP), PDO cycle off / 100 Hz / 500 Hz, beside the same exchange done
//     directly on a pseudo-terminal of a second simulated hand;
//  2. sustained SDO requests per second from one and from four links, and
//     when the queue starts to drop;
//  3. PDO datagram -> RPDO frame latency, and the hub's CPU and the RPDO
//     frame rate at the hand at 500 Hz;
//  4. line noise: single reads answered, and TPDO datagrams at 100 Hz, in
//     the second after one false frame start on the line, beside the same
//     second without it; a read's round trip with 100 sync pairs before its
//     answer; sustained reads while the hand withholds its TPDO answers at
//     500 Hz.
// Usage: see kUsage below (--hub runs another kelohub build, e.g. an earlier
// one for a baseline taken on the same machine under the same load; --load
// gives every figure beside the same with cores kept busy).
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "service_clients.h"
#include "machine_load.h"
#include "simhand/sim_hand.h"
#include "bench_options.h"

namespace {

using namespace svc_test;

constexpr std::uint16_t INDEX = 0x2000;
constexpr unsigned BAUD = 4000000;  // the hand's line, paced by the simulated hand

struct Stats {
    double p50, p99, mean;
};

Stats stats(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double v : us) sum += v;
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
    return {at(0.50), at(0.99), sum / us.size()};
}

double since_us(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

bool realtime_hands = false;  // --load: the simulated hands run at a real-time priority

simhand::Config hand_config() {
    simhand::Config c;
    c.baud = BAUD;
    if (realtime_hands) c.realtime_priority = bench::HAND_REALTIME_PRIORITY;
    return c;
}

// The same read exchanged directly on a pseudo-terminal: one NRT frame with
// the request, the hand's NRT answer frame back.
std::vector<double> direct_exchange(int rounds) {
    simhand::Sim_Hand hand(hand_config());
    hand.install(simhand::Entry{INDEX, 1, simhand::Data_Type::UINT32, 0x11223344});
    hand.start();
    const int fd = ::open(hand.slave_path().c_str(), O_RDWR | O_NOCTTY);
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd, TCSANOW, &tio);
    const Bytes frame =
        simhand::build_frame(simhand::HUB_ID, simhand::HAND_ID, simhand::PROTOCOL_NRT, sdo_read(INDEX, 1), 256, true);
    std::vector<double> out;
    Bytes in;
    for (int i = 0; i < rounds; ++i) {
        in.clear();
        const auto t0 = Clock::now();
        if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) break;
        std::size_t need = 6;
        while (in.size() < need) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) break;
            std::uint8_t buf[2048];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            in.insert(in.end(), buf, buf + n);
            if (in.size() >= 5) need = static_cast<std::size_t>(((in[4] >> 2) + 1) * 16);
        }
        out.push_back(since_us(t0));
    }
    ::close(fd);
    return out;
}

int lost_answers = 0;  // of the last hub_round_trips

std::vector<double> hub_round_trips(Hub_Process& hub, const Udp_Peer& peer, int rounds) {
    std::vector<double> out;
    lost_answers = 0;
    const Bytes request = sdo_read(INDEX, 1);
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        peer.send(hub.ports().sdo_start, request);
        if (!peer.receive(200ms)) {  // the NRT exchange is not repeated: the answer is lost
            ++lost_answers;
            continue;
        }
        out.push_back(since_us(t0));
    }
    return out;
}

// A false frame start as line noise makes it: the sync bytes and a header
// announcing a 1024-byte frame, then nothing of it.
void false_frame_start(simhand::Sim_Hand& hand) {
    const auto sent = hand.counters().bytes_out;
    const Bytes noise = simhand::Fault_Plan{}.false_start;
    hand.inject_bytes(noise);
    hand.wait_for([&](const simhand::Counters& c) { return c.bytes_out >= sent + noise.size(); }, 1000ms);
}

struct Reads_Answered {
    int sent = 0;
    int answered = 0;
};

// Single reads, one at a time, each given 100 ms, for `span` or `count`
// reads, whichever ends first: how many were answered in time. The second
// extension byte tells the reads apart (the hand copies it into its answer).
Reads_Answered single_reads(Hub_Process& hub, const Udp_Peer& peer, std::chrono::milliseconds span, int count) {
    Reads_Answered r;
    const auto end = Clock::now() + span;
    while (Clock::now() < end && r.sent < count) {
        const auto tag = static_cast<std::uint8_t>(++r.sent);
        peer.send(hub.ports().sdo_start, {0x70, INDEX >> 8, INDEX & 0xFF, 1, 0, tag});
        const auto until = Clock::now() + 100ms;
        while (Clock::now() < until) {
            const auto got = peer.receive(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
            if (!got) break;
            if (got->size() == 10 && (*got)[5] == tag) {
                ++r.answered;
                break;
            }
        }
    }
    return r;
}

// 100 sync pairs (AA 55 ...) before every NRT answer of the hand.
simhand::Fault_Plan sync_pairs_before_answers() {
    simhand::Fault_Plan plan;
    plan.fault = simhand::Fault::GARBAGE;
    plan.applies_to = simhand::ANSWER_NRT;
    plan.garbage.clear();
    for (int i = 0; i < 100; ++i) plan.garbage.insert(plan.garbage.end(), {0xAA, 0x55});
    return plan;
}

int datagrams_in(const Udp_Peer& peer, std::chrono::milliseconds span) {
    int n = 0;
    const auto end = Clock::now() + span;
    while (Clock::now() < end)
        if (peer.receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()))) ++n;
    return n;
}

std::uint64_t dropped(Hub_Process& hub) {
    const std::string r = hub.command("diag hand -rts");
    std::smatch m;
    if (std::regex_search(r, m, std::regex("--tx spb dropped: (\\d+)"))) return std::stoull(m[1]);
    return 0;
}

int windows_lost = 0;             // of the last sustained run: windows given up after 100 ms without an answer
std::uint64_t requests_sent = 0;  // of the last sustained run

// Requests with a window of outstanding ones per link, for `seconds`.
double sustained(Hub_Process& hub, std::vector<std::unique_ptr<Udp_Peer>>& links, unsigned window, double seconds) {
    const Bytes request = sdo_read(INDEX, 1);
    std::vector<unsigned> outstanding(links.size(), 0);
    std::vector<Clock::time_point> progress(links.size(), Clock::now());
    std::uint64_t answers = 0;
    windows_lost = 0;
    requests_sent = 0;
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        for (std::size_t i = 0; i < links.size(); ++i) {
            while (outstanding[i] < window) {
                links[i]->send(hub.ports().sdo_start, request);
                ++outstanding[i];
                ++requests_sent;
            }
            while (links[i]->receive(0ms)) {
                if (outstanding[i]) --outstanding[i];
                ++answers;
                progress[i] = Clock::now();
            }
            // An NRT exchange whose answer is lost is not repeated: after
            // 100 ms without an answer the window is counted as lost.
            if (Clock::now() - progress[i] > 100ms) {
                if (outstanding[i] != 0) ++windows_lost;
                outstanding[i] = 0;
                progress[i] = Clock::now();
            }
        }
        // A link with room in its window sends again at once; only with
        // every window full the loop waits, until an answer comes (or 1 ms),
        // not a fixed pause: with one request outstanding the loop's own
        // wait would otherwise be the figure.
        bool room = false;
        for (std::size_t i = 0; i < links.size(); ++i) room = room || outstanding[i] < window;
        if (room) continue;
        std::vector<pollfd> fds;
        for (const auto& l : links) fds.push_back(pollfd{l->fd(), POLLIN, 0});
        ::poll(fds.data(), fds.size(), 1);
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    for (auto& l : links) l->drain();
    return static_cast<double>(answers) / secs;
}

double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(f, s);
    const auto close = s.rfind(')');
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15; ++i) {
        rest >> field;
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void print(const char* what, const char* machine, const Stats& s, int lost = -1) {
    std::printf("  %-14s %-34s p50 %8.1f us   p99 %8.1f us   mean %8.1f us", machine, what, s.p50, s.p99, s.mean);
    if (lost >= 0) std::printf("   lost %d", lost);
    std::printf("\n");
}

}  // namespace

const char* const kUsage =
    "usage: bench_services [ROUNDS] [--hub PATH] [--only sustained|round-trips|noise] [--load N]\n"
    "Runs a kelohub process against the simulated hand: 1. SDO round trips through the hub beside\n"
    "the same exchange on a pseudo-terminal, 2. sustained SDO reads from one and four links,\n"
    "3. PDO datagram to RPDO frame latency, the hub's CPU and the RPDO frame rate at 500 Hz, 4. line\n"
    "noise: reads and TPDO datagrams after one false frame start, a read's answer behind 100 sync pairs,\n"
    "reads with the TPDO answers withheld at 500 Hz.\n"
    "  ROUNDS        round trips per setting (default 2000)\n"
    "  --hub PATH    the kelohub program to run (default the build's own)\n"
    "  --only sustained      part 2 alone\n"
    "  --only round-trips    parts 1 and 1b alone\n"
    "  --only noise  part 4 alone\n"
    "  --load N      every figure twice, quiet and with N cores kept busy, the simulated hands at a\n"
    "                real-time priority in both\n"
    "  --help, -h    this text\n";

int main(int argc, char** argv) {
    if (bench::help_requested(argc, argv, kUsage)) return 0;
    int rounds = 2000;
    std::string program = std::string(KELO_HUB_DIR) + "/kelohub";
    std::string only;  // "sustained": part 2 alone; "round-trips": parts 1 and 1b; "noise": part 4
    int busy_cores = 0;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--hub") && i + 1 < argc) {
            program = argv[++i];
        } else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) {
            only = argv[++i];
        } else if (!std::strcmp(argv[i], "--load") && i + 1 < argc) {
            busy_cores = std::max(0, std::atoi(argv[++i]));
        } else if (std::isdigit(static_cast<unsigned char>(argv[i][0]))) {
            rounds = std::max(1, std::atoi(argv[i]));
        } else {
            std::fprintf(stderr, "%s", kUsage);
            return !std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h") ? 0 : 2;
        }
    }
    if (!only.empty() && only != "sustained" && only != "round-trips" && only != "noise") {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
    }
    // The busy processes are forks of this one: made before any thread.
    std::optional<bench::Machine_Load> load;
    if (busy_cores > 0) load.emplace(busy_cores);
    realtime_hands = load.has_value();
    // Each figure quiet, then (with --load) with the cores kept busy; `label`
    // names the machine in the figure's line.
    const std::string busy = std::to_string(busy_cores) + " cores busy";
    const auto on_each_machine = [&](const std::function<void(const char* label)>& measure) {
        measure(load ? "quiet" : "");
        if (!load) return;
        load->start();
        measure(busy.c_str());
        load->stop();
    };

    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    simhand::Sim_Hand hand(hand_config());
    hand.install(simhand::Entry{INDEX, 1, simhand::Data_Type::UINT32, 0x11223344});
    hand.start();
    Hub_Process hub(BAUD, program);
    std::printf("hub: %s\n", program.c_str());
    if (load)
        std::printf("simulated hands %s\n",
                    hand.realtime_granted() ? "at a real-time priority" : "refused a real-time priority");
    hub.command("bind hand " + hand.slave_path());
    hub.command("dev hand -o");
    Udp_Peer peer;
    hub.command("sdo hand -o 127.0.0.1 " + peer.port_text());
    Udp_Peer hmi;
    hub.command("pdo hand -o 127.0.0.1 " + hmi.port_text());

    const auto noise = [&] {
        std::printf("4. Line noise: one false frame start (AA 55 00 A0 FC) on a quiet line\n");
        // A link of its own for the sustained reads.
        std::vector<std::unique_ptr<Udp_Peer>> noise_link;
        noise_link.push_back(std::make_unique<Udp_Peer>());
        hub.command("sdo hand -o 127.0.0.1 " + noise_link[0]->port_text());
        on_each_machine([&](const char* label) {
            peer.drain();
            const Reads_Answered quiet = single_reads(hub, peer, 1000ms, 1 << 30);
            false_frame_start(hand);
            const Reads_Answered noisy = single_reads(hub, peer, 1000ms, 1 << 30);
            std::printf(
                "  %-14s single reads in a second, PDO off: %d of %d answered without noise, %d of %d after "
                "one false frame start\n",
                label, quiet.answered, quiet.sent, noisy.answered, noisy.sent);
            peer.drain();
            false_frame_start(hand);
            const Reads_Answered first = single_reads(hub, peer, 60000ms, 60);
            std::printf("  %-14s the first 60 reads after one false frame start, each given 100 ms: %d answered\n",
                        label, first.answered);
            hub.command("pdo hand -f 100");
            hub.command("pdo hand -e");
            std::this_thread::sleep_for(200ms);
            hmi.drain();
            const int before = datagrams_in(hmi, 1000ms);
            false_frame_start(hand);
            const int after = datagrams_in(hmi, 1000ms);
            hub.command("pdo hand -d");
            std::this_thread::sleep_for(20ms);
            hmi.drain();
            std::printf(
                "  %-14s TPDO datagrams at 100 Hz: %d in the second before, %d in the second after one false "
                "frame start\n",
                label, before, after);

            // 200 bytes of sync pairs before each answer: 500 us of line
            // time at 4,000,000 baud. The first three pairs read as the start
            // of a 688-byte frame, which holds the answer back until it is
            // given up at its bound.
            peer.drain();
            const Stats clean = stats(hub_round_trips(hub, peer, 200));
            const int clean_lost = lost_answers;
            hand.set_fault(sync_pairs_before_answers());
            const Stats paired = stats(hub_round_trips(hub, peer, 200));
            const int paired_lost = lost_answers;
            hand.set_fault(simhand::Fault_Plan{});
            print("read, answer as sent", label, clean, clean_lost);
            print("read, 100 AA 55 pairs before it", label, paired, paired_lost);

            // Sustained reads (window 8, one link) at 500 Hz, the hand
            // answering its TPDO requests, then withholding every answer.
            hub.command("pdo hand -f 500");
            hub.command("pdo hand -e");
            std::this_thread::sleep_for(100ms);
            const double answered = sustained(hub, noise_link, 8, 2.0);
            const int answered_lost = windows_lost;
            hand.set_fault({simhand::Fault::SILENCE, simhand::ANSWER_TPDO, 0});
            const double withheld = sustained(hub, noise_link, 8, 2.0);
            const int withheld_lost = windows_lost;
            hand.set_fault(simhand::Fault_Plan{});
            hub.command("pdo hand -d");
            std::this_thread::sleep_for(20ms);
            hmi.drain();
            std::printf(
                "  %-14s reads at PDO 500 Hz, window 8: %8.0f answers/s (windows lost %d) with the TPDO "
                "answers, %8.0f answers/s (windows lost %d) with them withheld\n",
                label, answered, answered_lost, withheld, withheld_lost);
        });
    };
    if (only == "noise") {
        noise();
        return 0;
    }

    if (only.empty() || only == "round-trips") {
        std::printf("1. SDO read round trip (%d rounds each, hand paced at %u baud)\n", rounds, BAUD);
        on_each_machine([&](const char* label) {
            print("direct on a pseudo-terminal", label, stats(direct_exchange(rounds)));
            const auto s = stats(hub_round_trips(hub, peer, rounds));
            print("through the hub, PDO off", label, s, lost_answers);
        });
    }
    std::vector<std::unique_ptr<Udp_Peer>> links;
    if (only.empty() || only == "sustained") {
        std::printf("2. Sustained SDO reads (PDO off, window of outstanding requests per link)\n");
        links.push_back(std::make_unique<Udp_Peer>());
        hub.command("sdo hand -o 127.0.0.1 " + links[0]->port_text());
        for (unsigned window : {1u, 8u, 64u}) {
            on_each_machine([&](const char* label) {
                const simhand::Counters before = hand.counters();
                const double rate = sustained(hub, links, window, 2.0);
                const simhand::Counters after = hand.counters();
                std::printf("  %-14s 1 link,  window %3u: %8.0f answers/s, windows lost %d, tx queue dropped %" PRIu64
                            "\n",
                            label, window, rate, windows_lost, dropped(hub));
                std::printf("    sent %" PRIu64 ", at the hand: %" PRIu64 " NRT frames with %" PRIu64
                            " requests, %" PRIu64 " answer frames\n",
                            requests_sent, after.nrt_frames - before.nrt_frames,
                            after.sdo_requests - before.sdo_requests, after.nrt_answers - before.nrt_answers);
            });
        }
    }
    if (only == "sustained") return 0;
    if (only.empty()) {
        for (int i = 0; i < 3; ++i) {
            links.push_back(std::make_unique<Udp_Peer>());
            hub.command("sdo hand -o 127.0.0.1 " + links.back()->port_text());
        }
        for (unsigned window : {1u, 8u, 64u}) {
            on_each_machine([&](const char* label) {
                const double rate = sustained(hub, links, window, 2.0);
                std::printf("  %-14s 4 links, window %3u: %8.0f answers/s, windows lost %d, tx queue dropped %" PRIu64
                            "\n",
                            label, window, rate, windows_lost, dropped(hub));
            });
        }
        std::printf("2b. Open loop\n");
        on_each_machine([&](const char* label) {
            // Open loop: a burst larger than the queue, as fast as the socket takes it.
            const Bytes request = sdo_read(INDEX, 1);
            const std::uint64_t before = dropped(hub);
            const auto t0 = Clock::now();
            for (int i = 0; i < 40000; ++i) links[0]->send(hub.ports().sdo_start, request);
            const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
            std::this_thread::sleep_for(200ms);
            std::printf("  %-14s burst of 40000 requests in %.3f s (%.0f/s offered): tx queue dropped %" PRIu64 "\n",
                        label, secs, 40000 / secs, dropped(hub) - before);
            std::this_thread::sleep_for(3s);  // let the backlog drain
            for (auto& l : links) l->drain();
        });
    }

    std::printf("1b. SDO read round trip with the PDO cycle on\n");
    for (const char* f : {"100", "500"}) {
        on_each_machine([&](const char* label) {
            hub.command(std::string("pdo hand -f ") + f);
            hub.command("pdo hand -e");
            std::this_thread::sleep_for(100ms);
            hmi.drain();
            const auto s = stats(hub_round_trips(hub, peer, rounds));
            hub.command("pdo hand -d");
            std::this_thread::sleep_for(20ms);
            hmi.drain();
            print((std::string("through the hub, PDO ") + f + " Hz").c_str(), label, s, lost_answers);
        });
    }
    if (only == "round-trips") return 0;

    std::printf("3. PDO datagram -> RPDO frame at 500 Hz, and the hub's CPU\n");
    hub.command("pdo hand -f 500");
    hub.command("pdo hand -e");
    on_each_machine([&](const char* label) {
        std::vector<double> lat;
        Bytes packet(86, 0);
        for (int i = 0; i < 300; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(3000 + (i * 7919) % 4000));
            packet[0] = static_cast<std::uint8_t>(i);
            packet[1] = static_cast<std::uint8_t>(i >> 8);
            packet[2] = 0x5A;
            const auto t0 = Clock::now();
            hmi.send(hub.ports().pdo_start, packet);
            const bool seen = eventually(
                [&] {
                    const auto frames = hand.rpdo_frames();
                    return !frames.empty() && frames.back().data.size() >= 3 && frames.back().data[0] == packet[0] &&
                           frames.back().data[1] == packet[1];
                },
                100ms);
            if (!seen) continue;
            const auto frames = hand.rpdo_frames();
            for (const auto& f : frames)
                if (f.at >= t0 && f.data[0] == packet[0] && f.data[1] == packet[1]) {
                    lat.push_back(std::chrono::duration<double, std::micro>(f.at - t0).count());
                    break;
                }
            hmi.drain();
        }
        print("datagram -> first RPDO frame", label, stats(lat));
        const double c0 = cpu_seconds(hub.pid());
        const auto w0 = Clock::now();
        const std::uint64_t rpdo0 = hand.counters().rpdo_frames;
        std::uint64_t tpdo = 0;
        while (Clock::now() - w0 < 5s) {  // an HMI-like peer: 86 bytes every 10 ms, TPDO read back
            hmi.send(hub.ports().pdo_start, packet);
            const auto next = Clock::now() + 10ms;
            while (Clock::now() < next)
                if (hmi.receive(1ms)) ++tpdo;
        }
        const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
        const double cpu = cpu_seconds(hub.pid()) - c0;
        const double rpdo = static_cast<double>(hand.counters().rpdo_frames - rpdo0);
        std::printf("  %-14s hub CPU at 500 Hz with one device: %.1f %% of one core (%.0f TPDO datagrams/s received)\n",
                    label, 100.0 * cpu / wall, tpdo / wall);
        std::printf("  %-14s RPDO frames at the hand, set 500 Hz: %.1f /s over %.1f s\n", label, rpdo / wall, wall);
    });
    hub.command("pdo hand -d");
    std::this_thread::sleep_for(20ms);
    hmi.drain();
    noise();
    return 0;
}
