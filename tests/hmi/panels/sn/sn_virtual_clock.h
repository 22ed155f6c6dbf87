// The serial-number window's waits on a virtual clock, for its tests: each
// step the window schedules is kept with its due time and run when a test
// says so, earliest first.
#pragma once

#include <algorithm>
#include <functional>
#include <vector>

#include "panels/sn/sn_panel_handlers.h"

namespace sn_test {

struct VirtualClock {
    struct Step {
        int due;
        std::function<void()> run;
    };
    int now = 0;
    std::vector<Step> pending;

    SNPanelHandlers::Scheduler scheduler() {
        return [this](int ms, std::function<void()> step) { pending.push_back({now + ms, std::move(step)}); };
    }
    // Runs the earliest step; false when none is pending.
    bool run_next() {
        if (pending.empty()) return false;
        auto it = std::min_element(pending.begin(), pending.end(),
                                   [](const Step& a, const Step& b) { return a.due < b.due; });
        Step step = std::move(*it);
        pending.erase(it);
        now = step.due;
        step.run();
        return true;
    }
    void run_all() {
        while (run_next()) {
        }
    }
};

}  // namespace sn_test
