/*
 * Produces the sound in control blocks of fixed length and hands it out in pieces of whatever size
 * the caller asks for. At the start of each block the assigned voices get their parameters from
 * patch and routes and then advance; the block is then rendered serially, in lanes, or by an
 * attached pipeline that receives only the decisions. The parameters last set are kept per voice
 * and per channel, so that unchanged ones need not be computed again. init must run before
 * anything is rendered, and it clears all but a few settings.
 */
#include "synth/engine/synth_engine.h"

#include <chrono>
#include <cmath>
#include <cstring>

#include "synth/core/worker_pool.h"
#include "synth/engine/block_pipeline.h"
#include "synth/core/synth_math.h"

namespace ml {

namespace {

// After 10000 silent samples a level has fallen to about 37 % (0.9999 to the power 10000).
constexpr float kPeakDecay = 0.9999f;  // per sample, decaying-peak meter
constexpr uint32_t kLfoSeedStep = 0x9E3779B9u;  // spreads the seeds of successive LFO inits

// What a route can read: `voice`'s velocity, note, envelopes and LFOs, and
// the controllers of `channel`.
ModSources modSources(const Voice& voice, const ChannelState& channel) noexcept {
    // The result keeps a pointer to the channel, not a copy, so it is meant for use at once, while
    // the channel state stands still.
    return {voice.velocity,
            voice.note,
            {voice.envelopeOutput(0), voice.envelopeOutput(1)},
            {voice.lfoOutput(0), voice.lfoOutput(1)},
            &channel};
}

// The four output forms, each its own loop.
void copyInterleaved(float* out, const StereoFrame* src, int32_t k) noexcept {
    for (int32_t i = 0; i < k; ++i) {
        out[2 * i] = src[i].left;
        out[2 * i + 1] = src[i].right;
    }
}

void addInterleaved(float* out, const StereoFrame* src, int32_t k) noexcept {
    for (int32_t i = 0; i < k; ++i) {
        out[2 * i] += src[i].left;
        out[2 * i + 1] += src[i].right;
    }
}

void copySplit(float* left, float* right, const StereoFrame* src, int32_t k) noexcept {
    for (int32_t i = 0; i < k; ++i) {
        left[i] = src[i].left;
        right[i] = src[i].right;
    }
}

void addSplit(float* left, float* right, const StereoFrame* src, int32_t k) noexcept {
    for (int32_t i = 0; i < k; ++i) {
        left[i] += src[i].left;
        right[i] += src[i].right;
    }
}

}  // namespace

bool SynthEngine::supportsSampleRate(int32_t rate) noexcept { return blockLengthFor(rate) != 0; }

// Only the settings saved in locals survive. Globals, speech texts and the meter mode are wiped
// with the rest and have to be set again after every init.
bool SynthEngine::init(const uint8_t* patches, int32_t rate) noexcept {
    const uint32_t seed = randomSeed;
    const int32_t seedFixed = randomSeedFixed;
    const int32_t reference = referenceRender;
    const LaneIsa isa = laneIsa;
    WorkerPool* const pool = workers;
    BlockPipeline* const blockPipeline = pipeline;
    // The zeros matter beyond the sound buffers: they clear the valid flags, so that the first set
    // of each voice and strip cannot reuse stale values, and they put readPosition at 0, so that
    // the first render starts a block.
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    pipeline = blockPipeline;
    randomSeed = seed;
    randomSeedFixed = seedFixed;
    referenceRender = reference;
    laneIsa = isa;
    workers = pool;
    if (!tables.compute(rate)) {
        // Refused: no slot may look assigned (the zeroed table would put all
        // 64 on channel 0), and render delivers silence.
        for (int32_t& owner : slotChannel) owner = kSlotFree;
        return false;
    }
    sampleRate = rate;
    speech.setSampleRate(rate);
    patchMap = patches;
    // Without a fixed seed the low 32 bits of the clock count serve, so runs differ.
    lfoSeedCounter = seedFixed ? seed
                               : static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());

    for (int32_t slot = 0; slot < kVoiceCount; ++slot) {
        slotChannel[slot] = kSlotFree;
        uint32_t seeds[2];
        nextLfoSeeds(seeds);
        voices[slot].init(seeds);
    }
    for (int32_t c = 0; c < kChannelCount; ++c) {
        // This is controller 7. It starts at its maximum, while the other controllers stay at 0.
        channels[c].controllers[6] = 127;
        strips[c].delay.bufferLeft = channelDelay[c][0];
        strips[c].delay.bufferRight = channelDelay[c][1];
        // The length is a power of two, so a bitwise and with length - 1 wraps a position: with
        // length 8 the mask is 7, and position 8 becomes 0.
        strips[c].delay.mask = kChannelDelayLength - 1;
        strips[c].init();
    }
    globalBus.reverb.init();
    globalBus.delay.bufferLeft = globalDelayLeft;
    globalBus.delay.bufferRight = globalDelayRight;
    globalBus.delay.mask = kGlobalDelayLength - 1;
    globalBus.delay.init();
    speech.init();
    globalBus.compressor.init();
    globalBus.dcFilter.init();
    return true;
}

