#pragma once
// Render path: no allocation, no locks, no logging, no exceptions.
//
// Sound programs and their modulation. A patch map is a table of 32-bit
// little-endian offsets, one per program, followed by the patches. A patch is
// 88 parameter bytes (0..58 for the voice, 59..87 for the channel strip), the
// polyphony byte, the route count and that many three-byte routes.
//
// The render path trusts the map completely: validatePatchMap, run once when a
// song is opened, is what makes that safe for maps read from files.

#include <cstdint>
#include <string>

#include "synth/engine/engine_types.h"

namespace ml {

// What a channel remembers between messages: its program and controllers 1..7.
struct ChannelState {
    uint8_t program;         // 0..127
    uint8_t controllers[kChannelControllers];  // controllers[k − 1] is controller k, 0..127
};
static_assert(sizeof(ChannelState) == 8);

constexpr int32_t kVoiceParamCount = 59;     // patch bytes 0..58
constexpr uint64_t kAllVoiceParams = (uint64_t{1} << kVoiceParamCount) - 1;  // every bit of a changed mask
constexpr int32_t kChannelParamFirst = kVoiceParamCount;  // first channel byte of a patch
constexpr int32_t kChannelParamCount = 29;   // patch bytes 59..87
constexpr int32_t kPolyphonyByte = 88;
constexpr int32_t kRouteCountByte = 89;
constexpr int32_t kFirstRouteByte = 90;
constexpr int32_t kRouteSize = 3;
constexpr int32_t kProgramCount = 128;

// Byte numbers inside a patch that the engine itself reads.
constexpr int32_t kVoicePan = 0;
constexpr int32_t kVoiceTranspose = 1;
constexpr int32_t kFilterRouting = 26;
constexpr int32_t kFilterBalance = 27;
constexpr int32_t kRetriggerMode = 58;

struct ModRoute {
    uint8_t source;       // ModSource below; 12 and above all mean the key
    uint8_t amount;       // factor (amount − 64) / 64
    uint8_t destination;  // patch byte number; 88 and above reach nothing
};
static_assert(sizeof(ModRoute) == 3);

// Modulation source numbers of a route.
enum ModSource : uint8_t {
    kSourceVelocity = 0,
    // 1..7: controllers 1..7 of the channel
    kSourceEnvelope1 = 8,
    kSourceEnvelope2 = 9,
    kSourceLfo1 = 10,
    kSourceLfo2 = 11,
    kSourceKey = 12,
};

// The per-voice values a route can read, as they stand at the time of the
// computation (envelopes and LFOs from their most recent advance).
struct ModSources {
    float velocity;
    int32_t note;
    float envelope[2];
    float lfo[2];
    const ChannelState* channel;  // supplies controllers 1..7
};

// Offset in the map of the patch for `program`, from its table entry. The
// caller guarantees the entry lies inside the map.
uint32_t patchOffset(const uint8_t* patchMap, int32_t program) noexcept;
// Start of the patch for `program`. The caller guarantees the table entry and
// the patch lie inside the map.
const uint8_t* patchFor(const uint8_t* patchMap, int32_t program) noexcept;
// Bytes of a patch, its route list included; `patch` holds at least
// kFirstRouteByte bytes.
inline uint32_t patchLength(const uint8_t* patch) noexcept {
    return kFirstRouteByte + kRouteSize * uint32_t{patch[kRouteCountByte]};
}

// Patch bytes 0..58 as floats with every voice route applied in list order,
// each clamped to 0..128 as soon as it is added.
void computeVoiceParameters(const uint8_t* patch, const ModSources& sources,
                            float params[kVoiceParamCount]) noexcept;

// Patch bytes 59..87 as floats with every channel route applied likewise.
void computeChannelParameters(const uint8_t* patch, const ModSources& sources,
                              float params[kChannelParamCount]) noexcept;

// Checks, before any rendering, that every program in `programsUsed` (and
// program 0, which every channel holds from the start) has a table entry and
// a whole patch with its route list inside the `size` bytes of `block`, a
// polyphony of at least 1, and no parameter byte whose value the voice's
// formulas cannot take (checkPatchValues). On failure returns false and, when
// `error` is not null, says which program and what is wrong; `errorOffset`,
// when not null, gets the offset in the block of the byte at fault. Not for
// the render path.
bool validatePatchMap(const uint8_t* block, uint32_t size, const bool programsUsed[kProgramCount],
                      std::string* error, uint32_t* errorOffset = nullptr);

// Checks the parameter bytes of one whole patch (route list included) for
// values that would put a number that is not finite into the mix: a
// `voicePan` above 128 (the left gain is the square root of a negative
// number), an `oscColor` above 128 (the noise filter's damping turns negative
// and it grows without bound), and an `oscTranspose` with `oscDetune` so high
// that the noise filter's frequency makes it unstable. A parameter that some
// route drives is held to 0..128 by the route, so only bytes that no route
// reaches are checked. Values that are merely unusual but computed safely
// (a polyphony above 64, a transpose a few steps past 128) pass. On failure
// returns false with `byte`, the patch byte at fault, and `why`.
bool checkPatchValues(const uint8_t* patch, int32_t& byte, std::string& why);

}  // namespace ml
