/*
 * Runs a capture on two timers that meet only in the sample store. The read tick sends requests
 * for the chosen entries, and the samples enter the store through update_plot or the store itself;
 * the plot tick takes the rows after cursor_, appends them to the point lists, fits the axes and
 * redraws. The lists are the source for everything on screen: zooming and the hover readout work
 * from them, not from the thinned series. Start and Clear therefore reset the store, cursor_ and
 * the lists together, in that order.
 */
#include "panels/scope/scope_panel_managers.h"

#include <QList>

#include <algorithm>
#include <cmath>
#include <limits>

#include "control/enhanced_base_controller.h"
#include "driver/hand.h"
#include "driver/socket_client.h"
#include "panels/common/slots/slot_guard.h"
#include "panels/scope/scope_panel.h"

namespace {

// The first point whose time is not less than t.
std::deque<QPointF>::const_iterator lower_time(const std::deque<QPointF>& points, double t) {
    // A binary search, so the points must be in rising time order, which appending the rows as
    // they come keeps.
    return std::lower_bound(points.begin(), points.end(), t, [](const QPointF& p, double v) { return p.x() < v; });
}

}  // namespace

// A null store is replaced by a new one. The store member is declared before max_buffer_size and
// so is ready when its bound is read. The timers are only set up here; start_capture starts them.
ScopePanelManagers::ScopePanelManagers(std::shared_ptr<SocketClient> client_, std::shared_ptr<Hand> hand_,
                                       std::shared_ptr<EnhancedBaseController> controller_, ScopePanel* panel_,
                                       std::shared_ptr<ScopeSampleStore> store_)
    : QObject(panel_),
      store(store_ ? std::move(store_) : std::make_shared<ScopeSampleStore>()),
      client(std::move(client_)),
      hand(std::move(hand_)),
      controller(std::move(controller_)),
      panel(panel_),
      max_buffer_size(store->max_rows()) {
    plot_timer = new QTimer(this);
    plot_timer->setInterval(kPlotIntervalMs);
    connect(plot_timer, &QTimer::timeout, this, guarded([this] { update_plots(); }));
    read_timer = new QTimer(this);
    // Qt's default coarse type tolerates some drift of the interval, which a period of 1 ms cannot
    // afford.
    read_timer->setTimerType(Qt::PreciseTimer);
    read_timer->setInterval(kReadIntervalMs);
    connect(read_timer, &QTimer::timeout, this, guarded([this] { update_scope_status(); }));
}

void ScopePanelManagers::update_plot(int channel, const OdValue& value) { store->update_plot(channel, value); }

void ScopePanelManagers::update_scope_status() {
    if (!client || !controller || !GlobalConfig::background_query_enable) return;
    const std::string device = hand ? hand->dev_name() : client->device_name();
    const auto od = client->od();
    const auto now = std::chrono::steady_clock::now();
    const auto channels = store->channel_indices();
    for (std::size_t c = 0; c < channels.size(); ++c) {
        // Looked at again for each channel, so that a capture stopped during the tick sends no
        // further requests.
        if (!global_config().Scope_start()) return;
        const ScopeChannelIndex& pair = channels[c];
        if (!pair.main || !pair.sub) continue;
        // Pairs accepted by the index inputs are at most 0xFFFF and 0xFF, so the casts lose
        // nothing.
        const OdKey key{static_cast<std::uint16_t>(*pair.main), static_cast<std::uint8_t>(*pair.sub)};
        // One read in flight per channel: the next goes out once the answer
        // is in (or given up on), so requests never queue up at the hub
        // faster than the link answers them.
        std::optional<std::uint64_t> replies;
        if (od) od->visit(key, [&replies](OdEntry& e) { replies = e.reply_count; });
        ChannelRead& read = channel_reads_[c];
        // A request sent at reply count 41 blocks the channel while the count is 41 and less than
        // 200 ms have passed; count 42, the time limit or a newly chosen entry lets the next one
        // out. Without a count on both occasions the two empty values compare equal, and only time
        // or a new entry releases the channel.
        if (read.in_flight && read.key == key && replies == read.replies_at_send && now - read.sent_at < kReadGiveUp) {
            continue;
        }
        try {
            controller->motor_read_index(device, key.index, key.subindex);
        } catch (const std::exception&) {
            // A failed send ends this tick; the next one tries again.
            return;
        }
        // Recorded only after a send that did not throw. The count is the one read before the
        // send, so an answer that arrives at once still shows as a change.
        read = {true, key, replies, now};
    }
}

