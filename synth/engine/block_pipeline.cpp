#include "synth/engine/block_pipeline.h"

#include <cstring>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace ml {

namespace {

// About 50 µs of looking for work before a worker sleeps: the gaps between
// the tasks of a busy export are far shorter.
constexpr int32_t kSpinRounds = 10000;

// Room in each plan for a busy block without growing: every slot set and
// stepped, plus a dense chord of new notes.
constexpr size_t kReservedVoiceOps = 512;
constexpr size_t kReservedSpeechOps = 64;

inline void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

constexpr int32_t voiceTaskId(int32_t group) noexcept { return group; }
constexpr int32_t stripTaskId(int32_t channel) noexcept { return BlockPipeline::kGroups + channel; }
constexpr int32_t kMasterTask = BlockPipeline::kGroups + kChannelCount;

}  // namespace

BlockPipeline::BlockPipeline(SynthEngine& controlEngine, SynthEngine& soundEngine, int32_t threads, FrameSink frameSink,
                             void* frameSinkContext)
    : control(controlEngine), sound(soundEngine), sink(frameSink), sinkContext(frameSinkContext) {
    queue.reset(new QueueCell[kQueueSize]);
    for (uint32_t i = 0; i < kQueueSize; ++i) queue[i].sequence.store(i, std::memory_order_relaxed);
    plans.reset(new BlockPlan[kDepth]);
    for (int32_t r = 0; r < kDepth; ++r) {
        plans[r].voiceOps.reserve(kReservedVoiceOps);
        plans[r].params.reserve(kReservedVoiceOps * kVoiceParamCount);
        plans[r].speechOps.reserve(kReservedSpeechOps);
    }
    // The sound engine renders as the control engine would have, from the
    // same random states of the LFOs.
    sound.referenceRender = control.referenceRender;
    sound.laneIsa = control.laneIsa;
    sound.workers = nullptr;
    sound.pipeline = nullptr;
    std::memcpy(static_cast<void*>(sound.voices), static_cast<const void*>(control.voices), sizeof(sound.voices));
    openPlan(0, true);
    const int32_t workerCount = threads > 1 ? threads - 1 : 0;
    workers.reserve(static_cast<size_t>(workerCount));
    try {
        for (int32_t i = 0; i < workerCount; ++i) workers.emplace_back([this] { workerLoop(); });
    } catch (...) {
        stopping.store(true);
        wakeCounter.fetch_add(1);
        wakeCounter.notify_all();
        for (std::thread& t : workers) t.join();
        throw;
    }
    control.pipeline = this;
    attached = true;
}

BlockPipeline::~BlockPipeline() {
    if (attached) control.pipeline = nullptr;
    stopping.store(true);
    wakeCounter.fetch_add(1);
    wakeCounter.notify_all();
    for (std::thread& t : workers) t.join();
}

bool BlockPipeline::push(int32_t task) noexcept {
    uint32_t position = enqueuePosition.load(std::memory_order_relaxed);
    for (;;) {
        QueueCell& cell = queue[position & (kQueueSize - 1)];
        const uint32_t sequence = cell.sequence.load(std::memory_order_acquire);
        const int32_t difference = static_cast<int32_t>(sequence - position);
        if (difference == 0) {
            if (enqueuePosition.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                cell.task = task;
                cell.sequence.store(position + 1, std::memory_order_release);
                break;
            }
        } else if (difference < 0) {
            return false;  // full
        } else {
            position = enqueuePosition.load(std::memory_order_relaxed);
        }
    }
    // Pairs with the sleeper's count-then-look in workerLoop.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_relaxed) > 0) {
        wakeCounter.fetch_add(1, std::memory_order_relaxed);
        wakeCounter.notify_all();
    }
    return true;
}

