// The HMI's status sweep through a kelohub process to the simulated hand (its
// device model on): every 20 ms the 993 SDO read requests of a fully
// connected hand (49 per joint, 13 of the main board) go out as single
// datagrams to the hub's mailbox, as the top panel sends them. Printed per
// setting: requests and answers per second, the share answered, the answer
// latency, and the requests the hand left unanswered for the reply quota.
// Settings: the hub's timing for a 4 Mbaud line or for the hand's own USB
// link, the hand ignoring or honouring the NRT frames' reply quota.
// Usage: bench_sweep [seconds per setting]  (default 3)
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <regex>
#include <memory>
#include <string>
#include <vector>

#include "service_clients.h"
#include "hmi_hub_setup.h"
#include "simhand/od_file.h"
#include "simhand/sim_hand.h"
#include "bench_options.h"
#include "sweep_entries.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// The sweep's requests, joint by joint, then the main board's, as the top
// panel's sweep asks for them.
const std::vector<std::uint32_t>& sweep_keys() {
    static const std::vector<std::uint32_t> keys = [] {
        const bench::Sweep_Entries& entries = bench::sweep_entries();
        std::vector<std::uint32_t> all;
        for (std::size_t j = 0; j < 20; ++j)
            for (const auto& kind : entries.joints) all.push_back(kind.at(j));
        all.insert(all.end(), entries.board.begin(), entries.board.end());
        return all;
    }();
    return keys;
}

struct Result {
    double sent_per_s = 0, answered_per_s = 0, p50_ms = 0, p99_ms = 0;
    std::uint64_t over_quota = 0, nrt_frames = 0, reached = 0, cut = 0, dropped = 0;
    std::uint64_t rx_dropped = 0, hub_socket = 0, peer_socket = 0;
};