void ScopePanelManagers::update_plots() {
    // Each row adds a point to every line, so the lines are empty or filled together. Empty lines,
    // as after Start or Clear, may take up to 200000 rows at once instead of 49.
    const bool lines_empty =
        std::all_of(line_points_.begin(), line_points_.end(), [](const std::deque<QPointF>& l) { return l.empty(); });
    const ScopeBatch batch =
        store->take_new_rows(cursor_, lines_empty, lines_empty ? kMaxLinePoints : kLineRefreshRows);
    // Without new rows the axes are left alone, so a zoomed view stays until the next row arrives.
    if (!batch.last_time || !batch.any_new) {
        if (panel && panel->chart) panel->chart->update();
        return;
    }
    const double x_max = *batch.last_time;
    // The axis grows from 0 until the window is full, then slides: a last time of 3.2 s shows 0 to
    // 3.2, one of 25 s shows 15 to 25.
    const double x_min = std::max(0.0, x_max - kTimeWindowSec);
    for (std::size_t c = 0; c < line_points_.size(); ++c) {
        auto& line = line_points_[c];
        // A channel not yet sampled lies on 0 in the plot (the saved table
        // leaves its cells empty).
        for (const ScopeRow& row : batch.rows)
            line.emplace_back(row.time, row.values[c] ? row.values[c]->as_double() : 0.0);
        while (line.size() > kMaxLinePoints) line.pop_front();
    }

    // Only points inside the time window count, so an old peak stops stretching the axis once it
    // has left the view. NaN values change neither bound because comparisons with them are false.
    double y_min = std::numeric_limits<double>::infinity();
    double y_max = -std::numeric_limits<double>::infinity();
    for (const auto& line : line_points_) {
        for (auto it = lower_time(line, x_min); it != line.end(); ++it) {
            y_min = std::min(y_min, it->y());
            y_max = std::max(y_max, it->y());
        }
    }
    if (std::isfinite(y_min) && std::isfinite(y_max)) {
        // Values from 2 to 12 are shown from 1 to 13. A flat line at 5 gets 4 to 6, since its zero
        // span would otherwise be refused by set_views.
        const double margin = y_max == y_min ? 1.0 : 0.1 * (y_max - y_min);
        set_views(x_min, x_max, y_min - margin, y_max + margin);
    } else if (panel && panel->axis_x && x_max > x_min) {
        panel->set_view(panel->axis_x, x_min, x_max);
    }
    show_lines();
}

// Each axis is judged by itself: an empty or reversed range leaves that axis as it was. This
// happens to the time axis when the only row lies at 0 s.
void ScopePanelManagers::set_views(double x_min, double x_max, double y_min, double y_max) {
    if (!panel || !panel->axis_x || !panel->axis_y) return;
    if (x_max > x_min) panel->set_view(panel->axis_x, x_min, x_max);
    if (y_max > y_min) panel->set_view(panel->axis_y, y_min, y_max);
}

