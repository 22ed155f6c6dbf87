// Playback timing: the recorded demo at speeds 3, 0.3 and 20 and the
// trajectory player, each sending through the HMI's PDO socket to a UDP sink
// on loopback that records every datagram's arrival time. Prints, per run,
// the nominal interval, the arrival intervals (median, p95, max, mean), the
// achieved packet rate and whether every time stamp advanced by exactly the
// nominal interval.
//
//   bench_playback [--frames N]   (default 300 frames per demo run)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "control/pdo_controller.h"
#include "control/playback_threads.h"
#include "control/transport_adapter.h"
#include "driver/object_dictionary.h"
#include "driver/object_dictionary_adapter.h"
#include "driver/socket_client.h"
#include "driver/user_config.h"
#include "foundation/global_config.h"
#include "bench_options.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Drops every record below Error and sends the rest to stderr, so that the figures on stdout stay
// free of log lines.
class QuietLogger : public Logger {
public:
    void write_record(LogLevel level, std::string_view message, const LogOptions&, const Where&,
                      std::string_view) override {
        // A string_view need not end in a NUL, so the length is passed along with the pointer.
        if (level >= LogLevel::Error) std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    }
};

// Binds a loopback UDP socket to port 0, which lets the kernel pick a free port, and reads the
// chosen number back with getsockname. The caller owns the descriptor and closes it.
int bound_udp(int* port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    // 200 ms: recv gives up after this long without a datagram, which is what lets Sink::collect
    // look at its stop flag.
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// The socket is closed again at once: only the number is wanted, for a configuration entry that
// needs a port nobody holds.
int free_port() {
    int port = 0;
    ::close(bound_udp(&port));
    return port;
}

// One datagram as the sink saw it: the local time just after recv returned, and the sender's own
// stamp, left 0 when the datagram is too short to hold one.
struct Arrival {
    Clock::time_point at;
    std::uint32_t stamp;
};

// Records datagrams until `stop` and a quiet 200 ms.
class Sink {
public:
    Sink() { fd_ = bound_udp(&port_); }
    ~Sink() { ::close(fd_); }
    int port() const { return port_; }
    std::vector<Arrival> collect(const std::atomic<bool>& stop) {
        std::vector<Arrival> out;
        std::uint8_t buf[2048];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n < 0) {
                // The flag is looked at only when recv comes back empty-handed, so datagrams still
                // queued when it is set are recorded in this run and do not leak into the next
                // one, which uses the same socket.
                if (stop) break;
                continue;
            }
            std::uint32_t stamp = 0;
            // The stamp fills bytes 82 to 85, hence the minimum of 86. It is copied because that
            // offset need not be aligned for a 32-bit read.
            if (n >= 86) std::memcpy(&stamp, buf + 82, 4);
            out.push_back({Clock::now(), stamp});
        }
        return out;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Takes its own copy to sort, so the caller's order survives. The rank is rounded down: with 299
// gaps, p 0.95 gives 0.95 * 298 = 283.1, so element 283, and p 1.0 gives the last one, the
// maximum.
double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Stamps count as exact only if the first is 0 and each later one is stamp_step above its
// predecessor, so one lost datagram is enough for NOT EXACT. The rate is derived from the mean
// gap: 10 ms gives 100/s.
void report(const std::string& what, double nominal_ms, std::int64_t stamp_step, const std::vector<Arrival>& a) {
    std::vector<double> gaps;
    bool stamps_ok = !a.empty() && a.front().stamp == 0;
    for (std::size_t i = 1; i < a.size(); ++i) {
        gaps.push_back(std::chrono::duration<double, std::milli>(a[i].at - a[i - 1].at).count());
        // Widened to signed 64 bits so that a stamp running backwards gives a negative step
        // instead of wrapping.
        if (static_cast<std::int64_t>(a[i].stamp) - static_cast<std::int64_t>(a[i - 1].stamp) != stamp_step)
            stamps_ok = false;
    }
    const double mean =
        gaps.empty() ? 0 : std::accumulate(gaps.begin(), gaps.end(), 0.0) / static_cast<double>(gaps.size());
    std::printf(
        "%-22s packets %5zu  nominal %6.2f ms  median %6.2f  p95 %6.2f  max %7.2f  mean %6.2f ms  "
        "rate %6.1f/s  stamps +%lld us %s\n",
        what.c_str(), a.size(), nominal_ms, pct(gaps, 0.5), pct(gaps, 0.95), pct(gaps, 1.0), mean,
        mean > 0 ? 1000.0 / mean : 0.0, static_cast<long long>(stamp_step), stamps_ok ? "exact" : "NOT EXACT");
}

// Reports a connection at all times, since the only thing listening here is the sink.
struct Host : PlaybackHost {
    bool connected() const override { return true; }
};

}  // namespace

const char* const kUsage =
    "usage: bench_playback [--frames N]\n"
    "Plays the recorded demo at speeds 3, 0.3 and 20 and one trajectory through the HMI's PDO socket\n"
    "to a UDP sink on loopback, and prints the packet intervals, the rate and the time stamps.\n"
    "  --frames N   frames per demo run (default 300; a tenth at speed 0.3)\n"
    "  --help, -h   this text\n";

