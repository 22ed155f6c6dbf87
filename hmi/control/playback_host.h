// What the recorded-demo player asks of the top panel that started it: whether
// the device is connected (true from a completed connect until the next
// disconnect). Read on the playback thread before the start and before every
// frame; implementations must make the read safe across threads.
#pragma once

class PlaybackHost {
public:
    virtual ~PlaybackHost() = default;
    virtual bool connected() const = 0;
};
