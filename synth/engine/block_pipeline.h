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
//   voice task (k, block b)         a share of the voices: replay, then render in lanes
//   strip task (channels, block b)  two neighbouring channels: their aux-reading
//                                   voices, their voices into the mix in slot
//                                   order, the strips
//   send task (block b)             every strip's sends in channel order
//   master task (block b)           the global bus
//
// A task runs once everything it reads is final, and after its own task of
// the block before: a voice task after the tasks that had its voices last
// (the control side shares the voices out afresh each block, those of one
// filter structure together, so that they fill the lanes); a strip task
// after the voice tasks of its voices and, when one of its channels hears an
// aux bus, every lower strip task of its block (a channel sums the lower
// channels' aux sends from silence in ascending order, the sum the serial
// render's bus holds when its turn comes; the channels of a task run side by
// side unless one hears the other); the send task after every voice and
// strip task of its block, the master task after the send task. Blocks
// overlap: while the master task of one block runs, the strips of the next
// and the voices of the ones after may run beside it, and one voice task
// may be blocks ahead of another. Every unit sees the same operations in the
// same order as in the serial render, so the samples are the same, bit for
// bit, on any number of threads.
//
// The caller drives the control engine through render() (as it would drive
// SynthEngine::render) and gets the finished frames, in order, through the
// sink. Only the caller's thread calls the pipeline.
//
// The floor: the export is not to be slower than the serial render on
// the calling thread alone, which it is when other programs take the cores
// (a worker that loses its core holding a chain stalls the chain). So the
// caller times the export's progress, block by block, in work the blocks
// hold (their voices, and a share for the strips and the master), on
// either path. When the pipeline made clearly less of it in a stretch than
// the calling thread alone did in its last run, the pipeline drains at the
// next control-block start: the sound engine's state (what the voices
// render with, the strips, effects and their lines, the speech) moves into
// the control engine, which then renders the blocks whole, detached, as the
// serial render does, for a run of blocks that doubles after each lost
// comparison and halves after each won one. After the run the sound engine
// takes the sound state back and the pipeline is timed again. While the
// pipeline wins by less than twice, a run alone now and then, less and less
// often, takes the one-thread figure afresh. Either path runs the same
// operations on the same state, so the bytes do not change at a switch.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "synth/core/wake_signal.h"
#include "synth/engine/block_plan.h"
#include "synth/engine/synth_engine.h"

namespace ml {

// The floor's choice, block by block, from the clock at each block start and
// the work each block holds (a block's voices plus a share for its strips
// and master). Rates are work per nanosecond of the clock.
class PathFloor {
public:
    static constexpr int64_t kBlockWork = 12;        // a block's strips and master, in voices
    static constexpr int64_t kFillBlocks = 32;       // the ring filling after a switch: not timed
    // Each path is timed over at least this many blocks and this long: on a
    // busy machine the scheduler hands out the cores in slices of a few ms,
    // and a shorter stretch shows whose slice it was more than which path is
    // faster.
    static constexpr int64_t kTimedBlocks = 64;
    static constexpr int64_t kTimedNs = 40000000;
    static constexpr int64_t kTimedAloneNs = 20000000;  // a run alone that takes the one-thread figure afresh
    // The pipeline loses when it makes less than this share of the
    // one-thread figure: closer than that the two figures do not tell the
    // paths apart, and switching costs a drain each time.
    static constexpr double kLoss = 0.9;
    // A run alone after a lost comparison, doubling with each loss in a row:
    // long beside the stretch the pipeline lost over.
    static constexpr int64_t kMinAloneRun = 1024;
    static constexpr int64_t kMaxAloneRun = 65536;
    // While the pipeline wins by less than this factor, a run alone now and
    // then takes the one-thread figure afresh (the load may have changed),
    // after this many shared blocks, doubling while it wins; a clearer win
    // needs none: a load that takes it away shows as a loss.
    static constexpr double kClearWin = 2.0;
    static constexpr int64_t kMinProbeEvery = 1024;
    static constexpr int64_t kMaxProbeEvery = 65536;

