/*
 * Colours audio in place with one effect at a time: arctangent or hard-clip waveshaping, bit
 * reduction, sample-and-hold rate reduction, or a filter. Parameters are turned into ready-to-use
 * factors once, and the mono and stereo render paths then pick the same case from the low four
 * bits of the mode, so the factors must be set before the first render. The shapers and the bit
 * reducer carry nothing between blocks, while the hold and the filters do. Mono rendering uses the
 * left-hand half of that state, so both paths continue from the same values.
 */
#include "synth/units/distortion.h"

#include <algorithm>
#include <cmath>

#include "synth/core/synth_math.h"

namespace ml {
namespace {

constexpr float kBiasCentre = 64.0f;       // distParamB of no bias

// Scaling by drive makes the bias act like an offset added to the input before the drive gain.
// With paramB 96 and drive 2 the offset is 32 / 128 * 2 = 0.5 and the bias 1.0, so an input of
// -0.5 lands on 0.
float biasFor(float paramB, float drive) noexcept {
    return (((paramB - kBiasCentre) * kParamScale) * 2.0f) * drive;
}

void shapeArcTan(float* samples, int32_t count, float drive, float bias, float level) noexcept {
    for (int32_t i = 0; i < count; ++i) samples[i] = fastArctan(samples[i] * drive + bias) * level;
}

// The level is applied after the limit, so it sets the output ceiling: the peak is ±level however
// high the drive is.
void shapeClip(float* samples, int32_t count, float drive, float bias, float level) noexcept {
    for (int32_t i = 0; i < count; ++i) {
        samples[i] = std::min(std::max(samples[i] * drive + bias, -1.0f), 1.0f) * level;
    }
}

void crush(float* samples, int32_t count, float scale, int32_t step, int32_t mask) noexcept {
    for (int32_t i = 0; i < count; ++i) {
        float t = samples[i] * scale;
        t = (t == t) ? t : 0.0f;  // a NaN input comes out as the mask alone
        // Limiting comes before the rounding trick, which works only while t is small against the
        // magic constant. It also keeps an infinite input away from the integer conversion below.
        t = std::min(std::max(t, -kCrushInputLimit), kCrushInputLimit);
        // The sum and the difference must both be carried out in float; if they were simplified
        // away, t would keep its fraction.
        const float rounded = (t + kCrushRoundMagic) - kCrushRoundMagic;  // to the nearest integer, ties to even
        // The product is formed in 64 bits because a large step could carry it past 32 bits; the
        // clamp below makes the narrowing fit.
        int64_t v = static_cast<int64_t>(rounded) * step;  // back up to the coarse step
        v = std::clamp(v, -int64_t{kCrushPeak}, int64_t{kCrushPeak});
        const int32_t flipped = static_cast<int32_t>(v) ^ mask;  // the mask flips chosen bits of the quantised value
        samples[i] = static_cast<float>(flipped) * kCrushUnit;
    }
}

}  // namespace

// Clears only the running state; the mode and its factors come from set(). With the held values at
// 0, Decimate puts out silence until its phase first wraps.
void Distortion::init() noexcept {
    holdPhase = 0;
    heldLeft = 0.0f;
    heldRight = 0.0f;
    filterA.init();
    filterB.init();
}

// Writes only the factors that the chosen mode reads and leaves the others at their old values.
// The hold phase and held samples are not touched, so a parameter change does not restart the
// hold.
void Distortion::set(const float* params, const SampleRateTables& tables) noexcept {
    const float paramA = params[2];
    const float paramB = params[3];
    mode = roundToInt(params[0]);
    // Every 16 units double the gain: 32 gives 1, 48 gives 2 and 0 gives 0.25.
    drive = pow2((params[1] - 32.0f) * 0.0625f);
    switch (mode & 15) {
        case static_cast<int32_t>(DistortionMode::ArcTan): {
            // Scaled by the exact arctangent so that an input of 1 at no bias
            // comes out at about paramA / 128. drive ≥ 0.25, so atan > 0.
            const float atanDrive = exactAtan(drive);
            level = (paramA * kParamScale) / atanDrive;
            bias = biasFor(paramB, drive);
            break;
        }
        case static_cast<int32_t>(DistortionMode::Clip):
            level = paramA * kParamScale;
            bias = biasFor(paramB, drive);
            break;
        case static_cast<int32_t>(DistortionMode::BitCrush): {
            // s is the width of one coarse step in 16-bit units. With paramA 1 and drive 1, s is
            // 257 and the scale about 127.5, so an input of 0.5 becomes 63.75, rounds to 64 and
            // returns as 64 * 257 = 16448. With paramA 0, s is 1 and only the rounding to whole
            // units remains.
            const float s = paramA * 256.0f + 1.0f;
            crushStep = roundToInt(s);
            crushScale = (32768.0f / s) * drive;
            // Shifted as unsigned so that no parameter value can overflow.
            crushMask = static_cast<int32_t>(static_cast<uint32_t>(roundToInt(paramB)) << 9);
            break;
        }
        case static_cast<int32_t>(DistortionMode::Decimate):
            // paramA 128 would need an increment of 2^32 and gives 0, which the
            // render step takes as "every sample".
            holdIncrement = valueToPhase(expCurve10(paramA * kParamScale));
            break;
        case static_cast<int32_t>(DistortionMode::FilterLowPass):
        case static_cast<int32_t>(DistortionMode::FilterBandPass):
        case static_cast<int32_t>(DistortionMode::FilterHighPass):
        case static_cast<int32_t>(DistortionMode::FilterNotch):
        case static_cast<int32_t>(DistortionMode::FilterPeak):
        case static_cast<int32_t>(DistortionMode::FilterLadderLowPass):
        case static_cast<int32_t>(DistortionMode::FilterLadderHighPass): {
            // The filters number their modes 4 lower than this switch does. Both get the same
            // settings, so the right side is ready even if the last block was mono.
            const float filterParams[3] = {static_cast<float>((mode & 15) - 4), paramA, paramB};
            filterA.set(filterParams, tables);
            filterB.set(filterParams, tables);
            break;
        }
        default:  // Off, and 12..15 which render as Off
            break;
    }
}

void Distortion::renderMono(float* buffer, int32_t count) noexcept {
    switch (mode & 15) {
        case static_cast<int32_t>(DistortionMode::ArcTan):
            shapeArcTan(buffer, count, drive, bias, level);
            break;
        case static_cast<int32_t>(DistortionMode::Clip):
            shapeClip(buffer, count, drive, bias, level);
            break;
        case static_cast<int32_t>(DistortionMode::BitCrush):
            crush(buffer, count, crushScale, crushStep, crushMask);
            break;
        case static_cast<int32_t>(DistortionMode::Decimate): {
            // An increment of 0 would never wrap the phase and would freeze the output, so the
            // buffer is left as it is. Keeping its last sample lets a later nonzero increment
            // carry on from there; this needs count ≥ 1.
            if (holdIncrement == 0) {
                // A hold rate of a whole cycle per sample: every sample is taken.
                heldLeft = buffer[count - 1];
                break;
            }
            const uint32_t increment = holdIncrement;
            uint32_t phase = holdPhase;
            float held = heldLeft;
            // An increment of 2^30 takes every fourth sample: from phase 0 the sum reaches 2^30,
            // 2^31 and 3 * 2^30, then wraps to 0 and takes a new one. Until then the value held
            // from the previous block is repeated.
            for (int32_t i = 0; i < count; ++i) {
                const uint32_t next = phase + increment;
                held = next < phase ? buffer[i] : held;  // taken when the phase wraps
                phase = next;
                buffer[i] = held;
            }
            holdPhase = phase;
            heldLeft = held;
            break;
        }
        case static_cast<int32_t>(DistortionMode::FilterLowPass):
        case static_cast<int32_t>(DistortionMode::FilterBandPass):
        case static_cast<int32_t>(DistortionMode::FilterHighPass):
        case static_cast<int32_t>(DistortionMode::FilterNotch):
        case static_cast<int32_t>(DistortionMode::FilterPeak):
        case static_cast<int32_t>(DistortionMode::FilterLadderLowPass):
        case static_cast<int32_t>(DistortionMode::FilterLadderHighPass):
            // Set on every call because the stereo path leaves the stride at 2 on this same
            // filter.
            filterA.stride = 1;
            filterA.render(buffer, buffer, count);
            break;
        default:  // Off, 12..15
            break;
    }
}

void Distortion::renderStereo(StereoFrame* frames, int32_t count) noexcept {
    // Treats the frames as 2 * count interleaved floats, which relies on StereoFrame being just
    // left followed by right.
    float* samples = reinterpret_cast<float*>(frames);
    switch (mode & 15) {
        // The shapers keep no state: both sides go through one loop.
        case static_cast<int32_t>(DistortionMode::ArcTan):
            shapeArcTan(samples, 2 * count, drive, bias, level);
            break;
        case static_cast<int32_t>(DistortionMode::Clip):
            shapeClip(samples, 2 * count, drive, bias, level);
            break;
        case static_cast<int32_t>(DistortionMode::BitCrush):
            crush(samples, 2 * count, crushScale, crushStep, crushMask);
            break;
        case static_cast<int32_t>(DistortionMode::Decimate): {
            if (holdIncrement == 0) {
                heldLeft = frames[count - 1].left;
                heldRight = frames[count - 1].right;
                break;
            }
            const uint32_t increment = holdIncrement;
            uint32_t phase = holdPhase;
            float left = heldLeft;
            float right = heldRight;
            for (int32_t i = 0; i < count; ++i) {
                const uint32_t next = phase + increment;
                // The increment is below 2^32, so the phase wraps at most once per frame and a
                // smaller sum is a sure sign of it.
                const bool wrapped = next < phase;  // both sides are taken at the same frames
                left = wrapped ? frames[i].left : left;
                right = wrapped ? frames[i].right : right;
                phase = next;
                frames[i].left = left;
                frames[i].right = right;
            }
            holdPhase = phase;
            heldLeft = left;
            heldRight = right;
            break;
        }
        case static_cast<int32_t>(DistortionMode::FilterLowPass):
        case static_cast<int32_t>(DistortionMode::FilterBandPass):
        case static_cast<int32_t>(DistortionMode::FilterHighPass):
        case static_cast<int32_t>(DistortionMode::FilterNotch):
        case static_cast<int32_t>(DistortionMode::FilterPeak):
        case static_cast<int32_t>(DistortionMode::FilterLadderLowPass):
        case static_cast<int32_t>(DistortionMode::FilterLadderHighPass):
            // A stride of 2 makes each filter step over the other side's samples in the
            // interleaved buffer.
            filterA.stride = 2;
            filterB.stride = 2;
            // set() gives both the same mode; the pair runs the sides together.
            if ((filterA.mode & 7) == (filterB.mode & 7)) {
                renderFilterPair(filterA, filterB, frames, count);
            } else {
                // Run singly, filterA starts at the first left sample and filterB one float later,
                // at the first right sample.
                filterA.render(samples, samples, count);
                filterB.render(samples + 1, samples + 1, count);
            }
            break;
        default:  // Off, 12..15
            break;
    }
}

}  // namespace ml
