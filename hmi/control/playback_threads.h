// The three playbacks that stream joint position targets to the hand as PDO
// packets, each on a thread of its own:
//  - TrajectoryPlaybackThread moves from the current pose through a list of
//    target poses in small planned steps, one packet every 10 ms, and appends
//    every packet (and a marker line after each action) to the payload log;
//  - RecordedAnglesPlaybackThread replays recorded joint angles at an
//    adjustable speed;
//  - GlovePlaybackThread sends a payload log back line by line.
// Each reports its end with its own signals `finished` and `error(text)`
// (emitted on the playback thread; connect with a receiver to get them
// queued onto the GUI thread). The trajectory player emits `finished` at
// every end of its run, after `error` when the run failed, and only once the
// run has returned (its payload log closed, its tail wait over, is_running()
// false), so the end step finds the thread ended and a new start is taken.
// The thread is joined by the destructor, after a stop request.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/playback_host.h"
#include "control/points_planner.h"

class ObjectDictionary;
class PDOController;
class SocketClient;
class UserConfig;

class PlaybackThread : public QObject {
    Q_OBJECT
public:
    ~PlaybackThread() override;

    // Runs the playback on its own thread; a thread object runs once.
    // std::logic_error when started a second time.
    void start();
    // Waits for the end of the run; false when it still runs after the
    // time-out (forever when none is given).
    bool wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // True from start until the run has ended.
    bool is_running() const { return running_; }
    // Asks for a stop; the loop ends at its next check.
    virtual void stop_execution();
    bool stop_requested() const { return stop_requested_; }

    // Asks every playback that exists to stop and waits for each run to end
    // (the HMI's ordered end on a signal). GUI thread, like the playbacks'
    // owners.
    static void stop_all();
    // How many playbacks are running now.
    static int running_count();

signals:
    void finished();
    void error(const QString& text);

protected:
    PlaybackThread();
    virtual void run() = 0;
    // Called on the playback thread once run() has returned and the thread
    // counts as ended (is_running() false, wait() returns).
    virtual void run_returned() {}
    // Sleeps for the time, or less when a stop is asked.
    void pause_for(std::chrono::microseconds how_long);
    void emit_error(const std::string& text) { emit error(QString::fromStdString(text)); }
    // Asks for a stop and joins the thread; every derived destructor calls
    // it first, so the run never outlives the members it uses.
    void shutdown();

private:
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_requested_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    bool done_ = false;
    std::thread thread_;
};

class TrajectoryPlaybackThread : public PlaybackThread {
    Q_OBJECT
public:
    // A joint's current position is not known: planning from 0 would jump
    // the hand, so the run ends before it sends anything more.
    class UnknownStartError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    struct Action {
        std::int64_t index = 0;
        std::string name;
        Pose trajectory;
    };

    // std::invalid_argument, checked in this order: "pdo_controller is not
    // set", "action_sequence must be a non-empty list", "Action at index {i}
    // must be a dictionary", "Action '{name}' missing required 'trajectory'
    // field", "Action '{name}' trajectory must be a list of 20 integers".
    TrajectoryPlaybackThread(std::shared_ptr<SocketClient> socket_client, std::shared_ptr<ObjectDictionary> od,
                             std::shared_ptr<UserConfig> config, std::string device_name, std::uint8_t rpdo_id,
                             std::uint8_t tpdo_id, const nlohmann::json& action_sequence,
                             std::optional<std::filesystem::path> log_path, double step_angle_deg,
                             std::shared_ptr<PDOController> pdo_controller);
    ~TrajectoryPlaybackThread() override;

    void stop_execution() override;
    bool is_execution_running() const { return is_running() && !stop_requested(); }
    const std::vector<Action>& actions() const { return actions_; }
    const PointsPlanner& planner() const { return planner_; }

protected:
    void run() override;
    // Emits `finished`.
    void run_returned() override;

private:
    void execute_action(const Action& action, std::FILE* out);
    // The cache's 20 positions, the start of a move to `target`. A joint
    // that the hand's connection bitmap reports absent starts at its target
    // (it adds nothing to the planned distance); any other joint without a
    // value makes it throw UnknownStartError naming those joints.
    Pose start_pose(const Pose& target) const;

    std::shared_ptr<SocketClient> socket_client_;
    std::shared_ptr<ObjectDictionary> od_;
    std::shared_ptr<UserConfig> config_;
    std::string device_name_;
    PdoBytes rpdo_id_;
    PdoBytes tpdo_id_;
    std::vector<Action> actions_;
    std::optional<std::filesystem::path> log_path_;
    PointsPlanner planner_;
    std::shared_ptr<PDOController> pdo_controller_;
    std::uint64_t timestamp_us_ = 0;
};

class RecordedAnglesPlaybackThread : public PlaybackThread {
    Q_OBJECT
public:
    // std::invalid_argument "pdo_controller is not set". A speed of 0 or
    // none becomes 1.0 (a negative one when the run starts).
    RecordedAnglesPlaybackThread(const PlaybackHost* handler, std::shared_ptr<PDOController> pdo_controller,
                                 std::string device_name, std::filesystem::path angles_json_path,
                                 std::string handedness, std::uint8_t rpdo_id, std::uint8_t tpdo_id,
                                 std::optional<double> speed = 1.0, double base_interval_us = 10000.0);
    ~RecordedAnglesPlaybackThread() override;

    // Takes effect from the next frame; 0 or below becomes 1.0.
    void set_speed(double speed);
    double speed() const;

    // One frame of 20 angles in radians as joint counts (the first joint of
    // fingers 2-5 negated, clamped to the 32-bit range, halves to even).
    static Pose convert_frame(const nlohmann::json& frame);
    // The packet interval in µs and the wait in ms at a speed.
    static std::int64_t interval_us(double base_interval_us, double speed);
    static std::int64_t wait_ms(std::int64_t interval_us);

protected:
    void run() override;

private:
    const PlaybackHost* handler_;
    std::shared_ptr<PDOController> pdo_controller_;
    std::string device_name_;
    std::filesystem::path angles_json_path_;
    std::string handedness_;
    PdoBytes rpdo_id_;
    PdoBytes tpdo_id_;
    double base_interval_us_;
    mutable std::mutex speed_mutex_;
    double speed_;
};

class GlovePlaybackThread : public PlaybackThread {
    Q_OBJECT
public:
    using FinishedCallback = std::function<void()>;

    // Builds its own controller over the client, dictionary and settings
    // (std::invalid_argument without a socket client).
    GlovePlaybackThread(std::shared_ptr<SocketClient> socket_client, std::shared_ptr<ObjectDictionary> od,
                        std::shared_ptr<UserConfig> config, std::string device_name, int rpdo_id,
                        std::filesystem::path log_path, FinishedCallback finished_callback = nullptr);
    ~GlovePlaybackThread() override;

protected:
    void run() override;

private:
    std::shared_ptr<class EnhancedBaseController> controller_;
    std::string device_name_;
    int rpdo_id_;
    std::filesystem::path log_path_;
    FinishedCallback finished_callback_;
};