int main(int argc, char** argv) {
    if (bench::help_requested(argc, argv, kUsage)) return 0;
    int frames = 300;
    // The bound keeps argv[i + 1] within the arguments. Text that is not a number reads as 0 and
    // is raised to 2.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--frames") frames = std::max(2, std::atoi(argv[i + 1]));

    auto log = std::make_shared<QuietLogger>();
    global_config().update_global_logger(log);
    const fs::path dir = fs::temp_directory_path() / fmt::format("kelo_bench_playback_{}", ::getpid());
    fs::create_directories(dir);

    // Made before the configuration, because its port becomes pdo_remote_port there.
    Sink sink;
    const std::string yaml = fmt::format(
        "comm:\n  local_host: 127.0.0.1\n  remote_host: 127.0.0.1\n  ctrl_port: {}\n  sdo_remote_port: {}\n"
        "  pdo_remote_port: {}\n  sdo_local_port: {}\n  pdo_local_port: {}\n  rpdo_id_csp: 1\n  tpdo_id_csp: 0\n"
        "user:\n  device_name: hand\n  device_port: ''\n  window_enabled: true\n  tcp_echo: false\n"
        "  sdo_echo: false\n  pdo_echo: false\n  udp_echo: false\n  first_qt: false\n  debug_mode: true\n",
        free_port(), free_port(), sink.port(), free_port(), free_port());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // load_from_file reads it.
    std::ofstream(dir / "user_params.yaml") << yaml;
    auto config = std::make_shared<UserConfig>(log, (dir / "user_params.yaml").string());
    config->load_from_file();
    auto client = std::make_shared<SocketClient>(config, log);
    client->start_udp();
    auto pdo = std::make_shared<PDOController>(std::make_shared<TransportAdapter>(client));

    // A demo of `frames` small frames.
    nlohmann::json demo_frames = nlohmann::json::array();
    // Frame i holds 20 equal values of 0.001 * i, so frame 299 is all 0.299.
    for (int i = 0; i < frames; ++i) demo_frames.push_back(std::vector<double>(20, 0.001 * i));
    const fs::path demo = dir / "demo.json";
    std::ofstream(demo) << nlohmann::json{{"left_angles", demo_frames}}.dump();

    std::printf("recorded demo, %d frames per run, base interval 10000 us\n", frames);
    Host host;
    for (double speed : {3.0, 0.3, 20.0}) {
        // At speed 0.3, 300 frames become 30, about 1 s of playback instead of 10 s.
        const int run_frames = speed < 1 ? std::max(2, frames / 10) : frames;  // 33 ms per frame: keep it short
        if (run_frames != frames) {
            nlohmann::json few(demo_frames.begin(), demo_frames.begin() + run_frames);
            std::ofstream(demo) << nlohmann::json{{"left_angles", few}}.dump();
        } else {
            // Written again in full because the slow run before may have left its shortened demo
            // in the same file.
            std::ofstream(demo) << nlohmann::json{{"left_angles", demo_frames}}.dump();
        }
        std::atomic<bool> stop{false};
        std::vector<Arrival> arrivals;
        std::thread rx([&] { arrivals = sink.collect(stop); });
        RecordedAnglesPlaybackThread t(&host, pdo, "hand", demo, "Left", 1, 0, speed, 10000.0);
        t.start();
        t.wait();
        // Set only after the player has ended; arrivals belongs to the receiver thread until the
        // join.
        stop = true;
        rx.join();
        // The expected step comes from the player's own calculation, so the report compares what
        // was sent with what the player meant to send.
        const auto interval = RecordedAnglesPlaybackThread::interval_us(10000.0, speed);
        report(fmt::format("demo speed {}", speed),
               static_cast<double>(RecordedAnglesPlaybackThread::wait_ms(interval)), interval, arrivals);
    }

    // The trajectory player: 200 steps of 0.1 degree from a known pose.
    auto od = std::make_shared<ObjectDictionary>();
    // Indices run without a gap from 0x3005 (F1J1) to 0x3018 (F5J4), 20 objects for the 20 target
    // values.
    for (int f = 1; f <= 5; ++f)
        for (int j = 1; j <= 4; ++j)
            od->add_object(static_cast<std::uint16_t>(0x3000 + f * 4 + j), 0,
                           fmt::format("F{}J{} Position Actual Value", f, j), "int32", "rw");
    auto adapter = ObjectDictionaryAdapter::get(od);
    // Every position starts at 0, so the distance to the target, and with it the number of steps,
    // is known.
    for (const auto& [key, entry] : od->objects()) adapter->set_value_by_index(key.index, key.subindex, OdValue(0));
    std::vector<std::int64_t> target(20, 0);
    // That is about 5965232 counts per degree; 20 degrees in steps of 0.1 make the 200 steps. The
    // other 19 values stay at 0.
    target[0] = 119304647;  // 20 degrees
    {
        std::atomic<bool> stop{false};
        std::vector<Arrival> arrivals;
        std::thread rx([&] { arrivals = sink.collect(stop); });
        TrajectoryPlaybackThread t(client, od, config, "hand", 1, 0,
                                   nlohmann::json::array({{{"name", "bench"}, {"trajectory", target}}}),
                                   dir / "trajectory_payload.log", 0.1, pdo);
        t.start();
        t.wait();
        stop = true;
        rx.join();
        // Here the nominal interval is written out, 10 ms and 10000 us, not asked of the player.
        report("trajectory 0.1 deg", 10.0, 10000, arrivals);
    }

    client->stop_udp();
    // With an error_code a failed removal does not throw, and the benchmark still returns 0.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