// Reads the time range back from the axis, so the view has to be set before this is called.
void ScopePanelManagers::show_lines() {
    if (!panel || !panel->axis_x) return;
    const double lo = panel->axis_x->min();
    const double hi = panel->axis_x->max();
    for (std::size_t c = 0; c < line_points_.size(); ++c) {
        QLineSeries* series = panel->lines[c];
        if (!series) continue;
        const auto& line = line_points_[c];
        auto first = lower_time(line, lo);
        if (first != line.begin()) --first;  // one point before the view, so the line enters it
        auto last = lower_time(line, hi);
        if (last != line.end()) ++last;  // and one after
        const auto count = static_cast<std::size_t>(std::distance(first, last));
        QList<QPointF> shown;
        if (count <= static_cast<std::size_t>(kMaxDrawnPoints)) {
            shown.reserve(static_cast<qsizetype>(count));
            for (auto it = first; it != last; ++it) shown.append(*it);
        } else {
            // More points than the plot has pixels for: each bucket keeps its
            // lowest and highest point, in time order, so peaks stay visible.
            const std::size_t buckets = kMaxDrawnPoints / 2;
            // Rounded up so that there are never more than 1000 buckets: 4500 points give 5 per
            // bucket, 900 buckets and at most 1800 drawn points.
            const std::size_t per_bucket = (count + buckets - 1) / buckets;
            shown.reserve(kMaxDrawnPoints + 2);
            for (auto it = first; it != last;) {
                const auto left = static_cast<std::size_t>(std::distance(it, last));
                // The last bucket may be shorter; the minimum keeps its end from running past the
                // range.
                const auto end = std::next(it, static_cast<std::ptrdiff_t>(std::min(per_bucket, left)));
                // Among equal values this yields the first lowest and the last highest point, so a
                // flat bucket is drawn by its two ends.
                const auto [low, high] =
                    std::minmax_element(it, end, [](const QPointF& a, const QPointF& b) { return a.y() < b.y(); });
                if (low->x() <= high->x()) {
                    shown.append(*low);
                    if (high != low) shown.append(*high);
                } else {
                    shown.append(*high);
                    shown.append(*low);
                }
                it = end;
            }
        }
        // Replaces the series in one step instead of notifying the chart for each point.
        series->replace(shown);
    }
}

// The series are cleared as well, because they would keep their last drawn points until the next
// show_lines.
void ScopePanelManagers::clear_lines() {
    for (auto& line : line_points_) line.clear();
    if (!panel) return;
    for (QLineSeries* series : panel->lines) {
        if (series) series->clear();
    }
}

// The cursor is taken after the store has been restarted, so no row of an earlier capture reaches
// the new lines. Forgetting the former reads lets the first tick ask for every set channel at
// once. The timers fire from the event loop, hence not before the flags below are set.
void ScopePanelManagers::start_capture() {
    channel_reads_ = {};
    store->start();
    cursor_ = store->end_sequence();
    clear_lines();
    plot_timer->start();
    read_timer->start();
    is_scope_running = true;
    global_config().set_Scope_start(true);
    switch_hover_off();
}

// The running flag falls before hover goes on, as on_pointer_moved ignores the pointer while it is
// set.
void ScopePanelManagers::stop_capture() {
    store->stop();
    plot_timer->stop();
    read_timer->stop();
    is_scope_running = false;
    global_config().set_Scope_start(false);
    switch_hover_on();
}

// Leaves the timers and flags alone, so a running capture carries on. The views return to 0 to 10
// s and -1 to 1.
void ScopePanelManagers::clear_capture() {
    store->clear();
    cursor_ = store->end_sequence();
    clear_lines();
    if (panel && panel->axis_x && panel->axis_y) {
        panel->set_view(panel->axis_x, 0, kTimeWindowSec);
        panel->set_view(panel->axis_y, -1, 1);
    }
    if (panel && panel->hover_box()) panel->hover_box()->hide();
    if (panel && panel->chart) panel->chart->update();
}

// The read timer has kept going while the window was closed. If the lines already hold points, the
// next refresh adds only the newest 49 of the rows gathered meanwhile; the stretch before them is
// missing from the plot.
void ScopePanelManagers::window_shown() {
    if (is_scope_running && !plot_timer->isActive()) plot_timer->start();
}

