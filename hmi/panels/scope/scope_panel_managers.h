// The scope window's data manager: the sample store, the read timer that
// asks the hand for the chosen entries every millisecond while a capture
// runs, and the plot timer that moves new rows onto the plot lines every
// 50 ms; also the wheel zoom and the hover readout.
//
// The plot lines are kept here as point lists (at most kMaxLinePoints each,
// the oldest dropped); the chart's series show the part of each list that
// lies in the current x view, thinned to kMaxDrawnPoints (a bucket's lowest
// and highest point), so a long capture neither fills the memory nor slows
// the chart.
//
// GUI thread, except update_plot (any thread: it only reaches the store).
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointF>
#include <QTimer>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "control/scope_sink.h"
#include "panels/scope/scope_sample_store.h"

class SocketClient;
class Hand;
class EnhancedBaseController;
class ScopePanel;

class ScopePanelManagers : public QObject, public ScopeSink {
    Q_OBJECT
public:
    static constexpr int kPlotIntervalMs = 50;
    static constexpr int kReadIntervalMs = 1;
    // Rows a non-empty line takes at each refresh: the newest 49 of the new
    // ones, the older rows of the batch are not drawn (they stay in the
    // store and in the saved table).
    static constexpr std::size_t kLineRefreshRows = 49;
    static constexpr std::size_t kMaxLinePoints = 200000;
    static constexpr int kMaxDrawnPoints = 2000;
    static constexpr double kTimeWindowSec = 10.0;
    // A read whose answer has not come after this is given up on.
    static constexpr std::chrono::milliseconds kReadGiveUp{200};

    ScopePanelManagers(std::shared_ptr<SocketClient> client, std::shared_ptr<Hand> hand,
                       std::shared_ptr<EnhancedBaseController> controller, ScopePanel* panel,
                       std::shared_ptr<ScopeSampleStore> store = nullptr);

    // One sample of channel 0-3 into the store, and the store's channel
    // choice. Any thread (the data-update thread calls them through the
    // store it holds).
    void update_plot(int channel, const OdValue& value) override;
    ScopeChannelIndices channel_indices() const override { return store->channel_indices(); }

    // The plot refresh (plot timer).
    void update_plots();
    // One read tick (read timer): a read request for each set channel while
    // a capture runs, unless the channel's previous read is still
    // unanswered (for up to kReadGiveUp).
    void update_scope_status();

    // Start: empties the store and the lines, sets the time base, starts
    // both timers, sets the running flag and Scope_start, hover off.
    void start_capture();
    // Stop: the rows and lines stay (for reading and saving), the time base
    // goes, both timers stop, the flags clear, hover on.
    void stop_capture();
    // Clear: empties the store and the lines and resets the views.
    void clear_capture();

    // The window was shown: a running capture's refresh resumes.
    void window_shown();
    // The window was closed: the plot refresh stops and the hover handler
    // is disconnected; the capture, its rows and its lines stay.
    void window_closed();

    // Wheel zoom about the data point `at` (angle > 0 zooms in by 0.9).
    void zoom(QPointF at, int angle_delta);
    // Pointer move over the plot (the hover readout's handler).
    void on_pointer_moved(QPointF at, bool inside_plot);
    void switch_hover_on();
    void switch_hover_off();
    bool hover_connected() const { return static_cast<bool>(hover_connection_); }

    // The points of a plot line (channel 0-3), oldest first.
    const std::deque<QPointF>& line_points(int channel) const;
    // Shows on the chart the part of each line that lies in the x view.
    void show_lines();

    const std::shared_ptr<ScopeSampleStore> store;
    std::shared_ptr<SocketClient> client;
    std::shared_ptr<Hand> hand;
    std::shared_ptr<EnhancedBaseController> controller;
    ScopePanel* const panel;

    QTimer* plot_timer = nullptr;
    QTimer* read_timer = nullptr;
    bool is_scope_running = false;
    const std::size_t max_buffer_size;

private:
    void clear_lines();
    void set_views(double x_min, double x_max, double y_min, double y_max);

    // The last read request of a channel: the entry, its reply count then
    // and when it went out.
    struct ChannelRead {
        bool in_flight = false;
        OdKey key{};
        std::optional<std::uint64_t> replies_at_send;
        std::chrono::steady_clock::time_point sent_at{};
    };

    std::uint64_t cursor_ = 0;  // the store's next unplotted row
    std::array<ChannelRead, GlobalConfig::Scope_Channel_Count> channel_reads_{};
    std::array<std::deque<QPointF>, GlobalConfig::Scope_Channel_Count> line_points_;
    QMetaObject::Connection hover_connection_;
};
