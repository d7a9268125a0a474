#pragma once
// The export render across cores: many control blocks in flight at once.
//
// One engine instance (the control engine) takes the messages and decides
// each block as the serial render would: voice allocation, envelopes, LFOs,
// routes, the voice and channel parameters. It renders no sound; what it
// decides goes into the block's plan as an ordered list of what happened to
// each voice slot (parameters set, note on, release, init, envelope and LFO
// step), the channel parameters and the speech channel's events. A second
// instance (the sound engine) replays each slot's list on its own voices and
// renders the block, in tasks:
//
//   voice task (group g, block b)   the group's slots: replay, then render in lanes
//   strip task (channel c, block b) the channel's aux-reading voices, its voices
//                                   into the mix in slot order, the strip, its sends
//   master task (block b)           the global bus
//
// A task runs once everything it reads is final: a voice task after the same
// group's previous block, a strip task after every voice task of its block,
// its channel's previous block and the channel below it (so that each bus
// sums its channels in ascending order, as the serial render does), the
// master task after the last strip and its own previous block. Blocks
// overlap: while the master task of one block runs, the strips of the next
// and the voices of the one after may run beside it. Every unit sees the same
// operations in the same order as in the serial render, so the samples are
// the same, bit for bit, on any number of threads.
//
// The caller drives the control engine through render() (as it would drive
// SynthEngine::render) and gets the finished frames, in order, through the
// sink. Only the caller's thread calls the pipeline.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "synth/engine/synth_engine.h"

namespace ml {

class BlockPipeline {
public:
    static constexpr int32_t kDepth = 32;  // control blocks in flight, at most
    static constexpr int32_t kGroupSlots = 4;  // voice slots per voice task
    static constexpr int32_t kGroups = kVoiceCount / kGroupSlots;
    static constexpr int32_t kTasksPerBlock = kGroups + kChannelCount + 1;
    static_assert(kVoiceCount % kGroupSlots == 0);

    // Receives the finished frames in order; false stops the render (the
    // reason is the sink's to keep).
    using FrameSink = bool (*)(void* context, const StereoFrame* frames, int32_t count);

    // control and sound: instances initialised alike (init with the same
    // patches and rate, the same globals and speech texts), before any
    // message. The control engine keeps its voices' random states, which the
    // sound engine takes over. threads: 2 or more, the calling one included.
    // Throws std::bad_alloc or std::system_error when the storage or the
    // threads cannot be had; the engines are then untouched.
    BlockPipeline(SynthEngine& control, SynthEngine& sound, int32_t threads, FrameSink sink, void* sinkContext);
    ~BlockPipeline();
    BlockPipeline(const BlockPipeline&) = delete;
    BlockPipeline& operator=(const BlockPipeline&) = delete;

    // As SynthEngine::render for `frames` frames: starts the control blocks
    // those frames need and hands every finished frame to the sink. False
    // once the sink has refused frames or the plans ran out of memory.
    bool render(int32_t frames) noexcept;
    // Waits for every block started, hands out the rest of the frames
    // rendered so far and detaches from the control engine.
    bool finish() noexcept;
    bool outOfMemory() const noexcept { return planOverflow; }

