#include "synth/engine/patch.h"

namespace ml {

namespace {

uint32_t readLe32(const uint8_t* p) noexcept {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

float sourceValue(const ModSources& sources, uint8_t source) noexcept {
    switch (source) {
        case kSourceVelocity: return sources.velocity;
        case 1: case 2: case 3: case 4: case 5: case 6: case 7:
            return static_cast<float>(sources.channel->controllers[source - 1]);
        case kSourceEnvelope1: return sources.envelope[0];
        case kSourceEnvelope2: return sources.envelope[1];
        case kSourceLfo1: return sources.lfo[0];
        case kSourceLfo2: return sources.lfo[1];
        default: return 2.0f * static_cast<float>(sources.note - 48);
    }
}

// Adds one route's contribution and clamps at once, so a later route starts
// from the clamped value (route order matters at the limits). −0 becomes +0.
void applyRoute(float& param, float value, uint8_t amount) noexcept {
    const float contribution = (value * (static_cast<float>(amount) - 64.0f)) / 64.0f;
    float v = param + contribution;
    if (!(v > 0.0f)) v = 0.0f;
    if (v > 128.0f) v = 128.0f;
    param = v;
}

}  // namespace

const uint8_t* patchFor(const uint8_t* patchMap, int32_t program) noexcept {
    return patchMap + readLe32(patchMap + 4 * program);
}

void computeVoiceParameters(const uint8_t* patch, const ModSources& sources,
                            float params[kVoiceParamCount]) noexcept {
    for (int32_t i = 0; i < kVoiceParamCount; ++i) params[i] = static_cast<float>(patch[i]);
    const int32_t routeCount = patch[kRouteCountByte];
    const uint8_t* route = patch + kFirstRouteByte;
    for (int32_t r = 0; r < routeCount; ++r, route += kRouteSize) {
        const uint8_t destination = route[2];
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
        if (destination < kChannelParamFirst || destination >= kPolyphonyByte) continue;
        applyRoute(params[destination - kChannelParamFirst], sourceValue(sources, route[0]), route[1]);
    }
}

bool validatePatchMap(const uint8_t* block, uint32_t size, const bool programsUsed[kProgramCount],
                      std::string* error) {
    auto fail = [error](int32_t program, const std::string& what) {
        if (error) *error = "patch map: program " + std::to_string(program) + ": " + what;
        return false;
    };
    for (int32_t program = 0; program < kProgramCount; ++program) {
        // Every channel starts on program 0 and its strip reads that patch at
        // every control block, whether or not the song ever selects it.
        if (program != 0 && !programsUsed[program]) continue;
        const uint64_t entry = 4u * static_cast<uint64_t>(program);
        if (entry + 4 > size) {
            return fail(program, "offset table entry at byte " + std::to_string(entry) +
                                     " lies outside the " + std::to_string(size) + "-byte block");
        }
        const uint64_t offset = readLe32(block + entry);
        if (offset + kFirstRouteByte > size) {
            return fail(program, "patch at offset " + std::to_string(offset) + " needs " +
                                     std::to_string(kFirstRouteByte) + " bytes but the block is " +
                                     std::to_string(size) + " bytes long");
        }
        const uint8_t* patch = block + offset;
        const uint64_t end = offset + kFirstRouteByte + kRouteSize * static_cast<uint64_t>(patch[kRouteCountByte]);
        if (end > size) {
            return fail(program, "route list of " + std::to_string(patch[kRouteCountByte]) + " routes at offset " +
                                     std::to_string(offset + kFirstRouteByte) + " runs to byte " +
                                     std::to_string(end) + ", past the end of the " + std::to_string(size) +
                                     "-byte block");
        }
        if (patch[kPolyphonyByte] < 1) {
            return fail(program, "polyphony (byte " + std::to_string(offset + kPolyphonyByte) + ") is 0");
        }
    }
    return true;
}

}  // namespace ml
