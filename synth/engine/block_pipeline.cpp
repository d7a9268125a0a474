#include "synth/engine/block_pipeline.h"

#include <chrono>
#include <cstring>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace ml {

namespace {

// About 50 µs of looking for work before a worker sleeps until the next
// block is published: the gaps between the tasks of a busy export are far
// shorter. A worker that spun on would take the core from a thread that
// holds work when the machine has other things to run, and the one that
// sleeps gets the core back sooner when it is woken.
constexpr int32_t kSpinRounds = 10000;
// About 20 µs for the calling thread waiting for a block.
constexpr int32_t kWaitRounds = 4000;

inline void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

int64_t clockNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr int32_t voiceTaskId(int32_t group) noexcept { return group; }
constexpr int32_t stripTaskOf(int32_t channel) noexcept {
    return BlockPipeline::kGroups + channel / BlockPipeline::kStripGroup;
}
constexpr int32_t kSendTask = BlockPipeline::kGroups + BlockPipeline::kStripTasks;
constexpr int32_t kMasterTask = kSendTask + 1;

}  // namespace

BlockPipeline::BlockPipeline(SynthEngine& controlEngine, SynthEngine& soundEngine, int32_t threads, FrameSink frameSink,
                             void* frameSinkContext)
    : control(controlEngine), sound(soundEngine), sink(frameSink), sinkContext(frameSinkContext) {
    plans.reset(new BlockInFlight[kDepth]);
    for (int32_t r = 0; r < kDepth; ++r) plans[r].reserve();
    // The sound engine renders as the control engine would have, from the
    // same random states of the LFOs.
    sound.referenceRender = control.referenceRender;
    sound.laneIsa = control.laneIsa;
    sound.workers = nullptr;
    sound.pipeline = nullptr;
    std::memcpy(static_cast<void*>(sound.voices), static_cast<const void*>(control.voices), sizeof(sound.voices));
    for (int32_t& last : lastOwner) last = -1;
    openPlan(0);
    const int32_t workerCount = threads > 1 ? threads - 1 : 0;
    shares = workerCount < kGroups ? (workerCount > 1 ? workerCount : 1) : kGroups;
    workers.reserve(static_cast<size_t>(workerCount));
    try {
        for (int32_t i = 0; i < workerCount; ++i) {
            workers.emplace_back([this, i, workerCount] { workerLoop(i, workerCount); });
        }
    } catch (...) {
        stopWorkers();
        throw;
    }
    control.pipeline = this;
    attached = true;
}

BlockPipeline::~BlockPipeline() {
    if (attached) control.pipeline = nullptr;
    stopWorkers();
}

void BlockPipeline::stopWorkers() noexcept {
    stopping.store(true, std::memory_order_seq_cst);
    workSignal.notifyAll();
    for (std::thread& t : workers) t.join();
    workers.clear();
}

void BlockPipeline::openPlan(int64_t block) noexcept {
    BlockInFlight& plan = plans[block % kDepth];
    plan.block = block;
    plan.startFrame = 0;
    plan.clear();
    // What each task waits for, as far as known before the block is decided
    // (its voice tasks, lower channels and slots' last owners are added
    // then). That a task runs after its own task of the block before needs
    // no count: its chain runs one block after the other.
    for (int32_t g = 0; g < kGroups; ++g) {
        TaskState& task = plan.tasks[voiceTaskId(g)];
        task.pending.store(0, std::memory_order_relaxed);
        task.nextGroups.store(0, std::memory_order_relaxed);
        task.nextStrips.store(0, std::memory_order_relaxed);
    }
    for (int32_t& hears : plan.channelHears) hears = 0;
    for (int32_t strip = 0; strip < kStripTasks; ++strip) {
        TaskState& task = plan.tasks[kGroups + strip];
        task.pending.store(0, std::memory_order_relaxed);
        task.nextGroups.store(0, std::memory_order_relaxed);
        task.nextStrips.store(0, std::memory_order_relaxed);
        task.readers.store(0, std::memory_order_relaxed);
        task.hearsLower.store(0, std::memory_order_relaxed);
    }
    // The send task also waits for every voice task, even those that feed
    // no strip: once the master task has run, no task of the block touches
    // the plan.
    plan.tasks[kSendTask].pending.store(kGroups + kStripTasks, std::memory_order_relaxed);
    plan.tasks[kMasterTask].pending.store(1, std::memory_order_relaxed);
}

