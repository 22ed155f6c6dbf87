/*
 * Thins out repeated log messages before they reach the logger and the log panel. Messages are
 * grouped by a fingerprint of their level and of their text with the numbers replaced, and one of
 * three strategies acts on the group: collect and report periodically, decide at once by
 * frequency, or gather numeric metrics for a statistical report. SmartLogger owns one of each and
 * chooses by name. The two collecting strategies are flushed by a background thread that ticks
 * about every 100 ms; they build their reports under their lock and send them after releasing it.
 * They need stop() at the end, since it makes the last flush.
 */
#include "foundation/log_dedup.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <QCryptographicHash>
#include <QRegularExpression>
#include <fmt/format.h>

#include "foundation/log_record.h"

using ojson = nlohmann::ordered_json;

namespace {

std::string upper(std::string s) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, which bytes of non-ASCII text can be where char is signed.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The recorded time to the millisecond. Seconds since the epoch in a double
// hold a time to well under a microsecond; scaled straight to nanoseconds
// they can land a hair below the recorded millisecond (08:15:42.125 as
// .124999...), so the time is rounded to whole microseconds first.
std::string clock_text(double seconds) {
    const std::chrono::microseconds us(std::llround(seconds * 1e6));
    return format_local_millis(std::chrono::system_clock::time_point(us), false);
}

// n & (n - 1) clears the lowest set bit, so it is zero when there was just one: 8 & 7 is 0, but 6
// & 5 is 4. The first test keeps out zero, which would otherwise pass.
bool power_of_two(int n) { return n > 0 && (n & (n - 1)) == 0; }

// The flush thread's tick of an aggregator: calls `flush` once `interval`
// seconds have passed since `last_flush` (read under `lock`).
std::function<void()> flush_when_due(std::mutex& lock, const DedupOutput& out, const double& last_flush,
                                     double interval, std::function<void()> flush) {
    // The closure keeps references to the aggregator's lock, output and last flush time, so the
    // thread running it must be stopped before those members are destroyed. `interval` is copied.
    return [&lock, &out, &last_flush, interval, flush = std::move(flush)] {
        double since;
        {
            // The guard ends before `flush` is called, because flush takes the same non-recursive
            // mutex and would deadlock. Another thread may flush in between; the call then finds
            // nothing, or just the newest entries.
            std::lock_guard guard(lock);
            since = out.now() - last_flush;
        }
        if (since >= interval) flush();
    };
}

}  // namespace