// Each call uses up two seeds. During init, slot 0 gets the start value and that plus one step,
// slot 1 the start plus two and three steps; the unsigned sum may wrap. The order of calls thus
// decides which voice gets which seeds.
void SynthEngine::nextLfoSeeds(uint32_t seeds[2]) noexcept {
    seeds[0] = lfoSeedCounter;
    lfoSeedCounter += kLfoSeedStep;
    seeds[1] = lfoSeedCounter;
    lfoSeedCounter += kLfoSeedStep;
}

void SynthEngine::setGlobals(const uint8_t* globals) noexcept { globalBus.set(globals, tables); }

void SynthEngine::setSpeechTexts(const SpeechTextTable& texts) noexcept { speech.setTexts(texts.texts); }

// Blocks and requests need not line up: what a call leaves over stays in masterMix for the next
// one. With blocks of 256, a first request for 300 frames takes 256 and then 44, and leaves
// readPosition at 212.
void SynthEngine::render(float* out, int32_t count, float* rightOut, bool add) noexcept {
    const int32_t n = tables.blockLength;
    if (n <= 0) {
        // Refused by init: nothing to compute, so deliver silence.
        if (!add && count > 0) {
            if (rightOut) {
                clearSamples(out, count);
                clearSamples(rightOut, count);
            } else {
                clearSamples(out, 2 * count);
            }
        }
        return;
    }
    while (count > 0) {
        if (readPosition == 0) {
            startControlBlock();
            readPosition = n;
        }
        const int32_t k = count < readPosition ? count : readPosition;
        // readPosition counts what is left, so the first unread frame is n - readPosition: 256 -
        // 212 = 44 in a block of 256.
        const StereoFrame* src = masterMix + (n - readPosition);
        if (rightOut) {
            if (add) {
                addSplit(out, rightOut, src, k);
            } else {
                copySplit(out, rightOut, src, k);
            }
            out += k;
            rightOut += k;
        } else {
            if (add) {
                addInterleaved(out, src, k);
            } else {
                copyInterleaved(out, src, k);
            }
            out += 2 * k;
        }
        count -= k;
        readPosition -= k;
    }
}

// The slot must be assigned, since its channel indexes the arrays here. The routes read envelopes
// and LFOs as the previous advance left them, because startVoices advances the voice only
// afterwards.
void SynthEngine::computeVoice(int32_t slot) noexcept {
    const int32_t c = slotChannel[slot];
    const ModSources sources = modSources(voices[slot], channels[c]);
    computeVoiceParameters(patchFor(patchMap, channels[c].program), sources, voiceParams[slot]);
    if (pipeline != nullptr) {
        // The control side needs only what the next routes and allocations read.
        const uint64_t changed = lastVoiceParamsValid[slot]
                                     ? Voice::changedParameters(voiceParams[slot], lastVoiceParams[slot])
                                     : kAllVoiceParams;
        // The comparison has to precede the copy below, which overwrites the old values. The
        // control voice and the pipeline get the same mask, with all 59 bits set on a slot's first
        // time.
        voices[slot].setControlReusing(voiceParams[slot], changed);
        pipeline->voiceSet(slot, voiceParams[slot], changed);
        std::memcpy(lastVoiceParams[slot], voiceParams[slot], sizeof(lastVoiceParams[slot]));
        lastVoiceParamsValid[slot] = 1;
        return;
    }
    setVoice(slot);
}

void SynthEngine::setVoice(int32_t slot) noexcept {
    if (referenceRender) {
        voices[slot].set(voiceParams[slot], tables);
        return;
    }
    if (lastVoiceParamsValid[slot]) {
        // The note is handed over separately because it lives in the voice and is not among the
        // parameters compared.
        voices[slot].setReusing(voiceParams[slot], lastVoiceParams[slot], lastVoiceNote[slot], tables);
    } else {
        voices[slot].set(voiceParams[slot], tables);
    }
    std::memcpy(lastVoiceParams[slot], voiceParams[slot], sizeof(lastVoiceParams[slot]));
    lastVoiceNote[slot] = voices[slot].note;
    lastVoiceParamsValid[slot] = 1;
}

