// The top panel's fixture with position streams of each kind that a test can
// start directly: a recorded demo (a long file of its own), a trajectory from
// a known pose, and a replay of a long payload log. Their packets reach the
// fixture's PDO recorder, which stands in for the hub's channel.
#pragma once

#include <QCoreApplication>

#include <cstring>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "control/pdo_controller.h"
#include "control/playback_threads.h"
#include "top_panel_fixture.h"

namespace top_test {

inline QString tr_text(const char* key) {
    return QString::fromStdString(global_config().language_formatter().get_text(key));
}

// Collapses the repeats of a list command that a reset loop sends every
// 100 ms until its answer comes.
inline std::vector<std::string> collapse(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        if (l.rfind("ls", 0) == 0 && !out.empty() && out.back() == l) continue;
        out.push_back(l);
    }
    return out;
}

enum class Stream { Demo, Trajectory, Replay };

// A datagram no stream sends: once it has arrived, every earlier one has.
inline const Bytes kMarker = {0xEE, 0xEE, 0x5A, 0xA5};

// `frames` frames of twenty angles for each hand; angle k of frame i is
// (i + 1) * 0.001 * (k + 1) radians on the right hand and its negative on the left.
inline void write_demo_file(const std::filesystem::path& path, int frames) {
    nlohmann::json right = nlohmann::json::array(), left = nlohmann::json::array();
    for (int i = 0; i < frames; ++i) {
        nlohmann::json r = nlohmann::json::array(), l = nlohmann::json::array();
        for (int k = 0; k < 20; ++k) {
            r.push_back((i + 1) * 0.001 * (k + 1));
            l.push_back(-(i + 1) * 0.001 * (k + 1));
        }
        right.push_back(r);
        left.push_back(l);
    }
    std::ofstream(path) << nlohmann::json{{"right_angles", right}, {"left_angles", left}}.dump();
}

struct StreamsTest : TopPanelFixture {
    std::filesystem::path demo_file;
    std::filesystem::path replay_log;
    std::unique_ptr<TrajectoryPlaybackThread> trajectory;
    std::unique_ptr<GlovePlaybackThread> replay;

    void SetUp() override {
        TopPanelFixture::SetUp();
        demo_file = dir.path() / "long_demo.json";
        write_demo_file(demo_file, 6000);  // a minute at normal speed
        replay_log = dir.path() / "long_payload.log";
        std::ofstream out(replay_log);
        for (int i = 0; i < 6000; ++i) out << "01 00 " << (i % 2 ? "10 20" : "30 40") << "\n";
    }

    void TearDown() override {
        // The test's own threads go before the handler could reach them.
        if (top) {
            top->handler->trajectory_thread = nullptr;
            top->handler->glove_replay_thread = nullptr;
        }
        trajectory.reset();
        replay.reset();
        TopPanelFixture::TearDown();
    }

    // Starts a stream of the kind as its slot would, without the slot's checks,
    // and waits until it plays (has sent its first packet).
    void start(Stream s) {
        const std::size_t before = pdo.count();
        start_only(s);
        ASSERT_TRUE(packet_of(s, before));
    }

    void start_only(Stream s) {
        TopPanelHandlers* h = top->handler;
        switch (s) {
            case Stream::Demo: {
                auto* t = new RecordedAnglesPlaybackThread(h, h->pdo_controller, "hand", demo_file, "Right", 1, 0);
                h->demo_replay_thread = t;
                t->start();
                break;
            }
            case Stream::Trajectory: {
                for (int f = 1; f <= 5; ++f)
                    for (int j = 1; j <= 4; ++j) reply(joint(f, j) + " Position Actual Value", OdValue(0));
                nlohmann::json actions = nlohmann::json::array();
                for (int i = 0; i < 6; ++i)
                    actions.push_back({{"name", fmt::format("a{}", i)},
                                       {"trajectory", std::vector<std::int64_t>(20, i % 2 ? 0 : 1500000000)}});
                trajectory = std::make_unique<TrajectoryPlaybackThread>(client, od, config, "hand", 1, 0, actions,
                                                                        std::nullopt, 1.0, h->pdo_controller);
                h->trajectory_thread = trajectory.get();
                trajectory->start();
                break;
            }
            case Stream::Replay:
                replay = std::make_unique<GlovePlaybackThread>(client, od, config, "hand", 1, replay_log);
                h->glove_replay_thread = replay.get();
                replay->start();
                break;
        }
    }

    bool any_running() const {
        const TopPanelHandlers* h = top->handler;
        for (const PlaybackThread* t : {h->demo_replay_thread, h->trajectory_thread, h->glove_replay_thread})
            if (t && t->is_running()) return true;
        return false;
    }

    // Tells the streams' packets apart: the replay's are 4 bytes; of the
    // 86-byte position packets, the demo's first joint of finger 2 is
    // negated (a negative count), the trajectory's positions never are.
    static Stream kind_of(const Bytes& d) {
        if (d.size() != 86) return Stream::Replay;
        std::int32_t f2j1 = 0;
        std::memcpy(&f2j1, d.data() + 2 + 4 * 4, sizeof f2j1);
        return f2j1 < 0 ? Stream::Demo : Stream::Trajectory;
    }

    // Waits for a packet of a stream of that kind among those after the
    // first `from` (the demo reads a long file first, which takes a while on
    // a loaded machine).
    bool packet_of(Stream s, std::size_t from) const {
        return panel_test::wait_until(
            [&] {
                const auto got = pdo.datagrams();
                for (std::size_t i = from; i < got.size(); ++i)
                    if (kind_of(got[i]) == s) return true;
                return false;
            },
            20000);
    }

    void send_pdo_marker() {
        top->handler->pdo_controller->write_pdo("hand", std::span<const std::uint8_t>(kMarker));
        ASSERT_TRUE(panel_test::wait_until([&] {
            const auto got = pdo.datagrams();
            return std::find(got.begin(), got.end(), kMarker) != got.end();
        }));
    }
};

}  // namespace top_test
