// The hub's own counts over a soak: `diag <device> -rts` publishes each
// second's frame-check and traffic counts as rates, so a thread of its own
// reads it four times a second over a control connection of its own and adds
// up every second it has not seen before (a change in the figures; a read
// that meets the update half done is replaced by the next one). The queue
// drops are totals already.
//
// Threads: start() runs the reader on its thread until stop(); totals() any
// thread once stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace soak {

struct Hub_Totals {
    double tx_frames = 0, rx_frames = 0, rx_errors = 0, rx_timeouts = 0;
    double ok = 0, header = 0, source_id = 0, destination_id = 0, length = 0, crc = 0, payload = 0;
    double rpdo = 0, tpdo = 0, tpdo_answers = 0, nrt = 0, nrt_answers = 0;
    std::uint64_t tx_dropped = 0, rx_dropped = 0;  // the SDO queues' drops, totals
    unsigned seconds = 0;                          // published seconds added up
};

// The figures of one reply of `diag <device> -rts` (rates of one second).
Hub_Totals parse_rts(const std::string& reply);

class Hub_Counters {
public:
    Hub_Counters(std::uint16_t ctrl_port, std::string device);
    ~Hub_Counters();
    void start();
    void stop();
    Hub_Totals totals() const { return totals_; }

private:
    void run();
    std::uint16_t port_;
    std::string device_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    Hub_Totals totals_;  // reader thread until stopped
};

}  // namespace soak