void ScopePanelManagers::window_closed() {
    plot_timer->stop();
    if (hover_connection_) {
        disconnect(hover_connection_);
        hover_connection_ = {};
    }
}

void ScopePanelManagers::zoom(QPointF at, int angle_delta) {
    if (!panel || !panel->axis_x || !panel->axis_y) return;
    // The two factors are reciprocal, so one turn in and one turn out restore the span. A zero
    // angle changes nothing.
    const double factor = angle_delta > 0 ? 0.9 : angle_delta < 0 ? 1.0 / 0.9 : 1.0;
    auto scaled = [factor](double lo, double hi, double p) {
        const double span = hi - lo;
        if (span <= 0) return std::pair{lo, hi};
        const double new_span = span * factor;
        // r is the share of the span above p, and keeping it holds p still on the screen. For 0 to
        // 10 with p = 2 and factor 0.9, r is 0.8 and the new range is 0.2 to 9.2, with p still a
        // fifth of the way in.
        const double r = (hi - p) / span;
        return std::pair{p - new_span * (1 - r), p + new_span * r};
    };
    const auto [x_lo, x_hi] = scaled(panel->axis_x->min(), panel->axis_x->max(), at.x());
    const auto [y_lo, y_hi] = scaled(panel->axis_y->min(), panel->axis_y->max(), at.y());
    set_views(x_lo, x_hi, y_lo, y_hi);
    // The points must be chosen anew for the changed time range; zooming in also brings back
    // detail that thinning had left out.
    show_lines();
}

void ScopePanelManagers::switch_hover_on() {
    if (!panel) return;
    // Connects only if no connection exists, so stopping twice does not run the handler twice per
    // move.
    if (!hover_connection_ && panel->chart_view) {
        hover_connection_ = connect(panel->chart_view, &ScopeChartView::pointer_moved, this,
                                    guarded([this](QPointF at, bool inside) { on_pointer_moved(at, inside); }));
    }
    panel->ensure_hover_box();
}

void ScopePanelManagers::switch_hover_off() {
    if (hover_connection_) {
        disconnect(hover_connection_);
        hover_connection_ = {};
    }
    if (panel && panel->hover_box()) {
        panel->hover_box()->hide();
        if (panel->chart) panel->chart->update();
    }
}

void ScopePanelManagers::on_pointer_moved(QPointF at, bool inside_plot) {
    // Leaving the plot area does not hide the box; it keeps the last readout.
    if (is_scope_running || !inside_plot || !panel || !panel->axis_x) return;
    ScopeHoverBox* box = panel->hover_box();
    if (!box) return;
    const double span = panel->axis_x->max() - panel->axis_x->min();
    QStringList entries;
    for (std::size_t c = 0; c < line_points_.size(); ++c) {
        const auto& line = line_points_[c];
        if (line.empty()) continue;
        auto it = lower_time(line, at.x());
        // The nearest point; on a tie the earlier one.
        if (it == line.end() || (it != line.begin() && at.x() - std::prev(it)->x() <= it->x() - at.x())) {
            it = std::prev(it);
        }
        // The reach follows the zoom: within 0.5 s on a ten-second view, within 0.05 s on a
        // one-second view.
        if (std::abs(it->x() - at.x()) < 0.05 * span) {
            entries << QStringLiteral("Ch%1: %2").arg(c + 1).arg(it->y(), 0, 'f', 3);
        }
    }
    if (entries.isEmpty()) {
        box->hide();
    } else {
        // X is the pointer's own time, while each channel's value belongs to its nearest point.
        box->set_text(QStringLiteral("X: %1s\n").arg(at.x(), 0, 'f', 3) + entries.join('\n'));
        panel->place_hover_box();
        box->show();
    }
    if (panel->chart) panel->chart->update();
}

const std::deque<QPointF>& ScopePanelManagers::line_points(int channel) const {
    // A channel out of range throws std::out_of_range; a negative one becomes a huge index and
    // does too.
    return line_points_.at(static_cast<std::size_t>(channel));
}
