/*
 * Streams joint targets to the hand as PDO packets from worker threads. The base class owns the
 * thread, the stop flag and a process-wide registry; start() launches the thread, which calls the
 * derived run(). The trajectory and recorded-angle loops build a pose, pack it, give it to
 * PDOController::write_pdo and then sleep in pause_for, which a stop request cuts short. The glove
 * replay leaves its loop to EnhancedBaseController and passes it a stop test. Each derived
 * destructor must call shutdown() before its members are destroyed.
 */
#include "control/playback_threads.h"

#include <set>

#include <fmt/format.h>

#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "control/enhanced_base_controller.h"
#include "control/joint_formatter.h"
#include "control/pdo_controller.h"
#include "driver/hand_shape.h"
#include "driver/object_dictionary_adapter.h"
#include "driver/object_mapping.h"
#include "driver/socket_client.h"
#include "foundation/global_config.h"

namespace {

// Actions named a and b give ['a', 'b'] and an empty list gives []. Quotes inside a name are not
// escaped, so the result is for log text only.
std::string quoted_names(const std::vector<TrajectoryPlaybackThread::Action>& actions) {
    std::string out = "[";
    for (std::size_t i = 0; i < actions.size(); ++i) {
        if (i) out += ", ";
        out += "'" + actions[i].name + "'";
    }
    return out + "]";
}

// The kind of a JSON value, as the error texts name it.
std::string kind_of(const nlohmann::json& v) {
    // Signed and unsigned integers share one name. The default branch takes null and the remaining
    // kinds of the library.
    switch (v.type()) {
        case nlohmann::json::value_t::object: return "dict";
        case nlohmann::json::value_t::array: return "list";
        case nlohmann::json::value_t::string: return "str";
        case nlohmann::json::value_t::boolean: return "bool";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "int";
        case nlohmann::json::value_t::number_float: return "float";
        default: return "NoneType";
    }
}

// Rounds to the nearest whole number, halves to even.
double round_half_even(double v) {
    // For example, 2.5 becomes 2 and 3.5 becomes 4.
    const double r = std::nearbyint(v);  // the default rounding mode is to nearest, ties to even
    return r;
}

}  // namespace

// ---------------------------------------------------------------- base

namespace {

// Every playback object that exists, for stop_all.
std::mutex& playback_registry_mutex() {
    // Allocated on first use and not freed, so the mutex still exists if a playback is destroyed
    // while static objects are being torn down.
    static auto* m = new std::mutex();
    return *m;
}
// Holds plain pointers without ownership. Take playback_registry_mutex() before touching the set.
std::set<PlaybackThread*>& playback_registry() {
    static auto* r = new std::set<PlaybackThread*>();
    return *r;
}

}  // namespace

// The object becomes visible to stop_all before its derived part is built. That works because a
// playback that has not started makes wait() return at once.
PlaybackThread::PlaybackThread() {
    std::lock_guard lock(playback_registry_mutex());
    playback_registry().insert(this);
}

PlaybackThread::~PlaybackThread() {
    // Usually a repeat of the derived destructor's call, which then finds the run done and the
    // thread already joined. It must come before the registry lock: stop_all holds that lock while
    // it waits for runs.
    shutdown();
    std::lock_guard lock(playback_registry_mutex());
    playback_registry().erase(this);
}

void PlaybackThread::stop_all() {
    // Held through the whole loop, so no object can leave the registry and be destroyed while its
    // pointer is in use. Code on a playback thread must therefore not create, destroy or count
    // playbacks, or it would wait for this lock while the loop waits for that thread.
    std::lock_guard lock(playback_registry_mutex());
    for (PlaybackThread* t : playback_registry()) {
        // The base class's own request and wait: a derived part may be
        // on its way out already.
        t->PlaybackThread::stop_execution();
        t->wait();
    }
}

int PlaybackThread::running_count() {
    std::lock_guard lock(playback_registry_mutex());
    int n = 0;
    for (PlaybackThread* t : playback_registry()) n += t->is_running() ? 1 : 0;
    return n;
}

