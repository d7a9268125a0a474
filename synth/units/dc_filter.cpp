#include "synth/units/dc_filter.h"

#include "synth/core/synth_math.h"

namespace ml {

void DcFilter::init() noexcept {
    x1 = 0.0f;
    y1 = 0.0f;
    x1Right = 0.0f;
    y1Right = 0.0f;
}

// Adding the guard and taking it off again rounds y to a multiple of about
// 2^-41 near zero, so a decaying tail never becomes subnormal. Both
// operations must stay.

void DcFilter::renderMono(const float* in, float* out, int32_t count,
                          const SampleRateTables& tables) noexcept {
    const float r = tables.dcCoefficient;
    float px = x1;
    float py = y1;
    for (int32_t i = 0; i < count; ++i) {
        const float x = in[i];
        const float t = py * r - px;
        const float y = ((t + x) + kDenormalGuard) - kDenormalGuard;  // the guard flushes tiny tails to zero
        out[i] = y;
        px = x;
        py = y;
    }
    x1 = px;
    y1 = py;
}

void DcFilter::renderStereo(const StereoFrame* in, StereoFrame* out, int32_t count,
                            const SampleRateTables& tables) noexcept {
    const float r = tables.dcCoefficient;
    float pxL = x1;
    float pyL = y1;
    float pxR = x1Right;
    float pyR = y1Right;
    for (int32_t i = 0; i < count; ++i) {
        const float xL = in[i].left;
        const float xR = in[i].right;
        const float tL = pyL * r - pxL;
        const float yL = ((tL + xL) + kDenormalGuard) - kDenormalGuard;
        const float tR = pyR * r - pxR;
        const float yR = ((tR + xR) + kDenormalGuard) - kDenormalGuard;
        out[i].left = yL;
        out[i].right = yR;
        pxL = xL;
        pyL = yL;
        pxR = xR;
        pyR = yR;
    }
    x1 = pxL;
    y1 = pyL;
    x1Right = pxR;
    y1Right = pyR;
}

}  // namespace ml