void BlockPipeline::release(int64_t block, int32_t task) noexcept {
    const int32_t r = static_cast<int32_t>(block % kDepth);
    plans[r].tasks[task].pending.fetch_sub(1, std::memory_order_acq_rel);
}

void BlockPipeline::releaseEach(int64_t block, int32_t firstTask, uint32_t mask, int32_t count) noexcept {
    for (int32_t k = 0; k < count; ++k) {
        if ((mask >> k) & 1u) release(block, firstTask + k);
    }
}

void BlockPipeline::releaseTakers(BlockInFlight& plan, int32_t task) noexcept {
    const uint32_t groups = plan.tasks[task].nextGroups.fetch_or(kFinished, std::memory_order_acq_rel);
    const uint32_t strips = plan.tasks[task].nextStrips.fetch_or(kFinished, std::memory_order_acq_rel);
    releaseEach(plan.block + 1, voiceTaskId(0), groups, kGroups);
    releaseEach(plan.block + 1, kGroups, strips, kStripTasks);
}

void BlockPipeline::publish(BlockInFlight& plan) noexcept {
    // Its counts stand: from here on the tasks may run as they reach 0.
    plan.published.store(plan.block, std::memory_order_seq_cst);
    wakeWorkers();
}

void BlockPipeline::wakeWorkers() noexcept {
    // One: each woken worker wakes the next (workerLoop), so that the thread
    // deciding the blocks pays for one wake at most.
    workSignal.notifyOne();
}

void BlockPipeline::voiceSet(int32_t slot, const float* params, uint64_t changed) noexcept {
    if (Voice::layoutMayChange(changed)) {
        slotStructure[slot] = Voice::filterStructureKeyAfter(params);
        slotHearsAux[slot] = Voice::auxBusesReadAfter(params) != 0;
    }
    plan().voiceSet(slot, params, changed);
}

void BlockPipeline::waitForLowerChannels(BlockInFlight& plan, int32_t channel) noexcept {
    // Only the control side calls this, before the block is published: no
    // task of the block runs yet, so the masks take plain loads and stores.
    // The count does not: the block before releases into it meanwhile.
    if (plan.channelHears[channel] != 0) return;
    plan.channelHears[channel] = 1;
    // The task waits for every strip task below its own; a lower channel of
    // its own group runs before it inside the task.
    const int32_t strip = channel / kStripGroup;
    TaskState& reader = plan.tasks[kGroups + strip];
    if (reader.hearsLower.load(std::memory_order_relaxed) != 0) return;
    reader.hearsLower.store(1, std::memory_order_relaxed);
    reader.pending.fetch_add(strip, std::memory_order_relaxed);
    for (int32_t lower = 0; lower < strip; ++lower) {
        std::atomic<uint32_t>& readers = plan.tasks[kGroups + lower].readers;
        readers.store(readers.load(std::memory_order_relaxed) | 1u << strip, std::memory_order_relaxed);
    }
}

void BlockPipeline::waitForEarlier(int32_t earlier, int32_t task) noexcept {
    if (openBlock - 1 < firstBlock) return;  // nothing before a reset is still running
    BlockInFlight& before = plans[(openBlock - 1) % kDepth];
    BlockInFlight& plan = plans[openBlock % kDepth];
    TaskState& waiter = plan.tasks[task];
    std::atomic<uint32_t>& mask = task < kGroups ? before.tasks[earlier].nextGroups : before.tasks[earlier].nextStrips;
    const uint32_t bit = 1u << (task < kGroups ? task : task - kGroups);
    // The waiter does not run before the block is published, whatever its count.
    waiter.pending.fetch_add(1, std::memory_order_relaxed);
    const uint32_t previous = mask.fetch_or(bit, std::memory_order_acq_rel);
    if ((previous & kFinished) != 0 || (previous & bit) != 0) waiter.pending.fetch_sub(1, std::memory_order_relaxed);
}

