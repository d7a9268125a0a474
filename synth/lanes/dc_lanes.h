#pragma once
// DC filters in lanes: the voices' (with their amplitude ramps riding
// along) and the channel strips' stereo ones (dc_filter.cpp's steps).

#include "synth/core/synth_math.h"
#include "synth/lanes/lane_vector.h"
#include "synth/units/dc_filter.h"

namespace ml::LANE_NAMESPACE {

namespace {

// The DC filters run W vectors at once as the filter kernels do: one
// vector's recursion alone leaves the processor waiting most of each sample.
// The voices' amplitude ramps (Voice::applyGain) ride along in the same
// lanes: a gain is a chain of one dependent addition per sample, which one
// voice at a time would wait on; here eight take one vector addition.
template <int W>
void dcFilterWide(const DcLaneJob* jobs, int32_t jobCount, int32_t count, float coefficient) noexcept {
    alignas(32) float scratch[kMaxBlockLength];
    LaneBuffers lanes[W];
    LaneFloat px[W] = {}, py[W] = {}, gain[W] = {}, step[W] = {};
    for (int w = 0; w < W; ++w) {
        const int32_t first = w * kLaneCount;
        const int32_t inVector = jobsInVector(jobCount, w);
        bindLanes(jobs + first, inVector, scratch, lanes[w]);
        for (int32_t l = 0; l < inVector; ++l) {
            const DcLaneJob& job = jobs[first + l];
            px[w][l] = job.filter->x1;
            py[w][l] = job.filter->y1;
            gain[w][l] = *job.gain;
            step[w][l] = job.gainStep;
        }
    }
    const LaneFloat r = splat(coefficient);
    const LaneFloat guard = splat(kDenormalGuard);
    forEachSample<W>(lanes, count, [&](int w, LaneFloat x) noexcept {
        const LaneFloat t = py[w] * r - px[w];
        const LaneFloat y = ((t + x) + guard) - guard;
        px[w] = x;
        py[w] = y;
        // The sample takes the gain before the step is added.
        const LaneFloat s = y * gain[w];
        gain[w] = gain[w] + step[w];
        return s;
    });
    for (int32_t j = 0; j < jobCount; ++j) {
        jobs[j].filter->x1 = px[j / kLaneCount][j % kLaneCount];
        jobs[j].filter->y1 = py[j / kLaneCount][j % kLaneCount];
        *jobs[j].gain = gain[j / kLaneCount][j % kLaneCount];
    }
}

void dcFilter(const DcLaneJob* jobs, int32_t jobCount, int32_t count, float coefficient) noexcept {
    forWidth<4>(jobCount, kLaneCount, [&]<int W>() noexcept { dcFilterWide<W>(jobs, jobCount, count, coefficient); });
}

// The strips' stereo DC filters, W vectors of four jobs at once: lane 2j
// is job j's left side, lane 2j + 1 its right.
template <int W>
void dcFilterStereoWide(const DcStereoLaneJob* jobs, int32_t jobCount, int32_t count, float coefficient) noexcept {
    alignas(32) float scratch[2 * kMaxBlockLength];
    for (int32_t i = 0; i < 2 * count; ++i) scratch[i] = 0.0f;
    StereoSides<W> sides;
    sides.bind(jobCount, [jobs](int32_t j) noexcept { return jobs[j].frames; }, scratch);
    LaneFloat px[W] = {}, py[W] = {};
    for (int32_t j = 0; j < jobCount; ++j) {
        const DcFilter& filter = *jobs[j].filter;
        const auto [w, l] = stereoLaneOf(j);
        px[w][l] = filter.x1;
        py[w][l] = filter.y1;
        px[w][l + 1] = filter.x1Right;
        py[w][l + 1] = filter.y1Right;
    }
    const LaneFloat r = splat(coefficient);
    const LaneFloat guard = splat(kDenormalGuard);
    forEachStereoFrame<W>(sides, sides, count, [&](int w, LaneFloat x) noexcept {
        const LaneFloat t = py[w] * r - px[w];
        const LaneFloat y = ((t + x) + guard) - guard;
        px[w] = x;
        py[w] = y;
        return y;
    });
    for (int32_t j = 0; j < jobCount; ++j) {
        DcFilter& filter = *jobs[j].filter;
        const auto [w, l] = stereoLaneOf(j);
        filter.x1 = px[w][l];
        filter.y1 = py[w][l];
        filter.x1Right = px[w][l + 1];
        filter.y1Right = py[w][l + 1];
    }
}

void dcFilterStereo(const DcStereoLaneJob* jobs, int32_t jobCount, int32_t count, float coefficient) noexcept {
    forWidth<4>(jobCount, kStereoJobsPerVector,
                [&]<int W>() noexcept { dcFilterStereoWide<W>(jobs, jobCount, count, coefficient); });
}

}  // namespace

}  // namespace ml::LANE_NAMESPACE
