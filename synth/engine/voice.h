#pragma once
// Render path: no allocation, no locks, no logging, no exceptions.
//
// One note of one channel: oscillators into a mono buffer, filters, distortion,
// DC filter, then amplitude and constant-power panning into the channel mix.
// Envelope 1 is the amplitude envelope; when it is off the engine frees the slot.

#include <cstdint>
#include <type_traits>

#include "synth/engine/engine_types.h"
#include "synth/units/dc_filter.h"
#include "synth/units/distortion.h"
#include "synth/units/envelope.h"
#include "synth/units/filter.h"
#include "synth/units/lfo.h"
#include "synth/units/oscillator.h"
#include "synth/lanes/lane_kernels.h"

namespace ml {

// Engine buffers a voice renders through; the voice owns none of them.
struct VoiceBuffers {
    float* a;                 // kMaxBlockLength floats, the voice signal
    float* b;                 // kMaxBlockLength floats, filter 2 output in parallel routing
    StereoFrame* channelMix;  // the voice adds its panned output here
    const StereoFrame* aux1;  // aux buses, read by oscillators in aux modes
    const StereoFrame* aux2;
};

// Aligned to a cache line: neighbouring voices often render on different cores.
struct alignas(64) Voice {
    int32_t note;           // note number of the current note
    float velocity;         // note-on velocity, 1..127
    int32_t gate;           // 1 while the key is held
    float gain;             // amplitude factor, ramped per sample
    float gainStep;         // per-sample change of gain in the current control block
    float transpose;        // semitones added to the note for all oscillators
    int32_t filterRouting;  // 0 filter 1 only, 2 parallel, otherwise serial
    float panLeft;
    float panRight;
    float filter1Weight;    // weights in parallel routing
    float filter2Weight;
    int32_t retriggerMode;  // 0 nothing, 1 oscillator phases, 2 phases, levels and unit states
    Oscillator oscillators[3];
    Filter filters[2];
    Envelope envelopes[2];  // envelope 1 is the amplitude envelope
    Lfo lfos[2];
    Distortion distortion;
    DcFilter dcFilter;

    // lfoSeeds: starting random states of the two LFOs' random waves.
    void init(const uint32_t lfoSeeds[2]) noexcept;
    void set(const float* params, const SampleRateTables& tables) noexcept;  // 59 floats, 0..128
    // The values set() and setReusing() compute for the voice itself: pitch,
    // routing, retrigger mode, pan and the parallel filters' balance.
    void setOwnParameters(const float* params) noexcept;
    // Bit i set where parameter i of the two sets of kVoiceParamCount floats
    // differs in any bit.
    static uint64_t changedParameters(const float* now, const float* before) noexcept;
    // The part of set() that the control side reads to decide the next
    // blocks: the retrigger mode, the envelopes and the LFOs (for a voice
    // that only steers, as the pipeline's control engine has).
    void setControl(const float* params) noexcept;
    // setControl for a voice whose previous setControl saw the same
    // parameters except those in `changed`: the envelopes and LFOs whose
    // inputs are bit for bit unchanged keep theirs.
    void setControlReusing(const float* params, uint64_t changed) noexcept;
    // The rest of setReusing: what the render reads (own values,
    // oscillators, filters, distortion), for a voice that only sounds.
    void setRenderedReusing(const float* params, uint64_t changed, int32_t previousNote,
                            const SampleRateTables& tables) noexcept;
    void noteOn(int32_t noteNumber, int32_t noteVelocity, const SampleRateTables& tables) noexcept;
    void release() noexcept;
    void advance(const SampleRateTables& tables) noexcept;
    // The gain step of advance() from the amplitude envelope's output, for a
    // voice whose envelopes step elsewhere.
    void advanceGain(float amplitudeEnvelope, const SampleRateTables& tables) noexcept;
    void render(const VoiceBuffers& buffers, int32_t count, const SampleRateTables& tables) noexcept;

    // set() for a voice whose previous set() saw `previous` (59 floats) and
    // `previousNote`: units whose inputs are bit for bit unchanged keep the
    // coefficients they hold, which are the ones set() would compute again.
    void setReusing(const float* params, const float* previous, int32_t previousNote,
                    const SampleRateTables& tables) noexcept;

    // render() in steps, for the engine's voice groups, which run the
    // oscillators, filters and DC filters of several voices side by side on
    // buffers of their own. The steps follow.

    // The distortion's filter, when its mode is one of the filter modes (it
    // then runs as a lane job with stride 1, as renderMono runs it); null
    // otherwise.
    Filter* distortionFilter() noexcept;
    bool parallelFilters() const noexcept { return filterRouting == 2; }
    bool serialFilters() const noexcept { return filterRouting != 0 && filterRouting != 2; }
    // Parallel routing: a = a × filter 1 weight + b × filter 2 weight.
    void mixParallelFilters(float* a, const float* b, int32_t count) const noexcept;
    // Amplitude ramp and pan of a (after distortion and DC filter) into mix:
    // the same floats as applyGain, then the lanes' panIntoMix.
    void addToMix(const float* a, StereoFrame* mix, int32_t count) noexcept;
    // The amplitude ramp of addToMix alone, in place. The voice groups run it
    // inside their DC filter lanes; this is the plain form those match.
    void applyGain(float* a, int32_t count) noexcept;
    // The aux buses the oscillators read (bit 0: bus 1, bit 1: bus 2): the
    // voice must wait for the lower channels' sends to them.
    int32_t auxBusesRead() const noexcept;
    // What auxBusesRead will say once set() has seen these parameters.
    static int32_t auxBusesReadAfter(const float* params) noexcept;
    // Which filter kernels the voice renders with (0..8): voices with the
    // same key can share lanes.
    int32_t filterStructureKey() const noexcept;
    // What filterStructureKey will say once set() has seen these parameters.
    static int32_t filterStructureKeyAfter(const float* params) noexcept;
    static constexpr int32_t kFilterStructureKeys = 9;  // filter 1 structure × 3 + filter 2 structure
    // Whether a set that changes the parameters in `changed` may change what
    // auxBusesReadAfter and filterStructureKeyAfter say.
    static bool layoutMayChange(uint64_t changed) noexcept;

    // Modulation sources, as left by the most recent advance.
    float envelopeOutput(int32_t index) const noexcept { return envelopes[index].output; }
    float lfoOutput(int32_t index) const noexcept { return lfos[index].output; }
    // True once the amplitude envelope has reached its off stage.
    bool finished() const noexcept { return envelopes[0].stage == EnvelopeStage::Off; }
};
static_assert(std::is_trivial_v<Voice>);

}  // namespace ml