bool BlockPipeline::pop(int32_t& task) noexcept {
    uint32_t position = dequeuePosition.load(std::memory_order_relaxed);
    for (;;) {
        QueueCell& cell = queue[position & (kQueueSize - 1)];
        const uint32_t sequence = cell.sequence.load(std::memory_order_acquire);
        const int32_t difference = static_cast<int32_t>(sequence - (position + 1));
        if (difference == 0) {
            if (dequeuePosition.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                task = cell.task;
                cell.sequence.store(position + kQueueSize, std::memory_order_release);
                return true;
            }
        } else if (difference < 0) {
            return false;  // empty
        } else {
            position = dequeuePosition.load(std::memory_order_relaxed);
        }
    }
}

void BlockPipeline::openPlan(int64_t block, bool first) noexcept {
    BlockPlan& plan = plans[block % kDepth];
    plan.block = block;
    plan.startFrame = 0;
    plan.voiceOps.clear();
    plan.params.clear();
    plan.speechOps.clear();
    const int32_t n = control.tables.blockLength;
    const size_t frames = sizeof(StereoFrame) * static_cast<size_t>(n);
    std::memset(static_cast<void*>(plan.master), 0, frames);
    std::memset(static_cast<void*>(plan.aux1), 0, frames);
    std::memset(static_cast<void*>(plan.aux2), 0, frames);
    std::memset(plan.reverbSend, 0, sizeof(float) * static_cast<size_t>(n));
    std::memset(plan.delaySend, 0, sizeof(float) * static_cast<size_t>(n));
    // What each task waits for; the first block after the start or a reset
    // has no previous block to wait for. Every count includes the publish.
    const int32_t previous = first ? 0 : 1;
    for (int32_t g = 0; g < kGroups; ++g) {
        plan.tasks[voiceTaskId(g)].pending.store(previous + 1, std::memory_order_relaxed);
    }
    for (int32_t c = 0; c < kChannelCount; ++c) {
        TaskState& task = plan.tasks[stripTaskId(c)];
        task.pending.store(previous + (c > 0 ? 1 : 0) + kGroups + 1, std::memory_order_relaxed);
        task.deferredGroups.store(0, std::memory_order_relaxed);
    }
    plan.tasks[kMasterTask].pending.store(previous + 1 + 1, std::memory_order_relaxed);
}

void BlockPipeline::release(int64_t block, int32_t task) noexcept {
    const int32_t r = static_cast<int32_t>(block % kDepth);
    if (plans[r].tasks[task].pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        while (!push(r * kTasksPerBlock + task)) pause();
    }
}

void BlockPipeline::publish(BlockPlan& plan) noexcept {
    for (int32_t t = 0; t < kTasksPerBlock; ++t) release(plan.block, t);
}

void BlockPipeline::pushVoiceOp(int32_t slot, VoiceOpKind kind, uint32_t a, uint32_t b) noexcept {
    try {
        plans[openBlock % kDepth].voiceOps.push_back({slot, kind, a, b});
    } catch (const std::bad_alloc&) {
        planOverflow = true;
    }
}

void BlockPipeline::voiceSet(int32_t slot, const float* params) noexcept {
    BlockPlan& plan = plans[openBlock % kDepth];
    const size_t at = plan.params.size();
    try {
        plan.params.insert(plan.params.end(), params, params + kVoiceParamCount);
    } catch (const std::bad_alloc&) {
        planOverflow = true;
        return;
    }
    pushVoiceOp(slot, VoiceOpKind::Set, static_cast<uint32_t>(at), 0);
}

void BlockPipeline::voiceNoteOn(int32_t slot, int32_t note, int32_t velocity) noexcept {
    pushVoiceOp(slot, VoiceOpKind::NoteOn, static_cast<uint32_t>(note), static_cast<uint32_t>(velocity));
}

void BlockPipeline::voiceRelease(int32_t slot) noexcept { pushVoiceOp(slot, VoiceOpKind::Release, 0, 0); }

void BlockPipeline::voiceInit(int32_t slot, const uint32_t seeds[2]) noexcept {
    pushVoiceOp(slot, VoiceOpKind::Init, seeds[0], seeds[1]);
}

