#pragma once
// Render path: no allocation, no locks, no logging, no exceptions.
//
// Units side by side: up to eight voice filters or DC filters of one
// structure at once, one per lane of an 8-wide float vector, the strips'
// stereo units four to a vector; oscillators and distortion shapes eight
// samples at a time. Each lane performs exactly the operations of the plain
// unit, in the same order and rounding (no fused multiply-add), so a unit
// renders the same samples in a lane as on its own. The kernels exist twice:
// for any x86-64 processor and for processors with AVX2, chosen when the
// engine runs; both give the same bytes.
//
// This header is what the engine sees: the jobs, the kernel table and the
// dispatch of jobs to kernels (lane_jobs.cpp). The kernels live in one
// header per unit family (filter_lanes.h, dc_lanes.h, mix_lanes.h,
// oscillator_lanes.h, distortion_lanes.h, strip_lanes.h) on the vectors and
// loops of lane_vector.h, gathered into a table by kernel_table.h.

#include <cstdint>

#include "synth/effects/bass_boost.h"
#include "synth/effects/compressor.h"
#include "synth/units/dc_filter.h"
#include "synth/units/distortion.h"
#include "synth/units/filter.h"
#include "synth/units/oscillator.h"

namespace ml {

constexpr int32_t kLaneCount = 8;
constexpr int32_t kFilterLaneJobsMax = 2 * kLaneCount;  // a filter kernel runs two vectors at once
constexpr int32_t kDcLaneJobsMax = 4 * kLaneCount;      // a DC filter kernel runs up to four
constexpr int32_t kDcStereoLaneJobsMax = 2 * kLaneCount;  // four vectors of two-lane (stereo) jobs

// One filter over count samples in place, stride 1. Voice filters only: the
// distortion's stereo filters stay plain.
struct FilterLaneJob {
    Filter* filter;
    float* samples;
};

// One voice's DC filter over count samples in place, each output then scaled
// by the voice's amplitude ramp: sample i is multiplied by the gain before the
// step is added to it (Voice::applyGain, in the same lane). The gain after the
// last sample is written back.
struct DcLaneJob {
    DcFilter* filter;
    float* samples;
    float* gain;     // amplitude factor at the first sample; read and written back
    float gainStep;  // per-sample change of the gain
};

// One voice's samples, amplitude ramp applied, and its pan gains: what it
// adds to its channel's mix.
struct PanLaneJob {
    const float* samples;
    float left;
    float right;
};

// One stereo DC filter over count interleaved frames, in place: two lanes,
// left and right.
struct DcStereoLaneJob {
    DcFilter* filter;
    StereoFrame* frames;
};

// One channel strip's bass boost over count interleaved frames, in place:
// two lanes, left and right.
struct BassBoostLaneJob {
    BassBoost* boost;
    StereoFrame* frames;
};
constexpr int32_t kBassBoostLaneJobsMax = 2 * kLaneCount;  // four vectors of two-lane (stereo) jobs

// One channel strip's compressor over count interleaved frames, in place,
// with its scratch for the detector's levels: two lanes, left and right.
struct CompressorLaneJob {
    Compressor* compressor;
    StereoFrame* frames;
    StereoFrame* levels;
};
constexpr int32_t kCompressorLaneJobsMax = 2 * kLaneCount;

enum class LaneIsa : int32_t {
    Automatic = 0,  // AVX2 where the processor has it, else the baseline
    Baseline = 1,   // any x86-64 processor
    Avx2 = 2,
};

struct LaneKernels {
    // 0..kFilterLaneJobsMax jobs whose filters all render a state-variable
    // mode (1..5) and 0..kFilterLaneJobsMax whose filters all render a ladder
    // mode (6, 7), side by side.
    void (*filters)(const FilterLaneJob* stateVariableJobs, int32_t stateVariableCount,
                    const FilterLaneJob* ladderJobs, int32_t ladderCount, int32_t count) noexcept;
    // 1..kDcLaneJobsMax jobs, DC filter and amplitude ramp; coefficient is
    // the table's dcCoefficient.
    void (*dcFilter)(const DcLaneJob* jobs, int32_t jobCount, int32_t count, float coefficient) noexcept;
    // Any number of jobs (none too) into mix over count frames: mix[i].left
    // += samples[i] × left + 2^-18, the same on the right, job after job in
    // the order given, as Voice::addToMix adds them. The samples must not
    // overlap the mix.
    void (*panIntoMix)(const PanLaneJob* jobs, int32_t jobCount, StereoFrame* mix, int32_t count) noexcept;
    // One oscillator in the Sine or the PhaseMod mode, eight samples at a time
    // (the phases of consecutive samples in the lanes); the same samples and
    // state as Oscillator::render.
    void (*sine)(Oscillator& osc, float* buffer, int32_t count) noexcept;
    void (*phaseMod)(Oscillator& osc, float* buffer, int32_t count) noexcept;
    // Pulse and TriSaw likewise, for increments of 512 and more (below, the
    // plain oscillator's point-sampled forms apply).
    void (*pulse)(Oscillator& osc, float* buffer, int32_t count) noexcept;
    void (*triSaw)(Oscillator& osc, float* buffer, int32_t count) noexcept;
    // 1..kLaneCount oscillators in the Noise mode, each into its own buffer
    // (added, or multiplied with an odd ring flag).
    void (*noise)(Oscillator* const* oscillators, float* const* buffers, int32_t jobCount, int32_t count) noexcept;
    // 1..kDcStereoLaneJobsMax stereo DC filters.
    void (*dcFilterStereo)(const DcStereoLaneJob* jobs, int32_t jobCount, int32_t count,
                           float coefficient) noexcept;
    // One voice distortion in the ArcTan, Clip or BitCrush mode, eight
    // samples at a time; the same samples as Distortion::renderMono.
    void (*arcTan)(const Distortion& distortion, float* buffer, int32_t count) noexcept;
    void (*clip)(const Distortion& distortion, float* buffer, int32_t count) noexcept;
    void (*bitCrush)(const Distortion& distortion, float* buffer, int32_t count) noexcept;
    // 1..kBassBoostLaneJobsMax bass boosts, all of them on.
    void (*bassBoost)(const BassBoostLaneJob* jobs, int32_t jobCount, int32_t count) noexcept;
    // 1..kCompressorLaneJobsMax compressors, all of them on, after their look-ahead
    // rings: one in a peak mode with the block in its frames and the delayed
    // frames in its levels, which its detector and gain pass then use; any
    // other with the delayed frames in its frames and its detector's levels.
    void (*compressor)(const CompressorLaneJob* jobs, int32_t jobCount, int32_t count) noexcept;
};

// True when the processor runs the kernels of `isa` (Automatic and Baseline
// always).
bool laneIsaSupported(LaneIsa isa) noexcept;

// The kernels of `isa`; an unsupported request gets the baseline.
const LaneKernels& laneKernels(LaneIsa isa) noexcept;

// Renders every job, each filter by the structure its mode selects: lanes of
// state-variable filters together, lanes of ladders together, both in one
// kernel; bypassed ones leave their samples as they are. Jobs must not share a filter or a buffer.
void renderFilterJobs(const LaneKernels& kernels, const FilterLaneJob* jobs, int32_t jobCount,
                      int32_t count) noexcept;

// Oscillator::render of one oscillator, through the kernels for the modes
// they have.
void renderOscillator(const LaneKernels& kernels, Oscillator& osc, float* buffer, int32_t count,
                      const StereoFrame* aux1, const StereoFrame* aux2) noexcept;

// Distortion::renderMono of one voice distortion, through the kernels for
// the modes they have. Decimate stays plain: its loop-carried hold makes a
// lane version no faster.
void renderDistortion(const LaneKernels& kernels, Distortion& distortion, float* buffer, int32_t count) noexcept;

// Renders every stereo DC filter job, four to a vector, up to four vectors at once.
void renderDcStereoJobs(const LaneKernels& kernels, const DcStereoLaneJob* jobs, int32_t jobCount, int32_t count,
                        float coefficient) noexcept;

// Renders every DC filter job and its amplitude ramp, in lanes of
// kLaneCount, up to four vectors at once.
void renderDcJobs(const LaneKernels& kernels, const DcLaneJob* jobs, int32_t jobCount, int32_t count,
                  float coefficient) noexcept;

// Renders every bass boost job that is on, four to a vector, up to four
// vectors at once; those that are off leave their frames and state as they
// are. Jobs must not share a unit or a buffer.
void renderBassBoostJobs(const LaneKernels& kernels, const BassBoostLaneJob* jobs, int32_t jobCount,
                         int32_t count) noexcept;

// Compressor::render of every job: each compressor that is on delays its
// block through its look-ahead ring (an RMS detector runs before, on its
// own), then the peak detectors and the gain passes run four to a vector, up
// to four vectors at once. Compressors that are off leave their frames and
// state as they are. Jobs must not share a unit or a buffer.
void renderCompressorJobs(const LaneKernels& kernels, const CompressorLaneJob* jobs, int32_t jobCount,
                          int32_t count) noexcept;

}  // namespace ml