Result run(bool usb_link, bool honour_quota, double seconds) {
    simhand::Config hc;
    hc.model = simhand::Model_Options{};
    hc.honour_reply_quota = honour_quota;
    simhand::Sim_Hand hand(hc);
    hand.install(simhand::load_device_description(std::string(KELO_SOURCE_DIR) + "/config/kelo_hand.xml"));
    hand.start();
    hmi_test::HubOptions options;
    options.baudrate = 4000000;
    if (usb_link) options.usb_link_ports = {hand.slave_path()};
    hmi_test::HubProcess hub(std::string(KELO_HUB_DIR) + "/kelohub", options);
    svc_test::Ctrl_Client ctrl(static_cast<std::uint16_t>(hub.ctrl_port()));
    // The sweep's own socket holds a few passes of answers, so that what it
    // loses while it sends a pass is not counted against the hub (the HMI's
    // own socket is measured by bench_top_sweep).
    svc_test::Udp_Peer peer;
    const int buffer = 4 << 20;
    if (::setsockopt(peer.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
        ::setsockopt(peer.fd(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ctrl.command("bind hand " + hand.slave_path());
    ctrl.command("dev hand -o");
    ctrl.command("sdo hand -o 127.0.0.1 " + std::to_string(peer.port()));
    const int mailbox = hub.sdo_start();

    const std::vector<std::uint32_t>& keys = sweep_keys();
    // Send time by (entry, pass number mod 256); the pass number rides in the
    // request's second extension byte, which the hand copies into its answer.
    std::map<std::uint64_t, Clock::time_point> pending;
    std::uint8_t pass_number = 0;
    std::vector<double> latency_ms;
    std::uint64_t sent = 0, answered = 0;
    const auto receive_until = [&](Clock::time_point until) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            const auto answer = peer.receive(std::max(left, std::chrono::milliseconds(0)));
            if (!answer) return;
            if (answer->size() < 6) continue;
            const std::uint64_t key =
                static_cast<std::uint64_t>((*answer)[1] << 16 | (*answer)[2] << 8 | (*answer)[3]) << 8 | (*answer)[5];
            const auto it = pending.find(key);
            if (it == pending.end()) continue;
            latency_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
            pending.erase(it);
            ++answered;
            if (Clock::now() >= until) return;
        }
    };
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (auto pass = start; pass < end; pass += std::chrono::milliseconds(20)) {
        for (std::uint32_t key : keys) {
            peer.send(static_cast<std::uint16_t>(mailbox),
                      {0x70, static_cast<std::uint8_t>(key >> 16), static_cast<std::uint8_t>(key >> 8),
                       static_cast<std::uint8_t>(key), 0, pass_number});
            pending[static_cast<std::uint64_t>(key) << 8 | pass_number] = Clock::now();
            ++sent;
        }
        ++pass_number;
        receive_until(pass + std::chrono::milliseconds(20));
    }
    receive_until(Clock::now() + std::chrono::milliseconds(500));  // the last answers
    const double elapsed = std::chrono::duration<double>(end - start).count();
    Result r;
    r.sent_per_s = static_cast<double>(sent) / elapsed;
    r.answered_per_s = static_cast<double>(answered) / elapsed;
    std::sort(latency_ms.begin(), latency_ms.end());
    if (!latency_ms.empty()) {
        r.p50_ms = latency_ms[latency_ms.size() / 2];
        r.p99_ms = latency_ms[std::min(latency_ms.size() - 1, latency_ms.size() * 99 / 100)];
    }
    r.over_quota = hand.counters().sdo_over_quota;
    r.nrt_frames = hand.counters().nrt_frames;
    r.reached = hand.counters().sdo_requests;
    r.cut = hand.counters().sdo_unanswered;
    const std::string diag = ctrl.command("diag hand -rts");
    std::smatch m;
    if (std::regex_search(diag, m, std::regex("--tx spb dropped: (\\d+)"))) r.dropped = std::stoull(m[1]);
    if (std::regex_search(diag, m, std::regex("--rx spb dropped: (\\d+)"))) r.rx_dropped = std::stoull(m[1]);
    r.hub_socket = bench::udp_drops(mailbox);
    r.peer_socket = bench::udp_drops(peer.port());
    ctrl.command("dev hand -d");
    hub.stop();
    hand.stop();
    return r;
}

}  // namespace

const char* const kUsage =
    "usage: bench_sweep [SECONDS]\n"
    "Sends the HMI's status sweep (993 reads every 20 ms) through a kelohub process to the simulated\n"
    "hand, at the 4 Mbaud and the USB-link timings, the reply quota ignored and honoured.\n"
    "  SECONDS      run time per setting (default 3)\n"
    "  --help, -h   this text\n";

int main(int argc, char** argv) {
    if (bench::help_requested(argc, argv, kUsage)) return 0;
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("Status sweep: %zu reads every 20 ms for %.1f s per setting, PDO cycle off\n", sweep_keys().size(),
                seconds);
    std::printf("  %-16s %-9s %8s %9s %9s %8s %8s %7s %9s %9s %9s %9s %9s %9s\n", "hub timing", "quota", "sent/s",
                "dropped", "at hand/s", "answered", "p50 ms", "p99 ms", "NRT/s", "cut", "over q.", "rx drop",
                "hub sock", "peer sock");
    std::printf(
        "  (over the run: dropped: by the hub's SDO queue towards the hand; cut: answers beyond one frame; over q.: "
        "beyond the quota;\n   rx drop: by the hub's queue of answers; hub sock / peer sock: datagrams the system "
        "dropped at the mailbox's socket / at the sweep's own)\n");
    for (const bool usb : {false, true}) {
        for (const bool quota : {false, true}) {
            const Result r = run(usb, quota, seconds);
            std::printf("  %-16s %-9s %8.0f %9" PRIu64 " %9.0f %8.1f%% %8.1f %8.1f %7.0f %9" PRIu64 " %9" PRIu64
                        " %9" PRIu64 " %9" PRIu64 " %9" PRIu64 "\n",
                        usb ? "hand's USB link" : "4 Mbaud line", quota ? "honoured" : "ignored", r.sent_per_s,
                        r.dropped, static_cast<double>(r.reached) / seconds,
                        r.sent_per_s > 0 ? 100.0 * r.answered_per_s / r.sent_per_s : 0.0, r.p50_ms, r.p99_ms,
                        static_cast<double>(r.nrt_frames) / seconds, r.cut, r.over_quota, r.rx_dropped, r.hub_socket,
                        r.peer_socket);
        }
    }
    return 0;
}
