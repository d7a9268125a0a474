/*
 * Stands between the engine's job lists and the lane kernels, whose calls take a limited number of
 * jobs and only certain modes. A caller picks a kernel table once with laneKernels and hands it to
 * the render functions. Those either cut a list into batches the kernels accept, dropping units
 * that are off or bypassed, or send a single unit to the kernel for its mode and fall back to the
 * unit's own render where none applies. Batches hold copies of the jobs, that is pointers, so the
 * results land directly in the caller's units and buffers.
 */
#include "synth/lanes/lane_kernels.h"

namespace ml {

namespace baseline_lanes {
// Without extern, a const at namespace scope would be private to this translation unit and could
// not refer to the table defined elsewhere.
extern const LaneKernels kKernels;
}
#if defined(__x86_64__) || defined(__i386__)
// Guards every mention of the AVX2 table, so builds for other processors do not need it at link
// time.
#define ML_HAVE_AVX2_LANES 1
namespace avx2_lanes {
extern const LaneKernels kKernels;
}
#endif

namespace {

bool processorHasAvx2() noexcept {
#if defined(ML_HAVE_AVX2_LANES)
    // The processor is asked on the first call only; initialisation of a local static is
    // thread-safe.
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
#else
    return false;
#endif
}

}  // namespace

bool laneIsaSupported(LaneIsa isa) noexcept { return isa != LaneIsa::Avx2 || processorHasAvx2(); }

const LaneKernels& laneKernels(LaneIsa isa) noexcept {
#if defined(ML_HAVE_AVX2_LANES)
    // Automatic and Avx2 both get here; without processor support they fall through to the
    // baseline table.
    if (isa != LaneIsa::Baseline && processorHasAvx2()) return avx2_lanes::kKernels;
#else
    (void)isa;
#endif
    return baseline_lanes::kKernels;
}

// Sorts the jobs into two batches by filter structure, since one kernel call takes both kinds side
// by side.
void renderFilterJobs(const LaneKernels& kernels, const FilterLaneJob* jobs, int32_t jobCount,
                      int32_t count) noexcept {
    FilterLaneJob stateVariable[kFilterLaneJobsMax];
    FilterLaneJob ladder[kFilterLaneJobsMax];
    int32_t svCount = 0;
    int32_t ladderCount = 0;
    for (int32_t j = 0; j < jobCount; ++j) {
        const FilterLaneJob& job = jobs[j];
        const int32_t mode = job.filter->mode & 7;
        if (mode == static_cast<int32_t>(FilterMode::Bypass)) {
            continue;
        } else if (mode < static_cast<int32_t>(FilterMode::LadderLowPass)) {
            // Relies on the enum order: every mode between Bypass and LadderLowPass is a
            // state-variable one.
            stateVariable[svCount++] = job;
        } else {
            ladder[ladderCount++] = job;
        }
        // As soon as one batch is full both are rendered, which keeps the next write in bounds.
        // Twenty state-variable jobs followed by 3 ladders give a call with 16 and 0, then the
        // final one below with 4 and 3.
        if (svCount == kFilterLaneJobsMax || ladderCount == kFilterLaneJobsMax) {
            kernels.filters(stateVariable, svCount, ladder, ladderCount, count);
            svCount = 0;
            ladderCount = 0;
        }
    }
    if (svCount > 0 || ladderCount > 0) kernels.filters(stateVariable, svCount, ladder, ladderCount, count);
}

// A break in the switch leads to the plain render at the end, a return means a kernel has done the
// block. The aux inputs reach only the plain render.
void renderOscillator(const LaneKernels& kernels, Oscillator& osc, float* buffer, int32_t count,
                      const StereoFrame* aux1, const StereoFrame* aux2) noexcept {
    if (count > 0) {
        switch (static_cast<OscillatorMode>(osc.mode & 7)) {
            case OscillatorMode::Sine:
                kernels.sine(osc, buffer, count);
                return;
            case OscillatorMode::PhaseMod:
                kernels.phaseMod(osc, buffer, count);
                return;
            case OscillatorMode::Pulse:
                // The pulse and triSaw kernels do not cover the point-sampled forms, so these go
                // to the plain oscillator.
                if (osc.pointSampled()) break;
                kernels.pulse(osc, buffer, count);
                return;
            case OscillatorMode::TriSaw:
                if (osc.pointSampled()) break;
                kernels.triSaw(osc, buffer, count);
                return;
            default:
                // Noise ends up here too: its kernel takes several oscillators at once, while this
                // function has just one.
                break;
        }
    }
    osc.render(buffer, count, aux1, aux2);
}

void renderDistortion(const LaneKernels& kernels, Distortion& distortion, float* buffer, int32_t count) noexcept {
    if (count > 0) {
        // Four bits select the mode here, not three as for filters and oscillators.
        switch (static_cast<DistortionMode>(distortion.mode & 15)) {
            case DistortionMode::ArcTan:
                kernels.arcTan(distortion, buffer, count);
                return;
            case DistortionMode::Clip:
                kernels.clip(distortion, buffer, count);
                return;
            case DistortionMode::BitCrush:
                kernels.bitCrush(distortion, buffer, count);
                return;
            default:
                break;
        }
    }
    distortion.renderMono(buffer, count);
}

void renderDcStereoJobs(const LaneKernels& kernels, const DcStereoLaneJob* jobs, int32_t jobCount, int32_t count,
                        float coefficient) noexcept {
    for (int32_t j = 0; j < jobCount; j += kDcStereoLaneJobsMax) {
        // The last batch takes what is left: 35 jobs run as 16, 16 and 3.
        const int32_t n = jobCount - j < kDcStereoLaneJobsMax ? jobCount - j : kDcStereoLaneJobsMax;
        kernels.dcFilterStereo(jobs + j, n, count, coefficient);
    }
}

void renderDcJobs(const LaneKernels& kernels, const DcLaneJob* jobs, int32_t jobCount, int32_t count,
                  float coefficient) noexcept {
    for (int32_t j = 0; j < jobCount; j += kDcLaneJobsMax) {
        const int32_t n = jobCount - j < kDcLaneJobsMax ? jobCount - j : kDcLaneJobsMax;
        kernels.dcFilter(jobs + j, n, count, coefficient);
    }
}

void renderBassBoostJobs(const LaneKernels& kernels, const BassBoostLaneJob* jobs, int32_t jobCount,
                         int32_t count) noexcept {
    // The plain unit returns at once while off: such a unit takes no lane.
    BassBoostLaneJob on[kBassBoostLaneJobsMax];
    int32_t onCount = 0;
    for (int32_t j = 0; j < jobCount; ++j) {
        // Only the low byte decides, so a value of 0x100 counts as off.
        if ((jobs[j].boost->enabled & 0xFF) == 0) continue;
        on[onCount++] = jobs[j];
        if (onCount == kBassBoostLaneJobsMax) {
            kernels.bassBoost(on, onCount, count);
            onCount = 0;
        }
    }
    if (onCount > 0) kernels.bassBoost(on, onCount, count);
}

void renderCompressorJobs(const LaneKernels& kernels, const CompressorLaneJob* jobs, int32_t jobCount,
                          int32_t count) noexcept {
    // While off the plain unit leaves the block undelayed and its state frozen.
    CompressorLaneJob on[kCompressorLaneJobsMax];
    int32_t onCount = 0;
    for (int32_t j = 0; j < jobCount; ++j) {
        Compressor& compressor = *jobs[j].compressor;
        if (!compressor.isOn()) continue;
        StereoFrame* const frames = jobs[j].frames;
        StereoFrame* const levels = jobs[j].levels;
        // The RMS bit decides where the delayed frames go, and the kernel expects exactly this
        // layout for each kind.
        if ((compressor.modeBits & kCompressorRms) == 0) {
            // The kernel's peak detector reads the block; the delayed frames wait in the levels.
            compressor.passThroughLookahead(frames, levels, count);
        } else {
            // Detection must come first, because the next call replaces the block with its delayed
            // frames in place.
            compressor.detect(frames, count, levels);
            compressor.passThroughLookahead(frames, frames, count);
        }
        // The kernel runs only when the batch is full or the list ends, so the levels of up to
        // kCompressorLaneJobsMax jobs are in use at once and each job needs its own buffer.
        on[onCount++] = jobs[j];
        if (onCount == kCompressorLaneJobsMax) {
            kernels.compressor(on, onCount, count);
            onCount = 0;
        }
    }
    if (onCount > 0) kernels.compressor(on, onCount, count);
}

}  // namespace ml
