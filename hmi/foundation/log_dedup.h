// Loggers that keep bursts of repeated messages readable without losing
// their information. Messages are grouped by a fingerprint of their level and
// their text with the numbers masked:
//   BatchAggregator     - reports each group once per interval with its count, times and samples;
//   AdaptiveRateLimiter - lets a message through while it is rare and thins it out as its rate rises;
//   StatisticalAggregator - reports numeric values attached to messages.
// `SmartLogger` bundles the three. Each writes to an underlying logger and,
// when it has one, to the log panel (on the GUI thread).
#pragma once

#include <QPointer>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/log_panel_manager.h"
#include "foundation/logger.h"

// Seconds since the epoch; tests pass a fake clock.
using DedupClock = std::function<double()>;

struct LogEntry {
    std::string message;
    std::string level;
    double timestamp = 0;
    nlohmann::ordered_json context = nlohmann::ordered_json::object();
};

// Digits "." digits -> "<FLOAT>", whole-word digit runs -> "<NUM>", "0x" and
// hex digits -> "<ADDR>"; digits joined to letters or "_" are kept.
std::string extract_template(const std::string& message);
// First 16 hex digits of the MD5 of "{level}:{template}".
std::string get_fingerprint(const std::string& message, const std::string& level);

enum class AggregationStrategy { BATCH, SAMPLE, DEDUPLICATE, ADAPTIVE, STATISTICAL };

struct AggregatedLog {
    std::string fingerprint;
    std::string level;
    std::string message_template;
    double first_occurrence = 0;
    double last_occurrence = 0;
    int count = 0;
    std::vector<std::pair<std::string, double>> samples;  // message, time
    nlohmann::ordered_json statistics = nlohmann::ordered_json::object();

    std::string to_log_message() const;
};

// Panel colour of a level name: CRITICAL red, ERROR darkred, WARNING orange,
// INFO blue, DEBUG gray, other black.
QString dedup_level_colour(const std::string& level);
// ERROR, CRITICAL and WARNING go to the realtime view.
bool dedup_level_is_realtime(const std::string& level);

// Shared output of the strategies.
class DedupOutput {
public:
    DedupOutput(LoggerPtr logger, LogPanelManagerInterface* log_panel_manager, DedupClock clock);
    void to_logger(const std::string& level, const std::string& text) const;
    void to_panel(const std::string& level, const std::string& text, const QString& colour) const;
    double now() const { return clock_(); }

private:
    LoggerPtr logger_;
    // Guarded: the log panel can end before a summary is flushed (the flush
    // at exit runs after the main window is gone).
    QPointer<LogPanelManagerInterface> manager_;
    DedupClock clock_;
};

// A background thread that calls a flush when the interval has passed.
class FlushThread {
public:
    ~FlushThread();
    void start(std::function<void()> tick);
    void stop();
    bool running() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

class BatchAggregator {
public:
    BatchAggregator(double flush_interval = 5.0, int max_samples = 5, LoggerPtr logger = nullptr,
                    LogPanelManagerInterface* log_panel_manager = nullptr, DedupClock clock = {});
    ~BatchAggregator();
    void start();
    void stop();
    void log(const std::string& message, const std::string& level = "INFO",
             const nlohmann::ordered_json& context = nlohmann::ordered_json::object());
    void flush();
    std::size_t group_count() const;

private:
    double flush_interval_;
    int max_samples_;
    DedupOutput out_;
    mutable std::mutex lock_;
    std::vector<std::string> order_;
    std::map<std::string, AggregatedLog> groups_;
    double last_flush_;
    std::mt19937 random_{std::random_device{}()};
    FlushThread thread_;
};

class AdaptiveRateLimiter {
public:
    AdaptiveRateLimiter(double low_freq_threshold = 1.0, double high_freq_threshold = 10.0, int max_per_second = 5,
                        LoggerPtr logger = nullptr, LogPanelManagerInterface* log_panel_manager = nullptr,
                        DedupClock clock = {});
    void log(const std::string& message, const std::string& level = "INFO",
             const nlohmann::ordered_json& context = nlohmann::ordered_json::object());

private:
    struct Counter {
        int count = 0;
        double first_seen = 0;
        double window_start = 0;
        int window_count = 0;
        int suppressed = 0;
    };
    void send(const std::string& level, const std::string& text);

    double low_;
    double high_;
    int max_per_second_;
    DedupOutput out_;
    std::mutex lock_;
    std::map<std::string, Counter> counters_;
};

class StatisticalAggregator {
public:
    StatisticalAggregator(double flush_interval = 10.0, LoggerPtr logger = nullptr,
                          LogPanelManagerInterface* log_panel_manager = nullptr, DedupClock clock = {});
    ~StatisticalAggregator();
    void start();
    void stop();
    // Keeps every metric value that is a number; others are ignored.
    void log(const std::string& message, const std::string& level = "INFO",
             const nlohmann::ordered_json& metrics = nlohmann::ordered_json::object());
    void flush();

private:
    double flush_interval_;
    DedupOutput out_;
    std::mutex lock_;
    std::vector<std::string> order_;
    std::map<std::string, std::vector<std::pair<std::string, std::vector<double>>>> data_;
    double last_flush_;
    FlushThread thread_;
};

// The statistical report of one fingerprint's metrics.
std::string statistical_report(const std::vector<std::pair<std::string, std::vector<double>>>& metrics);

class SmartLogger {
public:
    explicit SmartLogger(LoggerPtr logger = nullptr, LogPanelManagerInterface* log_panel_manager = nullptr,
                         DedupClock clock = {});
    ~SmartLogger();
    SmartLogger(const SmartLogger&) = delete;
    SmartLogger& operator=(const SmartLogger&) = delete;

    void log_batch(const std::string& message, const std::string& level = "INFO",
                   const nlohmann::ordered_json& context = nlohmann::ordered_json::object());
    void log_adaptive(const std::string& message, const std::string& level = "INFO",
                      const nlohmann::ordered_json& context = nlohmann::ordered_json::object());
    void log_stats(const std::string& message, const std::string& level = "INFO",
                   const nlohmann::ordered_json& metrics = nlohmann::ordered_json::object());
    // strategy "batch", "adaptive", "stats" or "direct"; any other throws
    // std::invalid_argument("Unknown strategy: {strategy}").
    void log(const std::string& message, const std::string& level = "INFO", const std::string& strategy = "adaptive",
             const nlohmann::ordered_json& values = nlohmann::ordered_json::object());
    // Stops the flush threads; pending summaries are written.
    void close();

    BatchAggregator& batch() { return batch_; }
    AdaptiveRateLimiter& adaptive() { return adaptive_; }
    StatisticalAggregator& stats() { return stats_; }

private:
    LoggerPtr logger_;
    BatchAggregator batch_;
    AdaptiveRateLimiter adaptive_;
    StatisticalAggregator stats_;
    bool closed_ = false;
};
