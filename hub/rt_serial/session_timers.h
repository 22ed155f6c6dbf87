// The session's timers: deadlines kept as steady-clock nanoseconds, and the
// one way each timer's wait ends. Session thread only, as every timer of the
// session.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "logger.h"
#include "session.h"

namespace Kelohub_Core::RT_Serial::Control {

// The steady clock's time point `ns` nanoseconds after its epoch.
inline std::chrono::steady_clock::time_point to_time_point(std::uint64_t ns) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

template <typename F>
void Session::on_expiry(boost::asio::steady_timer& timer, const char* what, F then) {
    // A cancelled wait does nothing; a failed one ends the timer's chain.
    timer.async_wait([this, what, then](const boost::system::error_code& ec) {
        if (ec == boost::asio::error::operation_aborted) return;
        if (ec) {
            KELO_LOG_ERROR(what, " timer error on [", port_name_, "]:", ec.message());
            return;
        }
        then();
    });
}

}  // namespace Kelohub_Core::RT_Serial::Control