void BlockPipeline::assignVoices(BlockInFlight& plan) noexcept {
    // A voice that reads an aux bus hears the lower channels' sends of its
    // block, so its channel's strip task replays and renders it. The others
    // go to the voice tasks, sorted by filter structure (then slot) and cut
    // into shares of at least a lane vector, so that each share fills its
    // kernels; the block's last set of each slot tells both.
    bool busy[kVoiceCount];
    for (int32_t s = 0; s < kVoiceCount; ++s) busy[s] = plan.soundingOn[s] != kSlotFree;
    plan.markSlotsWithOps(busy);
    // Sorted by counting the slots of each key.
    int32_t keyStart[Voice::kFilterStructureKeys + 1] = {};
    for (int32_t s = 0; s < kVoiceCount; ++s) {
        plan.hearsAux[s] = plan.soundingOn[s] != kSlotFree && slotHearsAux[s];
        if (plan.soundingOn[s] != kSlotFree && !slotHearsAux[s]) ++keyStart[slotStructure[s] + 1];
    }
    for (int32_t k = 0; k < Voice::kFilterStructureKeys; ++k) keyStart[k + 1] += keyStart[k];
    const int32_t count = keyStart[Voice::kFilterStructureKeys];
    int32_t sorted[kVoiceCount];
    for (int32_t s = 0; s < kVoiceCount; ++s) {
        if (plan.soundingOn[s] != kSlotFree && !slotHearsAux[s]) sorted[keyStart[slotStructure[s]]++] = s;
    }
    int32_t share = (count + shares - 1) / shares;
    if (share < kMinGroupVoices) share = kMinGroupVoices;
    int32_t owner[kVoiceCount];
    for (int32_t s = 0; s < kVoiceCount; ++s) owner[s] = -1;
    for (int32_t k = 0; k < count; ++k) owner[sorted[k]] = voiceTaskId(k / share);
    for (int32_t g = 0; g < kGroups; ++g) plan.groupSlots[g] = 0;
    int32_t spare = 0;  // busy slots that do not sound go round the voice tasks
    for (int32_t s = 0; s < kVoiceCount; ++s) {
        if (!busy[s]) continue;
        const int32_t c = plan.soundingOn[s];
        if (plan.hearsAux[s]) {
            owner[s] = stripTaskOf(c);
            waitForLowerChannels(plan, c);
        } else if (owner[s] < 0) {
            owner[s] = voiceTaskId(spare);
            spare = spare + 1 < kGroups ? spare + 1 : 0;
        }
        if (owner[s] < kGroups) {
            plan.groupSlots[owner[s]] |= uint64_t{1} << s;
            if (c != kSlotFree) plan.groupStrips[owner[s]] |= 1u << (stripTaskOf(c) - kGroups);
        }
        // A slot that changes hands waits for the task that had it last. Every
        // task runs after its own task of the block before, so waiting for
        // that task in the block before covers any earlier block in which
        // the slot was last rendered.
        const int32_t last = lastOwner[s];
        if (last >= 0 && owner[s] != last) waitForEarlier(last, owner[s]);
        lastOwner[s] = owner[s];
    }
}

void BlockPipeline::controlBlockReady() noexcept {
    const int64_t b = openBlock;

    BlockInFlight& plan = plans[b % kDepth];
    if (plan.outOfMemory) planOverflow = true;
    std::memcpy(plan.soundingOn, control.slotChannel, sizeof(plan.soundingOn));
    // Each strip waits for the voice tasks of its voices, and a strip that
    // may return an aux bus or has aux-reading voices for the lower channels.
    for (int32_t c = 0; c < kChannelCount; ++c) plan.sounding[c] = 0;
    for (int32_t g = 0; g < kGroups; ++g) plan.groupStrips[g] = 0;
    for (int32_t s = 0; s < kVoiceCount; ++s) {
        if (plan.soundingOn[s] != kSlotFree) plan.sounding[plan.soundingOn[s]] = 1;
    }
    assignVoices(plan);
    for (int32_t strip = 0; strip < kStripTasks; ++strip) {
        int32_t feeders = 0;
        for (int32_t g = 0; g < kGroups; ++g) feeders += static_cast<int32_t>((plan.groupStrips[g] >> strip) & 1u);
        plan.tasks[kGroups + strip].pending.fetch_add(feeders, std::memory_order_relaxed);
    }
    for (int32_t c = 0; c < kChannelCount; ++c) {
        if (plan.sounding[c] && ChannelStrip::mayReturnAux(control.channelParams[c])) waitForLowerChannels(plan, c);
    }
    // The next block's plan takes the ring place of the block kDepth − 1
    // before it, which must be finished and handed out first; and its
    // counts must stand before this block's tasks can release them.
    waitForBlock(b + 1 - kDepth);
    emit();
    openPlan(b + 1);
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
    for (int32_t& last : lastOwner) last = -1;
    firstBlock = openBlock;
    openPlan(openBlock);
}

