#pragma once
// Render path: no allocation, no locks, no logging, no exceptions.
//
// Per-channel processing of the channel mix: aux returns, input DC filter,
// compressor, bass boost, distortion / output DC filter / delay in either
// order, then the sends and the channel volume into the master mix.

#include <cstdint>
#include <type_traits>

#include "synth/engine/engine_types.h"
#include "synth/engine/patch.h"
#include "synth/effects/bass_boost.h"
#include "synth/effects/compressor.h"
#include "synth/effects/mod_delay.h"
#include "synth/units/dc_filter.h"
#include "synth/units/distortion.h"

namespace ml {

// Engine buffers the strip reads and adds into (each at least N long).
struct StripBuses {
    StereoFrame* channelMix;  // processed in place; keeps the strip's output for metering
    StereoFrame* masterMix;
    float* reverbSend;
    float* delaySend;
    StereoFrame* aux1;
    StereoFrame* aux2;
    StereoFrame* compressorLevels;  // scratch for the compressor, one pair per frame
};

// The gains a strip's sends add with, after its whole effect chain.
struct StripSends {
    float volume;
    float reverbSend;
    float delaySend;
    float aux1Send;
    float aux2Send;

    void send(const StereoFrame* channel, const StripBuses& buses, int32_t count) const noexcept;
    // The aux part of send alone (a null bus is skipped).
    void sendAux(const StereoFrame* channel, StereoFrame* aux1, StereoFrame* aux2, int32_t count) const noexcept;
};

// Aligned to a cache line: strips run side by side on different cores.
struct alignas(64) ChannelStrip {
    float volume;       // gain into the master mix, at most 0.6
    float reverbSend;   // follows the volume
    float delaySend;    // follows the volume
    float aux1Send;
    float aux2Send;
    float aux1Return;
    float aux2Return;
    int32_t effectOrder;  // 0: distortion before the delay; otherwise delay first
    DcFilter inputDc;
    BassBoost bassBoost;
    Distortion distortion;
    DcFilter outputDc;
    ModDelay delay;  // its rings are the engine's channel delay lines
    Compressor compressor;

    // The owner attaches the delay lines (2048 floats per side) before init.
    void init() noexcept;
    void set(const float params[kChannelParamCount], const SampleRateTables& tables) noexcept;
    // The part of set() that is the strip's own: returns, sends, volume and
    // effect order (set() and setReusing() both compute it afresh).
    void setGains(const float params[kChannelParamCount]) noexcept;
    void render(const StripBuses& buses, int32_t count, const SampleRateTables& tables) noexcept;
    // set() for a strip whose previous set() saw `previous` (29 floats): units
    // whose inputs are bit for bit unchanged keep their coefficients.
    void setReusing(const float params[kChannelParamCount], const float previous[kChannelParamCount],
                    const SampleRateTables& tables) noexcept;

    // render() in its two halves, for strips that run side by side: process
    // reads the aux buses (only when a return is up) and changes nothing but
    // the strip and `channel`; send then adds the result into the buses.
    // levels: the compressor's scratch, count frames.
    void process(StereoFrame* channel, const StereoFrame* aux1, const StereoFrame* aux2, StereoFrame* levels,
                 int32_t count, const SampleRateTables& tables) noexcept;
    // process() in its stages, for strips whose DC filters run side by side:
    // the aux returns, the input DC filter, the effects up to the output DC
    // filter, the output DC filter, the rest.
    void addReturns(StereoFrame* channel, const StereoFrame* aux1, const StereoFrame* aux2,
                    int32_t count) const noexcept;
    void processBeforeOutputDc(StereoFrame* channel, StereoFrame* levels, int32_t count) noexcept;
    void processAfterOutputDc(StereoFrame* channel, int32_t count) noexcept;
    // The part of processBeforeOutputDc() after the bass boost, for strips
    // whose compressors and bass boosts run side by side: the distortion
    // and, in the delay-first order, the delay before it.
    void processAfterBassBoost(StereoFrame* channel, int32_t count) noexcept;
    void send(const StereoFrame* channel, const StripBuses& buses, int32_t count) const noexcept;
    // The aux part of send alone (a null bus is skipped), for a strip or voice
    // that builds its own copy of what the lower channels sent.
    void sendAux(const StereoFrame* channel, StereoFrame* aux1, StereoFrame* aux2, int32_t count) const noexcept;
    // Whether a strip set from these parameters returns either aux bus (it
    // may not, where a return is too small to count).
    static bool mayReturnAux(const float params[kChannelParamCount]) noexcept;
    // The gains of the sends as the last set() left them.
    StripSends sends() const noexcept { return {volume, reverbSend, delaySend, aux1Send, aux2Send}; }
};
static_assert(std::is_trivial_v<ChannelStrip>);

}  // namespace ml
