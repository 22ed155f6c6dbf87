// The hub's counts over a soak, from its published seconds (hub_counters.h).
#include "hub_counters.h"

#include <chrono>
#include <cmath>
#include <regex>

#include "service_clients.h"

namespace soak {

namespace {

// Searches anywhere in the text and takes the first match; the pattern must have one capture
// group. A figure that is absent gives 0, the same as one published as zero.
double number(const std::string& text, const char* pattern) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) return 0;
    return std::stod(m[1]);
}

// The sign makes this both the addition and its undoing (-1 takes a second back out). The seconds
// count and the queue drops are left out: run() keeps those itself.
void add(Hub_Totals& to, const Hub_Totals& s, double sign) {
    for (auto member :
         {&Hub_Totals::tx_frames, &Hub_Totals::rx_frames, &Hub_Totals::rx_errors, &Hub_Totals::rx_timeouts,
          &Hub_Totals::ok, &Hub_Totals::header, &Hub_Totals::source_id, &Hub_Totals::destination_id,
          &Hub_Totals::length, &Hub_Totals::crc, &Hub_Totals::payload, &Hub_Totals::rpdo, &Hub_Totals::tpdo,
          &Hub_Totals::tpdo_answers, &Hub_Totals::nrt, &Hub_Totals::nrt_answers})
        to.*member += sign * s.*member;
}

}  // namespace

Hub_Totals parse_rts(const std::string& r) {
    Hub_Totals t;
    t.tx_frames = number(r, R"(--tx frame/s: (\d+))");
    t.rx_frames = number(r, R"(--rx frame/s: (\d+))");
    t.rx_errors = number(r, R"(--rx error/s: (\d+))");
    t.rx_timeouts = number(r, R"(--tx-rx timeout/s: \[(-?\d+)\])");
    t.ok = number(r, R"(ok\[(\d+)\])");
    t.header = number(r, R"(header\[(\d+)\])");
    t.source_id = number(r, R"(source_id\[(\d+)\])");
    t.destination_id = number(r, R"(destination_id\[(\d+)\])");
    t.length = number(r, R"(length\[(\d+)\])");
    t.crc = number(r, R"(crc\[(\d+)\])");
    t.payload = number(r, R"(payload\[(\d+)\])");
    t.rpdo = number(r, R"(--real rpdo freq: (\d+))");
    t.tpdo = number(r, R"(--real tpdo freq: (\d+))");
    // The reply gives a percentage, so the count is made from it: 200 requests at 99.5 give 199
    // answers. Rounding keeps it whole.
    t.tpdo_answers = std::round(t.tpdo * number(r, R"(--tpdo tx-rx ok rate: ([\d.]+))") / 100.0);
    t.nrt = number(r, R"(--nrt tx/s: \[(\d+)\])");
    t.nrt_answers = std::round(t.nrt * number(r, R"(--nrt tx-rx ok rate: ([\d.]+))") / 100.0);
    t.tx_dropped = static_cast<std::uint64_t>(number(r, R"(--tx spb dropped: (\d+))"));
    t.rx_dropped = static_cast<std::uint64_t>(number(r, R"(--rx spb dropped: (\d+))"));
    return t;
}

Hub_Counters::Hub_Counters(std::uint16_t ctrl_port, std::string device)
    : port_(ctrl_port), device_(std::move(device)) {}

Hub_Counters::~Hub_Counters() { stop(); }

void Hub_Counters::start() { thread_ = std::thread(&Hub_Counters::run, this); }

void Hub_Counters::stop() {
    // The reader sees this flag between polls, so the join can wait for a command and a sleep of
    // up to 250 ms. Nothing clears it again: an object serves one run.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

void Hub_Counters::run() {
    using namespace std::chrono;
    svc_test::Ctrl_Client ctrl(port_);
    std::string last_text;
    Hub_Totals last{};
    steady_clock::time_point last_change{};
    while (!stopping_) {
        const auto now = steady_clock::now();
        std::string reply = ctrl.command("diag " + device_ + " -rts");
        // The figures alone: the reply's first line names the device.
        const Hub_Totals second = parse_rts(reply);
        // Assigned, not added, on each poll, even when the figures have not changed.
        totals_.tx_dropped = second.tx_dropped;
        totals_.rx_dropped = second.rx_dropped;
        // What follows this marker is cut before the comparison, so a change there alone does not
        // count as a new second.
        const std::size_t at = reply.find("[RT-SERIAL-SDO]");
        if (at != std::string::npos) reply.resize(at);
        if (reply != last_text) {
            // A second published; one that follows the last change within half a
            // second was read half updated: the later read replaces it.
            if (!last_text.empty() && now - last_change < milliseconds(500)) {
                // With changes at 1000 ms and 1250 ms, the first one's figures come out and the
                // second's go in; seconds stays, having counted this one already.
                add(totals_, last, -1);
            } else {
                ++totals_.seconds;
            }
            add(totals_, second, 1);
            last = second;
            last_text = reply;
            last_change = now;
        }
        // Paced from the start of the poll, so the command's own time does not stretch the 250 ms
        // period.
        std::this_thread::sleep_until(now + milliseconds(250));
    }
}

}  // namespace soak