void BlockPipeline::voiceAdvance(int32_t slot) noexcept { pushVoiceOp(slot, VoiceOpKind::Advance, 0, 0); }

void BlockPipeline::channelSet(int32_t channel, const float* params) noexcept {
    std::memcpy(plans[openBlock % kDepth].channelParams[channel], params, sizeof(float) * kChannelParamCount);
}

void BlockPipeline::speechNoteOn() noexcept {
    try {
        plans[openBlock % kDepth].speechOps.push_back({SpeechOpKind::NoteOn, 0, 0});
    } catch (const std::bad_alloc&) {
        planOverflow = true;
    }
}

void BlockPipeline::speechNoteOff() noexcept {
    try {
        plans[openBlock % kDepth].speechOps.push_back({SpeechOpKind::NoteOff, 0, 0});
    } catch (const std::bad_alloc&) {
        planOverflow = true;
    }
}

void BlockPipeline::speechControl(int32_t number, uint32_t value) noexcept {
    try {
        plans[openBlock % kDepth].speechOps.push_back({SpeechOpKind::Control, number, value});
    } catch (const std::bad_alloc&) {
        planOverflow = true;
    }
}

void BlockPipeline::controlBlockReady() noexcept {
    const int64_t b = openBlock;
    BlockPlan& plan = plans[b % kDepth];
    std::memcpy(plan.soundingOn, control.slotChannel, sizeof(plan.soundingOn));
    // The next block's plan takes the ring place of the block kDepth − 1
    // before it, which must be finished and handed out first; and its
    // counts must stand before this block's tasks can release them.
    waitForBlock(b + 1 - kDepth);
    emit();
    openPlan(b + 1, false);
    openBlock = b + 1;
    publish(plan);
}

void BlockPipeline::controlReset() noexcept {
    // The sound engine starts over where the control engine did, after every
    // block already decided has been rendered as it was decided.
    waitForBlock(openBlock - 1);
    const int32_t reference = sound.referenceRender;
    const LaneIsa isa = sound.laneIsa;
    sound.init(control.patchMap, control.sampleRate);
    sound.referenceRender = reference;
    sound.laneIsa = isa;
    std::memcpy(static_cast<void*>(sound.voices), static_cast<const void*>(control.voices), sizeof(sound.voices));
    firstBlock = openBlock;
    openPlan(openBlock, true);
}

bool BlockPipeline::render(int32_t frames) noexcept {
    const int32_t n = control.tables.blockLength;
    if (n <= 0) {
        // An engine refused by init renders silence.
        static const StereoFrame silence[256] = {};
        while (frames > 0 && !sinkFailed) {
            const int32_t k = frames < 256 ? frames : 256;
            if (!sink(sinkContext, silence, k)) sinkFailed = true;
            frames -= k;
        }
        return !sinkFailed;
    }
    while (frames > 0 && !sinkFailed && !planOverflow) {
        if (control.readPosition == 0) {
            plans[openBlock % kDepth].startFrame = framesRendered;
            control.startControlBlock();
            control.readPosition = n;
        }
        const int32_t k = frames < control.readPosition ? frames : control.readPosition;
        control.readPosition -= k;
        frames -= k;
        framesRendered += k;
    }
    emit();
    return !sinkFailed && !planOverflow;
}

bool BlockPipeline::finish() noexcept {
    waitForBlock(openBlock - 1);
    emit();
    if (attached) control.pipeline = nullptr;
    attached = false;
    return !sinkFailed && !planOverflow;
}

bool BlockPipeline::emit() noexcept {
    const int64_t done = completedBlocks.load(std::memory_order_acquire);
    while (emitBlock < done && !sinkFailed) {
        const BlockPlan& plan = plans[emitBlock % kDepth];
        // A block's frames run to the next block's start; a reset may have
        // cut it short, as it does in the serial render.
        const bool closed = emitBlock + 1 < openBlock;
        const int64_t end = closed ? plans[(emitBlock + 1) % kDepth].startFrame : framesRendered;
        if (end > framesEmitted) {
            const int64_t from = framesEmitted - plan.startFrame;
            if (!sink(sinkContext, plan.master + from, static_cast<int32_t>(end - framesEmitted))) sinkFailed = true;
            framesEmitted = end;
        }
        if (!closed) break;
        ++emitBlock;
    }
    return !sinkFailed;
}