bool BlockPipeline::render(int32_t frames) noexcept {
    const int32_t n = control.tables.blockLength;
    if (n <= 0) {
        // An engine refused by init renders silence.
        static const StereoFrame silence[kMaxBlockLength] = {};
        while (frames > 0 && !sinkFailed) {
            const int32_t k = frames < kMaxBlockLength ? frames : kMaxBlockLength;
            if (!sink(sinkContext, silence, k)) sinkFailed = true;
            frames -= k;
        }
        return !sinkFailed;
    }
    while (frames > 0 && !sinkFailed && !planOverflow) {
        if (control.readPosition == 0) {
            startBlock();
            control.readPosition = n;
        }
        const int32_t k = frames < control.readPosition ? frames : control.readPosition;
        if (alone) {
            // The serial render's hand-out: the block as far as asked for.
            if (!sink(sinkContext, control.masterMix + (n - control.readPosition), k)) sinkFailed = true;
            framesEmitted += k;
        }
        control.readPosition -= k;
        frames -= k;
        framesRendered += k;
    }
    if (!alone) emit();
    return !sinkFailed && !planOverflow;
}

void BlockPipeline::startBlock() noexcept {
    bool wantAlone = route_ == Route::Alone;
    if (route_ == Route::Measured) {
        int64_t work = PathFloor::kBlockWork;
        for (int32_t s = 0; s < kVoiceCount; ++s) work += control.slotChannel[s] != kSlotFree ? 1 : 0;
        wantAlone = floorChoice.chooseAlone(clockNs(), work);
    }
    if (wantAlone != alone) {
        ++switchCount;
        if (wantAlone) {
            goAlone();
        } else {
            goShared();
        }
        if (route_ == Route::Measured) floorChoice.switched(clockNs());
    }
    if (alone) {
        ++aloneBlocks;
        control.startControlBlock();
        return;
    }
    plans[openBlock % kDepth].startFrame = framesRendered;
    control.startControlBlock();
}

bool PathFloor::runAlone(int64_t blocks, int64_t ns, int64_t now, int64_t blockWork) noexcept {
    alone = true;
    left = blocks - 1;
    minNs = ns;
    work = blockWork;
    start = now;
    return true;
}

void PathFloor::switched(int64_t now) noexcept {
    // A run's figure leaves the drain and the state's move out: they are
    // paid once a run. (The pipeline's fill is not timed anyway.)
    if (alone) start = now;
}

bool PathFloor::chooseAlone(int64_t now, int64_t blockWork) noexcept {
    const auto rate = [](int64_t w, int64_t ns) { return static_cast<double>(w) / static_cast<double>(ns > 0 ? ns : 1); };
    if (alone) {
        if (left > 0 || now - start < minNs) {
            if (left > 0) --left;
            work += blockWork;
            return true;
        }
        // The run is over: its figure stands until the next one, and the
        // pipeline fills its ring before it is timed.
        aloneRate = rate(work, now - start);
        alone = false;
        timing = false;
        left = kFillBlocks;
        sharedSinceAlone = 0;
    }
    if (!timing) {
        if (left > 0) {
            --left;
            return false;
        }
        timing = true;
        left = kTimedBlocks;
        work = 0;
        start = now;
    }
    if (left > 0 || now - start < kTimedNs) {
        if (left > 0) --left;
        work += blockWork;
        ++sharedSinceAlone;
        return false;
    }
    const double sharedRate = rate(work, now - start);
    if (aloneRate == 0.0) return runAlone(kTimedBlocks, kTimedAloneNs, now, blockWork);
    if (sharedRate < kLoss * aloneRate) {
        // Lost: alone for a while, longer after each loss in a row.
        const int64_t blocks = aloneRun;
        aloneRun = aloneRun < kMaxAloneRun / 2 ? aloneRun * 2 : kMaxAloneRun;
        probeEvery = kMinProbeEvery;
        return runAlone(blocks, 0, now, blockWork);
    }
    aloneRun = aloneRun / 2 > kMinAloneRun ? aloneRun / 2 : kMinAloneRun;
    if (sharedRate < kClearWin * aloneRate && sharedSinceAlone >= probeEvery) {
        probeEvery = probeEvery < kMaxProbeEvery / 2 ? probeEvery * 2 : kMaxProbeEvery;
        return runAlone(kTimedBlocks, kTimedAloneNs, now, blockWork);
    }
    // Won: the next comparison starts with this block.
    start = now;
    work = blockWork;
    left = kTimedBlocks - 1;
    ++sharedSinceAlone;
    return false;
}