void PlaybackThread::start() {
    // Held until thread_ is assigned. Even a run that ends at once has to wait for this mutex
    // before it can report itself done.
    std::lock_guard lock(mutex_);
    if (started_) throw std::logic_error("a playback thread runs only once");
    started_ = true;
    running_ = true;
    thread_ = std::thread([this] {
        // An exception that left the thread function would terminate the process. These handlers
        // only log; the derived run() methods catch their own standard exceptions and emit the
        // error signal.
        try {
            run();
        } catch (const std::exception& e) {
            hmi_log()->error(fmt::format("playback thread error: {}", e.what()));
        } catch (...) {
            hmi_log()->error("playback thread error: unknown error");
        }
        {
            // Both values change under the mutex, so a waiter cannot test done_ and then fall
            // asleep after the notification has passed.
            std::lock_guard l(mutex_);
            done_ = true;
            running_ = false;
        }
        changed_.notify_all();
        // The destructor joins this thread, so the object outlives the call.
        run_returned();
    });
}

bool PlaybackThread::wait(std::optional<std::chrono::milliseconds> timeout) {
    std::unique_lock lock(mutex_);
    // Nothing to wait for: a playback that was never started counts as ended.
    if (!started_) return true;
    // A thread cannot join itself. A slot that runs directly on the playback thread gets false
    // here, even when done_ is already set.
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) return false;
    if (timeout) {
        // The time-out covers only the wait for done_. The join below has no limit and also waits
        // for run_returned() and the slots it calls directly.
        if (!changed_.wait_for(lock, *timeout, [this] { return done_; })) return false;
    } else {
        changed_.wait(lock, [this] { return done_; });
    }
    if (thread_.joinable()) {
        // Released before the join, because code called from run_returned() may need this mutex,
        // for example by calling wait().
        lock.unlock();
        thread_.join();
    }
    return true;
}

void PlaybackThread::stop_execution() {
    {
        // The flag is atomic, yet it is set under the mutex so that a request cannot fall between
        // the test in pause_for and its sleep. Nothing clears it again: a request made before
        // start() stops the loop at its first check.
        std::lock_guard lock(mutex_);
        stop_requested_ = true;
    }
    changed_.notify_all();
}

void PlaybackThread::shutdown() {
    // The qualified name bypasses the derived override, so tearing an object down does not log a
    // user stop request.
    PlaybackThread::stop_execution();
    wait();
}

void PlaybackThread::pause_for(std::chrono::microseconds how_long) {
    std::unique_lock lock(mutex_);
    // The predicate makes the sleep ignore spurious wake-ups, and returns at once when a stop was
    // requested beforehand.
    changed_.wait_for(lock, how_long, [this] { return stop_requested_.load(); });
}

// ---------------------------------------------------------------- trajectory

TrajectoryPlaybackThread::TrajectoryPlaybackThread(std::shared_ptr<SocketClient> socket_client,
                                                   std::shared_ptr<ObjectDictionary> od,
                                                   std::shared_ptr<UserConfig> config, std::string device_name,
                                                   std::uint8_t rpdo_id, std::uint8_t tpdo_id,
                                                   const nlohmann::json& action_sequence,
                                                   std::optional<std::filesystem::path> log_path, double step_angle_deg,
                                                   std::shared_ptr<PDOController> pdo_controller)
    : socket_client_(std::move(socket_client)),
      od_(std::move(od)),
      config_(std::move(config)),
      device_name_(std::move(device_name)),
      rpdo_id_{rpdo_id},
      tpdo_id_{tpdo_id},
      log_path_(std::move(log_path)),
      planner_(step_angle_deg),
      pdo_controller_(std::move(pdo_controller)) {
    // A throw from this constructor still runs the base destructor, which takes the object out of
    // the registry again.
    if (!pdo_controller_) throw std::invalid_argument("pdo_controller is not set");
    if (!action_sequence.is_array() || action_sequence.empty())
        throw std::invalid_argument("action_sequence must be a non-empty list");
    for (std::size_t i = 0; i < action_sequence.size(); ++i) {
        const auto& a = action_sequence[i];
        if (!a.is_object()) throw std::invalid_argument(fmt::format("Action at index {} must be a dictionary", i));
        Action action;
        // The position supplies the default name, such as action_0. A name in the input replaces
        // it unless it is null; a name that is not a string is used in its JSON text form, so 7
        // becomes "7".
        action.name = fmt::format("action_{}", i);
        if (a.contains("name") && !a["name"].is_null())
            action.name = a["name"].is_string() ? a["name"].get<std::string>() : a["name"].dump();
        action.index = static_cast<std::int64_t>(i);
        // An index in the input wins over the position; one that is not an integer is ignored
        // rather than refused.
        if (a.contains("index") && a["index"].is_number_integer()) action.index = a["index"].get<std::int64_t>();
        if (!a.contains("trajectory"))
            throw std::invalid_argument(fmt::format("Action '{}' missing required 'trajectory' field", action.name));
        const auto& t = a["trajectory"];
        // Built once because the length, type and range checks below all throw the same error.
        const auto bad =
            std::invalid_argument(fmt::format("Action '{}' trajectory must be a list of 20 integers", action.name));
        if (!t.is_array() || t.size() != kPoseJoints) throw bad;
        for (const auto& v : t) {
            // Targets are joint counts of the 32-bit packet field.
            if (!v.is_number_integer()) throw bad;
            const auto n = v.get<std::int64_t>();
            // 2147483647 is accepted and 2147483648 is refused. A value written as 5.0 already
            // failed above, since it is stored as a floating-point number.
            if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) throw bad;
            action.trajectory.push_back(n);
        }
        actions_.push_back(std::move(action));
    }
    hmi_log()->info(fmt::format("Initialized TrajectoryPlaybackThread with {} actions: {}", actions_.size(),
                                quoted_names(actions_)));
}

