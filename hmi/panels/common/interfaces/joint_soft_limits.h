// What the finger panel offers the calibration window: the soft limits its
// sliders keep to, in position counts per joint key ("F1J1"), and the travel
// range (down and up limit as last shown) that the calibration window cuts
// them from. The limits live only in the HMI. GUI thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

class JointSoftLimits {
public:
    // Joint key -> a limit in position counts; no value while it has not been read.
    using Bounds = std::map<std::string, std::optional<std::int64_t>>;

    virtual ~JointSoftLimits() = default;

    // Whether the window holds its limits and ranges yet (it builds them with its manager and handlers).
    virtual bool holds_soft_limits() const = 0;
    // The down and up travel limits of every joint as last shown.
    virtual const Bounds& min_positions() const = 0;
    virtual const Bounds& max_positions() const = 0;
    // The soft limit in the clockwise (positive) and counter-clockwise
    // (negative) direction: the slider's 0 % and its 100 % end.
    virtual void set_cw_limit(const std::string& joint, std::int64_t count) = 0;
    virtual void set_ccw_limit(const std::string& joint, std::int64_t count) = 0;
    // The soft limits set so far; none where not set.
    virtual std::optional<std::int64_t> cw_limit_of(const std::string& joint) const = 0;
    virtual std::optional<std::int64_t> ccw_limit_of(const std::string& joint) const = 0;
};
