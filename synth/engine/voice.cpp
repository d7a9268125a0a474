/*
 * Turns patch parameters, note events and control-block steps into the sound of one voice.
 * Parameters go in first, because a note-on reads the transpose and retrigger mode they leave;
 * advance() then steps the envelopes and LFOs and derives a gain slope, and render() follows that
 * slope while it adds the voice to the channel mix. Parameter updates split into a control half
 * (retrigger mode, envelopes, LFOs) and a rendered half, so separate Voice objects can each carry
 * one. The reusing forms depend on a bit mask of changed parameters and on what the previous set
 * left behind.
 */
#include "synth/engine/voice.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "synth/engine/patch.h"
#include "synth/core/synth_math.h"

namespace ml {

namespace {

// First parameter of each unit in the voice part of a patch.
constexpr int32_t kOscillatorParams[3] = {2, 8, 14};
// The spans tested in the reusing setters must match these starts: three parameters per filter
// (20..22 and 23..25), four for the distortion (28..31), six per envelope (32..37 and 38..43) and
// seven per LFO (44..50 and 51..57).
constexpr int32_t kFilterParams[2] = {20, 23};
constexpr int32_t kDistortionParams = 28;
constexpr int32_t kEnvelopeParams[2] = {32, 38};
constexpr int32_t kLfoParams[2] = {44, 51};

constexpr int32_t kRoutingSingle = 0;
constexpr int32_t kRoutingParallel = 2;
constexpr int32_t kRetriggerFull = 2;

// The bits of parameters first..first + count − 1 in a changed-parameter mask.
constexpr uint64_t paramBits(int32_t first, int32_t count) noexcept {
    // For filter 1, first 20 and count 3 give 7 << 20, which is bits 20, 21 and 22. count must
    // stay below 64, as a shift by the full width is undefined.
    return ((uint64_t{1} << count) - 1) << first;
}

}  // namespace

// Resets the units and leaves the voice's own fields, such as note, gate and gain, as they were.
void Voice::init(const uint32_t lfoSeeds[2]) noexcept {
    for (int32_t i = 0; i < 3; ++i) oscillators[i].init(i);
    for (int32_t i = 0; i < 2; ++i) {
        envelopes[i].init();
        filters[i].init();
        lfos[i].init(lfoSeeds[i]);
    }
    distortion.init();
    dcFilter.init();
}

void Voice::setOwnParameters(const float* p) noexcept {
    // The oscillators' set recomputes the pitch, so the base pitch goes first.
    transpose = p[kVoiceTranspose] - 64.0f;
    // Uses the note the voice holds now; noteOn() computes the base pitch again for a new note.
    const float basePitch = static_cast<float>(note) + transpose;
    for (Oscillator& o : oscillators) o.basePitch = basePitch;
    // Routing and retrigger mode round to the nearest integer, ties to even.
    filterRouting = static_cast<int32_t>(std::lrint(p[kFilterRouting]));
    retriggerMode = static_cast<int32_t>(std::lrint(p[kRetriggerMode]));
    // Constant-power pan.
    const float position = p[kVoicePan] / 128.0f;
    // The squares of the two gains add up to 1. Pan 64 gives position 0.5 and about 0.707 on both
    // sides. The parameter must stay within 0..128, or one root gets a negative argument.
    panLeft = std::sqrt(1.0f - position);
    panRight = std::sqrt(position);
    // Balance of the parallel filters: 64 plays both at full weight.
    const float d = p[kFilterBalance] - 64.0f;
    // One filter stays at full weight while the other fades: balance 32 gives d = -32 and weights
    // 1 and 0.5, balance 96 gives 0.5 and 1. The test uses the rounded distance, so d = -0.5
    // rounds to 0 and takes the second branch.
    if (std::lrint(d) < 0) {
        filter1Weight = 1.0f;
        filter2Weight = 1.0f + d / 64.0f;
    } else {
        filter1Weight = 1.0f - d / 64.0f;
        filter2Weight = 1.0f;
    }
}

void Voice::set(const float* p, const SampleRateTables& tables) noexcept {
    setOwnParameters(p);
    // Each unit reads its own slice of the patch.
    for (int32_t i = 0; i < 3; ++i) oscillators[i].set(p + kOscillatorParams[i], tables);
    for (int32_t i = 0; i < 2; ++i) envelopes[i].set(p + kEnvelopeParams[i]);
    for (int32_t i = 0; i < 2; ++i) filters[i].set(p + kFilterParams[i], tables);
    for (int32_t i = 0; i < 2; ++i) lfos[i].set(p + kLfoParams[i]);
    distortion.set(p + kDistortionParams, tables);
}

void Voice::setControl(const float* p) noexcept { setControlReusing(p, kAllVoiceParams); }

uint64_t Voice::changedParameters(const float* now, const float* before) noexcept {
    uint64_t changed = 0;
    int32_t i = 0;
#if defined(__SSE2__)
    // Four at a time, as integers: a parameter that went from 0 to −0 or
    // between two NaNs changed too.
    for (; i + 4 <= kVoiceParamCount; i += 4) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(now + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(before + i));
        // The comparison yields one bit per equal lane, so the mask is inverted and shifted to its
        // place. If parameter 6 alone differs in the group starting at 4, same is 1011 in binary,
        // the inverse is 0100, and the shift by 4 sets bit 6.
        const int32_t same = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, b)));
        changed |= static_cast<uint64_t>(~same & 15) << i;
    }