    // Whether the block that starts at `now` renders alone. The caller
    // switches if that differs from the last block, then calls switched()
    // with the clock after the switch.
    bool chooseAlone(int64_t now, int64_t work) noexcept;
    void switched(int64_t now) noexcept;
    int64_t nextAloneRun() const noexcept { return aloneRun; }
    double aloneFigure() const noexcept { return aloneRate; }

private:
    bool runAlone(int64_t blocks, int64_t ns, int64_t now, int64_t work) noexcept;
    bool alone = false;
    bool timing = false;          // shared: the ring is full, the blocks are timed
    int64_t left = kFillBlocks;   // blocks left in the fill, the timing or the run alone
    int64_t minNs = 0;            // the run alone lasts at least this long
    int64_t start = 0;            // clock at the first timed block
    int64_t work = 0;             // work of the blocks timed so far
    double aloneRate = 0.0;       // of the last run alone; 0 before the first
    int64_t aloneRun = kMinAloneRun;
    int64_t probeEvery = kMinProbeEvery;
    int64_t sharedSinceAlone = 0;
};

class BlockPipeline {
public:
    static constexpr int32_t kDepth = 32;  // control blocks in flight, at most
    static constexpr int32_t kGroups = 8;  // voice tasks per block
    static constexpr int32_t kMinGroupVoices = 8;  // a voice task gets at least a lane vector of voices
    // Channels per strip task: their DC filters share the lanes.
    static constexpr int32_t kStripGroup = 2;
    static constexpr int32_t kStripTasks = kChannelCount / kStripGroup;
    static constexpr int32_t kTasksPerBlock = kGroups + kStripTasks + 2;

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

    // Which path the blocks take from the next control-block start on: the
    // floor's choice (Measured, the default), or always the one given (how
    // the tests switch where they want).
    enum class Route : int32_t { Measured, Alone, Shared };
    void setRoute(Route route) noexcept { route_ = route; }
    // Control blocks rendered on the calling thread alone, and the switches
    // between the paths, since the start.
    int64_t blocksAlone() const noexcept { return aloneBlocks; }
    int64_t pathSwitches() const noexcept { return switchCount; }
    const PathFloor& pathFloor() const noexcept { return floorChoice; }

    // What the control engine reports, in the order it happens: a voice's
    // parameters set here (the pipeline keeps what they make of the slot's
    // filter structure and aux reads), everything else straight into the
    // plan of the block it is deciding. A channel's parameters go in only
    // when they differ from its previous ones: a strip set again from the
    // same parameters keeps what it has.
    void voiceSet(int32_t slot, const float* params, uint64_t changed) noexcept;
    BlockPlan& plan() noexcept { return plans[openBlock % kDepth]; }
    // The block's control part is done: its tasks may run.
    void controlBlockReady() noexcept;
    // A system reset re-initialised the control engine.
    void controlReset() noexcept;

private:
    struct alignas(64) TaskState {
        std::atomic<int32_t> pending;  // what the task still waits for; it may run at 0
        // The masks below get kFinished once the task has run: a task whose
        // bit went in before that is released by this one, one that comes
        // later waits for nothing.
        std::atomic<uint32_t> nextGroups;  // voice tasks of the next block that take over a voice this one had
        std::atomic<uint32_t> nextStrips;  // strip tasks of the next block that do so
        std::atomic<uint32_t> readers;     // (strip tasks) higher strip tasks of this block that hear this one
        std::atomic<int32_t> hearsLower;   // (strip tasks) nonzero once this one waits for every lower one
    };
    static constexpr uint32_t kFinished = 1u << 31;
    // A control block in the ring: its plan and what its tasks wait for.
    struct BlockInFlight : BlockPlan {
        // The block whose counts the tasks hold, once they stand (read by
        // the waiting workers all the time: a cache line of its own).
        alignas(64) std::atomic<int64_t> published{-1};
        alignas(64) int64_t block;
        int64_t startFrame;  // frames rendered before the block started
        uint32_t groupStrips[kGroups];    // strip tasks of the channels each voice task's slots sound on
        int32_t channelHears[kChannelCount];  // the channel waits for the lower channels' sends
        uint64_t groupSlots[kGroups];     // the slots each voice task replays (bit per slot)
        TaskState tasks[kTasksPerBlock];
    };

