// Benchmarks of the control session against the simulated hand on a
// pseudo-terminal (a small harness that prints its figures; run it by hand):
//   1. PDO timing at 100 and 500 Hz as the hand sees the RPDO frames: period
//      error, jitter p50/p99/max, frame count and drift over the run, beside a
//      bare clock_nanosleep loop at the same period in the same run; the TPDO
//      requests' offset after the RPDO frames, the statistics the session
//      published for the run's last second, and those of a cycle whose TPDO
//      answers the hand withholds;
//   2. SDO read throughput through a session, PDO cycle off and at 100 Hz,
//      the hand pacing its output at the line's byte time, against the
//      scheduler's link model; wrong values and lost reads per 100,000 reads
//      on the USB link with 1 % of the answers faulted (the fault soak's
//      injection, bench/soak/), and reads per second at 500 Hz while a
//      real-time spinner on the session's core makes it run late;
//   3. CPU time of the session thread of a started session at 100 Hz PDO.
// Options: --seconds N (timing and CPU runs, default 10), --baud N (default
// 4000000).
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "answer_faults.h"
#include "core_spinner.h"
#include "read_ledger.h"
#include "realtime_scope.h"
#include "rt_serial/logger.h"
#include "rt_serial/session.h"
#include "rt_serial/spb_queue.h"
#include "simhand/sim_hand.h"
#include "soak_report.h"
#include "soak_table.h"
#include "bench_options.h"

namespace rt = Kelohub_Core::RT_Serial;
using rt::Control::Session;
using Clock = std::chrono::steady_clock;

