#pragma once
// Every lane kernel of one instruction set, in the table laneKernels()
// hands out.

#include "synth/lanes/dc_lanes.h"
#include "synth/lanes/distortion_lanes.h"
#include "synth/lanes/filter_lanes.h"
#include "synth/lanes/mix_lanes.h"
#include "synth/lanes/oscillator_lanes.h"
#include "synth/lanes/strip_lanes.h"

namespace ml::LANE_NAMESPACE {

extern const LaneKernels kKernels;
const LaneKernels kKernels = {
    .filters = filters,
    .dcFilter = dcFilter,
    .panIntoMix = panIntoMix,
    .sine = sine,
    .phaseMod = phaseMod,
    .pulse = pulse,
    .triSaw = triSaw,
    .noise = noise,
    .dcFilterStereo = dcFilterStereo,
    .arcTan = arcTan,
    .clip = clip,
    .bitCrush = bitCrush,
    .bassBoost = bassBoost,
    .compressor = compressor,
};

}  // namespace ml::LANE_NAMESPACE
