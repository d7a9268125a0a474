/*
 * Turns a sample rate into a block length and the constants that depend on the rate, refusing a
 * rate whose block would not fit.
 */
#include <cmath>

#include "synth/core/core_types.h"
#include "synth/core/exact_math.h"

namespace ml {

int32_t blockLengthFor(int32_t sampleRate) noexcept {
    if (sampleRate <= 0) return 0;
    // N is formed as a float and rounded ties-to-even: 128.5 at 44100 Hz gives 128.
    const float n = static_cast<float>(128.0 * sampleRate / 44100.0 + 0.5);
    // With 0.5 already added, this mostly rounds up: 48000 Hz gives 139.82, hence 140.
    const long length = std::lrint(n);
    if (length < 1 || length > kMaxBlockLength) return 0;
    return static_cast<int32_t>(length);
}

bool SampleRateTables::compute(int32_t sampleRate) noexcept {
    const int32_t n = blockLengthFor(sampleRate);
    // No field has been written yet, so a refused rate leaves the earlier values intact.
    if (n == 0) return false;
    const double sr = sampleRate;
    const double twoPi = static_cast<double>(6.2831854820251465f);
    const double angle = twoPi * 150.0 / sr;
    pitchScale = static_cast<float>(static_cast<double>(261.6255798f) * static_cast<double>(2147483648.0f) / sr);
    rateScale = static_cast<float>(44100.0 / sr);
    boostSin = exactSin(angle);
    boostCos = exactCos(angle);
    blockLength = n;
    blockLengthInverse = 1.0f / static_cast<float>(n);
    // Approaches 1 as the rate rises: about 0.99714 at 44100 Hz.
    dcCoefficient = static_cast<float>(1.0 - 126.0 / sr);
    return true;
}

}  // namespace ml