// Before its first allocation a channel has lastSlot 0 from init, so its routes then read the
// voice in slot 0.
void SynthEngine::computeChannel(int32_t c) noexcept {
    // The channel's routes read the voice of its most recent allocation, even
    // if that voice has since finished or moved to another channel.
    const ModSources sources = modSources(voices[lastSlot[c]], channels[c]);
    computeChannelParameters(patchFor(patchMap, channels[c].program), sources, channelParams[c]);
    if (pipeline != nullptr) {
        // This compares bits, not values: 0.0 and -0.0 count as different, which costs one extra
        // channelSet and nothing else.
        const bool same = lastChannelParamsValid[c] &&
                          std::memcmp(lastChannelParams[c], channelParams[c], sizeof(lastChannelParams[c])) == 0;
        if (!same) {
            pipeline->plan().channelSet(c, channelParams[c]);
            std::memcpy(lastChannelParams[c], channelParams[c], sizeof(lastChannelParams[c]));
            lastChannelParamsValid[c] = 1;
        }
        return;
    }
    setChannel(c);
}

void SynthEngine::setChannel(int32_t c) noexcept {
    if (!referenceRender && lastChannelParamsValid[c]) {
        strips[c].setReusing(channelParams[c], lastChannelParams[c], tables);
    } else {
        strips[c].set(channelParams[c], tables);
    }
    // Recorded in both render modes, so the copy matches the strip's last set even after a switch
    // between them.
    std::memcpy(lastChannelParams[c], channelParams[c], sizeof(lastChannelParams[c]));
    lastChannelParamsValid[c] = 1;
}

// Covers the slots from firstSlot up to, but not including, endSlot. A voice that finishes in its
// advance gives up its slot here, before the block is rendered, so it adds nothing to that block.
// The plan gets the envelope value from after the advance.
void SynthEngine::startVoices(int32_t firstSlot, int32_t endSlot) noexcept {
    for (int32_t slot = firstSlot; slot < endSlot; ++slot) {
        if (slotChannel[slot] == kSlotFree) continue;
        computeVoice(slot);
        voices[slot].advance(tables);
        if (pipeline != nullptr) pipeline->plan().voiceAdvance(slot, voices[slot].envelopeOutput(0));
        if (voices[slot].finished()) slotChannel[slot] = kSlotFree;
    }
}

// A task receives i counted from 0, not first + i, and finds the offset in planTaskOffset. That
// field is shared by the whole instance, so only one batch can be under way at a time.
void SynthEngine::runTasks(int32_t count, void (*task)(void*, int32_t) noexcept, int32_t first) noexcept {
    planTaskOffset = first;
    if (workers != nullptr && planShareBlock) {
        workers->run(count, task, this);
        return;
    }
    for (int32_t i = 0; i < count; ++i) task(this, i);
}

namespace {

constexpr int32_t kVoicesWorthSharing = 16;  // fewer voices render on the calling thread alone

}  // namespace

// With a null patchMap no voice or channel is computed, yet the block is still rendered or passed
// on. The pipeline is told only after all voices and channels have recorded their decisions.
void SynthEngine::startControlBlock() noexcept {
    if (pipeline != nullptr) {
        // The control side alone: the pipeline renders the block.
        if (patchMap) {
            startVoices(0, kVoiceCount);
            for (int32_t c = 0; c < kChannelCount; ++c) computeChannel(c);
        }
        pipeline->controlBlockReady();
        return;
    }
    // A block with few voices costs less than waking the workers would; and
    // while the workers lose to this thread alone (a busy machine), the
    // block takes the one-thread path, which is the cheaper one.
    int32_t assigned = 0;
    // Counted before startVoices, so voices that finish in this very block are included.
    for (int32_t slot = 0; slot < kVoiceCount; ++slot) assigned += slotChannel[slot] != kSlotFree ? 1 : 0;
    // With 15 voices the pool is not even asked; from 16 on its own estimate decides.
    planShareBlock = assigned >= kVoicesWorthSharing && workers != nullptr && workers->worthSharing() ? 1 : 0;
    if (patchMap) {
        // Serial even with workers: reusing the set() results leaves too
        // little here to pay for moving every voice between cores.
        startVoices(0, kVoiceCount);
        // The lane render computes the channels itself, after the voices.
        if (referenceRender) {
            // The voices have already advanced, so channel routes read envelopes and LFOs one step
            // newer than the voice routes did.
            for (int32_t c = 0; c < kChannelCount; ++c) computeChannel(c);
        }
    }
    // The text reader moves on whether or not the speech channel sounds.
    speech.advanceBlock();
    if (referenceRender) {
        computeControlBlock();
    } else {
        computeControlBlockLanes();
    }
}

// The channels add to these buses one after another, so leftovers from the last block would be
// heard again. channelMix is not among them because it is cleared for each channel.
void SynthEngine::clearBuses(int32_t n) noexcept {
    clearFrames(masterMix, n);
    clearSamples(reverbSendBus, n);
    clearSamples(delaySendBus, n);
    clearFrames(auxBus1, n);
    clearFrames(auxBus2, n);
}