namespace {

// What an engine renders with besides its voices, from one engine to the
// other: the strips, the effects and their lines, the speech, the last
// notes and the meters. Each engine's delay units keep pointing into its
// own lines.
void copySoundState(const SynthEngine& from, SynthEngine& to) noexcept {
    for (int32_t c = 0; c < kChannelCount; ++c) {
        to.strips[c] = from.strips[c];
        to.strips[c].delay.bufferLeft = to.channelDelay[c][0];
        to.strips[c].delay.bufferRight = to.channelDelay[c][1];
    }
    std::memcpy(to.channelDelay, from.channelDelay, sizeof(to.channelDelay));
    to.globalBus = from.globalBus;
    to.globalBus.delay.bufferLeft = to.globalDelayLeft;
    to.globalBus.delay.bufferRight = to.globalDelayRight;
    std::memcpy(to.globalDelayLeft, from.globalDelayLeft, sizeof(to.globalDelayLeft));
    std::memcpy(to.globalDelayRight, from.globalDelayRight, sizeof(to.globalDelayRight));
    to.speech = from.speech;
    std::memcpy(to.lastVoiceNote, from.lastVoiceNote, sizeof(to.lastVoiceNote));
    std::memcpy(to.channelLevels, from.channelLevels, sizeof(to.channelLevels));
    std::memcpy(to.masterLevel, from.masterLevel, sizeof(to.masterLevel));
}

}  // namespace

void BlockPipeline::goAlone() noexcept {
    // Every block decided is rendered and handed out. The messages since
    // the last block start, logged for the sound engine, play on it first.
    waitForBlock(openBlock - 1);
    parked.store(true, std::memory_order_relaxed);
    emit();
    BlockInFlight& open = plans[openBlock % kDepth];
    if (open.outOfMemory) planOverflow = true;
    open.replayMessages(sound);
    openPlan(openBlock);
    // The voices render as the sound engine left them and steer as the
    // control engine did (envelopes, LFOs and their random states); strips,
    // effects, their lines and the speech are the sound engine's. The
    // engines' own delay units keep pointing into their own lines.
    for (int32_t s = 0; s < kVoiceCount; ++s) {
        Voice& voice = control.voices[s];
        Envelope envelopes[2];
        Lfo lfos[2];
        std::memcpy(static_cast<void*>(envelopes), static_cast<const void*>(voice.envelopes), sizeof(envelopes));
        std::memcpy(static_cast<void*>(lfos), static_cast<const void*>(voice.lfos), sizeof(lfos));
        voice = sound.voices[s];
        std::memcpy(static_cast<void*>(voice.envelopes), static_cast<const void*>(envelopes), sizeof(envelopes));
        std::memcpy(static_cast<void*>(voice.lfos), static_cast<const void*>(lfos), sizeof(lfos));
    }
    copySoundState(sound, control);
    control.pipeline = nullptr;
    alone = true;
}