// Makes messages that differ in their values equal: "Frame 12 took 3.5 ms at 0x1F" becomes "Frame
// <NUM> took <FLOAT> ms at <ADDR>". Digits joined to letters are kept by the whole-number pattern,
// so "cam1" and "cam2" stay different.
std::string extract_template(const std::string& message) {
    static const QRegularExpression floats(QStringLiteral("\\d+\\.\\d+"),
                                           QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression numbers(QStringLiteral("\\b\\d+\\b"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression addresses(QStringLiteral("0x[0-9a-fA-F]+"),
                                              QRegularExpression::UseUnicodePropertiesOption);
    QString text = QString::fromStdString(message);
    // Floats go first; with the whole numbers first, 3.5 would turn into "<NUM>.<NUM>" and no
    // longer match as a float.
    text.replace(floats, QStringLiteral("<FLOAT>"));
    text.replace(numbers, QStringLiteral("<NUM>"));
    text.replace(addresses, QStringLiteral("<ADDR>"));
    return text.toStdString();
}

// The key is the first 16 hexadecimal digits, 64 bits, of the digest. The level goes in as
// written, so the same text at "ERROR" and at "error" forms two groups.
std::string get_fingerprint(const std::string& message, const std::string& level) {
    const std::string content = level + ":" + extract_template(message);
    QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(content), QCryptographicHash::Md5).toHex();
    return digest.left(16).toStdString();
}

std::string AggregatedLog::to_log_message() const {
    const double duration = last_occurrence - first_occurrence;
    // The floor of one millisecond avoids a division by zero when the group holds a single message
    // or all came at the same instant. Ten messages over 2 s give 5.0 times/s; a single one gives
    // 1000.0.
    const double rate = count / std::max(duration, 0.001);
    std::vector<std::string> lines = {
        "[Aggregated Log] " + message_template,          fmt::format("  Repeat count: {}", count),
        "  First seen: " + clock_text(first_occurrence), "  Last seen: " + clock_text(last_occurrence),
        fmt::format("  Duration: {:.3f}s", duration),    fmt::format("  Avg frequency: {:.1f} times/s", rate),
    };
    if (!samples.empty()) {
        lines.push_back(fmt::format("  Sample count: {}", samples.size()));
        // With four or more samples the report gives their number but not their texts, which keeps
        // it short.
        if (samples.size() <= 3) {
            lines.push_back("  Sample messages:");
            for (std::size_t i = 0; i < samples.size(); ++i)
                lines.push_back(fmt::format("    [{}] {}", i + 1, samples[i].first));
        }
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

QString dedup_level_colour(const std::string& level) {
    const std::string l = upper(level);
    if (l == "CRITICAL") return QStringLiteral("red");
    if (l == "ERROR") return QStringLiteral("darkred");
    if (l == "WARNING") return QStringLiteral("orange");
    if (l == "INFO") return QStringLiteral("blue");
    if (l == "DEBUG") return QStringLiteral("gray");
    return QStringLiteral("black");
}

// The result tells deliver_to_log_panel whether to treat the line as realtime. Case is ignored,
// and an unknown level counts as not realtime.
bool dedup_level_is_realtime(const std::string& level) {
    const std::string l = upper(level);
    return l == "ERROR" || l == "CRITICAL" || l == "WARNING";
}

DedupOutput::DedupOutput(LoggerPtr logger, LogPanelManagerInterface* log_panel_manager, DedupClock clock)
    : logger_(std::move(logger)), manager_(log_panel_manager), clock_(clock ? std::move(clock) : epoch_seconds_now) {}

void DedupOutput::to_logger(const std::string& level, const std::string& text) const {
    if (!logger_) {
        std::printf("%s\n", text.c_str());
        // Flushed for each message, so the text shows at once even when standard output is
        // buffered.
        std::fflush(stdout);
        return;
    }
    // The logger's call of that level, or its INFO call.
    logger_->log(parse_log_level(level).value_or(LogLevel::Info), text);
}

void DedupOutput::to_panel(const std::string& level, const std::string& text, const QString& colour) const {
    // Read anew for each message; without a panel the text goes to the logger alone.
    LogPanelManagerInterface* manager = manager_.data();
    if (!manager) return;
    deliver_to_log_panel(manager, dedup_level_is_realtime(level), QString::fromStdString(text), colour);
}

FlushThread::~FlushThread() { stop(); }

// While a thread is held, a second start does nothing and its `tick` is dropped. After a stop the
// object can be started again, which is why `stop_` is reset.
void FlushThread::start(std::function<void()> tick) {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this, tick = std::move(tick)] {
        std::unique_lock guard(mutex_);
        while (!stop_) {
            // Sleeps up to 100 ms but wakes early for a stop. The predicate also covers a stop
            // requested before the wait began, whose notification would otherwise be missed.
            if (cv_.wait_for(guard, std::chrono::milliseconds(100), [&] { return stop_; })) break;
            // Released during the tick, so that stop() and running() can take the mutex while a
            // long flush is under way.
            guard.unlock();
            try {
                tick();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "log flush failed: %s\n", e.what());
            }
            guard.lock();
        }
    });
}

void FlushThread::stop() {
    std::thread t;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        // The thread is moved out under the lock and joined after it: the loop needs the mutex to
        // see `stop_`, so joining with it held would deadlock. A second stop finds an empty thread
        // and returns. The tick itself must not call stop, as a thread cannot join itself.
        t.swap(thread_);
    }
    cv_.notify_all();
    if (t.joinable()) t.join();
}

bool FlushThread::running() const {
    std::lock_guard lock(mutex_);
    return thread_.joinable();
}

// ---------------------------------------------------------------------------