#endif
    // Takes the parameters left over from the groups of four: with 59 of them, the last three.
    // Without SSE2 it does the whole set. The copy through memcpy reads the float's bits without
    // breaking aliasing rules.
    for (; i < kVoiceParamCount; ++i) {
        uint32_t a;
        uint32_t b;
        std::memcpy(&a, now + i, sizeof(a));
        std::memcpy(&b, before + i, sizeof(b));
        changed |= static_cast<uint64_t>(a != b) << i;
    }
    return changed;
}

void Voice::setControlReusing(const float* p, uint64_t changed) noexcept {
    // Of the voice's own values only the retrigger mode steers (what a
    // note-on resets); pitch, pan and routing are the sound side's.
    if ((changed & paramBits(kRetriggerMode, 1)) != 0) {
        retriggerMode = static_cast<int32_t>(std::lrint(p[kRetriggerMode]));
    }
    for (int32_t i = 0; i < 2; ++i) {
        if ((changed & paramBits(kEnvelopeParams[i], 6)) != 0) envelopes[i].set(p + kEnvelopeParams[i]);
    }
    for (int32_t i = 0; i < 2; ++i) {
        if ((changed & paramBits(kLfoParams[i], 7)) != 0) lfos[i].set(p + kLfoParams[i]);
    }
}

// note must already hold the new note when this runs, since it is compared with previousNote. The
// mask says nothing about the tables, so units that are skipped keep coefficients computed from
// the tables of their earlier set.
void Voice::setRenderedReusing(const float* p, uint64_t changed, int32_t previousNote,
                               const SampleRateTables& tables) noexcept {
    setOwnParameters(p);
    // The increments also follow the note and the voice transpose.
    const bool samePitch = note == previousNote && (changed & paramBits(kVoiceTranspose, 1)) == 0;
    for (int32_t i = 0; i < 3; ++i) {
        // A move from note 60 to 62 with an empty mask sets all three oscillators again and leaves
        // the filters and distortion alone.
        if (!samePitch || (changed & paramBits(kOscillatorParams[i], kOscParamCount)) != 0) {
            oscillators[i].set(p + kOscillatorParams[i], tables);
        }
    }
    for (int32_t i = 0; i < 2; ++i) {
        if ((changed & paramBits(kFilterParams[i], 3)) != 0) filters[i].set(p + kFilterParams[i], tables);
    }
    if ((changed & paramBits(kDistortionParams, 4)) != 0) distortion.set(p + kDistortionParams, tables);
}

void Voice::setReusing(const float* p, const float* previous, int32_t previousNote,
                       const SampleRateTables& tables) noexcept {
    // Both halves work from this one mask, so the two parameter sets are compared once.
    const uint64_t changed = changedParameters(p, previous);
    setRenderedReusing(p, changed, previousNote, tables);
    setControlReusing(p, changed);
}

