// What the data-update thread hands its samples to: the scope window's
// manager (update_plot), or a recording fake in tests.
#pragma once

#include "driver/object_dictionary.h"

class ScopeSink {
public:
    virtual ~ScopeSink() = default;
    // Appends one sample to channel 0-3. Called on the data-update thread,
    // once per pass for every channel that has a value; must accept samples
    // from that thread.
    virtual void update_plot(int channel, const OdValue& value) = 0;
};