BatchAggregator::BatchAggregator(double flush_interval, int max_samples, LoggerPtr logger,
                                 LogPanelManagerInterface* log_panel_manager, DedupClock clock)
    : flush_interval_(flush_interval),
      max_samples_(std::max(max_samples, 0)),
      out_(std::move(logger), log_panel_manager, std::move(clock)),
      last_flush_(out_.now()) {}

// Ends the thread before the members its tick refers to go away. Groups not yet reported are not
// flushed here; call stop() first to have them written.
BatchAggregator::~BatchAggregator() { thread_.stop(); }

void BatchAggregator::start() {
    thread_.start(flush_when_due(lock_, out_, last_flush_, flush_interval_, [this] { flush(); }));
}

void BatchAggregator::stop() {
    // The thread is joined first, so the last flush cannot overlap with one made by a tick.
    thread_.stop();
    flush();
}

void BatchAggregator::log(const std::string& message, const std::string& level, const ojson& /*context*/) {
    // Worked out before the lock is taken, so the pattern matching and hashing do not hold up
    // other threads.
    const std::string fp = get_fingerprint(message, level);
    std::lock_guard lock(lock_);
    const double t = out_.now();
    auto it = groups_.find(fp);
    if (it == groups_.end()) {
        AggregatedLog g;
        g.fingerprint = fp;
        g.level = level;
        g.message_template = extract_template(message);
        g.first_occurrence = g.last_occurrence = t;
        g.count = 1;
        if (max_samples_ > 0) g.samples.emplace_back(message, t);
        groups_.emplace(fp, std::move(g));
        // `order_` keeps the fingerprints in the order they first appeared, which becomes the
        // order of the reports.
        order_.push_back(fp);
        return;
    }
    AggregatedLog& g = it->second;
    g.last_occurrence = t;
    ++g.count;
    if (static_cast<int>(g.samples.size()) < max_samples_) {
        g.samples.emplace_back(message, t);
    } else if (max_samples_ > 0) {
        std::uniform_int_distribution<int> pick(0, max_samples_ - 1);
        // Once the sample list is full, each further message overwrites a slot picked at random.
        // With five slots, every message from the sixth on is stored and displaces one of the
        // five, so the samples lean towards recent messages.
        g.samples[static_cast<std::size_t>(pick(random_))] = {message, t};
    }
}

void BatchAggregator::flush() {
    std::vector<std::pair<std::string, std::string>> reports;  // level, text
    {
        std::lock_guard lock(lock_);
        // An empty flush leaves `last_flush_` as it was. After a quiet spell longer than the
        // interval, the first new message is therefore reported at the next tick rather than a
        // full interval later.
        if (groups_.empty()) return;
        for (const auto& fp : order_) {
            const AggregatedLog& g = groups_.at(fp);
            reports.emplace_back(g.level, g.to_log_message());
        }
        // Both are cleared together: each entry of `order_` must have its group, or `at` above
        // would throw.
        groups_.clear();
        order_.clear();
        last_flush_ = out_.now();
    }
    // Sent after the lock is released, so a slow logger or panel does not block threads that are
    // calling log().
    for (const auto& [level, text] : reports) {
        out_.to_logger(level, text);
        out_.to_panel(level, text, dedup_level_colour(level));
    }
}

std::size_t BatchAggregator::group_count() const {
    std::lock_guard lock(lock_);
    return groups_.size();
}

// ---------------------------------------------------------------------------

AdaptiveRateLimiter::AdaptiveRateLimiter(double low_freq_threshold, double high_freq_threshold, int max_per_second,
                                         LoggerPtr logger, LogPanelManagerInterface* log_panel_manager,
                                         DedupClock clock)
    : low_(low_freq_threshold),
      high_(high_freq_threshold),
      max_per_second_(max_per_second),
      out_(std::move(logger), log_panel_manager, std::move(clock)) {}

void AdaptiveRateLimiter::send(const std::string& level, const std::string& text) {
    out_.to_logger(level, text);
    out_.to_panel(level, text, dedup_level_colour(level));
}