    // What the control engine reports, in the order it happens.
    void voiceSet(int32_t slot, const float* params) noexcept;
    void voiceNoteOn(int32_t slot, int32_t note, int32_t velocity) noexcept;
    void voiceRelease(int32_t slot) noexcept;
    void voiceInit(int32_t slot, const uint32_t seeds[2]) noexcept;
    void voiceAdvance(int32_t slot) noexcept;
    void channelSet(int32_t channel, const float* params) noexcept;
    void speechNoteOn() noexcept;
    void speechNoteOff() noexcept;
    void speechControl(int32_t number, uint32_t value) noexcept;
    // The block's control part is done: its tasks may run.
    void controlBlockReady() noexcept;
    // A system reset re-initialised the control engine.
    void controlReset() noexcept;

private:
    enum class VoiceOpKind : int32_t { Set, NoteOn, Release, Init, Advance };
    struct VoiceOp {
        int32_t slot;
        VoiceOpKind kind;
        uint32_t a;  // Set: index into params; NoteOn: note; Init: first seed
        uint32_t b;  // NoteOn: velocity; Init: second seed
    };
    enum class SpeechOpKind : int32_t { NoteOn, NoteOff, Control };
    struct SpeechOp {
        SpeechOpKind kind;
        int32_t number;
        uint32_t value;
    };
    struct alignas(64) TaskState {
        std::atomic<int32_t> pending;
        std::atomic<uint32_t> deferredGroups;  // strip tasks: voice groups of the next block that wait for it
    };
    struct BlockPlan {
        int64_t block;
        int64_t startFrame;  // frames rendered before the block started
        int32_t soundingOn[kVoiceCount];  // channel each slot renders into, kSlotFree if none
        int32_t deferredTo[kVoiceCount];  // voice tasks: aux readers left to their channel's strip task
        float pan[kVoiceCount][2];        // each sounding voice's pan in this block, left and right
        std::vector<VoiceOp> voiceOps;
        std::vector<float> params;
        std::vector<SpeechOp> speechOps;
        float channelParams[kChannelCount][kChannelParamCount];
        StereoFrame master[kMaxBlockLength];
        float reverbSend[kMaxBlockLength];
        float delaySend[kMaxBlockLength];
        StereoFrame aux1[kMaxBlockLength];
        StereoFrame aux2[kMaxBlockLength];
        alignas(64) float voiceOut[kVoiceCount][kLaneBufferLength];
        TaskState tasks[kTasksPerBlock];
    };

    void pushVoiceOp(int32_t slot, VoiceOpKind kind, uint32_t a, uint32_t b) noexcept;
    void openPlan(int64_t block, bool first) noexcept;
    void publish(BlockPlan& plan) noexcept;
    void release(int64_t block, int32_t task) noexcept;
    void runTask(int32_t id) noexcept;
    void voiceTask(BlockPlan& plan, int32_t group) noexcept;
    void stripTask(BlockPlan& plan, int32_t channel) noexcept;
    void masterTask(BlockPlan& plan) noexcept;
    void finishVoice(BlockPlan& plan, int32_t slot) noexcept;
    bool runOneTask() noexcept;
    void waitForBlock(int64_t block) noexcept;  // until `block` is complete, helping meanwhile
    bool emit() noexcept;  // hands the finished frames, as far as rendered, to the sink
    void workerLoop() noexcept;
    void replayVoiceOp(const BlockPlan& plan, const VoiceOp& op) noexcept;

    // The ready tasks: a bounded queue for many producers and consumers.
    static constexpr uint32_t kQueueSize = 4096;
    static_assert(kQueueSize >= kDepth * kTasksPerBlock && (kQueueSize & (kQueueSize - 1)) == 0);
    struct QueueCell {
        std::atomic<uint32_t> sequence;
        int32_t task;
    };
    bool push(int32_t task) noexcept;
    bool pop(int32_t& task) noexcept;
    std::unique_ptr<QueueCell[]> queue;
    alignas(64) std::atomic<uint32_t> enqueuePosition{0};
    alignas(64) std::atomic<uint32_t> dequeuePosition{0};
    alignas(64) std::atomic<uint32_t> wakeCounter{0};
    std::atomic<int32_t> sleepers{0};
    std::atomic<bool> stopping{false};
    alignas(64) std::atomic<int64_t> completedBlocks{0};  // blocks whose master task has run, from the first

    SynthEngine& control;
    SynthEngine& sound;
    FrameSink sink;
    void* sinkContext;
    std::unique_ptr<BlockPlan[]> plans;
    int64_t openBlock = 0;       // the block the control engine is deciding
    int64_t firstBlock = 0;      // first block after the start or the last reset: no predecessors
    int64_t framesRendered = 0;  // frames asked for through render()
    int64_t framesEmitted = 0;
    int64_t emitBlock = 0;       // the block whose frames go out next
    bool planOverflow = false;
    bool sinkFailed = false;
    bool attached = false;
    std::vector<std::thread> workers;
};

}  // namespace ml
