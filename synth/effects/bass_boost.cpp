#include "synth/effects/bass_boost.h"

#include <cmath>

#include "synth/core/synth_math.h"

namespace ml {

void BassBoost::init() noexcept {}

void BassBoost::set(float amount, const SampleRateTables& tables) noexcept {
    enabled = roundToInt(amount);
    if (enabled == 0) return;

    const float a = pow2(amount * kParamScale);  // the 0 Hz gain is a²
    const float s = tables.boostSin;
    const float c = tables.boostCos;
    // K = sqrt(2A) × s, in the expanded form whose rounding the output depends on
    const float k = std::sqrt((a * a + 1.0f) - (a - 1.0f) * (a - 1.0f)) * s;
    const float ap1 = a + 1.0f;
    const float am1 = a - 1.0f;
    const float a0 = (ap1 + am1 * c) + k;
    const float inv = 1.0f / a0;
    b0 = (a * ((ap1 - am1 * c) + k)) * inv;
    b1 = ((2.0f * a) * (am1 - ap1 * c)) * inv;
    b2 = (a * ((ap1 - am1 * c) - k)) * inv;
    a1 = (-2.0f * (am1 + ap1 * c)) * inv;
    a2 = ((ap1 + am1 * c) - k) * inv;
}

void BassBoost::render(StereoFrame* buffer, int32_t frames) noexcept {
    if ((enabled & 0xFF) == 0) return;
    // Both sides in one loop: each recursion on its own keeps the processor
    // waiting on its previous output, side by side they overlap. The guard
    // stays in the signal (and in the state), so a constant input v settles
    // near (v + 2^-18) × A².
    float lx1 = x1[0], lx2 = x2[0], ly1 = y1[0], ly2 = y2[0];
    float rx1 = x1[1], rx2 = x2[1], ry1 = y1[1], ry2 = y2[1];
    for (int32_t i = 0; i < frames; ++i) {
        const float uL = buffer[i].left + kDenormalGuard;
        const float uR = buffer[i].right + kDenormalGuard;
        const float yL = uL * b0 + ((lx1 * b1 - ly1 * a1) + (lx2 * b2 - ly2 * a2));  // direct form I
        const float yR = uR * b0 + ((rx1 * b1 - ry1 * a1) + (rx2 * b2 - ry2 * a2));
        lx2 = lx1;
        lx1 = uL;
        ly2 = ly1;
        ly1 = yL;
        rx2 = rx1;
        rx1 = uR;
        ry2 = ry1;
        ry1 = yR;
        buffer[i].left = yL;
        buffer[i].right = yR;
    }
    x1[0] = lx1;
    x2[0] = lx2;
    y1[0] = ly1;
    y2[0] = ly2;
    x1[1] = rx1;
    x2[1] = rx2;
    y1[1] = ry1;
    y2[1] = ry2;
}

}  // namespace ml