// Below `low_` everything passes, between the thresholds at most `max_per_second_` per window, and
// from `high_` on just the occurrences whose number is a power of two.
void AdaptiveRateLimiter::log(const std::string& message, const std::string& level, const ojson& /*context*/) {
    const std::string fp = get_fingerprint(message, level);
    std::vector<std::string> out;
    {
        std::lock_guard lock(lock_);
        const double t = out_.now();
        auto [it, fresh] = counters_.try_emplace(fp);
        Counter& c = it->second;
        if (fresh) c.first_seen = c.window_start = t;
        ++c.count;
        // The window is fixed, not sliding: it restarts with the first message that comes a second
        // or more after its start, and that message counts as its first.
        if (t - c.window_start >= 1.0) {
            c.window_count = 0;
            c.window_start = t;
        }
        ++c.window_count;
        // This is the average since the message was first seen, not the current rate, so a burst
        // after a long silence raises it slowly. The first message gets 1 / 0.001 = 1000 per
        // second, and the count of 1 lets it through even above `high_`.
        const double rate = c.count / std::max(t - c.first_seen, 0.001);
        bool pass = false;
        if (rate < low_) {
            pass = true;
        } else if (rate < high_) {
            pass = c.window_count <= max_per_second_;
        } else if (c.count == 1 || power_of_two(c.count)) {
            pass = true;
            // The summary goes out ahead of the message. If occurrences 5, 6 and 7 were held back,
            // the eighth yields "Suppressed 3 repeated logs (total: 8, ...)" and then the message
            // with "[occurred 8 times]". Messages held back in the middle range stay in the count
            // until this branch reports them.
            if (c.suppressed > 0) {
                out.push_back(fmt::format("[Rate Limited] Suppressed {} repeated logs (total: {}, frequency: {:.1f}/s)",
                                          c.suppressed, c.count, rate));
                c.suppressed = 0;
            }
        }
        if (pass) {
            out.push_back(c.count > 1 ? fmt::format("{} [occurred {} times]", message, c.count) : message);
        } else {
            ++c.suppressed;
        }
    }
    for (const auto& text : out) send(level, text);
}

// ---------------------------------------------------------------------------

StatisticalAggregator::StatisticalAggregator(double flush_interval, LoggerPtr logger,
                                             LogPanelManagerInterface* log_panel_manager, DedupClock clock)
    : flush_interval_(flush_interval),
      out_(std::move(logger), log_panel_manager, std::move(clock)),
      last_flush_(out_.now()) {}

// As with the batch aggregator, figures still held are not reported here; stop() does that.
StatisticalAggregator::~StatisticalAggregator() { thread_.stop(); }

void StatisticalAggregator::start() {
    thread_.start(flush_when_due(lock_, out_, last_flush_, flush_interval_, [this] { flush(); }));
}

void StatisticalAggregator::stop() {
    thread_.stop();
    flush();
}

void StatisticalAggregator::log(const std::string& message, const std::string& level, const ojson& metrics) {
    // Anything but a JSON object is dropped before a group is made. Within an object, members that
    // are not numbers are passed over below; JSON booleans do not count as numbers.
    if (!metrics.is_object()) return;
    const std::string fp = get_fingerprint(message, level);
    std::lock_guard lock(lock_);
    auto [it, fresh] = data_.try_emplace(fp);
    if (fresh) order_.push_back(fp);
    for (auto m = metrics.begin(); m != metrics.end(); ++m) {
        if (!m.value().is_number()) continue;
        const double v = m.value().get<double>();
        auto& list = it->second;
        // A list searched in sequence, not a map, so the metrics appear in the report in the order
        // they were first seen.
        auto slot = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.first == m.key(); });
        if (slot == list.end()) {
            list.emplace_back(m.key(), std::vector<double>{v});
        } else {
            slot->second.push_back(v);
        }
    }
}

