// One stream of position packets at a time. The demo, the glove pose, a
// trajectory and a payload-log replay each send joint targets to the same
// hand; two of them at once would send it conflicting targets, and a stream
// that goes on after a disconnect reaches a hand the user believes idle. So a
// start is refused while another stream plays, and a disconnect or the main
// window's close stops every stream and waits for its thread. GUI thread.
#include <fmt/format.h>

#include <array>
#include <string_view>

#include "control/playback_threads.h"
#include "foundation/global_config.h"
#include "panels/common/slots/dialogs.h"
#include "panels/common/text/language_rows.h"
#include "panels/common/slots/panel_log.h"
#include "panels/top/top_panel.h"
#include "panels/top/top_panel_handlers.h"

namespace {

// The refusal's texts, in the interface's two languages. `what` names the
// streams by the kind words the handler uses.
struct StreamText {
    std::string_view kind;
    const char* zh;
    const char* en;
};
constexpr std::array<StreamText, 4> kStreamNames{{
    {"demo", "演示", "demo"},
    {"trajectory", "轨迹", "trajectory"},
    {"glove", "手套姿态", "glove pose"},
    {"replay", "回放", "replay"},
}};
constexpr const char* kRefusedZh = "同一时间只能播放一个动作: {}正在播放. 请先停止它或等待其结束, 再启动{}.";
constexpr const char* kRefusedEn =
    "Only one motion can play at a time: the {} is playing. Stop it or wait until it ends before starting the {}.";

bool chinese() { return global_config().language_formatter().get_current_language() == "zh_CN"; }

std::string stream_name(std::string_view kind, bool zh) {
    for (const auto& s : kStreamNames)
        if (s.kind == kind) return zh ? s.zh : s.en;
    return std::string(kind);
}

std::string refused_text(std::string_view playing, std::string_view starting, bool zh) {
    return fmt::format(fmt::runtime(zh ? kRefusedZh : kRefusedEn), stream_name(playing, zh), stream_name(starting, zh));
}

bool runs(const PlaybackThread* t) { return t && t->is_running(); }

// Asks the thread to stop and waits for it: `first`, then `more`; true when it ended.
bool stop_and_wait(PlaybackThread* t, std::chrono::milliseconds first, std::chrono::milliseconds more) {
    t->stop_execution();
    return t->wait(first) || t->wait(more);
}

}  // namespace

bool TopPanelHandlers::_refuse_second_stream(const std::string& kind) {
    std::string playing;
    // A demo start replaces the demo that plays; a trajectory start while a
    // trajectory plays gets the trajectory's own refusal.
    bool parked_demo = false;
    for (const auto& t : parked_threads) parked_demo = parked_demo || runs(t.get());
    if (kind != "demo" && (runs(demo_replay_thread) || parked_demo)) {
        playing = "demo";
    } else if (kind != "trajectory" && runs(trajectory_thread)) {
        playing = trajectory_mode == "glove" ? "glove" : "trajectory";
    } else if (runs(glove_replay_thread)) {
        playing = "replay";
    }
    if (playing.empty()) return false;
    hmi_log()->warning(fmt::format("{} refused: {}", kind, refused_text(playing, kind, false)));
    const bool zh = chinese();
    show_warning(top_panel, language_text("warning"), QString::fromStdString(refused_text(playing, kind, zh)));
    return true;
}

void TopPanelHandlers::_stop_position_streams() {
    // The demo: forgotten first, so neither its end (no loop restart, no end
    // step) nor its error reaches this handler any more.
    if (PlaybackThread* t = demo_replay_thread) {
        demo_replay_thread = nullptr;
        ++demo_generation;
        QObject::disconnect(t, nullptr, this, nullptr);
        std::unique_ptr<PlaybackThread> owned(t);
        if (owned->is_running()) {
            hmi_log()->info("Stopping the demo playback");
            if (!stop_and_wait(owned.get(), stream_waits.stop, stream_waits.after_force)) {
                hmi_log()->warning("Demo thread did not stop in time; it ends at its next frame");
                parked_threads.push_back(std::move(owned));
            }
        }
    }
    demo_running = false;

    // The trajectory and replay threads belong to their starters; they are
    // stopped and waited for here, their signals cut like the demo's.
    const std::pair<PlaybackThread*, const char*> others[] = {
        {trajectory_thread, "trajectory"},
        {glove_replay_thread, "replay"},
    };
    bool trajectory_stopped = false;
    for (const auto& [t, name] : others) {
        if (!runs(t)) continue;
        trajectory_stopped = trajectory_stopped || t == trajectory_thread;
        QObject::disconnect(t, nullptr, this, nullptr);
        hmi_log()->info(fmt::format("Stopping the {} playback", name));
        if (!stop_and_wait(t, stream_waits.stop, stream_waits.after_force))
            hmi_log()->warning(fmt::format("{} thread did not stop in time; it ends at its next packet", name));
    }
    // The trajectory's end step no longer runs: the mode goes back as it would.
    if (trajectory_stopped) trajectory_mode = "full";

    // Parked demo threads have been asked to stop already.
    for (auto it = parked_threads.begin(); it != parked_threads.end();) {
        if (!(*it)->is_running() || (*it)->wait(stream_waits.stop)) {
            it = parked_threads.erase(it);
        } else {
            ++it;
        }
    }
}