bool BlockPipeline::runOneTask() noexcept {
    int32_t task;
    if (!pop(task)) return false;
    runTask(task);
    return true;
}

void BlockPipeline::waitForBlock(int64_t block) noexcept {
    if (block < 0) return;
    while (completedBlocks.load(std::memory_order_acquire) <= block) {
        if (!runOneTask()) pause();
    }
}

void BlockPipeline::workerLoop() noexcept {
    while (!stopping.load(std::memory_order_acquire)) {
        if (runOneTask()) continue;
        bool found = false;
        for (int32_t round = 0; round < kSpinRounds && !found; ++round) {
            pause();
            if ((round & 63) == 63) std::this_thread::yield();
            found = runOneTask();
        }
        if (found) continue;
        // Count as a sleeper before the last look, so that a push after it
        // sees the sleeper and wakes it.
        const uint32_t w = wakeCounter.load(std::memory_order_acquire);
        sleepers.fetch_add(1, std::memory_order_seq_cst);
        const bool empty = enqueuePosition.load(std::memory_order_seq_cst) ==
                           dequeuePosition.load(std::memory_order_seq_cst);
        if (empty && !stopping.load(std::memory_order_seq_cst)) wakeCounter.wait(w, std::memory_order_acquire);
        sleepers.fetch_sub(1, std::memory_order_seq_cst);
    }
}

void BlockPipeline::runTask(int32_t id) noexcept {
    BlockPlan& plan = plans[id / kTasksPerBlock];
    const int32_t task = id % kTasksPerBlock;
    const int64_t b = plan.block;
    // A task touches its plan only before its last release: that release may
    // let the block finish and its ring place be reused.
    if (task < kGroups) {
        voiceTask(plan, task);
        release(b + 1, task);
        for (int32_t c = 0; c < kChannelCount; ++c) release(b, stripTaskId(c));
    } else if (task < kMasterTask) {
        const int32_t c = task - kGroups;
        stripTask(plan, c);
        const uint32_t waiting = plan.tasks[task].deferredGroups.load(std::memory_order_acquire);
        release(b + 1, task);
        for (int32_t g = 0; g < kGroups; ++g) {
            if ((waiting >> g) & 1u) release(b + 1, voiceTaskId(g));
        }
        release(b, c + 1 < kChannelCount ? stripTaskId(c + 1) : kMasterTask);
    } else {
        masterTask(plan);
        release(b + 1, kMasterTask);
        completedBlocks.store(b + 1, std::memory_order_release);
    }
}

void BlockPipeline::replayVoiceOp(const BlockPlan& plan, const VoiceOp& op) noexcept {
    Voice& voice = sound.voices[op.slot];
    switch (op.kind) {
        case VoiceOpKind::Set:
            std::memcpy(sound.voiceParams[op.slot], plan.params.data() + op.a, sizeof(float) * kVoiceParamCount);
            sound.setVoice(op.slot);
            break;
        case VoiceOpKind::NoteOn:
            voice.noteOn(static_cast<int32_t>(op.a), static_cast<int32_t>(op.b), sound.tables);
            break;
        case VoiceOpKind::Release: voice.release(); break;
        case VoiceOpKind::Init: {
            const uint32_t seeds[2] = {op.a, op.b};
            voice.init(seeds);
            break;
        }
        case VoiceOpKind::Advance: voice.advance(sound.tables); break;
    }
}