TrajectoryPlaybackThread::~TrajectoryPlaybackThread() { shutdown(); }

void TrajectoryPlaybackThread::stop_execution() {
    PlaybackThread::stop_execution();
    hmi_log()->info("Stop request sent to trajectory thread");
}

Pose TrajectoryPlaybackThread::start_pose(const Pose& target) const {
    // The dictionary given to the constructor comes first, then the client's own. With neither,
    // there is no adapter, every joint counts as unknown and the method throws.
    std::shared_ptr<ObjectDictionary> od = od_;
    if (!od && socket_client_) od = socket_client_->od();
    std::shared_ptr<ObjectDictionaryAdapter> adapter;
    if (od) adapter = ObjectDictionaryAdapter::get(od);
    // Joints the hand does not have never report a position; while the
    // bitmap is not known every joint counts as present.
    std::optional<std::uint64_t> bitmap;
    if (adapter) {
        // An entry without a value leaves the bitmap unset, which is different from a bitmap of 0,
        // where no joint has its bit set.
        if (const auto b = adapter->get_value_by_name(main_board_entry::Joints_Connection_Bitmap.name))
            bitmap = static_cast<std::uint64_t>(b->as_int());
    }
    Pose pose;
    std::vector<std::string> unknown;
    for (int f = 1; f <= GlobalConfig::FINGER_PER_HAND; ++f) {
        for (int j = 1; j <= GlobalConfig::JOINT_PER_FINGER; ++j) {
            const std::string key = object_mapping::joint_key(f, j);
            if (bitmap && !DataFormatter::_format_connection_status(*bitmap, f, j)) {
                // Each pass adds exactly one value, so pose.size() is the index of the current
                // joint: (f - 1) * JOINT_PER_FINGER + (j - 1). Any new branch in this loop must
                // keep that.
                pose.push_back(target.at(pose.size()));
                continue;
            }
            std::optional<OdValue> v;
            if (adapter)
                v = adapter->get_value_by_name(
                    object_mapping::joint_entry_name(key, joint_entry::Position_Actual_Value));
            if (!v) unknown.push_back(key);
            // The 0 only keeps the indices in step. It is never returned, because a joint in
            // unknown makes the method throw below.
            pose.push_back(v ? v->as_int() : 0);
        }
    }
    // Thrown after the loop rather than at the first gap, so that one message names every joint
    // concerned.
    if (!unknown.empty()) {
        std::string names;
        for (const auto& k : unknown) names += (names.empty() ? "" : ", ") + k;
        throw UnknownStartError(
            fmt::format("current position unknown for joints {}: no Position Actual Value received yet, "
                        "nothing sent",
                        names));
    }
    return pose;
}

