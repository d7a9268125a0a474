#pragma once
// Render path: no allocation, no locks, no logging, no exceptions.
//
// The synthesizer instance: one flat record that holds every voice, channel
// strip, effect unit, delay line and work buffer. The caller owns the storage
// (it is large: allocate it once, outside the render path).

#include <cstdint>

#include "synth/engine/engine_types.h"

namespace ml {

struct SynthEngine {
    const uint8_t* patchMap;  // not owned; must outlive every use of the instance
    int32_t sampleRate;       // Hz, as given to init
    SampleRateTables tables;  // derived from sampleRate by init
    int32_t readPosition;     // samples of the current control block not yet handed out
    int32_t meterMode;        // 0 = decaying peak, otherwise mean square
    uint32_t randomSeed;      // seeds the LFO random waves when randomSeedFixed
    int32_t randomSeedFixed;  // nonzero: every init seeds from randomSeed (repeatable renders)
    StereoFrame masterMix[kMaxBlockLength];

    // Sample rates whose control block fits the work buffers (up to 96000 Hz).
    static bool supportsSampleRate(int32_t sampleRate) noexcept;

    // Zeroes the instance and sets it up for the patch map and sample rate.
    // Returns false, and leaves the instance unusable, for an unsupported rate.
    bool init(const uint8_t* patches, int32_t rate) noexcept;
    void setGlobals(const uint8_t* globals) noexcept;
    void setSpeechTexts(const SpeechTextTable& texts) noexcept;
    // A buffer of channel messages ended by 0xFD.
    void processMessages(const uint8_t* messages) noexcept;
    // count frames: interleaved into out when rightOut is null, otherwise left
    // samples into out and right samples into rightOut; added when add is set.
    void render(float* out, int32_t count, float* rightOut, bool add) noexcept;

    void setMeterMode(int32_t mode) noexcept;
    void getChannelLevel(int32_t channel, float& left, float& right) const noexcept;
    void getMasterLevel(float& left, float& right) const noexcept;
    // counts[0..15]: slots assigned to each channel; counts[16]: all assigned slots.
    void getVoiceCounts(int32_t counts[kChannelCount + 1]) const noexcept;
    void getChannelPrograms(int32_t programs[kChannelCount]) const noexcept;
    static uint32_t instanceSize() noexcept { return sizeof(SynthEngine); }
    int32_t controlBlockLength() const noexcept { return tables.blockLength; }

    // Makes the LFO random waves of every following init start from `seed`
    // instead of a value that differs from run to run.
    void setRandomSeed(uint32_t seed) noexcept;
};

}  // namespace ml