namespace {

int g_seconds = 10;
unsigned g_baud = 4'000'000;

struct Jitter {
    double period_error_ns = 0;                 // mean interval - nominal period
    double p50_us = 0, p99_us = 0, max_us = 0;  // |interval - period|
    std::size_t frames = 0;                     // within [first, first + run)
    double phase_error_us = 0;                  // last frame against first + k * period
};

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

Jitter analyse(const std::vector<Clock::time_point>& at, double period_ns, double run_s) {
    Jitter j;
    if (at.size() < 120) return j;
    std::vector<double> dev;
    double sum = 0;
    for (std::size_t i = 1; i < at.size(); ++i) {
        const double d = std::chrono::duration<double, std::nano>(at[i] - at[i - 1]).count();
        sum += d;
        dev.push_back(std::fabs(d - period_ns) / 1000.0);
    }
    (void)sum;
    {
        // Least-squares slope of arrival time over frame number: the period as
        // the whole run shows it, not just its first and last frame.
        const double n = static_cast<double>(at.size());
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (std::size_t i = 0; i < at.size(); ++i) {
            const double x = static_cast<double>(i);
            const double y = std::chrono::duration<double, std::nano>(at[i] - at.front()).count();
            sx += x;
            sy += y;
            sxx += x * x;
            sxy += x * y;
        }
        j.period_error_ns = (n * sxy - sx * sy) / (n * sxx - sx * sx) - period_ns;
    }
    std::sort(dev.begin(), dev.end());
    j.p50_us = dev[dev.size() / 2];
    j.p99_us = dev[std::min(dev.size() - 1, dev.size() * 99 / 100)];
    j.max_us = dev.back();
    // The grid t0 + k * period: its origin from the median phase of the first
    // 50 frames, so that one late arrival does not move it; the drift is the
    // median phase of the last 50 frames against it.
    auto since = [&](std::size_t i) { return std::chrono::duration<double, std::nano>(at[i] - at.front()).count(); };
    auto phase = [&](std::size_t i) { return since(i) - std::round(since(i) / period_ns) * period_ns; };
    std::vector<double> first, last;
    for (std::size_t i = 0; i < 50; ++i) first.push_back(phase(i));
    const double origin = median(first);
    (void)run_s;
    j.frames = at.size();
    for (std::size_t i = at.size() - 50; i < at.size(); ++i) last.push_back(phase(i));
    j.phase_error_us = (median(last) - origin) / 1000.0;
    return j;
}

void print_jitter(const char* what, const Jitter& j, double expected) {
    std::printf(
        "  %-22s period error %+8.1f ns  jitter p50 %7.1f us  p99 %7.1f us  max %8.1f us  frames %zu (expected %.0f)  "
        "drift %+7.1f us\n",
        what, j.period_error_ns, j.p50_us, j.p99_us, j.max_us, j.frames, expected, j.phase_error_us);
}

// A bare loop that writes a 16-byte frame into a pseudo-terminal at each
// absolute clock_nanosleep deadline, read at the far end by a thread like the
// simulated hand's: the same path as the session's frames, without the
// session.
std::vector<Clock::time_point> bare_pty_loop(std::uint64_t period_ns, double run_s) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    std::vector<Clock::time_point> at;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::uint8_t buf[256];
        std::size_t have = 0;
        while (!done.load()) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) continue;
            const auto now = Clock::now();
            have += static_cast<std::size_t>(n);
            while (have >= 16) {
                at.push_back(now);
                have -= 16;
            }
        }
    });
    const std::uint8_t frame[16] = {0xAA, 0x55, 0x00, 0xA0, 0x00, 0x00, 0x11};
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    const auto n = static_cast<std::size_t>(run_s * 1e9 / static_cast<double>(period_ns)) + 2;
    for (std::size_t i = 0; i < n; ++i) {
        next.tv_nsec += static_cast<long>(period_ns);
        while (next.tv_nsec >= 1'000'000'000) {
            next.tv_nsec -= 1'000'000'000;
            ++next.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        (void)!write(slave, frame, sizeof frame);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done.store(true);
    reader.join();
    close(master);
    close(slave);
    return at;
}

// A bare loop on absolute clock_nanosleep deadlines, noting its wake times.
std::vector<Clock::time_point> bare_loop(std::uint64_t period_ns, double run_s) {
    std::vector<Clock::time_point> at;
    const auto n = static_cast<std::size_t>(run_s * 1e9 / static_cast<double>(period_ns)) + 2;
    at.reserve(n);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (std::size_t i = 0; i < n; ++i) {
        next.tv_nsec += static_cast<long>(period_ns);
        while (next.tv_nsec >= 1'000'000'000) {
            next.tv_nsec -= 1'000'000'000;
            ++next.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        at.push_back(Clock::now());
    }
    return at;
}

// Quantile q (0..1) of the values.
double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// Each TPDO request's arrival after the RPDO frame before it, in ms.
std::vector<double> tpdo_offsets_ms(const std::vector<Clock::time_point>& rpdo,
                                    const std::vector<Clock::time_point>& tpdo) {
    std::vector<double> out;
    std::size_t r = 0;
    for (const auto t : tpdo) {
        while (r + 1 < rpdo.size() && rpdo[r + 1] <= t) ++r;
        if (r < rpdo.size() && rpdo[r] <= t)
            out.push_back(std::chrono::duration<double, std::milli>(t - rpdo[r]).count());
    }
    return out;
}

void print_published(const char* what, const Session::Statistics::Copy& st) {
    std::printf(
        "  %-22s rpdo %.0f/s  tpdo %.0f/s  tx %.0f frames/s %.0f bit/s  rx %.0f frames/s %.0f bit/s  rx ok %.3f  "
        "tpdo ok %.3f  time-outs %.0f/s (%.3f)\n",
        what, st.rpdo_rate, st.tpdo_rate, st.tx_frame_rate, st.tx_bit_rate, st.rx_frame_rate, st.rx_bit_rate,
        st.rx_ok_ratio, st.tpdo_ok_ratio, st.rx_timeout_rate, st.rx_timeout_ratio);
}

void pdo_timing(float hz) {
    simhand::Config config;
    config.baud = g_baud;
    config.max_records = 1'000'000;
    simhand::Sim_Hand hand(config);
    hand.start();
    SPB_Queue tx, rx;
    Session s(hand.slave_path(), g_baud, false, tx, rx);
    s.set_pdo_config(hz);
    const std::uint64_t period = s.get_pdo_period_ns();
    s.start();
    hand.clear_records();
    const auto enabled = Clock::now();
    s.enable_pdo();
    std::vector<Clock::time_point> bare, bare_pty;
    std::thread loop([&] { bare = bare_loop(period, g_seconds + 0.5); });
    std::thread pty_loop([&] { bare_pty = bare_pty_loop(period, g_seconds + 0.5); });
    loop.join();
    pty_loop.join();
    const auto published = s.get_statistics().get_copy();  // the last whole second of the cycle
    s.disable_pdo();
    const auto disabled = Clock::now();
    s.stop();
    std::vector<Clock::time_point> at;
    for (const auto& r : hand.rpdo_frames()) at.push_back(r.at);
    const std::vector<double> offsets = tpdo_offsets_ms(at, hand.tpdo_request_times());
    hand.stop();
    const double run = g_seconds;
    // RPDO frames go out at enable + k * period until the switch-off.
    const double expected =
        std::floor(std::chrono::duration<double, std::nano>(disabled - enabled).count() / static_cast<double>(period)) +
        1;
    const Jitter session = analyse(at, static_cast<double>(period), run);
    const Jitter loop_j = analyse(bare, static_cast<double>(period), run);
    const Jitter pty_j = analyse(bare_pty, static_cast<double>(period), run);
    std::printf("PDO timing at %.0f Hz over %.1f s:\n", hz, std::chrono::duration<double>(disabled - enabled).count());
    print_jitter("session (at the hand)", session, expected);
    print_jitter("bare clock_nanosleep", loop_j, static_cast<double>(bare.size()));
    print_jitter("bare loop through pty", pty_j, static_cast<double>(bare.size()));
    std::printf(
        "  p99 jitter ratio session / bare loop: %.2f, session / bare loop through pty: %.2f (goal <= 1.5); frames "
        "%s\n",
        loop_j.p99_us > 0 ? session.p99_us / loop_j.p99_us : 0.0,
        pty_j.p99_us > 0 ? session.p99_us / pty_j.p99_us : 0.0,
        std::fabs(static_cast<double>(session.frames) - expected) <= 1.0 ? "expected +-1" : "OFF");
    std::printf(
        "  %-22s p1 %.3f  p50 %.3f  p99 %.3f ms after the RPDO frame (half the period: %.3f ms), %zu requests\n",
        "TPDO requests", quantile(offsets, 0.01), quantile(offsets, 0.5), quantile(offsets, 0.99),
        static_cast<double>(period) / 2e6, offsets.size());
    print_published("published second", published);
}

// The cycle with every TPDO answer withheld: each request's wait, planned
// for the line, ends within the period by its time-out, and the cycle goes
// on. The statistics of the last published second of a 3 s run.
void silent_tpdo(float hz) {
    simhand::Config config;
    config.baud = g_baud;
    simhand::Sim_Hand hand(config);
    simhand::Fault_Plan plan;
    plan.fault = simhand::Fault::SILENCE;
    plan.applies_to = simhand::ANSWER_TPDO;
    hand.set_fault(plan);
    hand.start();
    SPB_Queue tx, rx;
    Session s(hand.slave_path(), g_baud, false, tx, rx);
    s.set_pdo_config(hz);
    s.start();
    s.enable_pdo();
    std::this_thread::sleep_for(std::chrono::milliseconds(3200));
    const auto published = s.get_statistics().get_copy();
    s.stop();
    hand.stop();
    std::printf("TPDO answers withheld at %.0f Hz:\n", hz);
    print_published("published second", published);
}

std::size_t frame_length(std::size_t data) { return ((2 + data + 23) / 16) * 16 - 8 + 8; }

// Reads of 4-byte entries 0x2000.. (ENTRIES of them) in blocks of 100
// whenever the transmit queue is empty, with at most two blocks on their
// way: a frame then carries at most 100 reads, whose answers fill one answer
// frame of the hand. A block is given up after 100 ms without an answer.
constexpr std::size_t ENTRIES = 1000;

struct Read_Flow {
    std::size_t sent = 0, answered = 0, late = 0;  // late: answers taken after the timed stretch
    double secs = 0;
};

Read_Flow read_flow(SPB_Queue& tx, SPB_Queue& rx, double run_s) {
    constexpr std::size_t BLOCK = 100;
    Read_Flow flow;
    std::size_t& sent = flow.sent;
    std::size_t& answered = flow.answered;
    std::uint8_t buf[1024];
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(run_s));
    auto last_answer = t0;
    std::size_t written_off = 0;  // requests given up on (their answer was lost)
    while (Clock::now() < end) {
        while (std::size_t n = rx.dequeue(sizeof buf, buf)) {
            (void)n;
            ++answered;
            last_answer = Clock::now();
        }
        if (sent - answered - written_off > 0 && Clock::now() - last_answer > std::chrono::milliseconds(100)) {
            written_off = sent - answered;  // nothing for 100 ms: the rest is lost
            last_answer = Clock::now();
        }
        if (tx.count() == 0 && sent - answered - written_off < 2 * BLOCK) {
            for (std::size_t i = 0; i < BLOCK; ++i, ++sent) {
                const auto index = static_cast<std::uint16_t>(0x2000 + sent % ENTRIES);
                const std::uint8_t m[6] = {
                    0x70, static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index),
                    0,    static_cast<std::uint8_t>(sent),       0};
                tx.enqueue(m, sizeof m);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    flow.secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // The answers still on their way when the run ends are taken before the
    // hand's count is read: a read counts as lost only when its answer never
    // comes (nothing for 2 s: a session starved by a real-time spinner can
    // hold a queue of them for several hundred ms).
    for (auto quiet_since = Clock::now();
         flow.answered + flow.late < sent && Clock::now() - quiet_since < std::chrono::seconds(2);) {
        while (rx.dequeue(sizeof buf, buf) != 0) {
            ++flow.late;
            quiet_since = Clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return flow;
}

void install_read_entries(simhand::Sim_Hand& hand) {
    for (std::size_t i = 0; i < ENTRIES; ++i)
        hand.install(
            simhand::Entry{static_cast<std::uint16_t>(0x2000 + i), 0, simhand::Data_Type::UINT32, i, true, true, {}});
}

void sdo_throughput(float pdo_hz, double run_s) {
    constexpr std::size_t BLOCK = 100;
    simhand::Config config;
    config.baud = g_baud;
    config.max_records = 16;  // the throughput run keeps no records
    simhand::Sim_Hand hand(config);
    install_read_entries(hand);
    hand.start();
    SPB_Queue tx, rx;
    Session s(hand.slave_path(), g_baud, false, tx, rx);
    s.start();
    if (pdo_hz > 0) {
        s.set_pdo_config(pdo_hz);
        s.enable_pdo();
    }
    const Read_Flow flow = read_flow(tx, rx, run_s);
    const std::size_t sent = flow.sent, answered = flow.answered, late = flow.late;
    const double secs = flow.secs;
    s.stop();
    const auto counters = hand.counters();
    hand.stop();

    // The scheduler's link model: an exchange of a frame of L bytes and an
    // answer of R bytes takes (L + R) x us_per_byte; with the PDO cycle on, the
    // PDO frames (16 + 16 + 96 bytes per period) and the 100 us kept free
    // before each PDO event are not available.
    const float upb = s.get_link_timing().us_per_byte;
    const double exchange_us = static_cast<double>(frame_length(BLOCK * 6) + frame_length(BLOCK * 10)) * upb;
    double free_us = 1e6;
    if (pdo_hz > 0) free_us -= pdo_hz * (128.0 * upb + 2 * 100.0);
    const double model = BLOCK * free_us / exchange_us;
    const double line = static_cast<double>(g_baud) / 10.0 / static_cast<double>(frame_length(BLOCK * 10)) * BLOCK;
    const double rate = static_cast<double>(answered) / secs;
    std::printf(
        "SDO reads, PDO %s: %.0f reads/s (%zu answered of %zu sent in %.1f s; %llu reads reached the hand, %llu "
        "answers lost)\n",
        pdo_hz > 0 ? "at 100 Hz" : "off", rate, answered, sent, secs,
        static_cast<unsigned long long>(counters.sdo_requests),
        static_cast<unsigned long long>(
            counters.sdo_requests > answered + late ? counters.sdo_requests - answered - late : 0));
    std::printf(
        "  link model %.0f reads/s -> %.0f %% of the model (goal >= 80 %%); raw line limit of the answers %.0f "
        "reads/s\n",
        model, 100.0 * rate / model, line);
}

// Wrong values and lost reads per 100,000 reads on the hand's USB link (no
// CRC, the hand unpaced) with 1 % of the NRT answers faulted by the fault
// soak's injection: a byte dropped or noise inserted. Reads of the soak's
// value table, 64 outstanding, each checked against the table; a read
// unanswered for 200 ms leaves the window.
void faulted_usb_reads(std::size_t reads) {
    const soak::Value_Table table(4096, 1);
    soak::Fault_Options fo;
    fo.rate = 0.01;
    fo.kinds = {soak::Fault_Kind::DROP, soak::Fault_Kind::NOISE};
    fo.burst_rate = 0;
    fo.crc = false;
    fo.applies_to = simhand::ANSWER_NRT;
    soak::Answer_Faults faults(fo);
    simhand::Config config;
    config.crc = simhand::Crc_Mode::OFF;
    config.max_records = 16;
    config.answer_filter = faults.filter();
    simhand::Sim_Hand hand(config);
    table.install(hand);
    hand.start();
    SPB_Queue tx, rx;
    Session s(hand.slave_path(), g_baud, true, tx, rx);
    s.start();
    soak::Read_Ledger ledger(table, 0, 1);
    constexpr std::size_t WINDOW = 64;
    std::uint8_t buf[1024];
    const auto take = [&] {
        while (const std::size_t n = rx.dequeue(sizeof buf, buf)) ledger.on_datagram(buf, n, Clock::now());
    };
    const auto t0 = Clock::now();
    while (ledger.reads().size() < reads) {
        ledger.give_up(Clock::now() - std::chrono::milliseconds(200));
        while (ledger.outstanding() < WINDOW && ledger.reads().size() < reads) {
            const auto m = ledger.next_read(Clock::now());
            tx.enqueue(m.data(), m.size());
        }
        take();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const auto until = Clock::now() + std::chrono::seconds(1);
    while (ledger.awaited() != 0 && Clock::now() < until) {
        take();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    s.stop();
    hand.stop();
    soak::Soak_Results results;
    results.clients = {&ledger};
    results.faults = &faults;
    results.crc = false;
    const soak::Read_Totals t = soak::Soak_Report(results).reads();
    const auto per = [&](std::uint64_t n) { return 1e5 * static_cast<double>(n) / static_cast<double>(t.sent); };
    const auto by = [&](soak::Outcome o) { return t.by[static_cast<std::size_t>(o)]; };
    const soak::Fault_Counts fc = faults.counts();
    std::printf(
        "SDO reads on the USB link, 1 %% of the NRT answers faulted (%llu of %llu: a byte dropped or noise "
        "inserted), %zu reads in %.1f s:\n",
        static_cast<unsigned long long>(fc.faults[static_cast<std::size_t>(soak::Fault_Kind::DROP)][1] +
                                        fc.faults[static_cast<std::size_t>(soak::Fault_Kind::NOISE)][1]),
        static_cast<unsigned long long>(fc.answers[1]), static_cast<std::size_t>(t.sent), secs);
    std::printf(
        "  per 100,000 reads: wrong values %.1f (and %.1f datagrams the hand never sent), lost %.1f (their answer sent "
        "whole), not delivered %.1f (their own answer damaged), delivered twice %.1f\n",
        per(by(soak::Outcome::WRONG_TOLD) + by(soak::Outcome::WRONG_UNSEEN)),
        per(by(soak::Outcome::STRAY) + by(soak::Outcome::STRAY_UNSEEN)), per(by(soak::Outcome::LOST)),
        per(by(soak::Outcome::FAULTED)), per(by(soak::Outcome::DUPLICATE)));
}

// SDO reads per second with the PDO cycle at 500 Hz while the session runs
// late: its thread pinned to one core, where a real-time spinner (SCHED_FIFO
// 30, busy 90 % of every millisecond) leaves it only the gaps; the
// simulated hand on the other cores. Beside the same reads with the core to
// the session alone, in the same run.
void late_session_reads(double run_s) {
    const cpu_set_t allowed = bench::allowed_cores();
    const int core = bench::last_core(allowed);
    cpu_set_t others = allowed;
    CPU_CLR(core, &others);
    const bool apart = CPU_COUNT(&others) != 0;
    if (apart) ::pthread_setaffinity_np(::pthread_self(), sizeof others, &others);
    simhand::Config config;
    config.baud = g_baud;
    config.max_records = 16;
    simhand::Sim_Hand hand(config);
    install_read_entries(hand);
    hand.start();
    SPB_Queue tx, rx;
    Session s(hand.slave_path(), g_baud, false, tx, rx);
    s.set_thread_setup([core] { bench::pin_to(core); });
    s.set_pdo_config(500.0f);
    s.start();
    s.enable_pdo();
    std::printf("SDO reads at PDO 500 Hz, the session's thread on core %d%s:\n", core,
                apart ? "" : " (shared with the hand: one core allowed)");
    for (const bool spin : {false, true}) {
        const std::uint64_t reached0 = hand.counters().sdo_requests;
        Read_Flow flow;
        bool granted = true;
        {
            std::optional<bench::Core_Spinner> spinner;
            if (spin) {
                spinner.emplace(core, 0.9, std::chrono::microseconds(1000));
                granted = spinner->granted();
            }
            flow = read_flow(tx, rx, run_s);
        }
        const std::uint64_t reached = hand.counters().sdo_requests - reached0;
        std::printf(
            "  %-44s %8.0f reads/s (%zu answered of %zu sent in %.1f s; %llu never reached the hand, %llu answers "
            "lost)\n",
            spin ? (granted ? "beside a real-time spinner, 90 % of its core" : "spinner refused a real-time priority")
                 : "the core to itself",
            static_cast<double>(flow.answered) / flow.secs, flow.answered, flow.sent, flow.secs,
            static_cast<unsigned long long>(flow.sent > reached ? flow.sent - reached : 0),
            static_cast<unsigned long long>(reached > flow.answered + flow.late ? reached - flow.answered - flow.late
                                                                                : 0));
    }
    s.stop();
    hand.stop();
    if (apart) ::pthread_setaffinity_np(::pthread_self(), sizeof allowed, &allowed);
}

std::set<std::string> task_ids() {
    std::set<std::string> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ids.insert(e->d_name);
        closedir(d);
    }
    return ids;
}

// Times the task has slept and been woken (voluntary context switches).
double task_wakeups(const std::string& tid) {
    std::ifstream f("/proc/self/task/" + tid + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atof(line.c_str() + 24);
    return 0;
}

double task_cpu_ns(const std::string& tid) {
    std::ifstream f("/proc/self/task/" + tid + "/schedstat");
    double ns = 0;
    f >> ns;  // time spent on the CPU, ns
    return ns;
}

// CPU time of the session's thread over g_seconds, started, with the PDO
// cycle at `pdo_hz` (0: off) and empty SDO queues.
struct Idle_Figures {
    double cpu = 0;  // share of one core
    double wakeups_per_s = 0;
};

Idle_Figures idle_session_cpu(float pdo_hz) {
    simhand::Config config;
    config.baud = g_baud;
    simhand::Sim_Hand hand(config);
    hand.start();
    SPB_Queue tx, rx;
    Session s(hand.slave_path(), g_baud, false, tx, rx);
    const auto before = task_ids();
    s.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string session_tid;
    for (const auto& id : task_ids())
        if (!before.count(id)) session_tid = id;
    if (pdo_hz > 0) {
        s.set_pdo_config(pdo_hz);
        s.enable_pdo();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double c0 = task_cpu_ns(session_tid);
    const double w0 = task_wakeups(session_tid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(g_seconds));
    const double c1 = task_cpu_ns(session_tid);
    const double w1 = task_wakeups(session_tid);
    const double wall = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    s.stop();
    hand.stop();
    return {(c1 - c0) / wall, (w1 - w0) / (wall / 1e9)};
}

// CPU share of a bare Asio steady timer re-armed every `period` on its own
// thread, over g_seconds.
double bare_timer_cpu(std::chrono::microseconds period) {
    boost::asio::io_context io;
    boost::asio::steady_timer timer(io);
    const auto stop_at = Clock::now() + std::chrono::seconds(g_seconds);
    std::function<void()> arm = [&] {
        timer.expires_after(period);
        timer.async_wait([&](const boost::system::error_code&) {
            if (Clock::now() < stop_at) arm();
        });
    };
    timespec a{}, b{};
    std::thread calibrate([&] {
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        arm();
        io.run();
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    });
    calibrate.join();
    const double ns = static_cast<double>(b.tv_sec - a.tv_sec) * 1e9 + static_cast<double>(b.tv_nsec - a.tv_nsec);
    return ns / (g_seconds * 1e9);
}

void idle_cpu() {
    const Idle_Figures off = idle_session_cpu(0);
    const Idle_Figures at100 = idle_session_cpu(100.0f);
    const double timer100 = bare_timer_cpu(std::chrono::microseconds(10000));
    const double timer1k = bare_timer_cpu(std::chrono::microseconds(1000));
    std::printf("Idle CPU of a started session (empty SDO queues; goal < 1 %% of one core):\n");
    std::printf("  PDO off:    %6.2f %% of one core, %.1f wake-ups/s\n", 100.0 * off.cpu, off.wakeups_per_s);
    std::printf("  PDO 100 Hz: %6.2f %% of one core (%.1f us per period), %.1f wake-ups per period\n",
                100.0 * at100.cpu, at100.cpu * 10000.0, at100.wakeups_per_s / 100.0);
    // For scale: a timer at the PDO rate (one wake-up per period; the cycle
    // itself needs several: RPDO write, TPDO request, its answer), and one
    // at 1 kHz, the rate of a scheduler that polls its queue every 1 ms.
    std::printf("  bare Asio timer at 100 Hz: %.2f %%, at 1 kHz: %.2f %% of one core\n", 100.0 * timer100,
                100.0 * timer1k);
}

}  // namespace

const char* const kUsage =
    "usage: bench_session [--seconds N] [--baud N] [--only pdo|sdo|faults|late|idle]\n"
    "Runs a control session against the simulated hand on a pseudo-terminal: PDO timing at 100 and\n"
    "500 Hz (with the TPDO offset and the published statistics, and a cycle whose TPDO answers are\n"
    "withheld), SDO read throughput with the PDO cycle off and at 100 Hz, wrong values and lost reads\n"
    "per 100,000 reads on the USB link with 1 % of the answers faulted, SDO reads at 500 Hz while a\n"
    "real-time spinner makes the session run late, the idle session's CPU.\n"
    "  --seconds N             length of the timing and CPU runs (default 10)\n"
    "  --baud N                line speed the hand paces its output at (default 4000000)\n"
    "  --only pdo|sdo|faults|late|idle   that part alone\n"
    "  --help, -h              this text\n";

int main(int argc, char** argv) {
    if (bench::help_requested(argc, argv, kUsage)) return 0;
    std::string only;  // "pdo", "sdo", "faults", "late" or "idle": that part alone
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds")) g_seconds = std::max(1, std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--baud")) g_baud = static_cast<unsigned>(std::atoll(argv[i + 1]));
        if (!std::strcmp(argv[i], "--only")) only = argv[i + 1];
    }
    Kelohub_Core::Utility::set_log_level(Kelohub_Core::Utility::Log_Level::WARN);
    // Every thread made from here on (the session's, the hand's, the bare
    // loop) inherits the same scheduling, real-time where the machine grants it.
    const hub_test::Realtime_Scope realtime;
    std::printf("kelo session benchmark: %u baud, scheduling %s\n", g_baud,
                realtime.granted ? "SCHED_FIFO 10" : "normal (no real-time priority granted)");
    if (only.empty() || only == "pdo") {
        pdo_timing(100.0f);
        pdo_timing(500.0f);
        silent_tpdo(100.0f);
    }
    if (only.empty() || only == "sdo") {
        sdo_throughput(0, 5.0);
        sdo_throughput(100.0f, 5.0);
    }
    if (only.empty() || only == "faults") faulted_usb_reads(100'000);
    if (only.empty() || only == "late") late_session_reads(5.0);
    if (only.empty() || only == "idle") idle_cpu();
    return 0;
}