    void openPlan(int64_t block) noexcept;
    void publish(BlockInFlight& plan) noexcept;
    void release(int64_t block, int32_t task) noexcept;
    // release() for task firstTask + k of `block`, for every bit k of mask below count.
    void releaseEach(int64_t block, int32_t firstTask, uint32_t mask, int32_t count) noexcept;
    // Marks task `task` of the plan finished and releases the tasks of the
    // next block that take over a voice it had.
    void releaseTakers(BlockInFlight& plan, int32_t task) noexcept;
    void runTask(int32_t id) noexcept;
    void voiceTask(BlockInFlight& plan, int32_t group) noexcept;
    void stripTask(BlockInFlight& plan, int32_t strip) noexcept;
    // A strip task's part for one channel before the channel render: the
    // channel's new parameters and send gains, the speech channel's events,
    // the ops of its aux-reading voices (or, without voices, the strip
    // standing still).
    void prepareChannel(BlockInFlight& plan, int32_t channel) noexcept;
    void sendTask(BlockInFlight& plan) noexcept;
    void masterTask(BlockInFlight& plan) noexcept;
    void waitForLowerChannels(BlockInFlight& plan, int32_t channel) noexcept;
    // Makes task `task` of the open block wait for task `earlier` of the
    // block before, if that has not run yet.
    void waitForEarlier(int32_t earlier, int32_t task) noexcept;
    void assignVoices(BlockInFlight& plan) noexcept;
    void waitForBlock(int64_t block) noexcept;  // until `block` is complete, taking tasks meanwhile
    void wakeWorkers() noexcept;  // the sleeping workers, if any, look for work again
    void stopWorkers() noexcept;
    bool emit() noexcept;  // hands the finished frames, as far as rendered, to the sink
    // The start of a control block: the floor chooses the path (switching if
    // it changes), then the control engine starts the block on it.
    void startBlock() noexcept;
    // The pipeline drains and its sound state moves into the control engine,
    // which renders the next blocks as the serial render does.
    void goAlone() noexcept;
    // The sound engine takes the sound state from the control engine and the
    // pipeline renders the next blocks.
    void goShared() noexcept;
    // Each worker runs its own share of the task chains (a voice group, a
    // strip, the master) block after block, so that a chain's state mostly
    // stays in one core's cache; with nothing of its own ready it takes the
    // next task of any chain.
    void workerLoop(int32_t worker, int32_t workerCount) noexcept;
    bool tryChain(int32_t chain) noexcept;

    // What the workers read all the time, written only by the constructor;
    // each group below keeps to cache lines of its own, so that the writes
    // of one side do not keep taking these away from the other.
    SynthEngine& control;
    SynthEngine& sound;
    FrameSink sink;
    void* sinkContext;
    std::unique_ptr<BlockInFlight[]> plans;
    int32_t shares = 1;  // voice tasks that get voices: no more than there are workers

    alignas(64) std::atomic<bool> stopping{false};
    // The control engine renders alone: an idle worker sleeps at once
    // instead of spinning first, so that it takes no core from that thread.
    std::atomic<bool> parked{false};
    // Per chain: 2 × the block it runs next, plus 1 while a worker runs it.
    struct alignas(64) ChainState {
        std::atomic<int64_t> next{0};
    };
    ChainState chains[kTasksPerBlock];
    alignas(64) std::atomic<int64_t> completedBlocks{0};  // blocks whose master task has run, from the first
    // Sleeping instead of spinning, when there is nothing to do for a while:
    // the workers until the next block is published, the calling thread
    // until the next block is complete.
    alignas(64) WakeSignal workSignal;
    alignas(64) WakeSignal doneSignal;

    // The calling thread's own.
    alignas(64) int64_t openBlock = 0;  // the block the control engine is deciding
    int64_t firstBlock = 0;      // first block after the start or the last reset: no predecessors
    int64_t framesRendered = 0;  // frames asked for through render()
    int64_t framesEmitted = 0;
    int64_t emitBlock = 0;       // the block whose frames go out next
    // The task that last replayed or rendered each slot (-1: none since the
    // start or the last reset).
    int32_t lastOwner[kVoiceCount];
    // What the slot's last set makes of it: its filter structure key, and
    // whether it reads an aux bus.
    int32_t slotStructure[kVoiceCount] = {};
    bool slotHearsAux[kVoiceCount] = {};
    bool planOverflow = false;
    bool sinkFailed = false;
    bool attached = false;

    // The floor (the calling thread's own).
    Route route_ = Route::Measured;
    bool alone = false;  // the control engine renders the blocks whole
    PathFloor floorChoice;
    int64_t aloneBlocks = 0;
    int64_t switchCount = 0;
    std::vector<std::thread> workers;
};

}  // namespace ml