// Percentiles are picked from the sorted values without interpolation.
std::string statistical_report(const std::vector<std::pair<std::string, std::vector<double>>>& metrics) {
    std::vector<std::string> lines = {std::string(60, '='), "Statistical Report"};
    for (const auto& [name, raw] : metrics) {
        // Needed before the indexing below, since front() and back() of an empty vector are
        // undefined.
        if (raw.empty()) continue;
        std::vector<double> v = raw;
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        double sum = 0;
        for (double x : v) sum += x;
        // For an even number of values this is the upper of the two middle ones: 1, 2, 3, 4 gives
        // v[2], which is 3.
        const double p50 = v[n / 2];
        // Small sets use the maximum. With 21 values the index is floor(19.95) = 19, the second
        // largest; for P99 below, 101 values give floor(99.99) = 99, again the second largest.
        const double p95 = n > 20 ? v[static_cast<std::size_t>(std::floor(0.95 * static_cast<double>(n)))] : v.back();
        const double p99 = n > 100 ? v[static_cast<std::size_t>(std::floor(0.99 * static_cast<double>(n)))] : v.back();
        lines.push_back("\n" + name + ":");
        lines.push_back(fmt::format("  Sample count: {}", n));
        lines.push_back(fmt::format("  Min: {:.3f}", v.front()));
        lines.push_back(fmt::format("  Max: {:.3f}", v.back()));
        lines.push_back(fmt::format("  Average: {:.3f}", sum / static_cast<double>(n)));
        lines.push_back(fmt::format("  Median (P50): {:.3f}", p50));
        lines.push_back(fmt::format("  P95: {:.3f}", p95));
        lines.push_back(fmt::format("  P99: {:.3f}", p99));
    }
    lines.push_back(std::string(60, '='));
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

void StatisticalAggregator::flush() {
    std::vector<std::string> reports;
    {
        std::lock_guard lock(lock_);
        if (data_.empty()) return;
        for (const auto& fp : order_) reports.push_back(statistical_report(data_.at(fp)));
        data_.clear();
        order_.clear();
        last_flush_ = out_.now();
    }
    for (const auto& text : reports) {
        // Reports go out at INFO whatever level the messages had; that level has served just to
        // separate the groups.
        out_.to_logger("INFO", text);
        out_.to_panel("INFO", text, QStringLiteral("blue"));
    }
}

// ---------------------------------------------------------------------------

SmartLogger::SmartLogger(LoggerPtr logger, LogPanelManagerInterface* log_panel_manager, DedupClock clock)
    : logger_(logger),
      batch_(5.0, 5, logger, log_panel_manager, clock),
      adaptive_(1.0, 10.0, 5, logger, log_panel_manager, clock),
      stats_(10.0, logger, log_panel_manager, clock) {
    // The threads start in the constructor's body, when all three strategies are built. The
    // adaptive one has no thread, as it decides within the call.
    batch_.start();
    stats_.start();
}

SmartLogger::~SmartLogger() { close(); }

void SmartLogger::log_batch(const std::string& message, const std::string& level, const ojson& context) {
    batch_.log(message, level, context);
}

void SmartLogger::log_adaptive(const std::string& message, const std::string& level, const ojson& context) {
    adaptive_.log(message, level, context);
}

void SmartLogger::log_stats(const std::string& message, const std::string& level, const ojson& metrics) {
    stats_.log(message, level, metrics);
}

// `values` is taken as metrics by "stats" and as context by "batch" and "adaptive"; "direct" does
// not use it. The names must match exactly, and any other throws std::invalid_argument.
void SmartLogger::log(const std::string& message, const std::string& level, const std::string& strategy,
                      const ojson& values) {
    if (strategy == "batch") {
        log_batch(message, level, values);
    } else if (strategy == "adaptive") {
        log_adaptive(message, level, values);
    } else if (strategy == "stats") {
        log_stats(message, level, values);
    } else if (strategy == "direct") {
        // Direct messages skip both the grouping and the panel. A level that cannot be parsed is
        // logged as INFO.
        if (logger_) {
            logger_->log(parse_log_level(level).value_or(LogLevel::Info), message);
        } else {
            std::printf("[%s] %s\n", level.c_str(), message.c_str());
        }
    } else {
        throw std::invalid_argument("Unknown strategy: " + strategy);
    }
}

void SmartLogger::close() {
    if (closed_) return;
    // Set before the stops, so that the destructor's call after an explicit close() does nothing.
    // Each stop joins its thread and then reports what is left, batches before statistics.
    closed_ = true;
    batch_.stop();
    stats_.stop();
}