void Voice::advanceGain(float amplitudeEnvelope, const SampleRateTables& tables) noexcept {
    // The slope starts from the gain actually reached, so rounding errors of one block do not pile
    // up in the next. With a gain of 0.25, an envelope output of 64 and an inverse of 1/64, the
    // step is (0.5 - 0.25) / 64, about 0.0039.
    gainStep = (amplitudeEnvelope / 128.0f - gain) * tables.blockLengthInverse;
}

Filter* Voice::distortionFilter() noexcept {
    const int32_t mode = distortion.mode & 15;
    if (mode < static_cast<int32_t>(DistortionMode::FilterLowPass) ||
        mode > static_cast<int32_t>(DistortionMode::FilterLadderHighPass)) {
        return nullptr;
    }
    // This call changes the voice: besides returning the pointer it sets the stride the filter
    // runs with. The pointer refers into the voice itself.
    distortion.filterA.stride = 1;
    return &distortion.filterA;
}

void Voice::mixParallelFilters(float* a, const float* b, int32_t count) const noexcept {
    const float w1 = filter1Weight;
    const float w2 = filter2Weight;
    for (int32_t i = 0; i < count; ++i) a[i] = a[i] * w1 + b[i] * w2;
}

// Amplitude ramp and pan. Every voice adds the guard offset even when silent,
// which keeps the channel's recursive filters out of denormals.
void Voice::addToMix(const float* a, StereoFrame* mix, int32_t count) noexcept {
    float g = gain;
    const float step = gainStep;
    const float left = panLeft;
    const float right = panRight;
    for (int32_t i = 0; i < count; ++i) {
        const float s = a[i] * g;
        g = g + step;
        mix[i].left += s * left + kDenormalGuard;
        mix[i].right += s * right + kDenormalGuard;
    }
    // Storing the gain back lets a block be rendered in several pieces with one continuous ramp.
    gain = g;
}

// Moves the gain on just as addToMix() does, so running both over the same samples would apply the
// ramp twice.
void Voice::applyGain(float* a, int32_t count) noexcept {
    float g = gain;
    const float step = gainStep;
    for (int32_t i = 0; i < count; ++i) {
        a[i] = a[i] * g;
        g = g + step;
    }
    gain = g;
}

namespace {

// Buses combine as bits: one oscillator on Aux1 and another on Aux2 give 3, and two on the same
// bus still give a single bit.
int32_t auxBusesOfModes(const int32_t modes[3]) noexcept {
    int32_t buses = 0;
    for (int32_t i = 0; i < 3; ++i) {
        const int32_t mode = modes[i] & 7;
        if (mode == static_cast<int32_t>(OscillatorMode::Aux1)) buses |= 1;
        if (mode == static_cast<int32_t>(OscillatorMode::Aux2)) buses |= 2;
    }
    return buses;
}

// Bypass 0, state-variable 1, ladder 2.
int32_t filterStructure(int32_t mode) noexcept {
    const int32_t m = mode & 7;
    if (m == static_cast<int32_t>(FilterMode::Bypass)) return 0;
    // Relies on the enum order, with the state-variable modes below LadderLowPass and the ladder
    // modes from there on.
    return m < static_cast<int32_t>(FilterMode::LadderLowPass) ? 1 : 2;
}

// Filter 2 renders in parallel and serial routing, not in single.
int32_t structureKey(int32_t mode1, int32_t mode2, int32_t routing) noexcept {
    // A two-digit number in base 3. State-variable then ladder in serial routing gives 1 * 3 + 2 =
    // 5; the same modes in single routing give 3, so the unused filter 2 does not split voices
    // into different groups.
    return filterStructure(mode1) * 3 + (routing != kRoutingSingle ? filterStructure(mode2) : 0);
}

}  // namespace

int32_t Voice::filterStructureKey() const noexcept {
    return structureKey(filters[0].mode, filters[1].mode, filterRouting);
}

// Rounds the routing exactly as setOwnParameters() does; a different rounding here would predict a
// key the voice does not end up with.
int32_t Voice::filterStructureKeyAfter(const float* p) noexcept {
    return structureKey(Filter::modeFrom(p + kFilterParams[0]), Filter::modeFrom(p + kFilterParams[1]),
                        static_cast<int32_t>(std::lrint(p[kFilterRouting])));
}

