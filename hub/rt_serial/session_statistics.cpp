// The session's counters and its one-second statistics: the statistics
// timer turns each second's counts into the rates and ratios (their
// arithmetic: statistics.h).
#include "session.h"

#include <chrono>

#include "session_timers.h"
#include "statistics.h"

namespace Kelohub_Core::RT_Serial::Control {

namespace {

// Each counter is loaded by its own atomic read, so the copy isn't one instant: a frame counted
// meanwhile can show in one field and not in another. The values are matched to the fields of Copy
// by position alone, so a new or moved counter has to keep the same place here as there.
Session::Diagnostic_Raw::Copy copy_of(const Session::Diagnostic_Raw& d) {
    return {d.ok_frames.load(),     d.header_errors.load(), d.source_id_errors.load(), d.destination_id_errors.load(),
            d.length_errors.load(), d.crc_errors.load(),    d.payload_errors.load(),   d.rpdo_sent.load(),
            d.tpdo_started.load(),  d.rx_pdo.load(),        d.nrt_started.load(),      d.rx_nrt.load()};
}

}  // namespace

// Zeroes the counters one after another, not as one step: a bump from another thread during the
// loop survives if its counter was already passed. A counter left out of this list would keep its
// old count over a clear.
void Session::Diagnostic_Raw::clear() {
    for (auto* c : {&ok_frames, &header_errors, &source_id_errors, &destination_id_errors, &length_errors, &crc_errors,
                    &payload_errors, &rpdo_sent, &tpdo_started, &rx_pdo, &nrt_started, &rx_nrt})
        c->store(0);
}

// Gives the counts gathered since the last statistics tick, not totals since the start, because
// update_diagnostic takes them back to zero each time it runs.
Session::Diagnostic_Raw::Copy Session::Diagnostic_Raw::get_copy() const { return copy_of(*this); }

void Session::Statistics::clear() {
    for (auto* s : {&tx_frame_rate,
                    &rx_frame_rate,
                    &rx_ok_ratio,
                    &rx_error_rate,
                    &rx_error_ratio,
                    &rx_timeout_rate,
                    &rx_timeout_ratio,
                    &tx_bit_rate,
                    &rx_bit_rate,
                    &unpack_ok_ratio,
                    &ok_frame_rate,
                    &header_error_rate,
                    &source_id_error_rate,
                    &destination_id_error_rate,
                    &length_error_rate,
                    &crc_error_rate,
                    &payload_error_rate,
                    &rpdo_rate,
                    &tpdo_rate,
                    &tpdo_ok_ratio,
                    &nrt_rate,
                    &nrt_ok_ratio})
        s->store(0.0f);
}

// Filled by position like copy_of, and in the same order as the list in clear(). All fields are
// floats, so two swapped lines would still compile and show one figure under the other's name.
Session::Statistics::Copy Session::Statistics::get_copy() const {
    return {tx_frame_rate.load(),
            rx_frame_rate.load(),
            rx_ok_ratio.load(),
            rx_error_rate.load(),
            rx_error_ratio.load(),
            rx_timeout_rate.load(),
            rx_timeout_ratio.load(),
            tx_bit_rate.load(),
            rx_bit_rate.load(),
            unpack_ok_ratio.load(),
            ok_frame_rate.load(),
            header_error_rate.load(),
            source_id_error_rate.load(),
            destination_id_error_rate.load(),
            length_error_rate.load(),
            crc_error_rate.load(),
            payload_error_rate.load(),
            rpdo_rate.load(),
            tpdo_rate.load(),
            tpdo_ok_ratio.load(),
            nrt_rate.load(),
            nrt_ok_ratio.load()};
}

// The snapshots go back to zero together with the port's counters, because the next tick sets the
// port's new readings against them; a snapshot left at its old, higher reading would no longer
// match the restarted counter.
void Session::clear_diagnostic() {
    port_->diagnostic().clear();
    statistics_.clear();
    for (auto& s : raw_snapshot_) s.store(0);
    diag_raw_.clear();
}

// One tick of a chain that keeps itself going: the next wait is armed first, then the figures are
// worked out. The first call starts the chain, and a cancelled or failed wait ends it, since
// on_expiry then doesn't call back here.
void Session::update_diagnostic() {
    diag_timer_.expires_after(std::chrono::seconds(1));
    on_expiry(diag_timer_, "Diagnostic", [this] { update_diagnostic(); });

    // The port's counters run on and are not reset here, unlike diag_raw_ below, so the interval's
    // share comes from comparing each with its reading at the previous tick.
    const auto raw = port_->diagnostic().get_copy();
    // The order of this list gives each index its meaning in both raw_snapshot_ and delta; moving
    // an entry means changing whatever reads delta by index as well.
    const std::uint64_t now[6] = {raw.tx_frames,   raw.rx_frames, raw.rx_errors,
                                  raw.rx_timeouts, raw.tx_bytes,  raw.rx_bytes};
    Port_Delta delta{};
    for (std::size_t i = 0; i < 6; ++i) {
        delta[i] = counter_delta(now[i], raw_snapshot_[i].load());
        raw_snapshot_[i].store(now[i]);
    }

    // Take the interval's counts and start the next interval at zero.
    Diagnostic_Raw::Copy counts{};
    // exchange(0) reads and resets in one atomic step. With a load followed by a store, a bump
    // between the two would be lost; this way it falls into the next interval.
    counts.ok_frames = diag_raw_.ok_frames.exchange(0);
    counts.header_errors = diag_raw_.header_errors.exchange(0);
    counts.source_id_errors = diag_raw_.source_id_errors.exchange(0);
    counts.destination_id_errors = diag_raw_.destination_id_errors.exchange(0);
    counts.length_errors = diag_raw_.length_errors.exchange(0);
    counts.crc_errors = diag_raw_.crc_errors.exchange(0);
    counts.payload_errors = diag_raw_.payload_errors.exchange(0);
    counts.rpdo_sent = diag_raw_.rpdo_sent.exchange(0);
    counts.tpdo_started = diag_raw_.tpdo_started.exchange(0);
    counts.rx_pdo = diag_raw_.rx_pdo.exchange(0);
    counts.nrt_started = diag_raw_.nrt_started.exchange(0);
    counts.rx_nrt = diag_raw_.rx_nrt.exchange(0);

    // The results are published field by field, so a reader of get_copy() during these lines may
    // see some figures of this second beside others of the last. The old values that exchange
    // returns are not needed.
    const Statistics::Copy s = compute_statistics(delta, counts);
    auto& o = statistics_;
    o.tx_frame_rate.exchange(s.tx_frame_rate);
    o.rx_frame_rate.exchange(s.rx_frame_rate);
    o.rx_error_rate.exchange(s.rx_error_rate);
    o.rx_timeout_rate.exchange(s.rx_timeout_rate);
    o.rx_ok_ratio.exchange(s.rx_ok_ratio);
    o.rx_error_ratio.exchange(s.rx_error_ratio);
    o.rx_timeout_ratio.exchange(s.rx_timeout_ratio);
    o.tx_bit_rate.exchange(s.tx_bit_rate);
    o.rx_bit_rate.exchange(s.rx_bit_rate);
    o.ok_frame_rate.exchange(s.ok_frame_rate);
    o.header_error_rate.exchange(s.header_error_rate);
    o.source_id_error_rate.exchange(s.source_id_error_rate);
    o.destination_id_error_rate.exchange(s.destination_id_error_rate);
    o.length_error_rate.exchange(s.length_error_rate);
    o.crc_error_rate.exchange(s.crc_error_rate);
    o.payload_error_rate.exchange(s.payload_error_rate);
    o.rpdo_rate.exchange(s.rpdo_rate);
    o.tpdo_rate.exchange(s.tpdo_rate);
    o.tpdo_ok_ratio.exchange(s.tpdo_ok_ratio);
    o.nrt_rate.exchange(s.nrt_rate);
    o.nrt_ok_ratio.exchange(s.nrt_ok_ratio);
    o.unpack_ok_ratio.exchange(s.unpack_ok_ratio);
}

}  // namespace Kelohub_Core::RT_Serial::Control