// Channels run in ascending order and the aux buses are not cleared between them, so a channel can
// hear only what lower ones sent in this block.
void SynthEngine::computeControlBlock() noexcept {
    const int32_t n = tables.blockLength;
    clearBuses(n);

    int32_t voicesOf[kChannelCount] = {};
    for (int32_t slot = 0; slot < kVoiceCount; ++slot) {
        if (slotChannel[slot] != kSlotFree) ++voicesOf[slotChannel[slot]];
    }

    const VoiceBuffers voiceBuffers{voiceBufferA, voiceBufferB, channelMix, auxBus1, auxBus2};
    const StripBuses stripBuses{channelMix, masterMix, reverbSendBus, delaySendBus,
                                auxBus1,    auxBus2,   compressorLevels};
    for (int32_t c = 0; c < kChannelCount; ++c) {
        if (voicesOf[c] == 0) {
            holdStrip(c);
            continue;
        }
        clearFrames(channelMix, n);
        for (int32_t slot = 0; slot < kVoiceCount; ++slot) {
            // Slots are taken in ascending order: floating-point sums depend on their order, and
            // the lane render has to arrive at the same samples.
            if (slotChannel[slot] == c) voices[slot].render(voiceBuffers, n, tables);
        }
        // The speech channel's voices are the excitation the formants shape.
        if (c == kSpeechChannel) speech.render(channelMix, n);
        strips[c].render(stripBuses, n, tables);
        meter(channelMix, channelLevels[c]);
    }
    renderMaster(masterMix, reverbSendBus, delaySendBus);
}

// Peak mode carries the level over from block to block and decays it even on the peak sample
// itself, so a single 1.0 reads 0.9999 right after. Mean square starts afresh each block: a
// full-scale sine gives about 0.5.
void SynthEngine::meter(const StereoFrame* frames, float level[2]) const noexcept {
    const int32_t count = tables.blockLength;
    if (meterMode == 0) {
        float left = level[0];
        float right = level[1];
        for (int32_t i = 0; i < count; ++i) {
            const float l = std::fabs(frames[i].left);
            if (l > left) left = l;
            left = left * kPeakDecay;
            const float r = std::fabs(frames[i].right);
            if (r > right) right = r;
            right = right * kPeakDecay;
        }
        level[0] = left;
        level[1] = right;
        return;
    }
    float sumLeft = 0.0f;
    float sumRight = 0.0f;
    for (int32_t i = 0; i < count; ++i) {
        sumLeft = sumLeft + frames[i].left * frames[i].left;
        sumRight = sumRight + frames[i].right * frames[i].right;
    }
    level[0] = sumLeft / static_cast<float>(count);
    level[1] = sumRight / static_cast<float>(count);
}

// The meter runs last because the bus works on the master mix in place, so it shows the level
// after the global effects.
void SynthEngine::renderMaster(StereoFrame* master, const float* reverbSend, const float* delaySend) noexcept {
    globalBus.render(master, reverbSend, delaySend, compressorLevels, tables, tables.blockLength);
    meter(master, masterLevel);
}

// The stored levels stay as they are, so peak mode starts by decaying from the last mean square.
void SynthEngine::setMeterMode(int32_t mode) noexcept { meterMode = mode; }

// The channel number is not checked and must lie in 0..kChannelCount - 1. Reading does not reset
// the level.
void SynthEngine::getChannelLevel(int32_t channel, float& left, float& right) const noexcept {
    left = channelLevels[channel][0];
    right = channelLevels[channel][1];
}

void SynthEngine::getMasterLevel(float& left, float& right) const noexcept {
    left = masterLevel[0];
    right = masterLevel[1];
}

// Three voices on channel 2 and one on channel 5 give 3, 1 and a total of 4 in the last entry.
void SynthEngine::getVoiceCounts(int32_t counts[kChannelCount + 1]) const noexcept {
    for (int32_t i = 0; i <= kChannelCount; ++i) counts[i] = 0;
    for (int32_t slot = 0; slot < kVoiceCount; ++slot) {
        if (slotChannel[slot] == kSlotFree) continue;
        ++counts[slotChannel[slot]];
        ++counts[kChannelCount];
    }
}

void SynthEngine::getChannelPrograms(int32_t programs[kChannelCount]) const noexcept {
    for (int32_t c = 0; c < kChannelCount; ++c) programs[c] = channels[c].program;
}

// Voices already set up keep their seeds, since only init copies this one into the counter. The
// separate flag makes 0 a usable seed.
void SynthEngine::setRandomSeed(uint32_t seed) noexcept {
    randomSeed = seed;
    randomSeedFixed = 1;
}

}  // namespace ml