void TrajectoryPlaybackThread::execute_action(const Action& action, std::FILE* out) {
    try {
        hmi_log()->info(fmt::format("Executing trajectory for action: {}", action.name));
        // Each action is planned from the positions reported now, not from the previous action's
        // target, so a move that fell short does not cause a jump.
        const Pose start = start_pose(action.trajectory);
        const auto points = planner_.get_step_points(start, action.trajectory);
        hmi_log()->info(fmt::format("Generated {} step points for action: {}", points.size(), action.name));
        for (const auto& point : points) {
            // Tested before each packet, so a request that arrives during the pause prevents the
            // next send.
            if (stop_requested()) {
                hmi_log()->info(fmt::format("Trajectory execution stopped during action: {}", action.name));
                return;
            }
            const auto packet = pack_step_point_to_pdo(point, rpdo_id_, tpdo_id_, timestamp_us_);
            pdo_controller_->write_pdo(device_name_, std::span<const std::uint8_t>(packet));
            if (out) {
                const std::string line = payload_log_line(packet);
                std::fwrite(line.data(), 1, line.size(), out);
                // Flushed after each packet, so the lines already written survive if the process
                // ends abruptly.
                std::fflush(out);
            }
            // Advances by the nominal 10 ms and carries on across actions. If the first action
            // sends 50 packets, they are stamped 0 to 490000 and the next action starts at 500000;
            // the pause between actions is not counted.
            timestamp_us_ += 10000;
            pause_for(std::chrono::milliseconds(10));
        }
        hmi_log()->info(fmt::format("Completed trajectory execution for action: {}", action.name));
    } catch (const UnknownStartError&) {
        throw;  // ends the run: every later action would fail the same way
    } catch (const std::exception& e) {
        // Any other failure ends only this action. The run goes on with the next one, so error can
        // be emitted more than once before finished.
        hmi_log()->error(fmt::format("Error executing trajectory for action {}: {}", action.name, e.what()));
        emit_error(e.what());
    }
}