void BlockPipeline::voiceTask(BlockPlan& plan, int32_t group) noexcept {
    const int32_t first = group * kGroupSlots;
    const int32_t end = first + kGroupSlots;
    for (const VoiceOp& op : plan.voiceOps) {
        if (op.slot >= first && op.slot < end) replayVoiceOp(plan, op);
    }
    int32_t slots[kGroupSlots];
    int32_t count = 0;
    uint32_t deferredChannels = 0;
    for (int32_t s = first; s < end; ++s) {
        plan.deferredTo[s] = 0;
        const int32_t c = plan.soundingOn[s];
        if (c == kSlotFree) continue;
        if (sound.voices[s].auxBusesRead() != 0) {
            // It hears the lower channels' sends of this block: its channel's
            // strip task renders it, and this group's next block waits for that.
            plan.deferredTo[s] = 1;
            deferredChannels |= 1u << c;
            continue;
        }
        slots[count++] = s;
    }
    for (int32_t c = 0; c < kChannelCount; ++c) {
        if (((deferredChannels >> c) & 1u) == 0) continue;
        plans[(plan.block + 1) % kDepth].tasks[voiceTaskId(group)].pending.fetch_add(1, std::memory_order_relaxed);
        plan.tasks[stripTaskId(c)].deferredGroups.fetch_or(1u << group, std::memory_order_relaxed);
    }
    if (count == 0) return;
    sound.sortByFilterStructure(slots, count);
    sound.renderVoiceGroup(slots, count, nullptr, nullptr, plan.voiceOut);
    for (int32_t k = 0; k < count; ++k) finishVoice(plan, slots[k]);
}

void BlockPipeline::finishVoice(BlockPlan& plan, int32_t slot) noexcept {
    // The amplitude ramp is the voice's, and so is its pan: the strip task
    // that adds the voice to its channel may run beside this voice's next block.
    Voice& voice = sound.voices[slot];
    voice.applyGain(plan.voiceOut[slot], sound.tables.blockLength);
    plan.pan[slot][0] = voice.panLeft;
    plan.pan[slot][1] = voice.panRight;
}

void BlockPipeline::stripTask(BlockPlan& plan, int32_t channel) noexcept {
    std::memcpy(sound.channelParams[channel], plan.channelParams[channel], sizeof(float) * kChannelParamCount);
    sound.setChannel(channel);
    if (channel == kSpeechChannel) {
        for (const SpeechOp& op : plan.speechOps) {
            switch (op.kind) {
                case SpeechOpKind::NoteOn: sound.speech.noteOn(); break;
                case SpeechOpKind::NoteOff: sound.speech.noteOff(); break;
                case SpeechOpKind::Control: sound.speech.control(op.number, op.value); break;
            }
        }
        // The text reader moves on whether or not the speech channel sounds.
        sound.speech.advanceBlock();
    }
    int32_t voices = 0;
    int32_t deferred[kVoiceCount];
    int32_t deferredCount = 0;
    for (int32_t s = 0; s < kVoiceCount; ++s) {
        if (plan.soundingOn[s] != channel) continue;
        ++voices;
        if (plan.deferredTo[s] != 0) deferred[deferredCount++] = s;
    }
    if (voices == 0) {
        // The strip stands still: its delay, compressor and sends resume
        // where they stopped when the channel sounds again.
        sound.channelLevels[channel][0] = 0.0f;
        sound.channelLevels[channel][1] = 0.0f;
        return;
    }
    for (int32_t k = 0; k < deferredCount; k += kLaneCount) {
        const int32_t count = deferredCount - k < kLaneCount ? deferredCount - k : kLaneCount;
        sound.renderVoiceGroup(deferred + k, count, plan.aux1, plan.aux2, plan.voiceOut);
        for (int32_t j = 0; j < count; ++j) finishVoice(plan, deferred[k + j]);
    }
    const StripBuses buses{nullptr, plan.master, plan.reverbSend, plan.delaySend, plan.aux1, plan.aux2, nullptr};
    sound.renderStrip(channel, plan.voiceOut, plan.pan, plan.soundingOn, buses);
}

void BlockPipeline::masterTask(BlockPlan& plan) noexcept {
    sound.renderMaster(plan.master, plan.reverbSend, plan.delaySend);
}

}  // namespace ml