void BlockPipeline::goShared() noexcept {
    // Nothing is in flight: the sound engine takes everything it renders
    // with from the control engine, as at the start.
    std::memcpy(static_cast<void*>(sound.voices), static_cast<const void*>(control.voices), sizeof(sound.voices));
    copySoundState(control, sound);
    // A replayed set changes the slot's parameters from those of its last set.
    std::memcpy(sound.voiceParams, control.lastVoiceParams, sizeof(sound.voiceParams));
    std::memcpy(sound.channelParams, control.channelParams, sizeof(sound.channelParams));
    std::memcpy(sound.lastChannelParams, control.lastChannelParams, sizeof(sound.lastChannelParams));
    std::memcpy(sound.lastChannelParamsValid, control.lastChannelParamsValid, sizeof(sound.lastChannelParamsValid));
    // What each slot's last set made of it, and no predecessors to wait for.
    for (int32_t s = 0; s < kVoiceCount; ++s) {
        lastOwner[s] = -1;
        slotStructure[s] = control.voices[s].filterStructureKey();
        slotHearsAux[s] = control.voices[s].auxBusesRead() != 0;
    }
    firstBlock = openBlock;
    openPlan(openBlock);
    control.pipeline = this;
    alone = false;
    // The first block published wakes them.
    parked.store(false, std::memory_order_relaxed);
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
        const BlockInFlight& plan = plans[emitBlock % kDepth];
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

void BlockPipeline::waitForBlock(int64_t block) noexcept {
    if (block < 0) return;
    int32_t round = 0;
    while (completedBlocks.load(std::memory_order_acquire) <= block) {
        // Waiting, this thread takes tasks too: the one that holds up the
        // block may be ready while every worker is off its core.
        bool ran = false;
        for (int32_t chain = 0; chain < kTasksPerBlock; ++chain) ran = tryChain(chain) || ran;
        if (ran) {
            round = 0;
            continue;
        }
        pause();
        if (++round < kWaitRounds) continue;
        // Still not done: sleep until a master task finishes a block.
        doneSignal.sleepWhile([&] { return completedBlocks.load(std::memory_order_seq_cst) <= block; });
        round = 0;
    }
}

bool BlockPipeline::tryChain(int32_t chain) noexcept {
    int64_t state = chains[chain].next.load(std::memory_order_acquire);
    if ((state & 1) != 0) return false;  // running elsewhere
    const int64_t b = state >> 1;
    const int32_t r = static_cast<int32_t>(b % kDepth);
    BlockInFlight& plan = plans[r];
    // Sequentially consistent: a worker's last look before it sleeps pairs
    // with publish() through the sleeper count.
    if (plan.published.load(std::memory_order_seq_cst) != b) return false;
    if (plan.tasks[chain].pending.load(std::memory_order_acquire) != 0) return false;
    if (!chains[chain].next.compare_exchange_strong(state, state + 1, std::memory_order_acq_rel)) return false;
    runTask(r * kTasksPerBlock + chain);
    chains[chain].next.store(state + 2, std::memory_order_release);
    return true;
}

void BlockPipeline::workerLoop(int32_t worker, int32_t workerCount) noexcept {
    int32_t idle = 0;
    int32_t other = worker;
    while (!stopping.load(std::memory_order_relaxed)) {
        bool ran = false;
        for (int32_t chain = worker; chain < kTasksPerBlock; chain += workerCount) ran = tryChain(chain) || ran;
        if (!ran) {
            // Another worker's chains, from a place that moves on, so that
            // the idle workers spread over them.
            for (int32_t k = 0; k < kTasksPerBlock && !ran; ++k) {
                other = other + 1 < kTasksPerBlock ? other + 1 : 0;
                ran = tryChain(other);
            }
        }
        if (ran) {
            idle = 0;
            continue;
        }
        pause();
        if (++idle < kSpinRounds && !parked.load(std::memory_order_relaxed)) {
            // Every 64th round gives the core away: a thread of this export
            // that holds work may be waiting for it (without it the idle
            // machine exports about a tenth slower).
            if ((idle & 63) == 63) std::this_thread::yield();
            continue;
        }
        idle = 0;
        // Nothing for a while: sleep until a block is published. Counting as
        // a sleeper before the last look means publish() cannot miss this
        // worker; what a task releases, the worker that ran it finds itself.
        workSignal.sleepWhile([&] {
            for (int32_t chain = 0; chain < kTasksPerBlock && !ran; ++chain) ran = tryChain(chain);
            return !ran && !stopping.load(std::memory_order_seq_cst);
        });
        if (stopping.load(std::memory_order_relaxed)) break;
        wakeWorkers();
    }
}

void BlockPipeline::runTask(int32_t id) noexcept {
    BlockInFlight& plan = plans[id / kTasksPerBlock];
    const int32_t task = id % kTasksPerBlock;
    const int64_t b = plan.block;
    // A task touches its plan only before its last release: that release may
    // let the block finish and its ring place be reused.
    if (task < kGroups) {
        voiceTask(plan, task);
        const uint32_t fed = plan.groupStrips[task];
        releaseTakers(plan, task);
        releaseEach(b, kGroups, fed, kStripTasks);
        release(b, kSendTask);
    } else if (task < kSendTask) {
        const int32_t strip = task - kGroups;
        stripTask(plan, strip);
        const uint32_t readers = plan.tasks[task].readers.fetch_or(kFinished, std::memory_order_acq_rel);
        releaseTakers(plan, task);
        releaseEach(b, kGroups, readers, kStripTasks);
        release(b, kSendTask);
    } else if (task == kSendTask) {
        sendTask(plan);
        release(b, kMasterTask);
    } else {
        masterTask(plan);
        // Counted before the next block's master task may run (its chain
        // moves on after this), so that the count never steps back.
        completedBlocks.store(b + 1, std::memory_order_seq_cst);
        doneSignal.notifyOne();
    }
}

void BlockPipeline::voiceTask(BlockInFlight& plan, int32_t group) noexcept {
    const uint64_t share = plan.groupSlots[group];
    if (share == 0) return;
    plan.replayVoices(sound, share);
    int32_t slots[kVoiceCount];
    int32_t count = 0;
    for (int32_t s = 0; s < kVoiceCount; ++s) {
        if (((share >> s) & 1u) != 0 && plan.soundingOn[s] != kSlotFree) slots[count++] = s;
    }
    if (count == 0) return;
    sound.sortByFilterStructure(slots, count);
    sound.renderVoiceGroup(slots, count, nullptr, nullptr, plan.channelBlock());
}

void BlockPipeline::prepareChannel(BlockInFlight& plan, int32_t channel) noexcept {
    plan.replayChannel(sound, channel);
    plan.sends[channel] = sound.strips[channel].sends();
    if (!plan.sounding[channel]) {
        sound.holdStrip(channel);
        return;
    }
    // The aux-reading voices render with their channel, on the buses as they
    // stand at its turn.
    uint64_t hearing = 0;
    for (int32_t s = 0; s < kVoiceCount; ++s) {
        if (plan.soundingOn[s] == channel && plan.hearsAux[s] != 0) hearing |= uint64_t{1} << s;
    }
    if (hearing != 0) plan.replayVoices(sound, hearing);
}

void BlockPipeline::stripTask(BlockInFlight& plan, int32_t strip) noexcept {
    const int32_t first = strip * kStripGroup;
    const int32_t end = first + kStripGroup;
    int32_t channels[kStripGroup];
    int32_t count = 0;
    bool sideBySide = true;
    for (int32_t c = first; c < end; ++c) {
        prepareChannel(plan, c);
        if (c > first && plan.channelHears[c] != 0) sideBySide = false;
        if (plan.sounding[c]) channels[count++] = c;
    }
    const ChannelBlock block = plan.channelBlock();
    if (sideBySide) {
        // Only the first may hear lower channels, all of them in earlier tasks.
        sound.renderChannels(block, channels, count);
        return;
    }
    // A channel that hears the one before it in the group waits for its
    // sends: one whole strip after the other.
    for (int32_t k = 0; k < count; ++k) sound.renderChannels(block, channels + k, 1);
}

void BlockPipeline::sendTask(BlockInFlight& plan) noexcept {
    const int32_t n = sound.tables.blockLength;
    clearFrames(plan.master, n);
    clearSamples(plan.reverbSend, n);
    clearSamples(plan.delaySend, n);
    sound.sendChannels(plan.channelBlock(), {nullptr, plan.master, plan.reverbSend, plan.delaySend, nullptr, nullptr, nullptr});
}

void BlockPipeline::masterTask(BlockInFlight& plan) noexcept {
    sound.renderMaster(plan.master, plan.reverbSend, plan.delaySend);
}

}  // namespace ml
