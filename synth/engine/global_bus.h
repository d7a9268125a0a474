#pragma once
// Render path: no allocation, no locks, no logging, no exceptions.
//
// The master section: reverb and delay returns, DC filter, one-pole low and
// high cut, master compressor. Its parameters come from the song's globals
// block and hold until the next SynthEngine::setGlobals.

#include <cstdint>
#include <type_traits>

#include "synth/engine/engine_types.h"
#include "synth/effects/compressor.h"
#include "synth/effects/mod_delay.h"
#include "synth/effects/reverb.h"
#include "synth/units/dc_filter.h"

namespace ml {

struct GlobalBus {
    float params[kGlobalParamCount];  // globals byte i as a float
    Reverb reverb;
    ModDelay delay;                   // its rings are the engine's global delay lines
    DcFilter dcFilter;
    Compressor compressor;
    float lowCutCoefficient;          // a; 0 after init
    float lowCutLeft;                 // one-pole low-pass states the low cut subtracts
    float lowCutRight;
    float highCutCoefficient;         // b; 0 after init silences the output
    float highCutLeft;
    float highCutRight;

    // globals: at least kGlobalParamCount bytes. Unit states are kept.
    void set(const uint8_t* globals, const SampleRateTables& tables) noexcept;
    // Adds the returns of the two mono send buses into master, then filters and
    // compresses master in place.
    void render(StereoFrame* master, const float* reverbSend, const float* delaySend,
                StereoFrame* compressorLevels, const SampleRateTables& tables, int32_t count) noexcept;
};
static_assert(std::is_trivial_v<GlobalBus>);

}  // namespace ml
