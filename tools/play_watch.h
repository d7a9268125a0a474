#pragma once
// Follows the play position a sound stream reports, to tell when the device
// did not play: stretches in which the position stood still count as time
// without sound, and one that lasts too long is a stall (a sound server that
// died, or was stopped, and did not come back).

#include <cstdint>

namespace ml {

class PlayWatch {
public:
    // A still position counts as a gap after `gapSeconds` and as a stall after
    // `stallSeconds`; `now` is the time playback starts, in seconds.
    PlayWatch(double gapSeconds, double stallSeconds, double now)
        : gapSeconds_(gapSeconds), stallSeconds_(stallSeconds), lastMove_(now) {}

    // The position (any unit that grows while the device plays) at `now`.
    void update(double now, int64_t position) {
        now_ = now;
        if (started_ && position == lastPosition_) return;
        if (started_) closeGap(now);
        started_ = true;
        lastPosition_ = position;
        lastMove_ = now;
    }
    // Counts a gap that is still open at `now` (call once playback ends).
    void finish(double now) {
        now_ = now;
        closeGap(now);
        lastMove_ = now;
    }

    bool stalled() const { return now_ - lastMove_ >= stallSeconds_; }
    double stillFor() const { return now_ - lastMove_; }
    // Stretches longer than the gap time in which the position stood still.
    uint64_t gaps() const { return gaps_; }
    double gapSeconds() const { return silent_; }

private:
    void closeGap(double now) {
        const double still = now - lastMove_;
        if (still > gapSeconds_) {
            ++gaps_;
            silent_ += still;
        }
    }

    double gapSeconds_;
    double stallSeconds_;
    double lastMove_;
    double now_ = 0.0;
    int64_t lastPosition_ = 0;
    bool started_ = false;
    uint64_t gaps_ = 0;
    double silent_ = 0.0;
};

}  // namespace ml