void TrajectoryPlaybackThread::run() {
    std::FILE* out = nullptr;
    try {
        if (log_path_ && !log_path_->empty()) {
            if (log_path_->has_parent_path()) std::filesystem::create_directories(log_path_->parent_path());
            // Opened for appending, so earlier runs stay in the log.
            out = std::fopen(log_path_->c_str(), "ab");
            if (!out)
                throw std::runtime_error(fmt::format("cannot open {}: {}", log_path_->string(), std::strerror(errno)));
        }
        const std::size_t total = actions_.size();
        hmi_log()->info(fmt::format("Starting trajectory execution with {} actions", total));
        // Checked once before anything is sent: one error for the run, not
        // one per action.
        start_pose(actions_.front().trajectory);
        bool stopped = false;
        for (std::size_t i = 0; i < total; ++i) {
            if (stop_requested()) {
                hmi_log()->info("Trajectory execution stopped by user");
                stopped = true;
                break;
            }
            hmi_log()->info(fmt::format("Executing action {}/{}: {}", i + 1, total, actions_[i].name));
            execute_action(actions_[i], out);
            // Checked again because execute_action also returns normally when it was stopped.
            // Breaking here keeps the marker from being written after a partly sent action.
            if (stop_requested()) {
                hmi_log()->info("Trajectory execution stopped by user");
                stopped = true;
                break;
            }
            if (out) {
                const std::string marker = payload_log_line(payload_marker_packet());
                std::fwrite(marker.data(), 1, marker.size(), out);
                std::fflush(out);
            }
            // Separates two actions and is skipped after the last. A stop during this pause is
            // noticed at the top of the loop.
            if (i + 1 < total) pause_for(std::chrono::milliseconds(1000));
        }
        hmi_log()->info(stopped ? "Trajectory execution was stopped" : "Trajectory execution completed successfully");
    } catch (const std::exception& e) {
        // Also receives the UnknownStartError that execute_action passes on, as well as failures
        // to create or open the log.
        hmi_log()->error(fmt::format("Error during trajectory execution: {}", e.what()));
        emit_error(e.what());
    }
    // Placed after the handler so the file is closed on both paths. fclose can still report a
    // write error that was held back until now.
    if (out && std::fclose(out) != 0)
        hmi_log()->error(fmt::format("Error closing output file: {}", std::strerror(errno)));
    // A plain sleep that a stop request does not shorten, so wait() and the destructor can take
    // this much longer.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

void TrajectoryPlaybackThread::run_returned() {
    // The end step (and the demo's or glove pose's one) hangs on `finished`:
    // it comes however the run ended, after `error` when it failed.
    emit finished();
}

// ---------------------------------------------------------------- recorded demo

RecordedAnglesPlaybackThread::RecordedAnglesPlaybackThread(
    const PlaybackHost* handler, std::shared_ptr<PDOController> pdo_controller, std::string device_name,
    std::filesystem::path angles_json_path, std::string handedness, std::uint8_t rpdo_id, std::uint8_t tpdo_id,
    std::optional<double> speed, double base_interval_us)
    : handler_(handler),
      pdo_controller_(std::move(pdo_controller)),
      device_name_(std::move(device_name)),
      angles_json_path_(std::move(angles_json_path)),
      handedness_(std::move(handedness)),
      rpdo_id_{rpdo_id},
      tpdo_id_{tpdo_id},
      base_interval_us_(base_interval_us),
      speed_(speed && *speed != 0.0 ? *speed : 1.0) {
    // A null handler is let through here; run() reports it as a device that is not connected.
    if (!pdo_controller_) throw std::invalid_argument("pdo_controller is not set");
}

RecordedAnglesPlaybackThread::~RecordedAnglesPlaybackThread() { shutdown(); }

void RecordedAnglesPlaybackThread::set_speed(double speed) {
    std::lock_guard lock(speed_mutex_);
    // Written as a test for greater than zero, so that NaN also becomes 1.0.
    speed_ = speed > 0.0 ? speed : 1.0;
}

double RecordedAnglesPlaybackThread::speed() const {
    std::lock_guard lock(speed_mutex_);
    return speed_;
}

// With a base of 10000, speed 1.5 gives 6667, while speed 20 gives 500 and is raised to the floor
// of 1000. The upper limit applies before the cast, because converting a double beyond the 64-bit
// range is undefined; a tiny speed can make the quotient infinite.
std::int64_t RecordedAnglesPlaybackThread::interval_us(double base_interval_us, double speed) {
    const double v = round_half_even(base_interval_us / speed);
    return std::max<std::int64_t>(1000, static_cast<std::int64_t>(std::min(v, 1e15)));
}

// 6667 becomes 7, and 2500 becomes 2 because halves go to even. The minimum of 1 keeps the loop
// from running without a pause.
std::int64_t RecordedAnglesPlaybackThread::wait_ms(std::int64_t interval_us) {
    return std::max<std::int64_t>(
        1, static_cast<std::int64_t>(round_half_even(static_cast<double>(interval_us) / 1000.0)));
}

Pose RecordedAnglesPlaybackThread::convert_frame(const nlohmann::json& frame) {
    if (!frame.is_array() || frame.size() != kPoseJoints)
        throw std::invalid_argument(
            fmt::format("Invalid frame: expected 20 angles, got {}", frame.is_array() ? frame.size() : 0));
    // Counts per radian: an angle of pi / 2 comes out as a quarter of kCountsPerTurn.
    constexpr double scale = kCountsPerTurn / (2.0 * std::numbers::pi);
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    Pose out;
    constexpr std::size_t kJointsPerFinger = GlobalConfig::JOINT_PER_FINGER;
    out.reserve(kPoseJoints);
    // An index divisible by the joints per finger is the first joint of a finger, and the lower
    // bound in the sign test leaves out finger 1.
    for (std::size_t i = 0; i < kPoseJoints; ++i) {
        const auto& a = frame[i];
        if (!a.is_number()) throw std::invalid_argument(fmt::format("Invalid angle {}: expected a number", i));
        double counts = a.get<double>() * scale;
        // The first joint of fingers 2-5 turns the other way. Negate before
        // clamping, so the result always fits the 32-bit field.
        if (i >= kJointsPerFinger && i % kJointsPerFinger == 0) counts = -counts;
        // Has to come before the clamp, which would let NaN through to an undefined integer cast.
        // An infinite value needs no test, as the clamp brings it to a limit.
        if (std::isnan(counts)) throw std::invalid_argument(fmt::format("Invalid angle {}: not a number", i));
        // A negated joint at -2147483648 counts becomes 2147483648 and is cut to 2147483647 here.
        counts = std::clamp(counts, lo, hi);
        out.push_back(static_cast<std::int64_t>(round_half_even(counts)));
    }
    return out;
}

void RecordedAnglesPlaybackThread::run() {
    try {
        // This exit and the one for a lost connection emit only error, without finished.
        if (!handler_ || !handler_->connected()) {
            emit_error("device is not connected, failed to start recorded angles playback");
            return;
        }
        {
            std::lock_guard lock(speed_mutex_);
            // The constructor replaces only zero. A negative speed would give a negative interval,
            // which interval_us raises to 1000, ten times the normal rate at the default base.
            if (speed_ < 0.0) speed_ = 1.0;
        }
        nlohmann::json doc;
        {
            // The inner block closes the file before playback begins. Malformed JSON throws from
            // parse and ends in the handler below.
            std::ifstream in(angles_json_path_, std::ios::binary);
            if (!in) throw std::runtime_error(fmt::format("cannot open {}", angles_json_path_.string()));
            doc = nlohmann::json::parse(in);
        }
        std::string hand_lower = handedness_;
        // The cast matters because tolower is undefined for negative char values other than EOF.
        for (auto& c : hand_lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Only the first letter decides: "Left" and "L" select the left hand, and anything else,
        // even an empty string, selects the right.
        const std::string key = (!hand_lower.empty() && hand_lower[0] == 'l') ? "left_angles" : "right_angles";
        if (!doc.is_object() || !doc.contains(key) || !doc[key].is_array() || doc[key].empty())
            throw std::runtime_error(
                fmt::format("Invalid angles json: missing or empty '{}' in {}", key, angles_json_path_.string()));
        // Refers into doc, which must stay alive and unchanged for the whole loop.
        const auto& frames = doc[key];
        std::uint64_t timestamp = 0;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (!handler_->connected()) {
                emit_error("device disconnected during playback");
                return;
            }
            // A user stop leaves the loop and still reaches finished, unlike a disconnect, which
            // returns after error.
            if (stop_requested()) {
                hmi_log()->info("Recorded angles playback stopped by user");
                break;
            }
            const auto& frame = frames[i];
            // Frames are checked as they come up, not in advance: if frame 30 is bad, frames 0 to
            // 29 have already been sent when the error appears.
            if (!frame.is_array())
                throw std::runtime_error(fmt::format("Invalid frame {}: expected list, got {}", i, kind_of(frame)));
            // Read once per frame, so the timestamp step and the pause come from the same speed
            // even if set_speed is called in between.
            const double s = speed();
            const std::int64_t interval = interval_us(base_interval_us_, s);
            const std::int64_t wait = wait_ms(interval);
            const Pose pose = convert_frame(frame);
            const auto packet = pack_step_point_to_pdo(pose, rpdo_id_, tpdo_id_, timestamp);
            pdo_controller_->write_pdo(device_name_, std::span<const std::uint8_t>(packet));
            // Adds the interval in microseconds, not the rounded pause. At speed 1.5 the stamps
            // advance by 6667 while the thread sleeps 7 ms.
            timestamp += static_cast<std::uint64_t>(interval);
            pause_for(std::chrono::milliseconds(wait));
        }
        // Emitted from inside run(), so is_running() is still true for a slot called directly,
        // unlike with the trajectory player.
        emit finished();
    } catch (const std::exception& e) {
        hmi_log()->error(fmt::format("Recorded angles playback error: {}", e.what()));
        emit_error(e.what());
    }
}

// ---------------------------------------------------------------- glove replay

GlovePlaybackThread::GlovePlaybackThread(std::shared_ptr<SocketClient> socket_client,
                                         std::shared_ptr<ObjectDictionary> od, std::shared_ptr<UserConfig> config,
                                         std::string device_name, int rpdo_id, std::filesystem::path log_path,
                                         FinishedCallback finished_callback)
    : controller_(std::make_shared<EnhancedBaseController>(std::move(od), std::move(socket_client), std::move(config))),
      device_name_(std::move(device_name)),
      rpdo_id_(rpdo_id),
      log_path_(std::move(log_path)),
      finished_callback_(std::move(finished_callback)) {}

GlovePlaybackThread::~GlovePlaybackThread() { shutdown(); }

void GlovePlaybackThread::run() {
    try {
        // Runs on this thread. The lambda captures this, which stays valid because the destructor
        // waits for the run to end.
        controller_->glove_playback(device_name_, rpdo_id_, log_path_, [this] { return stop_requested(); });
        // A callback takes the place of the signal: when one is set, finished is not emitted. It
        // is called on the playback thread, and a standard exception it throws is emitted as error
        // below.
        if (finished_callback_)
            finished_callback_();
        else
            emit finished();
    } catch (const std::exception& e) {
        emit_error(e.what());
    }
}
