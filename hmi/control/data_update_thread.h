// The thread that keeps the displays fed from the object-dictionary cache.
//
// On every pass it hands the scope sink the cached values of the four
// channels that the sink has chosen; on every 50th pass its
// DataAdapter copies 31 entries per joint and the connection bits into the
// hand model. It sends nothing to the hand.
//
// The thread is stopped and joined by its destructor, and every thread still
// running when the process exits is stopped and joined by an exit handler,
// so none outlives the objects it uses.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/joint_formatter.h"
#include "control/scope_sink.h"
#include "driver/hand.h"

class ObjectDictionaryAdapter;
class SocketClient;

class DataAdapter {
public:
    // One copied entry: the entry name after the joint key, the Joint field.
    struct UpdateConfig {
        std::string entry;
        std::string field;
    };
    // The 31 entries, in copy order.
    static const std::vector<UpdateConfig>& update_configs();

    DataAdapter(std::shared_ptr<SocketClient> client, Hand* hand);

    void set_scope_panel(std::shared_ptr<ScopeSink> scope);
    std::shared_ptr<ScopeSink> scope_panel() const;

    // Hands each set scope channel's cached value to the scope sink.
    void update_scope();
    // Copies the entries and the connection bits into the hand model.
    void _update_all_joints();

private:
    std::shared_ptr<ObjectDictionaryAdapter> adapter();

    std::shared_ptr<SocketClient> client_;
    Hand* hand_;
    mutable std::mutex scope_mutex_;
    std::shared_ptr<ScopeSink> scope_;
    // The adapter of the dictionary last seen (looked up once per dictionary).
    ObjectDictionary* adapter_od_ = nullptr;
    std::shared_ptr<ObjectDictionaryAdapter> adapter_;
};

class DataUpdateThread {
public:
    static constexpr int kStatusPollRate = 50;

    DataUpdateThread(std::shared_ptr<SocketClient> client, Hand* hand,
                     std::chrono::duration<double> update_interval = std::chrono::duration<double>(0.1));
    ~DataUpdateThread();
    DataUpdateThread(const DataUpdateThread&) = delete;
    DataUpdateThread& operator=(const DataUpdateThread&) = delete;

    // Starts the loop on its own thread (once; a second start does nothing
    // while it runs).
    void start();
    // Clears `running` and wakes the loop; wait() then joins it.
    void stop();
    // Joins the thread; true when it has ended (or never ran).
    bool wait();
    void pause() { paused_ = true; }
    void resume() { paused_ = false; }
    bool is_running() const { return running_; }
    bool is_paused() const { return paused_; }

    void set_scope_panel(std::shared_ptr<ScopeSink> scope) { data_adapter.set_scope_panel(std::move(scope)); }

    // Runs one pass on the calling thread (what the loop does each time).
    void run_pass();

    // Stops and joins every running thread (the exit handler calls it).
    static void stop_all();

    DataAdapter data_adapter;
    const std::shared_ptr<SocketClient> client;
    Hand* const hand;
    const std::chrono::duration<double> update_interval;
    std::atomic<int> status_poll_counter{0};
    int status_poll_rate = kStatusPollRate;
    // Turns of the loop so far, paused ones included (read from any thread).
    std::atomic<std::uint64_t> turns{0};

private:
    void run();
    // Sleeps, returning early when stopped.
    void nap(std::chrono::duration<double> how_long);

    std::atomic<bool> running_{false};
    std::atomic<bool> paused_{false};
    std::mutex wake_mutex_;
    std::condition_variable wake_;
    std::mutex thread_mutex_;
    std::thread thread_;
};
