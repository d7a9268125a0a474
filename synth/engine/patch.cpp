#include "synth/engine/patch.h"

#include <cmath>

#include "synth/core/little_endian.h"

namespace ml {

namespace {

float sourceValue(const ModSources& sources, uint8_t source) noexcept {
    switch (source) {
        case kSourceVelocity: return sources.velocity;
        case 1: case 2: case 3: case 4: case 5: case 6: case 7:
            return static_cast<float>(sources.channel->controllers[source - 1]);
        case kSourceEnvelope1: return sources.envelope[0];
        case kSourceEnvelope2: return sources.envelope[1];
        case kSourceLfo1: return sources.lfo[0];
        case kSourceLfo2: return sources.lfo[1];
        // The key counts from note 48 in steps of two, so it is signed: note 60 gives 24 and note
        // 36 gives -24.
        default: return 2.0f * static_cast<float>(sources.note - 48);
    }
}

// Adds one route's contribution and clamps at once, so a later route starts
// from the clamped value (route order matters at the limits). −0 becomes +0.
void applyRoute(float& param, float value, uint8_t amount) noexcept {
    // Amount 64 is neutral, smaller amounts invert. A controller at 127 with amount 96 adds 127 ×
    // 32 / 64 = 63.5; with amount 0 it subtracts the full 127.
    const float contribution = (value * (static_cast<float>(amount) - 64.0f)) / 64.0f;
    float v = param + contribution;
    // Written as a negated comparison so that a NaN also ends up as 0.
    if (!(v > 0.0f)) v = 0.0f;
    if (v > 128.0f) v = 128.0f;
    param = v;
}

}  // namespace

uint32_t patchOffset(const uint8_t* patchMap, int32_t program) noexcept {
    return readLe32(patchMap + 4 * program);
}

const uint8_t* patchFor(const uint8_t* patchMap, int32_t program) noexcept {
    return patchMap + patchOffset(patchMap, program);
}

void computeVoiceParameters(const uint8_t* patch, const ModSources& sources,
                            float params[kVoiceParamCount]) noexcept {
    // Starting over from the patch bytes on each call keeps route contributions from piling up
    // between control blocks. A byte that no route drives is not clamped and may stay above 128.
    for (int32_t i = 0; i < kVoiceParamCount; ++i) params[i] = static_cast<float>(patch[i]);
    const int32_t routeCount = patch[kRouteCountByte];
    const uint8_t* route = patch + kFirstRouteByte;
    for (int32_t r = 0; r < routeCount; ++r, route += kRouteSize) {
        const uint8_t destination = route[2];
        // Keeps the write inside params. The route pointer advances in the loop header, so a
        // skipped route still moves on by three bytes.
        if (destination >= kChannelParamFirst) continue;
        applyRoute(params[destination], sourceValue(sources, route[0]), route[1]);
    }
}

void computeChannelParameters(const uint8_t* patch, const ModSources& sources,
                              float params[kChannelParamCount]) noexcept {
    for (int32_t i = 0; i < kChannelParamCount; ++i) params[i] = static_cast<float>(patch[kChannelParamFirst + i]);
    const int32_t routeCount = patch[kRouteCountByte];
    const uint8_t* route = patch + kFirstRouteByte;
    for (int32_t r = 0; r < routeCount; ++r, route += kRouteSize) {
        const uint8_t destination = route[2];
        // Leaves destinations 59..87, which map to indexes 0..28 of params.
        if (destination < kChannelParamFirst || destination >= kPolyphonyByte) continue;
        applyRoute(params[destination - kChannelParamFirst], sourceValue(sources, route[0]), route[1]);
    }
}

namespace {

constexpr int32_t kFirstOscillatorByte = 2;  // oscillator k's six bytes start at 2 + 6k
constexpr int32_t kOscillatorBytes = 6;
constexpr int32_t kOscModeOffset = 0;
constexpr int32_t kOscTransposeOffset = 2;
constexpr int32_t kOscDetuneOffset = 3;
constexpr int32_t kOscColorOffset = 4;
constexpr int32_t kNoiseMode = 4;            // oscMode & 7
constexpr float kParamMax = 128.0f;

bool routed(const uint8_t* patch, int32_t byte) noexcept {
    const int32_t routeCount = patch[kRouteCountByte];
    for (int32_t r = 0; r < routeCount; ++r) {
        if (patch[kFirstRouteByte + kRouteSize * r + 2] == byte) return true;
    }
    return false;
}

// The largest value parameter `byte` takes: every route clamps its
// destination to 0..128 as it is added, so a driven one never passes 128.
double reach(const uint8_t* patch, int32_t byte) noexcept {
    // A route clamps even when its amount of 64 adds nothing, so a driven byte of 200 still counts
    // as 128. Taking the full 128 for any driven byte may overestimate, never underestimate.
    return routed(patch, byte) ? kParamMax : static_cast<double>(patch[byte]);
}

// The oscillator plays noise in some control block: its mode is noise, or a
// route moves the mode.
bool canPlayNoise(const uint8_t* patch, int32_t first) noexcept {
    const int32_t modeByte = first + kOscModeOffset;
    return routed(patch, modeByte) || (patch[modeByte] & 7) == kNoiseMode;
}

}  // namespace

bool checkPatchValues(const uint8_t* patch, int32_t& byte, std::string& why) {
    if (reach(patch, kVoicePan) > kParamMax) {
        byte = kVoicePan;
        why = "voicePan " + std::to_string(patch[kVoicePan]) +
              " is above 128, where the left gain sqrt(1 - pan/128) is not a number";
        return false;
    }
    for (int32_t k = 0; k < 3; ++k) {
        const int32_t first = kFirstOscillatorByte + kOscillatorBytes * k;
        // The colour and frequency limits concern the noise filter alone, so an oscillator that
        // cannot reach the noise mode may hold any values here.
        if (!canPlayNoise(patch, first)) continue;
        const std::string oscillator = " of oscillator " + std::to_string(k + 1);
        const int32_t colorByte = first + kOscColorOffset;
        const double color = reach(patch, colorByte);
        if (color > kParamMax) {
            byte = colorByte;
            why = "oscColor " + std::to_string(patch[colorByte]) + oscillator +
                  " is above 128, where the noise filter's damping 1 - sqrt(color/128) is negative and the filter "
                  "grows without bound";
            return false;
        }
        // The noise filter: low += f × band, band += f × (n − q × band − low).
        // Its states decay while f² + 2fq < 4 (and fq < 2), with the frequency
        // f = 2^(10 × ((transpose − 64 + (detune − 64)/128 + 64)/128 − 1)) at
        // 44100 Hz and the damping q = 1 − sqrt(color/128). A driven colour
        // can reach every damping up to 1.
        const double transpose = reach(patch, first + kOscTransposeOffset);
        const double detune = reach(patch, first + kOscDetuneOffset);
        const double pitch = (transpose - 64.0) + (detune - 64.0) / 128.0;
        // Transpose 64 with detune 64 gives pitch 0 and f = 2^-5 = 0.03125; transpose 128 gives f
        // = 1.
        const double f = std::exp2(10.0 * ((pitch + 64.0) / 128.0 - 1.0));
        // Both tests below grow with q, so the largest damping is the worst case for a driven
        // colour.
        const double q = routed(patch, colorByte) ? 1.0 : 1.0 - std::sqrt(color / 128.0);
        // A small margin keeps the float arithmetic of the filter inside the bound.
        if (f * f + 2.0 * f * q >= 3.99 || f * q >= 1.99) {
            byte = first + kOscTransposeOffset;
            why = "oscTranspose " + std::to_string(patch[byte]) + " with oscDetune " +
                  std::to_string(patch[first + kOscDetuneOffset]) + oscillator +
                  " puts the noise filter's frequency where the filter grows without bound";
            return false;
        }
    }
    return true;
}

bool validatePatchMap(const uint8_t* block, uint32_t size, const bool programsUsed[kProgramCount],
                      std::string* error, uint32_t* errorOffset) {
    auto fail = [error, errorOffset](int32_t program, uint64_t at, const std::string& what) {
        if (error) *error = "patch map: program " + std::to_string(program) + ": " + what;
        if (errorOffset) *errorOffset = static_cast<uint32_t>(at);
        return false;
    };
    for (int32_t program = 0; program < kProgramCount; ++program) {
        // Every channel starts on program 0 and its strip reads that patch at
        // every control block, whether or not the song ever selects it.
        if (program != 0 && !programsUsed[program]) continue;
        const uint64_t entry = 4u * static_cast<uint64_t>(program);
        if (entry + 4 > size) {
            return fail(program, 0, "offset table entry at byte " + std::to_string(entry) +
                                        " lies outside the " + std::to_string(size) + "-byte block");
        }
        const uint64_t offset = patchOffset(block, program);
        if (offset + kFirstRouteByte > size) {
            return fail(program, entry, "patch at offset " + std::to_string(offset) + " needs " +
                                            std::to_string(kFirstRouteByte) + " bytes but the block is " +
                                            std::to_string(size) + " bytes long");
        }
        const uint8_t* patch = block + offset;
        const uint64_t end = offset + patchLength(patch);
        if (end > size) {
            return fail(program, offset + kRouteCountByte,
                        "route list of " + std::to_string(patch[kRouteCountByte]) + " routes at offset " +
                            std::to_string(offset + kFirstRouteByte) + " runs to byte " + std::to_string(end) +
                            ", past the end of the " + std::to_string(size) + "-byte block");
        }
        if (patch[kPolyphonyByte] < 1) {
            return fail(program, offset + kPolyphonyByte,
                        "polyphony (byte " + std::to_string(offset + kPolyphonyByte) + ") is 0");
        }
        int32_t byte = 0;
        std::string why;
        if (!checkPatchValues(patch, byte, why)) {
            return fail(program, offset + static_cast<uint64_t>(byte),
                        "patch byte " + std::to_string(byte) + ": " + why);
        }
    }
    return true;
}

}  // namespace ml