// Errs towards true: a routing parameter going from 1.0 to 1.2 sets its bit although both round to
// 1.
bool Voice::layoutMayChange(uint64_t changed) noexcept {
    uint64_t layout = paramBits(kFilterParams[0], 1) | paramBits(kFilterParams[1], 1) | paramBits(kFilterRouting, 1);
    for (int32_t i = 0; i < 3; ++i) layout |= paramBits(kOscillatorParams[i] + kOscMode, 1);
    return (changed & layout) != 0;
}

int32_t Voice::auxBusesRead() const noexcept {
    const int32_t modes[3] = {oscillators[0].mode, oscillators[1].mode, oscillators[2].mode};
    return auxBusesOfModes(modes);
}

int32_t Voice::auxBusesReadAfter(const float* p) noexcept {
    int32_t modes[3];
    for (int32_t i = 0; i < 3; ++i) modes[i] = Oscillator::modeFrom(p + kOscillatorParams[i]);
    return auxBusesOfModes(modes);
}

void Voice::noteOn(int32_t noteNumber, int32_t noteVelocity, const SampleRateTables& tables) noexcept {
    note = noteNumber;
    const float basePitch = static_cast<float>(noteNumber) + transpose;
    for (Oscillator& o : oscillators) o.basePitch = basePitch;
    velocity = static_cast<float>(noteVelocity);
    gate = 1;
    // A stolen or reused voice keeps whatever its retrigger mode does not reset.
    envelopes[0].stage = EnvelopeStage::Attack;
    envelopes[1].stage = EnvelopeStage::Attack;
    // Applies to the full mode as well, since it is also nonzero.
    if (retriggerMode != 0) {
        for (Oscillator& o : oscillators) o.phase = 0;
    }
    if (retriggerMode == kRetriggerFull) {
        envelopes[0].level = 0.0f;
        envelopes[1].level = 0.0f;
        // Starts the new note's ramp from silence. In the other modes the ramp goes on from the
        // gain the slot had, so a stolen voice does not jump in level.
        gain = 0.0f;
        for (int32_t i = 0; i < 3; ++i) oscillators[i].init(i);
        filters[0].init();
        filters[1].init();
        distortion.init();
    }
    // Comes after the new base pitch and any oscillator reset, so the increments belong to this
    // note.
    for (Oscillator& o : oscillators) o.updatePitch(tables);
    lfos[0].noteOn();
    lfos[1].noteOn();
    dcFilter.init();
}

// The voice keeps sounding: the envelopes see the cleared gate at the next advance(), and the slot
// is finished once envelope 1 reaches its off stage.
void Voice::release() noexcept { gate = 0; }

void Voice::advance(const SampleRateTables& tables) noexcept {
    envelopes[0].advance(gate);
    envelopes[1].advance(gate);
    lfos[0].advance();
    lfos[1].advance();
    // Must follow the envelope step, or the ramp would aim at the previous block's level.
    advanceGain(envelopes[0].output, tables);
}

void Voice::render(const VoiceBuffers& buffers, int32_t count, const SampleRateTables& tables) noexcept {
    float* a = buffers.a;
    float* b = buffers.b;
    // The oscillators add to, multiply or replace a cleared buffer.
    for (int32_t i = 0; i < count; ++i) a[i] = 0.0f;
    // The order of the oscillators matters, because a later one may multiply or replace what
    // earlier ones wrote.
    for (Oscillator& o : oscillators) o.render(a, count, buffers.aux1, buffers.aux2);
    // Parallel: filter 2 reads the oscillators' output before filter 1 overwrites it.
    if (filterRouting == kRoutingParallel) filters[1].render(a, b, count);
    filters[0].render(a, a, count);
    if (filterRouting == kRoutingParallel) {
        const float w1 = filter1Weight;
        const float w2 = filter2Weight;
        for (int32_t i = 0; i < count; ++i) a[i] = a[i] * w1 + b[i] * w2;
    } else if (filterRouting != kRoutingSingle) {
        // Serial routing: a already holds filter 1's output, which filter 2 processes in place.
        filters[1].render(a, a, count);
    }
    // The DC filter removes any offset the distortion leaves.
    distortion.renderMono(a, count);
    dcFilter.renderMono(a, a, count, tables);

    // Adds to what other voices have put in the channel mix, so the mix is not cleared here.
    addToMix(a, buffers.channelMix, count);
}

}  // namespace ml
