#include "synth/engine/synth_engine.h"

#include <chrono>
#include <cmath>
#include <cstring>

#include "synth/core/worker_pool.h"
#include "synth/engine/block_pipeline.h"
#include "synth/core/synth_math.h"

namespace ml {

namespace {

constexpr float kPeakDecay = 0.9999f;  // per sample, decaying-peak meter
constexpr uint32_t kLfoSeedStep = 0x9E3779B9u;  // spreads the seeds of successive LFO inits

// What a route can read: `voice`'s velocity, note, envelopes and LFOs, and
// the controllers of `channel`.
ModSources modSources(const Voice& voice, const ChannelState& channel) noexcept {
    return {voice.velocity,
            voice.note,
            {voice.envelopeOutput(0), voice.envelopeOutput(1)},
            {voice.lfoOutput(0), voice.lfoOutput(1)},
            &channel};
}

// Left and right meter over the N samples of a control block.
void measure(const StereoFrame* frames, int32_t count, int32_t mode, float level[2]) noexcept {
    if (mode == 0) {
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

void clearFrames(StereoFrame* frames, int32_t count) noexcept {
    std::memset(static_cast<void*>(frames), 0, sizeof(StereoFrame) * static_cast<size_t>(count));
}

void clearSamples(float* samples, int32_t count) noexcept {
    std::memset(samples, 0, sizeof(float) * static_cast<size_t>(count));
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

bool SynthEngine::init(const uint8_t* patches, int32_t rate) noexcept {
    const uint32_t seed = randomSeed;
    const int32_t seedFixed = randomSeedFixed;
    const int32_t reference = referenceRender;
    const LaneIsa isa = laneIsa;
    WorkerPool* const pool = workers;
    BlockPipeline* const blockPipeline = pipeline;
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
    lfoSeedCounter = seedFixed ? seed
                               : static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());

    for (int32_t slot = 0; slot < kVoiceCount; ++slot) {
        slotChannel[slot] = kSlotFree;
        uint32_t seeds[2];
        nextLfoSeeds(seeds);
        voices[slot].init(seeds);
    }
    for (int32_t c = 0; c < kChannelCount; ++c) {
        channels[c].controllers[6] = 127;
        strips[c].delay.bufferLeft = channelDelay[c][0];
        strips[c].delay.bufferRight = channelDelay[c][1];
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

void SynthEngine::nextLfoSeeds(uint32_t seeds[2]) noexcept {
    seeds[0] = lfoSeedCounter;
    lfoSeedCounter += kLfoSeedStep;
    seeds[1] = lfoSeedCounter;
    lfoSeedCounter += kLfoSeedStep;
}

void SynthEngine::setGlobals(const uint8_t* globals) noexcept { globalBus.set(globals, tables); }

void SynthEngine::setSpeechTexts(const SpeechTextTable& texts) noexcept { speech.setTexts(texts.texts); }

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

void SynthEngine::computeVoice(int32_t slot) noexcept {
    const int32_t c = slotChannel[slot];
    const ModSources sources = modSources(voices[slot], channels[c]);
    computeVoiceParameters(patchFor(patchMap, channels[c].program), sources, voiceParams[slot]);
    if (pipeline != nullptr) {
        // The control side needs only what the next routes and allocations read.
        const uint64_t changed = lastVoiceParamsValid[slot]
                                     ? Voice::changedParameters(voiceParams[slot], lastVoiceParams[slot])
                                     : kAllVoiceParams;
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
        voices[slot].setReusing(voiceParams[slot], lastVoiceParams[slot], lastVoiceNote[slot], tables);
    } else {
        voices[slot].set(voiceParams[slot], tables);
    }
    std::memcpy(lastVoiceParams[slot], voiceParams[slot], sizeof(lastVoiceParams[slot]));
    lastVoiceNote[slot] = voices[slot].note;
    lastVoiceParamsValid[slot] = 1;
}

void SynthEngine::computeChannel(int32_t c) noexcept {
    // The channel's routes read the voice of its most recent allocation, even
    // if that voice has since finished or moved to another channel.
    const ModSources sources = modSources(voices[lastSlot[c]], channels[c]);
    computeChannelParameters(patchFor(patchMap, channels[c].program), sources, channelParams[c]);
    if (pipeline != nullptr) {
        const bool same = lastChannelParamsValid[c] &&
                          std::memcmp(lastChannelParams[c], channelParams[c], sizeof(lastChannelParams[c])) == 0;
        if (!same) {
            pipeline->channelSet(c, channelParams[c]);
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
    std::memcpy(lastChannelParams[c], channelParams[c], sizeof(lastChannelParams[c]));
    lastChannelParamsValid[c] = 1;
}

void SynthEngine::startVoices(int32_t firstSlot, int32_t endSlot) noexcept {
    for (int32_t slot = firstSlot; slot < endSlot; ++slot) {
        if (slotChannel[slot] == kSlotFree) continue;
        computeVoice(slot);
        voices[slot].advance(tables);
        if (pipeline != nullptr) pipeline->voiceAdvance(slot, voices[slot].envelopeOutput(0));
        if (voices[slot].finished()) slotChannel[slot] = kSlotFree;
    }
}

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
constexpr int32_t kMaxGroupVoices = kVoiceCount;  // voices rendered together, at most

// The voice groups first (the longest tasks start earliest), then the
// channel parameters.
void firstStepTask(void* context, int32_t index) noexcept {
    auto* engine = static_cast<SynthEngine*>(context);
    if (index >= engine->planGroupCount) {
        if (engine->patchMap) engine->computeChannel(index - engine->planGroupCount);
        return;
    }
    const int32_t g = index;
    const int32_t start = engine->planGroupStart[g];
    // These voices read no aux bus.
    engine->renderVoiceGroup(engine->planGroupSlots + start, engine->planGroupStart[g + 1] - start, nullptr,
                             nullptr);
}

// A whole channel in one task: its voices, then its strip.
void channelWaveTask(void* context, int32_t index) noexcept {
    auto* engine = static_cast<SynthEngine*>(context);
    const int32_t c = engine->planWaveChannels[engine->planTaskOffset + index];
    engine->renderChannelVoices(c);
    engine->renderChannelLanes(c);
}

}  // namespace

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
    // A block with few voices costs less than waking the workers would.
    int32_t assigned = 0;
    for (int32_t slot = 0; slot < kVoiceCount; ++slot) assigned += slotChannel[slot] != kSlotFree ? 1 : 0;
    planShareBlock = assigned >= kVoicesWorthSharing ? 1 : 0;
    if (patchMap) {
        // Serial even with workers: reusing the set() results leaves too
        // little here to pay for moving every voice between cores.
        startVoices(0, kVoiceCount);
        // The lane render computes the channels in its first parallel step.
        if (referenceRender) {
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

void SynthEngine::planVoiceGroups() noexcept {
    constexpr int32_t kStructureKeys = Voice::kFilterStructureKeys;
    int32_t keyOf[kVoiceCount];
    int32_t keyCount[kStructureKeys] = {};
    for (int32_t c = 0; c < kChannelCount; ++c) {
        planVoicesOf[c] = 0;
        planVoiceBuses[c] = 0;
    }
    for (int32_t slot = 0; slot < kVoiceCount; ++slot) {
        keyOf[slot] = -1;
        const int32_t c = slotChannel[slot];
        if (c == kSlotFree) continue;
        ++planVoicesOf[c];
        const Voice& v = voices[slot];
        if (const int32_t buses = v.auxBusesRead(); buses != 0) {
            planVoiceBuses[c] |= buses;  // rendered with its channel's strip
            continue;
        }
        keyOf[slot] = v.filterStructureKey();
        ++keyCount[keyOf[slot]];
    }
    // Voices of one structure next to each other, so that a group's lanes
    // share their kernels; the order inside a group changes no sample.
    int32_t position[kStructureKeys];
    int32_t total = 0;
    for (int32_t k = 0; k < kStructureKeys; ++k) {
        position[k] = total;
        total += keyCount[k];
    }
    for (int32_t slot = 0; slot < kVoiceCount; ++slot) {
        if (keyOf[slot] >= 0) planGroupSlots[position[keyOf[slot]]++] = slot;
    }
    // On one thread all of them form one group, so that every filter kernel
    // gets as many lanes of its structure as there are.
    const int32_t groupSize = total > 0 ? total : 1;
    planGroupCount = 0;
    for (int32_t start = 0; start < total; start += groupSize) planGroupStart[planGroupCount++] = start;
    planGroupStart[planGroupCount] = total;
}

void SynthEngine::planStripWaves() noexcept {
    int32_t waveSize[kChannelCount] = {};
    planWaveCount = 0;
    for (int32_t c = 0; c < kChannelCount; ++c) {
        planWave[c] = -1;
        planReads[c] = 0;
        if (planVoicesOf[c] == 0) continue;
        const ChannelStrip& strip = strips[c];
        planReads[c] = planVoiceBuses[c] | (strip.aux1Return != 0.0f ? 1 : 0) | (strip.aux2Return != 0.0f ? 2 : 0);
        int32_t wave = 0;
        for (int32_t lower = 0; lower < c && planReads[c] != 0; ++lower) {
            if (planWave[lower] < 0) continue;
            const int32_t sends = (strips[lower].aux1Send != 0.0f ? 1 : 0) | (strips[lower].aux2Send != 0.0f ? 2 : 0);
            if ((sends & planReads[c]) != 0 && planWave[lower] + 1 > wave) wave = planWave[lower] + 1;
        }
        planWave[c] = wave;
        ++waveSize[wave];
        if (wave + 1 > planWaveCount) planWaveCount = wave + 1;
    }
    int32_t position[kChannelCount];
    int32_t total = 0;
    for (int32_t w = 0; w < planWaveCount; ++w) {
        planWaveStart[w] = total;
        position[w] = total;
        total += waveSize[w];
    }
    planWaveStart[planWaveCount] = total;
    for (int32_t c = 0; c < kChannelCount; ++c) {
        if (planWave[c] >= 0) planWaveChannels[position[planWave[c]]++] = c;
    }
}

void SynthEngine::renderVoiceGroup(const int32_t* slots, int32_t count, const StereoFrame* aux1,
                                   const StereoFrame* aux2, float (*out)[kLaneBufferLength]) noexcept {
    const int32_t n = tables.blockLength;
    const LaneKernels& kernels = laneKernels(laneIsa);
    FilterLaneJob jobs[2 * kMaxGroupVoices];  // filter 1 and, in parallel routing, filter 2
    int32_t jobCount = 0;
    // Oscillators 1, 2 and 3 in turn over the whole group, so that those in
    // the noise mode run side by side.
    for (int32_t k = 0; k < count; ++k) std::memset(out[slots[k]], 0, sizeof(float) * static_cast<size_t>(n));
    for (int32_t o = 0; o < 3; ++o) {
        Oscillator* noise[kMaxGroupVoices];
        float* noiseBuffers[kMaxGroupVoices];
        int32_t noiseCount = 0;
        for (int32_t k = 0; k < count; ++k) {
            Oscillator& osc = voices[slots[k]].oscillators[o];
            if ((osc.mode & 7) == static_cast<int32_t>(OscillatorMode::Noise)) {
                noise[noiseCount] = &osc;
                noiseBuffers[noiseCount++] = out[slots[k]];
            } else {
                renderOscillator(kernels, osc, out[slots[k]], n, aux1, aux2);
            }
        }
        for (int32_t j = 0; j < noiseCount; j += kLaneCount) {
            kernels.noise(noise + j, noiseBuffers + j, noiseCount - j < kLaneCount ? noiseCount - j : kLaneCount, n);
        }
    }
    for (int32_t k = 0; k < count; ++k) {
        const int32_t s = slots[k];
        Voice& v = voices[s];
        jobs[jobCount++] = {&v.filters[0], out[s]};
        if (v.parallelFilters()) {
            // Filter 2 reads what filter 1 gets, before filter 1 changes it.
            std::memcpy(laneVoiceB[s], out[s], sizeof(float) * static_cast<size_t>(n));
            jobs[jobCount++] = {&v.filters[1], laneVoiceB[s]};
        }
    }
    renderFilterJobs(kernels, jobs, jobCount, n);
    jobCount = 0;
    for (int32_t k = 0; k < count; ++k) {
        const int32_t s = slots[k];
        Voice& v = voices[s];
        if (v.parallelFilters()) {
            v.mixParallelFilters(out[s], laneVoiceB[s], n);
        } else if (v.serialFilters()) {
            jobs[jobCount++] = {&v.filters[1], out[s]};
        }
    }
    renderFilterJobs(kernels, jobs, jobCount, n);
    // Distortions in a filter mode run their filter in lanes, the shapes
    // eight samples at a time.
    jobCount = 0;
    for (int32_t k = 0; k < count; ++k) {
        const int32_t s = slots[k];
        if (Filter* filter = voices[s].distortionFilter()) {
            jobs[jobCount++] = {filter, out[s]};
        } else {
            renderDistortion(kernels, voices[s].distortion, out[s], n);
        }
    }
    renderFilterJobs(kernels, jobs, jobCount, n);
    // The DC filter, then the amplitude ramp: out[slot] leaves here ready for
    // the pan.
    DcLaneJob dcJobs[kMaxGroupVoices];
    for (int32_t k = 0; k < count; ++k) {
        Voice& v = voices[slots[k]];
        dcJobs[k] = {&v.dcFilter, out[slots[k]], &v.gain, v.gainStep};
    }
    renderDcJobs(kernels, dcJobs, count, n, tables.dcCoefficient);
}

void SynthEngine::renderChannelVoices(int32_t c) noexcept {
    int32_t slots[kVoiceCount];
    int32_t count = 0;
    for (int32_t slot = 0; slot < kVoiceCount; ++slot) {
        if (slotChannel[slot] == c && voices[slot].auxBusesRead() == 0) slots[count++] = slot;
    }
    for (int32_t k = 0; k < count; k += kFilterLaneJobsMax) {
        renderVoiceGroup(slots + k, count - k < kFilterLaneJobsMax ? count - k : kFilterLaneJobsMax, nullptr, nullptr);
    }
}

void SynthEngine::prepareChannelLanes(int32_t c) noexcept {
    const int32_t n = tables.blockLength;
    StereoFrame* aux1 = laneAux1[c];
    StereoFrame* aux2 = laneAux2[c];
    if (planReads[c] != 0) {
        // The buses as they stand when this channel's turn comes: the lower
        // channels' sends, added from silence in ascending order.
        // Only the buses it hears: the senders to those ran in earlier waves.
        StereoFrame* heard1 = (planReads[c] & 1) != 0 ? aux1 : nullptr;
        StereoFrame* heard2 = (planReads[c] & 2) != 0 ? aux2 : nullptr;
        if (heard1 != nullptr) clearFrames(heard1, n);
        if (heard2 != nullptr) clearFrames(heard2, n);
        for (int32_t lower = 0; lower < c; ++lower) {
            if (planWave[lower] >= 0) strips[lower].sendAux(laneChannelMix[lower], heard1, heard2, n);
        }
        int32_t auxSlots[kVoiceCount];
        int32_t auxCount = 0;
        for (int32_t slot = 0; slot < kVoiceCount; ++slot) {
            if (slotChannel[slot] == c && voices[slot].auxBusesRead() != 0) auxSlots[auxCount++] = slot;
        }
        for (int32_t k = 0; k < auxCount; k += kLaneCount) {
            renderVoiceGroup(auxSlots + k, auxCount - k < kLaneCount ? auxCount - k : kLaneCount, aux1, aux2);
        }
    }
    StereoFrame* mix = laneChannelMix[c];
    clearFrames(mix, n);
    PanLaneJob pans[kVoiceCount];
    int32_t panCount = 0;
    for (int32_t slot = 0; slot < kVoiceCount; ++slot) {
        if (slotChannel[slot] != c) continue;
        const Voice& v = voices[slot];
        pans[panCount++] = {laneVoiceA[slot], v.panLeft, v.panRight};
    }
    laneKernels(laneIsa).panIntoMix(pans, panCount, mix, n);
    // The speech channel's voices are the excitation the formants shape.
    if (c == kSpeechChannel) speech.render(mix, n);
}

void SynthEngine::renderChannelLanes(int32_t c) noexcept {
    const int32_t n = tables.blockLength;
    prepareChannelLanes(c);
    strips[c].process(laneChannelMix[c], laneAux1[c], laneAux2[c], laneCompressorLevels[c], n, tables);
    measure(laneChannelMix[c], n, meterMode, channelLevels[c]);
}

void SynthEngine::renderStripWave(int32_t first, int32_t end) noexcept {
    int32_t channels[kChannelCount];
    StereoFrame* mixes[kChannelCount];
    const StereoFrame* aux1[kChannelCount];
    const StereoFrame* aux2[kChannelCount];
    int32_t count = 0;
    for (int32_t k = first; k < end; ++k) {
        const int32_t c = planWaveChannels[k];
        prepareChannelLanes(c);
        channels[count] = c;
        mixes[count] = laneChannelMix[c];
        aux1[count] = laneAux1[c];
        aux2[count] = laneAux2[c];
        ++count;
    }
    processStrips(channels, count, mixes, aux1, aux2);
}

void SynthEngine::processStrips(const int32_t* channels, int32_t count, StereoFrame* const* mixes,
                                const StereoFrame* const* aux1, const StereoFrame* const* aux2) noexcept {
    if (count == 0) return;
    const int32_t n = tables.blockLength;
    const LaneKernels& kernels = laneKernels(laneIsa);
    DcStereoLaneJob jobs[kChannelCount];
    for (int32_t k = 0; k < count; ++k) {
        const int32_t c = channels[k];
        strips[c].addReturns(mixes[k], aux1[k], aux2[k], n);
        jobs[k] = {&strips[c].inputDc, mixes[k]};
    }
    renderDcStereoJobs(kernels, jobs, count, n, tables.dcCoefficient);
    // Each channel keeps its own order (compressor, bass boost, the rest);
    // the compressors of different channels run side by side, then their
    // bass boosts.
    CompressorLaneJob compressorJobs[kChannelCount];
    BassBoostLaneJob boostJobs[kChannelCount];
    for (int32_t k = 0; k < count; ++k) {
        const int32_t c = channels[k];
        compressorJobs[k] = {&strips[c].compressor, mixes[k], laneCompressorLevels[c]};
        boostJobs[k] = {&strips[c].bassBoost, mixes[k]};
    }
    renderCompressorJobs(kernels, compressorJobs, count, n);
    renderBassBoostJobs(kernels, boostJobs, count, n);
    for (int32_t k = 0; k < count; ++k) {
        const int32_t c = channels[k];
        strips[c].processAfterBassBoost(mixes[k], n);
        jobs[k] = {&strips[c].outputDc, mixes[k]};
    }
    renderDcStereoJobs(kernels, jobs, count, n, tables.dcCoefficient);
    for (int32_t k = 0; k < count; ++k) {
        const int32_t c = channels[k];
        strips[c].processAfterOutputDc(mixes[k], n);
        measure(mixes[k], n, meterMode, channelLevels[c]);
    }
}

void SynthEngine::clearBuses(int32_t n) noexcept {
    clearFrames(masterMix, n);
    clearSamples(reverbSendBus, n);
    clearSamples(delaySendBus, n);
    clearFrames(auxBus1, n);
    clearFrames(auxBus2, n);
}

void SynthEngine::computeControlBlockLanes() noexcept {
    const int32_t n = tables.blockLength;
    clearBuses(n);

    planVoiceGroups();
    if (workers != nullptr && planShareBlock) {
        // Shared out channel by channel: a channel's voices and its strip run
        // in one task, on one core, with the data they pass between them.
        if (patchMap) {
            for (int32_t c = 0; c < kChannelCount; ++c) computeChannel(c);
        }
        planStripWaves();
        for (int32_t w = 0; w < planWaveCount; ++w) {
            const int32_t start = planWaveStart[w];
            runTasks(planWaveStart[w + 1] - start, channelWaveTask, start);
        }
    } else {
        // On one thread: voices grouped by filter structure fill the lanes
        // best, and the strips of a wave run their DC filters side by side.
        runTasks(kChannelCount + planGroupCount, firstStepTask);
        planStripWaves();
        for (int32_t w = 0; w < planWaveCount; ++w) renderStripWave(planWaveStart[w], planWaveStart[w + 1]);
    }

    // Every channel's sends in channel order, so that each bus sums its
    // channels in ascending order.
    const StripBuses buses{nullptr, masterMix, reverbSendBus, delaySendBus, auxBus1, auxBus2, nullptr};
    for (int32_t c = 0; c < kChannelCount; ++c) {
        if (planVoicesOf[c] == 0) {
            // The strip stands still: its delay, compressor and sends resume
            // where they stopped when the channel sounds again.
            channelLevels[c][0] = 0.0f;
            channelLevels[c][1] = 0.0f;
            continue;
        }
        strips[c].send(laneChannelMix[c], buses, n);
    }

    globalBus.render(masterMix, reverbSendBus, delaySendBus, compressorLevels, tables, n);
    measure(masterMix, n, meterMode, masterLevel);
}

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
            // The strip stands still: its delay, compressor and sends resume
            // where they stopped when the channel sounds again.
            channelLevels[c][0] = 0.0f;
            channelLevels[c][1] = 0.0f;
            continue;
        }
        clearFrames(channelMix, n);
        for (int32_t slot = 0; slot < kVoiceCount; ++slot) {
            if (slotChannel[slot] == c) voices[slot].render(voiceBuffers, n, tables);
        }
        // The speech channel's voices are the excitation the formants shape.
        if (c == kSpeechChannel) speech.render(channelMix, n);
        strips[c].render(stripBuses, n, tables);
        measure(channelMix, n, meterMode, channelLevels[c]);
    }

    globalBus.render(masterMix, reverbSendBus, delaySendBus, compressorLevels, tables, n);
    measure(masterMix, n, meterMode, masterLevel);
}

void SynthEngine::sortByFilterStructure(int32_t* slots, int32_t count) const noexcept {
    // Insertion sort by key, stable: groups are small.
    for (int32_t k = 1; k < count; ++k) {
        const int32_t slot = slots[k];
        const int32_t key = voices[slot].filterStructureKey();
        int32_t j = k;
        while (j > 0 && voices[slots[j - 1]].filterStructureKey() > key) {
            slots[j] = slots[j - 1];
            --j;
        }
        slots[j] = slot;
    }
}

void SynthEngine::mixChannel(int32_t c, StereoFrame* mix, const float (*voiceOut)[kLaneBufferLength],
                             const float (*pan)[2], const int32_t* soundingOn) noexcept {
    const int32_t n = tables.blockLength;
    clearFrames(mix, n);
    PanLaneJob pans[kVoiceCount];
    int32_t panCount = 0;
    for (int32_t slot = 0; slot < kVoiceCount; ++slot) {
        if (soundingOn[slot] == c) pans[panCount++] = {voiceOut[slot], pan[slot][0], pan[slot][1]};
    }
    laneKernels(laneIsa).panIntoMix(pans, panCount, mix, n);
    // The speech channel's voices are the excitation the formants shape.
    if (c == kSpeechChannel) speech.render(mix, n);
}

void SynthEngine::renderStrip(int32_t c, StereoFrame* mix, const float (*voiceOut)[kLaneBufferLength],
                              const float (*pan)[2], const int32_t* soundingOn, const StereoFrame* aux1,
                              const StereoFrame* aux2) noexcept {
    const int32_t n = tables.blockLength;
    mixChannel(c, mix, voiceOut, pan, soundingOn);
    strips[c].process(mix, aux1, aux2, laneCompressorLevels[c], n, tables);
    measure(mix, n, meterMode, channelLevels[c]);
}

void SynthEngine::renderStrips(const int32_t* channels, int32_t count, StereoFrame* const* mixes,
                               const float (*voiceOut)[kLaneBufferLength], const float (*pan)[2],
                               const int32_t* soundingOn, const StereoFrame* const* aux1,
                               const StereoFrame* const* aux2) noexcept {
    for (int32_t k = 0; k < count; ++k) mixChannel(channels[k], mixes[k], voiceOut, pan, soundingOn);
    processStrips(channels, count, mixes, aux1, aux2);
}

void SynthEngine::renderMaster(StereoFrame* master, const float* reverbSend, const float* delaySend) noexcept {
    const int32_t n = tables.blockLength;
    globalBus.render(master, reverbSend, delaySend, compressorLevels, tables, n);
    measure(master, n, meterMode, masterLevel);
}

void SynthEngine::setMeterMode(int32_t mode) noexcept { meterMode = mode; }

void SynthEngine::getChannelLevel(int32_t channel, float& left, float& right) const noexcept {
    left = channelLevels[channel][0];
    right = channelLevels[channel][1];
}

void SynthEngine::getMasterLevel(float& left, float& right) const noexcept {
    left = masterLevel[0];
    right = masterLevel[1];
}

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

void SynthEngine::setRandomSeed(uint32_t seed) noexcept {
    randomSeed = seed;
    randomSeedFixed = 1;
}

}  // namespace ml
