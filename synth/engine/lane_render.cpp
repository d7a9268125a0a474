// The lane render of a control block, and the channel render it shares with
// the export's pipeline: voices heard in lanes, mixed into their channels,
// the strips stage by stage, the sends. The plain serial render in
// synth_engine.cpp is the reference both are compared against.

#include <cstring>

#include "synth/engine/synth_engine.h"

namespace ml {

namespace {

constexpr int32_t kMaxGroupVoices = kVoiceCount;  // voices rendered together, at most

// A whole channel in one task: its voices, then its strip.
void channelWaveTask(void* context, int32_t index) noexcept {
    auto* engine = static_cast<SynthEngine*>(context);
    int32_t c = engine->planWaveChannels[engine->planTaskOffset + index];
    const ChannelBlock block = engine->laneBlock();
    engine->renderChannelVoices(c, block);
    engine->renderChannels(block, &c, 1);
}

int32_t returnedBuses(const ChannelStrip& strip) noexcept {
    return (strip.aux1Return != 0.0f ? 1 : 0) | (strip.aux2Return != 0.0f ? 2 : 0);
}

}  // namespace

ChannelBlock SynthEngine::laneBlock() noexcept {
    return {slotChannel, planHearsAux, planVoicesOf, laneVoiceA, lanePan, laneChannelMix, laneSends};
}

void SynthEngine::holdStrip(int32_t c) noexcept {
    // The strip stands still: its delay, compressor and sends resume where
    // they stopped when the channel sounds again.
    channelLevels[c][0] = 0.0f;
    channelLevels[c][1] = 0.0f;
}

void SynthEngine::planVoices() noexcept {
    constexpr int32_t kStructureKeys = Voice::kFilterStructureKeys;
    int32_t keyOf[kVoiceCount];
    int32_t keyCount[kStructureKeys] = {};
    for (int32_t c = 0; c < kChannelCount; ++c) {
        planVoicesOf[c] = 0;
        planVoiceBuses[c] = 0;
    }
    for (int32_t slot = 0; slot < kVoiceCount; ++slot) {
        keyOf[slot] = -1;
        planHearsAux[slot] = 0;
        const int32_t c = slotChannel[slot];
        if (c == kSlotFree) continue;
        ++planVoicesOf[c];
        const Voice& v = voices[slot];
        if (const int32_t buses = v.auxBusesRead(); buses != 0) {
            planVoiceBuses[c] |= buses;  // rendered with its channel's strip
            planHearsAux[slot] = 1;
            continue;
        }
        keyOf[slot] = v.filterStructureKey();
        ++keyCount[keyOf[slot]];
    }
    // Voices of one structure next to each other, so that every filter
    // kernel gets as many lanes of its structure as there are; the order
    // among them changes no sample.
    int32_t position[kStructureKeys];
    int32_t total = 0;
    for (int32_t k = 0; k < kStructureKeys; ++k) {
        position[k] = total;
        total += keyCount[k];
    }
    for (int32_t slot = 0; slot < kVoiceCount; ++slot) {
        if (keyOf[slot] >= 0) planVoiceSlots[position[keyOf[slot]]++] = slot;
    }
    planVoiceSlotCount = total;
}

void SynthEngine::planStripWaves() noexcept {
    int32_t waveSize[kChannelCount] = {};
    planWaveCount = 0;
    for (int32_t c = 0; c < kChannelCount; ++c) {
        planWave[c] = -1;
        if (planVoicesOf[c] == 0) continue;
        laneSends[c] = strips[c].sends();
        const int32_t reads = planVoiceBuses[c] | returnedBuses(strips[c]);
        int32_t wave = 0;
        for (int32_t lower = 0; lower < c && reads != 0; ++lower) {
            if (planWave[lower] < 0) continue;
            const int32_t sends = (strips[lower].aux1Send != 0.0f ? 1 : 0) | (strips[lower].aux2Send != 0.0f ? 2 : 0);
            if ((sends & reads) != 0 && planWave[lower] + 1 > wave) wave = planWave[lower] + 1;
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
                                   const StereoFrame* aux2, const ChannelBlock& block) noexcept {
    const int32_t n = tables.blockLength;
    const LaneKernels& kernels = laneKernels(laneIsa);
    float (*const out)[kLaneBufferLength] = block.voiceOut;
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
    // The pan goes with the block: in the pipeline the channel that adds the
    // voice may mix it while the voice already renders its next block.
    for (int32_t k = 0; k < count; ++k) {
        const Voice& v = voices[slots[k]];
        block.pan[slots[k]][0] = v.panLeft;
        block.pan[slots[k]][1] = v.panRight;
    }
}

void SynthEngine::renderChannelVoices(int32_t c, const ChannelBlock& block) noexcept {
    int32_t slots[kVoiceCount];
    int32_t count = 0;
    for (int32_t slot = 0; slot < kVoiceCount; ++slot) {
        if (block.soundingOn[slot] == c && !block.hearsAux[slot]) slots[count++] = slot;
    }
    for (int32_t k = 0; k < count; k += kFilterLaneJobsMax) {
        renderVoiceGroup(slots + k, count - k < kFilterLaneJobsMax ? count - k : kFilterLaneJobsMax, nullptr, nullptr,
                         block);
    }
}

void SynthEngine::mixChannel(const ChannelBlock& block, int32_t c) noexcept {
    const int32_t n = tables.blockLength;
    StereoFrame* aux1 = laneAux1[c];
    StereoFrame* aux2 = laneAux2[c];
    int32_t own[kVoiceCount];  // the channel's slots, in slot order
    int32_t ownCount = 0;
    for (int32_t slot = 0; slot < kVoiceCount; ++slot) {
        if (block.soundingOn[slot] == c) own[ownCount++] = slot;
    }
    int32_t auxSlots[kVoiceCount];
    int32_t auxCount = 0;
    int32_t heard = returnedBuses(strips[c]);  // bit 0: aux bus 1, bit 1: aux bus 2
    for (int32_t k = 0; k < ownCount; ++k) {
        if (!block.hearsAux[own[k]]) continue;
        auxSlots[auxCount++] = own[k];
        heard |= voices[own[k]].auxBusesRead();
    }
    if (heard != 0) {
        // The buses as they stand when this channel's turn comes: the lower
        // channels' sends, added from silence in ascending order. Only the
        // buses it hears: the senders to those have rendered already.
        StereoFrame* heard1 = (heard & 1) != 0 ? aux1 : nullptr;
        StereoFrame* heard2 = (heard & 2) != 0 ? aux2 : nullptr;
        if (heard1 != nullptr) clearFrames(heard1, n);
        if (heard2 != nullptr) clearFrames(heard2, n);
        for (int32_t lower = 0; lower < c; ++lower) {
            if (block.sounding[lower]) block.sends[lower].sendAux(block.channelOut[lower], heard1, heard2, n);
        }
    }
    for (int32_t k = 0; k < auxCount; k += kLaneCount) {
        renderVoiceGroup(auxSlots + k, auxCount - k < kLaneCount ? auxCount - k : kLaneCount, aux1, aux2, block);
    }
    StereoFrame* mix = block.channelOut[c];
    clearFrames(mix, n);
    PanLaneJob pans[kVoiceCount];
    for (int32_t k = 0; k < ownCount; ++k) {
        const int32_t slot = own[k];
        pans[k] = {block.voiceOut[slot], block.pan[slot][0], block.pan[slot][1]};
    }
    laneKernels(laneIsa).panIntoMix(pans, ownCount, mix, n);
    // The speech channel's voices are the excitation the formants shape.
    if (c == kSpeechChannel) speech.render(mix, n);
}

void SynthEngine::renderChannels(const ChannelBlock& block, const int32_t* channels, int32_t count) noexcept {
    if (count == 0) return;
    const int32_t n = tables.blockLength;
    const LaneKernels& kernels = laneKernels(laneIsa);
    for (int32_t k = 0; k < count; ++k) mixChannel(block, channels[k]);
    // ChannelStrip::process stage by stage, so that the DC filters,
    // compressors and bass boosts of all the channels run in lanes; each
    // channel keeps its own order (returns, input DC filter, compressor,
    // bass boost, the rest, output DC filter, the rest).
    DcStereoLaneJob jobs[kChannelCount];
    for (int32_t k = 0; k < count; ++k) {
        const int32_t c = channels[k];
        strips[c].addReturns(block.channelOut[c], laneAux1[c], laneAux2[c], n);
        jobs[k] = {&strips[c].inputDc, block.channelOut[c]};
    }
    renderDcStereoJobs(kernels, jobs, count, n, tables.dcCoefficient);
    CompressorLaneJob compressorJobs[kChannelCount];
    BassBoostLaneJob boostJobs[kChannelCount];
    for (int32_t k = 0; k < count; ++k) {
        const int32_t c = channels[k];
        compressorJobs[k] = {&strips[c].compressor, block.channelOut[c], laneCompressorLevels[c]};
        boostJobs[k] = {&strips[c].bassBoost, block.channelOut[c]};
    }
    renderCompressorJobs(kernels, compressorJobs, count, n);
    renderBassBoostJobs(kernels, boostJobs, count, n);
    for (int32_t k = 0; k < count; ++k) {
        const int32_t c = channels[k];
        strips[c].processAfterBassBoost(block.channelOut[c], n);
        jobs[k] = {&strips[c].outputDc, block.channelOut[c]};
    }
    renderDcStereoJobs(kernels, jobs, count, n, tables.dcCoefficient);
    for (int32_t k = 0; k < count; ++k) {
        const int32_t c = channels[k];
        strips[c].processAfterOutputDc(block.channelOut[c], n);
        meter(block.channelOut[c], channelLevels[c]);
    }
}

void SynthEngine::sendChannels(const ChannelBlock& block, const StripBuses& buses) noexcept {
    // In channel order, so that each bus sums its channels in ascending order.
    for (int32_t c = 0; c < kChannelCount; ++c) {
        if (block.sounding[c]) block.sends[c].send(block.channelOut[c], buses, tables.blockLength);
    }
}

void SynthEngine::computeControlBlockLanes() noexcept {
    const int32_t n = tables.blockLength;
    clearBuses(n);
    planVoices();
    const ChannelBlock block = laneBlock();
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
        // On one thread: every voice without aux reads in one group, so that
        // every filter kernel gets as many lanes of its structure as there
        // are, and the strips of a wave run their stages side by side.
        if (planVoiceSlotCount > 0) renderVoiceGroup(planVoiceSlots, planVoiceSlotCount, nullptr, nullptr, block);
        if (patchMap) {
            for (int32_t c = 0; c < kChannelCount; ++c) computeChannel(c);
        }
        planStripWaves();
        for (int32_t w = 0; w < planWaveCount; ++w) {
            renderChannels(block, planWaveChannels + planWaveStart[w], planWaveStart[w + 1] - planWaveStart[w]);
        }
    }
    for (int32_t c = 0; c < kChannelCount; ++c) {
        if (planVoicesOf[c] == 0) holdStrip(c);
    }
    sendChannels(block, {nullptr, masterMix, reverbSendBus, delaySendBus, auxBus1, auxBus2, nullptr});
    renderMaster(masterMix, reverbSendBus, delaySendBus);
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

}  // namespace ml
